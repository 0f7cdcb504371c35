// The session monitor of a service process: following console connects and logons, and stopping it
// while it waits or works. Wine sends no session notifications and has no terminal-services ready event,
// so the test creates the event and posts WM_WTSSESSION_CHANGE to the monitor's window itself.
#include "LocalizationTestSupport.h"

#include "core/UniqueHandle.h"
#include "localization/RtMuiHelper.h"
#include "localization/SessionChangeNotifier.h"

#include <gtest/gtest.h>

#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace
{
using loctest::ScopedMachineValue;

// A service process whose sessions have their own language keys; a gate can hold an update in progress.
class ServiceSystem : public RtMuiSystemAPI
{
public:
    bool IsInteractiveProcess() override { return false; }
    DWORD ActiveConsoleSessionId() override { return 1; }
    bool QueryUserToken(DWORD session, HANDLE* token) override
    {
        m_lastSession = session;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_queried.push_back(session);
        }
        if (session == 9)
        {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return false;
        }
        return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                                  token) != FALSE;
    }
    DWORD LanguageCacheKey() override
    {
        if (m_holdUpdates)
        {
            ::SetEvent(m_updateEntered.get());
            ::WaitForSingleObject(m_gate.get(), INFINITE);
        }
        return 0x10000 + m_lastSession.load(); // one cache entry per session
    }

    bool Queried(DWORD session)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::find(m_queried.begin(), m_queried.end(), session) != m_queried.end();
    }

    std::mutex m_lock;
    std::vector<DWORD> m_queried;
    std::atomic<DWORD> m_lastSession{0};
    std::atomic<bool> m_holdUpdates{false};
    Tessel::unique_handle m_updateEntered{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Tessel::unique_handle m_gate{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// No library: the locale comes from the testing value, so a test chooses what a new session maps to.
class NoLibraryLexpick : public Lexpick
{
public:
    explicit NoLibraryLexpick(HANDLE destroyed = nullptr) : m_destroyed(destroyed) {}
    ~NoLibraryLexpick() override
    {
        if (m_destroyed)
        {
            ::SetEvent(m_destroyed);
        }
    }
    std::wstring GetOverriddenLexpickPath() override { return L"Z:\\nowhere\\Lexpick.dll"; }

private:
    HANDLE m_destroyed;
};

class SessionMonitor : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The first window of a Wine session brings up its desktop, which can take seconds: do it here,
        // not inside the monitor's start-up that the tests wait for.
        HWND window =
            ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ::DestroyWindow(window);
    }

    void SetUp() override
    {
        m_ready.reset(::CreateEventW(nullptr, TRUE, FALSE, L"Global\\TermSrvReadyEvent"));
        ASSERT_TRUE(m_ready);
        m_system = std::make_shared<ServiceSystem>();
    }

    std::unique_ptr<RtMUIHelper> StartHelper(HANDLE clientDestroyed = nullptr)
    {
        return std::make_unique<RtMUIHelper>(m_system, std::make_unique<NoLibraryLexpick>(clientDestroyed));
    }

    // The monitor's window, once the thread has made it.
    static HWND MonitorWindow()
    {
        for (int i = 0; i < 3000; ++i)
        {
            if (HWND window = ::FindWindowW(MessageMapWindow::kClassName, nullptr))
            {
                return window;
            }
            ::Sleep(10);
        }
        return nullptr;
    }

    // Generous bounds: a loaded machine can make Wine very slow, and a pass never waits for them.
    template <typename Condition> static bool WaitFor(Condition condition)
    {
        for (int i = 0; i < 3000; ++i)
        {
            if (condition())
            {
                return true;
            }
            ::Sleep(10);
        }
        return condition();
    }

    Tessel::unique_handle m_ready;
    std::shared_ptr<ServiceSystem> m_system;
};

TEST_F(SessionMonitor, ConsoleConnectRecomputesForTheNewSession)
{
    ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1033"));
    ::SetEvent(m_ready.get());
    auto helper = StartHelper();
    EXPECT_EQ(helper->GetMappedLocale(), 1033u);
    ASSERT_TRUE(helper->IsMonitorRunning());
    HWND window = MonitorWindow();
    ASSERT_NE(window, nullptr);

    ScopedMachineValue french(LocresKeys::kTestingKey, L"lcid",
                              std::wstring(L"1036")); // what session 3's key maps to
    ASSERT_TRUE(::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 3));
    EXPECT_TRUE(WaitFor([&] { return helper->Session() == 3 && helper->GetMappedLocale() == 1036u; }));
    EXPECT_EQ(m_system->m_lastSession.load(), 3u); // computed under session 3's user

    // Lock, unlock and logoff change nothing.
    ScopedMachineValue german(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1031"));
    for (WPARAM event : {WTS_SESSION_LOCK, WTS_SESSION_UNLOCK, WTS_SESSION_LOGOFF})
    {
        ::PostMessageW(window, WM_WTSSESSION_CHANGE, event, 4);
    }
    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 6); // a marker after them
    EXPECT_TRUE(WaitFor([&] { return helper->Session() == 6; }));
    EXPECT_FALSE(m_system->Queried(4));
    EXPECT_EQ(helper->GetMappedLocale(), 1031u);

    EXPECT_TRUE(helper->StopNotification());
    EXPECT_FALSE(helper->IsMonitorRunning());
    EXPECT_EQ(::FindWindowW(MessageMapWindow::kClassName, nullptr), nullptr);
}

TEST_F(SessionMonitor, LogonRecomputesAfterASettlingPause)
{
    ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1033"));
    ::SetEvent(m_ready.get());
    auto helper = StartHelper();
    HWND window = MonitorWindow();
    ASSERT_NE(window, nullptr);

    ScopedMachineValue spanish(LocresKeys::kTestingKey, L"lcid", std::wstring(L"3082"));
    ASSERT_TRUE(::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_SESSION_LOGON, 2));
    ASSERT_TRUE(WaitFor([&] { return helper->Session() == 2; }));
    // The monitor now waits before updating; stopping meanwhile must not wait behind the lock it needs.
    EXPECT_TRUE(helper->StopNotification());
    EXPECT_EQ(helper->GetMappedLocale(), 3082u);
}

TEST_F(SessionMonitor, FailedTokenQueryKeepsThePreviousLocale)
{
    ScopedMachineValue testing(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1033"));
    ::SetEvent(m_ready.get());
    auto helper = StartHelper();
    HWND window = MonitorWindow();
    ASSERT_NE(window, nullptr);
    ScopedMachineValue italian(LocresKeys::kTestingKey, L"lcid", std::wstring(L"1040"));
    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 9); // no token for session 9
    EXPECT_TRUE(WaitFor([&] { return helper->Session() == 9; }));
    EXPECT_TRUE(helper->StopNotification());
    EXPECT_EQ(helper->GetMappedLocale(), 1033u);
}

TEST_F(SessionMonitor, StopWhileWaitingForTerminalServices)
{
    auto helper = StartHelper(); // the ready event exists but is not set
    EXPECT_TRUE(helper->IsMonitorRunning());
    EXPECT_TRUE(helper->StopNotification());
    EXPECT_FALSE(helper->IsMonitorRunning());
    EXPECT_EQ(::FindWindowW(MessageMapWindow::kClassName, nullptr), nullptr);
}

TEST_F(SessionMonitor, HelperDestroyedWhileItsThreadIsStillWorking)
{
    ::SetEvent(m_ready.get());
    Tessel::unique_handle clientDestroyed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto helper = StartHelper(clientDestroyed.get());
    HWND window = MonitorWindow();
    ASSERT_NE(window, nullptr);

    m_system->m_holdUpdates = true;
    ::PostMessageW(window, WM_WTSSESSION_CHANGE, WTS_CONSOLE_CONNECT, 5);
    ASSERT_EQ(::WaitForSingleObject(m_system->m_updateEntered.get(), 30000), WAIT_OBJECT_0);
    // The stop times out after 5 s with the thread inside an update; the helper goes away regardless.
    helper.reset();
    EXPECT_EQ(::WaitForSingleObject(clientDestroyed.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The thread still owns the shared state: it finishes its update and frees it when it leaves.
    ::SetEvent(m_system->m_gate.get());
    EXPECT_EQ(::WaitForSingleObject(clientDestroyed.get(), 30000), WAIT_OBJECT_0);
}

} // namespace
