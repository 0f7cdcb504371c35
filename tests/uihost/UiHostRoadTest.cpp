// Panekit.dll run by the stand-in host program with scripted stand-in providers: a full run, the early
// exits, second starts handed over to the running instance, the mutex retry, module events and a module
// ending the host.
#include "UiHostTestSupport.h"

#include "uihost/Framework.h"
#include "uihost/SessionServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using uihosttest::HostRun;
using uihosttest::Only;
using uihosttest::ProviderSetup;
using uihosttest::SetDword;
using uihosttest::SetText;

namespace
{

// Starts the host program as a child process and checks it from outside: the call log its scripted
// providers write, its printed result, its exit code, and the mutexes, events and registry values
// it touches. The fixture clears leftovers and registers provider A; a test then writes the
// script, starts one or more hosts and waits for log lines or process ends. The script has to be
// written before the host that reads it starts. The tests share machine-wide names such as the
// instance mutex and the provider registry key, so two of them cannot run side by side.
const std::vector<std::string> kModules = {"m10", "m50", "agent"};
constexpr const wchar_t* kTriggerKey = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence\\trigger";

// Holds what has to outlive a host process within one test: the startup event and the provider
// registration. The derived fixtures below run this SetUp too, so a change here reaches the table
// tests as well.
class UiHostRoad : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        // The trigger key exists in an installed suite; the loop watches it.
        Tessel::unique_hkey trigger;
        // Opens the key if it is there and creates it if not. The handle is local to SetUp, so the
        // test that deletes the key later does not hold it open.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTriggerKey, 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, trigger.put(), nullptr));
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, OvSef::kSecondInstanceKey, OvSef::kSecondInstanceValue);
        // Manual reset and not signalled: a wait does not clear it, so a test can read it more
        // than once. The handle held here keeps the signal readable after the host process has
        // ended.
        m_started.reset(::CreateEventW(nullptr, TRUE, FALSE, OvSef::kStartupTriggerEvent));
        ASSERT_TRUE(m_started);
        // A live instance mutex would turn the first host of a test into a second start, so the
        // test stops here instead of failing later in a confusing way.
        ASSERT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
        // The constructor wipes the registered providers, so A can only be added after it.
        m_providers = std::make_unique<ProviderSetup>(TempDir());
        m_providers->Add(L"A", uihosttest::Layout(L"providers\\ProviderA.dll"));
    }
    void TearDown() override
    {
        // The registration and the environment variables that point into TempDir() go before the
        // base class does its own teardown.
        m_providers.reset();
        ovtest::ScratchTest::TearDown();
    }

    // Two hosts in one test need two names, because HostRun empties the file it is given.
    std::wstring Output(const wchar_t* name) { return TempDir() + L"\\" + name + L".txt"; }
    std::wstring Host(const std::wstring& arguments)
    {
        return L"\"" + uihosttest::HostProgram() + L"\" " + arguments;
    }
    // Drops log lines that do not start with a module name, such as "ProviderA.dll
    // ProviderWinMain", so the expected lists hold module calls alone.
    std::vector<std::string> Calls() { return Only(m_providers->LogLines(), kModules); }

    Tessel::unique_handle m_started;
    std::unique_ptr<ProviderSetup> m_providers;
};

// Three modules registered out of order; the one of order 50 ends the host from its moduleRun.
std::wstring Script(const std::wstring& m10 = L"", const std::wstring& m50 = L"",
                    const std::wstring& agent = L"")
{
    // The shouldLoad calls follow the listed order, m50 then m10, while init and run follow the
    // order values, 10 then 50. The agent is the main module, so its order=1 does not put it
    // first. An argument may hold several lines joined by \r\n, all landing in that module's
    // section.
    return L"[ProviderA.dll]\r\nmodules=m50,m10\r\nmain=agent\r\n"
           L"[module.m10]\r\norder=10\r\n" +
           m10 + L"\r\n[module.m50]\r\norder=50\r\n" + m50 + L"\r\n[module.agent]\r\norder=1\r\n" + agent +
           L"\r\n";
}

TEST_F(UiHostRoad, AFullRunInitialisesAndRunsInOrderAndStopsInReverse)
{
    m_providers->Script(Script(L"", L"onrun=exit"));
    // A suite without the trigger key: the framework makes it, with "shCount" = 0.
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTriggerKey));
    // The last argument stalls the program after it has printed its result, so the checks below
    // see a process that is still alive.
    HostRun host(Host(L"/platui"), Output(L"host"), true);
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(m_providers->WaitForLine("agent stop")) << host.Output();
    ASSERT_TRUE(m_providers->WaitForLine("m10 stop"));
    // PluginWinMain has returned; the program is held before its exit.
    ASSERT_TRUE(host.WaitForOutput("result: ")) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("result: 1")) << host.Output();
    // Checked before Release(), while the process still exists: the mutexes must have been given
    // up by the teardown itself, not merely by the process ending.
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
    EXPECT_FALSE(uihosttest::MutexExists(L"4A63B7CC-DE07-4C68-AB86-32D4EEC5D09C"));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_started.get(), 0));
    // Starts at a value other than the expected 0, so a read that writes nothing cannot pass for a
    // count of zero.
    DWORD count = 99;
    DWORD bytes = sizeof(count);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, kTriggerKey, L"shCount", RRF_RT_REG_DWORD,
                                            nullptr, &count, &bytes));
    EXPECT_EQ(0u, count);
    host.Release();
    EXPECT_EQ(1u, host.Wait());
    // The exit that m50 asks for in its run does not cut the round short: the agent still runs,
    // and only then do the stops begin. The listed modules stop in reverse, 50 before 10, and the
    // main module comes last, although it was also the last to be initialised.
    const std::vector<std::string> expected = {
        "m50 shouldLoad", "m10 shouldLoad",    "m10 init",  "m50 init", "agent init", "m10 run",
        "m50 run",        "m50 requestExit 0", "agent run", "m50 stop", "m10 stop",   "agent stop"};
    EXPECT_EQ(expected, Calls());
}

// One row of the table: the extra script lines for each module and the calls they should lead to.
// The two shouldLoad lines are the same in each row, so the test adds them itself.
struct EarlyExit
{
    const char* what;
    const wchar_t* m10;
    const wchar_t* m50;
    const wchar_t* agent;
    std::vector<std::string> calls; // after the two shouldLoad lines
};

// GoogleTest finds this by argument-dependent lookup and shows the row's text instead of its raw
// bytes. It has to stay in the namespace of the type.
void PrintTo(const EarlyExit& c, std::ostream* os)
{
    *os << c.what;
}

class UiHostEarlyExit : public UiHostRoad, public ::testing::WithParamInterface<EarlyExit>
{
};

TEST_P(UiHostEarlyExit, StopsWhatWasStartedInReverseAndReturnsZero)
{
    const EarlyExit& c = GetParam();
    m_providers->Script(Script(c.m10, c.m50, c.agent));
    HostRun host(Host(L"/platui"), Output(L"host"), true);
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForOutput("result: ")) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("result: 0")) << host.Output();
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
    // The startup event must stay unsignalled even in the rows where some modules have already
    // run.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_started.get(), 0));
    host.Release();
    EXPECT_EQ(0u, host.Wait());
    std::vector<std::string> expected = {"m50 shouldLoad", "m10 shouldLoad"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(expected, Calls());
}

// A module is stopped only if its own init succeeded. When m50's init fails, m10 alone is stopped
// and the agent is never initialised; when the agent's init fails, m50 and m10 are stopped but not
// the agent. A failing run ends the round of runs, yet it does not spare a module its stop: after
// m10's run fails, m50 and the agent never run, but all three are stopped.
INSTANTIATE_TEST_SUITE_P(
    Table, UiHostEarlyExit,
    ::testing::Values(
        EarlyExit{
            "a module's init fails", L"", L"init=0x80004005", L"", {"m10 init", "m50 init", "m10 stop"}},
        EarlyExit{"the main module's init fails",
                  L"",
                  L"",
                  L"init=0x80004005",
                  {"m10 init", "m50 init", "agent init", "m50 stop", "m10 stop"}},
        EarlyExit{"the first module's run fails",
                  L"run=0x80004005",
                  L"",
                  L"",
                  {"m10 init", "m50 init", "agent init", "m10 run", "m50 stop", "m10 stop", "agent stop"}},
        EarlyExit{"the main module's run fails",
                  L"",
                  L"",
                  L"run=0x80004005",
                  {"m10 init", "m50 init", "agent init", "m10 run", "m50 run", "agent run", "m50 stop",
                   "m10 stop", "agent stop"}}));

struct SecondStart
{
    const char* what;
    bool quoted;
    const wchar_t* arguments;
    // The exact log line the running instance should write, with the handed-over words in
    // brackets.
    const char* served;
};

void PrintTo(const SecondStart& c, std::ostream* os)
{
    *os << c.what;
}

class UiHostSecondStart : public UiHostRoad, public ::testing::WithParamInterface<SecondStart>
{
};

TEST_P(UiHostSecondStart, IsHandedToTheRunningInstanceAndEndsWithZero)
{
    const SecondStart& c = GetParam();
    // With onsecond=exit the first host ends by itself once it has been served, which is what lets
    // the test wait for both processes.
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonsecond=exit\r\n");
    HostRun first(Host(L"/platui"), Output(L"first"));
    ASSERT_TRUE(first.Started());
    // The second program may start only after this signal, so that it meets an instance that is up
    // and not one still starting.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_started.get(), 20000))
        << first.Output();
    const std::wstring program = uihosttest::HostProgram();
    // The line is passed on exactly as built, so the two forms check that the program path is cut
    // off correctly with and without quotes.
    const std::wstring line = (c.quoted ? L"\"" + program + L"\"" : program) + L" " + c.arguments;
    HostRun second(line, Output(L"second"));
    ASSERT_TRUE(second.Started());
    // The exit codes tell the two roles apart: 0 for the start that was handed over, 1 for the
    // instance that ran and was then ended.
    EXPECT_EQ(0u, second.Wait()) << second.Output();
    EXPECT_TRUE(m_providers->WaitForLine(c.served)) << ::testing::PrintToString(m_providers->LogLines());
    EXPECT_EQ(1u, first.Wait()) << first.Output();
    // The second start never loaded a provider: one ProviderWinMain in all.
    const auto lines = m_providers->LogLines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "ProviderA.dll ProviderWinMain"));
}

// The word /platui is not handed on, and the remaining words keep their order: "/platui -Embedding
// /x" arrives as "-Embedding /x". The first row shows that a line without /platui is served as
// well.
INSTANTIATE_TEST_SUITE_P(Table, UiHostSecondStart,
                         ::testing::Values(SecondStart{"unquoted program path", false, L"/desktopicon",
                                                       "m10 secondInstance 0 [/desktopicon]"},
                                           SecondStart{"quoted program path", true, L"/platui /desktopicon",
                                                       "m10 secondInstance 0 [/desktopicon]"},
                                           SecondStart{"unquoted, more words", false,
                                                       L"/platui -Embedding /x",
                                                       "m10 secondInstance 0 [-Embedding /x]"}));

TEST_F(UiHostRoad, TheSecondTryWinsWhenTheHolderEndsWithinHalfASecond)
{
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonrun=exit\r\n");
    // The mutex is created without being owned. What stands in the host's way is that the name
    // exists, and closing this handle ends the test's hold on it.
    Tessel::unique_handle holder(::CreateMutexW(nullptr, FALSE, OvSef::kInstanceMutexName));
    ASSERT_TRUE(holder);
    HostRun host(Host(L"/platui"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    // Once Panekit.dll is in, the first try follows at once; the holder lets go while the new process
    // waits out its half second: that timing is the case itself.
    const ULONGLONG end = ::GetTickCount64() + 20000;
    // Running out of time is not reported here; the exit code and log checks below decide the
    // outcome.
    while (!uihosttest::ModuleLoadedIn(host.Process(), L"Panekit.dll") && ::GetTickCount64() < end)
    {
        ::Sleep(10);
    }
    ::Sleep(250);
    // This comes about 250 ms after the DLL was seen, half way through the 500 ms wait, which
    // leaves similar room for delays on both sides.
    holder.reset();
    EXPECT_EQ(1u, host.Wait()) << host.Output();
    // The process has ended and its log is complete, so one look with a zero timeout is enough.
    EXPECT_TRUE(m_providers->WaitForLine("m10 stop", 0));
}

TEST_F(UiHostRoad, ModuleEventsReachTheirModulesAndMayBeChangedFromAHandler)
{
    // The handler of e2 removes its own event and adds e3, so the wait list changes while one of
    // its events is being served.
    m_providers->Script(Script(
        L"onrun=add:e1", L"onrun=add:e2\r\nonevent.e2=remove:e2,add:e3\r\nonevent.e3=exit", L"onrun=add:ea"));
    HostRun host(Host(L"/platui"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    // All three events must be registered before the first signal, since the helper below opens
    // them by name and fails if one does not exist yet.
    ASSERT_TRUE(m_providers->WaitForLine("agent addEvent ea ok")) << host.Output();
    ASSERT_TRUE(m_providers->WaitForLine("m10 addEvent e1 ok"));
    ASSERT_TRUE(m_providers->WaitForLine("m50 addEvent e2 ok"));
    auto signal = [](const wchar_t* name)
    {
        Tessel::unique_handle event(
            ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(L"Local\\OvUiProvider.") + name).c_str()));
        // A failed ASSERT leaves only the lambda. The test carries on, and the wait for the
        // handler's log line then fails too.
        ASSERT_TRUE(event);
        ::SetEvent(event.get());
    };
    // Wait list: [changed, trigger, e1, e2, ea].
    signal(L"e1");
    // The index is the zero-based place in the wait list: e1 is at 2, e2 at 3 and ea at 4. The
    // context counts a module's own events, so the first one of each module has 1.
    EXPECT_TRUE(m_providers->WaitForLine("m10 handleEvent e1 context=1 index=2"));
    signal(L"ea");
    EXPECT_TRUE(m_providers->WaitForLine("agent handleEvent ea context=1 index=4"));
    signal(L"e2");
    EXPECT_TRUE(m_providers->WaitForLine("m50 handleEvent e2 context=1 index=3"));
    EXPECT_TRUE(m_providers->WaitForLine("m50 removeEvent e2 0"));
    EXPECT_TRUE(m_providers->WaitForLine("m50 addEvent e3 ok"));
    // Now [changed, trigger, e1, ea, e3]; e3 ends the host from its handler.
    signal(L"e3");
    // Removing e2 from place 3 moves ea down from 4 to 3, and e3 is appended at 4. It is the
    // second event m50 has added, hence context 2.
    EXPECT_TRUE(m_providers->WaitForLine("m50 handleEvent e3 context=2 index=4"));
    EXPECT_EQ(1u, host.Wait()) << host.Output();
    const auto calls = Calls();
    // Guards the iterator arithmetic below, which needs at least three entries.
    ASSERT_GE(calls.size(), 3u);
    const std::vector<std::string> last(calls.end() - 3, calls.end());
    EXPECT_EQ((std::vector<std::string>{"m50 stop", "m10 stop", "agent stop"}), last);
}

TEST_F(UiHostRoad, WmCloseFromAModuleEndsTheHostThroughTheTeardown)
{
    // The main module asks for the end from its moduleRun, before the loop has started.
    m_providers->Script(Script(L"", L"", L"onrun=exit"));
    HostRun host(Host(L"/platui"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(1u, host.Wait()) << host.Output();
    EXPECT_NE(std::string::npos, host.Output().find("result: 1"));
    // A request made before the loop starts is not lost: the loop ends and the modules are stopped
    // in the usual order.
    const std::vector<std::string> expected = {
        "m50 shouldLoad", "m10 shouldLoad",      "m10 init", "m50 init", "agent init", "m10 run", "m50 run",
        "agent run",      "agent requestExit 0", "m50 stop", "m10 stop", "agent stop"};
    EXPECT_EQ(expected, Calls());
    // The first argument is a class name and the title is left open, so a window of that class
    // with another title would be found too.
    EXPECT_FALSE(::FindWindowW(OvSef::kDefaultWindowName, nullptr));
}

TEST_F(UiHostRoad, ARestartRequestRelaunchesTheHostInSimpleModeAfterTheTeardown)
{
    // A's module asks for a relaunch in simple mode; only provider B may load in simple mode.
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonrun=restart1\r\n"
                        L"[ProviderB.dll]\r\nmodules=simple\r\n[module.simple]\r\norder=5\r\nonrun=exit\r\n");
    m_providers->Add(L"B", uihosttest::Layout(L"providers\\ProviderB.dll"));
    const DWORD one = 1;
    Tessel::unique_hkey b;
    // The key is opened, not created, so this has to follow the Add call for B, which makes it.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs\\B", 0,
                              KEY_SET_VALUE, b.put()));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(b.get(), L"SimpleMode", 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&one), sizeof(one)));
    HostRun host(Host(L"/platui"), Output(L"host"));
    ASSERT_TRUE(host.Started());
    // This waits for the first process only. The test has no handle to the relaunched one, so it
    // follows that one through the log and the mutex.
    EXPECT_EQ(1u, host.Wait()) << host.Output();
    // The relaunched host runs in simple mode: only B's module, which ends it.
    const std::vector<std::string> expected = {
        "m10 shouldLoad",       "simple shouldLoad",    "simple init", "m10 init",
        "simple run",           "simple requestExit 0", "m10 run",     "m10 stop",
        "simple stop",          "simple shouldLoad",    "simple init", "simple run",
        "simple requestExit 0", "simple stop"};
    // In the first run both providers load, and the simple module comes before m10 because 5 is
    // below 10. Its exit request does not keep m10 from running and asking for the restart. Both
    // are stopped before the second run begins, and there m10 is not even asked shouldLoad.
    const ULONGLONG end = ::GetTickCount64() + 20000;
    std::vector<std::string> calls;
    do
    {
        ::Sleep(20);
        calls = Only(m_providers->LogLines(), {"m10", "simple"});
    } while (calls.size() < expected.size() && ::GetTickCount64() < end);
    EXPECT_EQ(expected, calls);
    // Shares the deadline of the loop above. The relaunched host must be gone before the test
    // ends, because the next SetUp fails while the instance mutex exists.
    while (uihosttest::MutexExists(OvSef::kInstanceMutexName) && ::GetTickCount64() < end)
    {
        ::Sleep(20);
    }
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kInstanceMutexName));
}

// A second start in simple mode whose words ask for the newer UI: the modules read (and so delete) the
// hand-over, and the newer UI's launcher is started all the same.
class UiHostSimpleModeSecondStart : public UiHostRoad
{
protected:
    void SetUp() override
    {
        // Must come first: it rebuilds the provider key, and a SimpleMode value written earlier
        // would be deleted with the old one.
        UiHostRoad::SetUp();
        SetDword(HKEY_LOCAL_MACHINE, kProviderA, L"SimpleMode", 1);
        Tessel::unique_hkey existing;
        // Recorded before SetText creates the key, so that TearDown removes it only if this test
        // made it.
        m_hadVellumKey =
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVellumKey, 0, KEY_READ, existing.put()) == ERROR_SUCCESS;
        SetText(HKEY_LOCAL_MACHINE, kVellumKey, L"Install Dir", ovtest::BuildDir() + L"\\standins\\launcher");
        m_launchLog = TempDir() + L"\\launch.log";
        SetText(HKEY_CURRENT_USER, kLauncherScript, L"LogFile", m_launchLog);
        // If the event already exists, this returns a handle to it in its present state, whatever
        // the arguments say, so it is reset afterwards.
        m_launched.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinLauncherLogged"));
        ASSERT_TRUE(m_launched);
        ::ResetEvent(m_launched.get());
    }
    void TearDown() override
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVellumKey, L"Install Dir");
        if (!m_hadVellumKey)
        {
            ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVellumKey);
        }
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kVellumKey, L"launcher_id");
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kLauncherScript);
        UiHostRoad::TearDown();
    }

    static constexpr const wchar_t* kProviderA = L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs\\A";
    // Used under two roots: the install folder is read from HKEY_LOCAL_MACHINE, the launcher_id is
    // written to HKEY_CURRENT_USER.
    static constexpr const wchar_t* kVellumKey = L"SOFTWARE\\Orvane\\Vellum";
    static constexpr const wchar_t* kLauncherScript = L"Software\\Orvane\\Standins\\Launcher";
    bool m_hadVellumKey = false;
    std::wstring m_launchLog;
    Tessel::unique_handle m_launched;
};

TEST_F(UiHostSimpleModeSecondStart, OpensTheNewerUiEvenThoughAModuleReadTheHandOver)
{
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10\r\n[module.m10]\r\norder=10\r\nonsecond=exit\r\n");
    HostRun first(Host(L"/platui /simplemode"), Output(L"first"));
    ASSERT_TRUE(first.Started());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_started.get(), 20000))
        << first.Output();
    // Has no /simplemode of its own: the mode of the running instance is what counts.
    HostRun second(Host(L"/platui /desktopicon"), Output(L"second"));
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(0u, second.Wait()) << second.Output();
    // The module took the hand-over (its reader deletes it)...
    EXPECT_TRUE(m_providers->WaitForLine("m10 secondInstance 0 [/desktopicon]"))
        << ::testing::PrintToString(m_providers->LogLines());
    // ...and the running instance still started the newer UI for it.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_launched.get(), 30000))
        << first.Output();
    // The source given to the launcher matches the second start's word /desktopicon, as does the
    // "Desktop" id checked below.
    EXPECT_EQ("[/update_installing /source=desktopicon]\r\n", uihosttest::FileBytes(m_launchLog));
    wchar_t launcherId[32] = {};
    // The size is in bytes, not characters: 32 wide characters are 64 bytes.
    DWORD bytes = sizeof(launcherId);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_CURRENT_USER, kVellumKey, L"launcher_id", RRF_RT_REG_SZ,
                                            nullptr, launcherId, &bytes));
    EXPECT_STREQ(L"Desktop", launcherId);
    EXPECT_EQ(1u, first.Wait()) << first.Output();
}

TEST_F(UiHostRoad, ADeferredSecondStartRebuildsTheModuleListBeforeItIsServed)
{
    // m20 declines at the first build and accepts at the next one; m10 ends the host once served.
    m_providers->Script(L"[ProviderA.dll]\r\nmodules=m10,m20\r\n[module.m10]\r\norder=10\r\nonsecond=exit\r\n"
                        L"[module.m20]\r\norder=20\r\nshouldload=0,1\r\n");
    // Longer than the test: only the deferred second start ends this wait.
    SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\Settings\\ui", L"uiLoadTime", 600);
    HostRun first(Host(L"/platui /RunKey"), Output(L"first"));
    ASSERT_TRUE(first.Started());
    const ULONGLONG end = ::GetTickCount64() + 20000;
    // The mutex shows that the first host has reached its delayed wait. A second start made before
    // that would not test the deferred path.
    while (!uihosttest::MutexExists(OvSef::kDelayedStartMutexName) && ::GetTickCount64() < end)
    {
        ::Sleep(20); // another process's wait: nothing to wait on but time
    }
    ASSERT_TRUE(uihosttest::MutexExists(OvSef::kDelayedStartMutexName)) << first.Output();
    HostRun second(Host(L"/platui /desktopicon"), Output(L"second"));
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(0u, second.Wait()) << second.Output();
    EXPECT_EQ(1u, first.Wait()) << first.Output();
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\Settings\\ui", L"uiLoadTime");
    // m20 answers shouldLoad with 0 and then 1, so it is left out of the first round and asked
    // again when the second start arrives; m10, already loaded, is not asked twice. m10 takes the
    // hand-over, so m20 is called with no words. m20 joins without an init or run line, yet it is
    // stopped, before m10.
    const std::vector<std::string> expected = {"m10 shouldLoad",    "m20 shouldLoad",
                                               "m10 init",          "m10 run",
                                               "m20 shouldLoad",    "m10 secondInstance 0 [/desktopicon]",
                                               "m10 requestExit 0", "m20 secondInstance 2 []",
                                               "m20 stop",          "m10 stop"};
    EXPECT_EQ(expected, Only(m_providers->LogLines(), {"m10", "m20"}));
}

} // namespace
