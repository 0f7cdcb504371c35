// The platform's language tags by language id, and the fallback to "en-us".
#include "uihost/helpers/PlatformLocale.h"

#include "TestSupport.h"

#include <cwchar>

TEST(LocaleTagTest, TagsOfLanguageIds)
{
    struct Case
    {
        LCID lcid;
        const wchar_t* tag;
    };
    const Case cases[] = {
        {1033, L"en-us"},   {0x0411, L"ja"},     {0x0401, L"ar-sa"}, {0x0816, L"pt"},
        {0x0416, L"pt-br"}, {0x0421, L"in"},     {0x043d, L"ji"},    {0x0818, L"ro-mo"},
        {0x0c1a, L"sr-sp"}, {0x081a, L"sr-sp"},  {0x500a, L"es-pr"}, {0x0402, L"bg"},
        {0x0804, L"zh-cn"}, {0x0c04, L"zh-hk"},  {0x0407, L"de"},    {0x00000407 | (1u << 16), L"de"},
        {0x0428, L"en-us"}, {0x10000, L"en-us"}, {0x0000, L"en-us"}, {0x0400, L"en-us"},
        {0x043f, L"en-us"}, {0x5001, L"en-us"},  {0xffff, L"en-us"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(std::wstring(c.tag), LocaleTagForLcid(c.lcid)) << std::hex << c.lcid;
    }
}

TEST(LocaleTagTest, CopiesOnlyIntoABufferOfEightBytesOrMore)
{
    wchar_t tag[8] = {L'x'};
    EXPECT_EQ(0, LangIdToLocaleName(0x0409, tag, 7));
    EXPECT_EQ(L'x', tag[0]);
    EXPECT_EQ(0, LangIdToLocaleName(0x0409, nullptr, 16));
    EXPECT_EQ(0, LangIdToLocaleName(0, tag, sizeof(tag)));
    EXPECT_EQ(0, LangIdToLocaleName(0x0428, tag, sizeof(tag)));
    // A tag that does not fit with its terminator is a failure, never a cut tag ("ar-" is no language).
    const struct
    {
        LANGID id;
        size_t bytes;
        int result;
        const wchar_t* tag; // null: the buffer is untouched
    } cases[] = {
        {0x0401, 8, 0, nullptr},   {0x0401, 10, 0, nullptr},  {0x0401, 11, 0, nullptr},
        {0x0401, 12, 1, L"ar-sa"}, {0x0404, 11, 0, nullptr},  {0x0411, 8, 1, L"ja"},
        {0x0818, 11, 0, nullptr},  {0x0818, 12, 1, L"ro-mo"},
    };
    for (const auto& c : cases)
    {
        wchar_t buffer[8] = {L'x', L'x', L'x', L'x', L'x', L'x', L'x', L'\0'};
        EXPECT_EQ(c.result, LangIdToLocaleName(c.id, buffer, c.bytes)) << std::hex << c.id << " " << c.bytes;
        EXPECT_EQ(std::wstring(c.tag != nullptr ? c.tag : L"xxxxxxx"), std::wstring(buffer))
            << std::hex << c.id << " " << c.bytes;
    }
    ASSERT_EQ(1, LangIdToLocaleName(0x0401, tag, sizeof(tag)));
    EXPECT_STREQ(L"ar-sa", tag);
}

// Without the localized-resource library the mapped language is US English.
TEST(LocaleTagTest, UserTagWithoutTheResourceLibraryIsUsEnglish)
{
    EXPECT_EQ(std::wstring(L"en-us"), getLocaleforPlatform());
}
