// Exception reports: the envelope the common service receives, the report's six entries and its bounds,
// and the failures that must not reach the caller.
#include "Common/MessagingConfig.h"
#include "Common/OvException.h"
#include "Common/TelemetryReporter.h"
#include "MessagingTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Each test drives reporting code, then reads back the recorded `ReportEvent` calls through
// `CallsOf` and `Reported`. Recorded calls accumulate within a test, so an index counts reports of
// both kinds, `Exception` and `Log`, in sending order.
class Reports : public ovtest::XjpTest
{
protected:
    // The envelope of the n-th reported event, and its "event" and "event_data" objects.
    struct Envelope
    {
        Kestro::JSONFormatter root, event, data;
    };
    // The size check is a non-fatal EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value. The `if` therefore has to guard the index; when the report is
    // absent, the test is marked failed and gets an envelope with nothing parsed into it.
    Envelope Reported(size_t n)
    {
        Envelope e;
        auto reports = CallsOf(L"ReportEvent");
        EXPECT_GT(reports.size(), n);
        if (reports.size() > n)
        {
            // The order matters: `event` is taken out of the parsed root, and `data` out of
            // `event`.
            EXPECT_TRUE(e.root.parse(ovtest::GetArgs(reports[n]).at(0)));
            EXPECT_TRUE(e.root.getObject(L"event", e.event));
            EXPECT_TRUE(e.event.getObject(L"event_data", e.data));
        }
        return e;
    }
};
} // namespace

TEST_F(Reports, EnvelopeHoldsTheEventInItsOrderWithA64BitTimestamp)
{
    auto client = std::make_shared<Kestro::XJPClientAPI>();
    ASSERT_EQ(client->Initialize(), S_OK);
    const int64_t after2038 = 4102444800; // 2100-01-01: beyond 32 bits of seconds
    // The fixed clock makes the whole JSON text predictable. 4102444800 is above 2147483647, the
    // signed 32-bit maximum, so narrowing it to such a type would change the digits expected
    // below.
    Kestro::TelemetryReporter reporter(client, L"app-id", [=] { return after2038; });
    Messaging::TextMap report{{L"ErrorId", L"1"}};
    EXPECT_TRUE(reporter.Exception(report));
    EXPECT_TRUE(reporter.Log({}));
    auto first = Reported(0);
    EXPECT_EQ(first.root.toString(), L"{\"event\":{\"ApplicationID\":\"app-id\",\"EventType\":\"Exception\","
                                     L"\"Timestamp\":\"4102444800\",\"event_data\":{\"ErrorId\":\"1\"}}}");
    // An empty map is still reported, with `event_data` present as an empty object.
    auto second = Reported(1);
    EXPECT_EQ(ovtest::GetString(second.event, L"EventType"), L"Log");
    EXPECT_EQ(second.data.toString(), L"{}");
}

TEST_F(Reports, KeysAreCutFromEveryReportValue)
{
    auto client = std::make_shared<Kestro::XJPClientAPI>();
    ASSERT_EQ(client->Initialize(), S_OK);
    Kestro::TelemetryReporter reporter(client, L"app-id");
    // Only the key itself is replaced: the `k=` before it must survive.
    EXPECT_TRUE(reporter.Log({{L"Url", std::wstring(L"k=") + Messaging::Config::kApplicationKey}}));
    EXPECT_EQ(ovtest::GetString(Reported(0).data, L"Url"), L"k=[removed]");
}

TEST_F(Reports, ReporterRefusesWhatItCannotSend)
{
    auto client = std::make_shared<Kestro::XJPClientAPI>();
    // This must run before `Initialize`, as the later cases share the same client and need it
    // ready, so that each one fails for its own reason.
    EXPECT_FALSE(Kestro::TelemetryReporter(client, L"app").Exception({})); // not initialised
    ASSERT_EQ(client->Initialize(), S_OK);
    EXPECT_FALSE(Kestro::TelemetryReporter(client, L"").Exception({}));
    EXPECT_FALSE(Kestro::TelemetryReporter(nullptr, L"app").Exception({}));
    EXPECT_FALSE(Kestro::TelemetryReporter(client, L"app", [] { return int64_t(-1); }).Exception({}));
    // The four refusals above happen before the service is called. The E_FAIL case below does
    // reach it, and the count of one shows that a failed send is not repeated.
    EXPECT_TRUE(CallsOf(L"ReportEvent").empty());
    SetResult(L"ReportEvent", E_FAIL);
    EXPECT_FALSE(Kestro::TelemetryReporter(client, L"app").Exception({}));
    EXPECT_EQ(CallsOf(L"ReportEvent").size(), 1u);
}

TEST_F(Reports, LogExceptionSendsTheSixEntriesUnderTheMessagingApplication)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    Messaging::LogException(L"HTTPConnection", L"Messaging::HTTPConnection::SendRequest", 120, L"12000008",
                            L"Error", L"Failed to send request, http error: %d", 12029);
    auto e = Reported(0);
    EXPECT_EQ(ovtest::GetString(e.event, L"ApplicationID"), Messaging::Config::kApplicationId);
    EXPECT_EQ(ovtest::GetString(e.event, L"EventType"), L"Exception");
    EXPECT_EQ(ovtest::GetString(e.data, L"ErrorId"), L"12000008");
    EXPECT_EQ(ovtest::GetString(e.data, L"Severity"), L"Error");
    EXPECT_EQ(ovtest::GetString(e.data, L"Component"), L"HTTPConnection");
    EXPECT_EQ(ovtest::GetString(e.data, L"MethodName"), L"Messaging::HTTPConnection::SendRequest");
    EXPECT_EQ(ovtest::GetString(e.data, L"AppDomainName"), L"PMQ.0.0"); // no version in the registry
    // The thread's last error as it was when the report began, not what building it left behind.
    EXPECT_EQ(ovtest::GetString(e.data, L"AdditionalInfo"),
              L"Failed to send request, http error: 12029 ;Line Number 120 ;OS Error 5");
    std::wstring stamp = ovtest::GetString(e.event, L"Timestamp");
    // `LogException` is given no clock here, so the stamp can only be checked against a lower
    // bound.
    EXPECT_GT(std::stoll(stamp), 1700000000LL);

    // The size is in bytes and includes the terminator: four wide characters of two bytes make 8.
    // The value is written after the first report, so the second shows that the version is not
    // fixed by the first call.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ", L"Version", REG_SZ, L"4.1", 8),
              ERROR_SUCCESS);
    ::SetLastError(0);
    Messaging::LogException(L"C", L"M", 7, L"12000008", L"Error", std::wstring(L"text with %s and %d"));
    auto plain = Reported(1);
    EXPECT_EQ(ovtest::GetString(plain.data, L"AppDomainName"), L"PMQ.4.1");
    // Without arguments the message is text, never a format.
    EXPECT_EQ(ovtest::GetString(plain.data, L"AdditionalInfo"),
              L"text with %s and %d ;Line Number 7 ;OS Error 0");
}

TEST_F(Reports, LongMessagesAreCutAndKeysNeverTravel)
{
    ::SetLastError(0);
    Messaging::LogException(L"C", L"M", 1, L"12000008", L"Error", std::wstring(3000, L'm'));
    // The limit applies to the message alone: 3000 characters become 2079, and the line number and
    // error are then appended whole.
    EXPECT_EQ(ovtest::GetString(Reported(0).data, L"AdditionalInfo"),
              std::wstring(2079, L'm') + L" ;Line Number 1 ;OS Error 0");
    // The keys arrive as arguments, so removal has to cover the formatted text and not just the
    // format string.
    Messaging::LogException(L"C", L"M", 2, L"12000008", L"Error", L"token %s then %s",
                            Messaging::Config::kSharedKey, Messaging::Config::kApplicationKey);
    const std::wstring info = ovtest::GetString(Reported(1).data, L"AdditionalInfo");
    EXPECT_EQ(info.find(Messaging::Config::kSharedKey), std::wstring::npos);
    EXPECT_EQ(info.find(Messaging::Config::kApplicationKey), std::wstring::npos);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test that
    // ignores the appended suffix.
    EXPECT_EQ(info.rfind(L"token [removed] then [removed]", 0), 0u);
}

TEST_F(Reports, FailuresOfTheServiceAreAbsorbed)
{
    SetResult(L"ReportEvent", E_FAIL);
    Messaging::LogException(L"C", L"M", 1, L"12000008", L"Error", std::wstring(L"refused"));
    EXPECT_EQ(CallsOf(L"ReportEvent").size(), 1u); // sent, refused, and the caller goes on
    SetResult(L"Create", E_OUTOFMEMORY);
    Messaging::LogException(L"C", L"M", 1, L"12000008", L"Error", std::wstring(L"not sent"));
    EXPECT_EQ(CallsOf(L"ReportEvent").size(), 1u); // no client: nothing reported
    Unregister();
    // There is nothing to assert afterwards: the check is that the call returns, since an escaping
    // exception would fail the test.
    Messaging::LogException(L"C", L"M", 1, L"12000008", L"Error", std::wstring(L"no service"));
}

namespace
{
// A reporter of its own kind, owning something that only its destructor gives back.
class CountingReporter : public Kestro::TelemetryReporter
{
public:
    // The counter is held by reference, so it must outlive the reporter.
    explicit CountingReporter(int& alive) : TelemetryReporter(nullptr, L"app-id"), m_alive(alive)
    {
        ++m_alive;
    }
    ~CountingReporter() override { --m_alive; }
    bool Log(const Messaging::TextMap&) override { return true; }

private:
    int& m_alive;
};
} // namespace

TEST(TelemetryReporterLifetime, ADerivedReporterIsDestroyedWholeThroughTheBase)
{
    int alive = 0;
    // The default deleter destroys through the base pointer, which is defined only with a virtual
    // base destructor. The count goes from 0 to 1 here and back to 0 on `reset`, once the derived
    // destructor has run.
    std::unique_ptr<Kestro::TelemetryReporter> reporter(new CountingReporter(alive));
    ASSERT_EQ(alive, 1);
    EXPECT_TRUE(reporter->Log({}));
    reporter.reset();
    EXPECT_EQ(alive, 0);
}
