// The JSON formatter: member kinds, replacement order, arrays, nested objects and parse bounds.
#include "message/JSONFormatter.h"

#include <gtest/gtest.h>

using namespace Kestro;

namespace
{
// Which typed getters accept a member parsed from this JSON value text.
struct KindCase
{
    const wchar_t* value;
    bool isString, isBool, isInt, isUInt, isInt64, isUInt64, isDouble, isObject;
};

const KindCase kKinds[] = {
    // value                  str    bool   int    uint   i64    u64    dbl    obj
    {L"\"text\"", true, false, false, false, false, false, false, false},
    {L"true", false, true, false, false, false, false, false, false},
    {L"5", false, false, true, true, true, true, false, false},
    {L"5.0", false, false, false, false, false, false, true, false},
    {L"1e2", false, false, false, false, false, false, true, false},
    {L"-1", false, false, true, false, true, false, false, false},
    {L"3000000000", false, false, false, true, true, true, false, false},
    {L"4294967296", false, false, false, false, true, true, false, false},
    {L"18446744073709551615", false, false, false, false, false, true, false, false},
    {L"-9223372036854775808", false, false, false, false, true, false, false, false},
    {L"null", false, false, false, false, false, false, false, false},
    {L"{\"x\":1}", false, false, false, false, false, false, false, true},
    {L"[1]", false, false, false, false, false, false, false, false},
};
} // namespace

TEST(JSONFormatter, GettersByMemberKind)
{
    for (const auto& c : kKinds)
    {
        JSONFormatter f;
        ASSERT_TRUE(f.parse(std::wstring(L"{\"m\":") + c.value + L"}")) << c.value;
        std::wstring s = L"untouched";
        bool b = false;
        int i = -7;
        uint32_t u = 7;
        int64_t i64 = -7;
        uint64_t u64 = 7;
        double d = -0.5;
        JSONFormatter o;
        SCOPED_TRACE(testing::Message() << "value " << std::string(c.value, c.value + wcslen(c.value)));
        EXPECT_EQ(f.getString(L"m", s), c.isString);
        EXPECT_EQ(f.getBool(L"m", b), c.isBool);
        EXPECT_EQ(f.getInt(L"m", i), c.isInt);
        EXPECT_EQ(f.getUInt(L"m", u), c.isUInt);
        EXPECT_EQ(f.getInt64(L"m", i64), c.isInt64);
        EXPECT_EQ(f.getUInt64(L"m", u64), c.isUInt64);
        EXPECT_EQ(f.getDouble(L"m", d), c.isDouble);
        EXPECT_EQ(f.getObject(L"m", o), c.isObject);
        // Outputs are written only on success.
        if (!c.isString)
        {
            EXPECT_EQ(s, L"untouched");
        }
        if (!c.isInt)
        {
            EXPECT_EQ(i, -7);
        }
        if (!c.isDouble)
        {
            EXPECT_EQ(d, -0.5);
        }
        // A missing member fails every scalar getter.
        EXPECT_FALSE(f.getString(L"missing", s));
        EXPECT_FALSE(f.getInt(L"missing", i));
    }
    JSONFormatter f;
    ASSERT_TRUE(f.parse(L"{\"big\":3000000000,\"neg\":-1}"));
    uint32_t u = 0;
    int64_t i64 = 0;
    EXPECT_TRUE(f.getUInt(L"big", u));
    EXPECT_EQ(u, 3000000000u);
    EXPECT_TRUE(f.getInt64(L"neg", i64));
    EXPECT_EQ(i64, -1);
}

TEST(JSONFormatter, NewIsEmptyObjectAndSettersReplaceByMovingToTheEnd)
{
    JSONFormatter f;
    EXPECT_EQ(f.toString(), L"{}");
    f.setString(L"a", L"x");
    f.setInt(L"b", 2);
    f.setBool(L"c", true);
    f.setString(L"a", L"y");
    EXPECT_EQ(f.toString(), L"{\"c\":true,\"b\":2,\"a\":\"y\"}");
    f.setString(L"a", L"z");
    EXPECT_EQ(f.toString(), L"{\"c\":true,\"b\":2,\"a\":\"z\"}");
    f.setUInt64(L"u", 18446744073709551615ull);
    f.setInt64(L"i", -5);
    f.setDouble(L"d", 0.5);
    f.setUInt(L"n", 4000000000u);
    EXPECT_EQ(
        f.toString(),
        L"{\"c\":true,\"b\":2,\"a\":\"z\",\"u\":18446744073709551615,\"i\":-5,\"d\":0.5,\"n\":4000000000}");
}

TEST(JSONFormatter, ParseAcceptsOnlyOneObject)
{
    JSONFormatter f;
    f.setInt(L"kept", 1);
    EXPECT_FALSE(f.parse(L"{\"a\":1}{\"b\":2}"));
    EXPECT_EQ(f.lastParseResult(), JSONParseResult::Malformed);
    EXPECT_EQ(f.toString(), L"{\"kept\":1}"); // a parse error keeps the document
    EXPECT_FALSE(f.parse(L"{\"a\":1,}"));
    EXPECT_FALSE(f.parse(L"{\"a\":NaN}"));
    EXPECT_TRUE(f.parse(L" \t{\"a\":1}\r\n "));
    EXPECT_FALSE(f.parse(L"[1,2]"));
    EXPECT_EQ(f.lastParseResult(), JSONParseResult::NotObject);
    // A non-object root has no members; setters and appends leave it alone.
    int a = 0;
    EXPECT_FALSE(f.getInt(L"a", a));
    f.setInt(L"a", 1);
    f.appendString(L"a", L"x");
    EXPECT_EQ(f.toString(), L"[1,2]");
    // Duplicate names: the first counts, and only the first is replaced.
    ASSERT_TRUE(f.parse(L"{\"d\":1,\"d\":2}"));
    EXPECT_TRUE(f.getInt(L"d", a));
    EXPECT_EQ(a, 1);
    f.setInt(L"d", 3);
    EXPECT_EQ(f.toString(), L"{\"d\":2,\"d\":3}");
}

TEST(JSONFormatter, ParseRefusesDeepOrHugeTextFromTheBus)
{
    JSONFormatter f;
    std::wstring deep(JSONFormatter::MaxDepth + 1, L'[');
    deep = L"{\"a\":" + deep + std::wstring(JSONFormatter::MaxDepth + 1, L']') + L"}";
    EXPECT_FALSE(f.parse(deep));
    EXPECT_EQ(f.lastParseResult(), JSONParseResult::TooDeep);
    // Brackets inside strings do not count.
    EXPECT_TRUE(f.parse(L"{\"a\":\"" + std::wstring(500, L'[') + L"\\\"[\"}"));
    std::wstring okDepth = L"{\"a\":" + std::wstring(JSONFormatter::MaxDepth - 1, L'[') +
                           std::wstring(JSONFormatter::MaxDepth - 1, L']') + L"}";
    EXPECT_TRUE(f.parse(okDepth));
    // Deep enough to exhaust the stack if it were parsed recursively.
    EXPECT_FALSE(f.parse(std::wstring(200000, L'{')));
    EXPECT_EQ(f.lastParseResult(), JSONParseResult::TooDeep);
    std::wstring huge = L"{\"a\":\"" + std::wstring(JSONFormatter::MaxTextLength, L'x') + L"\"}";
    EXPECT_FALSE(f.parse(huge));
    EXPECT_EQ(f.lastParseResult(), JSONParseResult::TooLarge);
}

TEST(JSONFormatter, StringArrays)
{
    JSONFormatter f;
    std::vector<std::wstring> out = {L"pre"};
    EXPECT_TRUE(f.getStringArray(L"missing", out));
    EXPECT_EQ(out, std::vector<std::wstring>{L"pre"});
    f.appendString(L"list", L"one");
    f.appendString(L"list", std::wstring(L"two\0cut", 7));
    f.setStringArray(L"empty", {});
    f.setString(L"s", L"x");
    EXPECT_EQ(f.toString(), L"{\"list\":[\"one\",\"two\"],\"empty\":[],\"s\":\"x\"}");
    EXPECT_TRUE(f.getStringArray(L"list", out));
    EXPECT_EQ(out, (std::vector<std::wstring>{L"pre", L"one", L"two"}));
    EXPECT_FALSE(f.getStringArray(L"s", out));
    ASSERT_TRUE(f.parse(L"{\"mixed\":[\"a\",1,\"b\"]}"));
    std::vector<std::wstring> mixed;
    EXPECT_FALSE(f.getStringArray(L"mixed", mixed));
    EXPECT_EQ(mixed, std::vector<std::wstring>{L"a"});
    // An existing member that is not an array is left unchanged by append.
    f.setInt(L"n", 1);
    f.appendString(L"n", L"x");
    int n = 0;
    EXPECT_TRUE(f.getInt(L"n", n));
}

TEST(JSONFormatter, EmbeddedNulKeptInStringsCutInArraysAndKeys)
{
    JSONFormatter f;
    const std::wstring withNul(L"a\0b", 3);
    f.setString(L"s", withNul);
    std::wstring back;
    ASSERT_TRUE(f.getString(L"s", back));
    EXPECT_EQ(back, withNul);
    f.setStringArray(L"arr", {withNul});
    std::vector<std::wstring> arr;
    ASSERT_TRUE(f.getStringArray(L"arr", arr));
    EXPECT_EQ(arr, std::vector<std::wstring>{L"a"});
    // The key is its text up to the first NUL.
    EXPECT_TRUE(f.getString(std::wstring(L"s\0ignored", 9), back));
}

TEST(JSONFormatter, NestedObjectsAreDeepCopies)
{
    JSONFormatter inner;
    inner.setString(L"k", L"v");
    JSONFormatter outer;
    outer.setObject(L"o", inner);
    outer.appendObject(L"arr", inner);
    inner.setString(L"k", L"changed");
    outer.appendObject(L"arr", inner);
    EXPECT_EQ(outer.toString(), L"{\"o\":{\"k\":\"v\"},\"arr\":[{\"k\":\"v\"},{\"k\":\"changed\"}]}");

    JSONFormatter got;
    EXPECT_FALSE(outer.getObject(L"missing", got));
    ASSERT_TRUE(outer.getObject(L"o", got));
    got.setInt(L"n", 1);
    EXPECT_EQ(outer.toString().find(L"\"n\""), std::wstring::npos);

    std::vector<JSONFormatter> items;
    EXPECT_TRUE(outer.getObjectArray(L"missing", items));
    EXPECT_TRUE(items.empty());
    ASSERT_TRUE(outer.getObjectArray(L"arr", items));
    ASSERT_EQ(items.size(), 2u);
    std::wstring k;
    EXPECT_TRUE(items[1].getString(L"k", k));
    EXPECT_EQ(k, L"changed");

    outer.setObjectArray(L"arr", {inner});
    JSONFormatter copy(outer);
    copy.setInt(L"extra", 1);
    EXPECT_EQ(outer.toString(), L"{\"o\":{\"k\":\"v\"},\"arr\":[{\"k\":\"changed\"}]}");

    ASSERT_TRUE(outer.parse(L"{\"arr\":[{\"a\":1},2,{\"b\":2}]}"));
    std::vector<JSONFormatter> partial;
    EXPECT_FALSE(outer.getObjectArray(L"arr", partial));
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_TRUE(outer.getObjectArray(L"missing2", partial));
}

TEST(JSONFormatter, WritesNonAsciiAsIsAndEscapesControlCharacters)
{
    JSONFormatter f;
    f.setString(L"t", L"\x00e9\"\\\n");
    EXPECT_EQ(f.toString(), L"{\"t\":\"\x00e9\\\"\\\\\\n\"}");
}
