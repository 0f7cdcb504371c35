// The alert popup: what it learns from the desktop (work area, taskbar, DPI, UI language, app visibility)
// behind one small seam, its placement and zoom arithmetic, the browser control it hosts (CBrowserHelp)
// and the popup window itself (CShellMainWnd), written without a window class library.
#pragma once

#include "alertcontract/BrowserControl.h"
#include "core/OvRefCount.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <memory>
#include <atomic>
#include <string>
#include <unordered_set>

namespace Alarmdesk
{

constexpr const wchar_t* kAlertWindowTitle = L"7AB691EEB7F049df9AC2C4235420C7F7";
constexpr int kAlertWindowHeight = 700;
constexpr UINT_PTR kFindContentTimer = 0x101010;
constexpr UINT_PTR kZoomTimer = 0x101011;
constexpr UINT WM_SHELL_CLEAR_TITLE = 0x8001;
constexpr UINT WM_SHELL_EXTERNAL_DESTROY = 0x8002;
constexpr UINT WM_SHELL_NAVIGATE = 0x8003;
constexpr UINT WM_SHELL_CLOSE = 1147;

// What the popup asks of the desktop. The default calls Windows; tests hand in a double to feed every
// taskbar edge, visibility, DPI and language.
class DisplayEnvironment
{
public:
    virtual ~DisplayEnvironment() = default;
    // The desktop window's client rectangle.
    virtual bool DesktopRect(RECT* rect) = 0;
    // SHAppBarMessage(ABM_GETTASKBARPOS): the edge (9999 left in place when the call fails) and rectangle.
    virtual void TaskbarPosition(UINT* edge, RECT* rect) = 0;
    // LOGPIXELSX of the screen; 0 when no device context could be had.
    virtual int ScreenDpi() = 0;
    // The mapped UI language.
    virtual LCID MappedLocale() = 0;
    // 3 start screen visible, 2 a store app visible on the primary monitor, 1 neither (or unknown).
    virtual int AppVisibility() = 0;
    // The work area of the monitor nearest to `window` (MONITOR_DEFAULTTONEAREST); false when the
    // monitor or its information cannot be had.
    virtual bool NearestMonitorWorkArea(HWND window, RECT* work) = 0;
};

std::shared_ptr<DisplayEnvironment> DefaultDisplayEnvironment();

bool IsRightToLeftLcid(LCID lcid);

// The work area less the taskbar: returns the size taken off (negative for the right and bottom edges),
// or the edge value minus 2 when the taskbar's edge is unknown (60 pixels go off the right and bottom);
// 0 and `ok` false when the desktop rectangle cannot be read.
LONG ComputeWorkArea(DisplayEnvironment& environment, RECT* area, bool* ok = nullptr);

// Where a popup `width` wide and kAlertWindowHeight high goes in `work`.
POINT AlertWindowPosition(const RECT& work, int width, bool centred, LCID locale);

// Where a window `width` x `height` goes when centred in `area` and kept inside it (the left and top
// edges win when it is larger than the area).
POINT CentreInArea(const RECT& area, LONG width, LONG height);

struct ZoomFit
{
    double zoom;  // the exact zoom in per cent
    UINT percent; // rounded
    UINT width;
    UINT height;
};
// The zoom that shows a page designed `designWidth` x `designHeight` at `scale` inside a `workWidth` x
// `workHeight` work area less 2 pixels.
ZoomFit ComputeZoom(double scale, LONG workWidth, LONG workHeight, UINT designWidth, UINT designHeight);
// The size at `percent` per cent.
void SizeAtZoom(UINT designWidth, UINT designHeight, UINT percent, UINT* width, UINT* height);

// The windows the popup's thread may hold at once, the page's controls among them. Window handles are one
// table shared by every program of the desktop (about 32,000 under Wine, whose server does not survive that
// table running full): a page asking for more than this gets no more, and the popup goes on without them.
constexpr size_t kMaxPopupThreadWindows = 4096;

// Bounds the windows made on the calling thread while the object lives (a thread-local CBT hook): a window
// beyond `limit` alive at once is refused before it exists, logged once per budget. One per thread.
class PopupWindowBudget
{
public:
    PopupWindowBudget(size_t limit, DWORD alertId);
    ~PopupWindowBudget();
    PopupWindowBudget(const PopupWindowBudget&) = delete;
    PopupWindowBudget& operator=(const PopupWindowBudget&) = delete;

    // False (logged) when the hook could not be set: windows are then not bounded.
    bool Installed() const { return static_cast<bool>(m_hook); }
    size_t Refused() const { return m_refused; }

private:
    static LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam);
    bool Admit(HWND window);

    size_t m_limit;
    DWORD m_alertId;
    Tessel::unique_hhook m_hook;
    std::unordered_set<HWND> m_alive;
    size_t m_refused = 0;
};

// Provides the page's named objects by dispatch type (1 the page object, 2 a platform object), with
// whether the page's address passed the trusted-address rule.
using DispatchSource = std::function<HRESULT(DWORD type, IDispatch** out)>;

// The browser control of one popup.
class CBrowserHelp
{
public:
    CBrowserHelp() = default;
    CBrowserHelp(const CBrowserHelp&) = delete;
    CBrowserHelp& operator=(const CBrowserHelp&) = delete;
    virtual ~CBrowserHelp();

    // 0, or -1 when no control could be made. The page objects are added only when `addObjects`.
    int CreateBrowser(HWND window, PFN_OvGetBrwObject2 factory, bool addObjects,
                      const DispatchSource& source);
    int Navigate(const wchar_t* address);
    bool TranslateAccelerator(MSG* message);
    bool SetProperty(const wchar_t* name, const VARIANT& value);
    OvBrwObject* Control() const { return m_control; }

protected:
    void _AddObjectToPage(DWORD type, const wchar_t* name, const DispatchSource& source);
    void ReleaseControl();

    OvBrwObject* m_control = nullptr;
};

// The DPI fit of the page: design size (what the page asked for at 100 per cent) and the size applied.
class CWinDPIAware
{
public:
    explicit CWinDPIAware(std::shared_ptr<DisplayEnvironment> environment)
        : m_environment(std::move(environment))
    {
    }
    virtual ~CWinDPIAware() = default;

    // 0 resized; 4054 no design size yet; 87 no window or control; 1252 no change; else an error.
    DWORD ZoomAndResize(HWND window, OvBrwObject* control);
    bool GetWorkArea(RECT* area);

    double m_scale = 0.0;
    UINT m_designWidth = 0;
    UINT m_designHeight = 0;
    UINT m_currentWidth = 0;
    UINT m_currentHeight = 0;

protected:
    std::shared_ptr<DisplayEnvironment> m_environment;
};

struct ShellWindowOptions
{
    int width = 400;
    bool centred = false;
    bool addObjects = false;
    PFN_OvGetBrwObject2 factory = nullptr;
    DispatchSource dispatch;
};

// The popup: a topmost tool window that never takes the activation, hosting the browser control. Its
// handlers run on the window thread; ResizeWindow is called from the queue thread.
// The count comes first among the bases, so that the object's own address is the one its last release
// deletes.
class CShellMainWnd final : public COvRefCount, public CBrowserHelp, public CWinDPIAware
{
public:
    CShellMainWnd(std::shared_ptr<DisplayEnvironment> environment, ShellWindowOptions options);

    // Creates the hidden popup at (0, 0), the browser control with it; false when either fails.
    bool Create(HINSTANCE instance);
    HWND Window() const { return m_window; }
    DWORD ResizeWindow(UINT width, UINT height);
    void Reposition();
    void ShowAlertWindow(int command);
    // True once the zoom timer has shown the popup.
    bool WasShown() const { return m_shown; }
    // The address the next WM_SHELL_NAVIGATE goes to (window thread); the message carries none, and one
    // that comes with nothing set here is dropped.
    void SetNavigation(const std::wstring& address) { m_navigation = address; }
    // Lets the next WM_CLOSE close the popup (any thread). Until then a WM_CLOSE (or a system menu's close)
    // is dropped: any program on the desktop can post one, and only the server ends an alert's popup.
    void AllowClose() { m_closeAllowed = true; }

private:
    ~CShellMainWnd() override;
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK BrowserSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled);
    void OnTimer(UINT_PTR id);
    void OnDisplayChange();

    HWND m_window = nullptr;
    HWND m_content = nullptr;
    ShellWindowOptions m_options;
    volatile bool m_shown = false;
    std::atomic<bool> m_closeAllowed{false};
    std::wstring m_navigation;
};

} // namespace Alarmdesk
