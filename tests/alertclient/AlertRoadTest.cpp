// The alert road on the stand-in bus: the client's show reaches the stand-in viewer through the hub
// playing the alert service, and the viewer's outcome comes back to the caller's callback once.
#include "alertclient/AlarmdeskClient.h"
#include "alertclient/AlertCallback.h"

#include "BusTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using namespace Beaconry;

namespace
{

struct Answer
{
    std::atomic<int> calls{0};
    DWORD reason = 99;
    DWORD action = 0;
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Answer() { ::CloseHandle(event); }
};

void WINAPI Note(DWORD, DWORD type, ULONG_PTR info, void* user)
{
    auto* a = static_cast<Answer*>(user);
    if (type == 0)
    {
        a->reason = reinterpret_cast<const tagOVVIREL_ALERT_RESULT*>(info)->dwReason;
        a->action = reinterpret_cast<const tagOVVIREL_ALERT_RESULT*>(info)->dwSelectedActionID;
    }
    ++a->calls;
    ::SetEvent(a->event);
}

using Viewer = bustest::ViewerProcess;

struct RoadCase
{
    const wchar_t* mode;
    DWORD reason;
    DWORD action;
};

class AlertRoad : public ::testing::TestWithParam<RoadCase>
{
};

std::wstring Record(const std::wstring& token, uint32_t reason, uint32_t action)
{
    ZRN::CallbackInfo info;
    info.reason = reason;
    info.selectedActionID = action;
    info.token = token;
    return ZRN::CallbackInfo::ToJson(info);
}

TEST_P(AlertRoad, OutcomeComesBackOnce)
{
    const RoadCase& c = GetParam();
    bustest::HubProcess hub;
    bustest::BusHost host;
    ASSERT_TRUE(host.ok());
    Viewer viewer(c.mode);
    ASSERT_TRUE(viewer.WaitReady());
    std::shared_ptr<Kestro::MessageBus> bus = host.makeClient();
    const std::weak_ptr<Kestro::MessageBus> alertBus = bus;
    auto client = std::make_unique<AlarmdeskClient>(bus);
    Answer answer;
    AlertCallback* callback = new AlertCallback(bus);
    callback->AddRef();
    callback->SetCallback(Note, &answer);
    uint32_t instance = 0;
    ASSERT_TRUE(client->requestInstance(instance));
    const std::wstring topic = AlertBusNames::Result(instance);
    ZRN::LegacyAlertContent content;
    content.title = L"Road";
    content.timeoutactions = {{topic, Record(callback->Token(), 1, 10)}};
    content.dismissalactions = {{topic, Record(callback->Token(), 2, 10)}};
    content.actions = {{L"10", L"OK", {topic, Record(callback->Token(), 0, 10)}, true, {}},
                       {L"11", L"Other", {topic, Record(callback->Token(), 0, 11)}, false, {}}};
    ASSERT_TRUE(callback->SetDismissMessageHandler(instance, L"T_1", content.dismissalactions[0]));
    ZRN::AlertInfo info(L"T_1", 2, L"QTV", 0, {L"Legacy"}, false, content.ToJson(), 15, 0);
    info.instanceId = std::to_wstring(instance);
    ASSERT_EQ(S_OK, client->requestAlert(instance, info));
    callback->SetReceivedResponse();
    callback->Release();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(answer.event, 10000)) << ovtest::Narrow(c.mode);
    ::Sleep(300);
    EXPECT_EQ(1, answer.calls.load());
    EXPECT_EQ(c.reason, answer.reason);
    EXPECT_EQ(c.action, answer.action);
    // The bus client runs on the host's handle: it must be gone with the callback object and its
    // unsubscribe thread before the host closes the handle.
    client.reset();
    bus.reset();
    for (int k = 0; k < 400 && !alertBus.expired(); ++k)
    {
        ::Sleep(25);
    }
    EXPECT_TRUE(alertBus.expired());
}

INSTANTIATE_TEST_SUITE_P(Table, AlertRoad,
                         ::testing::Values(RoadCase{L"action:11", 0, 11}, RoadCase{L"timeout", 1, 10},
                                           RoadCase{L"dismiss", 2, 10}, RoadCase{L"fail", 2, 10}));

} // namespace
