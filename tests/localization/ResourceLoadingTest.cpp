// Localized strings, icons and bitmaps with the language fallbacks, packed-DIB checks, and the localized
// folder candidates of resource library paths.
#include "LocalizationTestSupport.h"

#include "core/UniqueHandle.h"
#include "localization/RtMuiResources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace RtMuiResources;

namespace
{
// The low ten bits of a LANGID are the primary language and the bits above them the sublanguage.
// 0x0C0C is French with sublanguage 3, so it shares its primary language 0x0C with fr-FR, 0x040C.
constexpr LANGID kFrCA = 0x0C0C;
constexpr LANGID kDeDE = 0x0407;

class ResourceLoading : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Mapping the fixture as data is enough for reading resources and runs none of its code.
        m_module.reset(
            ::LoadLibraryExW(loctest::FixtureLibrary().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        ASSERT_TRUE(m_module) << ovtest::Narrow(loctest::FixtureLibrary());
    }
    HMODULE Module() const { return m_module.get(); }

    // Builds the text from the returned length and not from the terminating null, so a wrong
    // length fails the comparison even if the buffer is right. A string that is not found gives an
    // empty text.
    std::wstring String(UINT id, LANGID language)
    {
        wchar_t buffer[64] = {};
        const int length = LoadStringEx(Module(), id, buffer, 64, language);
        return std::wstring(buffer, static_cast<size_t>(length));
    }

private:
    Tessel::unique_hmodule m_module;
};

// Each set exists in a different choice of languages (see fixtures/make_fixtures.py); the fixture encodes
// the language in the string text, the bitmap width and the icon size.
struct FallbackCase
{
    // Selects the resources: bitmap 100 + set, icon 200 + set, and one string from the block with
    // the set's number.
    int set;
    LANGID requested;
    const wchar_t* text;
    // Width and icon size identify the language that was loaded. The size helpers return 0 for a
    // null handle, so a failed load shows up as a mismatch here.
    LONG bitmapWidth;
    int iconSize;
};

class LanguageFallback : public ResourceLoading, public ::testing::WithParamInterface<FallbackCase>
{
};

TEST_P(LanguageFallback, StringIconAndBitmapComeFromTheSameStep)
{
    const FallbackCase& c = GetParam();
    // One id from each block of 16, as the block number is id / 16 + 1: 1 is in block 1, 17 in 2,
    // 33 in 3 and 49 in 4. A language is held per block, so each set needs its own.
    const UINT stringId = c.set == 1 ? 1 : c.set == 2 ? 17 : c.set == 3 ? 33 : 49;
    EXPECT_EQ(String(stringId, c.requested), c.text);

    // Zero for both sides asks for the stored size, which keeps the width that encodes the
    // language.
    HBITMAP bitmap = LoadLocalizedBitmap(Module(), MAKEINTRESOURCEW(100 + c.set), 0, 0, c.requested);
    EXPECT_EQ(loctest::BitmapSize(bitmap).cx, c.bitmapWidth);
    ::DeleteObject(bitmap);

    HICON icon = static_cast<HICON>(
        LoadImageEx(Module(), MAKEINTRESOURCEW(200 + c.set), IMAGE_ICON, 0, 0, 0, c.requested));
    EXPECT_EQ(loctest::IconSize(icon), c.iconSize);
    ::DestroyIcon(icon);
}

// Set 4 exists in both en-US and German. A French request must pass over the German copy and end
// at 1033, while 0x1407, whose low ten bits are 7 as in 0x0407, must take German before 1033 is
// tried.
INSTANTIATE_TEST_SUITE_P(Steps, LanguageFallback,
                         ::testing::Values(FallbackCase{1, kFrCA, L"fr-CA", 3, 16},   // the language itself
                                           FallbackCase{2, kFrCA, L"fr-FR", 4, 20},   // a sibling sublanguage
                                           FallbackCase{3, kFrCA, L"neutral", 5, 24}, // neutral before 1033
                                           FallbackCase{4, kFrCA, L"en-US", 6, 32},   // 1033 last
                                           FallbackCase{4, kDeDE, L"de-DE", 7, 40},   // exact German
                                           FallbackCase{4, 0x1407, L"de-DE", 7,
                                                        40})); // German (Liechtenstein): sibling 0x0407

TEST_F(ResourceLoading, StringBufferSizes)
{
    // Id 18 is the second string of block 2: "0123456789".
    wchar_t buffer[16];
    // Filled with a visible character so that a missing terminating null is noticed; a zeroed
    // buffer would hide it.
    std::wmemset(buffer, L'x', 16);
    // The size includes the terminating null: 4 leaves room for three characters, and the returned
    // length is that of the cut text.
    EXPECT_EQ(LoadStringEx(Module(), 18, buffer, 4, 0x040C), 3);
    EXPECT_STREQ(buffer, L"012");

    // Room for the terminating null alone: nothing is copied, but the buffer still becomes an
    // empty string.
    EXPECT_EQ(LoadStringEx(Module(), 18, buffer, 1, 0x040C), 0);
    EXPECT_STREQ(buffer, L"");

    // With size 0 the buffer argument is taken as the address of a pointer, which is set to the
    // text inside the mapped resource. Nothing is copied, so the pointer is good only while the
    // module stays loaded.
    const wchar_t* pointer = nullptr;
    EXPECT_EQ(LoadStringEx(Module(), 18, reinterpret_cast<wchar_t*>(&pointer), 0, 0x040C), 10);
    ASSERT_NE(pointer, nullptr);
    // Strings in a string table are stored with a length and need no terminating null, so the
    // returned 10 must bound the read.
    EXPECT_EQ(std::wstring(pointer, 10), L"0123456789");

    // Id 19 lies in the existing block 2 but has no text, while 1999 belongs to block 125, which
    // is missing. Both give 0, so the length alone does not tell them apart.
    EXPECT_EQ(LoadStringEx(Module(), 19, buffer, 16, 0x040C), 0); // an empty string
    EXPECT_STREQ(buffer, L"");
    EXPECT_EQ(LoadStringEx(Module(), 1999, buffer, 16, 0x040C), 0); // no such block

    ::SetLastError(0);
    // A null buffer with a non-zero size is an error, unlike the size 0 request above. The code
    // cleared just before makes sure that the error comes from this call.
    EXPECT_EQ(LoadStringEx(Module(), 18, nullptr, 16, 0x040C), 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(ResourceLoading, EightBitBitmapWithColourCountZeroTakesTheFullTable)
{
    DWORD size = 0;
    // The pointer leads into the mapped module, so it is not freed. The size goes on to
    // ParsePackedDib, which needs it to check that everything fits.
    const BYTE* data = LoadResourceEx(Module(), RT_BITMAP, MAKEINTRESOURCEW(110), 1033, &size);
    ASSERT_NE(data, nullptr);
    PackedDib dib;
    ASSERT_TRUE(ParsePackedDib(size, data, dib));
    EXPECT_EQ(dib.colours, 256u);
    // A colour count of 0 on 8 bits means the full 256 entries. The pixels then start after the
    // 40-byte header and 256 * 4 bytes of table: 40 + 1024 = 1064.
    EXPECT_EQ(dib.bits - data, 1064);

    HBITMAP bitmap = LoadLocalizedBitmap(Module(), MAKEINTRESOURCEW(110), 0, 0, 1033);
    // In hexadecimal the colours are 0x0A, 0xC8 and 0x1E. Taking the count of 0 as "no table"
    // would read the pixel out of the palette bytes instead.
    EXPECT_EQ(loctest::BottomLeftPixel(bitmap), 0x000AC81Eu); // palette entry 7: (10, 200, 30)
    ::DeleteObject(bitmap);
}

TEST_F(ResourceLoading, BitFieldBitmapUsesItsMasks)
{
    // The masks put red in the lowest byte; read as plain RGB the same pixel would be blue.
    HBITMAP bitmap = LoadLocalizedBitmap(Module(), MAKEINTRESOURCEW(111), 0, 0, 1033);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(loctest::BottomLeftPixel(bitmap), 0x00FF0000u);
    ::DeleteObject(bitmap);
}

TEST_F(ResourceLoading, BitmapIsRescaledOnlyWhenBothSidesDiffer)
{
    // The stored bitmap is 6 x 2. For 6 x 9 the width already matches and for 9 x 2 the height
    // does, so both keep the stored size; 12 x 8 differs on both sides and is scaled. In 12 x 0
    // the zero side also leaves the bitmap as it is.
    struct
    {
        int width, height;
        LONG expectedWidth, expectedHeight;
    } cases[] = {{0, 0, 6, 2}, {6, 9, 6, 2}, {9, 2, 6, 2}, {12, 8, 12, 8}, {12, 0, 6, 2}};
    for (const auto& c : cases)
    {
        HBITMAP bitmap = LoadLocalizedBitmap(Module(), MAKEINTRESOURCEW(104), c.width, c.height, 1033);
        const SIZE size = loctest::BitmapSize(bitmap);
        EXPECT_EQ(size.cx, c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(size.cy, c.expectedHeight) << c.width << "x" << c.height;
        ::DeleteObject(bitmap);
    }
}

// Builds a 40-byte header followed by tail zero bytes, which stand for masks, colour table and
// pixels together. The tail is not checked against the header, so a case can make it too short on
// purpose.
std::vector<BYTE> Dib(LONG width, LONG height, WORD bits, DWORD compression, DWORD colours, size_t tail)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(header);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bits;
    header.biCompression = compression;
    header.biClrUsed = colours;
    std::vector<BYTE> bytes(sizeof(header) + tail, 0);
    std::memcpy(bytes.data(), &header, sizeof(header));
    return bytes;
}

TEST(PackedDib, RefusesWhatDoesNotFit)
{
    // Rows are padded to 4 bytes: two 24-bit pixels take 6 bytes, stored as 8, so two rows need
    // exactly 16. Two colours on 8-bit need 2 * 4 bytes of table plus one 4-byte row, and the
    // 16-bit case needs three 4-byte masks plus one row.
    struct
    {
        const char* what;
        std::vector<BYTE> dib;
        // Some refusals are not about space. 257 colours take 1028 bytes and would fit in 4096,
        // yet exceed the limit, and the run-length case has ample room too. A height of 0x80000000
        // has no positive counterpart in a LONG, so it cannot be turned into a row count.
        bool accepted;
    } cases[] = {
        {"2x2 24-bit, exact size", Dib(2, 2, 24, BI_RGB, 0, 16), true},
        {"one byte short", Dib(2, 2, 24, BI_RGB, 0, 15), false},
        {"top-down rows", Dib(2, -2, 24, BI_RGB, 0, 16), true},
        {"row count that would wrap", Dib(1, 0x7FFFFFFF, 32, BI_RGB, 0, 64), false},
        {"width that would wrap", Dib(0x7FFFFFFF, 1, 32, BI_RGB, 0, 64), false},
        {"most negative height", Dib(1, LONG(0x80000000), 32, BI_RGB, 0, 64), false},
        {"zero width", Dib(0, 1, 32, BI_RGB, 0, 64), false},
        {"colour count beyond 8-bit table", Dib(1, 1, 8, BI_RGB, 0xFFFFFFFF, 4096), false},
        {"colour count 257 on 24-bit", Dib(1, 1, 24, BI_RGB, 257, 4096), false},
        {"two colours on 8-bit", Dib(1, 1, 8, BI_RGB, 2, 8 + 4), true},
        {"run-length compression", Dib(2, 2, 8, BI_RLE8, 0, 4096), false},
        {"bit fields on 8-bit", Dib(2, 2, 8, BI_BITFIELDS, 0, 4096), false},
        {"bit fields without room for masks", Dib(1, 1, 32, BI_BITFIELDS, 0, 8), false},
        {"bit fields 16-bit", Dib(2, 1, 16, BI_BITFIELDS, 0, 12 + 4), true},
        {"header only", Dib(1, 1, 1, BI_RGB, 0, 0), false},
    };
    for (const auto& c : cases)
    {
        PackedDib dib;
        EXPECT_EQ(ParsePackedDib(static_cast<DWORD>(c.dib.size()), c.dib.data(), dib), c.accepted) << c.what;
    }
    // One byte less than a BITMAPINFOHEADER. Dib() cannot produce this, as it writes a whole
    // header each time.
    std::vector<BYTE> shortHeader(39, 0);
    PackedDib dib;
    EXPECT_FALSE(ParsePackedDib(39, shortHeader.data(), dib));
}

TEST(LibraryCandidates, FollowTheLanguageFolder)
{
    using V = std::vector<std::wstring>;
    // A numeric path element is taken as the language folder. In the 2052.dll case the file name
    // itself is the last such element, so it is the part replaced and the 1033 folder before it
    // stays. Without such an element, as in bin, the requested path is the only candidate.
    struct
    {
        const wchar_t* path;
        DWORD mapped;
        // Candidates in search order: no language folder, the mapped language, 1033, then the path
        // exactly as requested, forward slashes included. A mapped 1033 is listed once for the two
        // middle steps, but the requested path is added even if it repeats an earlier entry.
        V expected;
    } cases[] = {
        {L"C:\\Program Files\\Suite\\1033\\res.dll", 1036,
         V{L"C:\\Program Files\\Suite\\res.dll", L"C:\\Program Files\\Suite\\1036\\res.dll",
           L"C:\\Program Files\\Suite\\1033\\res.dll", L"C:\\Program Files\\Suite\\1033\\res.dll"}},
        {L"C:\\Program Files\\Suite\\1033\\res.dll", 1033,
         V{L"C:\\Program Files\\Suite\\res.dll", L"C:\\Program Files\\Suite\\1033\\res.dll",
           L"C:\\Program Files\\Suite\\1033\\res.dll"}},
        {L"C:/Program Files/Suite/1031/res.dll", 1036,
         V{L"C:\\Program Files\\Suite\\res.dll", L"C:\\Program Files\\Suite\\1036\\res.dll",
           L"C:\\Program Files\\Suite\\1033\\res.dll", L"C:/Program Files/Suite/1031/res.dll"}},
        {L"C:\\Suite\\1033\\2052.dll", 1036,
         V{L"C:\\Suite\\1033", L"C:\\Suite\\1033\\1036", L"C:\\Suite\\1033\\1033",
           L"C:\\Suite\\1033\\2052.dll"}},
        // UNC paths keep their root; the server and share are never taken for a language.
        {L"\\\\server\\share\\1031\\res.dll", 1036,
         V{L"\\\\server\\share\\res.dll", L"\\\\server\\share\\1036\\res.dll",
           L"\\\\server\\share\\1033\\res.dll", L"\\\\server\\share\\1031\\res.dll"}},
        {L"\\\\1033\\share\\res.dll", 1036, V{L"\\\\1033\\share\\res.dll"}},
        // Relative paths give no variants.
        {L"Suite\\1033\\res.dll", 1036, V{L"Suite\\1033\\res.dll"}},
        {L"\\Suite\\1033\\res.dll", 1036, V{L"\\Suite\\1033\\res.dll"}},
        {L"C:Suite\\1033\\res.dll", 1036, V{L"C:Suite\\1033\\res.dll"}},
        {L"res.dll", 1036, V{L"res.dll"}},
        {L"C:\\Suite\\bin\\res.dll", 1036, V{L"C:\\Suite\\bin\\res.dll"}},
    };
    for (const auto& c : cases)
    {
        // Compares whole vectors, so order and repeated entries count as well as the paths
        // themselves.
        EXPECT_EQ(GetAlternateFileLocations(c.path, c.mapped), c.expected) << ovtest::Narrow(c.path);
    }
}

class LibraryLoading : public ovtest::ScratchTest
{
protected:
    // Lays out copies of the fixture library: "" (neutral), "1033", "1036".
    std::wstring Layout(std::initializer_list<const wchar_t*> folders)
    {
        // A second call in the same test adds to the same folder. CreateDirectoryW then fails
        // because the folder exists, which is ignored here; a real problem shows up when the copy
        // fails.
        const std::wstring suite = TempDir() + L"\\Suite";
        ::CreateDirectoryW(suite.c_str(), nullptr);
        for (const wchar_t* folder : folders)
        {
            const std::wstring from = loctest::FixtureDir() + L"\\Suite\\" +
                                      (*folder ? folder + std::wstring(L"\\") : L"") + L"res.dll";
            const std::wstring toDir = *folder ? suite + L"\\" + folder : suite;
            ::CreateDirectoryW(toDir.c_str(), nullptr);
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
            // be used in a function that returns a string.
            EXPECT_TRUE(::CopyFileW(from.c_str(), (toDir + L"\\res.dll").c_str(), FALSE))
                << ovtest::Narrow(from);
        }
        return suite;
    }

    // String 1 of each copy names the folder it came from, so the text tells which candidate was
    // loaded.
    static std::wstring Tag(HMODULE module)
    {
        wchar_t buffer[32] = {};
        ::LoadStringW(module, 1, buffer, 32);
        return buffer;
    }
};

TEST_F(LibraryLoading, LoadsTheFirstCandidateThatExists)
{
    // The neutral copy is left out at first, since it would be chosen ahead of both language
    // folders.
    const std::wstring suite = Layout({L"1033", L"1036"});
    // Names the 1033 folder, so getting the 1036 copy below shows that the mapped language goes
    // before the path asked for.
    const std::wstring requested = suite + L"\\1033\\res.dll";
    {
        // Each module is freed at the end of its block, so no load finds the previous one still
        // held by the test.
        Tessel::unique_hmodule module(
            LoadLibraryImpl(requested.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE, 1036));
        EXPECT_EQ(Tag(module.get()), L"1036");
    }
    {
        Tessel::unique_hmodule module(
            LoadLibraryImpl(requested.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE, 1031));
        EXPECT_EQ(Tag(module.get()), L"1033"); // no 1031 folder: the 1033 one
    }
    // Adds the neutral copy beside the two folders. The first request is then repeated unchanged,
    // so the new file alone accounts for the different result.
    Layout({L""});
    {
        Tessel::unique_hmodule module(
            LoadLibraryImpl(requested.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE, 1036));
        EXPECT_EQ(Tag(module.get()), L"neutral"); // the language-neutral copy comes first
    }
}

} // namespace
