// Version resources read from the test library the build makes, and from the System folder's kernel32.dll.
#include "core/FileUtils.h"

#include "TestSupport.h"
#include "CoreTestSupport.h"

#include <knownfolders.h>

#include <cwctype>
#include <string>

namespace
{

std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return s;
}

std::wstring SystemFolder()
{
    wchar_t path[MAX_PATH] = {};
    ::GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

class VersionInfoTest : public ovtest::ScratchTest
{
protected:
    // A copy of the test library under `name` in the scratch folder.
    std::wstring PlantFixture(const std::wstring& name)
    {
        const std::wstring path = TempDir() + L"\\" + name;
        EXPECT_TRUE(::CopyFileW(ovtest::FixtureLibrary().c_str(), path.c_str(), FALSE)) << ::GetLastError();
        return path;
    }
};

} // namespace

TEST(FileVersionInfo, ReadsStringsOfTheFirstLanguageThatHasThem)
{
    Tessel::FileVersionInfo info;
    ASSERT_TRUE(info.Load(ovtest::FixtureLibrary().c_str()));
    EXPECT_EQ(L"1.2.3.4", info.QueryValue(L"FileVersion")); // the first language wins
    EXPECT_EQ(L"6.1.7601.17514", info.QueryValue(L"ProductVersion"));
    EXPECT_EQ(L"Version resource test library", info.QueryValue(L"FileDescription"));
    EXPECT_EQ(L"only in the second language", info.QueryValue(L"Comments"));
    EXPECT_EQ(L"", info.QueryValue(L"CompanyName"));
    EXPECT_EQ(L"", info.QueryValue(nullptr));
}

TEST(FileVersionInfo, SecondLoadKeepsTheFirstFile)
{
    Tessel::FileVersionInfo info;
    ASSERT_TRUE(info.Load(ovtest::FixtureLibrary().c_str()));
    EXPECT_FALSE(info.Load((SystemFolder() + L"\\kernel32.dll").c_str()));
    EXPECT_EQ(L"1.2.3.4", info.QueryValue(L"FileVersion"));
}

TEST_F(VersionInfoTest, FileWithoutVersionAnswersNothing)
{
    const std::wstring text = TempDir() + L"\\plain.txt";
    {
        Tessel::unique_hfile file(::CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
    }
    Tessel::FileVersionInfo notLoaded;
    EXPECT_EQ(L"", notLoaded.QueryValue(L"FileVersion"));
    for (const std::wstring& path : {text, TempDir() + L"\\missing.dll", std::wstring()})
    {
        Tessel::FileVersionInfo info;
        EXPECT_FALSE(info.Load(path.c_str())) << ovtest::Narrow(path);
        EXPECT_EQ(L"", info.QueryValue(L"FileVersion"));
        // A failed load leaves the object free to load another file.
        EXPECT_TRUE(info.Load(ovtest::FixtureLibrary().c_str()));
    }
}

// Wine answers for its own built-in libraries by file name wherever the file lies, so the planted copies
// below carry the test library's own name; kernel32.dll is read only from the real System folder.
TEST_F(VersionInfoTest, SystemFileComesFromTheSystemFolderWhateverTheCurrentDirectory)
{
    PlantFixture(L"version.dll");
    ovtest::CurrentDirectoryGuard guard;
    ASSERT_TRUE(::SetCurrentDirectoryW(TempDir().c_str()));

    Tessel::FileVersionInfo direct;
    ASSERT_TRUE(direct.Load((SystemFolder() + L"\\version.dll").c_str()));
    const std::wstring expected = direct.QueryValue(L"FileVersion");
    ASSERT_NE(L"", expected);
    ASSERT_NE(L"1.2.3.4", expected); // the planted copy would answer this

    Tessel::SystemFileVersionInfo info;
    EXPECT_EQ(Lower(SystemFolder() + L"\\"), Lower(info.GetSystemFolder()));
    ASSERT_TRUE(info.Load(L"version.dll"));
    EXPECT_EQ(expected, info.QueryValue(L"FileVersion"));

    Tessel::SystemFileVersionInfo kernel;
    ASSERT_TRUE(kernel.Load(L"kernel32.dll"));
    EXPECT_NE(L"", kernel.QueryValue(L"ProductVersion"));
}

TEST_F(VersionInfoTest, SystemFolderComesFromTheShellFolderObjectAndIsKept)
{
    PlantFixture(L"VersionFixture.dll");
    auto folders = std::make_shared<ovtest::FakeShellFolders>();
    folders->folder = TempDir();
    Tessel::SystemFileVersionInfo info(folders);
    ASSERT_TRUE(info.Load(L"VersionFixture.dll"));
    EXPECT_EQ(L"6.1.7601.17514", info.QueryValue(L"ProductVersion"));
    EXPECT_EQ(TempDir() + L"\\", info.GetSystemFolder());
    EXPECT_EQ(1, folders->calls);
    EXPECT_TRUE(IsEqualGUID(FOLDERID_System, folders->lastFolderId));
    EXPECT_EQ(0u, folders->lastFlags);
}

TEST_F(VersionInfoTest, WithoutASystemFolderTheVersionIsUnknown)
{
    // A library at the root of the current drive is what "\" + name would find.
    ovtest::CurrentDirectoryGuard guard;
    ASSERT_TRUE(::SetCurrentDirectoryW(TempDir().c_str()));
    const wchar_t root[4] = {TempDir()[0], L':', L'\\', L'\0'};
    const std::wstring decoy = std::wstring(root) + L"VersionFixture.dll";
    ASSERT_TRUE(::CopyFileW(ovtest::FixtureLibrary().c_str(), decoy.c_str(), TRUE))
        << "error " << ::GetLastError();
    struct RemoveDecoy
    {
        const std::wstring& path;
        ~RemoveDecoy() { ::DeleteFileW(path.c_str()); }
    } removeDecoy{decoy};
    Tessel::FileVersionInfo decoyInfo;
    ASSERT_TRUE(decoyInfo.Load(L"\\VersionFixture.dll")) << "the decoy is not where a bare root path leads";

    for (HRESULT failure : {E_FAIL, S_OK /* success but no path */})
    {
        auto folders = std::make_shared<ovtest::FakeShellFolders>();
        folders->result = failure;
        Tessel::SystemFileVersionInfo info(folders);
        EXPECT_EQ(L"", info.GetSystemFolder());
        EXPECT_FALSE(info.Load(L"VersionFixture.dll"));
        EXPECT_EQ(L"", info.QueryValue(L"ProductVersion"));
        EXPECT_EQ(2, folders->calls); // a failure is not kept: asked again

        // Once the folder can be found, the same object loads.
        PlantFixture(L"VersionFixture.dll");
        folders->result = S_OK;
        folders->folder = TempDir();
        EXPECT_TRUE(info.Load(L"VersionFixture.dll"));
        EXPECT_EQ(L"1.2.3.4", info.QueryValue(L"FileVersion"));
    }
}
