// Finding and binding the utility library: the order of the places, the version folders, the trust check
// and the already-loaded copy, the administrator's write-back, and the stand-in's answers.
#include "uihost/helpers/OvUtil.h"

#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <cwchar>
#include <string>
#include <vector>

namespace
{

bool g_administrator = false;
// Takes no argument, so the answer has to come from the global flag; SetUp sets it back to false
// so that no test inherits another's administrator.
bool IsAdministrator()
{
    return g_administrator;
}

std::wstring StandIn(bool signedCopy)
{
    return ovtest::BuildDir() +
           (signedCopy ? L"\\standins\\ovutil\\OvUtil.dll" : L"\\standins\\ovutil\\unsigned\\OvUtil.dll");
}

std::wstring ModulePath(HMODULE module)
{
    // A path longer than MAX_PATH would be cut here; a failed call leaves the text empty.
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

class OvUtilTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        g_administrator = false;
        m_exe = Folder(L"exe");
        m_recorded = Folder(L"recorded");
        m_platform = Folder(L"platform");
        // Needs "platform" to exist already, because Folder creates a single level.
        m_versions = Folder(L"platform\\ovutil");
        // The folder strings are members that stay unchanged after this, so the pointers taken
        // from them remain valid for the whole test.
        m_places.executableFolder = m_exe.c_str();
        m_places.settingsRoot = HKEY_CURRENT_USER;
        m_places.settingsKey = ScratchKeyPath().c_str();
        m_places.commonFilesDir = m_platform.c_str();
        m_places.isAdministrator = IsAdministrator;
    }
    std::wstring Folder(const std::wstring& name)
    {
        // The result of the creation is not checked, so asking for a folder that exists simply
        // gives its path again. A nested folder needs its parent made first.
        const std::wstring path = TempDir() + L"\\" + name;
        ::CreateDirectoryW(path.c_str(), nullptr);
        return path;
    }
    // A copy of the stand-in in `folder`; its path.
    static std::wstring Place(const std::wstring& folder, bool signedCopy = true)
    {
        const std::wstring path = folder + L"\\OvUtil.dll";
        // FALSE lets the copy replace an existing file, which is how a test turns a signed copy
        // into an unsigned one in the same place.
        EXPECT_TRUE(::CopyFileW(StandIn(signedCopy).c_str(), path.c_str(), FALSE)) << ovtest::Narrow(path);
        return path;
    }
    // Stores the text as given, so that a missing or relative folder can be planted as well. The
    // byte count includes the terminator.
    void Record(const std::wstring& folder)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"ovutil64_install_dir",
                                    REG_SZ, folder.c_str(),
                                    static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    }
    std::wstring Recorded()
    {
        wchar_t text[MAX_PATH] = {};
        DWORD bytes = sizeof(text);
        DWORD type = 0;
        if (ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"ovutil64_install_dir",
                                    &type, text, &bytes, ProtectedReg::kView64) != ERROR_SUCCESS)
        {
            return L"<none>";
        }
        return text;
    }
    // Where a fresh binding loads from; empty when it finds nothing.
    std::wstring LoadedFrom(DWORD expected = ERROR_SUCCESS)
    {
        // The binding lives only for this call, and its path is read before it ends. Each call
        // therefore searches afresh with whatever files and values exist by then.
        COvUtil util;
        EXPECT_EQ(expected, util.Initialize(m_places));
        return util.Module() != nullptr ? ModulePath(util.Module()) : std::wstring();
    }

    std::wstring m_exe;
    std::wstring m_recorded;
    std::wstring m_platform;
    std::wstring m_versions;
    COvUtilPlaces m_places;
};

} // namespace

TEST_F(OvUtilTest, PlacesAreTriedInOrder)
{
    // Copies are added from the last place to the first, and each new one must win over those
    // already there. Read backwards, the order is: beside the program, the recorded folder, the
    // highest version folder, the platform folder itself.
    const std::wstring platform = Place(m_platform);
    EXPECT_EQ(platform, LoadedFrom());
    const std::wstring version = Place(Folder(L"platform\\ovutil\\2,0,0,0"));
    EXPECT_EQ(version, LoadedFrom());
    const std::wstring recorded = Place(m_recorded);
    Record(m_recorded);
    EXPECT_EQ(recorded, LoadedFrom());
    const std::wstring beside = Place(m_exe);
    EXPECT_EQ(beside, LoadedFrom());
}

TEST_F(OvUtilTest, StaleRelativeOrUntrustedPlacesArePassedOver)
{
    const std::wstring version = Place(Folder(L"platform\\ovutil\\1,0,0,0"));
    // The recorded folder does not exist, so the search goes on to the version folders instead of
    // failing.
    Record(TempDir() + L"\\gone");
    EXPECT_EQ(version, LoadedFrom());
    Record(L"recorded"); // relative: never resolved against the current folder
    // A signed copy really is at "recorded" under the temporary folder, which becomes the current
    // folder below. Resolving the relative value would thus find a loadable library, and the check
    // would notice.
    const std::wstring current = Place(m_recorded);
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ::SetCurrentDirectoryW(TempDir().c_str());
    EXPECT_EQ(version, LoadedFrom());
    ::SetCurrentDirectoryW(previous);
    // An unsigned copy beside the program and in the recorded folder is never loaded.
    Place(m_exe, false);
    // Overwrites the signed copy placed above.
    Place(m_recorded, false);
    Record(m_recorded);
    EXPECT_EQ(version, LoadedFrom());
    // Looks the full path up among the loaded modules: the refused copy must not have stayed in
    // the process.
    EXPECT_EQ(nullptr, ::GetModuleHandleW((m_exe + L"\\OvUtil.dll").c_str()));
}

TEST_F(OvUtilTest, NothingFoundLeavesEveryPointerNull)
{
    COvUtil util;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), util.Initialize(m_places));
    EXPECT_EQ(nullptr, util.Module());
    EXPECT_EQ(nullptr, util.OvIsNTAdmin);
    EXPECT_EQ(nullptr, util.OvCreateProcess2W);
    // Goes through the whole table by index, so pointers without a check of their own above are
    // covered too.
    for (size_t i = 0; i < COvUtil::kExportCount; ++i)
    {
        EXPECT_EQ(nullptr, util.Export(i)) << COvUtil::kExportNames[i];
    }
    // No platform folder known at all.
    m_places.commonFilesDir = L"";
    // With an empty platform folder, nothing beside the program and nothing recorded, there is no
    // place left, and the error is the same as for a search without a match.
    COvUtil none;
    EXPECT_EQ(static_cast<DWORD>(ERROR_MOD_NOT_FOUND), none.Initialize(m_places));
}

TEST_F(OvUtilTest, OnlyAnAdministratorRecordsTheVersionFolder)
{
    const std::wstring folder = Folder(L"platform\\ovutil\\2,0,0,0");
    Place(folder);
    EXPECT_EQ(folder + L"\\OvUtil.dll", LoadedFrom());
    // The search without administrator rights found the library but left the registry alone.
    EXPECT_EQ(L"<none>", Recorded());

    g_administrator = true;
    EXPECT_EQ(folder + L"\\OvUtil.dll", LoadedFrom());
    // What is written back is the folder, without the file name.
    EXPECT_EQ(folder, Recorded());
    // The next search starts at the recorded folder, even when a newer version has come since.
    Place(Folder(L"platform\\ovutil\\3,0,0,0"));
    EXPECT_EQ(folder + L"\\OvUtil.dll", LoadedFrom());
}

// A recorded folder whose name lies outside the ANSI code page is loaded from as recorded: otherwise every
// start would search the version folders and write the value back again.
TEST_F(OvUtilTest, ARecordedFolderBeyondTheAnsiCodePageIsUsed)
{
    // The parent has to be made first, since Folder creates one level at a time.
    Folder(L"\u4e2d\u6587");
    const std::wstring recorded = Folder(L"\u4e2d\u6587\\\u00e9t\u00e9");
    Place(recorded);
    Record(recorded);
    const std::wstring version = Folder(L"platform\\ovutil\\2,0,0,0");
    Place(version);
    // Bait, together with the version folder: if the recorded folder were passed over, 2,0,0,0
    // would be loaded and, for an administrator, written over the recorded value, so both checks
    // below would fail.
    g_administrator = true;
    EXPECT_EQ(recorded + L"\\OvUtil.dll", LoadedFrom());
    EXPECT_EQ(recorded, Recorded());
}

TEST_F(OvUtilTest, HighestVersionFolder)
{
    struct Case
    {
        std::vector<const wchar_t*> folders;
        std::vector<const wchar_t*> files;
        const wchar_t* expected; // null: none
    };
    // The four parts compare as numbers from left to right. 1,2,3,10 beats 1,2,3,4 although "4"
    // sorts after "10" as text, and 1,2,2,99 loses at the third part whatever its fourth.
    // 4294967295 must beat 7, which it would not as a signed 32-bit number.
    const Case cases[] = {
        {{L"10,0,0,0", L"9,9,9,9"}, {}, L"10,0,0,0"},
        {{L"1,2,3,4", L"1,2,3,10", L"1,2,2,99"}, {}, L"1,2,3,10"},
        {{L"1,2,3", L"1,2,3,x", L"0,0,0,1"}, {}, L"0,0,0,1"},
        {{L"4294967295,0,0,0", L"7,0,0,0"}, {}, L"4294967295,0,0,0"},
        {{L"1,0,0,0"}, {L"5,0,0,0"}, L"1,0,0,0"}, // a file is no folder
        {{L"a,b,c,d", L"1.2.3.4"}, {}, nullptr},
        // Digits only: no sign, no blank, nothing after the fourth number, and no number past 32 bits.
        {{L"-1,0,0,0", L"10,0,0,0"}, {}, L"10,0,0,0"},
        {{L"+5,0,0,0", L"4,0,0,0"}, {}, L"4,0,0,0"},
        {{L"7, 0,0,0", L"2,0,0,0"}, {}, L"2,0,0,0"},
        {{L"1,2,3,4x", L"1,0,0,0"}, {}, L"1,0,0,0"},
        {{L"4294967296,0,0,0", L"3,0,0,0"}, {}, L"3,0,0,0"},
        {{L"1,99999999999999999999,0,0", L"1,0,0,5"}, {}, L"1,0,0,5"},
        {{L"0,0,0,-0", L"-1,-1,-1,-1"}, {}, nullptr},
        {{}, {}, nullptr},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        // The counter moves on here, so a failure message shows one more than the folder's number:
        // the first row uses "case0" and reports 1.
        const std::wstring root = Folder(L"case" + std::to_wstring(n++));
        for (const wchar_t* name : c.folders)
        {
            ASSERT_TRUE(::CreateDirectoryW((root + L"\\" + name).c_str(), nullptr));
        }
        for (const wchar_t* name : c.files)
        {
            // The handle closes at the end of each pass, before the search looks at the folder.
            Tessel::unique_hfile file(::CreateFileW((root + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr,
                                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file);
        }
        wchar_t out[MAX_PATH] = {};
        const bool found = GetHighestVersionFolder(root.c_str(), out, MAX_PATH);
        EXPECT_EQ(c.expected != nullptr, found) << n;
        if (c.expected != nullptr)
        {
            EXPECT_EQ(root + L"\\" + c.expected, std::wstring(out)) << n;
        }
    }
    wchar_t small[8] = {};
    // "case0" still holds 10,0,0,0 from the first row, so a version is there to be found. That
    // name alone has eight characters and leaves no room for a terminator, so the failure comes
    // from the buffer.
    const std::wstring root = Folder(L"case0");
    EXPECT_FALSE(GetHighestVersionFolder(root.c_str(), small, 8));
    EXPECT_FALSE(GetHighestVersionFolder(nullptr, small, 8));
    EXPECT_FALSE(GetHighestVersionFolder(L"", small, 8));
    EXPECT_FALSE(GetHighestVersionFolder(root.c_str(), nullptr, 8));
}

// Equal versions: the first one found stays; a folder with any further attribute is not a candidate.
TEST_F(OvUtilTest, EqualVersionsAndMarkedFolders)
{
    const std::wstring root = Folder(L"equal");
    Folder(L"equal\\1,2,3,4");
    Folder(L"equal\\01,2,3,4");
    WIN32_FIND_DATAW entry{};
    std::wstring first;
    {
        // Which of the two equal folders is listed first depends on the file system, so the test
        // asks with a four-part pattern and expects that same one back.
        Tessel::unique_hfind find(::FindFirstFileW((root + L"\\*,*,*,*").c_str(), &entry));
        ASSERT_TRUE(find);
        first = entry.cFileName;
    }
    wchar_t out[MAX_PATH] = {};
    ASSERT_TRUE(GetHighestVersionFolder(root.c_str(), out, MAX_PATH));
    EXPECT_EQ(root + L"\\" + first, std::wstring(out));

    const std::wstring marked = Folder(L"marked");
    Folder(L"marked\\1,0,0,0");
    // (Wine keeps no read-only or archive mark on a folder; these it keeps.)
    for (DWORD attribute : {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM})
    {
        // Were the attribute ignored, 9,0,0,0 would win over 1,0,0,0.
        const std::wstring newer = marked + L"\\9,0,0,0";
        ASSERT_TRUE(::CreateDirectoryW(newer.c_str(), nullptr));
        ASSERT_TRUE(::SetFileAttributesW(newer.c_str(), attribute | FILE_ATTRIBUTE_DIRECTORY));
        // If the mark did not stick, the folder would be an ordinary candidate and the check below
        // would fail for a misleading reason; this names the real one.
        if (::GetFileAttributesW(newer.c_str()) != (attribute | FILE_ATTRIBUTE_DIRECTORY))
        {
            ADD_FAILURE() << "the file system did not keep attribute " << attribute;
        }
        ASSERT_TRUE(GetHighestVersionFolder(marked.c_str(), out, MAX_PATH));
        EXPECT_EQ(marked + L"\\1,0,0,0", std::wstring(out)) << attribute;
        ::SetFileAttributesW(newer.c_str(), FILE_ATTRIBUTE_DIRECTORY);
        // Removed so that the next attribute can create the same folder again.
        ASSERT_TRUE(::RemoveDirectoryW(newer.c_str()));
    }
}

TEST_F(OvUtilTest, ACopyAlreadyLoadedFromThatPathIsTakenAsItIs)
{
    const std::wstring loadedFolder = Folder(L"loaded");
    const std::wstring path = Place(loadedFolder, false);
    Tessel::unique_hmodule loaded(::LoadLibraryExW(path.c_str(), nullptr, 0)); // unchecked on purpose
    ASSERT_TRUE(loaded);
    {
        // The block ends both bindings before the loaded module is looked up again; while they
        // lived, their reference could hide that ours had been given away.
        COvUtil util;
        EXPECT_EQ(0u, util.LoadFromFolder(loadedFolder.c_str()));
        EXPECT_EQ(loaded.get(), util.Module());
        // Another unsigned copy that is not loaded is checked, and refused.
        const std::wstring other = Folder(L"other");
        Place(other, false);
        COvUtil refused;
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), refused.LoadFromFolder(other.c_str()));
        EXPECT_EQ(nullptr, refused.Module());
    }
    // The binding held a reference of its own: ours is still good.
    EXPECT_EQ(loaded.get(), ::GetModuleHandleW(path.c_str()));

    COvUtil util;
    // A relative folder is refused as a bad path even though "loaded" exists under the temporary
    // folder; an absolute folder without the library gives a different error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), util.LoadFromFolder(L"loaded"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), util.LoadFromFolder(m_exe.c_str()));
}

TEST_F(OvUtilTest, BindsWhatTheLibraryOffersAndItAnswersFromTheMachine)
{
    Place(m_exe);
    COvUtil util;
    ASSERT_EQ(0u, util.Initialize(m_places));
    ASSERT_NE(nullptr, util.OvLoadLibraryW);
    ASSERT_NE(nullptr, util.OvCreateProcessW);
    ASSERT_NE(nullptr, util.OvCreateProcess2W);
    ASSERT_NE(nullptr, util.OvIsNTAdmin);
    ASSERT_NE(nullptr, util.OvGetApplicationDataDirectory);
    ASSERT_NE(nullptr, util.OvIsIdleMode);
    EXPECT_EQ(nullptr, util.Export(0)) << "a name the library lacks stays null";
    // The named member and the table entry must be the same function. The fixed indexes 0 and 8
    // tie this test to the order of kExportNames.
    EXPECT_EQ(reinterpret_cast<FARPROC>(util.OvIsNTAdmin), util.Export(8));

    wchar_t folder[MAX_PATH] = {};
    ASSERT_EQ(0u, util.OvGetApplicationDataDirectory(L"TLX", folder));
    const std::wstring text = folder;
    // Guards the subtraction below: with a shorter text, size() - 11 would wrap round and substr
    // would throw. The expected ending has exactly 11 characters: 1 + 6 + 1 + 3.
    ASSERT_GT(text.size(), 11u);
    EXPECT_EQ(L"\\Orvane\\TLX", text.substr(text.size() - 11));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              util.OvGetApplicationDataDirectory(L"..\\x", folder));

    const wchar_t* key = L"Software\\Orvane\\Standins\\OvUtil";
    // The library stays bound while the value changes, so the second round also shows that the
    // answer is read at each call and not kept from the first.
    for (DWORD scripted : {0u, 1u})
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, key, L"IsNTAdmin", REG_DWORD, &scripted, 4));
        // Starts at a value that neither round expects, so a call that leaves it unwritten is
        // noticed.
        int answer = 7;
        EXPECT_EQ(scripted != 0, util.OvIsNTAdmin(&answer) != FALSE);
        EXPECT_EQ(static_cast<int>(scripted), answer);
    }
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
}
