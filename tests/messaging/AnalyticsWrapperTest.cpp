// The messaging client's analytics events as the stand-in analytics server receives them.
#include "MessagingTestSupport.h"
#include "PmqCommon/AnalyticsWrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

namespace
{
using Dimensions = std::vector<std::pair<const wchar_t*, const wchar_t*>>;

// One row of the table: a call on the wrapper and what must arrive from it. Adding an event to the
// tests means adding a row; the test body stays the same.
struct EventCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Makes the one call under test. The arguments are short, distinct texts where possible, so
    // that a value landing in the wrong dimension is noticed.
    std::function<void(AnalyticsWrapper&)> raise;
    // Dimension names with their expected values. The pointers refer to string literals, which
    // live as long as the program.
    Dimensions expected;
};

// Joins the scratch folder, which holds the recorder's file, with the table row that GetParam
// returns.
class AnalyticsEvents : public ovtest::ScratchTest, public testing::WithParamInterface<EventCase>
{
};

TEST_P(AnalyticsEvents, OneEventWithItsDimensions)
{
    // Declared first and therefore destroyed last, after the wrapper and the recorder, so the
    // apartment spans the lifetime of both.
    ovtest::ComApartment com;
    // In place before the wrapper is built, so that nothing the wrapper does from its construction
    // on can go unrecorded.
    ovtest::AnalyticsRecorder recorder(TempDir() + L"\\analytics.txt");
    AnalyticsWrapper wrapper;
    GetParam().raise(wrapper);
    const auto records = recorder.Records();
    // Stops the test when the count is wrong, because the lines below index the first record. It
    // also catches a call that sends its event twice.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ovtest::GetString(records[0], L"Event.Category"), L"Messaging");
    EXPECT_EQ(ovtest::GetString(records[0], L"Tracker.Type"), L"event");
    // Checks just the dimensions that the row lists; others in the record are not looked at. The
    // dimension's name is printed on failure, since the loop alone would not show which one
    // differed.
    for (const auto& dimension : GetParam().expected)
    {
        EXPECT_EQ(ovtest::GetString(records[0], dimension.first), dimension.second)
            << ovtest::Narrow(dimension.first);
    }
}

// The category and tracker type are the same for the whole table and are checked in the test body,
// so the rows leave them out.
INSTANTIATE_TEST_SUITE_P(
    Table, AnalyticsEvents,
    testing::Values(
        EventCase{"retrieved",
                  [](AnalyticsWrapper& w) { w.MessageRetrieved(L"m1", L"", L"a", L"b", L"c", L"d", L"e"); },
                  {{L"UniqueIdentifier", L"pmq_message_retrieved"},
                   {L"Event.Action", L"Message Retrieved"},
                   {L"Event.Label", L"2001"},
                   {L"Sub.Category", L"Messaging"},
                   {L"Hit.Result", L"success"},
                   {L"Hit.GUID", L"m1"},
                   {L"Hit.Session.Id", L""},
                   {L"Hit.Label.1", L"a"},
                   {L"Hit.Label.5", L"e"}}},
        EventCase{"policy_failed",
                  [](AnalyticsWrapper& w) { w.GetAttributeFromPolicyFailed(L"msg", L"desc", L"80004005"); },
                  {{L"UniqueIdentifier", L"PMQ.Messaging.GetAttributeFromPolicyFailed"},
                   {L"Event.Action", L"Get Attribute From Policy Failed"},
                   {L"Event.Label", L"msg"},
                   {L"Hit.Label.1", L"desc"},
                   {L"Hit.Result", L"80004005"}}},
        EventCase{"xjp_failed",
                  [](AnalyticsWrapper& w) { w.XJPFailed(L"call", L"why", L"1"); },
                  {{L"UniqueIdentifier", L"PMQ.Messaging.XJPFailed"},
                   {L"Event.Action", L"XJP Call Failed"},
                   {L"Event.Label", L"call"},
                   {L"Sub.Category", L"Messaging"},
                   {L"Hit.Label.1", L"why"},
                   {L"Hit.Result", L"1"}}},
        EventCase{"publish_failed",
                  [](AnalyticsWrapper& w) { w.MessagePublishFailed(L"msg", L"m", L"s", L"r"); },
                  {{L"UniqueIdentifier", L"pmq_message_publish_failed"},
                   {L"Event.Action", L"Publishing a message failed"},
                   {L"Hit.GUID", L"m"},
                   {L"Hit.Session.Id", L"s"},
                   {L"Hit.Result", L"r"}}},
        EventCase{"content_empty",
                  [](AnalyticsWrapper& w) { w.MessageContentEmpty(L"lbl"); },
                  {{L"UniqueIdentifier", L"pmq_message_content_empty"},
                   {L"Event.Action", L"The message received from server is empty"},
                   {L"Event.Label", L"lbl"},
                   {L"Hit.Result", L"fail"}}},
        EventCase{"vault_provided",
                  [](AnalyticsWrapper& w)
                  { w.MessageVaultContentProvided(L"src", L"m", L"s", L"1", L"2", L"3", L"4", L"5", L"6"); },
                  {{L"UniqueIdentifier", L"pmq_messagevault_content_provided"},
                   {L"Event.Action", L"Provided"},
                   {L"Event.Label", L"Content provided"},
                   {L"Sub.Category", L"Messagevault"},
                   {L"Feature", L"Vault"},
                   {L"Hit.Source", L"src"},
                   {L"Hit.Label.6", L"6"}}},
        EventCase{"vault_not_provided",
                  [](AnalyticsWrapper& w) {
                      // Unlike the call in the row before, this one takes no session: the labels
                      // start at the third argument and a result follows the sixth label.
                      // Expecting "1" in Hit.Label.1 and "r" in Hit.Result would expose arguments
                      // shifted by one place.
                      w.MessageVaultContentNotProvided(L"src", L"m", L"1", L"2", L"3", L"4", L"5", L"6",
                                                       L"r");
                  },
                  {{L"UniqueIdentifier", L"pmq_messagevault_content_not_provided"},
                   {L"Event.Action", L"Not Provided"},
                   {L"Event.Label", L"Content not provided"},
                   {L"Hit.Label.1", L"1"},
                   {L"Hit.Result", L"r"}}},
        EventCase{"vault_updated",
                  [](AnalyticsWrapper& w) { w.MessageVaultUpdated(L"l", L"12", L"345"); },
                  {{L"UniqueIdentifier", L"pmq_messagevault_updated"},
                   {L"Event.Action", L"Update"},
                   {L"Event.Label", L"Message vault updated"},
                   {L"Feature", L"Updater"},
                   {L"Trigger", L"Scheduler"},
                   {L"Duration.Seconds", L"12"},
                   {L"Size.InBytes", L"345"}}}),
    [](const testing::TestParamInfo<EventCase>& info) { return std::string(info.param.name); });
} // namespace
