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
