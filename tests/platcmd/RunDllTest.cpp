// "/rundll" in this process: the library stays held from its check to its load, so a replacement attempted
// in between fails and the library checked is the one that runs; a library without the export is freed.
#include "PlatcmdTestSupport.h"
#include "TestSupport.h"

#include "platcmd/Commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using platcmdtest::FileExists;
using platcmdtest::LogDelta;
using platcmdtest::StandinDir;

namespace
{

class RunDllTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        m_library = TempDir() + L"\\RunFunctionMarker.dll";
        ASSERT_TRUE(::CopyFileW((StandinDir(L"runfunction") + L"\\RunFunctionMarker.dll").c_str(),
                                m_library.c_str(), FALSE));
        m_unsignedTwin = StandinDir(L"runfunction") + L"\\unsigned\\RunFunctionMarker.dll";
    }
    std::vector<std::wstring> Args(const std::wstring& library) const
    {
        return {L"Stagehand.exe", L"/rundll", library};
    }

    std::wstring m_library;
    std::wstring m_unsignedTwin;
};

} // namespace

TEST_F(RunDllTest, AReplacementBetweenValidationAndLoadFails)
{
    struct Attempt
    {
        const char* name;
        bool succeeded;
        DWORD error;
    };
    std::vector<Attempt> attempts;
    const auto record = [&attempts](const char* name, bool succeeded) {
        attempts.push_back({name, succeeded, succeeded ? 0 : ::GetLastError()});
    };
    const RunDllCheckpoint replace = [&](const std::wstring& path)
    {
        record("overwrite by copy", ::CopyFileW(m_unsignedTwin.c_str(), path.c_str(), FALSE) != FALSE);
        record("replace by move", ::MoveFileExW(m_unsignedTwin.c_str(), path.c_str(),
                                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED) != FALSE);
        record("delete", ::DeleteFileW(path.c_str()) != FALSE);
        record("rename away", ::MoveFileW(path.c_str(), (path + L".old").c_str()) != FALSE);
        HANDLE writer = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
        record("open for writing", writer != INVALID_HANDLE_VALUE);
        if (writer != INVALID_HANDLE_VALUE)
        {
            ::CloseHandle(writer);
        }
    };
    EXPECT_EQ(0u, RunDllFunction(Args(m_library), replace));
    ASSERT_EQ(5u, attempts.size());
    for (const Attempt& attempt : attempts)
    {
        EXPECT_FALSE(attempt.succeeded) << attempt.name;
        EXPECT_TRUE(attempt.error == ERROR_SHARING_VIOLATION || attempt.error == ERROR_ACCESS_DENIED)
            << attempt.name << ": " << attempt.error;
    }
    // The library checked ran (the unsigned twin beside its own folder never did), and it was freed.
    EXPECT_EQ(std::to_string(::GetCurrentProcessId()), platcmdtest::ReadNarrowFile(m_library + L".ran"));
    EXPECT_FALSE(FileExists(m_unsignedTwin + L".ran"));
    EXPECT_EQ(nullptr, ::GetModuleHandleW(m_library.c_str()));
    // The same replacement of a copy that nothing holds goes through: the attempts above were real.
    const std::wstring control = TempDir() + L"\\Control.dll";
    ASSERT_TRUE(::CopyFileW(m_library.c_str(), control.c_str(), FALSE));
    EXPECT_TRUE(::CopyFileW(m_unsignedTwin.c_str(), control.c_str(), FALSE)) << ::GetLastError();
    EXPECT_TRUE(::DeleteFileW(control.c_str())) << ::GetLastError();
}

TEST_F(RunDllTest, TheFoldersAboveTheLibraryCannotBeSwappedBetweenCheckAndLoad)
{
    // outer\inner\RunFunctionMarker.dll is signed; decoy\inner\RunFunctionMarker.dll is the unsigned twin.
    // Renaming either folder on the library's path and moving the decoy's in its place would point the
    // path that was checked at the unsigned library.
    const std::wstring outer = TempDir() + L"\\outer";
    const std::wstring inner = outer + L"\\inner";
    const std::wstring decoy = TempDir() + L"\\decoy";
    ASSERT_TRUE(::CreateDirectoryW(outer.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(inner.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(decoy.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((decoy + L"\\inner").c_str(), nullptr));
    const std::wstring library = inner + L"\\RunFunctionMarker.dll";
    ASSERT_TRUE(::CopyFileW(m_library.c_str(), library.c_str(), FALSE));
    ASSERT_TRUE(
        ::CopyFileW(m_unsignedTwin.c_str(), (decoy + L"\\inner\\RunFunctionMarker.dll").c_str(), FALSE));

    struct Attempt
    {
        std::wstring folder;
        bool renamed;
        DWORD error;
    };
    std::vector<Attempt> attempts;
    const RunDllCheckpoint swap = [&](const std::wstring&)
    {
        const std::pair<std::wstring, std::wstring> swaps[] = {{inner, decoy + L"\\inner"}, {outer, decoy}};
        for (const auto& folderAndDecoy : swaps)
        {
            const std::wstring& folder = folderAndDecoy.first;
            const bool renamed = ::MoveFileW(folder.c_str(), (folder + L".old").c_str()) != FALSE;
            attempts.push_back({folder, renamed, renamed ? 0 : ::GetLastError()});
            if (renamed)
            {
                ::MoveFileW(folderAndDecoy.second.c_str(), folder.c_str());
            }
        }
    };
    EXPECT_EQ(0u, RunDllFunction(Args(library), swap));
    ASSERT_EQ(2u, attempts.size());
    for (const Attempt& attempt : attempts)
    {
        EXPECT_FALSE(attempt.renamed) << ovtest::Narrow(attempt.folder) << " was renamed";
        EXPECT_TRUE(attempt.error == ERROR_SHARING_VIOLATION || attempt.error == ERROR_ACCESS_DENIED)
            << ovtest::Narrow(attempt.folder) << ": " << attempt.error;
    }
    // The library checked ran from where it was checked; the decoy never did.
    EXPECT_EQ(std::to_string(::GetCurrentProcessId()), platcmdtest::ReadNarrowFile(library + L".ran"));
    EXPECT_TRUE(FileExists(decoy + L"\\inner\\RunFunctionMarker.dll"));
    EXPECT_FALSE(FileExists(decoy + L"\\inner\\RunFunctionMarker.dll.ran"));
    // Once it has run the folders are free again.
    EXPECT_TRUE(::MoveFileW(outer.c_str(), (outer + L".old").c_str())) << ::GetLastError();
}

TEST_F(RunDllTest, ALibraryWithoutTheExportIsLoggedAndFreed)
{
    const std::wstring missing = StandinDir(L"runfunction") + L"\\RunFunctionMissing.dll";
    LogDelta log;
    EXPECT_EQ(static_cast<DWORD>(ERROR_PROC_NOT_FOUND), RunDllFunction(Args(missing)));
    EXPECT_EQ(1u, log.Added(L"Unable to find exported function RunFunction in " + missing));
    EXPECT_EQ(nullptr, ::GetModuleHandleW(missing.c_str())) << "the library stayed loaded";
}

TEST_F(RunDllTest, TheLoadedModuleMustBeTheFileChecked)
{
    // A signed file named like a system library: the loader answers with the system's own module, which
    // is not the file that passed the check, so nothing of it runs.
    const std::wstring lookalike = TempDir() + L"\\kernel32.dll";
    ASSERT_TRUE(::CopyFileW(m_library.c_str(), lookalike.c_str(), FALSE));
    LogDelta log;
    EXPECT_EQ(kExitNotTheFileChecked, RunDllFunction(Args(lookalike)));
    EXPECT_EQ(1u, log.Added(L"is not the library " + lookalike));
    EXPECT_FALSE(FileExists(lookalike + L".ran"));
}
