// Stagehand.exe as its callers start it: the command-line table, "/rundll", "/triggerts",
// "/uninstallcleanup", "/stopservices" and their exit codes, each run bounded to 30 s. The program's log
// goes to its text file while these tests run ("Logging Mechanism" 1, restored afterwards).
#include "PlatcmdTestSupport.h"
#include "TestSupport.h"

#include "core/ObfuscatedRegKey.h"
#include "core/UniqueHandle.h"
#include "platcmd/Commands.h"
#include "platcmd/ServiceStop.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <string>

using platcmdtest::FileExists;
using platcmdtest::RunStagehand;
using platcmdtest::StagehandResult;
using platcmdtest::StandinDir;

namespace
{

// Both keys are opened under HKEY_LOCAL_MACHINE, so the tests need the right to write there.
const wchar_t kLoggingKey[] = L"SOFTWARE\\Orvane\\Logging";
const wchar_t kSharedPackages[] = L"SOFTWARE\\Orvane\\SharedPackages";

// A run of the library is recognised by a file at this path with ".ran" appended. The fixture
// deletes that file around each test, and the tests look for it after a run.
std::wstring Marker()
{
    return StandinDir(L"runfunction") + L"\\RunFunctionMarker.dll";
}

// Relative to HKEY_LOCAL_MACHINE. StringFromGUID2 writes the braces itself, and its 38 characters
// and terminator fit well within the 64.
std::wstring ClassKey()
{
    wchar_t text[64] = {};
    ::StringFromGUID2(CLSID_OvServiceStop, text, 64);
    return std::wstring(L"Software\\Classes\\CLSID\\") + text;
}

// Keeps two kinds of state: the logging value, changed once for the suite and put back at its end,
// and the library's ".ran" file, cleared for each test.
class StagehandTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        Tessel::CObfuscatedRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, kLoggingKey));
        // The old value must be read before the 1 is written, or teardown would restore the 1. A
        // failed read counts as "not there".
        s_hadMechanism = key.QueryDWORDValue(L"Logging Mechanism", s_mechanism) == ERROR_SUCCESS;
        ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Logging Mechanism", 1));
    }
    static void TearDownTestSuite()
    {
        Tessel::CObfuscatedRegKey key;
        // Opened, not created: if the key has gone, there is nothing to restore and teardown does
        // not bring it back.
        if (key.Open(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        {
            if (s_hadMechanism)
            {
                key.SetDWORDValue(L"Logging Mechanism", s_mechanism);
            }
            else
            {
                // A value that was absent is deleted again and not written as 0, so the program
                // finds the registry as it was.
                key.DeleteValue(L"Logging Mechanism");
            }
        }
    }
    // Also cleared before the test, since a file left by an aborted run would look like a library
    // that ran. A missing file makes the delete fail, which does not matter.
    void SetUp() override { ::DeleteFileW((Marker() + L".ran").c_str()); }
    void TearDown() override { ::DeleteFileW((Marker() + L".ran").c_str()); }

    static bool s_hadMechanism;
    static DWORD s_mechanism;
};

bool StagehandTest::s_hadMechanism = false;
DWORD StagehandTest::s_mechanism = 0;

// Shared packages present or not, for the uninstall clean-up.
void SharedPackage(const wchar_t* name, bool present)
{
    const std::wstring key = std::wstring(kSharedPackages) + L"\\" + name;
    if (present)
    {
        // The key's existence is what counts, so no value is written and the handle closes with
        // this block. An existing key is simply opened, so asking for the same package twice does
        // no harm.
        Tessel::unique_hkey created;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, created.put(), nullptr));
    }
    else
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    }
}

} // namespace

TEST_F(StagehandTest, CommandLinesAgainstEffectAndLogLine)
{
    // No "/uninstallcleanup" below may start anything: a shared package remains.
    SharedPackage(L"PLATFORMSERVICE", true);
    const std::wstring marker = Marker();
    struct Case
    {
        std::wstring arguments;
        DWORD exitCode;
        std::wstring logLine;   // present in the run's log
        std::wstring notLogged; // absent from it (empty: no check)
        bool ran;               // RunFunction ran
    };
    // The rows vary one thing at a time. Options match in any letter case, but as whole words
    // ("/rundllx" is unknown) and in first place ("x /rundll" is unknown, and "/uninstallcleanup
    // /rundll" does the clean-up alone). A "/rundll" inside a quoted path is no option. The two
    // logon-task options share a prefix, so the shorter one is told apart by the line end that
    // follows it in the log.
    const Case cases[] = {
        {L"/RUNDLL \"" + marker + L"\"", 0, L"Stagehand /rundll, command line options are /RUNDLL", L"",
         true},
        {L"/RunDll", ERROR_BAD_ARGUMENTS, L"/rundll - no Dll argument specified.", L"", false},
        {L"/rundllx \"" + marker + L"\"", kExitUnknownOption, L"Unrecognized command options are /rundllx",
         L"Stagehand /rundll", false},
        {L"x /rundll \"" + marker + L"\"", kExitUnknownOption, L"Unrecognized command options are x /rundll",
         L"Stagehand /rundll", false},
        {L"\"C:\\tools/rundll\\" + std::wstring(L"RunFunctionMarker.dll") + L"\"", kExitUnknownOption,
         L"Unrecognized command options are", L"Stagehand /rundll", false},
        {L"/uninstallcleanup /rundll \"" + marker + L"\"", 0, L"Found key 1, it is not uninstall",
         L"Stagehand /rundll", false},
        {L"/UninstallCleanup", 0, L"Stagehand - /uninstallcleanup", L"", false},
        {L"/TRIGGERTS", ERROR_FILE_NOT_FOUND, L"Stagehand - /triggerts", L"", false},
        {L"/regwinlogontask /rundll \"" + marker + L"\"", static_cast<DWORD>(E_NOTIMPL),
         L"Stagehand - /regwinlogontask\r\n", L"Stagehand - /regwinlogontask_runkey", false},
        {L"/REGWINLOGONTASK_RUNKEY", static_cast<DWORD>(E_NOTIMPL), L"Stagehand - /regwinlogontask_runkey",
         L"Stagehand - /regwinlogontask\r\n", false},
        {L"", kExitUnknownOption, L"Unrecognized command options are \r\n", L"", false},
        {L"/help", kExitUnknownOption, L"Unrecognized command options are /help", L"", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ovtest::Narrow(c.arguments));
        ::DeleteFileW((marker + L".ran").c_str());
        const StagehandResult run = RunStagehand(c.arguments);
        EXPECT_EQ(c.exitCode, run.exitCode);
        // The command line is logged as given, letter case included, even when the option is then
        // refused.
        EXPECT_NE(std::wstring::npos, run.log.find(L"Stagehand command line is: " + c.arguments))
            << ovtest::Narrow(run.log);
        EXPECT_NE(std::wstring::npos, run.log.find(c.logLine)) << ovtest::Narrow(run.log);
        if (!c.notLogged.empty())
        {
            EXPECT_EQ(std::wstring::npos, run.log.find(c.notLogged)) << ovtest::Narrow(run.log);
        }
        // Checked both ways: a row with false also fails if the library left its file.
        EXPECT_EQ(c.ran, FileExists(marker + L".ran"));
        if (c.ran)
        {
            // The ".ran" file holds the id of the process the library ran in. Equality with the
            // started process shows that the library was loaded into the program itself and not
            // into a child.
            EXPECT_EQ(std::to_string(run.processId), platcmdtest::ReadNarrowFile(marker + L".ran"));
        }
    }
    SharedPackage(L"PLATFORMSERVICE", false);
}

TEST_F(StagehandTest, RunDllRunsOnlyATrustedLibraryByItsFullPath)
{
    // Same file name as the accepted library, in a subfolder, so the refusal cannot come from the
    // name.
    const std::wstring unsignedTwin = StandinDir(L"runfunction") + L"\\unsigned\\RunFunctionMarker.dll";
    // This one gets past validation and fails later, at the lookup of RunFunction. That gives a
    // different exit code and log line from a refused file.
    const std::wstring missing = StandinDir(L"runfunction") + L"\\RunFunctionMissing.dll";
    struct Case
    {
        std::wstring library;
        DWORD exitCode;
        std::wstring logLine;
    };
    // The "ret:" number in the log is the exit code in decimal: 161 for a path that is not full, 5
    // for a failed signature, 2 for a file that is not there. Both relative rows name a library
    // that is accepted by its full path in the last row, so the form of the path alone decides.
    const Case cases[] = {
        {L"RunFunctionMarker.dll", ERROR_BAD_PATHNAME,
         L"Unable to validate file: RunFunctionMarker.dll  ret: 161"},
        {L"..\\runfunction\\RunFunctionMarker.dll", ERROR_BAD_PATHNAME,
         L"Unable to validate file: ..\\runfunction\\RunFunctionMarker.dll  ret: 161"},
        {unsignedTwin, ERROR_ACCESS_DENIED, L"Unable to validate file: " + unsignedTwin + L"  ret: 5"},
        {missing, ERROR_PROC_NOT_FOUND, L"Unable to find exported function RunFunction in " + missing},
        {Marker() + L".absent", ERROR_FILE_NOT_FOUND,
         L"Unable to validate file: " + Marker() + L".absent  ret: 2"},
        {Marker(), 0, L"Stagehand /rundll, command line options are"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ovtest::Narrow(c.library));
        ::DeleteFileW((Marker() + L".ran").c_str());
        ::DeleteFileW((unsignedTwin + L".ran").c_str());
        const StagehandResult run = RunStagehand(L"/rundll \"" + c.library + L"\"");
        EXPECT_EQ(c.exitCode, run.exitCode);
        EXPECT_NE(std::wstring::npos, run.log.find(c.logLine)) << ovtest::Narrow(run.log);
        // The last row is the one with exit code 0, so the ".ran" file must exist there and be
        // absent in the other five.
        EXPECT_EQ(c.exitCode == 0, FileExists(Marker() + L".ran"));
        EXPECT_FALSE(FileExists(unsignedTwin + L".ran"));
    }
}

TEST_F(StagehandTest, TriggerTsSetsTheEventOnlyWhenItExists)
{
    // This run must come before the event is created below, as the program is expected to find no
    // event of that name.
    const StagehandResult without = RunStagehand(L"/triggerts");
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), without.exitCode);
    EXPECT_NE(std::wstring::npos, without.log.find(L"Stagehand - /triggerts"));

    // Manual-reset and unsignalled at first: the program's signal stays set after its process has
    // ended, and the wait of 0 ms below merely reads it.
    const Tessel::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, kTsEventName));
    ASSERT_TRUE(event);
    const StagehandResult with = RunStagehand(L"/triggerts");
    EXPECT_EQ(0u, with.exitCode);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(event.get(), 0));
}

TEST_F(StagehandTest, UninstallCleanupStartsOnlyAValidatedInstallerWithTheExactCommandLine)
{
    const std::wstring folder = platcmdtest::MakeInstallerDir();
    ASSERT_FALSE(folder.empty());
    const std::wstring installer = folder + L"\\ovinst.exe";
    // The installer writes the command line it was started with here, so the file is both the
    // proof of a start and the text to compare.
    const std::wstring written = folder + L"\\ovinst.cmdline.txt";
    ASSERT_TRUE(FileExists(folder));
    // Nothing in this test resets the event. It must therefore stay unsignalled through the
    // refused runs, so that the wait at the end can be met by the last run alone.
    const Tessel::unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, platcmdtest::kInstallerDoneEvent));
    ASSERT_TRUE(done);

    // A shared package that remains: nothing is started, though a trusted installer is there.
    ASSERT_TRUE(platcmdtest::PlaceInstaller(installer));
    struct Case
    {
        const wchar_t* present;
        const wchar_t* logLine;
    };
    const Case remaining[] = {{L"PLATFORMSERVICE", L"Found key 1, it is not uninstall"},
                              {L"PLATFORMUI", L"Found key 2, it is not uninstall"}};
    for (const Case& c : remaining)
    {
        SCOPED_TRACE(ovtest::Narrow(c.present));
        // One package at a time: the first is removed before the second is added, so "key 2" is
        // reported with key 1 absent.
        SharedPackage(c.present, true);
        ::DeleteFileW(written.c_str());
        const StagehandResult run = RunStagehand(L"/uninstallcleanup");
        EXPECT_EQ(0u, run.exitCode);
        EXPECT_NE(std::wstring::npos, run.log.find(c.logLine)) << ovtest::Narrow(run.log);
        // Exactly one such line, so a single key is reported for the run.
        EXPECT_EQ(1u, platcmdtest::CountOf(run.log, L"it is not uninstall"));
        SharedPackage(c.present, false);
        EXPECT_FALSE(FileExists(written));
    }

    // An installer whose signature fails is never started.
    ::DeleteFileW(written.c_str());
    ASSERT_TRUE(platcmdtest::PlaceInstaller(installer, false));
    const StagehandResult refused = RunStagehand(L"/uninstallcleanup");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), refused.exitCode);
    EXPECT_NE(std::wstring::npos, refused.log.find(L"Unable to validate file: " + installer + L"  ret: 5"))
        << ovtest::Narrow(refused.log);
    // A wait of 0 ms reads the state without waiting. As the event was never reset, this covers
    // the two runs with a remaining package as well.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(done.get(), 0));
    EXPECT_FALSE(FileExists(written));

    // Neither: the installer starts with the clean-up script beside the program.
    ::DeleteFileW(written.c_str());
    ASSERT_TRUE(platcmdtest::PlaceInstaller(installer));
    const StagehandResult run = RunStagehand(L"/uninstallcleanup");
    EXPECT_EQ(0u, run.exitCode) << ovtest::Narrow(run.log);
    // The program's exit code is already in hand here, while the installer may still be working.
    // Its command line is read after this signal, not straight after the run.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(done.get(), 30000))
        << "ovinst.exe did not run";
    // Both paths stand in quotation marks, so a space in either does not split it into two
    // arguments.
    EXPECT_EQ(L"\"" + installer + L"\" /uninstall \"" + platcmdtest::LayoutDir() + L"\\PlatformCleanup.inf\"",
              platcmdtest::ReadWideFile(written));

    // The installer may still be ending: what it leaves goes with the test prefix.
    ::DeleteFileW(installer.c_str());
}

TEST_F(StagehandTest, StopServicesReachesTheServerThroughTheVerifiedCreation)
{
    const std::wstring log = StandinDir(L"servicestop") + L"\\stopservices.log";
    ::DeleteFileW(log.c_str());
    // Not registered: the creation's result is the exit code.
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey().c_str());
    // The failed creation's HRESULT becomes the exit code unchanged, hence the cast to DWORD.
    const StagehandResult without = RunStagehand(L"/stopservices");
    EXPECT_EQ(static_cast<DWORD>(REGDB_E_CLASSNOTREG), without.exitCode);
    EXPECT_NE(std::wstring::npos, without.log.find(L"Stagehand - /stopservice"));
    EXPECT_FALSE(FileExists(log));

    // LocalServer32 holds a command line, so the path is quoted in case it contains spaces.
    const std::wstring server = L"\"" + StandinDir(L"servicestop") + L"\\OvServiceStop.exe\"";
    // The null value name writes the key's default value, where COM looks for the server, and
    // missing keys on the way are created. The size is in bytes and includes the terminator, hence
    // the + 1.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (ClassKey() + L"\\LocalServer32").c_str(),
                                               nullptr, REG_SZ, server.c_str(),
                                               static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))));
    const StagehandResult with = RunStagehand(L"/STOPSERVICES");
    EXPECT_EQ(0u, with.exitCode) << ovtest::Narrow(with.log);
    // The whole file is compared, so a second stop request in the same run would fail here too.
    EXPECT_EQ("StopServices 0\n", platcmdtest::ReadNarrowFile(log));
    ::DeleteFileW(log.c_str());

    // The server is reached but its stop fails (it cannot write where it reports): the program says so.
    ASSERT_TRUE(::CreateDirectoryW(log.c_str(), nullptr));
    // A folder now has the name of the server's report file, so opening that file for writing
    // fails with access denied. That is error 5, seen as 0x80070005 in the log.
    const StagehandResult failed = RunStagehand(L"/stopservices");
    ::RemoveDirectoryW(log.c_str());
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey().c_str());
    // A stop that fails in the server has its own exit code, while a server that cannot be created
    // gives its HRESULT, as in the first run.
    EXPECT_EQ(kExitServicesNotStopped, failed.exitCode) << ovtest::Narrow(failed.log);
    EXPECT_NE(std::wstring::npos, failed.log.find(L"the service-stop server failed, hr = 0x80070005"))
        << ovtest::Narrow(failed.log);
}
