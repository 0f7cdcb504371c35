// The hub's pattern matcher against the standard library's ECMAScript whole-name match, pattern by topic,
// and the shapes it refuses.
#include "TopicPattern.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace
{

// Compiles each pattern twice, with the hub's matcher and with std::wregex, and demands the same
// verdict for every topic, so no table of expected results has to be kept. A second test lists
// patterns for which Compile must return null. Some of those are valid ECMAScript, so the standard
// matcher could not serve as the judge there.
TEST(TopicPattern, MatchesWholeNamesAsTheStandardMatcherDoes)
{
    // Each pattern covers a construct: classes, escapes, groups, anchors, lazy repeats, and an
    // empty last alternative in "a|b|", which lets the empty topic match.
    const std::wstring patterns[] = {
        L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+",
        L"Test[.]Pattern[.].+",
        L"a[a]*",
        L".+",
        L"T.*",
        L"[a-z]*[a-z]*!",
        L"(Show|Delete)[.]\\d+",
        L"(ab|a)c?",
        L"[^.]+\\.Failed\\.[0-9]+",
        L"x\\x41\\u0042[\\w-]?",
        L"\\s?\\S\\W\\D",
        L"^Alarmdesk\\.Alert\\..+$",
        L"a|b|",
        L"colou?r",
        L"a.*?b",
    };
    // Many topics narrowly miss a pattern: "Show." leaves nothing for the final ".+", a leading X
    // breaks the whole-name match, and the newline stops "T.*". The two long ones differ only in
    // the final "!", which "[a-z]*[a-z]*!" needs.
    const std::wstring topics[] = {
        L"",
        L"a",
        L"aaaa",
        L"b",
        L"Alarmdesk.Viewer.Legacy.Show.42",
        L"Alarmdesk.Viewer.Legacy.Show.",
        L"XAlarmdesk.Viewer.Legacy.Show.42",
        L"Test.Pattern.A",
        L"Test.PatternX",
        L"T",
        L"Topic\nline",
        L"abc!",
        L"abc",
        L"!",
        L"Show.12",
        L"Delete.x",
        L"abc",
        L"ac",
        L"Type.Failed.12",
        L"A.B.Failed.12",
        L"xAB_",
        L"xAB",
        L"xAB-",
        L" a.b",
        L"a.b",
        L"Alarmdesk.Alert.T.Shown.5",
        L"color",
        L"colour",
        L"]",
        L"aXXb",
        L"\u00e9t\u00e9",
        std::wstring(510, L'a') + L"!",
        std::wstring(510, L'a'),
    };
    for (const std::wstring& pattern : patterns)
    {
        const auto compiled = bushub::TopicPattern::Compile(pattern);
        // A refused pattern yields null, and the loop below would dereference it, so the test must
        // stop here.
        ASSERT_NE(nullptr, compiled) << ovtest::Narrow(pattern);
        const std::wregex standard(pattern, std::regex_constants::ECMAScript | std::regex_constants::nosubs);
        for (const std::wstring& topic : topics)
        {
            // Only the first 40 characters of a topic go into the failure text, as the longest has
            // 511.
            EXPECT_EQ(std::regex_match(topic, standard), compiled->matches(topic))
                << ovtest::Narrow(pattern) << " against " << ovtest::Narrow(topic.substr(0, 40));
        }
    }
}

TEST(TopicPattern, RefusesWhatCanBlowUpOrIsNotTaken)
{
    // The first entries repeat a group that can match the same text in several ways, or chain many
    // stars; the two stars accepted above are few enough. The rest are oversized counts or
    // lengths, constructs that are not taken, such as lookahead and back references, and malformed
    // text.
    const std::wstring refused[] = {L"(a+)+b",
                                    L"(a|aa)*c",
                                    L"a*a*a*a*a*a*a*b",
                                    L"(a)\\1",
                                    L"a{1,9999}b",
                                    L"(.*a){20}",
                                    std::wstring(300, L'a'),
                                    L"(?=a)a",
                                    L"(?:a)b",
                                    L"\\ba",
                                    L"(ab",
                                    L"ab)",
                                    L"a^b",
                                    L"[z-a]",
                                    L"[ab",
                                    L"",
                                    L"*a"};
    // Compile must report each refusal through its null result; an exception would fail the test.
    for (const std::wstring& pattern : refused)
    {
        EXPECT_EQ(nullptr, bushub::TopicPattern::Compile(pattern)) << ovtest::Narrow(pattern);
    }
}

} // namespace
