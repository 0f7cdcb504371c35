// The policy manager: settings in the protected registry values, the refresh clock, policy items from the
// stand-in common service, the policy parser and the cache-integrity keys.
#include "Common/MessagingConfig.h"
#include "Common/OvRegAPI.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/PolicyManager.h"

#include <gtest/gtest.h>

using Messaging::PolicyManager;
using Messaging::PolicySettings;

namespace
{
// Lies below the key that RemovePmqKey() deletes, so the tests of this fixture begin with no
// stored settings.
const wchar_t kSettings[] = L"Software\\Orvane\\PMQ\\Settings";

// Counts the registry object's writes by value name.
class CountingReg : public Kestro::OvRegAPI
{
public:
    // Notes the name before deciding the outcome, so an attempt made to fail is recorded as well.
    // Otherwise the write goes on to the real registry.
    LONG RegWriteValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type, const void* data,
                       DWORD size, uint32_t flags) override
    {
        writes.push_back(name);
        return failWrites ? ERROR_ACCESS_DENIED
                          : OvRegAPI::RegWriteValue(root, subKey, name, type, data, size, flags);
    }
    std::vector<std::wstring> writes;
    // Affects writes only. Reads still reach the registry while this is set.
    bool failWrites = false;
};

// The manager under test writes through `reg` and reads its time from `now`, while Stored() and
// Store() use registry objects of their own. Direct access by a test therefore neither shows up in
// reg->writes nor fails when failWrites is set.
class Policy : public ovtest::XjpTest
{
protected:
    void SetUp() override
    {
        XjpTest::SetUp();
        client = std::make_shared<Kestro::XJPClientAPI>();
        ASSERT_EQ(client->Initialize(), S_OK);
    }
    DWORD Stored(const wchar_t* name)
    {
        // A value that was not stored comes back as 0xDEAD next to the failed check. EXPECT is
        // used because ASSERT cannot leave a function that returns a value.
        DWORD value = 0xDEAD, size = sizeof(value), type = 0;
        EXPECT_EQ(Kestro::OvRegAPI().RegReadValue(HKEY_LOCAL_MACHINE, kSettings, name, &type, &value, &size,
                                                  Kestro::OvRegAPI::kProtected),
                  ERROR_SUCCESS);
        return value;
    }
    // Puts a value in place behind the manager's back, including ones its own setters would not
    // write. It goes through the protected form, as Stored() does.
    void Store(const wchar_t* name, DWORD value)
    {
        ASSERT_EQ(Kestro::OvRegAPI().RegWriteValue(HKEY_LOCAL_MACHINE, kSettings, name, REG_DWORD, &value,
                                                   sizeof(value), Kestro::OvRegAPI::kProtected),
                  ERROR_SUCCESS);
    }
    // The full dotted path is the name of a single registry value, not a chain of keys.
    void Item(const std::wstring& path, const std::wstring& text)
    {
        SetText(path.c_str(), text, L"PolicyItems");
    }

    // Must be declared before `pm`, whose initialiser uses it; members are built in the order of
    // declaration.
    std::shared_ptr<CountingReg> reg = std::make_shared<CountingReg>();
    uint32_t now = 1800000000;
    // The clock reads the member at each call, so a test moves time by assigning to `now`.
    PolicyManager pm{reg, [this] { return now; }};
    std::shared_ptr<Kestro::XJPClientAPI> client;
};
} // namespace

// The first read of a missing setting writes its default and the second finds it stored. Each
// getter is called twice, and the write list at the end of that part shows one write per name.
TEST_F(Policy, DefaultsAreWrittenOnceWhenMissing)
{
    EXPECT_FALSE(pm.IsEnabled());
    EXPECT_EQ(Stored(L"Enabled"), 0u);
    EXPECT_FALSE(pm.IsEnabled());
    int frequency = 0;
    EXPECT_TRUE(pm.GetFrequency(frequency));
    EXPECT_EQ(frequency, 14400);
    EXPECT_TRUE(pm.GetFrequency(frequency));
    int fallback = -1;
    EXPECT_TRUE(pm.GetVistuleFallbackTime(fallback));
    EXPECT_EQ(fallback, 0);
    EXPECT_TRUE(pm.GetVistuleFallbackTime(fallback));
    EXPECT_EQ(reg->writes, (std::vector<std::wstring>{L"Enabled", L"Frequency", L"VistuleFallbackTime"}));

    // Goes past the manager, since Enable() and Disable() cannot produce a value such as 2.
    Store(L"Enabled", 2);
    EXPECT_FALSE(pm.IsEnabled()); // neither 0 nor 1: off
    EXPECT_TRUE(pm.Enable());
    EXPECT_TRUE(pm.IsEnabled());
    EXPECT_TRUE(pm.Disable());
    EXPECT_FALSE(pm.IsEnabled());
    EXPECT_TRUE(pm.SetFrequency(60));
    EXPECT_TRUE(pm.GetFrequency(frequency));
    EXPECT_EQ(frequency, 60);

    // These are the built-in defaults, not the stored state: the frequency is 14400 again although
    // 60 was stored just above.
    const PolicySettings d = pm.GetDefaultSettings();
    EXPECT_EQ(d.enabled, false);
    EXPECT_EQ(d.ttlCallFrequency, 14400);
    EXPECT_EQ(d.retryFrequency, 300);
    EXPECT_EQ(d.retryMaxAttempts, 10);
    EXPECT_EQ(d.fallbackTime, 0);

    // Without a registry object both the getter and the setter answer false.
    PolicyManager none(nullptr);
    EXPECT_FALSE(none.GetVistuleFallbackTime(fallback));
    EXPECT_FALSE(none.SetVistuleFallbackTime(1));
}

// Asking whether a refresh is due has a side effect: when it is, the retrieved flag reads false
// afterwards. The time stamp is left alone by the question.
TEST_F(Policy, RefreshIsDueAfterADayOrForAFutureStamp)
{
    EXPECT_TRUE(pm.isPolicyRefreshRequired()); // no stamp
    // The question itself stored the flag as 0, because nothing had been written before it.
    EXPECT_EQ(Stored(L"PolicyRetrieved"), 0u);
    EXPECT_TRUE(pm.SetPolicyRetrieved(true));
    EXPECT_TRUE(pm.IsPolicyRetrieved());
    EXPECT_EQ(Stored(L"TimeSincePolicyRetrieved"), now);

    struct Step
    {
        int64_t age;
        bool due;
    };
    // A day is 86400 seconds, and the limit itself already counts as due: 86399 is not, 86400 is.
    // An age of -10 puts the stamp in the future, as after the clock was set back, and asks for a
    // refresh instead of waiting for time to catch up.
    for (const Step step : {Step{86399, false}, Step{86400, true}, Step{-10, true}})
    {
        SCOPED_TRACE(step.age);
        // Turns the flag on again, which a due step before this one has cleared, and stamps the
        // current time.
        ASSERT_TRUE(pm.SetPolicyRetrieved(true));
        const uint32_t stamp = now;
        // The sum is made in 64 bits because the age can be negative: 1800000000 - 10 gives
        // 1799999990.
        now = static_cast<uint32_t>(stamp + step.age);
        EXPECT_EQ(pm.isPolicyRefreshRequired(), step.due);
        EXPECT_EQ(pm.IsPolicyRetrieved(), !step.due);
        EXPECT_EQ(Stored(L"TimeSincePolicyRetrieved"), stamp); // only SetPolicyRetrieved(true) stamps
        // Puts the clock back so that the steps do not build on each other.
        now = stamp;
    }
    const DWORD stamp = Stored(L"TimeSincePolicyRetrieved");
    // Moves the clock so that a stamp written by mistake would differ from the old one.
    now += 5;
    EXPECT_TRUE(pm.SetPolicyRetrieved(false));
    EXPECT_EQ(Stored(L"TimeSincePolicyRetrieved"), stamp);
    // A stored number other than 0 and 1 does not count as retrieved.
    Store(L"PolicyRetrieved", 7);
    EXPECT_FALSE(pm.IsPolicyRetrieved());
}

// The getter answers true in each of these cases; whether the default or the item was used shows
// in the number alone.
TEST_F(Policy, NumberItemsKeepTheirDefaultsUnlessTheItemHoldsANumber)
{
    const std::wstring app = L"other-app";
    const std::wstring base = std::wstring(L"policy_general_settings.") + app;
    struct Case
    {
        const wchar_t* text; // null: no item
        HRESULT hr;
        int expected;
    };
    // Digits at the start count and the rest is ignored, so "45s" gives 45, and a leading space
    // and a minus sign are accepted. Text without digits gives 0, not the default. The default of
    // 300 stands when the item is missing, is empty or cannot be read; the last case stores "99"
    // with a failing result to show that the text is then not used.
    for (const Case c : {Case{L"45s", S_OK, 45}, Case{L"abc", S_OK, 0}, Case{nullptr, S_OK, 300},
                         Case{L"", S_OK, 300}, Case{L" -7", S_OK, -7}, Case{L"99", E_FAIL, 300}})
    {
        SCOPED_TRACE(c.text ? ovtest::Narrow(c.text) : "<none>");
        ::RegDeleteTreeW(HKEY_CURRENT_USER, (ScratchKeyPath() + L"\\PolicyItems").c_str());
        if (c.text)
        {
            Item(base + L".retry_frequency", c.text);
        }
        SetResult(L"GetPolicyItem", c.hr);
        // Neither a default nor an expected number, so an output left unset would be noticed.
        int out = -1;
        EXPECT_TRUE(pm.GetRetryDelay(app, client, out));
        EXPECT_EQ(out, c.expected);
    }
    SetResult(L"GetPolicyItem", S_OK);
    Item(base + L".retry_max_attempts", L"4");
    Item(base + L".amretrydelay", L"12");
    Item(base + L".amretrymaxcount", L"3");
    // The request timeout has no application in its path and applies to all of them, which is why
    // GetRequestTimeout() takes no application.
    Item(L"policy_general_settings.request_timeout", L"20");
    int retries = 0, amDelay = 0, amRetries = 0, timeout = 0;
    EXPECT_TRUE(pm.GetRetries(app, client, retries));
    EXPECT_TRUE(pm.GetAMRetryDelay(app, client, amDelay));
    EXPECT_TRUE(pm.GetAMRetries(app, client, amRetries));
    EXPECT_TRUE(pm.GetRequestTimeout(client, timeout));
    EXPECT_EQ(retries, 4);
    EXPECT_EQ(amDelay, 12);
    EXPECT_EQ(amRetries, 3);
    EXPECT_EQ(timeout, 20);
    // Every item is read under the messaging application id, whatever application the caller serves.
    for (const auto& call : CallsOf(L"GetPolicyItem"))
    {
        EXPECT_EQ(ovtest::GetArgs(call).at(0), Messaging::Config::kApplicationId);
    }
    // An uninitialised client reads nothing and keeps the defaults.
    auto empty = std::make_shared<Kestro::XJPClientAPI>();
    int out = -1;
    EXPECT_TRUE(pm.GetRetries(app, empty, out));
    EXPECT_EQ(out, 10);
}

// The two overloads of CheckCategoryEnabled() read different items: with a category, its "enabled"
// entry; without one, the application's context_scheduled_task. Both treat the text alike.
TEST_F(Policy, CategoryAndTextItems)
{
    const std::wstring base = L"policy_general_settings.app";
    auto status = pm.CheckCategoryEnabled(L"", L"app", client);
    EXPECT_FALSE(status.result);
    EXPECT_EQ(status.status, 2201);
    // An empty category is refused before the service is asked.
    EXPECT_TRUE(CallsOf(L"GetPolicyItem").empty());
    struct Case
    {
        const wchar_t* text;
        bool result;
        int status;
    };
    // The match is exact: " 1" reads as disabled, not as 1. The status separates the reasons for a
    // false result: 2001 when an item was read, 2202 when it was empty and 2203 when it was
    // missing.
    for (const Case c : {Case{L"1", true, 2001}, Case{L" 1", false, 2001}, Case{L"0", false, 2001},
                         Case{L"", false, 2202}, Case{nullptr, false, 2203}})
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, (ScratchKeyPath() + L"\\PolicyItems").c_str());
        if (c.text)
        {
            // The same text goes to both items, so one set of expectations serves both overloads.
            Item(base + L".message_categories.promo.enabled", c.text);
            Item(base + L".context_scheduled_task", c.text);
        }
        auto category = pm.CheckCategoryEnabled(L"promo", L"app", client);
        EXPECT_EQ(category.result, c.result);
        EXPECT_EQ(category.status, c.status);
        auto context = pm.CheckCategoryEnabled(L"app", client);
        EXPECT_EQ(context.result, c.result);
        EXPECT_EQ(context.status, c.status);
    }
    SetResult(L"GetPolicyItem", E_ACCESSDENIED);
    auto failed = pm.CheckCategoryEnabled(L"promo", L"app", client);
    EXPECT_EQ(failed.status, 2203);
    // The status is the same as for a missing item; the service's own result is carried along to
    // tell the two apart.
    EXPECT_EQ(failed.hr, E_ACCESSDENIED);
    SetResult(L"GetPolicyItem", S_OK);

    Item(L"policy_general_settings.app.message_categories.promo.track", L"Legacy");
    Item(L"policy_general_settings.app.message_categories.promo.priority", L"P1");
    Item(L"policy_general_settings.app.message_categories.promo.ttl_call_frequency", L"3600x");
    std::wstring track = L"unchanged", priority;
    int ttl = 0;
    // The caller passes the part of the path between policy_general_settings and the item's own
    // name.
    auto t = pm.GetMessageTrack(L"app.message_categories.promo", client, track);
    EXPECT_TRUE(t.result);
    EXPECT_EQ(t.status, 2001);
    // The track is lower-cased, while the priority below keeps its capitals.
    EXPECT_EQ(track, L"legacy");
    EXPECT_EQ(pm.GetMessagePriority(L"app.message_categories.promo", client, priority).status, 2001);
    EXPECT_EQ(priority, L"P1");
    EXPECT_EQ(pm.GetTtlCallFrequency(L"app.message_categories.promo", client, ttl).status, 2001);
    EXPECT_EQ(ttl, 3600);
    track = L"unchanged";
    EXPECT_EQ(pm.GetMessageTrack(L"app.message_categories.none", client, track).status, 2203);
    // A missing item must leave the caller's value as it was.
    EXPECT_EQ(track, L"unchanged");
}

TEST_F(Policy, ParsePolicyAnswersFalseForTextThatIsNotANumber)
{
    // The argument is inserted as raw JSON, so the caller supplies the quotes and can pass a bare
    // number instead of text.
    auto policy = [](const wchar_t* enabled)
    {
        return std::wstring(L"{\"policy_general_settings\":{\"pmq_enabled\":") + enabled +
               L",\"pmq_ttl_call_frequency\":\"7200\",\"pmq_retry_frequency\":\"60\","
               L"\"pmq_retry_max_attempts\":\"5\",\"pmq_vistule_fallback_time\":\"9\"}}";
    };
    PolicySettings s;
    // "01" is read as a number, so the leading zero does not matter.
    EXPECT_TRUE(pm.ParsePolicy(policy(L"\"01\""), s));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.ttlCallFrequency, 7200);
    EXPECT_EQ(s.retryFrequency, 60);
    EXPECT_EQ(s.retryMaxAttempts, 5);
    EXPECT_EQ(s.fallbackTime, 9);
    EXPECT_TRUE(pm.ParsePolicy(policy(L"\"0\""), s));
    EXPECT_FALSE(s.enabled);
    // Outside text that is no number never throws at the caller.
    EXPECT_NO_THROW(EXPECT_FALSE(pm.ParsePolicy(policy(L"\"yes\""), s)));
    // Too large for a 32-bit int; the conversion must end in false and not in an exception.
    EXPECT_NO_THROW(EXPECT_FALSE(pm.ParsePolicy(policy(L"\"99999999999\""), s)));
    EXPECT_FALSE(pm.ParsePolicy(policy(L"1"), s)); // a JSON number, not text
    EXPECT_FALSE(pm.ParsePolicy(L"not json", s));
    EXPECT_FALSE(pm.ParsePolicy(L"[1]", s));
    EXPECT_FALSE(pm.ParsePolicy(L"{\"other\":{}}", s));
    PolicySettings noFallback;
    // A value that is neither the default nor in the policy. It shows that a missing fallback time
    // is reset to 0 instead of keeping what the structure held.
    noFallback.fallbackTime = 5;
    EXPECT_TRUE(pm.ParsePolicy(
        L"{\"policy_general_settings\":{\"pmq_enabled\":\"1\",\"pmq_ttl_call_frequency\":\"1\","
        L"\"pmq_retry_frequency\":\"2\",\"pmq_retry_max_attempts\":\"3\"}}",
        noFallback));
    EXPECT_EQ(noFallback.fallbackTime, 0);
}

TEST_F(Policy, CacheIntegrityKeys)
{
    auto withParams = [](const std::wstring& params)
    { return L"{\"policy_general_settings\":{\"app\":{\"cache_integrity_params\":" + params + L"}}}"; };
    struct Case
    {
        std::wstring policy;
        uint32_t code;
        // The entries left in the map, also after a failure.
        size_t keys;
        // How many ReportEvent calls this case adds, not the total.
        size_t reports;
    };
    // A bad entry ends the reading with 13, but keys taken before it stay: a good "a" followed by
    // a "b" whose flag is text leaves one key. An empty list is an ordinary state, 8219 without a
    // report, while an empty policy text gives the same code and is reported.
    const Case cases[] = {
        {withParams(L"[{\"key\":\"a\",\"serve_stale\":true},{\"key\":\"a\",\"serve_stale\":false},"
                    L"{\"key\":\"b\",\"serve_stale\":true}]"),
         0, 2, 0},
        {withParams(L"[]"), 8219, 0, 0},
        {withParams(L"[{\"key\":\"a\",\"serve_stale\":true},{\"key\":\"b\",\"serve_stale\":\"true\"}]"), 13,
         1, 1},
        {withParams(L"[{\"serve_stale\":true}]"), 13, 0, 1},
        {withParams(L"[{\"key\":\"a\",\"serve_stale\":true},5]"), 13, 1, 1},
        {L"{\"policy_general_settings\":{\"app\":{}}}", 13, 0, 1},
        {L"{\"policy_general_settings\":{\"other\":{}}}", 13, 0, 1},
        {L"{}", 13, 0, 1},
        {L"not json", 13, 0, 1},
        {L"[1]", 13, 0, 1},
        {L"", 8219, 0, 1},
    };
    size_t reported = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ovtest::Narrow(c.policy));
        SetText(L"Policy", c.policy);
        // An entry from before the call. The size checks show that the map is emptied first, even
        // when the call then fails.
        PolicyManager::KeyMap keys{{L"stale", true}};
        EXPECT_EQ(pm.GetCacheIntegrityParamKeys(L"app", client, keys), c.code);
        EXPECT_EQ(keys.size(), c.keys);
        if (c.code == 0)
        {
            EXPECT_FALSE(keys.at(L"a")); // the later entry of a repeated key wins
            EXPECT_TRUE(keys.at(L"b"));
        }
        reported += c.reports;
        EXPECT_EQ(CallsOf(L"ReportEvent").size(), reported);
    }
    PolicyManager::KeyMap keys;
    // An empty application and a null client are refused with the same code.
    EXPECT_EQ(pm.GetCacheIntegrityParamKeys(L"", client, keys), 87u);
    EXPECT_EQ(pm.GetCacheIntegrityParamKeys(L"app", nullptr, keys), 87u);
    SetResult(L"GetPolicy", E_FAIL);
    EXPECT_EQ(pm.GetCacheIntegrityParamKeys(L"app", client, keys), 8219u);
    auto reports = CallsOf(L"ReportEvent");
    // The report carries the failure as eight hex digits; E_FAIL is 80004005.
    EXPECT_NE(ovtest::GetArgs(reports.back()).at(0).find(L"Failed to get PMQ policy. HRESULT: 80004005"),
              std::wstring::npos);
}

// Only writes fail here, so the reads still work and find nothing stored.
TEST_F(Policy, RegistryFailuresAnswerFalse)
{
    reg->failWrites = true;
    EXPECT_FALSE(pm.Enable());
    EXPECT_FALSE(pm.SetPolicyRetrieved(true));
    // Any number but the default of 14400 would do. It must survive, because a getter that cannot
    // write its default back answers false and leaves the output alone.
    int frequency = 5;
    EXPECT_FALSE(pm.GetFrequency(frequency));
    EXPECT_EQ(frequency, 5);
    EXPECT_FALSE(pm.IsEnabled()); // the default written back failed: the preset (off) stands
}
