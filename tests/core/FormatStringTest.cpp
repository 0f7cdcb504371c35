// The wide formatter follows the Windows rules, not the MinGW ANSI stdio ones.
#include "core/FormatString.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Tessel::FormatWide;

// In the wide formatter a bare %s takes wide text, as %ls does, and only %hs takes narrow text.
// Under the ANSI stdio rules %s would read the same argument as char.
TEST(FormatString, WindowsRulesForStringConversions)
{
    EXPECT_EQ(L"[wide]", FormatWide(L"[%s]", L"wide"));
    EXPECT_EQ(L"[wide]", FormatWide(L"[%ls]", L"wide"));
    EXPECT_EQ(L"[narrow]", FormatWide(L"[%hs]", "narrow"));
    // An unsigned long has 32 bits on Windows, so 4294967295 is the largest value %lu can show.
    EXPECT_EQ(L"7 0x0000002A -3 4294967295", FormatWide(L"%lu 0x%08X %d %lu", 7ul, 42u, -3, 4294967295ul));
}

TEST(FormatString, SizesTheOutputExactly)
{
    std::wstring out = L"previous content that is longer";
    Tessel::FormatString(out, L"%s\\%s", L"C:\\Windows\\system32", L"advapi32.dll");
    EXPECT_EQ(L"C:\\Windows\\system32\\advapi32.dll", out);
    // The string's size must not count a terminator or leftover space.
    EXPECT_EQ(out.size(), wcslen(out.c_str()));

    Tessel::FormatString(out, L"");
    EXPECT_TRUE(out.empty());

    // The result has 5001 characters, so a formatter with a small fixed scratch buffer would fail
    // here.
    const std::wstring longText(5000, L'x');
    EXPECT_EQ(longText + L"!", FormatWide(L"%s!", longText.c_str()));
}

TEST(FormatString, NullFormatThrows)
{
    std::wstring out;
    EXPECT_THROW(Tessel::FormatString(out, nullptr), std::invalid_argument);
}

// FormatToBuffer takes a va_list, so this wrapper gathers the arguments; count is in characters
// and includes the terminator.
static size_t ToBuffer(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const size_t written = Tessel::FormatToBuffer(buffer, count, format, args);
    va_end(args);
    return written;
}

TEST(FormatString, FixedBufferCutsAndTerminates)
{
    wchar_t buffer[8];
    EXPECT_EQ(3u, ToBuffer(buffer, 8, L"%s", L"abc"));
    EXPECT_STREQ(L"abc", buffer);
    // Seven characters fit exactly; longer text is cut to seven and terminated.
    EXPECT_EQ(7u, ToBuffer(buffer, 8, L"%s", L"abcdefg"));
    EXPECT_STREQ(L"abcdefg", buffer);
    EXPECT_EQ(7u, ToBuffer(buffer, 8, L"%s", L"abcdefghijk"));
    EXPECT_STREQ(L"abcdefg", buffer);
}
