// The alert payloads as the viewer reads them: a full alert against a reviewed fixture, the envelope's
// and content's rules, and the outcome record both ways.
#include "alertcontract/AlertPayloads.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{

// Appears in every record that Outcome() builds and so in the full alert; changing it means
// changing the fixture too.
const wchar_t kToken[] = L"0123456789abcdef0123456789abcdef";

// Returns the fixture as one wide string. A file that cannot be opened gives an empty string, so
// the comparison fails instead of the test crashing.
std::wstring Fixture(const wchar_t* name)
{
    // Binary mode keeps the bytes as stored, with no translation of line ends.
    std::ifstream in((std::wstring(OV_ALERTCLIENT_FIXTURES) + L"/" + name).c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string bytes = text.str();
    // A line end at the end of the file is dropped, since the serialized text it is compared with
    // has none.
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
    {
        bytes.pop_back();
    }
    std::wstring wide;
    for (char c : bytes)
    {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c)); // the fixtures are ASCII
    }
    return wide;
}

// Builds the record that is sent back when an alert ends. Only the reason and the chosen action
// vary; the options are fixed, with 1 selected and 2 not.
std::wstring Outcome(uint32_t reason, uint32_t action)
{
    ZRN::CallbackInfo info;
    info.reason = reason;
    info.selectedActionID = action;
    info.options = {{1, L"", true}, {2, L"", false}};
    info.token = kToken;
    return ZRN::CallbackInfo::ToJson(info);
}

TEST(AlertPayloads, FullAlertMatchesTheReviewedFixture)
{
    const std::wstring topic = L"LegacyViewer.Result.42";
    ZRN::LegacyAlertContent content;
    content.category = L"Security";
    content.title = L"Threat found";
    // Short and default content share one text, as do long and details content on the next line,
    // so the fixture shows each text under two keys.
    content.shortdescription = content.defaultcontent = L"Body text";
    content.longdescription = content.detailscontent = L"Details text";
    content.langid = L"1033";
    content.recommendedtext = L"Remove it";
    content.detaillinktext = L"More";
    content.detaillinkcontext = L"ctx";
    content.appid = L"app-1";
    content.plugin = L"OvTestPlugin";
    content.alertmarketdescription = L"Market";
    content.typedescription = L"Type one";
    content.telemetry = L"t=1";
    // The largest 32-bit value, used again for the envelope's time-out below, shows that it is
    // written unsigned and not as -1.
    content.timeout = 4294967295u;
    content.width = 480;
    content.status = 2;
    content.detaillinktype = 1;
    content.legacy = true;
    // The records differ in their reason: 1 for the time-out, 2 for the dismissal and 0 for the
    // actions below. The first two both name action 10.
    content.timeoutactions = {{topic, Outcome(1, 10)}};
    content.dismissalactions = {{topic, Outcome(2, 10)}};
    content.options = {{L"1", L"Remember", true}, {L"2", L"Do not show again", false}};
    ZRN::LegacyAlertAction remove{L"10", L"Remove", {topic, Outcome(0, 10)}, true, {}};
    // Two option combinations for the same button: both options ticked, and none. The second
    // action has no combinations, so the fixture covers both forms.
    remove.options = {{{L"1", L"2"}, {topic, Outcome(0, 10)}}, {{}, {topic, Outcome(0, 10)}}};
    content.actions = {remove, {L"11", L"Ignore", {topic, Outcome(0, 11)}, false, {}}};
    // The content is serialized first and passed in as text. The envelope carries it as a string
    // value, so its quotes are escaped once more.
    ZRN::AlertInfo info(L"T_1", 1, L"QTV", 0, {L"Legacy"}, false, content.ToJson(), 4294967295u, 1);
    info.instanceId = L"42";
    // Compares the whole text, so key order, spacing and escaping count as well as the values.
    EXPECT_EQ(Fixture(L"full_alert.json"), ZRN::AlertInfo::ToJson(info));
}

// Only the instance id and the context are set; everything else shows the defaults, such as
// priority P3 and a time-out of 30. The list of preferred viewers is empty, so its key is left
// out.
TEST(AlertPayloads, CloseEnvelopeCarriesEveryDefault)
{
    ZRN::AlertInfo info;
    info.instanceId = L"7";
    info.context = L"{}";
    EXPECT_EQ(L"{\"id\":\"\",\"instanceId\":\"7\",\"priority\":\"P3\",\"product\":\"\",\"content\":\"\","
              L"\"timeout\":30,"
              L"\"sessionId\":0,\"source\":\"client\",\"forcePreferredViewer\":false,\"context\":{}}",
              ZRN::AlertInfo::ToJson(info));
}

// The expected text is only the end of the envelope, from the source onward; the test builds the
// part before it.
struct EnvelopeCase
{
    int32_t priority;
    uint32_t source;
    std::vector<std::wstring> viewers;
    std::wstring context;
    std::wstring expected;
};

class Envelope : public ::testing::TestWithParam<EnvelopeCase>
{
};

TEST_P(Envelope, WritesPrioritySourceViewersAndContext)
{
    const EnvelopeCase& c = GetParam();
    ZRN::AlertInfo info(L"A", c.priority, L"", c.source, c.viewers, true, c.context, 5, 2);
    // The priority is the letter P followed by the number as given, with no range check: -1 is
    // expected as "P-1".
    const std::wstring prefix = L"{\"id\":\"A\",\"instanceId\":\"\",\"priority\":\"P" +
                                std::to_wstring(c.priority) +
                                L"\",\"product\":\"\",\"content\":\"\",\"timeout\":5,\"sessionId\":2,";
    EXPECT_EQ(prefix + c.expected, ZRN::AlertInfo::ToJson(info));
}

// Source 1 is written as "web", and both 2 and 7 as "unknown"; the default, "client", is covered
// above. A context that is not valid JSON, such as a lone brace, becomes an empty object, while a
// valid one is inserted as JSON and not as a string.
INSTANTIATE_TEST_SUITE_P(
    Table, Envelope,
    ::testing::Values(
        EnvelopeCase{0, 1, {}, L"{}", L"\"source\":\"web\",\"forcePreferredViewer\":true,\"context\":{}}"},
        EnvelopeCase{
            -1, 2, {}, L"{", L"\"source\":\"unknown\",\"forcePreferredViewer\":true,\"context\":{}}"},
        EnvelopeCase{2,
                     7,
                     {L"Legacy", L"Modern"},
                     L"{\"a\":[1,true]}",
                     L"\"source\":\"unknown\",\"forcePreferredViewer\":true,\"preferredViewer\":[\"Legacy\","
                     L"\"Modern\"],"
                     L"\"context\":{\"a\":[1,true]}}"}));

TEST(AlertPayloads, EmptyContentListsLeaveTheirKeysOut)
{
    const std::wstring text = ZRN::LegacyAlertContent().ToJson();
    // The search is for parts of text, so "actions" also covers the two longer keys that end in
    // it, while the quotes around "options" limit that search to the exact key.
    for (const wchar_t* key : {L"timeoutactions", L"dismissalactions", L"\"options\"", L"actions"})
    {
        EXPECT_EQ(std::wstring::npos, text.find(key)) << ovtest::Narrow(key);
    }
    EXPECT_EQ(std::wstring::npos, text.find(L"token"));
}

TEST(OutcomeRecord, LinkClickAndOptionlessRecordsRoundTrip)
{
    ZRN::CallbackInfo link;
    link.callbackType = 1;
    link.linkID = 7;
    link.reason = 2; // not written for a link click
    EXPECT_EQ(L"{\"callbackType\":1,\"callbackInfo\":{\"linkID\":7}}", ZRN::CallbackInfo::ToJson(link));
    ZRN::CallbackInfo read;
    // A leftover value that the record does not contain. It must read back as 0, so FromJson
    // resets what it does not find and a reused object carries nothing over.
    read.reason = 9;
    ASSERT_TRUE(ZRN::CallbackInfo::FromJson(ZRN::CallbackInfo::ToJson(link), read));
    EXPECT_EQ(1, read.callbackType);
    EXPECT_EQ(7u, read.linkID);
    EXPECT_EQ(0u, read.reason);
    EXPECT_EQ(0u, read.selectedActionID);

    // An ordinary close with no options: the options key is left out, and the token stands beside
    // callbackInfo, not inside it.
    ZRN::CallbackInfo closed;
    closed.reason = 1;
    closed.selectedActionID = 3;
    closed.token = L"t0k";
    EXPECT_EQ(
        L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":1,\"selectedActionID\":3},\"token\":\"t0k\"}",
        ZRN::CallbackInfo::ToJson(closed));
    ZRN::CallbackInfo back;
    ASSERT_TRUE(ZRN::CallbackInfo::FromJson(ZRN::CallbackInfo::ToJson(closed), back));
    // A record without options is valid and gives an empty list.
    EXPECT_TRUE(back.options.empty());
    EXPECT_EQ(L"t0k", back.token);
}

// The ids 9, 2 and 5 are not in numeric order, so the checks show that the order of the record is
// kept and nothing is sorted. The unknown key "extra" is ignored, and a missing token is read as
// empty.
TEST(OutcomeRecord, ThreeOptionsComeBackInOrder)
{
    ZRN::CallbackInfo info;
    ASSERT_TRUE(ZRN::CallbackInfo::FromJson(
        L"{\"callbackType\":0,\"extra\":1,\"callbackInfo\":{\"reason\":0,\"selectedActionID\":4,\"options\":["
        L"{\"id\":9,\"display\":\"a\",\"selected\":true},{\"id\":2,\"display\":\"\",\"selected\":false},"
        L"{\"id\":5,\"display\":\"c\",\"selected\":true}]}}",
        info));
    ASSERT_EQ(3u, info.options.size());
    EXPECT_EQ(9u, info.options[0].id);
    EXPECT_EQ(L"a", info.options[0].display);
    EXPECT_TRUE(info.options[0].selected);
    EXPECT_EQ(2u, info.options[1].id);
    EXPECT_FALSE(info.options[1].selected);
    EXPECT_EQ(5u, info.options[2].id);
    EXPECT_EQ(L"c", info.options[2].display);
    EXPECT_EQ(4u, info.selectedActionID);
    EXPECT_TRUE(info.token.empty());
}

class MalformedOutcome : public ::testing::TestWithParam<const wchar_t*>
{
};

TEST_P(MalformedOutcome, IsRefused)
{
    ZRN::CallbackInfo info;
    EXPECT_FALSE(ZRN::CallbackInfo::FromJson(GetParam(), info)) << ovtest::Narrow(GetParam());
}

// Most rows break a single rule: a number where a boolean belongs, a missing display, a negative
// reason, a fractional type, a callbackInfo that is a string or absent, options that are not an
// array, or a link click without its id. The last three are not an object, cut short, and empty.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedOutcome,
    ::testing::Values(
        L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":0,\"selectedActionID\":1,\"options\":[{\"id\":1,"
        L"\"display\":\"\",\"selected\":1}]}}",
        L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":0,\"selectedActionID\":1,\"options\":[{\"id\":1,"
        L"\"selected\":true}]}}",
        L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":-1,\"selectedActionID\":1}}",
        L"{\"callbackType\":1.5,\"callbackInfo\":{\"linkID\":1}}",
        L"{\"callbackType\":0,\"callbackInfo\":\"x\"}", L"{\"callbackType\":0}",
        L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":0,\"selectedActionID\":1,\"options\":{}}}",
        L"{\"callbackType\":1,\"callbackInfo\":{}}", L"[1]", L"{", L""));

// Outcome records arrive from any bus client: nesting far past what the stack holds is refused, not
// followed into a stack overflow, whether bare or inside an otherwise valid record.
TEST(OutcomeRecord, DeepNestingIsRefusedWithoutRecursion)
{
    const std::wstring deep(100000, L'[');
    // Starts as a valid record and puts the nesting under an unknown key, so the depth limit has
    // to hold for values the reader would otherwise ignore.
    const std::wstring inside = L"{\"callbackType\":0,\"callbackInfo\":{\"reason\":0,\"selectedActionID\":1,"
                                L"\"x\":" +
                                deep + L"}}";
    for (const std::wstring& text : {deep, inside})
    {
        ZRN::CallbackInfo info;
        EXPECT_FALSE(ZRN::CallbackInfo::FromJson(text, info));
    }
}

// Type 5 is neither the 0 nor the 1 used in the other tests. With a link id present the record is
// accepted, and the number is kept as it came rather than changed to a known type.
TEST(OutcomeRecord, UnknownCallbackTypeWithLinkIsRead)
{
    ZRN::CallbackInfo info;
    EXPECT_TRUE(ZRN::CallbackInfo::FromJson(L"{\"callbackType\":5,\"callbackInfo\":{\"linkID\":3}}", info));
    EXPECT_EQ(5, info.callbackType);
}

} // namespace
