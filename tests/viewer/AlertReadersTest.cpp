// The readers of the alert request and the legacy alert content: what the viewer accepts and refuses.
#include "viewer/AlertReaders.h"

#include "message/JSONFormatter.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using Platform::readAlertRequest;
using Platform::readLegacyAlertContent;

// A valid request with one member replaced (or removed, with an empty replacement).
std::wstring Request(const std::wstring& member = L"", const std::wstring& text = L"")
{
    struct Member
    {
        const wchar_t* name;
        const wchar_t* json;
    };
    // The table holds the accepted default for each member, as raw JSON text. An empty `member`
    // equals none of these names, so Request() builds the complete valid request. A name that is
    // not in the table changes nothing either, so a new case needs its member listed here or it
    // will test the valid request.
    const Member members[] = {
        {L"id", L"\"Alert.Type\""},
        {L"instanceId", L"\"42\""},
        {L"priority", L"\"P2\""},
        {L"product", L"\"Suite\""},
        {L"content", L"\"c\""},
        {L"timeout", L"15"},
        {L"sessionId", L"1"},
        {L"source", L"\"client\""},
        {L"forcePreferredViewer", L"false"},
        {L"preferredViewer", L"[\"a\"]"},
        {L"context", L"{\"title\":\"T\"}"},
    };
    std::wstring json = L"{";
    for (const Member& m : members)
    {
        const bool replaced = member == m.name;
        // Empty text means "leave the member out", so a case that wants an empty JSON string has
        // to pass the two quotes, as the id case in the topic segments does.
        if (replaced && text.empty())
        {
            continue;
        }
        // The comma depends on what has been written so far, not on the index. With id left out,
        // json is still "{" (size 1) when instanceId comes, so no comma leads the object. The
        // replacement goes in unquoted and unescaped, which lets a case put in a number, an array
        // or broken JSON.
        json += (json.size() > 1 ? L"," : L"") + std::wstring(L"\"") + m.name + L"\":" +
                (replaced ? text : m.json);
    }
    return json + L"}";
}

// The strings are turned into numbers on the way: "P2" arrives as priority 2 and "client" as
// source 0. The asserts stop the test where a later line depends on the result, such as the
// context text that is parsed below.
TEST(AlertRequestReader, ReadsAValidRequest)
{
    ZRN::AlertInfo info;
    ASSERT_TRUE(readAlertRequest(Request(), info));
    EXPECT_EQ(L"Alert.Type", info.id);
    EXPECT_EQ(L"42", info.instanceId);
    EXPECT_EQ(2, info.priority);
    EXPECT_EQ(L"Suite", info.product);
    EXPECT_EQ(15u, info.timeout);
    EXPECT_EQ(1u, info.sessionId);
    EXPECT_EQ(0u, info.source);
    ASSERT_EQ(1u, info.preferredViewer.size());
    Kestro::JSONFormatter context;
    // The context arrives as JSON text of its own. It is parsed again instead of compared as a
    // string, so the test holds whatever spacing or member order the reader leaves in it.
    ASSERT_TRUE(context.parse(info.context));
    std::wstring title;
    EXPECT_TRUE(context.getString(L"title", title));
    EXPECT_EQ(L"T", title);
}

// One row changes one member of the valid request, so a refusal can only come from that member.
struct RequestCase
{
    const wchar_t* member;
    const wchar_t* json; // empty: the member is left out
    bool accepted;
};

class AlertRequestCases : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(AlertRequestCases, AcceptsOrRefuses)
{
    const RequestCase& c = GetParam();
    ZRN::AlertInfo info;
    // The wide strings go through PrintToString because a narrow stream has no text output for
    // them; the failure message then names the member and the JSON that was tried.
    EXPECT_EQ(c.accepted, readAlertRequest(Request(c.member, c.json), info))
        << testing::PrintToString(std::wstring(c.member)) << " = "
        << testing::PrintToString(std::wstring(c.json));
}

// A missing id, instanceId, priority-like type text or context is not treated alike: the rows show
// that content, timeout, sessionId and preferredViewer may be absent, while id, instanceId,
// product, forcePreferredViewer and context may not. A priority needs a capital P and a number
// from 1 to 3, yet text after the number is ignored, so "P2x" passes and "P4" does not. A
// preferredViewer that is present must be an array of strings; one number among them refuses the
// whole request.
INSTANTIATE_TEST_SUITE_P(
    Members, AlertRequestCases,
    ::testing::Values(RequestCase{L"id", L"", false}, RequestCase{L"id", L"7", false},
                      RequestCase{L"instanceId", L"", false}, RequestCase{L"priority", L"\"P0\"", false},
                      RequestCase{L"priority", L"\"P4\"", false}, RequestCase{L"priority", L"\"p1\"", false},
                      RequestCase{L"priority", L"\"P\"", false}, RequestCase{L"priority", L"\"P2x\"", true},
                      RequestCase{L"priority", L"\"P99999999999\"", false},
                      RequestCase{L"product", L"", false}, RequestCase{L"source", L"\"Client\"", false},
                      RequestCase{L"source", L"\"web\"", true},
                      RequestCase{L"forcePreferredViewer", L"", false},
                      RequestCase{L"preferredViewer", L"", true},
                      RequestCase{L"preferredViewer", L"\"a\"", false},
                      RequestCase{L"preferredViewer", L"[\"a\",1]", false},
                      RequestCase{L"context", L"", false}, RequestCase{L"context", L"\"text\"", false},
                      RequestCase{L"content", L"", true}, RequestCase{L"timeout", L"", true},
                      RequestCase{L"timeout", L"-1", true}, RequestCase{L"sessionId", L"", true}));

// The two ids become segments of the reply topics ("Alarmdesk.Alert." + id + ".Shown." + instanceId): only
// what the alert client sends passes, so a requester cannot pick the names the viewer publishes.
INSTANTIATE_TEST_SUITE_P(
    TopicSegments, AlertRequestCases,
    ::testing::Values(
        RequestCase{L"id", L"\"\"", true}, RequestCase{L"id", L"\"T_1\"", true},
        RequestCase{L"id", L"\"Viewer.Road-2\"", true}, RequestCase{L"id", L"\"Alert..Type\"", false},
        RequestCase{L"id", L"\".Alert\"", false}, RequestCase{L"id", L"\"Alert.\"", false},
        RequestCase{L"id", L"\"Alert Type\"", false}, RequestCase{L"id", L"\"X.Dismissed.5\"", false},
        RequestCase{L"id", L"\"Y.Failed\"", false}, RequestCase{L"id", L"\"a*b\"", false},
        RequestCase{L"id", L"\"a\\\\b\"", false}, RequestCase{L"id", L"\"\\u00e9t\\u00e9\"", false},
        RequestCase{L"instanceId", L"\"0\"", true}, RequestCase{L"instanceId", L"\"4294967295\"", true},
        RequestCase{L"instanceId", L"\"4294967296\"", false}, RequestCase{L"instanceId", L"\"042\"", false},
        RequestCase{L"instanceId", L"\"-1\"", false}, RequestCase{L"instanceId", L"\" 42\"", false},
        RequestCase{L"instanceId", L"\"1.2\"", false}, RequestCase{L"instanceId", L"\"42.Shown.7\"", false},
        RequestCase{L"instanceId", L"\"99999999999999999999\"", false}));

// The limit is inclusive: an id of exactly kMaxTypeIdLength letters passes and one more letter is
// refused. The letter 'a' is allowed in an id, so length alone decides here.
TEST(AlertRequestReader, TypeIdsUpToTheirLimit)
{
    ZRN::AlertInfo info;
    const std::wstring longest(Platform::kMaxTypeIdLength, L'a');
    EXPECT_TRUE(readAlertRequest(Request(L"id", L"\"" + longest + L"\""), info));
    EXPECT_FALSE(readAlertRequest(Request(L"id", L"\"" + longest + L"a\""), info));
}

TEST(AlertRequestReader, RefusesWhatIsNotAnObjectOrTooDeep)
{
    ZRN::AlertInfo info;
    EXPECT_FALSE(readAlertRequest(L"", info));
    EXPECT_FALSE(readAlertRequest(L"[1]", info));
    // This text stops after the colon, so it covers input cut off in the middle of a member, next
    // to the empty text and the array above.
    EXPECT_FALSE(readAlertRequest(L"{\"id\":", info));
    // A context nested far beyond the reader's depth limit is refused, not walked.
    std::wstring deep = Request(L"context", std::wstring(200, L'[') + std::wstring(200, L']'));
    EXPECT_FALSE(readAlertRequest(deep, info));
}

TEST(AlertRequestReader, PriorityOneAndWebSource)
{
    ZRN::AlertInfo info;
    // Blanks between the P and the number are skipped, so "P 1" reads as 1. The same info object
    // is used for both requests, which shows that a second read replaces the source left by the
    // first.
    ASSERT_TRUE(readAlertRequest(Request(L"priority", L"\"P 1\""), info));
    EXPECT_EQ(1, info.priority);
    ASSERT_TRUE(readAlertRequest(Request(L"source", L"\"web\""), info));
    EXPECT_EQ(1u, info.source);
}

// Writer and reader are tested against each other: ToJson() makes the text and the reader has to
// give the same values back. A member renamed on one side only fails here, but a change made on
// both sides would not, so the literal JSON in the cases further down is needed as well.
TEST(LegacyContentReader, ReadsEveryMemberTheWriterWrites)
{
    ZRN::LegacyAlertContent written;
    written.title = L"Title";
    written.category = L"Cat";
    written.alertmarketdescription = L"Market";
    written.telemetry = L"Tele";
    written.typedescription = L"TypeDesc";
    // This is the largest 32-bit unsigned value. A reader that went through a signed 32-bit number
    // would lose it, while a small timeout would not show the difference.
    written.timeout = 4294967295u;
    written.width = 420;
    written.status = 3;
    written.detaillinktype = 2;
    written.legacy = true;
    // Both timeout entries carry the same message name and differ only in payload. They have to
    // stay two entries in their order; a reader that stored them by name would keep one, and the
    // check for "t2" at index 1 would fail.
    written.timeoutactions = {{L"LegacyViewer.Result.1", L"t1"}, {L"LegacyViewer.Result.1", L"t2"}};
    written.dismissalactions = {{L"LegacyViewer.Result.1", L"d1"}};
    written.options = {{L"5", L"Five", true}, {L"6", L"Six", false}};
    ZRN::LegacyAlertAction action;
    action.id = L"12";
    action.text = L"Fix";
    action.defaultmessage = {L"LegacyViewer.Result.1", L"a12"};
    action.isDefault = true;
    // An action can have a separate message for an option. Here option 5 of action 12 has the
    // payload "a12o5", while the default message of the action keeps "a12", so the two cannot be
    // mixed up unseen.
    action.options = {{{L"5"}, {L"LegacyViewer.Result.1", L"a12o5"}}};
    written.actions = {action};

    ZRN::LegacyAlertContent read;
    ASSERT_TRUE(readLegacyAlertContent(written.ToJson(), read));
    EXPECT_EQ(L"Title", read.title);
    EXPECT_EQ(L"Cat", read.category);
    EXPECT_EQ(L"Market", read.alertmarketdescription);
    EXPECT_EQ(L"Tele", read.telemetry);
    EXPECT_EQ(L"TypeDesc", read.typedescription);
    EXPECT_EQ(4294967295u, read.timeout);
    EXPECT_EQ(420u, read.width);
    EXPECT_EQ(3u, read.status);
    EXPECT_EQ(2u, read.detaillinktype);
    EXPECT_TRUE(read.legacy);
    ASSERT_EQ(2u, read.timeoutactions.size());
    EXPECT_EQ(L"t2", read.timeoutactions[1].payload);
    ASSERT_EQ(1u, read.dismissalactions.size());
    ASSERT_EQ(2u, read.options.size());
    EXPECT_TRUE(read.options[0].selected);
    EXPECT_EQ(L"Six", read.options[1].text);
    ASSERT_EQ(1u, read.actions.size());
    EXPECT_EQ(L"12", read.actions[0].id);
    EXPECT_TRUE(read.actions[0].isDefault);
    EXPECT_EQ(L"a12", read.actions[0].defaultmessage.payload);
    ASSERT_EQ(1u, read.actions[0].options.size());
    EXPECT_EQ(L"a12o5", read.actions[0].options[0].message.payload);
}

// The three counts matter only in rows that are accepted; in refused rows they are placeholders
// that the test does not compare.
struct ContentCase
{
    const wchar_t* json;
    bool accepted;
    size_t timeoutMessages;
    size_t options;
    size_t actions;
};

class LegacyContentCases : public ::testing::TestWithParam<ContentCase>
{
};

TEST_P(LegacyContentCases, AcceptsOrRefuses)
{
    const ContentCase& c = GetParam();
    ZRN::LegacyAlertContent content;
    const bool accepted = readLegacyAlertContent(c.json, content);
    // A wrong verdict ends the test here, so the counts are not compared on content that should
    // have been refused.
    ASSERT_EQ(c.accepted, accepted) << testing::PrintToString(std::wstring(c.json));
    if (accepted)
    {
        EXPECT_EQ(c.timeoutMessages, content.timeoutactions.size());
        EXPECT_EQ(c.options, content.options.size());
        EXPECT_EQ(c.actions, content.actions.size());
    }
}

// Title has to be a string, and it is enough by itself. A list of the wrong type counts as empty,
// but a list element that lacks a required member refuses the whole content: an option needs
// "selected", and an action needs "defaultmessage". In the row with the 5, one timeout message is
// kept, and the valid object after the number is dropped too.
INSTANTIATE_TEST_SUITE_P(
    Contents, LegacyContentCases,
    ::testing::Values(
        ContentCase{L"{}", false, 0, 0, 0}, ContentCase{L"{\"title\":1}", false, 0, 0, 0},
        ContentCase{L"{\"title\":\"T\"}", true, 0, 0, 0},
        ContentCase{L"{\"title\":\"T\",\"timeout\":-1}", true, 0, 0, 0},
        // The second element is a number: the list ends there.
        ContentCase{L"{\"title\":\"T\",\"timeoutactions\":[{\"messagename\":\"m\"},5,{\"payload\":\"p\"}]}",
                    true, 1, 0, 0},
        ContentCase{L"{\"title\":\"T\",\"timeoutactions\":\"none\"}", true, 0, 0, 0},
        ContentCase{L"{\"title\":\"T\",\"options\":[{\"id\":\"1\",\"text\":\"a\"}]}", false, 0, 0, 0},
        ContentCase{L"{\"title\":\"T\",\"options\":[{\"id\":\"1\",\"text\":\"a\",\"selected\":true}]}", true,
                    0, 1, 0},
        ContentCase{L"{\"title\":\"T\",\"actions\":[{\"id\":\"1\",\"text\":\"a\"}]}", false, 0, 0, 0},
        ContentCase{L"{\"title\":\"T\",\"actions\":[{\"id\":\"1\",\"text\":\"a\",\"defaultmessage\":{"
                    L"\"messagename\":\"m\"}}]}",
                    true, 0, 0, 1}));

// The default message is required but its payload is not. Both the missing payload and the missing
// default flag must come out as plain values, empty and false, so users of the content need no
// extra check for them.
TEST(LegacyContentReader, ActionWithoutPayloadHasAnEmptyOne)
{
    ZRN::LegacyAlertContent content;
    ASSERT_TRUE(readLegacyAlertContent(L"{\"title\":\"T\",\"actions\":[{\"id\":\"3\",\"text\":\"a\","
                                       L"\"defaultmessage\":{\"messagename\":\"m\"}}]}",
                                       content));
    ASSERT_EQ(1u, content.actions.size());
    EXPECT_EQ(L"m", content.actions[0].defaultmessage.messagename);
    EXPECT_TRUE(content.actions[0].defaultmessage.payload.empty());
    EXPECT_FALSE(content.actions[0].isDefault);
}

} // namespace
