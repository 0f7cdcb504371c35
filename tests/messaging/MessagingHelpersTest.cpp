// The messaging client's pieces that need no service: request parameters, the message JSON reader,
// flat-JSON, split, trim, lower-case and context-flattening helpers.
#include "PmqCommon/InputParametersManager.h"
#include "PmqCommon/JsonUtilities.h"
#include "PmqCommon/MessageProcessor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Messaging::MessageInfo;
using Messaging::MessagingParams;
using Messaging::TextMap;

// ---- Request parameters -------------------------------------------------------------------------------

struct LoadCase
{
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique there and made of letters, digits and underscores.
    const char* name;
    // The request as key and value pairs, keyed by AppId, ModeId, EventType and CategoryId.
    TextMap request;
    // What Load() must return. The accepted rows of the table expect 2001, and the refused ones
    // expect 3204, 2011 or 3201 depending on what is absent or empty.
    int status;
    // For a refused request this is Show, the mode a fresh object reports, even when the request
    // asked for get.
    MessagingParams::Mode mode;
    const wchar_t* appId;
    const wchar_t* event;
    const wchar_t* category;
};

class ParamsLoad : public testing::TestWithParam<LoadCase>
{
};

// Each row gets a fresh MessagingParams, so after a refused load the getters show the initial
// state and reveal any value that was taken before the refusal.
TEST_P(ParamsLoad, TakesTheValuesAsTheyStand)
{
    const auto& c = GetParam();
    MessagingParams params;
    EXPECT_EQ(params.Load(c.request), c.status);
    EXPECT_EQ(params.GetMode(), c.mode);
    EXPECT_EQ(params.GetAppId(), c.appId);
    EXPECT_EQ(params.GetEventName(), c.event);
    EXPECT_EQ(params.GetCategoryName(), c.category);
    // No row supplies a message id or an environment event name, so both must stay empty whatever
    // Load() answers.
    EXPECT_EQ(params.GetMessageId(), L"");
    EXPECT_EQ(params.GetEnvironmentEventName(), L"");
}

// A refused request leaves nothing behind: no_mode passes AppId a1 and still expects an empty
// application id. The mode is matched without regard to case, so GeT gives Get, while the other
// values are kept character for character, inner spaces included. An absent EventType or
// CategoryId is accepted and reads as empty, the same as one given empty. An empty AppId is
// refused with 3201 in get mode but accepted with 2001 in clean-up mode.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamsLoad,
    testing::Values(
        LoadCase{"empty_map", {}, 3204, MessagingParams::Show, L"", L"", L""},
        LoadCase{"no_app_id", {{L"ModeId", L"get"}}, 2011, MessagingParams::Show, L"", L"", L""},
        LoadCase{"no_mode", {{L"AppId", L"a1"}}, 3201, MessagingParams::Show, L"", L"", L""},
        LoadCase{"empty_app_id",
                 {{L"AppId", L""}, {L"ModeId", L"get"}},
                 3201,
                 MessagingParams::Show,
                 L"",
                 L"",
                 L""},
        LoadCase{
            "all_four",
            {{L"AppId", L"a1"}, {L"ModeId", L"GeT"}, {L"EventType", L"E 1"}, {L"CategoryId", L"two words"}},
            2001,
            MessagingParams::Get,
            L"a1",
            L"E 1",
            L"two words"},
        LoadCase{"empty_values_kept",
                 {{L"AppId", L"a1"}, {L"ModeId", L"show"}, {L"EventType", L""}, {L"CategoryId", L""}},
                 2001,
                 MessagingParams::Show,
                 L"a1",
                 L"",
                 L""},
        // A value is only a value: no switch inside it, and "cleanup" in a category changes nothing.
        LoadCase{"switch_inside_value",
                 {{L"AppId", L"a1"},
                  {L"ModeId", L"get"},
                  {L"EventType", L"e /category_name:x"},
                  {L"CategoryId", L"c"}},
                 2001,
                 MessagingParams::Get,
                 L"a1",
                 L"e /category_name:x",
                 L"c"},
        LoadCase{"cleanup_in_category",
                 {{L"AppId", L"a1"}, {L"ModeId", L"get"}, {L"CategoryId", L"cleanup_tools"}},
                 2001,
                 MessagingParams::Get,
                 L"a1",
                 L"",
                 L"cleanup_tools"},
        LoadCase{"cleanup_mode",
                 {{L"AppId", L""}, {L"ModeId", L"Cleanup"}},
                 2001,
                 MessagingParams::Cleanup,
                 L"",
                 L"",
                 L""}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// One command line and the state expected after ParseCmdLine(). Unlike a refused Load(), a refused
// command line can leave the mode it read behind.
struct CmdLineCase
{
    const char* name;
    const wchar_t* text;
    // False when there is no application id, except for a clean-up call, which needs none.
    bool parsed;
    MessagingParams::Mode mode;
    const wchar_t* appId;
    const wchar_t* event;
    const wchar_t* category;
};

class ParamsCmdLine : public testing::TestWithParam<CmdLineCase>
{
};

// The getters are checked for refused lines too, which pins down how far parsing got before it
// gave up.
TEST_P(ParamsCmdLine, ReadsTheSwitches)
{
    const auto& c = GetParam();
    MessagingParams params;
    EXPECT_EQ(params.ParseCmdLine(c.text), c.parsed);
    EXPECT_EQ(params.GetMode(), c.mode);
    EXPECT_EQ(params.GetAppId(), c.appId);
    EXPECT_EQ(params.GetEventName(), c.event);
    EXPECT_EQ(params.GetCategoryName(), c.category);
}

// A value runs to the next space followed by a slash and loses its outer spaces: in
// "/product_event:x /y" the event is x, and " two words " becomes "two words". A slash with no
// space before it ends nothing, so "/product_event:/category_name:z" gives the event
// "/category_name:z", and the search for the category switch then finds that same text and yields
// z. In no_app_id the mode is still Get while the event e is not taken, because the missing
// application id stops the parse between the two.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamsCmdLine,
    testing::Values(
        CmdLineCase{"empty", L"", false, MessagingParams::Show, L"", L"", L""},
        CmdLineCase{"inner_spaces", L"/application_id:a1 /mode:GET /category_name: two words ", true,
                    MessagingParams::Get, L"a1", L"", L"two words"},
        CmdLineCase{"cut_at_space_slash", L"/application_id:a1 /product_event:x /y", true,
                    MessagingParams::Show, L"a1", L"x", L""},
        CmdLineCase{"other_mode_is_show", L"/application_id:a1 /mode:display", true, MessagingParams::Show,
                    L"a1", L"", L""},
        CmdLineCase{"empty_app_id", L"/application_id: /mode:get", false, MessagingParams::Get, L"", L"",
                    L""},
        CmdLineCase{"no_app_id", L"/mode:get /product_event:e", false, MessagingParams::Get, L"", L"", L""},
        // Only the mode's own value makes a clean-up call; elsewhere the word is just text.
        CmdLineCase{"cleanup_in_category_is_text", L"/application_id:a1 /category_name:cleanup_tools", true,
                    MessagingParams::Show, L"a1", L"", L"cleanup_tools"},
        CmdLineCase{"cleanup_mode", L"/mode:cleanup", true, MessagingParams::Cleanup, L"", L"", L""},
        CmdLineCase{"first_occurrence_wins", L"/application_id:a1 /product_event:/category_name:z", true,
                    MessagingParams::Show, L"a1", L"/category_name:z", L"z"}),
    [](const testing::TestParamInfo<CmdLineCase>& info) { return std::string(info.param.name); });

// ParseCmdParam() searches the text that an earlier ParseCmdLine() stored, so the order of the
// calls is part of the test. Each way of failing has its own status, and a failed call must leave
// the output string alone.
TEST(ParamsCmdParam, StatusesOfOneSwitch)
{
    MessagingParams params;
    // A marker that no switch supplies, so an output overwritten by a failing call would show.
    std::wstring value = L"kept";
    EXPECT_EQ(params.ParseCmdParam(L"/mode:", value), 4306); // no text yet
    // Gives the object its text. From here on the failures come from the switch asked for and not
    // from the lack of a command line.
    ASSERT_TRUE(params.ParseCmdLine(L"/application_id:a1"));
    // An empty switch name is refused as such instead of being treated as a switch that was not
    // found.
    EXPECT_EQ(params.ParseCmdParam(L"", value), 87);
    EXPECT_EQ(params.ParseCmdParam(L"/mode:", value), 1168);
    EXPECT_EQ(value, L"kept");
    // A status of 0 means success, and the output is replaced for the first time here.
    EXPECT_EQ(params.ParseCmdParam(L"/application_id:", value), 0);
    EXPECT_EQ(value, L"a1");
}

// ---- Message JSON -------------------------------------------------------------------------------------

namespace
{
// The metadata member alone, without outer braces, so that it can be spliced into an object. The
// ids 3, 4 and 5 and the names differ from one another, so a reader that mixed up cohort,
// experiment and target segment would fail FieldsFromAWholeMessage.
const char kMeta[] = R"("metadata":{"cohort":{"id":3,"name":"c3"},"experiment":{"id":4,"name":"x4"},)"
                     R"("target_segment":{"id":5,"name":"t5"},"session_id":"s1"})";

// Widens character by character, which is right for ASCII text only. The JSON passed to it here is
// ASCII; other text would need a real UTF-8 conversion.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Builds a message around kMeta. `top` holds the leading members without braces, and the comma
// after it is added only when it is not empty. With "id":"m1" the result is
// {"id":"m1","metadata":{...},"viewers":[]}. `viewers` is inserted as raw JSON, so a row can pass
// an object or a list of wrong elements.
std::wstring Message(const std::string& top, const std::string& viewers = "[]")
{
    return Wide("{" + top + (top.empty() ? "" : ",") + kMeta + R"(,"viewers":)" + viewers + "}");
}
} // namespace

struct MessageCase
{
    const char* name;
    std::wstring text;
    // The answer of process(). It says whether the text was accepted, not whether a message was
    // found: the empty body counts as processed.
    bool processed;
};

class MessageJson : public testing::TestWithParam<MessageCase>
{
};

// The empty first argument makes the root object itself the message. ActiveFlagAndMissingSession
// covers a named section.
TEST_P(MessageJson, AcceptsOnlyTheMessageShape)
{
    MessageInfo info;
    MessageJSONProcessor processor;
    EXPECT_EQ(processor.process(L"", GetParam().text, info), GetParam().processed);
}

// The refused rows mostly depart from the accepted "minimal" message in one point, so each shows
// one requirement. The id must be non-empty text, and 123 as a number is refused. The cohort id
// must be written as an integer: both "7" and 7.0 are refused. Viewers must be present, as an
// array of objects. One bad viewer rejects the whole message, as viewer_without_type shows with a
// good viewer in front of the bad one. Text after the closing brace is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageJson,
    testing::Values(
        MessageCase{"empty_body", L"", true}, MessageCase{"array_root", L"[1]", false},
        MessageCase{"not_json", L"{\"id\":", false},
        MessageCase{"trailing_text", Message(R"("id":"m1")") + L"x", false},
        MessageCase{"minimal", Message(R"("id":"m1")"), true},
        MessageCase{"numeric_id", Message(R"("id":123)"), false},
        MessageCase{"empty_id", Message(R"("id":"")"), false},
        MessageCase{"no_metadata", Wide(R"({"id":"m1","viewers":[]})"), false},
        MessageCase{"metadata_not_object", Wide(R"({"id":"m1","metadata":[],"viewers":[]})"), false},
        MessageCase{"cohort_id_string",
                    Wide(R"({"id":"m","metadata":{"cohort":{"id":"7"},"experiment":{"id":1},)"
                         R"("target_segment":{"id":1}},"viewers":[]})"),
                    false},
        MessageCase{"cohort_id_fraction",
                    Wide(R"({"id":"m","metadata":{"cohort":{"id":7.0},"experiment":{"id":1},)"
                         R"("target_segment":{"id":1}},"viewers":[]})"),
                    false},
        MessageCase{
            "no_experiment",
            Wide(R"({"id":"m","metadata":{"cohort":{"id":7},"target_segment":{"id":1}},"viewers":[]})"),
            false},
        MessageCase{"no_viewers", Wide(std::string("{\"id\":\"m\",") + kMeta + "}"), false},
        MessageCase{"viewers_not_array", Message(R"("id":"m1")", "{}"), false},
        MessageCase{"viewer_not_object", Message(R"("id":"m1")", "[1]"), false},
        MessageCase{"viewer_without_type",
                    Message(R"("id":"m1")", R"([{"type":"a","content":{}},{"content":{}}])"), false}),
    [](const testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// Wrongly typed optional values are mixed in on purpose: is_active is the text "false", one width
// is a word and one timeout is text. The message must still be accepted, with those fields at
// their defaults.
TEST(MessageJsonRecord, FieldsFromAWholeMessage)
{
    const std::wstring text =
        Message(R"("id":"m1","name":"n1","priority":"P2","is_active":"false")",
                R"([{"type":"message-container-smartmessaging","dimensions":{"height":300,"width":"wide"},)"
                R"("content":{"type":" Messaging-URL ","url":"https://x/y","timeout":30}},)"
                R"({"type":"message-container-smartmessaging","content":{"type":"html","timeout":-1}},)"
                R"({"type":"toast","content":{ "a" : [1, 2], "timeout" : "30" }},)"
                R"({"type":"banner"}])");
    MessageInfo info;
    MessageJSONProcessor processor;
    // Fatal on failure, because the field checks below mean nothing for a message that was
    // refused.
    ASSERT_TRUE(processor.process(L"", text, info));
    EXPECT_EQ(info.messageId, L"m1");
    EXPECT_EQ(info.messageName, L"n1");
    EXPECT_EQ(info.priority, L"P2");
    EXPECT_TRUE(info.isActive); // only the boolean false clears it
    EXPECT_EQ(info.cohortId, 3);
    EXPECT_EQ(info.cohortName, L"c3");
    EXPECT_EQ(info.experimentId, 4);
    EXPECT_EQ(info.experimentName, L"x4");
    EXPECT_EQ(info.targetSegmentId, 5);
    EXPECT_EQ(info.targetSegmentName, L"t5");
    EXPECT_EQ(info.sessionId, L"s1");
    // Fatal on failure, because the lines below index the list up to 3.
    ASSERT_EQ(info.viewers.size(), 4u);
    EXPECT_EQ(info.viewers[0].height, 300);
    // The width "wide" is not a number and leaves 0, without costing the height beside it.
    EXPECT_EQ(info.viewers[0].width, 0);
    // The content type is stored as received, with its spaces and capitals, and the url and
    // timeout next to it are still read.
    EXPECT_EQ(info.viewers[0].contentType, L" Messaging-URL ");
    EXPECT_EQ(info.viewers[0].url, L"https://x/y");
    EXPECT_EQ(info.viewers[0].timeout, 30);
    // This viewer's content has no url, which reads as empty, and its timeout of -1 is written in
    // the message itself.
    EXPECT_EQ(info.viewers[1].url, L"");
    EXPECT_EQ(info.viewers[1].timeout, -1);
    // The content is written out again from the parsed tree and not copied from the source: the
    // spaces in { "a" : [1, 2] } are gone, while member order and value types are kept.
    EXPECT_EQ(info.viewers[2].content, L"{\"a\":[1,2],\"timeout\":\"30\"}");
    // The timeout inside this content is the text "30", and the field stays at -1.
    EXPECT_EQ(info.viewers[2].timeout, -1);
    EXPECT_EQ(info.viewers[3].type, L"banner"); // no content: still listed
    EXPECT_EQ(info.viewers[3].content, L"");
    EXPECT_EQ(info.viewers[3].timeout, -1);
}

// Covers what a message may leave out: session_id and the names inside metadata are optional and
// read as empty, while the three ids are given.
TEST(MessageJsonRecord, ActiveFlagAndMissingSession)
{
    MessageInfo info;
    MessageJSONProcessor processor;
    ASSERT_TRUE(processor.process(
        L"",
        Wide(R"({"id":"m","is_active":false,"metadata":{"cohort":{"id":1},"experiment":{"id":2},)"
             R"("target_segment":{"id":3}},"viewers":[]})"),
        info));
    EXPECT_FALSE(info.isActive);
    EXPECT_EQ(info.sessionId, L"");
    EXPECT_EQ(info.experimentName, L"");
    // A separate record, so that nothing read from the first message can satisfy the checks below.
    MessageInfo sectioned;
    // With a section name the message is looked up under that member of the root.
    EXPECT_TRUE(processor.process(L"answer", L"{\"answer\":" + Message(R"("id":"m2")") + L"}", sectioned));
    EXPECT_EQ(sectioned.messageId, L"m2");
    // The root here is a valid message by itself, yet a section that is not there is a failure;
    // there is no falling back to the root.
    EXPECT_FALSE(processor.process(L"missing", Message(R"("id":"m3")"), sectioned));
}

// ---- Helpers ------------------------------------------------------------------------------------------

struct FlatCase
{
    const char* name;
    const wchar_t* text;
    // Whether the call reports success. An empty object is valid JSON and still expects false.
    bool parsed;
    // The whole expected content, starting from an empty map. The refused rows expect it to stay
    // empty.
    TextMap map;
};

class FlatJson : public testing::TestWithParam<FlatCase>
{
};

// The maps are compared as a whole, so an extra entry fails a row just as a missing one does.
TEST_P(FlatJson, ReadsStringMembersWhole)
{
    TextMap map;
    EXPECT_EQ(Messaging::JsonUtilities::ParsePlaneJsonToMap(GetParam().text, map), GetParam().parsed);
    EXPECT_EQ(map, GetParam().map);
}

// Text members of the top level are taken, and anything else is skipped without failing:
// {"n":1,"o":{"x":"y"},"s":"t"} gives just s=t. Values lose their outer spaces, so "  5 " becomes
// "5", but colons and commas inside a value do not split it. For a repeated key the later value
// replaces the earlier one, the opposite of what FlattenJsonObject() does with entries already in
// its map.
INSTANTIATE_TEST_SUITE_P(
    Table, FlatJson,
    testing::Values(
        FlatCase{"pair", L"{\"id\":\"5\",\"name\":\"gold\"}", true, {{L"id", L"5"}, {L"name", L"gold"}}},
        FlatCase{"trimmed", L"{\"id\":\"  5 \"}", true, {{L"id", L"5"}}},
        FlatCase{
            "colon_and_comma_stay", L"{\"url\":\"https://x:8/a,b\"}", true, {{L"url", L"https://x:8/a,b"}}},
        FlatCase{"duplicate_later_wins", L"{\"a\":\"1\",\"a\":\"2\"}", true, {{L"a", L"2"}}},
        FlatCase{
            "non_strings_passed_over", L"{\"n\":1,\"o\":{\"x\":\"y\"},\"s\":\"t\"}", true, {{L"s", L"t"}}},
        FlatCase{"empty_object", L"{}", false, {}}, FlatCase{"one_character", L"{", false, {}},
        FlatCase{"empty_text", L"", false, {}}, FlatCase{"array", L"[\"a\"]", false, {}}),
    [](const testing::TestParamInfo<FlatCase>& info) { return std::string(info.param.name); });

// The last argument of Split() chooses whether empty pieces are dropped.
TEST(TextHelpers, SplitTrimAndLowerCase)
{
    using Messaging::Utilities::Split;
    EXPECT_EQ(Split(L",a,,b,", L',', true), (std::vector<std::wstring>{L"a", L"b"}));
    // Four separators make five pieces when empty ones are kept, including those before the first
    // and after the last comma.
    EXPECT_EQ(Split(L",a,,b,", L',', false), (std::vector<std::wstring>{L"", L"a", L"", L"b", L""}));
    EXPECT_EQ(Split(L"a,,b", L',', false), (std::vector<std::wstring>{L"a", L"", L"b"}));
    // Empty text gives no pieces at all, not one empty piece, even when empty pieces are kept.
    EXPECT_TRUE(Split(L"", L',', false).empty());
    // Six kinds of white space in front and a space and a line feed behind; the single space
    // between x and y must survive.
    std::wstring text = L"\t\r\n\v\f x y \n";
    Messaging::Utilities::TrimWhitespace(text);
    EXPECT_EQ(text, L"x y");
    // Nothing but white space, where a trim that searches for the first other character finds
    // none.
    std::wstring blanks = L" \t ";
    Messaging::Utilities::TrimWhitespace(blanks);
    EXPECT_EQ(blanks, L"");
    std::wstring mixed = L"AbZ\u00C0-9";
    Messaging::Utilities::ToLower(mixed);
    EXPECT_EQ(mixed, L"abz\u00C0-9"); // only A to Z change
}

TEST(TextHelpers, FlattenKeepsEarlierEntriesAndStopsAtTheDepthBound)
{
    Kestro::JSONDocument doc;
    ASSERT_EQ(doc.Parse(L"{\"os\":{\"ver\":\"10\",\"bits\":64},\"lang\":\"en\",\"a\":[\"x\"],\"n\":null}"),
              Kestro::JSONParseResult::Ok);
    // The map already holds lang=de, so the document's "en" must not replace it. The number, the
    // array and the null are left out, and the nested text is stored under the joined key os.ver.
    TextMap map{{L"lang", L"de"}};
    Messaging::FlattenJsonObject(doc.Root(), map, L"");
    EXPECT_EQ(map, (TextMap{{L"os.ver", L"10"}, {L"lang", L"de"}}));

    // 40 nested objects, each with a string member: levels up to the bound are taken, deeper ones not.
    std::wstring deep;
    // Each round opens an object with one text member and leaves "o": waiting for its value, which
    // the next round supplies. The count must be larger than kMaxFlattenDepth, or no level would
    // lie beyond the bound.
    for (int i = 0; i < 40; ++i)
    {
        deep += L"{\"s\":\"v\",\"o\":";
    }
    // The innermost value, an empty object that adds no entry. The loop after it closes the 40
    // objects left open.
    deep += L"{}";
    for (int i = 0; i < 40; ++i)
    {
        deep += L"}";
    }
    ASSERT_EQ(doc.Parse(deep), Kestro::JSONParseResult::Ok);
    TextMap flat;
    Messaging::FlattenJsonObject(doc.Root(), flat, L"");
    // Each level holds exactly one text member, so the number of entries equals the number of
    // levels visited.
    EXPECT_EQ(flat.size(), Messaging::kMaxFlattenDepth);
    // Builds the key of the last level still taken. The first level is "s", the second "o.s", and
    // so on, which makes kMaxFlattenDepth - 1 prefixes.
    std::wstring deepest = L"s";
    for (unsigned i = 1; i < Messaging::kMaxFlattenDepth; ++i)
    {
        deepest = L"o." + deepest;
    }
    EXPECT_EQ(flat.count(deepest), 1u);
    // One more prefix names the first level past the bound, which must be absent.
    EXPECT_EQ(flat.count(L"o." + deepest), 0u);
}
