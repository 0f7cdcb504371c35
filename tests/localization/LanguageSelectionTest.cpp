// The language map reader and the language selection: maps written by the deployment tool, both layouts,
// damaged files, the choice for a table of Windows locales, the install-folder fallbacks and the exports.
#include "LocalizationTestSupport.h"

#include "core/UniqueHandle.h"
#include "localization/Lexpick.h"
#include "localization/LexpickClient.h"
#include "localization/RtMuiHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <vector>

namespace
{
using loctest::ScopedMachineValue;

std::wstring MapFolder(const wchar_t* name)
{
    return ovtest::BuildDir() + L"\\tests\\localization\\maps\\" + name;
}

std::vector<char> ReadFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::wstring& path, const std::vector<char>& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::deque<DWORD> Defaults(const OvTsXMLDirectMapReaderEx& reader)
{
    std::deque<DWORD> defaults;
    reader.GetDefaultLCIDs(defaults);
    return defaults;
}

std::vector<DWORD> Mapped(const OvTsXMLDirectMapReaderEx& reader, DWORD lcid, LONG expected = 0)
{
    std::vector<DWORD> mapped;
    EXPECT_EQ(reader.GetMappedOrvaneLCID(lcid, mapped), expected) << lcid;
    return mapped;
}

TEST(LanguageMap, Layout1)
{
    OvTsXMLDirectMapReaderEx reader;
    ASSERT_EQ(reader._Init(MapFolder(L"v1").c_str(), nullptr), 0);
    EXPECT_TRUE(reader.IsLoaded());
    EXPECT_EQ(Mapped(reader, 1033), (std::vector<DWORD>{1033}));
    EXPECT_EQ(Mapped(reader, 1036), (std::vector<DWORD>{1036, 3084, 4108})); // the first of two entries stays
    EXPECT_EQ(Mapped(reader, 1031), (std::vector<DWORD>{1031}));             // "1031xyz"
    Mapped(reader, 1041, ERROR_NOT_SUPPORTED); // its product languages were all empty: no entry
    Mapped(reader, 7, ERROR_NOT_SUPPORTED);    // empty lcid attribute: skipped
    // default="1" goes to the front; empty entries are skipped, even the last one.
    EXPECT_EQ(Defaults(reader), (std::deque<DWORD>{1040, 1036, 1033, 1031}));
    EXPECT_TRUE(reader.ShowOptionPage());    // "YES"
    EXPECT_FALSE(reader.WaitForInstaller()); // "true" is not "yes"
}

TEST(LanguageMap, Layout2)
{
    OvTsXMLDirectMapReaderEx reader;
    ASSERT_EQ(reader._Init(MapFolder(L"v2").c_str(), L"langmap.dat"), 0);
    EXPECT_EQ(Mapped(reader, 1033), (std::vector<DWORD>{1036}));
    EXPECT_EQ(Mapped(reader, 3084), (std::vector<DWORD>{3084, 1036}));
    EXPECT_EQ(Defaults(reader), (std::deque<DWORD>{1040, 1036, 1033, 1031})); // "01" and "yes" go to the back
    EXPECT_FALSE(reader.ShowOptionPage());
    EXPECT_TRUE(reader.WaitForInstaller()); // element missing
}

TEST(LanguageMap, UnusableMapsLeaveNothingLoaded)
{
    for (const wchar_t* name : {L"v2-unversioned", L"no-defaults", L"bad-defaults"})
    {
        OvTsXMLDirectMapReaderEx reader;
        ASSERT_EQ(reader._Init(MapFolder(L"v1").c_str(), nullptr), 0);
        EXPECT_EQ(reader._Init(MapFolder(name).c_str(), nullptr), ERROR_NO_MATCH) << ovtest::Narrow(name);
        EXPECT_FALSE(reader.IsLoaded());
        Mapped(reader, 1033, ERROR_NOT_READY);
        EXPECT_TRUE(Defaults(reader).empty());
    }
}

TEST(LanguageMap, PathTooLongForItsBufferGives266)
{
    OvTsXMLDirectMapReaderEx reader;
    const std::wstring folder = L"C:\\" + std::wstring(250, L'f');
    EXPECT_EQ(reader._Init(folder.c_str(), L"langmap.dat"), static_cast<LONG>(ERROR_CANNOT_COPY));
    EXPECT_FALSE(reader.IsLoaded());
    EXPECT_EQ(reader.GetLangListXMLFilePath(nullptr), static_cast<LONG>(ERROR_INVALID_PARAMETER));
}

class DamagedMap : public ovtest::ScratchTest
{
};

TEST_F(DamagedMap, IsRefused)
{
    const std::vector<char> good = ReadFile(MapFolder(L"v1") + L"\\langmap.dat");
    ASSERT_GT(good.size(), 64u);
    struct
    {
        const char* what;
        std::vector<char> bytes;
    } cases[] = {
        {"bad magic", good},
        {"wrong digest", good},
        {"changed payload", good},
        {"length one short", good},
        {"header only", std::vector<char>(good.begin(), good.begin() + 32)},
        {"shorter than a header", std::vector<char>(good.begin(), good.begin() + 20)},
    };
    cases[0].bytes[0] = 'X';
    cases[1].bytes[20] ^= 0x01;
    cases[2].bytes[40] ^= 0x01;
    cases[3].bytes[8] = static_cast<char>(cases[3].bytes[8] - 1);
    for (const auto& c : cases)
    {
        WriteFile(TempDir() + L"\\langmap.dat", c.bytes);
        DWORD lcid = 0xABCD;
        EXPECT_EQ(GetLCIDFromMap(&lcid, TempDir().c_str()), static_cast<DWORD>(ERROR_INVALID_DATA)) << c.what;
        EXPECT_EQ(lcid, 0xABCDu) << c.what; // never written on failure
    }
    ::DeleteFileW((TempDir() + L"\\langmap.dat").c_str());
    DWORD lcid = 0;
    EXPECT_EQ(GetLCIDFromMap(&lcid, TempDir().c_str()), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The choice for Windows UI languages and user locales against layout-1 map v1.
struct LocaleCase
{
    LANGID ui;
    const wchar_t* locale; // null: the locale name could not be had
    DWORD expected;
    int usedDefault;
};

class LocaleChoice : public ::testing::TestWithParam<LocaleCase>
{
};

TEST_P(LocaleChoice, AgainstTheMap)
{
    const LocaleCase& c = GetParam();
    const std::wstring folder = MapFolder(L"v1");
    CLexpick lexpick(folder.c_str());
    DWORD lcid = 0;
    int usedDefault = -1;
    ASSERT_EQ(lexpick._GetLCIDForLocale(c.ui, c.locale, &lcid, &usedDefault), 0u);
    EXPECT_EQ(lcid, c.expected);
    EXPECT_EQ(usedDefault, c.usedDefault);
}

INSTANTIATE_TEST_SUITE_P(
    WindowsLocales, LocaleChoice,
    ::testing::Values(LocaleCase{0x0409, L"en-US", 1033, 0}, // mapped
                      LocaleCase{0x0409, L"en-GB", 2057, 0}, // same primary language: the locale counts
                      LocaleCase{0x0409, L"fr-FR", 1033, 0}, // another language: the UI language instead
                      LocaleCase{0x040C, L"fr-FR", 1036, 0}, // three product languages: the first
                      LocaleCase{0x0407, nullptr, 1031, 0},  // no locale name: the UI language
                      LocaleCase{0x0C0C, L"fr-CA", 1040, 1}, // not in the map: first default
                      LocaleCase{0x0411, L"ja-JP", 1040, 1}, // entry without product languages: default
                      LocaleCase{0x0809, L"xx-nowhere", 2057, 0})); // unknown name: the UI language

TEST(LanguageSelection, ExplicitLcidAndCopies)
{
    const std::wstring folder = MapFolder(L"v2");
    CLexpick original(folder.c_str());
    DWORD mapped = 0;
    ASSERT_EQ(original._GetLCIDFromOrvaneLangMap(3084, &mapped), 0u);
    EXPECT_EQ(mapped, 3084u);
    CLexpick copy(original);
    CLexpick assigned;
    assigned = copy;
    {
        CLexpick gone(std::move(original));
    }
    EXPECT_EQ(copy._GetLCIDFromOrvaneLangMap(1033, &mapped), 0u);
    EXPECT_EQ(mapped, 1036u);
    EXPECT_EQ(assigned._GetLCIDFromOrvaneLangMap(2052, &mapped), 0u);
    EXPECT_EQ(mapped, 1040u);
}

// The caller's folder text may change or go once the object is built: the object keeps its own copy.
TEST(LanguageSelection, TheMapFolderIsCopied)
{
    const std::wstring folder = MapFolder(L"v2");
    std::vector<wchar_t> text(folder.begin(), folder.end());
    text.push_back(L'\0');
    CLexpick lexpick(text.data());
    std::fill(text.begin(), text.end() - 1, L'x');
    DWORD mapped = 0;
    ASSERT_EQ(lexpick._GetLCIDFromOrvaneLangMap(3084, &mapped), 0u);
    EXPECT_EQ(mapped, 3084u);
}

TEST(LanguageSelection, PlainExportsRefuseMissingArguments)
{
    DWORD lcid = 0;
    int usedDefault = 0;
    EXPECT_EQ(GetLCID(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDFromMap(nullptr, L"C:\\"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDFromMap(&lcid, L""), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDFromMap(&lcid, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDFromOrvaneLangMap(1033, nullptr, L"C:\\"), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDForJNW(nullptr, &usedDefault), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLCIDForJNW(&lcid, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

class InstallFolders : public ovtest::ScratchTest
{
protected:
    void TearDown() override
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", L"Install Dir");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute",
                             L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute");
        ovtest::ScratchTest::TearDown();
    }
    void CopyMap(const wchar_t* map, const std::wstring& folder)
    {
        ::CreateDirectoryW(folder.c_str(), nullptr);
        ASSERT_TRUE(::CopyFileW((MapFolder(map) + L"\\langmap.dat").c_str(),
                                (folder + L"\\langmap.dat").c_str(), FALSE));
    }
};

TEST_F(InstallFolders, MapFromTheInstallFolderThenItsSubFolder)
{
    // The test program's own folder has no map: the TLX install folder is used.
    const std::wstring install = TempDir() + L"\\TLX";
    CopyMap(L"v2", install);
    ScopedMachineValue dir(L"SOFTWARE\\Orvane\\TLX", L"Install Dir", install + L"\\");
    wchar_t found[MAX_PATH] = {};
    ASSERT_EQ(GetTlxInstallDir(found, MAX_PATH, false), 0u);
    EXPECT_EQ(found, install);
    DWORD mapped = 0;
    EXPECT_EQ(CLexpick()._GetLCIDFromOrvaneLangMap(1033, &mapped), 0u);
    EXPECT_EQ(mapped, 1036u);

    // No map there, but one in the sub-folder the registry names (up to 15 characters).
    ::DeleteFileW((install + L"\\langmap.dat").c_str());
    CopyMap(L"v1", install + L"\\fifteen-chars-x");
    ScopedMachineValue sub(L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute",
                           L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute", std::wstring(L"fifteen-chars-x"));
    EXPECT_EQ(CLexpick()._GetLCIDFromOrvaneLangMap(1033, &mapped), 0u);
    EXPECT_EQ(mapped, 1033u);

    // Sixteen characters do not fit the value buffer: the load fails.
    ScopedMachineValue longer(L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute",
                              L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute",
                              std::wstring(L"sixteen-chars-xx"));
    mapped = 0;
    EXPECT_NE(CLexpick()._GetLCIDFromOrvaneLangMap(1033, &mapped), 0u);
    EXPECT_EQ(mapped, 0u);
}

// A user's own class key (HKCU\\Software\\Classes, merged into HKCR) must not move the install folder,
// and with it the language map, of the programs that user runs.
TEST_F(InstallFolders, PerUserClassKeyIsNotFollowed)
{
    const std::wstring user = TempDir() + L"\\User";
    CopyMap(L"v1", user);
    const std::wstring classKey =
        L"Software\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, classKey.c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE, nullptr, &key, nullptr));
    const std::wstring server = user + L"\\server.dll";
    ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                     static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    wchar_t found[MAX_PATH] = {};
    const DWORD result = GetTlxInstallDir(found, MAX_PATH, false);
    // The machine's registration of the same class is what counts.
    const std::wstring machine = TempDir() + L"\\Machine\\server.dll";
    ScopedMachineValue machineServer((L"SOFTWARE\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}"
                                      L"\\InprocServer32"),
                                     L"", machine);
    wchar_t registered[MAX_PATH] = {};
    const DWORD machineResult = GetTlxInstallDir(registered, MAX_PATH, true);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}");
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\{7323885B-407F-4839-9695-96F545FF6286}");
    ASSERT_EQ(result, 0u);
    EXPECT_NE(std::wstring(found), user);
    ASSERT_EQ(machineResult, 0u);
    EXPECT_EQ(std::wstring(registered), TempDir() + L"\\Machine\\");
}

// Lexpick.dll and Locres.dll together, as deployed: Locres loads Lexpick by its absolute path.
class DeployedLibraries : public ovtest::ScratchTest
{
protected:
    void TearDown() override
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, LocresKeys::kOverrideKey, LocresKeys::kOverrideValue);
        ovtest::ScratchTest::TearDown();
    }
    std::wstring DeployLexpick(const wchar_t* map)
    {
        const std::wstring dll = TempDir() + L"\\Lexpick.dll";
        EXPECT_TRUE(::CopyFileW((loctest::LocalizationDir() + L"\\Lexpick.dll").c_str(), dll.c_str(), FALSE));
        if (map)
        {
            EXPECT_TRUE(::CopyFileW((MapFolder(map) + L"\\langmap.dat").c_str(),
                                    (TempDir() + L"\\langmap.dat").c_str(), FALSE));
        }
        return dll;
    }
};

TEST_F(DeployedLibraries, LexpickDllExportsTheClassAndFunctions)
{
    Tessel::unique_hmodule lexpick(::LoadLibraryW(DeployLexpick(L"v1").c_str()));
    ASSERT_TRUE(lexpick);
    for (const char* name : {"GetLCID", "GetLCIDFromMap", "GetLCIDFromOrvaneLangMap", "GetLCIDForJNW",
                             "_ZN8CLexpickC1EPKw", "_ZN8CLexpick8_GetLCIDEPm"})
    {
        EXPECT_NE(::GetProcAddress(lexpick.get(), name), nullptr) << name;
    }
    using GetLCIDForJNWFn = DWORD(WINAPI*)(DWORD*, int*);
    auto forJnw = reinterpret_cast<GetLCIDForJNWFn>(::GetProcAddress(lexpick.get(), "GetLCIDForJNW"));
    DWORD lcid = 0;
    int usedDefault = -1;
    EXPECT_EQ(forJnw(&lcid, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The map beside the library; the test prefix runs in English (United States).
    ASSERT_EQ(forJnw(&lcid, &usedDefault), 0u);
    EXPECT_EQ(lcid, 1033u);
    EXPECT_EQ(usedDefault, 0);
}

TEST_F(DeployedLibraries, LocresMapsThroughLexpick)
{
    ScopedMachineValue path(LocresKeys::kOverrideKey, LocresKeys::kOverrideValue, DeployLexpick(L"french"));
    {
        RtMUIHelper helper;
        EXPECT_EQ(helper.GetMappedLocale(), 1036u);
    }
    // A damaged map makes GetLCID fail: the substitute value, else 1033.
    std::vector<char> damaged = ReadFile(TempDir() + L"\\langmap.dat");
    damaged[0] = 'X';
    WriteFile(TempDir() + L"\\langmap.dat", damaged);
    {
        RtMUIHelper helper;
        EXPECT_EQ(helper.GetMappedLocale(), 1033u);
    }
}

} // namespace
