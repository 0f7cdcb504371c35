// The messaging client's JSON formatter: the getter matrix, member order, failed parses and the bounds it
// shares with the SDK's formatter.
#include "PmqCommon/JSONFormatter.h"
#include "message/JSONFormatter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using Orvane::JSONFormatter;

namespace
{
// Which getters accept the member "a" of a parsed text.
struct GetterCase
{
    const wchar_t* text;
    // Expected answers in the order the getters are called in the test below.
    bool asInt, asUInt, asInt64, asUInt64, asDouble, asBool, asString;
};

// Integers are accepted by range, not by one fixed type: 4294967295 is too large for getInt but
// fits getUInt and both 64-bit getters. 1.0 is a double only, and 1 is not a double. The 64-bit
// rows sit at the lowest signed and the highest unsigned value.
const GetterCase kGetterCases[] = {
    {L"{\"a\":1}", true, true, true, true, false, false, false},
    {L"{\"a\":1.0}", false, false, false, false, true, false, false},
    {L"{\"a\":-1}", true, false, true, false, false, false, false},
    {L"{\"a\":4294967295}", false, true, true, true, false, false, false},
    {L"{\"a\":-9223372036854775808}", false, false, true, false, false, false, false},
    {L"{\"a\":18446744073709551615}", false, false, false, true, false, false, false},
    {L"{\"a\":true}", false, false, false, false, false, true, false},
    {L"{\"a\":\"1\"}", false, false, false, false, false, false, true},
    {L"{\"a\":null}", false, false, false, false, false, false, false},
    {L"{\"b\":1}", false, false, false, false, false, false, false},
};
} // namespace

TEST(OrvaneJSONFormatter, GettersAcceptOnlyTheirOwnKindAndLeaveTheOutputAloneOtherwise)
{
    for (const auto& c : kGetterCases)
    {
        // The texts are plain ASCII, so narrowing each character loses nothing and a failure shows
        // the JSON it came from.
        SCOPED_TRACE(std::string(c.text, c.text + wcslen(c.text)));
        JSONFormatter f;
        ASSERT_TRUE(f.parse(c.text));
        // No number in the table is 77, so an output that still holds 77 was not written to.
        int32_t i = 77;
        uint32_t u = 77;
        int64_t i64 = 77;
        uint64_t u64 = 77;
        double d = 77;
        bool b = false;
        std::wstring s = L"kept";
        EXPECT_EQ(f.getInt(L"a", i), c.asInt);
        EXPECT_EQ(f.getUInt(L"a", u), c.asUInt);
        EXPECT_EQ(f.getInt64(L"a", i64), c.asInt64);
        EXPECT_EQ(f.getUInt64(L"a", u64), c.asUInt64);
        EXPECT_EQ(f.getDouble(L"a", d), c.asDouble);
        EXPECT_EQ(f.getBool(L"a", b), c.asBool);
        EXPECT_EQ(f.getString(L"a", s), c.asString);
        if (!c.asInt)
        {
            EXPECT_EQ(i, 77);
        }
        if (!c.asUInt)
        {
            EXPECT_EQ(u, 77u);
        }
        if (!c.asDouble)
        {
            EXPECT_EQ(d, 77.0);
        }
        if (!c.asString)
        {
            EXPECT_EQ(s, L"kept");
        }
    }
    // The table checks only acceptance and untouched outputs. This part checks that the accepted
    // values arrive whole, among them -1 and the largest uint32.
    JSONFormatter f;
    ASSERT_TRUE(f.parse(L"{\"a\":-1,\"b\":4294967295,\"c\":1.0}"));
    int32_t i = 0;
    uint32_t u = 0;
    double d = 0;
    EXPECT_TRUE(f.getInt(L"a", i));
    EXPECT_EQ(i, -1);
    EXPECT_TRUE(f.getUInt(L"b", u));
    EXPECT_EQ(u, 4294967295u);
    EXPECT_TRUE(f.getDouble(L"c", d));
    EXPECT_EQ(d, 1.0);
}

// Member order is visible in toString, so replacing a member changes the text even when the set of
// names stays the same.
TEST(OrvaneJSONFormatter, SettersMoveAReplacedMemberToTheEndAndNumbersReadBackNarrower)
{
    JSONFormatter f;
    EXPECT_TRUE(f.setString(L"a", L"1"));
    EXPECT_TRUE(f.setString(L"b", L"2"));
    EXPECT_TRUE(f.setString(L"c", L"3"));
    EXPECT_TRUE(f.setString(L"a", L"4"));
    // Removing "a" moved the last member ("c") into its slot; the new "a" is last.
    EXPECT_EQ(f.toString(), L"{\"c\":\"3\",\"b\":\"2\",\"a\":\"4\"}");

    JSONFormatter n;
    n.setInt(L"i", 5);
    n.setInt64(L"big", 7);
    uint32_t u = 0;
    uint64_t u64 = 0;
    int32_t i = 0;
    // What counts is whether the value fits, not which setter stored it: a signed 5 reads as
    // unsigned, and a 64-bit 7 reads as int32.
    EXPECT_TRUE(n.getUInt(L"i", u));
    EXPECT_TRUE(n.getUInt64(L"i", u64));
    EXPECT_TRUE(n.getInt(L"big", i));
    EXPECT_EQ(i, 7);
    n.setDouble(L"d", 0.5);
    n.setBool(L"t", true);
    // The largest uint64 must keep its unsigned form in the text; treated as signed it would be
    // written as -1.
    n.setUInt64(L"u", 18446744073709551615ull);
    EXPECT_EQ(n.toString(), L"{\"i\":5,\"big\":7,\"d\":0.5,\"t\":true,\"u\":18446744073709551615}");
}

TEST(OrvaneJSONFormatter, ArraysAndObjectsAreDeepCopies)
{
    JSONFormatter f;
    // Appending to a missing member creates the array, so the first call needs no preparation.
    EXPECT_TRUE(f.appendString(L"list", L"x"));
    EXPECT_TRUE(f.appendString(L"list", L"y"));
    std::vector<std::wstring> list;
    EXPECT_TRUE(f.getStringArray(L"list", list));
    EXPECT_EQ(list, (std::vector<std::wstring>{L"x", L"y"}));

    JSONFormatter inner;
    inner.setString(L"k", L"v");
    EXPECT_TRUE(f.setObject(L"o", inner));
    EXPECT_TRUE(f.appendObject(L"objs", inner));
    inner.setString(L"k", L"changed"); // the copies keep the old value
    JSONFormatter back;
    ASSERT_TRUE(f.getObject(L"o", back));
    EXPECT_EQ(back.toString(), L"{\"k\":\"v\"}");
    std::vector<JSONFormatter> objs;
    ASSERT_TRUE(f.getObjectArray(L"objs", objs));
    ASSERT_EQ(objs.size(), 1u);
    EXPECT_EQ(objs[0].toString(), L"{\"k\":\"v\"}");

    JSONFormatter mixed;
    ASSERT_TRUE(mixed.parse(L"{\"s\":[\"x\",1,\"z\"],\"o\":[{\"a\":1},2,{\"b\":2}],\"n\":5}"));
    std::vector<std::wstring> strings;
    // Reading stops at the first element of the wrong kind but keeps what came before: "x" is
    // added, 1 ends it, and "z" is not reached. A caller must not take the output as untouched
    // after false.
    EXPECT_FALSE(mixed.getStringArray(L"s", strings));
    EXPECT_EQ(strings, (std::vector<std::wstring>{L"x"}));
    std::vector<JSONFormatter> objects;
    // The same rule for objects: {"a":1} is added, 2 ends the read, and {"b":2} is left out.
    EXPECT_FALSE(mixed.getObjectArray(L"o", objects));
    EXPECT_EQ(objects.size(), 1u);
    EXPECT_TRUE(mixed.getStringArray(L"missing", strings)); // missing: true, nothing added
    // Still the one "x" from the failed read: the getter adds to the vector and does not clear it
    // first, so a caller reusing a vector must empty it.
    EXPECT_EQ(strings.size(), 1u);
    EXPECT_FALSE(mixed.getStringArray(L"n", strings));
}

// A malformed text leaves the earlier document in place, so the formatter stays usable after a
// failed parse.
TEST(OrvaneJSONFormatter, FailedParsesAndWrongKindsChangeNothing)
{
    JSONFormatter f;
    ASSERT_TRUE(f.parse(L"{\"a\":1,\"n\":2}"));
    const std::wstring before = f.toString();
    // Among these are a text cut short, an empty one, one with a brace too many after a complete
    // object, and one with single quotes.
    for (const wchar_t* bad :
         {L"not json", L"{\"a\":", L"", L"{\"a\":1}}", L"{\"a\":\"\\ud800\"", L"{'a':1}"})
    {
        EXPECT_FALSE(f.parse(bad)) << std::wstring(bad).size();
        EXPECT_EQ(f.lastParseResult(), Kestro::JSONParseResult::Malformed);
        EXPECT_EQ(f.toString(), before);
    }
    // An append to a member that is no array fails and leaves it.
    EXPECT_FALSE(f.appendString(L"a", L"x"));
    EXPECT_FALSE(f.appendObject(L"n", JSONFormatter()));
    EXPECT_EQ(f.toString(), before);

    // A root that is no object: parse answers false; setters and appends refuse.
    JSONFormatter array;
    // Unlike a malformed text, a well-formed array is kept as the document, as the final toString
    // shows. False here therefore does not mean that the old content survived.
    EXPECT_FALSE(array.parse(L"[1]"));
    EXPECT_EQ(array.lastParseResult(), Kestro::JSONParseResult::NotObject);
    EXPECT_FALSE(array.setString(L"a", L"x"));
    EXPECT_FALSE(array.appendString(L"a", L"x"));
    EXPECT_FALSE(array.setObject(L"a", JSONFormatter()));
    std::wstring s;
    EXPECT_FALSE(array.getString(L"a", s));
    EXPECT_EQ(array.toString(), L"[1]");
}

TEST(OrvaneJSONFormatter, DeepAndLargeTextIsRefusedWithoutHarm)
{
    // Far deeper than any stack would survive in a recursive parser.
    std::wstring deep = L"{\"a\":" + std::wstring(200000, L'[') + std::wstring(200000, L']') + L"}";
    JSONFormatter f;
    EXPECT_FALSE(f.parse(deep));
    // The limit has its own result, so a caller can tell nesting that is too deep from bad syntax.
    EXPECT_EQ(f.lastParseResult(), Kestro::JSONParseResult::TooDeep);
    // The text passes the limit by the 8 characters around the value: six before it and two after.
    std::wstring large = L"{\"a\":\"" + std::wstring(Kestro::JSONDocument::MaxTextLength, L'x') + L"\"}";
    EXPECT_FALSE(f.parse(large));
    EXPECT_EQ(f.lastParseResult(), Kestro::JSONParseResult::TooLarge);
    // No parse has succeeded on this formatter yet, so the empty object is its initial state,
    // unchanged by both refusals.
    EXPECT_EQ(f.toString(), L"{}");
    // Just within the bound: parsed.
    std::wstring nested = std::wstring(Kestro::JSONDocument::MaxDepth - 1, L'[') +
                          std::wstring(Kestro::JSONDocument::MaxDepth - 1, L']');
    // The outer object takes one level, so MaxDepth - 1 arrays inside it reach exactly MaxDepth,
    // which is still allowed.
    EXPECT_TRUE(f.parse(L"{\"a\":" + nested + L"}"));
}

// Compares the two formatters through their output text, after parsing and again after replacing
// "s", so the reordering on replacement must agree as well.
TEST(OrvaneJSONFormatter, BothFormattersReadTheSameTextTheSameWay)
{
    const wchar_t* text = L"{\"s\":\"v\",\"u\":4294967295,\"arr\":[\"p\",\"q\"],\"o\":{\"x\":true}}";
    JSONFormatter ours;
    Kestro::JSONFormatter sdk;
    ASSERT_TRUE(ours.parse(text));
    ASSERT_TRUE(sdk.parse(text));
    EXPECT_EQ(ours.toString(), sdk.toString());
    ours.setString(L"s", L"w");
    sdk.setString(L"s", L"w");
    EXPECT_EQ(ours.toString(), sdk.toString());
    // The SDK's formatter refuses the same bounds.
    EXPECT_FALSE(sdk.parse(L"{\"a\":" + std::wstring(100000, L'[') + L"}"));
    // The brackets are not closed, yet the answer is TooDeep and not Malformed: the depth limit is
    // met before the parser gets to the end of the text.
    EXPECT_EQ(sdk.lastParseResult(), Kestro::JSONParseResult::TooDeep);
}
