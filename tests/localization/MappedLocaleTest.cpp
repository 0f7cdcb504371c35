// The mapped locale: the Lexpick client's overrides, cache and published value, and Locres.dll's exports
// answering in that locale.
#include "LocalizationTestSupport.h"

#include "core/UniqueHandle.h"
#include "localization/LexpickClient.h"
#include "localization/RtMuiSystemAPI.h"

#include <gtest/gtest.h>

#include <shlobj.h>

namespace
{
using loctest::ScopedMachineValue;

// A client whose override key is the test's scratch key, so the test chooses which library it loads.
class ScratchLexpick : public Lexpick
{
public:
    // The key path is moved into the client, which builds its registry location from it each time
    // GetOverrideKey is called.
    explicit ScratchLexpick(std::wstring keyPath) : m_keyPath(std::move(keyPath)) {}
    std::pair<HKEY, std::wstring> GetOverrideKey() override { return {HKEY_CURRENT_USER, m_keyPath}; }

private:
    std::wstring m_keyPath;
};

class MappedLocale : public ovtest::ScratchTest
{
protected:
    // Removes a value left by an earlier test or process. PublishedLcid() gives 0 for a missing
    // value, so a non-zero answer later in a test shows that the test itself caused the
    // publishing.
    void SetUp() override
    {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, LocresKeys::kPublishedKey, LocresKeys::kPublishedValue);
    }
    // Writes the path that a ScratchLexpick reads from the same scratch key, so call it before
    // Initialize. The size is in bytes and counts the terminating null, as REG_SZ data requires:
    // 13 characters make 28 bytes.
    void OverrideLibrary(const std::wstring& path)
    {
        ::RegSetValueExW(ScratchKey(), LocresKeys::kOverrideValue, 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(path.c_str()),
                         static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }
};

TEST_F(MappedLocale, WithoutLexpickOrSettingsItIs1033AndPublished)
{
    OverrideLibrary(TempDir() + L"\\Lexpick.dll"); // not there
    ScratchLexpick client(ScratchKeyPath());
    // A failed Initialize leaves the client usable: the next call still answers, from the settings
    // or the final default.
    EXPECT_FALSE(client.Initialize());
    EXPECT_EQ(client.GetMappedLCID(0x04090409), 1033u);
    EXPECT_EQ(loctest::PublishedLcid(), 1033u);
}

TEST_F(MappedLocale, LibraryIsLoadedByAbsolutePathOnly)
{
    // The one path expected to load comes last. Its module therefore cannot already be in the
    // process while the two refused paths are checked, where it would make the lookup by name
    // succeed.
    const struct
    {
        std::wstring path;
        bool loaded;
    } cases[] = {
        {L"LocresFixture.dll", false},                                // bare name: never searched for
        {L"tests\\localization\\fixtures\\LocresFixture.dll", false}, // relative
        {loctest::FixtureLibrary(), true}, // absolute (it lacks GetLCID, so binding fails)
    };
    for (const auto& c : cases)
    {
        OverrideLibrary(c.path);
        // A new client for each path starts unbound and reads the override just written. It stays
        // alive until the end of the iteration, so it still exists when the module is looked up.
        ScratchLexpick client(ScratchKeyPath());
        EXPECT_FALSE(client.Initialize()) << ovtest::Narrow(c.path);
        EXPECT_FALSE(client.IsBound());
        // Initialize fails in all three cases, so its result cannot tell a refused path from a
        // library that was loaded but could not be bound. GetModuleHandleW can: it reports whether
        // the module is mapped and takes no reference of its own.
        const bool loaded = ::GetModuleHandleW(L"LocresFixture.dll") != nullptr;
        EXPECT_EQ(loaded, c.loaded) << ovtest::Narrow(c.path);
    }
}

TEST_F(MappedLocale, DefaultLibraryPlaceIgnoresTheEnvironment)
{
    // A caller-controlled variable must not choose the library: the platform folder, else the known folder.
    ::SetEnvironmentVariableW(L"CommonProgramFiles", TempDir().c_str());
    // Created after the variable is changed, so a client that read the environment while being
    // constructed would be caught as well.
    Lexpick client;
    wchar_t common[MAX_PATH] = {};
    ASSERT_TRUE(::SHGetSpecialFolderPathW(nullptr, common, CSIDL_PROGRAM_FILES_COMMON, FALSE));
    EXPECT_EQ(client.GetDefaultLexpickPath(), std::wstring(common) + L"\\Orvane\\Platform\\Lexpick.dll");
    {
        // The same client object gives a new answer after each registry change, so the default
        // path has to be worked out on every call and not remembered.
        ScopedMachineValue platform(LocresKeys::kPlatformKey, LocresKeys::kPlatformInstallValue,
                                    std::wstring(L"C:\\Suite\\Platform"));
        EXPECT_EQ(client.GetDefaultLexpickPath(), L"C:\\Suite\\Platform\\Lexpick.dll");
        // Overwrites the value that the previous object set. Both destructors delete the same
        // value at the end of the block; the second finds nothing left to delete, which does no
        // harm.
        ScopedMachineValue relative(LocresKeys::kPlatformKey, LocresKeys::kPlatformInstallValue,
                                    std::wstring(L"Suite\\Platform"));
        // An install folder that is not absolute is passed over, and the known folder is used as
        // if the value were missing.
        EXPECT_EQ(client.GetDefaultLexpickPath(), std::wstring(common) + L"\\Orvane\\Platform\\Lexpick.dll");
    }
    ::SetEnvironmentVariableW(L"CommonProgramFiles", common);
}

TEST_F(MappedLocale, SettingsInOrderAndTheCache)
{
    OverrideLibrary(TempDir() + L"\\Lexpick.dll");
    ScratchLexpick client(ScratchKeyPath());
    client.Initialize();
    {
        // The substitute is tried before the testing value exists, because the testing value would
        // hide it.
        ScopedMachineValue substitute(LocresKeys::kSubstituteKey, L"lcid", std::wstring(L"1040"));
        EXPECT_EQ(client.GetMappedLCID(1), 1040u); // no testing value, no library: the substitute
        ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1036"));
        // Needs a language key not used before: key 1 is already cached as 1040 and would not show
        // the new setting.
        EXPECT_EQ(client.GetMappedLCID(2), 1036u); // the testing value wins
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, LocresKeys::kPublishedKey, LocresKeys::kPublishedValue);
        // The testing value still says 1036 here, so 1040 can come only from the cache. The
        // published value was deleted just above, so finding 1040 there shows that a cached answer
        // is published too.
        EXPECT_EQ(client.GetMappedLCID(1), 1040u);  // cached per language key...
        EXPECT_EQ(loctest::PublishedLcid(), 1040u); // ...and published again
    }
    // The end of the block deleted both earlier values. Key 3 has no cache entry yet, so this
    // setting is really read.
    ScopedMachineValue testingText(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1031"));
    EXPECT_EQ(client.GetMappedLCID(3), 1031u); // decimal text counts too
}

TEST(RtMuiSystem, WineTestProcessIsInteractive)
{
    // The export tests below rely on it: an interactive process starts no session monitor.
    EXPECT_TRUE(MakeDefaultRtMuiSystemAPI()->IsInteractiveProcess());
}

// Locres.dll loaded fresh for each test, so each sees its own process-wide state.
class LocresExports : public ovtest::ScratchTest
{
protected:
    // T must match the export's signature and calling convention exactly; the cast removes every
    // check by the compiler.
    template <typename T> T Bind(const char* name)
    {
        return reinterpret_cast<T>(::GetProcAddress(m_locres.get(), name));
    }
    // Called from the test body and not from SetUp, so that a test can put its machine values in
    // place before Locres.dll is loaded.
    void Load()
    {
        m_locres.reset(::LoadLibraryW((loctest::LocalizationDir() + L"\\Locres.dll").c_str()));
        ASSERT_TRUE(m_locres);
        // Loaded as a data file, the fixture runs no code and resolves no imports, but its
        // resources can still be found through the handle.
        m_fixture.reset(
            ::LoadLibraryExW(loctest::FixtureLibrary().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
        ASSERT_TRUE(m_fixture);
    }
    void Unload() { m_locres.reset(); }
    HMODULE Fixture() const { return m_fixture.get(); }

private:
    // Members are destroyed in reverse order, so Locres.dll is released before the fixture whose
    // resources it reads.
    Tessel::unique_hmodule m_fixture;
    Tessel::unique_hmodule m_locres;
};

using GetMappedLocaleFn = DWORD(WINAPI*)();
using LoadStringFn = int(WINAPI*)(HINSTANCE, UINT, LPWSTR, int, DWORD_PTR);
using LoadStringExFn = int(WINAPI*)(HINSTANCE, UINT, LPWSTR, int, DWORD, DWORD_PTR);
using LoadIconFn = HICON(WINAPI*)(HINSTANCE, LPCWSTR, DWORD_PTR);
using LoadBitmapFn = HBITMAP(WINAPI*)(HINSTANCE, LPCWSTR, DWORD_PTR);

TEST_F(LocresExports, ResourcesComeInTheMappedLanguage)
{
    // 3084 is 0x0C0C: sublanguage 3 above the ten bits of the primary language 0x0C, or 3 * 1024 +
    // 12.
    ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"3084")); // French (Canada)
    Load();
    EXPECT_EQ(Bind<GetMappedLocaleFn>("RtMUIGetMappedLocale")(), 0x0C0Cu);

    wchar_t buffer[32] = {};
    auto loadString = Bind<LoadStringFn>("RtMUILoadString");
    // The result counts characters without the terminating null, so "fr-CA" gives 5.
    EXPECT_EQ(loadString(Fixture(), 1, buffer, 32, 0), 5);
    EXPECT_STREQ(buffer, L"fr-CA");
    // String tables are stored in blocks of 16 ids, each a resource with its own languages. Ids 1,
    // 17, 33 and 49 fall in blocks 1 to 4, so each one can end at a different fallback step.
    loadString(Fixture(), 17, buffer, 32, 0);
    EXPECT_STREQ(buffer, L"fr-FR"); // sibling sublanguage
    loadString(Fixture(), 33, buffer, 32, 0);
    EXPECT_STREQ(buffer, L"neutral");
    loadString(Fixture(), 49, buffer, 32, 0);
    EXPECT_STREQ(buffer, L"en-US");
    // An explicit language with a sort id is cut to its language.
    Bind<LoadStringExFn>("RtMUILoadStringEx")(Fixture(), 49, buffer, 32, 0x00010407, 0);
    // The low word of 0x00010407 is 0x0407, German. The same id gave en-US above, so the explicit
    // language replaces the mapped one for this call.
    EXPECT_STREQ(buffer, L"de-DE");

    // Icon 202 has no fr-CA version and falls back to fr-FR like string 17, while bitmap 101 below
    // exists in fr-CA like string 1. The size of each tells which language was taken.
    HICON icon = Bind<LoadIconFn>("RtMUILoadIcon")(Fixture(), MAKEINTRESOURCEW(202), 0);
    EXPECT_EQ(loctest::IconSize(icon), 20); // fr-FR
    ::DestroyIcon(icon);
    HBITMAP bitmap = Bind<LoadBitmapFn>("RtMUILoadBitmap")(Fixture(), MAKEINTRESOURCEW(101), 0);
    EXPECT_EQ(loctest::BitmapSize(bitmap).cx, 3); // fr-CA
    ::DeleteObject(bitmap);
}

TEST_F(LocresExports, NullBufferGives87)
{
    Load();
    ::SetLastError(0);
    // A missing string also returns 0, so the error code is what marks the bad argument. It is
    // cleared before each call so that an older error cannot satisfy the check.
    EXPECT_EQ(Bind<LoadStringFn>("RtMUILoadString")(Fixture(), 1, nullptr, 32, 0), 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    ::SetLastError(0);
    EXPECT_EQ(Bind<LoadStringExFn>("RtMUILoadStringEx")(Fixture(), 1, nullptr, 32, 1033, 0), 0);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(LocresExports, UnloadingKeepsThePublishedLanguage)
{
    ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1036"));
    Load();
    EXPECT_EQ(Bind<GetMappedLocaleFn>("RtMUIGetMappedLocale")(), 1036u);
    Unload();
    // A null handle shows that the last reference is gone and the DLL has really been unloaded
    // before the published value is read.
    EXPECT_EQ(::GetModuleHandleW(L"Locres.dll"), nullptr);
    EXPECT_EQ(loctest::PublishedLcid(), 1036u);
}

} // namespace
