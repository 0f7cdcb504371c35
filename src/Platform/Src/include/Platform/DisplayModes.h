// Display modes that decide whether the alert client may put anything in front of the user now:
// velocity mode (UI host still in its delayed start), gaming mode (full-screen foreground) and toasts.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <memory>
#include <string>

// Names of the UI host's mutexes; the host creates them, this library only opens them.
#define OV_UIHOST_INSTANCE_MUTEX L"20F6B72C-973E-4227-97AB-8E7534B4A3F2"
#define OV_UIHOST_DELAYED_START_MUTEX L"4A63B7CC-DE07-4C68-AB86-32D4EEC5D09C"

namespace Beaconry
{

// 0 no UI host, 1 velocity mode (both mutexes exist), 2 the UI host runs normally. Only 1 blocks work.
// Other mutex names describe another UI host (tests use names of their own, machine-wide state untouched).
uint16_t GetVelocityMode(const wchar_t* instanceMutex = OV_UIHOST_INSTANCE_MUTEX,
                         const wchar_t* delayedStartMutex = OV_UIHOST_DELAYED_START_MUTEX);

// The window-manager and process queries of the gaming-mode test, so tests can describe a desktop.
class AlertModeSystemAPI
{
public:
    virtual ~AlertModeSystemAPI() = default;
    virtual HWND GetForegroundWindow() = 0;
    // Image name of the process that owns the window (the part after the last backslash); empty if unknown.
    virtual std::wstring GetWindowProcessImage(HWND window) = 0;
    virtual bool IsWindowVisible(HWND window) = 0;
    virtual bool GetWindowRect(HWND window, RECT* rect) = 0;
    // The primary monitor's rectangle as the monitor functions give it (may be all zero).
    virtual RECT GetMonitorRect(HWND window) = 0;
    virtual SIZE GetScreenSize() = 0;
    virtual HWND GetOwner(HWND window) = 0;
    virtual bool GetClientRect(HWND window, RECT* rect) = 0;
    virtual DWORD GetExStyle(HWND window) = 0;
    virtual bool IsScreenSaverRunning() = 0;
    virtual void OutputDebugText(const wchar_t* text) = 0;
};

// The real desktop.
std::shared_ptr<AlertModeSystemAPI> MakeAlertModeSystemAPI();

// Finds a process by id in a process snapshot. True when found.
bool FindProcessEntry(DWORD processId, PROCESSENTRY32W* entry);

class AlertModeSelector
{
public:
    explicit AlertModeSelector(std::shared_ptr<AlertModeSystemAPI> system = nullptr);

    bool IsGamingMode();
    // 1 when the foreground window counts as full screen; also reports whether a screen saver runs.
    int IsFullScreenForeground(BOOL* screenSaverRunning);
    int IsFullScreenWindow(HWND window, int depth);

private:
    std::shared_ptr<AlertModeSystemAPI> m_system;
};

// Display modes for toasts: MONITOR_APP_VISIBILITY values of the primary monitor (0 unknown,
// 1 no immersive application visible, 2 one visible), 3 when the launcher is visible.
#define OV_DISPLAY_MODE_UNKNOWN 0
#define OV_DISPLAY_MODE_NO_APP_VISIBLE 1
#define OV_DISPLAY_MODE_APP_VISIBLE 2
#define OV_DISPLAY_MODE_LAUNCHER 3

// The platform's application-visibility object (absent under Wine): one instance per question.
class AppVisibilityAPI
{
public:
    class Instance
    {
    public:
        virtual ~Instance() = default;
        virtual HRESULT IsLauncherVisible(BOOL* visible) = 0;
        virtual HRESULT GetAppVisibilityOnMonitor(HMONITOR monitor, int32_t* mode) = 0;
    };
    virtual ~AppVisibilityAPI() = default;
    // Creates the object; a failure HRESULT when the platform has none.
    virtual HRESULT Create(std::unique_ptr<Instance>* instance) = 0;
};

std::shared_ptr<AppVisibilityAPI> MakeAppVisibilityAPI();

// The toast display mode, or the negative HRESULT of a failed creation. COM must be initialised.
int32_t getCurrentDisplayMode(const std::shared_ptr<AppVisibilityAPI>& api = nullptr);

} // namespace Beaconry
