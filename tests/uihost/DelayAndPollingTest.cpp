// The delayed start (its settings, the tray icon and every way out of the wait) and the mode-polling
// threads (the idle test over described processor times, interest keys, session changes and stops) in
// this process.
#include "SessionFakes.h"
#include "UiHostTestSupport.h"

#include "uihost/Framework.h"
#include "uihost/SessionServices.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using uihosttest::CappedWait;
using uihosttest::SeamsGuard;
using uihosttest::SetDword;
using uihosttest::SetText;

using namespace uihosttest::keys;

namespace
{

// Runs the delayed start, the idle and gaming decisions and the polling threads inside the test
// process, with real registry values as settings and fakes for the tray, input, power, console and
// processor times. The tests share machine-wide registry keys, the framework's state and the
// session seams, so the fixtures put these into a known condition before a test and clear them
// after it. Seams are set before a polling thread starts. The polling tests wait for a round's
// done event before they read that mode's event.
constexpr const wchar_t* kTaskScheduler = L"SOFTWARE\\Orvane\\Platform\\Settings\\taskscheduler";

// ---- delayed start
// ------------------------------------------------------------------------------------------

class DelaySettings : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // Registry values outlive the process, so one left here would change the delay or the icon
        // in a later test or run.
        for (const wchar_t* name : {L"uiLoadTime", L"uiiconres", L"uiicondll"})
        {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, name);
        }
    }
};

TEST_F(DelaySettings, DelayTable)
{
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, L"uiLoadTime");
    // A missing value means 120 seconds, answered in milliseconds: 120 * 1000 = 120000.
    EXPECT_EQ(120000u, OvSef::ReadDelayedStartSettings());
    // The stored value is in seconds and the answer in milliseconds, so 5 gives 5000. A stored 0
    // means no delay and is not replaced by the two-minute default.
    const std::pair<DWORD, DWORD> cases[] = {{5, 5000}, {1, 1000}, {0, 0}, {120, 120000}};
    for (const auto& c : cases)
    {
        SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uiLoadTime", c.first);
        EXPECT_EQ(c.second, OvSef::ReadDelayedStartSettings()) << c.first;
    }
}

TEST_F(DelaySettings, NoSettingsKeyMeansTwoMinutes)
{
    // Tests that need the shutdown-trigger key under it make it again (as the framework does).
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUiSettings);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kUiSettings);
    // Here the whole key is gone and not just the value; the default has to be the same.
    EXPECT_EQ(120000u, OvSef::ReadDelayedStartSettings());
}

TEST_F(DelaySettings, CustomIconOnlyFromAnAbsoluteLibraryThatHasIt)
{
    const std::wstring panekit = uihosttest::Layout(L"host\\Panekit.dll");
    // The first row is the one that yields an icon: a full path to an existing library and a
    // resource it has. Resource 0, an absent resource (999), a missing file and a name without a
    // folder each give none, the last even with the good resource 202.
    const struct
    {
        std::wstring library;
        DWORD resource;
        bool icon;
    } cases[] = {{panekit, 202, true},         {panekit, 0, false},
                 {panekit, 999, false},        {uihosttest::Layout(L"host\\Missing.dll"), 202, false},
                 {L"Panekit.dll", 202, false}, {L"", 202, false}};
    for (const auto& c : cases)
    {
        SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uiiconres", c.resource);
        SetText(HKEY_LOCAL_MACHINE, kUiSettings, L"uiicondll", c.library);
        // The settings are read again for each row before the icon is asked for, since
        // LoadCustomTrayIcon gets no arguments that name the library or resource.
        OvSef::ReadDelayedStartSettings();
        HICON icon = OvSef::LoadCustomTrayIcon();
        EXPECT_EQ(c.icon, icon != nullptr) << ovtest::Narrow(c.library) << " " << c.resource;
        // The caller owns the returned icon and has to destroy it.
        if (icon != nullptr)
        {
            ::DestroyIcon(icon);
        }
    }
    // Mapped as data: no code of the library ran, and it is not left loaded.
    EXPECT_EQ(nullptr, ::GetModuleHandleW(L"Panekit.dll"));
}

// What the tray saw: each call's message and flags, and whether the delayed-start mutex existed then.
class RecordingShell : public OvSef::TrayShell
{
public:
    struct Call
    {
        DWORD message;
        UINT flags;
        // Sampled during the call, because the mutex is already gone when WaitForTimer returns and
        // the test looks at the list.
        bool mutexExisted;
    };
    // When set, calls that carry NIF_GUID fail and calls without it still succeed, which forces
    // the fallback to an icon without identity.
    bool refuseGuid = false;
    BOOL NotifyIcon(DWORD message, NOTIFYICONDATAW* data) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Recorded before the refusal below, so refused calls count in the list too.
        m_calls.push_back({message, data->uFlags, uihosttest::MutexExists(OvSef::kDelayedStartMutexName)});
        EXPECT_EQ(OvSef::kTrayIconId, data->uID);
        EXPECT_EQ(OvSef::kMsgTray, data->uCallbackMessage);
        if ((data->uFlags & NIF_GUID) != 0)
        {
            EXPECT_TRUE(IsEqualGUID(OvSef::kTrayIconGuid, data->guidItem));
            if (refuseGuid)
            {
                return FALSE;
            }
        }
        return TRUE;
    }
    // Hands out a copy made under the lock, so a test can walk through it while further calls are
    // being recorded.
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

class DelayedStart : public DelaySettings
{
protected:
    void SetUp() override
    {
        OvSef::FrameworkState& state = OvSef::State();
        // The main window is made by the first test that needs it and kept for the later ones. Its
        // class has to be registered before it can be created.
        if (state.window == nullptr)
        {
            OvSef::RegisterWindowClass(::GetModuleHandleW(nullptr));
            ASSERT_EQ(1, OvSef::CreateMainWindow(::GetModuleHandleW(nullptr), SW_HIDE));
        }
        // The state is shared by the whole process, so leftovers of an earlier test would
        // otherwise pass for results of this one.
        state.trayShown = false;
        state.deferredSecond = false;
        state.showCommand = 0;
        // A new recorder for each test makes the expected call counts start at zero.
        m_shell = std::make_shared<RecordingShell>();
        OvSef::SetTrayShell(m_shell);
    }
    void TearDown() override
    {
        OvSef::SetTrayShell(nullptr);
        // The window survives the test, so its timers are stopped here; one still running could
        // fire into the next test's wait.
        OvSef::FrameworkState& state = OvSef::State();
        ::KillTimer(state.window, OvSef::kFreeUnusedTimer);
        ::KillTimer(state.window, OvSef::kDelayedStartTimer);
        state.trayIdentity = false;
        state.deferredSecond = false;
        // This override replaces the base fixture's, which has to be called by hand to delete the
        // settings values.
        DelaySettings::TearDown();
    }
    std::shared_ptr<RecordingShell> m_shell;
};

// One way to end the wait: the message to queue beforehand, then the gate's answer and the state
// expected afterwards.
struct WayOut
{
    const char* what;
    UINT message; // 0: none (the timer ends it)
    WPARAM wParam;
    LPARAM lParam;
    OvSef::GateAnswer answer;
    // The command left in the state: 1 after a double-click, 2 after a right-click, 0 when the
    // icon was not used.
    WORD showCommand;
    bool deferred;
};

// googletest finds this function by the parameter's type and prints the row's name when a case
// fails.
void PrintTo(const WayOut& c, std::ostream* os)
{
    *os << c.what;
}

class DelayedStartWayOut : public DelayedStart, public ::testing::WithParamInterface<WayOut>
{
};

// The message is queued before WaitForTimer is called on the same thread, so it is already there
// when the wait starts to handle messages. No second thread is needed.
TEST_P(DelayedStartWayOut, EndsTheWaitHoldingTheMutexOnlyMeanwhile)
{
    const WayOut& c = GetParam();
    OvSef::FrameworkState& state = OvSef::State();
    // The timer's way out waits one second; the others would wait two minutes if they did not end it.
    if (c.message == 0)
    {
        SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uiLoadTime", 1);
    }
    // WM_QUIT belongs to a thread and not to a window, so it is requested with PostQuitMessage
    // instead of being posted to the main window.
    if (c.message == WM_QUIT)
    {
        ::PostQuitMessage(0);
    }
    else if (c.message != 0)
    {
        ::PostMessageW(state.window, c.message, c.wParam, c.lParam);
    }
    EXPECT_EQ(c.answer, OvSef::WaitForTimer());
    EXPECT_FALSE(state.waiting);
    // The mutex marks a start that is still waiting; if it outlived the wait, others would go on
    // taking this process for a waiting one.
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kDelayedStartMutexName));
    EXPECT_EQ(c.showCommand, state.showCommand);
    EXPECT_EQ(c.deferred, state.deferredSecond);
    // The icon was shown while the mutex existed, and it stays (start-up removes it at its end).
    const std::vector<RecordingShell::Call> calls = m_shell->Calls();
    // Exactly an add and a version call: a third call would mean that the wait itself had removed
    // the icon.
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[0].message);
    EXPECT_TRUE(calls[0].mutexExisted);
    EXPECT_EQ(static_cast<DWORD>(NIM_SETVERSION), calls[1].message);
    EXPECT_TRUE(state.trayShown);
}

// The tray rows carry the mouse message in lParam, as the shell sends it: WM_RBUTTONUP is 517. The
// second-start row carries 1 in wParam and leaves the show command at 0. WM_QUIT is the one row
// that expects Stop.
INSTANTIATE_TEST_SUITE_P(
    Table, DelayedStartWayOut,
    ::testing::Values(
        WayOut{"timer", 0, 0, 0, OvSef::GateAnswer::Pass, 0, false},
        WayOut{"tray double-click", OvSef::kMsgTray, 0, WM_LBUTTONDBLCLK, OvSef::GateAnswer::Pass, 1, false},
        WayOut{"tray right-click (517)", OvSef::kMsgTray, 0, WM_RBUTTONUP, OvSef::GateAnswer::Pass, 2, false},
        WayOut{"deferred second start", OvSef::kMsgSecondInstance, 1, 0, OvSef::GateAnswer::Pass, 0, true},
        // Start-up then exits early, and the early exit removes the shown icon.
        WayOut{"WM_QUIT", WM_QUIT, 0, 0, OvSef::GateAnswer::Stop, 0, false}));

// Five calls are expected: an add with the GUID is refused, an add without it succeeds, the
// version is set, a delete with the GUID is refused and a delete without it follows.
TEST_F(DelayedStart, ATrayRefusingTheIdentityGetsTheIconWithoutItBothWays)
{
    OvSef::State().trayIdentity = true;
    m_shell->refuseGuid = true;
    OvSef::ShowTrayIcon(nullptr);
    EXPECT_TRUE(OvSef::State().trayShown);
    OvSef::HideTrayIcon();
    const std::vector<RecordingShell::Call> calls = m_shell->Calls();
    ASSERT_EQ(5u, calls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[0].message);
    EXPECT_NE(0u, calls[0].flags & NIF_GUID);
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), calls[1].message);
    // Compared as a whole, so the second add must keep the message, icon and tip and drop nothing
    // but the identity.
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP), calls[1].flags);
    EXPECT_EQ(static_cast<DWORD>(NIM_SETVERSION), calls[2].message);
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[3].message);
    EXPECT_NE(0u, calls[3].flags & NIF_GUID);
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[4].message);
    EXPECT_EQ(0u, calls[4].flags & NIF_GUID);
}

TEST_F(DelayedStart, WithTheIdentityAcceptedOneAddAndOneDelete)
{
    OvSef::State().trayIdentity = true;
    OvSef::ShowTrayIcon(nullptr);
    OvSef::HideTrayIcon();
    const std::vector<RecordingShell::Call> calls = m_shell->Calls();
    // Add, set version, delete: an accepted GUID leaves no reason for a second attempt at either
    // end.
    ASSERT_EQ(3u, calls.size());
    EXPECT_NE(0u, calls[0].flags & NIF_GUID);
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), calls[2].message);
    EXPECT_NE(0u, calls[2].flags & NIF_GUID);
}

// ---- the idle test
// ------------------------------------------------------------------------------------------

struct IdleCase
{
    const char* what;
    // In milliseconds, while the period beside it is in seconds: 700000 ms is 700 s and so beyond
    // a period of 600.
    DWORD inputIdleMs;
    DWORD periodSeconds;
    // The highest average load, in percent, that still counts as idle; the limit itself is
    // included.
    DWORD threshold;
    DWORD samples;
    std::vector<unsigned> usage; // per read after priming; the first read primes
    // Makes the processor totals stand still between reads, so there is no elapsed time to divide
    // by.
    bool flat;
    OvSef::IdleVerdict verdict;
    // One more than the samples, because of the priming read: 3 samples take 4 reads. It is 0
    // where the verdict falls before any sampling, and it is not checked for a flat row.
    size_t reads;
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.what;
}

class IdleTable : public ::testing::TestWithParam<IdleCase>
{
protected:
    // The sampler keeps its last reading between calls. Without the reset a row's first read would
    // be measured against the previous row instead of priming.
    void SetUp() override { OvSef::ResetCpuSampler(); }
    void TearDown() override { OvSef::ResetCpuSampler(); }
};

TEST_P(IdleTable, VerdictOverDescribedProcessorTimes)
{
    const IdleCase& c = GetParam();
    SeamsGuard guard;
    auto input = std::make_shared<uihosttest::FakeInput>();
    input->idleMs = c.inputIdleMs;
    auto cpu = std::make_shared<uihosttest::FakeCpu>();
    cpu->usage = c.usage;
    cpu->flat = c.flat;
    // The cap of 0 takes the real time out of the one-second pauses between samples.
    auto wait = std::make_shared<CappedWait>(0);
    // Seams are given by position: wait, input, power, processor, then console, full screen and
    // visibility.
    OvSef::SetSessionSeams({wait, input, nullptr, cpu});
    Tessel::unique_handle exitEvent(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(c.verdict, OvSef::EvaluateIdleMode(c.periodSeconds, c.threshold, c.samples, exitEvent.get()));
    if (!c.flat)
    {
        EXPECT_EQ(c.reads, cpu->Reads());
    }
}

// With threshold 10, loads of 15 and 5 average 10 and are idle, while 15 and 7 average 11 and are
// not; 30 and 20 average 25. The first row has input 5 s ago within a period of 600 s, so it is
// decided without a processor read. In the last row 1500 ms exceeds the period of 1 s, and one
// sample of 1 is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, IdleTable,
    ::testing::Values(
        IdleCase{"input within the period", 5000, 600, 10, 10, {0}, false, OvSef::IdleVerdict::NotIdle, 0},
        IdleCase{"quiet", 700000, 600, 10, 3, {0, 5, 5, 5}, false, OvSef::IdleVerdict::Idle, 4},
        IdleCase{"busy", 700000, 600, 10, 2, {0, 30, 20}, false, OvSef::IdleVerdict::NotIdle, 3},
        IdleCase{
            "average at the threshold", 700000, 600, 10, 2, {0, 15, 5}, false, OvSef::IdleVerdict::Idle, 3},
        IdleCase{"average just above", 700000, 600, 10, 2, {0, 15, 7}, false, OvSef::IdleVerdict::NotIdle, 3},
        IdleCase{"threshold 100, full load", 700000, 600, 100, 2, {100}, false, OvSef::IdleVerdict::Idle, 3},
        IdleCase{
            "totals that do not move count as 0", 700000, 600, 0, 2, {0}, true, OvSef::IdleVerdict::Idle, 0},
        IdleCase{
            "period 0: no sample, not idle", 700000, 600, 10, 0, {0}, false, OvSef::IdleVerdict::NotIdle, 0},
        IdleCase{"idle period 1 s", 1500, 1, 10, 1, {0, 1}, false, OvSef::IdleVerdict::Idle, 2}));

TEST(IdleSampler, AStopDuringSamplingEndsItAtOnce)
{
    SeamsGuard guard;
    OvSef::ResetCpuSampler();
    auto input = std::make_shared<uihosttest::FakeInput>();
    input->idleMs = 700000;
    auto cpu = std::make_shared<uihosttest::FakeCpu>();
    OvSef::SetSessionSeams({nullptr, input, nullptr, cpu});
    // The third argument creates the event already signalled, so the stop is pending before the
    // evaluation begins.
    Tessel::unique_handle exitEvent(::CreateEventW(nullptr, FALSE, TRUE, nullptr));
    // Set before: the first wait of the sampling (the priming second) sees it.
    EXPECT_EQ(OvSef::IdleVerdict::Stopped, OvSef::EvaluateIdleMode(600, 10, 600, exitEvent.get()));
    // The priming read comes before the first wait, so one read is made and none of the 600
    // samples follows.
    EXPECT_EQ(1u, cpu->Reads());
    // This test has no fixture, and its priming read would otherwise remain as the base of a later
    // test's first sample.
    OvSef::ResetCpuSampler();
}

TEST(GamingMode, FullScreenWithoutSaverAndNoAppVisible)
{
    SeamsGuard guard;
    auto screen = std::make_shared<uihosttest::FakeFullScreen>();
    auto visibility = std::make_shared<uihosttest::FakeVisibility>();
    OvSef::SetSessionSeams({nullptr, nullptr, nullptr, nullptr, nullptr, screen, visibility});
    // Gaming needs all three at once: a full-screen window, no screen saver and a visibility
    // answer of exactly 1. The answers 0, 2 and 3 each turn it off.
    const struct
    {
        int fullScreen;
        BOOL saver;
        int visible;
        int gaming;
    } cases[] = {{1, FALSE, 1, 1}, {0, FALSE, 1, 0}, {1, TRUE, 1, 0},
                 {1, FALSE, 2, 0}, {1, FALSE, 0, 0}, {1, FALSE, 3, 0}};
    for (const auto& c : cases)
    {
        screen->fullScreen = c.fullScreen;
        screen->screenSaver = c.saver;
        visibility->answer = c.visible;
        EXPECT_EQ(c.gaming, OvSef::OvIsGamingMode()) << c.fullScreen << c.saver << c.visible;
    }
    // No app-visibility object (as here): the layer answers 1.
    OvSef::ResetSessionSeams();
    // 1 is also the value the table needs for gaming, so a system without that object does not
    // block the mode.
    EXPECT_EQ(1, OvSef::GetAppVisibilityOnPrimaryMonitor());
}

// ---- polling threads
// ------------------------------------------------------------------------------------------

class PollingThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The session id is part of the event names, so the test has to use its own to meet the
        // events of the threads it starts.
        ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &m_session));
        Tessel::unique_hkey root;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Volatile", 0,
                                                   nullptr, 0, KEY_ALL_ACCESS, nullptr, root.put(), nullptr));
        // Each interest key is deleted and made again, so it exists without values and a test
        // begins with nobody interested.
        for (int mode = 0; mode < 3; ++mode)
        {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, OvSef::InterestKeyFor(mode));
            Tessel::unique_hkey key;
            ASSERT_EQ(ERROR_SUCCESS,
                      ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, OvSef::InterestKeyFor(mode), 0, nullptr, 0,
                                        KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
            const OvSef::ModeEventNames names = OvSef::ModeEventNamesFor(mode, m_session);
            // CreateEventW opens an event of that name if one exists and then keeps its state,
            // hence the resets below. The events are manual-reset, so looking at one with a zero
            // wait does not clear it.
            m_mode[mode].reset(::CreateEventW(nullptr, TRUE, FALSE, names.mode.c_str()));
            m_done[mode].reset(::CreateEventW(nullptr, TRUE, FALSE, names.pollDone.c_str()));
            ::ResetEvent(m_mode[mode].get());
            ::ResetEvent(m_done[mode].get());
            m_exit[mode].reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        }
        m_console = std::make_shared<uihosttest::FakeConsole>();
        // The console is first described as being in this session, because modes 0 and 2 run
        // nowhere else.
        m_console->session = m_session;
        m_power = std::make_shared<uihosttest::FakePower>();
        m_input = std::make_shared<uihosttest::FakeInput>();
        // Caps the pause between rounds at 50, so that a test sees several rounds within its time
        // limits.
        m_wait = std::make_shared<CappedWait>(50);
        OvSef::SetSessionSeams({m_wait, m_input, m_power, nullptr, m_console,
                                std::make_shared<uihosttest::FakeFullScreen>(),
                                std::make_shared<uihosttest::FakeVisibility>()});
    }
    void TearDown() override
    {
        for (int mode = 0; mode < 3; ++mode)
        {
            // The threads end before the keys and seams they work with are taken away.
            Stop(mode);
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, OvSef::InterestKeyFor(mode));
        }
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kTaskScheduler, L"cpuusage_period");
        OvSef::ResetSessionSeams();
        OvSef::ResetCpuSampler();
    }
    void Start(int mode)
    {
        m_thread[mode].reset(OvSef::StartPollingThread(mode, m_exit[mode].get()));
        ASSERT_TRUE(m_thread[mode]);
    }
    void Stop(int mode)
    {
        // Modes the test did not start have no handle and are skipped.
        if (m_thread[mode])
        {
            OvSef::StopPollingThread(mode, m_thread[mode].get(), m_exit[mode].get());
            // The stop itself reports nothing here, so the thread's end is checked on its handle
            // before that is closed. A thread that had already ended passes at once.
            EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[mode].get(), 10000));
            m_thread[mode].reset();
        }
    }
    // Any one value under the mode's key is an interest; this one is removed with the key in
    // TearDown.
    void Interest(int mode) { SetDword(HKEY_LOCAL_MACHINE, OvSef::InterestKeyFor(mode), L"test", 1); }
    DWORD m_session = 0;
    // These arrays are indexed by mode: 0 is gaming, 1 is battery power and 2 is idle.
    Tessel::unique_handle m_mode[3];
    Tessel::unique_handle m_done[3];
    Tessel::unique_handle m_exit[3];
    Tessel::unique_handle m_thread[3];
    std::shared_ptr<uihosttest::FakeConsole> m_console;
    std::shared_ptr<uihosttest::FakePower> m_power;
    std::shared_ptr<uihosttest::FakeInput> m_input;
    std::shared_ptr<CappedWait> m_wait;
};

TEST_F(PollingThreads, NothingIsPolledWithoutInterestAndAnAddedValueSetsTheEventWithinOneRound)
{
    Start(1);
    // Nobody is interested: no round completes and the power state is never asked.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_done[1].get(), 500));
    EXPECT_EQ(0, m_power->calls.load());
    Interest(1);
    // The thread was already running when the value appeared, so it has to look at the key again
    // in each round.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_done[1].get(), 10000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_mode[1].get(), 0));
    EXPECT_GE(m_power->calls.load(), 1);
    // Back on mains: the next round resets the event.
    m_power->onBattery = false;
    ::ResetEvent(m_done[1].get());
    // Two rounds are awaited. The first to finish may have asked for the power state before it
    // changed; the second began after that, so its result is the one to check.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_done[1].get(), 10000));
    ::ResetEvent(m_done[1].get());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_done[1].get(), 10000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_mode[1].get(), 0));
}

TEST_F(PollingThreads, ASessionChangeEndsModesZeroAndTwoButNotOne)
{
    for (int mode = 0; mode < 3; ++mode)
    {
        Interest(mode);
        Start(mode);
    }
    for (int mode = 0; mode < 3; ++mode)
    {
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_done[mode].get(), 10000))
            << mode;
    }
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_mode[0].get(), 0)); // gaming
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_mode[2].get(), 0));  // input now
    // Moves the console to another session while all three threads are polling.
    m_console->session = m_session + 1;
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[0].get(), 10000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[2].get(), 10000));
    ::ResetEvent(m_done[1].get());
    // A fresh done signal shows that mode 1 still completes rounds after the change, which a
    // running thread alone would not prove.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_done[1].get(), 10000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_thread[1].get(), 0));
}

// Starting succeeds and gives a handle, but the thread then ends by itself. No interest is
// registered, so the session decides this and not a finished round.
TEST_F(PollingThreads, ModesZeroAndTwoDoNotRunOutsideTheConsoleSession)
{
    m_console->session = m_session + 1;
    Start(0);
    Start(2);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[0].get(), 10000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[2].get(), 10000));
}

TEST_F(PollingThreads, AStopDuringProcessorSamplingEndsTheThreadAtOnce)
{
    // Real waits: six hundred one-second samples would take ten minutes.
    OvSef::SetSessionSeams({std::make_shared<OvSef::WaitApi>()});
    SetDword(HKEY_LOCAL_MACHINE, kTaskScheduler, L"cpuusage_period", 600);
    // Input has to be long past, or the verdict would be not idle before any processor time is
    // read.
    m_input->idleMs = 700000;
    auto cpu = std::make_shared<uihosttest::FakeCpu>();
    Tessel::unique_handle sampling(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // The fake signals this event when it is read, which tells the test that sampling has begun.
    cpu->onRead = sampling.get();
    // The null entries leave the seams set earlier in place: the real waits from above and the
    // fake input from SetUp.
    OvSef::SetSessionSeams({nullptr, nullptr, nullptr, cpu});
    Interest(2);
    Start(2);
    // Without this wait the stop could arrive before the sampling and the test would prove nothing
    // about interrupting it.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(sampling.get(), 10000));
    OvSef::StopPollingThread(2, m_thread[2].get(), m_exit[2].get());
    // StopPollingThread gives a thread 7 s; this one ended within them, in the middle of its sampling.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_thread[2].get(), 0));
    // With one second between samples, ten reads would mean that the thread had gone on sampling
    // long after the stop.
    EXPECT_LT(cpu->Reads(), 10u);
}

TEST_F(PollingThreads, NoThreadWithoutAnExitEvent)
{
    // Such a thread could not be told to stop, so the start is refused with a null handle.
    EXPECT_EQ(nullptr, OvSef::StartPollingThread(1, nullptr));
}

} // namespace
