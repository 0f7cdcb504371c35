// Outcome delivery on the stand-in bus: the test plays the show pipeline (subscribe, mark the reply
// handled or abandon the show) and the viewer (publishing outcomes, genuine or forged).
#include "alertclient/AlarmdeskClient.h"
#include "alertclient/AlertCallback.h"

#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusLib.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace Beaconry;

namespace
{

struct Recorder
{
    std::atomic<int> calls{0};
    DWORD instance = 0;
    DWORD type = 99;
    DWORD reason = 99;
    DWORD action = 0;
    ULONG_PTR link = 0;
    std::vector<tagOVVIREL_ALERT_OPTION> options;
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Recorder() { ::CloseHandle(event); }
};

void WINAPI Record(DWORD instanceId, DWORD callbackType, ULONG_PTR info, void* userData)
{
    auto* r = static_cast<Recorder*>(userData);
    r->instance = instanceId;
    r->type = callbackType;
    if (callbackType == 0)
    {
        const auto* result = reinterpret_cast<const tagOVVIREL_ALERT_RESULT*>(info);
        r->reason = result->dwReason;
        r->action = result->dwSelectedActionID;
        r->options.assign(result->pOptions, result->pOptions + result->dwOptionCount);
    }
    else
    {
        r->link = info;
    }
    ++r->calls;
    ::SetEvent(r->event);
}

std::wstring Outcome(const std::wstring& token, uint32_t reason, uint32_t action, int32_t type = 0)
{
    ZRN::CallbackInfo info;
    info.callbackType = type;
    info.reason = reason;
    info.selectedActionID = action;
    info.linkID = 7;
    info.options = {{1, L"", true}, {2, L"", false}};
    info.token = token;
    return ZRN::CallbackInfo::ToJson(info);
}

class OutcomeDelivery : public ::testing::Test
{
protected:
    bustest::HubProcess hub;
    bustest::BusHost host;
    std::shared_ptr<Kestro::MessageBus> viewer;

    void SetUp() override
    {
        ASSERT_TRUE(host.ok());
        viewer = host.makeClient();
    }

    // The alerts' bus clients run on the host's bus handle: every one of them must be gone (their
    // callback objects released, their unsubscribe threads finished) before the host closes it.
    void TearDown() override
    {
        for (int k = 0; k < 400 && !AllGone(); ++k)
        {
            ::Sleep(25);
        }
        EXPECT_TRUE(AllGone()) << "an alert's callback object (and its bus client) outlived the test";
    }
    bool AllGone() const
    {
        for (const auto& bus : m_alertBuses)
        {
            if (!bus.expired())
            {
                return false;
            }
        }
        return true;
    }
    std::vector<std::weak_ptr<Kestro::MessageBus>> m_alertBuses;

    // One alert as the pipeline makes it: queued-to-be, subscribed, with its dismissal outcome stored.
    struct Alert
    {
        AlertCallback* callback = nullptr;
        uint32_t instance = 0;
        std::weak_ptr<Kestro::MessageBus> bus;
    };
    // With `ownClient` the alert gets a bus client of its own, as real callers' alerts do: it loads the
    // bus library, opens a handle, and closes and unloads it when the alert is done.
    Alert Start(Recorder& recorder, bool ownClient = false)
    {
        std::shared_ptr<Kestro::MessageBus> bus =
            ownClient ? std::shared_ptr<Kestro::MessageBus>(std::make_shared<Kestro::MessageBusClient>())
                      : std::shared_ptr<Kestro::MessageBus>(host.makeClient());
        Alert alert;
        alert.bus = bus;
        m_alertBuses.push_back(bus);
        alert.callback = new AlertCallback(bus);
        alert.callback->AddRef(); // the pipeline's reference
        alert.callback->SetCallback(Record, &recorder);
        EXPECT_TRUE(AlarmdeskClient(bus).requestInstance(alert.instance));
        const ZRN::AlertActionMessage dismissal{AlertBusNames::Result(alert.instance),
                                                Outcome(alert.callback->Token(), 2, 10)};
        EXPECT_TRUE(alert.callback->SetDismissMessageHandler(alert.instance, L"T_1", dismissal));
        return alert;
    }
    void Publish(const std::wstring& name, const std::wstring& payload)
    {
        ASSERT_EQ(0u, viewer->publish(Kestro::Message::create(name, L"Viewer", payload)));
    }
    static bool Wait(Recorder& r, DWORD ms = 5000)
    {
        return ::WaitForSingleObject(r.event, ms) == WAIT_OBJECT_0;
    }
};

TEST_F(OutcomeDelivery, OutcomeBeforeTheShowReplyIsDeliveredOnceTheReplyIsHandled)
{
    Recorder r;
    Alert alert = Start(r);
    Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
    EXPECT_FALSE(Wait(r, 500)) << "delivered before the caller had its instance id";
    alert.callback->SetReceivedResponse();
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    EXPECT_EQ(1, r.calls.load());
    EXPECT_EQ(alert.instance, r.instance);
    EXPECT_EQ(0u, r.type);
    EXPECT_EQ(0u, r.reason);
    EXPECT_EQ(11u, r.action);
    ASSERT_EQ(2u, r.options.size());
    EXPECT_EQ(1u, r.options[0].dwID);
    EXPECT_EQ(1, r.options[0].bSelected);
    EXPECT_EQ(nullptr, r.options[0].pwszDisplay);
    EXPECT_EQ(0, r.options[1].bSelected);
}

TEST_F(OutcomeDelivery, OutcomesOnBothTopicsAndTwiceReachTheCallerOnce)
{
    Recorder r;
    Alert alert = Start(r);
    alert.callback->SetReceivedResponse();
    const std::wstring genuine = Outcome(alert.callback->Token(), 0, 11);
    Publish(AlertBusNames::Failed(L"T_1", alert.instance), L"whatever");
    Publish(AlertBusNames::Result(alert.instance), genuine);
    Publish(AlertBusNames::Result(alert.instance), genuine);
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    ::Sleep(500);
    EXPECT_EQ(1, r.calls.load());
}

TEST_F(OutcomeDelivery, FailedTopicOnlyEverGivesTheStoredDismissal)
{
    Recorder r;
    Alert alert = Start(r);
    alert.callback->SetReceivedResponse();
    // Whatever the payload says (even a genuine-looking choice of action 11), it counts as dismissal.
    Publish(AlertBusNames::Failed(L"T_1", alert.instance), Outcome(alert.callback->Token(), 0, 11));
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    EXPECT_EQ(2u, r.reason);
    EXPECT_EQ(10u, r.action);
}

TEST_F(OutcomeDelivery, ForgedOutcomesWithoutTheTokenAreIgnored)
{
    Recorder r;
    Alert alert = Start(r);
    alert.callback->SetReceivedResponse();
    const std::wstring result = AlertBusNames::Result(alert.instance);
    Publish(result, Outcome(L"", 0, 66));
    Publish(result, Outcome(std::wstring(32, L'0'), 0, 66));
    Publish(result, L"not json");
    EXPECT_FALSE(Wait(r, 500));
    // The genuine outcome still gets through: the forgeries did not take the alert's one delivery.
    Publish(result, Outcome(alert.callback->Token(), 1, 10));
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    EXPECT_EQ(1, r.calls.load());
    EXPECT_EQ(1u, r.reason);
}

// Any bus client can publish on an alert's result topic: a hundred thousand nested brackets, bare or
// behind the alert's own token, must neither end the caller's process nor use up the alert's delivery.
TEST_F(OutcomeDelivery, DeeplyNestedPayloadLeavesTheCallerRunningAndTheOutcomeDelivered)
{
    Recorder r;
    Alert alert = Start(r);
    alert.callback->SetReceivedResponse();
    const std::wstring result = AlertBusNames::Result(alert.instance);
    const std::wstring deep(100000, L'[');
    Publish(result, deep);
    Publish(result, L"{\"token\":\"" + alert.callback->Token() + L"\",\"callbackType\":0,\"x\":" + deep);
    EXPECT_FALSE(Wait(r, 500));
    Publish(result, Outcome(alert.callback->Token(), 0, 12));
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    EXPECT_EQ(1, r.calls.load());
    EXPECT_EQ(12u, r.action);
}

TEST_F(OutcomeDelivery, LinkClickIsTheOnlyOutcome)
{
    Recorder r;
    Alert alert = Start(r);
    alert.callback->SetReceivedResponse();
    Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 0, 1));
    ASSERT_TRUE(Wait(r));
    Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
    alert.callback->Release();
    ::Sleep(300);
    EXPECT_EQ(1, r.calls.load());
    EXPECT_EQ(1u, r.type);
    EXPECT_EQ(7u, r.link);
}

TEST_F(OutcomeDelivery, ReplyHandledElevenSecondsAfterTheOutcomeStillDelivers)
{
    Recorder r;
    Alert alert = Start(r);
    Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
    ::Sleep(11000);
    EXPECT_EQ(0, r.calls.load());
    alert.callback->SetReceivedResponse();
    ASSERT_TRUE(Wait(r));
    alert.callback->Release();
    EXPECT_EQ(11u, r.action);
}

TEST_F(OutcomeDelivery, AbandonedShowDropsItsOutcomeAndFreesEverything)
{
    Recorder r;
    Alert alert = Start(r);
    Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
    ::Sleep(200);
    alert.callback->AbandonSubscriptions(alert.instance, L"T_1");
    alert.callback->Release();
    for (int i = 0; i < 100 && !alert.bus.expired(); ++i)
    {
        ::Sleep(20);
    }
    EXPECT_TRUE(alert.bus.expired()) << "the callback object or its bus client was kept";
    EXPECT_EQ(0, r.calls.load());
}

using ovtest::HandleCount;

// A copy of the bus library in a folder of its own, loaded only by the alerts' own clients: the copy the
// test's host keeps loaded must not keep theirs mapped, or their unloads would never happen.
class OwnBusLibrary
{
public:
    OwnBusLibrary()
    {
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        m_folder = std::wstring(temp) + L"ovbus" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
        m_ok = ::CopyFileW(bustest::StandinPath(L"busline\\Busline.dll").c_str(),
                           (m_folder + L"\\Busline.dll").c_str(), FALSE) != FALSE;
        m_saved = Kestro::MessageBusLib::s_libraryInfo;
        Kestro::MessageBusLib::s_libraryInfo.searchDirectories = {m_folder};
    }
    ~OwnBusLibrary()
    {
        Kestro::MessageBusLib::s_libraryInfo = m_saved;
        ::DeleteFileW((m_folder + L"\\Busline.dll").c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    bool ok() const { return m_ok; }
    bool loaded() const { return ::GetModuleHandleW((m_folder + L"\\Busline.dll").c_str()) != nullptr; }
    // Threads of this process but the copy's own: it keeps its reader and workers a while between
    // connections on purpose, and ends them two idle seconds on.
    DWORD OtherThreads() const
    {
        return static_cast<DWORD>(
            ovbench::ThreadsStartedIn(::GetModuleHandleW((m_folder + L"\\Busline.dll").c_str()), false)
                .size());
    }

private:
    std::wstring m_folder;
    bool m_ok = false;
    Kestro::LibraryInfo m_saved;
};

TEST_F(OutcomeDelivery, AThousandShowsLeaveNoHandlesThreadsOrObjects)
{
    OwnBusLibrary library;
    ASSERT_TRUE(library.ok());
    // Warm up once so lazily made process-wide objects are not counted.
    {
        Recorder r;
        Alert alert = Start(r, true);
        alert.callback->SetReceivedResponse();
        Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
        ASSERT_TRUE(Wait(r));
        alert.callback->Release();
        ::Sleep(300);
    }
    const DWORD handlesBefore = HandleCount();
    const DWORD threadsBefore = library.OtherThreads();
    std::vector<std::weak_ptr<Kestro::MessageBus>> buses;
    int delivered = 0;
    for (int i = 0; i < 1000; ++i)
    {
        Recorder r;
        Alert alert = Start(r, true);
        if (i % 2 == 0)
        {
            alert.callback->SetReceivedResponse();
            Publish(AlertBusNames::Result(alert.instance), Outcome(alert.callback->Token(), 0, 11));
            delivered += Wait(r) ? 1 : 0;
        }
        else
        {
            alert.callback->AbandonSubscriptions(alert.instance, L"T_1"); // failed or suppressed show
        }
        alert.callback->Release();
        buses.push_back(alert.bus);
        if (i % 2 == 0)
        {
            // The recorder lives on this stack frame: let the unsubscribe thread finish with the alert.
            // The weak pointer expires as that client's destruction begins; its clean-up thread ends
            // only once the destruction (closing its handle, unloading its library) is over.
            for (int k = 0; k < 10000 && !alert.bus.expired(); ++k)
            {
                ::Sleep(1);
            }
            for (int k = 0; k < 5000 && library.OtherThreads() > threadsBefore; ++k)
            {
                ::Sleep(2);
            }
        }
    }
    EXPECT_EQ(500, delivered);
    // The last unsubscribe threads end after their alert's bus client has gone; on a loaded machine that
    // can take a while, so wait for everything to settle (a real leak never does).
    int kept = 0;
    for (int k = 0; k < 1200; ++k)
    {
        kept = 0;
        for (auto& b : buses)
        {
            kept += b.expired() ? 0 : 1;
        }
        if (kept == 0 && library.OtherThreads() <= threadsBefore && HandleCount() <= handlesBefore + 5 &&
            !library.loaded())
        {
            break;
        }
        ::Sleep(25);
    }
    EXPECT_EQ(0, kept) << "callback objects (and their bus clients) still alive";
    EXPECT_LE(library.OtherThreads(), threadsBefore);
    // A little slack for what the process makes lazily on its own (loader, heap, console).
    EXPECT_LE(HandleCount(), handlesBefore + 5) << "handles left behind by shows and outcomes";
    EXPECT_FALSE(library.loaded()) << "the alerts' bus library stayed mapped";
}

} // namespace
