// Velocity, gaming and toast display modes, asked afresh at every call.
// The suite's log readers know these lines by the source name they have always had.
#define OV_LOG_SOURCE_FILE "AlertWindow.cpp"

#include "Platform/DisplayModes.h"

#include "Logging/LogFacade.h"
#include "core/FormatString.h"
#include "core/SecureLoading.h"
#include "core/UniqueHandle.h"

#include <wrl/client.h>

#include <cmath>
#include <cstdlib>
#include <cwchar>

namespace Beaconry
{

// Answers three separate questions about the desktop: which of two named mutexes exist, whether a
// full-screen program is in front, and which display mode the shell reports. For the second,
// AlertModeSelector takes the foreground window, rules out the desktop shell, and compares the
// window, then its owners, with the monitor; FindProcessEntry supplies the process name on that
// path. The selector and getCurrentDisplayMode reach window and visibility data through interfaces
// a caller can replace, with the Windows versions used when none is given. No answer is kept
// between calls.
uint16_t GetVelocityMode(const wchar_t* instanceMutex, const wchar_t* delayedStartMutex)
{
    // The mutex is opened but never waited on, so its owner is not disturbed. An open that fails
    // for any reason, refused access included, counts as absent.
    Tessel::unique_handle instance(::OpenMutexW(SYNCHRONIZE, FALSE, instanceMutex));
    if (!instance)
    {
        return 0;
    }
    Tessel::unique_handle delayed(::OpenMutexW(SYNCHRONIZE, FALSE, delayedStartMutex));
    // Both mutexes give 1, the instance mutex alone gives 2.
    return delayed ? 1 : 2;
}

// The walk writes each process into the caller's entry, so after false it may hold some other
// process; use it only after true.
bool FindProcessEntry(DWORD processId, PROCESSENTRY32W* entry)
{
    using CreateSnapshotFn = HANDLE(WINAPI*)(DWORD, DWORD);
    using WalkFn = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32W*);
    if (!entry)
    {
        return false;
    }
    // Has to stay loaded while the three looked-up functions are in use, so it is held until the
    // return.
    Tessel::unique_hmodule kernel(Tessel::LoadSystemLibrary(L"kernel32.dll"));
    if (!kernel)
    {
        return false;
    }
    auto createSnapshot =
        reinterpret_cast<CreateSnapshotFn>(::GetProcAddress(kernel.get(), "CreateToolhelp32Snapshot"));
    auto first = reinterpret_cast<WalkFn>(::GetProcAddress(kernel.get(), "Process32FirstW"));
    auto next = reinterpret_cast<WalkFn>(::GetProcAddress(kernel.get(), "Process32NextW"));
    if (!createSnapshot || !first || !next)
    {
        return false;
    }
    // CreateToolhelp32Snapshot reports failure as INVALID_HANDLE_VALUE, not null, so the wrapper
    // must treat that value as empty.
    Tessel::unique_hfile snapshot(createSnapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
    {
        return false;
    }
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry->dwSize = sizeof(PROCESSENTRY32W);
    for (BOOL more = first(snapshot.get(), entry); more; more = next(snapshot.get(), entry))
    {
        if (entry->th32ProcessID == processId)
        {
            return true;
        }
    }
    return false;
}

namespace
{

class WindowsAlertModeSystem : public AlertModeSystemAPI
{
public:
    // The leading :: matters: without it the name would find this member, which would call itself
    // for ever.
    HWND GetForegroundWindow() override { return ::GetForegroundWindow(); }
    std::wstring GetWindowProcessImage(HWND window) override
    {
        DWORD processId = 0;
        ::GetWindowThreadProcessId(window, &processId);
        PROCESSENTRY32W entry = {};
        // The id stays 0 when the window no longer exists. The empty name returned then means
        // "unknown", and IsFullScreenForeground goes on to measure the window.
        if (processId == 0 || !FindProcessEntry(processId, &entry))
        {
            return {};
        }
        // Guarantees an end for the search and the copy below, whatever the entry holds.
        entry.szExeFile[MAX_PATH - 1] = L'\0';
        const wchar_t* name = std::wcsrchr(entry.szExeFile, L'\\');
        return name ? name + 1 : entry.szExeFile;
    }
    bool IsWindowVisible(HWND window) override { return ::IsWindowVisible(window) != FALSE; }
    bool GetWindowRect(HWND window, RECT* rect) override
    {
        WINDOWINFO info = {};
        info.cbSize = sizeof(info);
        if (!::GetWindowInfo(window, &info))
        {
            return false;
        }
        *rect = info.rcWindow;
        return true;
    }
    // A failed query leaves the rectangle all zero, which IsFullScreenWindow takes as its cue to
    // use the screen size instead.
    RECT GetMonitorRect(HWND window) override
    {
        MONITORINFOEXW info = {};
        info.cbSize = sizeof(info);
        ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
        return info.rcMonitor;
    }
    SIZE GetScreenSize() override
    {
        return {::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    }
    HWND GetOwner(HWND window) override { return ::GetWindow(window, GW_OWNER); }
    bool GetClientRect(HWND window, RECT* rect) override { return ::GetClientRect(window, rect) != FALSE; }
    DWORD GetExStyle(HWND window) override
    {
        return static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
    }
    bool IsScreenSaverRunning() override
    {
        BOOL running = FALSE;
        ::SystemParametersInfoW(SPI_GETSCREENSAVERRUNNING, 0, &running, 0);
        return running != FALSE;
    }
    void OutputDebugText(const wchar_t* text) override { ::OutputDebugStringW(text); }
};

// The platform's application-visibility interface, declared here: the MinGW headers lack it.
struct IOvAppVisibility : public IUnknown
{
    // COM calls go by slot, so the order and signatures of these four, after the three of
    // IUnknown, must stay as they are, even for those not called here.
    virtual HRESULT STDMETHODCALLTYPE GetAppVisibilityOnMonitor(HMONITOR monitor, int* mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsLauncherVisible(BOOL* visible) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* callback, DWORD* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
};

const CLSID CLSID_OvAppVisibility = {
    0x7E5FE3D9, 0x985F, 0x4908, {0x91, 0xF9, 0xEE, 0x19, 0xF9, 0xFD, 0x15, 0x14}};
const IID IID_OvIAppVisibility = {
    0x2246EA2D, 0xCAEA, 0x4444, {0xA3, 0xC4, 0x6D, 0xE8, 0x27, 0xE4, 0x43, 0x13}};

class WindowsAppVisibility : public AppVisibilityAPI
{
    class ComInstance : public Instance
    {
    public:
        explicit ComInstance(Microsoft::WRL::ComPtr<IOvAppVisibility> object) : m_object(std::move(object)) {}
        HRESULT IsLauncherVisible(BOOL* visible) override { return m_object->IsLauncherVisible(visible); }
        HRESULT GetAppVisibilityOnMonitor(HMONITOR monitor, int32_t* mode) override
        {
            // The caller's mode is overwritten even when the call fails, so the HRESULT must be
            // checked before the mode is used.
            int value = 0;
            const HRESULT hr = m_object->GetAppVisibilityOnMonitor(monitor, &value);
            *mode = value;
            return hr;
        }

    private:
        Microsoft::WRL::ComPtr<IOvAppVisibility> m_object;
    };

public:
    // The calling thread must have COM initialised, or CoCreateInstance fails. On failure the
    // caller's instance is left as it was.
    HRESULT Create(std::unique_ptr<Instance>* instance) override
    {
        Microsoft::WRL::ComPtr<IOvAppVisibility> object;
        const HRESULT hr =
            ::CoCreateInstance(CLSID_OvAppVisibility, nullptr, CLSCTX_ALL, IID_OvIAppVisibility,
                               reinterpret_cast<void**>(object.GetAddressOf()));
        if (FAILED(hr))
        {
            return hr;
        }
        instance->reset(new ComInstance(std::move(object)));
        return S_OK;
    }
};

} // namespace

std::shared_ptr<AlertModeSystemAPI> MakeAlertModeSystemAPI()
{
    return std::make_shared<WindowsAlertModeSystem>();
}

std::shared_ptr<AppVisibilityAPI> MakeAppVisibilityAPI()
{
    return std::make_shared<WindowsAppVisibility>();
}

AlertModeSelector::AlertModeSelector(std::shared_ptr<AlertModeSystemAPI> system)
    : m_system(system ? std::move(system) : MakeAlertModeSystemAPI())
{
}

// The left side of && runs first, so the screen saver flag is filled in before it is tested. A
// full-screen screen saver therefore does not count as gaming.
bool AlertModeSelector::IsGamingMode()
{
    BOOL screenSaver = FALSE;
    return IsFullScreenForeground(&screenSaver) == 1 && !screenSaver;
}

// The flag is written only when the window gets as far as being measured. With no foreground
// window, or with the shell in front, it keeps the caller's value, so initialise it.
int AlertModeSelector::IsFullScreenForeground(BOOL* screenSaverRunning)
{
    HWND foreground = m_system->GetForegroundWindow();
    if (!foreground)
    {
        return 0;
    }
    // The desktop shell is never a game, even on a full-screen shell window.
    const std::wstring image = m_system->GetWindowProcessImage(foreground).substr(0, MAX_PATH - 1);
    if (!image.empty() && ::lstrcmpiW(image.c_str(), L"explorer.exe") == 0)
    {
        return 0;
    }
    const int result = IsFullScreenWindow(foreground, 0);
    if (screenSaverRunning)
    {
        *screenSaverRunning = m_system->IsScreenSaverRunning() ? TRUE : FALSE;
    }
    return result;
}

// Gives 1 or 0. A window that does not cover its monitor passes the question to its owner; a
// hidden one, or one whose rectangle can't be read, ends the search with 0.
int AlertModeSelector::IsFullScreenWindow(HWND window, int depth)
{
    // Owner windows are followed at most three levels up from the foreground window.
    if (!window || depth >= 4)
    {
        return 0;
    }
    RECT windowRect = {};
    if (!m_system->IsWindowVisible(window) || !m_system->GetWindowRect(window, &windowRect))
    {
        return 0;
    }
    RECT monitor = m_system->GetMonitorRect(window);
    // An all-zero rectangle stands for a failed monitor query; the primary screen's size takes its
    // place, with its origin at 0,0.
    if (monitor.left == 0 && monitor.top == 0 && monitor.right == 0 && monitor.bottom == 0)
    {
        const SIZE screen = m_system->GetScreenSize();
        monitor = {0, 0, screen.cx, screen.cy};
    }
    // All four edges must reach the monitor's or go past them. On a 1920 by 1080 monitor at 0,0, a
    // window from -8,-8 to 1928,1088 passes, while one ending at 1040 moves on to its owner.
    if (windowRect.left > monitor.left || windowRect.top > monitor.top || windowRect.right < monitor.right ||
        windowRect.bottom < monitor.bottom)
    {
        return IsFullScreenWindow(m_system->GetOwner(window), depth + 1);
    }
    RECT client = {};
    const bool haveClient = m_system->GetClientRect(window, &client);
    const long clientWidth = client.right - client.left;
    const long clientHeight = client.bottom - client.top;
    // Without a client area there is nothing to compare, so a covering window counts only if it is
    // topmost.
    if (!haveClient || clientWidth <= 0 || clientHeight <= 0)
    {
        return (m_system->GetExStyle(window) & WS_EX_TOPMOST) ? 1 : 0;
    }
    const int32_t clientArea = static_cast<int32_t>(clientWidth * clientHeight);
    const int32_t monitorArea =
        static_cast<int32_t>((monitor.right - monitor.left) * (monitor.bottom - monitor.top));
    if (clientArea == monitorArea)
    {
        return 1;
    }
    const double larger = static_cast<double>(clientArea > monitorArea ? clientArea : monitorArea);
    // The difference in thousandths of the larger area. On 1920 by 1080, a client area two rows
    // short differs by 3840 of 2073600, about 1.85, and counts as full screen; three rows short
    // gives about 2.78 and does not.
    const double permille = std::fabs(static_cast<double>(clientArea) - monitorArea) / larger * 1000.0;
    if (permille >= 0.0 && permille < 2.0)
    {
        m_system->OutputDebugText(
            Tessel::FormatWide(L"Fullscreen margin on Windows Consumer Preview 0.1-0.2").c_str());
        return 1;
    }
    return 0;
}

// Modes and errors share the return value: a failing HRESULT is negative as an int32_t.
int32_t getCurrentDisplayMode(const std::shared_ptr<AppVisibilityAPI>& api)
{
    const std::shared_ptr<AppVisibilityAPI> visibility = api ? api : MakeAppVisibilityAPI();
    HMONITOR primary = ::MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    std::unique_ptr<AppVisibilityAPI::Instance> instance;
    const HRESULT hr = visibility->Create(&instance);
    // Success without an instance is also an error, turned into E_FAIL so that it can't be taken
    // for a mode.
    if (FAILED(hr) || !instance)
    {
        OV_LOG_TRACE(L"Current display mode:%d", static_cast<int>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    BOOL launcher = FALSE;
    // Asked first, because a visible launcher settles the answer whatever the monitor reports. If
    // this query fails, the monitor is still asked.
    if (SUCCEEDED(instance->IsLauncherVisible(&launcher)) && launcher)
    {
        return OV_DISPLAY_MODE_LAUNCHER;
    }
    int32_t mode = OV_DISPLAY_MODE_UNKNOWN;
    if (FAILED(instance->GetAppVisibilityOnMonitor(primary, &mode)))
    {
        // Needed although mode began with this value, since the failed call may have overwritten
        // it.
        mode = OV_DISPLAY_MODE_UNKNOWN;
    }
    OV_LOG_TRACE(L"Current display mode:%d", mode);
    return mode;
}

} // namespace Beaconry
