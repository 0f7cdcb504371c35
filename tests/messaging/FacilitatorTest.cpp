// The messaging facilitator against the stand-in common service: its factory, the policy answers, the
// time-out threshold, the folders and the cohort, and the analytics events of its failures.
#include "Common/MessagingConfig.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/FacilitatorCohortImpl.h"
#include "PmqCommon/FacilitatorImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

using Messaging::Facilitator;

namespace
{
// Part of the policy item paths as well as the id given to the factory, so the items a test stores
// are found only by a facilitator made with this same id.
const wchar_t kApp[] = L"0a1b2c3d-0000-4000-8000-00000000abcd";

// Gives the path of the whole categories object. Tests append a category and a setting to it, as
// in ".deals.enabled", to reach a single value.
std::wstring CategoriesItem()
{
    return std::wstring(L"policy_general_settings.") + kApp + L".message_categories";
}

// Adds an analytics recorder to the common-service fixture, so a test can check both the calls a
// facilitator makes and the events it raises. Tests store their policy items or cache data first
// and then call Make.
class FacilitatorTest : public ovtest::XjpTest
{
protected:
    void SetUp() override
    {
        XjpTest::SetUp();
        // Comes after the base SetUp and is undone before the base TearDown, so the recorder lives
        // entirely within the base fixture's lifetime.
        m_analytics.reset(new ovtest::AnalyticsRecorder(TempDir() + L"\\analytics.txt"));
    }
    void TearDown() override
    {
        m_analytics.reset();
        XjpTest::TearDown();
    }

    std::shared_ptr<Facilitator> Make()
    {
        // The check below does not end the calling test, so callers still need their own ASSERT
        // before they use the pointer.
        auto facilitator = Messaging::MakeFacilitator(kApp);
        EXPECT_NE(facilitator, nullptr);
        return facilitator;
    }

    void SetItem(const std::wstring& path, const std::wstring& value)
    {
        SetText(path.c_str(), value, L"PolicyItems");
    }

    std::unique_ptr<ovtest::AnalyticsRecorder> m_analytics;
};

// Counts the creations of the common service's object that the factory asks for.
class CountingClient : public Kestro::XJPClientAPI
{
public:
    // Keeps a reference, so the counter must outlive any facilitator that still holds the client.
    explicit CountingClient(std::atomic<int>& created) : m_created(created) {}
    HRESULT Initialize() override
    {
        // Counts the attempt before passing it on, so an Initialize that fails is counted too.
        ++m_created;
        return XJPClientAPI::Initialize();
    }

private:
    std::atomic<int>& m_created;
};
} // namespace

TEST_F(FacilitatorTest, FactoryRefusesAnEmptyIdWithoutAnyCall)
{
    std::atomic<int> made{0};
    std::atomic<int> created{0};
    // Counts its own runs separately from the Initialize calls, which shows that an empty id is
    // refused before a client is even built.
    auto maker = [&]
    {
        ++made;
        return std::make_shared<CountingClient>(created);
    };
    EXPECT_EQ(Messaging::MakeFacilitatorWith(L"", maker), nullptr);
    EXPECT_EQ(made.load(), 0);
    EXPECT_EQ(created.load(), 0);
    EXPECT_EQ(Messaging::MakeFacilitator(L""), nullptr);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(m_analytics->Records().empty());

    // The control for the zeros above: with a real id the same maker does lead to exactly one
    // Initialize, so the counters are known to work.
    EXPECT_NE(Messaging::MakeFacilitatorWith(kApp, maker), nullptr);
    EXPECT_EQ(created.load(), 1);
}

TEST_F(FacilitatorTest, FactoryWithoutTheCommonServiceGivesNothingAndOneEvent)
{
    Unregister();
    EXPECT_EQ(Messaging::MakeFacilitator(kApp), nullptr);
    const auto events = m_analytics->Records();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ovtest::GetString(events[0], L"UniqueIdentifier"), L"PMQ.Messaging.XJPFailed");
    EXPECT_EQ(ovtest::GetString(events[0], L"Event.Label"),
              L"XJPClientAPI Initialize failed on MakeFacilitator");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Result"), L"80040154"); // the class is not registered
}

// One policy text, stored for all three switches, with the answer the three predicates must give.
struct SwitchCase
{
    const char* name;
    const wchar_t* item; // nullptr: no policy item
    bool answer;
    // True where there is no text to judge, either because the item is missing or because it is
    // empty. A text other than "1" is a valid no and raises no event.
    bool failureEvent;
};

class CategorySwitches : public FacilitatorTest, public testing::WithParamInterface<SwitchCase>
{
};

// The three category predicates read their own item; only the whole text "1" says yes.
TEST_P(CategorySwitches, OnlyTheTextOneSaysYes)
{
    const auto& c = GetParam();
    // Ties a predicate to the item suffix it must read and to the start of its failure label.
    struct Slot
    {
        const wchar_t* suffix;
        bool (Facilitator::*ask)(const std::wstring&);
        const wchar_t* prefix;
    };
    // The order matters: the predicates are asked in this order, and the checks below match the
    // first query and the first and third events to these entries.
    const Slot slots[] = {
        {L".enabled", &Facilitator::IsCategoryEnabled, L"IsCategoryEnabled() GetPolicySettings failure: "},
        {L".controlled", &Facilitator::IsControlledByPmq, L"IsControlledByPmq() GetPolicySettings failure: "},
        {L".fallback", &Facilitator::IsServerFallbackEnabled,
         L"IsServerFallbackEnabled() GetPolicySettings failure: "},
    };
    for (const auto& slot : slots)
    {
        if (c.item)
        {
            // An empty text is still stored, which makes it a different case from the null item,
            // where nothing is written.
            SetItem(CategoriesItem() + L".deals" + slot.suffix, c.item);
        }
    }
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    for (const auto& slot : slots)
    {
        // The parentheses are needed because a call binds more tightly than the member-pointer
        // operator.
        EXPECT_EQ(((*facilitator).*slot.ask)(L"deals"), c.answer) << ovtest::Narrow(slot.suffix);
    }
    const auto queries = CallsOf(L"GetPolicyItem");
    // One query for each predicate, so none of them answers from another's item.
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(ovtest::GetArgs(queries[0])[0], Messaging::Config::kApplicationId);
    EXPECT_EQ(ovtest::GetArgs(queries[0])[1], CategoriesItem() + L".deals.enabled");
    const auto events = m_analytics->RecordsOf(L"PMQ.Messaging.GetAttributeFromPolicyFailed");
    ASSERT_EQ(events.size(), c.failureEvent ? 3u : 0u);
    if (c.failureEvent)
    {
        // Only the null and the empty item get here. For the empty one the first label reads
        // "IsCategoryEnabled() GetPolicySettings failure: XJP GetPolicyItem has empty result
        // CategoryCode: deals".
        const std::wstring status =
            c.item ? L"XJP GetPolicyItem has empty result" : L"XJP GetPolicyItem Failed";
        EXPECT_EQ(ovtest::GetString(events[0], L"Event.Label"),
                  std::wstring(slots[0].prefix) + status + L" CategoryCode: deals");
        EXPECT_EQ(ovtest::GetString(events[2], L"Event.Label"),
                  std::wstring(slots[2].prefix) + status + L" CategoryCode: deals");
        EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Result"), L"0");
    }
}

// The rows with blanks and with "01" would pass if the text were trimmed or read as a number, so
// they pin down an exact comparison.
INSTANTIATE_TEST_SUITE_P(
    Table, CategorySwitches,
    testing::Values(SwitchCase{"one", L"1", true, false}, SwitchCase{"zero", L"0", false, false},
                    SwitchCase{"yes", L"yes", false, false}, SwitchCase{"true", L"true", false, false},
                    SwitchCase{"blank_before", L" 1", false, false},
                    SwitchCase{"blank_after", L"1 ", false, false},
                    SwitchCase{"leading_zero", L"01", false, false},
                    SwitchCase{"empty_item", L"", false, true}, SwitchCase{"no_item", nullptr, false, true}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return std::string(info.param.name); });

// An empty category gets a plain no from the three predicates before the service is asked. It does
// not count as a policy failure either, hence no event.
TEST_F(FacilitatorTest, AnEmptyCategoryIsNotAskedFor)
{
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    EXPECT_FALSE(facilitator->IsCategoryEnabled(L""));
    EXPECT_FALSE(facilitator->IsControlledByPmq(L""));
    EXPECT_FALSE(facilitator->IsServerFallbackEnabled(L""));
    EXPECT_TRUE(CallsOf(L"GetPolicyItem").empty());
    EXPECT_TRUE(m_analytics->Records().empty());
}

// The text of the whole categories item, or null for none, and whether messaging counts as enabled
// with it.
struct EnabledCase
{
    const char* name;
    const wchar_t* item;
    bool enabled;
};

class MessagingEnabled : public FacilitatorTest, public testing::WithParamInterface<EnabledCase>
{
};

// Unlike the category predicates, this one reads the whole categories object with a single query
// and looks through its members.
TEST_P(MessagingEnabled, SomeCategoryObjectWithTheStringOne)
{
    if (GetParam().item)
    {
        SetItem(CategoriesItem(), GetParam().item);
    }
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    EXPECT_EQ(facilitator->IsPMQEnabled(), GetParam().enabled);
    const auto queries = CallsOf(L"GetPolicyItem");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(ovtest::GetArgs(queries[0])[1], CategoriesItem());
    EXPECT_TRUE(m_analytics->Records().empty()); // this predicate only logs
}

// In the first row "a" is off and "b" is no object, yet "c" is enough for a yes. The number 1 does
// not count as the string "1", and neither does an "enabled" that sits directly in the root.
INSTANTIATE_TEST_SUITE_P(
    Table, MessagingEnabled,
    testing::Values(EnabledCase{"one_of_several",
                                L"{\"a\":{\"enabled\":\"0\"},\"b\":7,\"c\":{\"enabled\":\"1\"}}", true},
                    EnabledCase{"number_one", L"{\"a\":{\"enabled\":1}}", false},
                    EnabledCase{"array_root", L"[{\"enabled\":\"1\"}]", false},
                    EnabledCase{"no_object_member", L"{\"a\":\"1\",\"enabled\":\"1\"}", false},
                    EnabledCase{"empty_object", L"{}", false}, EnabledCase{"not_json", L"{\"a\":", false},
                    EnabledCase{"no_item", nullptr, false}),
    [](const testing::TestParamInfo<EnabledCase>& info) { return std::string(info.param.name); });

struct ThresholdCase
{
    const char* name;
    const wchar_t* item;
    // Zero stands for a missing, empty, unreadable or oversized number alike, so a caller cannot
    // tell these apart from the result.
    int32_t threshold;
};

class TimeoutThreshold : public FacilitatorTest, public testing::WithParamInterface<ThresholdCase>
{
};

// Leading blanks are skipped and reading stops at the first character that is not part of the
// number, so "30sec" gives 30.
TEST_P(TimeoutThreshold, ReadsTheLeadingNumber)
{
    if (GetParam().item)
    {
        SetItem(CategoriesItem() + L".deals.timeout_threshold", GetParam().item);
    }
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    EXPECT_EQ(facilitator->GetTimeoutThreshold(L"deals"), GetParam().threshold);
}

// The value 99999999999 does not fit into 32 bits and must give 0, not a clamped or wrapped
// number. Negative numbers pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeoutThreshold,
    testing::Values(ThresholdCase{"plain", L"30", 30}, ThresholdCase{"leading_blanks", L"  30", 30},
                    ThresholdCase{"letters_after", L"30sec", 30}, ThresholdCase{"no_number", L"abc", 0},
                    ThresholdCase{"empty", L"", 0}, ThresholdCase{"negative", L"-5", -5},
                    ThresholdCase{"too_large", L"99999999999", 0}, ThresholdCase{"no_item", nullptr, 0}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST_F(FacilitatorTest, FoldersComeFromTheInstallation)
{
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    // Filled beforehand to show that a failed lookup clears the caller's text instead of leaving
    // the old one.
    std::wstring folder = L"stale";
    std::wstring path = L"stale";
    EXPECT_FALSE(facilitator->GetPmqInstallDir(folder));
    EXPECT_FALSE(facilitator->GetPagerunPath(path));
    EXPECT_EQ(folder, L"");
    EXPECT_EQ(path, L"");
    const wchar_t dir[] = L"C:\\PMQ\\";
    // The size is in bytes and includes the terminating null, as REG_SZ data requires: 8
    // characters, 16 bytes.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ", L"Install Dir", REG_SZ, dir,
                                sizeof(dir)),
              ERROR_SUCCESS);
    EXPECT_TRUE(facilitator->GetPmqInstallDir(folder));
    EXPECT_EQ(folder, dir);
    EXPECT_TRUE(facilitator->GetPagerunPath(path));
    EXPECT_EQ(path, L"C:\\PMQ\\\\pagerun.exe"); // a second backslash, as the messaging program expects
}

// The cached cohort data with the id and the status that must come out of it; an id of -1 means
// that none was found.
struct CohortCase
{
    const char* name;
    const wchar_t* data; // nullptr: no cache record
    int32_t id;
    int32_t status; // 0: left alone
};

class Cohort : public FacilitatorTest, public testing::WithParamInterface<CohortCase>
{
};

// Status 1001 marks data without a usable cohort record, and 1002 a record whose id is not a plain
// number that fits.
TEST_P(Cohort, IdFromTheOldThenTheNewRecord)
{
    if (GetParam().data)
    {
        SetText(L"XJP_Cohort_V1", GetParam().data, L"Cache");
    }
    auto facilitator = Make();
    ASSERT_NE(facilitator, nullptr);
    // Starts at 0, so a successful lookup, which does not write the status, is seen as 0 in the
    // table.
    int32_t status = 0;
    EXPECT_EQ(facilitator->GetCohortId(&status), GetParam().id);
    EXPECT_EQ(status, GetParam().status);
    const auto reads = CallsOf(L"GetData");
    // The old and the new record sit in the same cached text, so falling back to the new one must
    // not cost a second read.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(ovtest::GetArgs(reads[0]),
              (std::vector<std::wstring>{Messaging::Config::kApplicationId, L"XJP_Cohort_V1"}));
}

// In the first row "old" is itself a string of JSON and has to be parsed a second time to reach
// the id 42. In the second row both records exist and the old one's 42 wins over the new one's 9.
INSTANTIATE_TEST_SUITE_P(
    Table, Cohort,
    testing::Values(CohortCase{"old_as_text",
                               L"{\"old\":\"{\\\"id\\\":\\\"42\\\",\\\"name\\\":\\\"gold\\\"}\"}", 42, 0},
                    CohortCase{"old_as_object", L"{\"old\":{\"id\":\"42\"},\"new\":{\"id\":\"9\"}}", 42, 0},
                    CohortCase{"new_when_no_old", L"{\"new\":{\"id\":\"7\",\"name\":\"n\"}}", 7, 0},
                    CohortCase{"minus_sign", L"{\"old\":{\"id\":\"-1\"}}", -1, 1002},
                    CohortCase{"inner_space", L"{\"old\":{\"id\":\"4 2\"}}", -1, 1002},
                    CohortCase{"letter", L"{\"old\":{\"id\":\"4a\"}}", -1, 1002},
                    CohortCase{"too_large", L"{\"old\":{\"id\":\"99999999999\"}}", -1, 1002},
                    CohortCase{"record_zero", L"{\"old\":0}", -1, 1001},
                    CohortCase{"record_empty", L"{\"old\":\"\"}", -1, 1001},
                    CohortCase{"no_record", L"{\"x\":1}", -1, 1001}, CohortCase{"array", L"[1]", -1, 1001},
                    CohortCase{"not_json", L"cohort", -1, 1001}, CohortCase{"no_data", nullptr, -1, 1001}),
    [](const testing::TestParamInfo<CohortCase>& info) { return std::string(info.param.name); });

TEST_F(FacilitatorTest, CohortWithoutTheCacheObjectLeavesTheStatusAlone)
{
    Messaging::FacilitatorCohortImpl none(nullptr);
    // A value that is neither 0 nor one of the two status codes, so a write by either lookup below
    // would show in the final check.
    int32_t status = 77;
    EXPECT_EQ(none.GetCohortId(&status), -1);
    Unregister();
    // With the class unregistered the cache object exists but has no service behind it, a
    // different road to -1 than the null pointer above.
    Messaging::FacilitatorCohortImpl cohort(std::make_shared<Kestro::XJPGenericCacheObjectAPI>());
    EXPECT_EQ(cohort.GetCohortId(&status), -1);
    EXPECT_EQ(status, 77);
}
