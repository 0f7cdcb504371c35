// The hidden window, its procedure and the main thread's message loop.
#include "uihost/Framework.h"
#include "uihost/FrameworkSeams.h"

#include "Logging/LogFacade.h"

#include <wtsapi32.h>

namespace OvSef
{

namespace
{

// Runs the hidden window and the main thread's wait over the event manager's handles and the
// message queue. The window procedure turns session changes, timers, tray clicks and second starts
// into changes of the shared FrameworkState, while RunMessageLoop dispatches messages and passes
// signalled handles to the manager. Polling threads sit in three slots, each with a thread handle
// and an exit event; a slot is free when its thread handle is null. The class must be registered
// before the window is created, and destroying the window ends the loop through WM_QUIT.
void StopPolling(FrameworkState& state)
{
    for (int mode = 0; mode < 3; ++mode)
    {
        if (state.pollingThread[mode] != nullptr)
        {
            StopPollingThread(mode, state.pollingThread[mode], state.pollingExit[mode]);
            Tessel::unique_handle closing(state.pollingThread[mode]);
            state.pollingThread[mode] = nullptr;
        }
    }
}

// Fills only free slots that already have an exit event. Until kMsgStartPolling has created the
// events, a session connect therefore starts nothing, and a repeated call does not double a
// running thread.
void StartPolling(FrameworkState& state)
{
    for (int mode = 0; mode < 3; ++mode)
    {
        if (state.pollingThread[mode] == nullptr && state.pollingExit[mode] != nullptr)
        {
            state.pollingThread[mode] = StartPollingThread(mode, state.pollingExit[mode]);
        }
    }
}

// Removes the modules' handles (from index 2 on) that name no object any more; how many were dropped.
size_t DropUnusableHandles(OvEventManager& manager, const std::vector<HANDLE>& handles)
{
    size_t dropped = 0;
    // Walks the caller's snapshot, so removing a handle from the manager does not shift the
    // indexes still to come.
    for (size_t index = 2; index < handles.size(); ++index)
    {
        DWORD flags = 0;
        // Succeeds for any open handle, whatever its type, so a failure here singles out the
        // closed ones.
        if (::GetHandleInformation(handles[index], &flags))
        {
            continue;
        }
        OV_LOG_FAIL(L"the handle %p at index %lu can no longer be waited on: dropped", handles[index],
                    static_cast<unsigned long>(index));
        manager.removeEvent(handles[index]);
        ++dropped;
    }
    return dropped;
}

} // namespace

ATOM RegisterWindowClass(HINSTANCE instance)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    // The same name HandOverToRunningInstance searches for; both processes must use the same class
    // or the second start finds no window.
    wc.lpszClassName = State().switches.windowClass;
    return ::RegisterClassExW(&wc);
}

// Returns 1 once the window exists and 0 if it could not be created. The instance and window are
// stored only on success.
int CreateMainWindow(HINSTANCE instance, int showCommand)
{
    FrameworkState& state = State();
    HWND window = ::CreateWindowExW(0, state.switches.windowClass, state.switches.windowTitle,
                                    WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                    CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
    {
        OV_LOG_FAIL(L"the hidden window could not be created: %lu", ::GetLastError());
        return 0;
    }
    ::ShowWindow(window, showCommand);
    ::UpdateWindow(window);
    state.instance = instance;
    state.window = window;
    ::WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
    return 1;
}

LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    FrameworkState& state = State();
    switch (message)
    {
    case WM_WTSSESSION_CHANGE:
        // Session notifications reach the window only because CreateMainWindow registered for
        // them.
        if (wParam == WTS_CONSOLE_CONNECT || wParam == WTS_REMOTE_CONNECT)
        {
            OV_LOG_TRACE(L"Connect connected, start polling threads");
            // Stopped first even on a connect, because StartPolling skips slots that still hold a
            // thread; this way each slot gets a fresh one.
            StopPolling(state);
            StartPolling(state);
        }
        else if (wParam == WTS_CONSOLE_DISCONNECT || wParam == WTS_REMOTE_DISCONNECT)
        {
            OV_LOG_TRACE(L"Session disconnected, stop polling threads");
            StopPolling(state);
        }
        return 0;
    case WM_TIMER:
        if (wParam == kDelayedStartTimer)
        {
            // The library clean-up timer, 660000 ms or 11 minutes, is armed only if the wait was
            // still on when this timer fired. A window timer repeats until killed, so the delayed
            // start kills its own to fire once.
            if (state.waiting)
            {
                ::SetTimer(window, kFreeUnusedTimer, 660000, nullptr);
            }
            ::KillTimer(window, kDelayedStartTimer);
            OV_LOG(OV_LOG_INFORMATION, L"OvSingleExeFramework::s_WndProc WM_TIMER hit.");
            state.waiting = false;
        }
        else if (wParam == kFreeUnusedTimer)
        {
            OV_LOG(OV_LOG_INFORMATION, L"COFREEUNUSED_TIMER_ID timer is received");
            // The count is tested before it is raised. Starting from 0, ticks one to three see 0,
            // 1 and 2, and the fourth sees 3 and kills the timer, but still frees libraries. With
            // the DLL loaded, the current tick is the last.
            if (state.freeUnusedTicks >= 3 || ::GetModuleHandleW(L"OvTlxShm.dll") != nullptr)
            {
                ::KillTimer(window, kFreeUnusedTimer);
            }
            ::CoFreeUnusedLibraries();
            ++state.freeUnusedTicks;
        }
        return 0;
    case WM_DESTROY:
        // The threads are stopped while the message loop still runs; the quit message posted
        // afterwards makes RunMessageLoop return LoopEnd::Quit.
        StopPolling(state);
        ::WTSUnRegisterSessionNotification(window);
        ::PostQuitMessage(0);
        return 0;
    case kMsgTray:
        if (lParam == WM_LBUTTONDBLCLK)
        {
            state.showCommand = 1;
            state.waiting = false;
            OV_LOG(OV_LOG_INFORMATION, L"OvSingleExeFramework::s_WndProc WM_LBUTTONDBLCLK detected.");
        }
        else if (lParam == WM_RBUTTONUP)
        {
            state.showCommand = 2;
            state.waiting = false;
            OV_LOG(OV_LOG_INFORMATION, L"OvSingleExeFramework::s_WndProc WM_RBUTTONUP detected.");
        }
        return 0;
    case kMsgSecondInstance:
        // wParam is 1 when the second start asked to be deferred. During the wait it is only noted
        // and the wait ended; in all other cases it is served at once.
        if (state.waiting && wParam == 1)
        {
            state.deferredSecond = true;
            state.waiting = false;
        }
        else
        {
            SecondInstanceInitialize(state.instance);
        }
        return 0;
    case kMsgStartPolling:
        for (int mode = 0; mode < 3; ++mode)
        {
            if (state.pollingExit[mode] == nullptr)
            {
                // Auto-reset and initially unsignalled. The event outlives its thread, as
                // StopPolling clears only the thread handle, so a reconnect can use it again.
                state.pollingExit[mode] = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
            }
        }
        StartPolling(state);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// Returns WAIT_OBJECT_0 + count for input. MWMO_INPUTAVAILABLE also wakes for messages that an
// earlier peek saw but left in the queue; without it the wait could sleep on them. Input takes one
// place, so the system accepts at most 63 handles.
DWORD WaitForHandlesAndInput(DWORD count, const HANDLE* handles)
{
    return ::MsgWaitForMultipleObjectsEx(count, handles, INFINITE, QS_ALLINPUT | QS_TOUCH | QS_POINTER,
                                         MWMO_INPUTAVAILABLE);
}

LoopEnd RunMessageLoop(OvEventManager& manager, const std::function<BOOL()>& shouldExit, const LoopWait& wait)
{
    for (;;)
    {
        // Fetched anew on each pass, because handling an event or message may change the list. The
        // index in the result belongs to this snapshot.
        const std::vector<HANDLE> handles = manager.getEvents();
        const DWORD count = static_cast<DWORD>(handles.size());
        const DWORD result = wait(count, handles.data());
        if (result == WAIT_FAILED)
        {
            const DWORD error = ::GetLastError();
            OV_LOG_FAIL(
                L"OVSEFAtlModule::RunMessageLoop() ::MsgWaitForMultipleObjects failed with Error code:%d",
                static_cast<int>(error));
            // A module closed a handle it had added: drop it and go on serving the others. A failure that
            // no such handle explains cannot be mended here, and waiting again would only fail again.
            if (DropUnusableHandles(manager, handles) == 0)
            {
                return LoopEnd::WaitFailed;
            }
            continue;
        }
        // One past the last handle means input: with 5 handles, results 0 to 4 are handles and 5
        // is the queue. The queue is emptied before the next wait.
        if (result == WAIT_OBJECT_0 + count)
        {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            {
                if (msg.message == WM_QUIT)
                {
                    OV_LOG_TRACE(L"OvSingleExeFramework::s_WndProc WM_QUIT detected.");
                    return LoopEnd::Quit;
                }
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            continue;
        }
        const DWORD index = result - WAIT_OBJECT_0;
        // With 5 handles an abandoned mutex at index 3 gives 0x83: too large as an index, but 3
        // once WAIT_ABANDONED_0 is taken off. A result below 0x80 wraps to a huge unsigned number
        // there and fails the range check.
        if (index >= count)
        {
            // An abandoned mutex among the modules' handles: hand it over like a signal.
            const DWORD abandoned = result - WAIT_ABANDONED_0;
            if (abandoned >= 2 && abandoned < count)
            {
                manager.handleEvent(abandoned, handles[abandoned]);
            }
            continue;
        }
        if (index == OvEventManager::kTriggerIndex)
        {
            if (shouldExit())
            {
                MSG msg;
                // Messages already queued are still delivered before the loop ends. A WM_QUIT
                // among them is taken out too, and the result stays ShouldExit.
                while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                {
                    ::TranslateMessage(&msg);
                    ::DispatchMessageW(&msg);
                }
                OV_LOG_TRACE(L"OvSingleExeFramework::s_WndProc ShouldExit returned TRUE.");
                return LoopEnd::ShouldExit;
            }
            OV_LOG(OV_LOG_INFORMATION, L"OvSingleExeFramework::s_WndProc ShouldExit returned FALSE.");
            manager.restart();
        }
        else if (index >= 2)
        {
            OV_LOG(OV_LOG_INFORMATION, L"handle event at index %ld...", static_cast<long>(index));
            manager.handleEvent(index, handles[index]);
        }
        else
        {
            // The manager's own signal that its list is changing. Nothing is handled here; the
            // next pass fetches the handles again.
            OV_LOG_TRACE(manager.state() == 0 ? L"adding event..." : L"removing event...");
        }
    }
}

} // namespace OvSef
