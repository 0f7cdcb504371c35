// The alert service client: names and replies over a scripted bus, and queued, suppressed and
// unanswered shows against the stand-in hub that plays the alert service.
#include "alertclient/AlarmdeskClient.h"

#include "BusTestSupport.h"
#include "TestSupport.h"
#include "wrappers/ModuleStatus.h"

#include <gtest/gtest.h>

#include <future>

using namespace Beaconry;

namespace
{

// A bus whose requests get one scripted reply (or none), recording what was sent.
class ScriptedBus : public Kestro::MessageBus
{
public:
    // Any value other than success makes request() return it at once and leave the caller's reply
    // pointer untouched.
    uint32_t requestStatus = Kestro::MODULE_STATUS_SUCCESS;
    // When false, the request itself succeeds but its reply holds a null message. This plays a
    // missing answer without waiting out a real time-out.
    bool answer = true;
    // The instance tests script the payload and the show tests script the name, because
    // requestInstance reads its number from the payload while requestAlert judges the reply by its
    // name.
    std::wstring replyName = L"reply";
    std::wstring replyPayload;
    // Only the latest request is kept. The fields are filled before the status is checked, so a
    // request that is made to fail is recorded as well.
    std::wstring sentName, sentAlias, sentPayload;
    uint64_t sentTimeout = 0;

    uint32_t request(std::shared_ptr<Kestro::Message> message, std::shared_ptr<Kestro::Reply>& reply,
                     uint64_t timeoutMs) override
    {
        sentName = message->getName();
        sentAlias = message->getAlias();
        sentPayload = message->getPayload();
        sentTimeout = timeoutMs;
        if (requestStatus != Kestro::MODULE_STATUS_SUCCESS)
        {
            return requestStatus;
        }
        // The promise is fulfilled before its future is handed over, so the answer is ready when
        // the client waits. The future keeps the shared state alive after the promise goes out of
        // scope.
        std::promise<std::shared_ptr<Kestro::Message>> promise;
        if (answer)
        {
            promise.set_value(Kestro::Message::create(replyName, L"", replyPayload));
        }
        else
        {
            promise.set_value(nullptr);
        }
        reply = std::make_shared<Kestro::ReplyImpl>(promise.get_future(), 10);
        return Kestro::MODULE_STATUS_SUCCESS;
    }
    uint32_t publish(std::shared_ptr<Kestro::Message>) override
    {
        return Kestro::MODULE_STATUS_NOT_IMPLEMENTED;
    }
    uint32_t publishEx(std::shared_ptr<Kestro::Message>) override
    {
        return Kestro::MODULE_STATUS_NOT_IMPLEMENTED;
    }
    uint32_t requestWithCallback(std::shared_ptr<Kestro::Message>, Kestro::ReplyCallback, uint64_t) override
    {
        return Kestro::MODULE_STATUS_NOT_IMPLEMENTED;
    }
    uint32_t requestWithCallbackEx(std::shared_ptr<Kestro::Message>, Kestro::ReplyCallback, uint64_t) override
    {
        return Kestro::MODULE_STATUS_NOT_IMPLEMENTED;
    }
    uint32_t requestEx(std::shared_ptr<Kestro::Message> m, std::shared_ptr<Kestro::Reply>& r,
                       uint64_t t) override
    {
        // Goes through request(), so it is recorded and answered from the same script whichever of
        // the two the client calls.
        return request(m, r, t);
    }
    // The handler is dropped here and in the overloads below, so no message ever reaches a
    // subscriber of this bus.
    uint32_t subscribe(const std::wstring&, const std::wstring&, Kestro::MessageHandler) override
    {
        return 1;
    }
    uint32_t subscribe(const std::wstring&, Kestro::MessageHandler) override { return 1; }
    uint32_t subscribeSession(const std::wstring&, const std::wstring&, Kestro::MessageHandler) override
    {
        return 1;
    }
    uint32_t subscribeSession(const std::wstring&, Kestro::MessageHandler) override { return 1; }
    uint32_t subscribeFilter(const std::wstring&, const std::wstring&, Kestro::MessageHandler) override
    {
        return 1;
    }
    uint32_t subscribeFilter(const std::wstring&, Kestro::MessageHandler) override { return 1; }
    uint32_t subscribeFilterSession(const std::wstring&, const std::wstring&, Kestro::MessageHandler) override
    {
        return 1;
    }
    uint32_t subscribeFilterSession(const std::wstring&, Kestro::MessageHandler) override { return 1; }
    uint32_t unsubscribe(const std::wstring&) override { return 0; }
};

// The id is compared only when ok is true; the refused rows carry 0 as a filler.
struct InstanceCase
{
    const wchar_t* payload;
    bool ok;
    uint32_t id;
};

class InstanceReply : public ::testing::TestWithParam<InstanceCase>
{
};

TEST_P(InstanceReply, IsReadAsUnsignedDecimal)
{
    auto bus = std::make_shared<ScriptedBus>();
    bus->replyPayload = GetParam().payload;
    AlarmdeskClient client(bus);
    // A start value that no row expects, so the check below can show that a refused reply leaves
    // the caller's variable alone.
    uint32_t id = 12345;
    EXPECT_EQ(GetParam().ok, client.requestInstance(id)) << ovtest::Narrow(GetParam().payload);
    EXPECT_EQ(GetParam().ok ? GetParam().id : 12345u, id);
    EXPECT_EQ(L"Alarmdesk.Alert.GetId", bus->sentName);
    EXPECT_EQ(Kestro::Message::defaultAlias(), bus->sentAlias); // an empty alias takes the default
    // The client was built without a time-out, so this is its default.
    EXPECT_EQ(30000u, bus->sentTimeout);
}

// Leading space and trailing text are accepted, so "42abc" reads as 42. 4294967295 is the largest
// 32-bit value; one more is refused rather than wrapped to 0, and "-1" is refused rather than
// wrapped to 4294967295.
INSTANTIATE_TEST_SUITE_P(Table, InstanceReply,
                         ::testing::Values(InstanceCase{L"42", true, 42}, InstanceCase{L" 42", true, 42},
                                           InstanceCase{L"42abc", true, 42},
                                           InstanceCase{L"4294967295", true, 4294967295u},
                                           InstanceCase{L"abc", false, 0}, InstanceCase{L"", false, 0},
                                           InstanceCase{L"4294967296", false, 0},
                                           InstanceCase{L"-1", false, 0}));

TEST(AlarmdeskClientRequests, AGivenTimeOutIsSentWithBothRequests)
{
    auto bus = std::make_shared<ScriptedBus>();
    bus->replyPayload = L"42";
    AlarmdeskClient client(bus, 1500);
    uint32_t id = 0;
    EXPECT_TRUE(client.requestInstance(id));
    EXPECT_EQ(1500u, bus->sentTimeout);
    // Cleared so that the second check cannot pass on the value left by the first request.
    bus->sentTimeout = 0;
    // The show succeeds only if the reply name carries the type id and number of the request, so
    // the name has to be scripted to fit T_1 and 42.
    bus->replyName = L"Alarmdesk.Alert.T_1.Queued.42";
    ZRN::AlertInfo info;
    info.id = L"T_1";
    EXPECT_EQ(S_OK, client.requestAlert(42, info));
    EXPECT_EQ(1500u, bus->sentTimeout);
}

TEST(AlarmdeskClientRequests, InstanceFailuresAreFalse)
{
    auto bus = std::make_shared<ScriptedBus>();
    AlarmdeskClient client(bus);
    uint32_t id = 0;
    // First the bus refuses the request, so there is no reply at all; below, the request is
    // accepted but its reply has no message. Both must come out as false.
    bus->requestStatus = Kestro::MODULE_STATUS_NO_SUBSCRIBERS;
    EXPECT_FALSE(client.requestInstance(id));
    bus->requestStatus = Kestro::MODULE_STATUS_SUCCESS;
    bus->answer = false;
    EXPECT_FALSE(client.requestInstance(id));
}

// The type id goes into the alert and into the expected request name; the reply name alone decides
// the expected result.
struct ShowCase
{
    std::wstring typeId;
    std::wstring replyName;
    HRESULT expected;
};

class ShowReply : public ::testing::TestWithParam<ShowCase>
{
};

TEST_P(ShowReply, IsToldApartByItsName)
{
    const ShowCase& c = GetParam();
    auto bus = std::make_shared<ScriptedBus>();
    bus->replyName = c.replyName;
    AlarmdeskClient client(bus);
    ZRN::AlertInfo info;
    info.id = c.typeId;
    info.instanceId = L"42";
    EXPECT_EQ(c.expected, client.requestAlert(42, info)) << ovtest::Narrow(c.replyName);
    // The name joins the type id and the number: T_1 and 42 give "Alarmdesk.Alert.Show.T_1.42". An
    // empty type id leaves two dots in a row.
    EXPECT_EQ(L"Alarmdesk.Alert.Show." + c.typeId + L".42", bus->sentName);
    // Shows are sent under an alias of their own, unlike the instance request, which uses the
    // default.
    EXPECT_EQ(L"OvAlert", bus->sentAlias);
    // Compared with the serializer's own output, so this checks only that the alert is sent
    // unchanged; the JSON form itself is checked in the payload tests.
    EXPECT_EQ(ZRN::AlertInfo::ToJson(info), bus->sentPayload);
}

// Only an exact name counts. Another type id, different letter case or an outcome other than
// Queued and Suppressed gives E_FAIL. With an empty type id the doubled dot must be matched as
// well.
INSTANTIATE_TEST_SUITE_P(
    Table, ShowReply,
    ::testing::Values(ShowCase{L"T_1", L"Alarmdesk.Alert.T_1.Queued.42", S_OK},
                      ShowCase{L"T_1", L"Alarmdesk.Alert.T_1.Suppressed.42", OVERROR_ALERT_DISABLED},
                      ShowCase{L"T_1", L"Alarmdesk.Alert.T_2.Queued.42", E_FAIL},
                      ShowCase{L"T_1", L"alarmdesk.alert.T_1.queued.42", E_FAIL},
                      ShowCase{L"T_1", L"Alarmdesk.Alert.T_1.Shown.42", E_FAIL},
                      ShowCase{L"", L"Alarmdesk.Alert..Queued.42", S_OK},
                      ShowCase{L"", L"Alarmdesk.Alert..Suppressed.42", OVERROR_ALERT_DISABLED}));

TEST(AlarmdeskClientNames, AreExact)
{
    EXPECT_EQ(L"Alarmdesk.Alert.Delete.7", AlertBusNames::Delete(7));
    // This name has an empty part between its two dots, where the Failed name below carries the
    // type id.
    EXPECT_EQ(L"Alarmdesk.Alert..Deleted.7", AlertBusNames::Deleted(7));
    EXPECT_EQ(L"LegacyViewer.Result.7", AlertBusNames::Result(7));
    EXPECT_EQ(L"Alarmdesk.Alert.T_1.Failed.7", AlertBusNames::Failed(L"T_1", 7));
}

// Against the stand-in hub playing the alert service.
class AlertServiceOnTheBus : public ::testing::Test
{
protected:
    // Declared before the host, so the hub process is set up first and torn down last, after the
    // host that connects to it.
    bustest::HubProcess hub;
    bustest::BusHost host;

    // Switches how the hub answers shows. It is a void function because ASSERT macros need one; a
    // failed ASSERT leaves only this helper, and the calling test runs on.
    void Control(const std::shared_ptr<Kestro::MessageBus>& bus, const wchar_t* command)
    {
        std::shared_ptr<Kestro::Reply> reply;
        ASSERT_EQ(0u, bus->request(
                          Kestro::Message::create(std::wstring(L"Busline.Hub.Control.") + command, L"", L""),
                          reply, 5000));
        // Waiting for the hub's answer ensures that the command has been handled before the test
        // sends its next show.
        ASSERT_EQ(Kestro::ReplyStatus::Received, reply->wait());
    }
};

TEST_F(AlertServiceOnTheBus, QueuedSuppressedAndUnansweredAreToldApart)
{
    ASSERT_TRUE(host.ok());
    std::shared_ptr<Kestro::MessageBus> bus = host.makeClient();
    // A short time-out: the unanswered request below waits it out.
    AlarmdeskClient client(bus, 2000);
    uint32_t first = 0;
    uint32_t second = 0;
    // ASSERT is used because the shows below are meaningless without valid numbers from the hub.
    ASSERT_TRUE(client.requestInstance(first));
    ASSERT_TRUE(client.requestInstance(second));
    EXPECT_NE(first, second);
    ZRN::AlertInfo info(L"T_1", 2, L"QTV", 0, {L"Legacy"}, false, L"{}", 15, 0);
    // The constructor takes no instance id, so it is set afterwards, as the text form of the
    // number that is passed to requestAlert.
    info.instanceId = std::to_wstring(first);
    Control(bus, L"ShowReply.Queued");
    EXPECT_EQ(S_OK, client.requestAlert(first, info));
    Control(bus, L"ShowReply.Suppressed");
    // The same alert and number as in the queued case, so only the hub's mode can account for the
    // different result.
    EXPECT_EQ(OVERROR_ALERT_DISABLED, client.requestAlert(first, info));
    // No answer: the request gives up after its time-out.
    Control(bus, L"ShowReply.None");
    EXPECT_EQ(E_FAIL, client.requestAlert(second, info));
}

} // namespace
