// OvGetShortPathName, the bounded copy the uninstall clean-up builds its command line from.
#include "PlatcmdTestSupport.h"

#include "uihost/helpers/ShortPathName.h"

#include <gtest/gtest.h>

#include <string>

TEST(ShortPathName, CopiesWhatFitsWithItsTerminatorOnly)
{
    struct Case
    {
        const wchar_t* path;
        DWORD size;
        DWORD copied; // 0: refused, the buffer untouched
    };
    const Case cases[] = {
        {L"C:\\Program Files (x86)\\Common Files", 520, 35},
        {L"0123456789", 11, 10},
        {L"0123456789", 10, 0}, // no room left for the terminator
        {L"0123456789", 0, 0},  // no room at all, and no wrap-around
        {L"", 1, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.size);
        std::wstring buffer(600, L'#');
        EXPECT_EQ(c.copied, OvGetShortPathName(c.path, &buffer[0], c.size));
        if (c.copied != 0 || c.path[0] == L'\0')
        {
            EXPECT_EQ(std::wstring(c.path), buffer.c_str());
        }
        else
        {
            EXPECT_EQ(std::wstring(600, L'#'), buffer);
        }
    }
    platcmdtest::LogDelta log;
    wchar_t small[4] = {};
    EXPECT_EQ(0u, OvGetShortPathName(L"C:\\long", small, 4));
    EXPECT_EQ(1u, log.Added(L"GetShortPathName C:\\long buffer 4 is too small"));
    EXPECT_EQ(0u, OvGetShortPathName(nullptr, small, 4));
    EXPECT_EQ(0u, OvGetShortPathName(L"C:\\x", nullptr, 4));

    // In place: the path and the buffer are the same memory.
    wchar_t same[16] = L"C:\\same";
    EXPECT_EQ(7u, OvGetShortPathName(same, same, 16));
    EXPECT_STREQ(L"C:\\same", same);
}
