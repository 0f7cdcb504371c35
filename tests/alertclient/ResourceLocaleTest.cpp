// Alert texts from the OEM library a plug-in names, else from Loctext.dll in the platform folder.
#include "Platform/OvPlatformLocale.h"

#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Points "Install Dir" of HKLM\SOFTWARE\Orvane\Platform at a folder for one test.
class InstallDir
{
public:
    // A null folder stands for a machine without the setting: the value is deleted, while the key
    // itself still exists. The key is created when it is missing.
    explicit InstallDir(const std::wstring* folder)
    {
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, m_key.put(), nullptr);
        // REG_SZ data is counted in bytes with its terminating null, hence (size + 1) *
        // sizeof(wchar_t): a folder of 10 characters is stored as 22 bytes.
        if (folder)
        {
            ::RegSetValueExW(m_key.get(), L"Install Dir", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(folder->c_str()),
                             static_cast<DWORD>((folder->size() + 1) * sizeof(wchar_t)));
        }
        else
        {
            ::RegDeleteValueW(m_key.get(), L"Install Dir");
        }
    }
    // Deletes the value without putting an earlier one back, and leaves the key. When two
    // instances live in one scope, the folder of the later constructor counts.
    ~InstallDir() { ::RegDeleteValueW(m_key.get(), L"Install Dir"); }

private:
    Tessel::unique_hkey m_key;
};

std::wstring TextsDir()
{
    return ovtest::BuildDir() + L"\\standins\\alerttexts";
}

// Gives the loaded text, or an empty string when the status is not 0, so a test must look at the
// status to tell a failure from an empty text. The size counts characters with the terminator;
// c_str() cuts the padded buffer at that terminator, so size() of the result is the length of the
// text.
std::wstring Load(Platform::COvPlatformLocale2& locale, UINT id, DWORD* status, DWORD size = 260)
{
    std::wstring buffer(size, L'\0');
    *status = locale.LoadString(id, &buffer[0], size);
    return *status == 0 ? std::wstring(buffer.c_str()) : std::wstring();
}

TEST(ResourceLocale, StringLibraryPathHasOneBackslashBeforeTheName)
{
    // The folder is stored with a trailing backslash here and without one in the other tests; the
    // library path must come out the same.
    const std::wstring folder = TextsDir() + L"\\";
    InstallDir dir(&folder);
    Platform::COvPlatformLocale2 locale;
    EXPECT_EQ(TextsDir() + L"\\Loctext.dll", locale.StringLibraryPath());
    wchar_t read[MAX_PATH] = {};
    EXPECT_EQ(0u, Platform::ReadPlatformInstallDir(read, MAX_PATH));
    // The folder itself is read back exactly as stored, trailing backslash included; only the
    // joined path is tidied.
    EXPECT_EQ(folder, read);
}

TEST(ResourceLocale, OemTextsComeFirstAndMissingOnesFallThrough)
{
    const std::wstring folder = TextsDir();
    InstallDir dir(&folder);
    Platform::COvPlatformLocale2 locale;
    DWORD status = 1;
    // No OEM library is named yet, so this text comes from Loctext.dll; the same id gives "Partner
    // OK" after Initialize.
    EXPECT_EQ(L"OK", Load(locale, 25000, &status));
    EXPECT_EQ(0u, status);
    EXPECT_EQ(0u, locale.Initialize((TextsDir() + L"\\OemTexts.dll").c_str()));
    EXPECT_EQ(L"Partner OK", Load(locale, 25000, &status));
    EXPECT_EQ(L"Do not show this again", Load(locale, 17351, &status));
    EXPECT_EQ(0u, status);
    // This id is in neither library, so the search ends with ERROR_NOT_FOUND instead of an empty
    // text and status 0.
    EXPECT_EQ(L"", Load(locale, 17399, &status));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_FOUND), status);
    // Both are mapped as data files: neither is a loaded module whose code could run.
    EXPECT_EQ(nullptr, ::GetModuleHandleW((TextsDir() + L"\\OemTexts.dll").c_str()));
    EXPECT_EQ(nullptr, ::GetModuleHandleW((TextsDir() + L"\\Loctext.dll").c_str()));
}

TEST(ResourceLocale, RelativeOemPathIsNotLoaded)
{
    const std::wstring folder = TextsDir();
    InstallDir dir(&folder);
    Platform::COvPlatformLocale2 locale;
    // A bare name would be searched for: it is refused, and texts come from Loctext.dll.
    ::SetCurrentDirectoryW(TextsDir().c_str());
    // Refusing the path is not an error for the caller: Initialize still returns 0, and only the
    // text below shows which library is used.
    EXPECT_EQ(0u, locale.Initialize(L"OemTexts.dll"));
    DWORD status = 1;
    EXPECT_EQ(L"OK", Load(locale, 25000, &status));
    ::SetCurrentDirectoryW(ovtest::ExeDir().c_str());
}

TEST(ResourceLocale, WithoutPlatformFolderTheLoaderFails)
{
    InstallDir dir(nullptr);
    Platform::COvPlatformLocale2 locale;
    EXPECT_STREQ(L"", locale.StringLibraryPath());
    DWORD status = 0;
    Load(locale, 25000, &status);
    EXPECT_NE(0u, status);
    // LoadString passes on the loader's own error, so both calls must report the same value.
    EXPECT_EQ(status, locale._LoadResourceDll());
    // A folder too long to join with the name is refused the same way.
    const std::wstring longFolder = L"C:\\" + std::wstring(250, L'a');
    // The folder has 3 + 250 = 253 characters; with the 12 of "\Loctext.dll" the path would have
    // 265, more than MAX_PATH (260). It replaces the missing value left by the first instance.
    InstallDir longDir(&longFolder);
    Platform::COvPlatformLocale2 tooLong;
    EXPECT_STREQ(L"", tooLong.StringLibraryPath());
}

TEST(ResourceLocale, TextLongerThanTheBufferGives122)
{
    const std::wstring folder = TextsDir();
    InstallDir dir(&folder);
    Platform::COvPlatformLocale2 locale;
    DWORD status = 0;
    Load(locale, 25001, &status, 260);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), status);
    // The text has 300 characters, so 301 is the smallest buffer that holds it with its
    // terminator.
    EXPECT_EQ(300u, Load(locale, 25001, &status, 301).size());
    EXPECT_EQ(0u, status);
    Load(locale, 25001, &status, 300); // the terminator must fit too
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), status);
}

struct PlaceholderCase
{
    UINT id;
    const wchar_t* list;
    const wchar_t* first;
    const wchar_t* second;
    DWORD status;
    const wchar_t* text;
};

class Placeholders : public ::testing::TestWithParam<PlaceholderCase>
{
};

TEST_P(Placeholders, AreReplacedInListOrder)
{
    const PlaceholderCase& c = GetParam();
    const std::wstring folder = TextsDir();
    InstallDir dir(&folder);
    Platform::COvPlatformLocale2 locale;
    wchar_t buffer[260] = {};
    EXPECT_EQ(c.status, locale.LoadString(c.id, buffer, 260, c.list, c.first, c.second));
    if (c.status == 0)
    {
        EXPECT_STREQ(c.text, buffer);
    }
}

// The second row shows the order at work: %COUNT% first becomes "%NAME%", then %NAME% becomes "X"
// in all three places. A first entry without its closing percent sign leaves the text alone with
// status 0, but a bad later entry, or two entries without a comma between them, gives 13.
INSTANTIATE_TEST_SUITE_P(
    Table, Placeholders,
    ::testing::Values(
        PlaceholderCase{25002, L"%NAME%,%COUNT%", L"Scanner", L"3", 0,
                        L"Scanner found 3 threats; Scanner fixed them"},
        // Each placeholder is searched in the whole text, values inserted before included.
        PlaceholderCase{25002, L"%COUNT%,%NAME%", L"%NAME%", L"X", 0, L"X found X threats; X fixed them"},
        PlaceholderCase{25002, nullptr, nullptr, nullptr, 0,
                        L"%NAME% found %COUNT% threats; %NAME% fixed them"},
        PlaceholderCase{25002, L"%NAME", L"x", nullptr, 0,
                        L"%NAME% found %COUNT% threats; %NAME% fixed them"},
        PlaceholderCase{25002, L"%NAME%,%COUNT", L"x", L"y", 13, nullptr},
        PlaceholderCase{25002, L"%NAME%%COUNT%", L"x", L"y", 13, nullptr},
        PlaceholderCase{25003, L"%COMPANY_NAME_NEUTRAL%", L" ", nullptr, 0, L" Security"},
        PlaceholderCase{25003, L"%COMPANY_NAME_NEUTRAL%", L"Acme", nullptr, 0, L"Acme Security"}));

} // namespace
