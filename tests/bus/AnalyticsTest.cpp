// Analytics events: the record they send to the stand-in analytics server, the refusals, the JSON
// escaping, and events dropped without error when no server is registered.
#include "AnalyticsAPI/Event.h"
#include "AnalyticsAPI/Transport.h"
#include "message/JSONFormatter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <regex>

using namespace Kestro::Analytics;

// This program's allocations go through here: a test can make the Nth allocation of its own thread fail.
namespace
{
thread_local int t_failAllocationIn = 0;
}

void* operator new(std::size_t size)
{
    if (t_failAllocationIn > 0 && --t_failAllocationIn == 0)
    {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size != 0 ? size : 1))
    {
        return block;
    }
    throw std::bad_alloc();
}

// Kept out of line: inlined into the library's own code, the free() below would meet the allocation of an
// operator new the compiler cannot see is ours, and it would warn of a mismatch that is not there.
__attribute__((noinline)) void operator delete(void* block) noexcept
{
    std::free(block);
}

__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace
{
const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}";

class Analytics : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        m_log = TempDir() + L"\\records.txt";
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", m_log.c_str());
    }
    void TearDown() override
    {
        Unregister();
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", nullptr);
        ScratchTest::TearDown();
    }
    void Register()
    {
        const std::wstring dll = ovtest::BuildDir() + L"\\standins\\analytics\\AnalyticsStandin.dll";
        const std::wstring key = std::wstring(kServerKey) + L"\\InprocServer32";
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                                    static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10),
                  ERROR_SUCCESS);
    }
    void Unregister()
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerKey), ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServerKey);
    }

    // Every record the stand-in server received, parsed.
    std::vector<Kestro::JSONFormatter> Records()
    {
        std::vector<Kestro::JSONFormatter> out;
        std::ifstream in(ovtest::Narrow(m_log).c_str());
        std::string line;
        while (std::getline(in, line))
        {
            const int n =
                ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
            std::wstring text(static_cast<size_t>(n), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &text[0], n);
            Kestro::JSONFormatter f;
            EXPECT_TRUE(f.parse(text)) << line;
            out.push_back(f);
        }
        return out;
    }

    static std::wstring Get(const Kestro::JSONFormatter& f, const wchar_t* name)
    {
        std::wstring value = L"<missing>";
        f.getString(name, value);
        return value;
    }

    std::wstring m_log;
};
} // namespace

TEST_F(Analytics, EventsReachTheAnalyticsServerWithTheTrackerDimensions)
{
    Register();
    v2::CEvent event(L"alert.shown");
    event.Category(L"Alerts").Action(std::wstring(L"show")).Label(L"T_1").Value(-5);
    event.Add(L"custom", L"a/b\"c").Add(L"flag", true).Add(std::wstring(L"count"), 42u);
    event.Add(L"__private", L"x"); // refused
    event.send();
    event.send(); // sent again, with fresh times
    auto records = Records();
    ASSERT_EQ(records.size(), 2u);
    const auto& r = records[0];
    EXPECT_EQ(Get(r, L"UniqueIdentifier"), L"alert.shown");
    EXPECT_EQ(Get(r, L"Event.Category"), L"Alerts");
    EXPECT_EQ(Get(r, L"Event.Action"), L"show");
    EXPECT_EQ(Get(r, L"Event.Label"), L"T_1");
    EXPECT_EQ(Get(r, L"Event.Value"), L"-5");
    EXPECT_EQ(Get(r, L"custom"), L"a/b\"c");
    EXPECT_EQ(Get(r, L"flag"), L"true");
    EXPECT_EQ(Get(r, L"count"), L"42");
    EXPECT_EQ(Get(r, L"__private"), L"<missing>");
    EXPECT_EQ(Get(r, L"__track.api.version"), L"1.2.0");
    EXPECT_EQ(Get(r, L"Tracker.Type"), L"event");
    EXPECT_EQ(Get(r, L"__transport.name"), L"Legacy v1");
    // The program path with every backslash doubled (so four in the record text).
    std::wstring caller = ovtest::ExeDir() + L"\\bus_tests.exe";
    std::wstring doubled;
    for (wchar_t c : caller)
    {
        doubled += c;
        if (c == L'\\')
        {
            doubled += L'\\';
        }
    }
    EXPECT_EQ(Get(r, L"__caller.name"), doubled);
    EXPECT_TRUE(std::regex_match(Get(r, L"__record.created"),
                                 std::wregex(L"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}Z")));
    EXPECT_FALSE(Get(r, L"__record.created.seconds").empty());
    EXPECT_EQ(Get(records[1], L"UniqueIdentifier"), L"alert.shown");

    v1::CEvent old;
    old.Add(L"UniqueIdentifier", L"legacy.event").Add(L"n", static_cast<uint64_t>(7));
    EXPECT_TRUE(old.send());
    records = Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(Get(records[2], L"UniqueIdentifier"), L"legacy.event");
    EXPECT_EQ(Get(records[2], L"n"), L"7");
}

TEST_F(Analytics, WithoutTheServerEventsAreDroppedWithoutError)
{
    Unregister();
    CLegacyTransport legacy;
    EXPECT_FALSE(legacy.connect());
    CSDKConnector connector;
    ASSERT_TRUE(connector.connect());
    Dimensions d{{L"a", L"b"}};
    EXPECT_TRUE(connector.send(d));
    EXPECT_EQ(d[L"__transport.name"], L"NULL-Pattern v1");
    connector.disconnect();

    v2::CEvent event(L"dropped");
    event.send();
    v1::CEvent old;
    old.Add(L"UniqueIdentifier", L"dropped");
    EXPECT_TRUE(old.send());                                                 // the null transport accepts it
    EXPECT_EQ(::GetFileAttributesW(m_log.c_str()), INVALID_FILE_ATTRIBUTES); // nothing written anywhere
}

// Sending never reports failure: running out of memory anywhere on the way (here the Nth allocation
// of the sending thread, for every N the send makes) must not reach the caller as an exception.
TEST_F(Analytics, OutOfMemoryWhileSendingNeverReachesTheCaller)
{
    Register();
    int failures = 0;
    for (int n = 1; n <= 40; ++n)
    {
        v2::CEvent event(L"alert.shown");
        event.Category(L"Alerts");
        t_failAllocationIn = n;
        EXPECT_NO_THROW(event.send()) << "allocation " << n;
        failures += t_failAllocationIn == 0 ? 1 : 0;
        t_failAllocationIn = 0;
        v1::CEvent old;
        old.Add(L"UniqueIdentifier", L"legacy.event");
        t_failAllocationIn = n;
        EXPECT_NO_THROW(old.send()) << "allocation " << n;
        t_failAllocationIn = 0;
    }
    EXPECT_GT(failures, 10) << "the sends made too few allocations to test";
}

TEST(AnalyticsEvent, RefusalsAndNullValues)
{
    v2::CEvent event;
    event.Category(static_cast<const wchar_t*>(nullptr));
    event.Add(static_cast<const wchar_t*>(nullptr), L"v");
    event.Add(L"__track.api.version", L"9");
    event.Add(std::wstring(L"__x"), std::wstring(L"y"));
    event.Add(L"k", static_cast<const wchar_t*>(nullptr));
    event.setDimension(L"", L"ignored");
    const Dimensions& d = event.dimensions();
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(d.at(L"Event.Category"), L"");
    EXPECT_EQ(d.at(L"k"), L"");
    event.setDimension(L"__x", L"set"); // the tracker itself may
    EXPECT_EQ(event.dimensions().at(L"__x"), L"set");
    event.Category(std::wstring(L"c2"));
    EXPECT_EQ(event.dimensions().at(L"Event.Category"), L"c2");
}

TEST(AnalyticsFormatter, EscapesPerUtf16Unit)
{
    CJSONFormatter formatter;
    std::wstring out = L"stale";
    EXPECT_FALSE(formatter.format({}, out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(formatter.format({{L"v", std::wstring(L"/\"\t\x0085\\\x0001\x00e9")}}, out));
    EXPECT_EQ(out, L"{\"v\":\"\\/\\\"\\t\\u0085\\\\\\u0001\x00e9\"}");
    ASSERT_TRUE(formatter.format({{L"a", L"1"}, {L"b", L"2"}}, out));
    Kestro::JSONFormatter parsed;
    ASSERT_TRUE(parsed.parse(out));
}
