// The session services of Panekit.dll run by the stand-in host program: the replacement of the session's
// instance on an idle shutdown request, the delayed start of a logon start (and a quit during it, which
// takes the tray icon away), and a first run started from the desktop icon with the stand-in web-UI
// container, bus hub and analytics server.
#include "BusTestSupport.h"
#include "UiHostTestSupport.h"

#include "message/JSONFormatter.h"
#include "uihost/Framework.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/PlatformLocale.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <sstream>

using uihosttest::HostRun;
using uihosttest::ProviderSetup;
using uihosttest::SetDword;
using uihosttest::SetText;

using namespace uihosttest::keys;

namespace
{

constexpr const wchar_t* kTriggerKey = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence\\trigger";
constexpr const wchar_t* kGlasshouseKey = L"SOFTWARE\\Orvane\\Glasshouse";
constexpr const wchar_t* kAnalyticsServer =
    L"Software\\Classes\\CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}";

std::wstring FileText(const std::wstring& path)
{
    const std::string utf8 = uihosttest::FileBytes(path);
    // The first call only measures, the second fills. An empty file gives a count of 0 and comes
    // back as an empty string.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &wide[0], n);
    return wide;
}

// Waits until `path` holds `text` (a file another process writes: nothing to wait on but time).
bool WaitForText(const std::wstring& path, const std::wstring& text, DWORD ms)
{
    // The file is read before the clock is checked, so even a timeout of 0 gets one look. Each
    // round reads the whole file again, because the other process may have added to it.
    const ULONGLONG end = ::GetTickCount64() + ms;
    while (FileText(path).find(text) == std::wstring::npos)
    {
        if (::GetTickCount64() >= end)
        {
            return false;
        }
        ::Sleep(50);
    }
    return true;
}

// Common ground of these tests: a script-driven provider whose log shows what the host processes
// did, and the registry state they start from. A host runs in its own process, so the tests
// observe it through its exit code, its output, named mutexes, the registry and log files.
class SessionRoad : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        // Opens the key if it is there already. The handle closes at the end of this method, but
        // the key stays for the host.
        Tessel::unique_hkey trigger;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTriggerKey, 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, trigger.put(), nullptr));
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, OvSef::kSecondInstanceKey, OvSef::kSecondInstanceValue);
        // An instance left over from elsewhere would hold the session and change what every host
        // started here does. A fatal failure in SetUp keeps the test body from running.
        ASSERT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
        m_providers = std::make_unique<ProviderSetup>(TempDir());
        m_providers->Add(L"A", uihosttest::Layout(L"providers\\ProviderA.dll"));
    }
    void TearDown() override
    {
        // Released before the base class finishes, since it was built on the test's temporary
        // folder. After a SetUp that stopped early the pointer is still null, and the reset does
        // nothing.
        m_providers.reset();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kOvUtilScript);
        // Start-up delays must not leak into the next test. Deleting a value that was never set
        // merely returns an error, which is ignored.
        for (const wchar_t* name : {L"uiLoadTime", L"uishTaskWaitTime"})
        {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, name);
        }
        ovtest::ScratchTest::TearDown();
    }
    std::wstring Output(const wchar_t* name) { return TempDir() + L"\\" + name + L".txt"; }
    std::wstring Host(const std::wstring& arguments)
    {
        // The program path is quoted, so a space in it does not split the command line.
        return L"\"" + uihosttest::HostProgram() + L"\" " + arguments;
    }
    // Compares whole lines and reads the log afresh on each call, so "m10 run" does not match a
    // longer line that contains it.
    size_t Count(const std::string& line)
    {
        size_t count = 0;
        for (const std::string& logged : m_providers->LogLines())
        {
            count += logged == line ? 1 : 0;
        }
        return count;
    }
    // Succeeds on at least `count` lines. A test that needs an exact number has to check Count
    // afterwards.
    bool WaitForCount(const std::string& line, size_t count, DWORD ms)
    {
        const ULONGLONG end = ::GetTickCount64() + ms;
        while (Count(line) < count)
        {
            if (::GetTickCount64() >= end)
            {
                return false;
            }
            ::Sleep(50); // the provider's log is a file of other processes
        }
        return true;
    }
    std::unique_ptr<ProviderSetup> m_providers;
};

TEST_F(SessionRoad, AnIdleShutdownRequestReplacesTheInstance)
{
    // No onrun=exit here, unlike the script below: this module does not end its host, so the old
    // instance is still up when the request comes.
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\n");
    SetDword(HKEY_LOCAL_MACHINE, kSequence, L"uishType", 0);
    SetDword(HKEY_CURRENT_USER, kOvUtilScript, L"IdleMode", 1);
    HostRun old(Host(L"/platui"), Output(L"old"));
    ASSERT_TRUE(old.Started());
    // The script may be changed only once the first instance has run its module. Changed earlier,
    // it could make the old host exit by itself, and the test would no longer show a replacement.
    ASSERT_TRUE(m_providers->WaitForLine("m10 run")) << old.Output();
    // The replacement's module ends its host at once.
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonrun=exit\r\n");
    // The request itself. It comes after the new script is in place, so the replacement finds the
    // version that ends its host.
    SetDword(HKEY_LOCAL_MACHINE, kTriggerKey, L"shCount", 1);

    EXPECT_EQ(1u, old.Wait(30000)) << old.Output();
    // Starts at a number the host is not expected to write, so a value that was never read cannot
    // pass for the 0 checked below.
    DWORD decline = 99;
    DWORD bytes = sizeof(decline);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, kSequence, L"uishDecline", RRF_RT_REG_DWORD,
                                            nullptr, &decline, &bytes));
    EXPECT_EQ(0u, decline);
    // The replacement waited for the old instance, took the session and ran its modules.
    ASSERT_TRUE(WaitForCount("m10 stop", 2, 30000)) << old.Output();
    // One run from the old instance and one from the replacement. The wait above accepts more than
    // two stops, but here the number must be exact.
    EXPECT_EQ(2u, Count("m10 run"));
    // The replacement was not started by this test, so there is no process object to wait on. Its
    // end is seen by the instance mutex going away.
    const ULONGLONG end = ::GetTickCount64() + 20000;
    while (uihosttest::MutexExists(OvSef::kInstanceMutexName) && ::GetTickCount64() < end)
    {
        ::Sleep(20);
    }
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
    DWORD pid = 0;
    // Set again because the previous registry read wrote its own result size here.
    bytes = sizeof(pid);
    EXPECT_NE(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, OvSef::UiPidKey().c_str(), L"uipid",
                                            RRF_RT_REG_DWORD, nullptr, &pid, &bytes));
}

TEST_F(SessionRoad, ALogonStartWaitsOutItsDelayBehindTheTrayIcon)
{
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonrun=exit\r\n");
    // Long enough for the polling below to catch the delay, short enough for the host to finish by
    // itself.
    SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uiLoadTime", 2);
    HostRun host(Host(L"/platui /RunKey"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    bool waiting = false;
    const ULONGLONG end = ::GetTickCount64() + 10000;
    // Ends early once the provider has logged anything: start-up is then past the delay, and the
    // mutex can no longer be caught.
    while (!waiting && ::GetTickCount64() < end && m_providers->LogLines().empty())
    {
        // Both must exist in the same look: the instance has already taken the session while it is
        // still waiting to start.
        waiting = uihosttest::MutexExists(OvSef::kDelayedStartMutexName) &&
                  uihosttest::MutexExists(OvSef::kInstanceMutexName);
        ::Sleep(10);
    }
    EXPECT_TRUE(waiting) << "the delayed-start mutex was never seen";
    // The exit code 1 comes with the module's onrun=exit; a quit during the delay ends with 0
    // instead, as the next test shows.
    EXPECT_EQ(1u, host.Wait(30000)) << host.Output();
    EXPECT_EQ(1u, Count("m10 run"));
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kDelayedStartMutexName));
}

// Whether the shell holds the UI host's tray icon of `window`: a change of nothing is accepted for an icon
// that is there and refused for one that is not.
bool TrayHoldsIcon(HWND window)
{
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof(data);
    data.hWnd = window;
    // Window and id together name the icon. No flag is set in uFlags, so the shell is asked to
    // change none of its fields.
    data.uID = OvSef::kTrayIconId;
    return ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

// A quit during the delay: the WM_CLOSE of the hidden window (its destruction posts WM_QUIT) or a WM_QUIT
// posted to the main thread. The shell drops the icon of a destroyed window by itself; with the window
// still there (the posted quit) only the framework's removal takes the icon away.
class DelayedStartQuit : public SessionRoad, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DelayedStartQuit, EndsStartUpAndRemovesTheTrayIcon)
{
    const bool closeWindow = GetParam();
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\n");
    // Longer than the test: only the quit ends this wait.
    SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uiLoadTime", 600);
    // The process id makes the class name unique to this run, so FindWindowW cannot pick up the
    // window of a host started by another test process.
    const std::wstring windowClass = L"OvSessionRoadQuit" + std::to_wstring(::GetCurrentProcessId());
    // The last argument belongs with Release below: the host reports its result and then stays
    // alive, which leaves time to look at the tray before its window is gone.
    HostRun host(Host(L"/platui /RunKey /WindowClass " + windowClass), Output(L"host"), true);
    ASSERT_TRUE(host.Started());

    HWND window = nullptr;
    bool shown = false;
    const ULONGLONG end = ::GetTickCount64() + 20000;
    while (!shown && ::GetTickCount64() < end)
    {
        // A window once found is kept, and later rounds only ask for the icon, which may appear
        // after the window does.
        window = window != nullptr ? window : ::FindWindowW(windowClass.c_str(), nullptr);
        shown = window != nullptr && TrayHoldsIcon(window);
        if (!shown)
        {
            ::Sleep(20); // the icon is added by another process: nothing to wait on but time
        }
    }
    ASSERT_TRUE(shown) << "the tray icon never appeared\n" << host.Output();
    // Proves that the quit sent next arrives during the delay and not after it.
    EXPECT_TRUE(uihosttest::MutexExists(OvSef::kDelayedStartMutexName));

    if (closeWindow)
    {
        ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
    }
    else
    {
        // The thread that owns the window is the one to stop. A WM_QUIT posted to it ends its
        // message loop without destroying the window, so the shell has no reason to drop the icon
        // by itself.
        ASSERT_TRUE(::PostThreadMessageW(::GetWindowThreadProcessId(window, nullptr), WM_QUIT, 0, 0));
    }

    // Start-up stops there; the icon is gone while the process still lives.
    ASSERT_TRUE(host.WaitForOutput("result: 0", 20000)) << host.Output();
    // Has to be checked before Release. Once the process ends its window is destroyed, and the
    // icon would vanish even if the framework had not removed it.
    EXPECT_FALSE(TrayHoldsIcon(window));
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kDelayedStartMutexName));
    // The quit ended start-up before the provider's module was even initialised.
    EXPECT_EQ(0u, Count("m10 init"));
    host.Release();
    EXPECT_EQ(0u, host.Wait(30000)) << host.Output();
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
}

// Runs the test once for each way to quit; the lambda turns the flag into a readable suffix,
// WindowClosed for true and QuitPosted for false.
INSTANTIATE_TEST_SUITE_P(QuitPaths, DelayedStartQuit, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "WindowClosed" : "QuitPosted"; });

class FirstRunRoad : public SessionRoad
{
protected:
    void SetUp() override
    {
        // Goes first, because it checks that no instance is running and prepares the providers
        // before anything is added here.
        SessionRoad::SetUp();
        // The path travels in an environment variable, which a host process inherits when it
        // starts. It therefore has to be set before the host is launched.
        m_records = TempDir() + L"\\records.txt";
        m_glasshouseLog = TempDir() + L"\\glasshouse.log";
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", m_records.c_str());
        const std::wstring dll = ovtest::BuildDir() + L"\\standins\\analytics\\AnalyticsStandin.dll";
        const std::wstring inproc = std::wstring(kAnalyticsServer) + L"\\InprocServer32";
        // A null value name writes the key's default value, where COM looks for the path of an
        // in-process server.
        SetText(HKEY_LOCAL_MACHINE, inproc.c_str(), nullptr, dll);
        SetText(HKEY_LOCAL_MACHINE, inproc.c_str(), L"ThreadingModel", L"Both");
        SetText(HKEY_CURRENT_USER, kGlasshouseScript, L"LogFile", m_glasshouseLog);
        SetText(HKEY_LOCAL_MACHINE, kGlasshouseKey, L"Install Dir", uihosttest::Layout(L"glasshouse"));
        // Together with OOBEDone at 0 this is the unfinished first run. The popup test later sets
        // OOBEDone to 1 to finish it.
        SetDword(HKEY_LOCAL_MACHINE, kOem, L"facMode", 1);
        SetDword(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone", 0);
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"EulaState");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint");
        // If another process still holds an event of this name, the call opens that one and
        // ignores the initial state, so the reset that follows clears an old signal. Being
        // manual-reset, it stays set once signalled.
        m_logged.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseLogged"));
        ::ResetEvent(m_logged.get());
        m_exit.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"));
        ::ResetEvent(m_exit.get());
    }
    void TearDown() override
    {
        // Containers that are still waiting are let go first, before their settings and the base
        // class's set-up are taken away.
        uihosttest::LetContainersGo(m_exit.get());
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kAnalyticsServer);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAnalyticsServer);
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", nullptr);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kGlasshouseScript);
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kGlasshouseKey, L"Install Dir");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kOem, L"facMode");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint");
        // Last, in the reverse order of SetUp.
        SessionRoad::TearDown();
    }
    std::vector<Kestro::JSONFormatter> Records()
    {
        std::vector<Kestro::JSONFormatter> records;
        std::wstringstream lines(FileText(m_records));
        std::wstring line;
        // Expects one JSON object on each line. A line that does not parse is skipped without a
        // failure, so the tests check the number of records as well.
        while (std::getline(lines, line))
        {
            Kestro::JSONFormatter record;
            if (record.parse(line))
            {
                records.push_back(record);
            }
        }
        return records;
    }
    static std::wstring Get(const Kestro::JSONFormatter& record, const wchar_t* name)
    {
        // The preset text separates a field that getString did not fill from one that is present
        // but empty. The last test depends on that difference when it expects an empty label.
        std::wstring value = L"<missing>";
        record.getString(name, value);
        return value;
    }
    std::wstring m_records;
    std::wstring m_glasshouseLog;
    Tessel::unique_handle m_logged;
    Tessel::unique_handle m_exit;
};

std::wstring PlatformFolder()
{
    wchar_t folder[MAX_PATH + 2] = {};
    // A result of 0 means the folder was found. The buffer is two characters larger than the size
    // passed.
    if (OvSef::ReadPlatformCommonFilesDir(folder, MAX_PATH, true) == 0)
    {
        return folder;
    }
    wchar_t common[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, common);
    std::wstring path = common;
    // Adds a separator only if the folder does not end in one: C:\Common becomes
    // C:\Common\orvane\platform\. The closing backslash is needed, because the caller appends a
    // file name directly.
    return path + (path.back() == L'\\' ? L"" : L"\\") + L"orvane\\platform\\";
}

TEST_F(FirstRunRoad, ADesktopIconStartShowsThePopupUntilTheFirstRunIsDoneThenStarts)
{
    // Has to be up before the host starts, since the popup is later closed over the bus.
    bustest::HubProcess hub;
    ASSERT_TRUE(hub.running());
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonrun=exit\r\n");
    HostRun host(Host(L"/platui /desktopicon"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    // The signal says that the container has logged its command line, so the file can be compared
    // right after this wait.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_logged.get(), 30000))
        << host.Output();
    // The quotes inside /context are escaped for the command line: with the locale "en" the log
    // holds {\"langid\":\"en\"} between plain quotes. The whole file is compared, line end
    // included, so the container must have been started once and have logged nothing else yet.
    const std::wstring expected =
        L"\"" + uihosttest::Layout(L"glasshouse") +
        L"\\GlasshouseHost.exe\" /uniqueId=FF59F2DE-545A-4C54-BE0F-F07A7ADA9BEF "
        L"/context=\"{\\\"langid\\\":\\\"" +
        getLocaleforPlatform() + L"\\\"}\" /pam=\"" + PlatformFolder() +
        L"OOBEMessagebox.pam\" /url=index.html /height=385 /width=500 /center=true\r\n";
    EXPECT_EQ(expected, FileText(m_glasshouseLog));
    EXPECT_TRUE(uihosttest::MutexExists(OvSef::kOobePopupMutexName));
    EXPECT_EQ(0u, Count("m10 init")); // start-up waits for the first run
    // Taken before the value is written, so the time measured below can come out slightly too long
    // but never too short.
    const ULONGLONG done = ::GetTickCount64();
    SetDword(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone", 1);

    // Twenty seconds later the popup is closed over the bus, and start-up goes on once it has ended.
    ASSERT_TRUE(WaitForText(m_glasshouseLog, L"destroyed", 60000)) << host.Output();
    // One second less than the twenty of the host's wait leaves room for timer granularity. The
    // upper bound is the 60 seconds of the wait above.
    EXPECT_GE(::GetTickCount64() - done, 19000u);
    EXPECT_EQ(1u, host.Wait(30000)) << host.Output();
    EXPECT_EQ(1u, Count("m10 run"));
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kOobePopupMutexName));

    const std::vector<Kestro::JSONFormatter> records = Records();
    // Fatal, because the checks below index both records.
    ASSERT_EQ(2u, records.size()) << ovtest::Narrow(FileText(m_records));
    EXPECT_EQ(L"Pre_OOBE_User_Experience", Get(records[0], L"UniqueIdentifier"));
    EXPECT_EQ(L"OOBE", Get(records[0], L"Event.Category"));
    EXPECT_EQ(L"User launched the UI before OOBE is finished", Get(records[0], L"Event.Action"));
    EXPECT_EQ(L"DesktopIcon", Get(records[0], L"Event.Label"));
    EXPECT_EQ(L"true", Get(records[0], L"Interactive"));
    EXPECT_EQ(L"true", Get(records[0], L"UserInitiated"));
    EXPECT_EQ(L"Pre_OOBE_User_Experience_Done", Get(records[1], L"UniqueIdentifier"));
    EXPECT_EQ(L"UI is launched after Orvane OOBE finished", Get(records[1], L"Event.Action"));
    EXPECT_EQ(L"DesktopIcon", Get(records[1], L"Event.Label"));
    // The popup was already open before the first run was marked as done, so the time reported
    // covers at least the twenty seconds that followed.
    EXPECT_GE(std::stoi(Get(records[1], L"Duration.Seconds")), 20);

    // Started from the desktop icon before the EULA was accepted: the launch point is recorded.
    wchar_t point[8] = {};
    // One element is held back: 14 of the 16 bytes are offered, and the last character stays zero.
    DWORD bytes = sizeof(point) - sizeof(wchar_t);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint", RRF_RT_REG_SZ,
                                            nullptr, point, &bytes));
    EXPECT_STREQ(L"1", point);
}

TEST_F(FirstRunRoad, AStartWithoutLaunchSourceStopsWithOneEvent)
{
    // No /desktopicon and no /RunKey: with the first run unfinished, the host has no launch source
    // to report and ends with 0 instead of waiting.
    HostRun host(Host(L"/platui"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(0u, host.Wait(30000)) << host.Output();
    // A timeout of 0 only samples the event. The host has ended by now, and no container has
    // reported a start.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_logged.get(), 0));
    EXPECT_TRUE(m_providers->LogLines().empty());
    const std::vector<Kestro::JSONFormatter> records = Records();
    ASSERT_EQ(1u, records.size());
    // The label is there but empty. A record without the field would give "<missing>".
    EXPECT_EQ(L"", Get(records[0], L"Event.Label"));
}

} // namespace
