// The delayed start of a logon start: the tray icon, the delayed-start mutex and the wait for the timer, a
// click on the icon or a second start that asks to be served.
#include "uihost/Framework.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/OvTLXPartnerCustomization.h"

#include "Logging/LogFacade.h"
#include "core/RtMui.h"
#include "core/UniqueHandle.h"

#include <mutex>

namespace OvSef
{

namespace
{

// A delayed start shows a tray icon and then pumps the hidden window's messages until the waiting
// flag falls, a quit arrives or the wait fails. WaitForTimer drives this and answers whether
// start-up goes on. Its first step reads the registry, which yields the delay and also fills the
// process-wide tray settings, so it has to come before the custom icon is loaded. Icon calls go
// through a replaceable shell object kept in a locked slot. Taking the icon away is left to a
// separate call of HideTrayIcon.
struct TraySettings
{
    DWORD iconResource = 0;
    wchar_t iconLibrary[260] = {};
};

TraySettings& Tray()
{
    static TraySettings settings;
    return settings;
}

std::mutex& ShellLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<TrayShell>& ShellSlot()
{
    static std::shared_ptr<TrayShell> shell = std::make_shared<TrayShell>();
    return shell;
}

std::shared_ptr<TrayShell> Shell()
{
    // The pointer is copied under the lock, so a caller's shell object stays alive through its
    // calls even if SetTrayShell swaps the slot meanwhile.
    std::lock_guard<std::mutex> lock(ShellLock());
    return ShellSlot();
}

struct IconSize
{
    int cx;
    int cy;
    UINT flags;
};

IconSize TrayIconSize()
{
    // Worked out once per process. 96 dpi gives an exact 16 by 16; another dpi, or 0 when there is
    // no screen DC, gives 0 by 0 with LR_DEFAULTSIZE, which leaves the size to the system's icon
    // metrics.
    static const IconSize size = []
    {
        HDC screen = ::GetDC(nullptr);
        const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
        if (screen != nullptr)
        {
            ::ReleaseDC(nullptr, screen);
        }
        return dpi == 96 ? IconSize{16, 16, LR_DEFAULTCOLOR} : IconSize{0, 0, LR_DEFAULTSIZE};
    }();
    return size;
}

bool IsAbsolutePath(const wchar_t* path)
{
    // Each test stops at the terminator, so short strings are not read past their end. "C:\a.dll"
    // and "\\server\a.dll" pass; "a.dll", "\a.dll" and "C:a.dll" do not.
    return (path[0] != L'\0' && path[1] == L':' && path[2] == L'\\') ||
           (path[0] == L'\\' && path[1] == L'\\');
}

// The icon identity of this process; the icon itself is the caller's.
NOTIFYICONDATAW IconData()
{
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof(data);
    data.hWnd = State().window;
    data.uID = kTrayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kMsgTray;
    data.uVersion = NOTIFYICON_VERSION;
    return data;
}

// The framework's own icon; kept for the process, as the shell shows it until the icon is removed.
HICON OwnIcon()
{
    static HICON icon = nullptr;
    // A failed load leaves the handle null, so the next call tries again.
    if (icon == nullptr)
    {
        const IconSize size = TrayIconSize();
        icon = static_cast<HICON>(RtMui::LoadImage(State().library, MAKEINTRESOURCEW(202), IMAGE_ICON,
                                                   size.cx, size.cy, size.flags));
    }
    return icon;
}

} // namespace

BOOL TrayShell::NotifyIcon(DWORD message, NOTIFYICONDATAW* data)
{
    return ::Shell_NotifyIconW(message, data);
}

void SetTrayShell(std::shared_ptr<TrayShell> shell)
{
    std::lock_guard<std::mutex> lock(ShellLock());
    // A null argument puts the default shell back, so the slot is never empty.
    ShellSlot() = shell ? std::move(shell) : std::make_shared<TrayShell>();
}

// Returns milliseconds: the default of 120 seconds gives 120000, and counts above 4294967 are held
// at 4294967000 so that the product fits in 32 bits.
DWORD ReadDelayedStartSettings()
{
    DWORD seconds = 120;
    OvTLXPartnerCustomization overlay;
    if (FAILED(overlay.Initialize(kUiSettingsBase)) ||
        FAILED(overlay.OpenKey(L"ui", KEY_READ | KEY_WOW64_64KEY)))
    {
        return seconds * 1000;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    // A value that is not exactly four bytes long leaves the default delay in place.
    if (SUCCEEDED(overlay.ReadValue(L"uiLoadTime", &type, &value, &bytes, 0)) && bytes == sizeof(value))
    {
        seconds = value;
    }
    TraySettings& tray = Tray();
    bytes = sizeof(tray.iconResource);
    if (FAILED(overlay.ReadValue(L"uiiconres", &type, &tray.iconResource, &bytes, 0)))
    {
        tray.iconResource = 0;
    }
    // One character is held back: 518 of the 520 bytes may be filled, so the terminator written
    // below never cuts off text that was read. Registry strings need not end in a zero themselves.
    bytes = sizeof(tray.iconLibrary) - sizeof(wchar_t);
    if (FAILED(overlay.ReadValue(L"uiicondll", &type, tray.iconLibrary, &bytes, 0)) || type != REG_SZ)
    {
        tray.iconLibrary[0] = L'\0';
    }
    tray.iconLibrary[ARRAYSIZE(tray.iconLibrary) - 1] = L'\0';
    // The delay is read as a 32-bit count of seconds; milliseconds beyond 32 bits are not a delay.
    return seconds > MAXDWORD / 1000 ? MAXDWORD / 1000 * 1000 : seconds * 1000;
}

HICON LoadCustomTrayIcon()
{
    const TraySettings& tray = Tray();
    // Both the path and a nonzero resource number are needed. Null makes WaitForTimer use the
    // framework's own icon.
    if (tray.iconLibrary[0] == L'\0' || tray.iconResource == 0)
    {
        return nullptr;
    }
    // Only the icon is wanted: mapped as data, no code of a library that a registry value names ever runs.
    if (!IsAbsolutePath(tray.iconLibrary))
    {
        OV_LOG_FAIL(L"the custom tray icon library is not an absolute path: %s", tray.iconLibrary);
        return nullptr;
    }
    Tessel::unique_hmodule library(::LoadLibraryExW(
        tray.iconLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    if (!library)
    {
        return nullptr;
    }
    const IconSize size = TrayIconSize();
    return static_cast<HICON>(RtMui::LoadImage(library.get(), MAKEINTRESOURCEW(tray.iconResource), IMAGE_ICON,
                                               size.cx, size.cy, size.flags));
}

void ShowTrayIcon(HICON icon)
{
    FrameworkState& state = State();
    OV_LOG_TRACE(L"ShowTrayIcon");
    NOTIFYICONDATAW data = IconData();
    data.hIcon = icon;
    if (state.trayIdentity)
    {
        OV_LOG_TRACE(L"It is win7 plus, using NIF_GUID");
        data.uFlags |= NIF_GUID;
        data.guidItem = kTrayIconGuid;
    }
    const std::shared_ptr<TrayShell> shell = Shell();
    BOOL added = shell->NotifyIcon(NIM_ADD, &data);
    // The shell can refuse the GUID, so the icon is then added under its window and id instead.
    if (!added && (data.uFlags & NIF_GUID) != 0)
    {
        OV_LOG(OV_LOG_WARNING, L"NIF_GUID failed. Fallback");
        data.uFlags &= ~NIF_GUID;
        added = shell->NotifyIcon(NIM_ADD, &data);
    }
    if (added)
    {
        state.trayShown = true;
    }
    // The version can only be set on an icon that was added. The same data is passed on, so it
    // names the icon by the identity that was tried last.
    shell->NotifyIcon(NIM_SETVERSION, &data);
}

void HideTrayIcon()
{
    OV_LOG_TRACE(L"Hide Tray Icon");
    NOTIFYICONDATAW data = IconData();
    if (State().trayIdentity)
    {
        OV_LOG_TRACE(L"It is win7 plus, using NIF_GUID");
        data.uFlags |= NIF_GUID;
        data.guidItem = kTrayIconGuid;
    }
    const std::shared_ptr<TrayShell> shell = Shell();
    // ShowTrayIcon does not record which identity succeeded, so removal tries the same two in the
    // same order.
    if (!shell->NotifyIcon(NIM_DELETE, &data) && (data.uFlags & NIF_GUID) != 0)
    {
        OV_LOG(OV_LOG_WARNING, L"NIF_GUID failed, fallback");
        data.uFlags &= ~NIF_GUID;
        shell->NotifyIcon(NIM_DELETE, &data);
    }
}

GateAnswer WaitForTimer()
{
    FrameworkState& state = State();
    const DWORD delay = ReadDelayedStartSettings();
    // Created without an owner and not waited on here: its existence under this name is all that
    // another process can notice.
    Tessel::unique_handle mutex(::CreateMutexW(nullptr, FALSE, kDelayedStartMutexName));
    // The loop below runs while this is true and does not clear it itself; code that runs while
    // messages are handled has to.
    state.waiting = true;

    HICON icon = LoadCustomTrayIcon();
    ShowTrayIcon(icon != nullptr ? icon : OwnIcon());

    // Without a timer the wait might never end by itself, so a failure skips the loop and start-up
    // passes at once.
    if (::SetTimer(state.window, kDelayedStartTimer, delay, nullptr) == 0)
    {
        OV_LOG_FAIL(L"OvSingleExeFramework::s_WndProc SetTimer failed! GetLastError() = %u",
                    ::GetLastError());
        state.waiting = false;
    }
    GateAnswer answer = GateAnswer::Pass;
    while (state.waiting)
    {
        // With no handles, only input wakes this. Messages that an earlier peek has already seen
        // do not count as new, so the inner loop empties the window's queue before the next wait.
        const DWORD result =
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT | QS_TOUCH | QS_POINTER);
        if (result == WAIT_FAILED)
        {
            OV_LOG_FAIL(L"OvSingleExeFramework::s_WndProc WAIT_FAILED! GetLastError() = %u",
                        ::GetLastError());
            answer = GateAnswer::Stop;
            break;
        }
        MSG msg;
        bool quit = false;
        // Only the hidden window's messages: a WM_QUIT posted to the thread would never come through a
        // window filter, so the thread's own quit is looked for as well.
        while (::PeekMessageW(&msg, state.window, 0, 0, PM_REMOVE) ||
               ::PeekMessageW(&msg, reinterpret_cast<HWND>(-1), WM_QUIT, WM_QUIT, PM_REMOVE))
        {
            if (msg.message == WM_QUIT)
            {
                OV_LOG(OV_LOG_INFORMATION, L"OvSingleExeFramework::s_WndProc WM_QUIT detected.");
                quit = true;
                break;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (quit)
        {
            // The quit message has been taken off the queue and is not posted again; Stop is how
            // the caller learns of it.
            answer = GateAnswer::Stop;
            break;
        }
    }
    // Reached from each way out of the loop, so neither the mutex nor the waiting flag outlasts
    // the wait.
    mutex.reset();
    state.waiting = false;
    return answer;
}

} // namespace OvSef
