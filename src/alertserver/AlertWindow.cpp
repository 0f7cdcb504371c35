// The alert popup window, its browser control and the arithmetic of its place and zoom.
#include "alertserver/AlertWindow.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/RtMui.h"

#include <shellapi.h>
#include <wrl/client.h>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>

namespace Alarmdesk
{

namespace
{

// Shows an alert as a topmost popup that hosts a browser control, and keeps it sized and placed on
// the screen. Create makes the hidden window, and WM_CREATE makes the control inside it;
// WM_SHELL_NAVIGATE then loads the page, and ResizeWindow gives the page's design size. A timer
// zooms the page to the screen's DPI or to the space there is, moves the window and shows it. The
// arithmetic stands in free functions fed by a DisplayEnvironment. PopupWindowBudget separately
// caps how many windows the popup's thread can create. Window messages, timers and the control all
// belong to the thread that created the popup.
constexpr const wchar_t* kShellWindowClass = L"OvAlarmdeskShellMainWnd";
// Whole locale ids, matched exactly by IsRightToLeftLcid: a regional variant counts only if its
// own value is listed.
constexpr LCID kRightToLeft[] = {1024, 1025, 1037,  2049,  3073,  4097,  5121,  6145, 7169,
                                 8193, 9217, 11265, 12289, 13313, 14337, 15361, 16385};

// The app-visibility service (no SDK header carries it here).
enum MonitorAppVisibility
{
    MAV_UNKNOWN = 0,
    MAV_NO_APP_VISIBLE = 1,
    MAV_APP_VISIBLE = 2
};
// The order of the methods is the COM vtable order, directly after the three of IUnknown.
// Reordering them or adding one between would call the wrong function without a compile error.
struct IAppVisibilityTable : IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE GetAppVisibilityOnMonitor(HMONITOR monitor,
                                                                MonitorAppVisibility* mode) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsLauncherVisible(BOOL* visible) = 0;
};
constexpr CLSID kClsidAppVisibility = {
    0x7E5FE3D9, 0x985F, 0x4908, {0x91, 0xF9, 0xEE, 0x19, 0xF9, 0xFD, 0x15, 0x14}};
constexpr IID kIidAppVisibility = {
    0x2246EA2D, 0xCAEA, 0x4444, {0xA3, 0xC4, 0x6D, 0xE8, 0x27, 0xE4, 0x43, 0x13}};

// The real system behind the placement code. ComputeWorkArea, ZoomAndResize and Reposition ask for
// screen facts through the base class, so another implementation can feed them fixed values.
class WindowsDisplayEnvironment final : public DisplayEnvironment
{
public:
    // Client coordinates, so left and top are 0. The taskbar is still included; ComputeWorkArea
    // takes it off.
    bool DesktopRect(RECT* rect) override { return ::GetClientRect(::GetDesktopWindow(), rect) != FALSE; }
    void TaskbarPosition(UINT* edge, RECT* rect) override
    {
        // The caller's edge goes into the structure first, so if the shell leaves it alone the
        // caller gets the same value back and can tell that no taskbar was reported.
        APPBARDATA data = {};
        data.cbSize = sizeof(data);
        data.uEdge = *edge;
        ::SHAppBarMessage(ABM_GETTASKBARPOS, &data);
        *edge = data.uEdge;
        *rect = data.rc;
    }
    // Returns 0 only when there is no screen device context, which ZoomAndResize takes as a scale
    // of 1. A context that reports 0 counts as 96, also a scale of 1.
    int ScreenDpi() override
    {
        HDC dc = ::GetDC(nullptr);
        if (dc == nullptr)
        {
            return 0;
        }
        const int dpi = ::GetDeviceCaps(dc, LOGPIXELSX);
        ::ReleaseDC(nullptr, dc);
        return dpi == 0 ? 96 : dpi;
    }
    LCID MappedLocale() override { return RtMui::GetMappedLocale(); }
    // Returns 3 when the launcher is visible, 2 when an app is visible on the primary monitor and
    // 1 otherwise. The launcher is asked first and so wins over an app. Failures also give 1,
    // including a thread on which COM is not initialised.
    int AppVisibility() override
    {
        Microsoft::WRL::ComPtr<IAppVisibilityTable> visibility;
        if (FAILED(::CoCreateInstance(kClsidAppVisibility, nullptr, CLSCTX_ALL, kIidAppVisibility,
                                      reinterpret_cast<void**>(visibility.GetAddressOf()))))
        {
            return 1;
        }
        BOOL launcher = FALSE;
        if (SUCCEEDED(visibility->IsLauncherVisible(&launcher)) && launcher)
        {
            return 3;
        }
        MonitorAppVisibility mode = MAV_UNKNOWN;
        // With a null window, this flag makes MonitorFromWindow return the primary monitor.
        const HMONITOR primary = ::MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
        if (SUCCEEDED(visibility->GetAppVisibilityOnMonitor(primary, &mode)) && mode == MAV_APP_VISIBLE)
        {
            return 2;
        }
        return 1;
    }
    bool NearestMonitorWorkArea(HWND window, RECT* work) override
    {
        const HMONITOR monitor = ::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
        MONITORINFO info = {};
        // GetMonitorInfoW fails unless cbSize is set beforehand.
        info.cbSize = sizeof(info);
        if (monitor == nullptr || !::GetMonitorInfoW(monitor, &info))
        {
            return false;
        }
        *work = info.rcWork;
        return true;
    }
};

// The previous procedure of the browser's content window: one slot, as only one popup exists at a time.
WNDPROC g_previousContentProc = nullptr;

// Registers the class once per process and remembers it in the static. A failed attempt leaves 0,
// so the next call tries again. After a success, later arguments are ignored.
ATOM RegisterShellClass(HINSTANCE instance, WNDPROC procedure)
{
    static ATOM atom = 0;
    if (atom == 0)
    {
        WNDCLASSEXW windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = procedure;
        windowClass.hInstance = instance;
        windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        // Windows wants a system colour index plus one here, as 0 would mean no brush.
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = kShellWindowClass;
        atom = ::RegisterClassExW(&windowClass);
        if (atom == 0 && ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
        {
            // Any non-zero value serves, because Create uses the class by name and tests the
            // result only against 0.
            atom = 1;
        }
    }
    return atom;
}

} // namespace

std::shared_ptr<DisplayEnvironment> DefaultDisplayEnvironment()
{
    return std::make_shared<WindowsDisplayEnvironment>();
}

bool IsRightToLeftLcid(LCID lcid)
{
    for (LCID rtl : kRightToLeft)
    {
        if (rtl == lcid)
        {
            return true;
        }
    }
    return false;
}

// Fills area with the desktop less the taskbar and returns the bar's thickness, positive at the
// left or top and negative at the right or bottom. On 1920 by 1080 with a 40 high bar at the
// bottom, area ends at 1040 and the result is -40. `ok` may be null; it becomes false only when
// the desktop's rectangle is not available.
LONG ComputeWorkArea(DisplayEnvironment& environment, RECT* area, bool* ok)
{
    if (ok != nullptr)
    {
        *ok = false;
    }
    if (!environment.DesktopRect(area))
    {
        return 0;
    }
    if (ok != nullptr)
    {
        *ok = true;
    }
    // Matches no ABE_ value, so an edge that was never filled in reaches the default branch.
    UINT edge = 9999;
    RECT bar = {};
    environment.TaskbarPosition(&edge, &bar);
    switch (edge)
    {
    case ABE_LEFT:
        area->left += bar.right - bar.left;
        return bar.right - bar.left;
    case ABE_TOP:
        area->top += bar.bottom - bar.top;
        return bar.bottom - bar.top;
    case ABE_RIGHT:
        area->right -= bar.right - bar.left;
        return -(bar.right - bar.left);
    case ABE_BOTTOM:
        area->bottom -= bar.bottom - bar.top;
        return -(bar.bottom - bar.top);
    default:
        // Without a known edge, room is left at the right and bottom: 1920 by 1080 becomes 1860 by
        // 1020.
        area->right -= 60;
        area->bottom -= 60;
        return static_cast<LONG>(edge) - 2;
    }
}

// Uses the fixed alert height and the given width. In a work area from 0 to 1920, a width of 400
// gives x = 760 centred, 1520 in the corner, or 0 for a right-to-left locale.
POINT AlertWindowPosition(const RECT& work, int width, bool centred, LCID locale)
{
    POINT point = {};
    if (centred)
    {
        point.y = work.top + (static_cast<LONG>(work.bottom - work.top) - kAlertWindowHeight) / 2;
        point.x = work.left + (static_cast<LONG>(work.right - work.left) - width) / 2;
    }
    else
    {
        point.y = work.bottom - kAlertWindowHeight;
        point.x = IsRightToLeftLcid(locale) ? work.left : work.right - width;
    }
    return point;
}

// Centres, then pulls the window back inside. For an area of 1920 by 1040 and a window of 400 by
// 300 the result is (760, 370), and no limit applies.
POINT CentreInArea(const RECT& area, LONG width, LONG height)
{
    POINT point = {(area.left + area.right) / 2 - width / 2, (area.top + area.bottom) / 2 - height / 2};
    if (point.x + width > area.right)
    {
        point.x = area.right - width;
    }
    // Tested after the right edge, so a window wider than the area keeps its left side visible.
    // Width 400 in an area from 0 to 300 gives -50, then -100, and finally 0. The vertical tests
    // below work the same way with the top.
    if (point.x < area.left)
    {
        point.x = area.left;
    }
    if (point.y + height > area.bottom)
    {
        point.y = area.bottom - height;
    }
    if (point.y < area.top)
    {
        point.y = area.top;
    }
    return point;
}

// Rounds halves up: at 125 percent, 401 becomes 501 (from 501.25) and 402 becomes 503 (from
// 502.5).
void SizeAtZoom(UINT designWidth, UINT designHeight, UINT percent, UINT* width, UINT* height)
{
    *width = static_cast<UINT>(std::floor(designWidth * static_cast<double>(percent) / 100.0 + 0.5));
    *height = static_cast<UINT>(std::floor(designHeight * static_cast<double>(percent) / 100.0 + 0.5));
}

// Picks the DPI scale if the page fits at that scale, else the largest zoom that fits the tighter
// direction. The design sizes and the scale are divisors and must not be 0; ZoomAndResize sees to
// that.
ZoomFit ComputeZoom(double scale, LONG workWidth, LONG workHeight, UINT designWidth, UINT designHeight)
{
    const double x = std::abs(workWidth);
    const double y = std::abs(workHeight);
    // gx and gy tell how many times the scaled page fits into the work area less 2 pixels; the
    // smaller one decides.
    const double gx = (x - 2) / (designWidth * scale);
    const double gy = (y - 2) / (designHeight * scale);
    const bool yTighter = gy < gx;
    const double m = yTighter ? gy : gx;
    ZoomFit fit = {};
    if (m >= 1.0)
    {
        // Scale 1.25, work area 1920 by 1040, design 400 by 300: gx is 3.836 and gy 2.768, so the
        // zoom is 125 and the window 500 by 375.
        fit.zoom = scale * 100.0;
    }
    else
    {
        // Scale 2, work area 1000 by 602, design 400 by 500: gy is 0.6, so the zoom is 600 * 100 /
        // 500 = 120 and the window 480 by 600.
        fit.zoom = yTighter ? (y - 2) * 100.0 / designHeight : (x - 2) * 100.0 / designWidth;
    }
    // The size is taken from the rounded percentage, not from fit.zoom, because the browser is
    // given whole percents and the window must match the page.
    fit.percent = static_cast<UINT>(std::floor(fit.zoom + 0.5));
    SizeAtZoom(designWidth, designHeight, fit.percent, &fit.width, &fit.height);
    return fit;
}

// PopupWindowBudget ------------------------------------------------------------------------------------

namespace
{
// The budget of this thread, for its hook procedure (which gets no context of its own).
thread_local PopupWindowBudget* t_windowBudget = nullptr;
} // namespace

// Must be constructed on the thread whose windows it is to bound, since both the hook and
// t_windowBudget belong to the current thread. A second budget on the same thread stays without a
// hook and does nothing.
PopupWindowBudget::PopupWindowBudget(size_t limit, DWORD alertId) : m_limit(limit), m_alertId(alertId)
{
    if (t_windowBudget != nullptr)
    {
        OV_LOG_FAIL(L"The popup's thread has a window budget already; windows are bounded by that one");
        return;
    }
    m_hook.reset(::SetWindowsHookExW(WH_CBT, &PopupWindowBudget::CbtProc, nullptr, ::GetCurrentThreadId()));
    if (!m_hook)
    {
        OV_LOG_FAIL(L"The windows of the popup of alert %u cannot be bounded (%u)", m_alertId,
                    ::GetLastError());
        return;
    }
    // Set only once the hook is in place, so a budget that could not install one is not found by
    // CbtProc.
    t_windowBudget = this;
}

PopupWindowBudget::~PopupWindowBudget()
{
    // Only the budget that owns the hook clears the thread's pointer; a second, inactive one must
    // not disable the first. The hook goes first, so CbtProc is no longer called for this budget.
    if (m_hook)
    {
        m_hook.reset();
        t_windowBudget = nullptr;
    }
    if (m_refused != 0)
    {
        OV_LOG(OV_LOG_WARNING, L"The popup of alert %u was refused %u windows in all", m_alertId,
               static_cast<unsigned>(m_refused));
    }
}

// Counts live windows, not creations: with a limit of 3, a fourth is admitted once one of the
// three has been destroyed. Dead handles are swept out only when the set is full, which keeps the
// usual case cheap.
bool PopupWindowBudget::Admit(HWND window)
{
    if (m_alive.size() >= m_limit)
    {
        // A window whose creation failed after the hook let it through never reports its end.
        for (auto it = m_alive.begin(); it != m_alive.end();)
        {
            // Erasing returns the next iterator, so the loop goes on without touching the removed
            // entry.
            it = ::IsWindow(*it) ? std::next(it) : m_alive.erase(it);
        }
    }
    if (m_alive.size() >= m_limit)
    {
        // Logs the first refusal only, so a page that keeps trying does not flood the log; the
        // destructor gives the total.
        if (m_refused++ == 0)
        {
            OV_LOG_FAIL(L"The popup of alert %u asked for more than %u windows; the rest are refused",
                        m_alertId, static_cast<unsigned>(m_limit));
        }
        return false;
    }
    m_alive.insert(window);
    return true;
}

// Windows calls this before each window creation on the thread and before each destruction. A
// non-zero result for HCBT_CREATEWND makes the creation fail.
LRESULT CALLBACK PopupWindowBudget::CbtProc(int code, WPARAM wParam, LPARAM lParam)
{
    PopupWindowBudget* budget = t_windowBudget;
    if (budget != nullptr && code == HCBT_CREATEWND)
    {
        try
        {
            if (!budget->Admit(reinterpret_cast<HWND>(wParam)))
            {
                return 1; // not created
            }
        }
        catch (const std::bad_alloc&)
        {
            // An exception must not leave a system callback. A window that could not be recorded
            // is refused, or it would live outside the count.
            return 1;
        }
    }
    else if (budget != nullptr && code == HCBT_DESTROYWND)
    {
        // Erasing an unknown handle does nothing, so windows older than the budget do no harm.
        budget->m_alive.erase(reinterpret_cast<HWND>(wParam));
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// CBrowserHelp -----------------------------------------------------------------------------------------

CBrowserHelp::~CBrowserHelp()
{
    ReleaseControl();
}

// Can be called repeatedly: WM_NCDESTROY calls it on the popup's thread, and the later call from
// the destructor then finds null.
void CBrowserHelp::ReleaseControl()
{
    if (m_control != nullptr)
    {
        m_control->Close();
        m_control->Destroy();
        m_control = nullptr;
    }
}

// Returns 0 with a control in place, or -1 without one. Replaces an earlier control if there is
// one. A page object that cannot be added does not make it fail.
int CBrowserHelp::CreateBrowser(HWND window, PFN_OvGetBrwObject2 factory, bool addObjects,
                                const DispatchSource& source)
{
    if (window == nullptr)
    {
        return -1;
    }
    if (m_control != nullptr)
    {
        m_control->Destroy();
        m_control = nullptr;
    }
    OvBrwObject* control = nullptr;
    if (factory != nullptr && factory(&control) && control != nullptr)
    {
        m_control = control;
        // The control is initialised and put into the window before it gets named values, and all
        // this precedes Navigate, so the objects are set before the page loads.
        m_control->Init();
        m_control->CreateInWindow(window);
        if (addObjects)
        {
            _AddObjectToPage(1, L"OvDispAlerts", source);
            _AddObjectToPage(2, L"PlatformDspObj", source);
        }
        else
        {
            OV_LOG(OV_LOG_WARNING, L"The page address is not trusted; no page object is added");
        }
        return 0;
    }
    OV_LOG_FAIL(L"Error Creating the browser control.");
    return -1;
}

// Asks the source for the object of this type and publishes it to the page under the name. A
// failure is only logged, and the page then runs without that object. It uses m_control untested,
// so CreateBrowser sets that first.
void CBrowserHelp::_AddObjectToPage(DWORD type, const wchar_t* name, const DispatchSource& source)
{
    if (name == nullptr)
    {
        return;
    }
    Microsoft::WRL::ComPtr<IDispatch> object;
    const HRESULT hr = source ? source(type, object.GetAddressOf()) : E_NOTIMPL;
    if (SUCCEEDED(hr) && object)
    {
        OV_LOG_TRACE(L"Adding parameter %s", name);
        Tessel::unique_variant value;
        V_VT(value.get()) = VT_DISPATCH;
        // Detach passes the reference to the variant without another AddRef, so `object` does not
        // release it a second time.
        V_DISPATCH(value.get()) = object.Detach();
        Tessel::unique_bstr bstrName(name);
        m_control->SetNamedValue(bstrName.get(), *value.get());
        return;
    }
    OV_LOG_FAIL(L"Could not get pointer to dispatch interface");
}

int CBrowserHelp::Navigate(const wchar_t* address)
{
    if (address == nullptr || *address == L'\0')
    {
        OV_LOG_FAIL(L"Nothing to navigate to");
        return -1;
    }
    if (m_control == nullptr)
    {
        OV_LOG_FAIL(L"Browser interface is null. Cannot navigate to anything");
        return -1;
    }
    Tessel::unique_bstr target(address);
    const HRESULT hr = m_control->Navigate(target.get());
    // The control's result is only logged; the return value 0 says that the request was passed on,
    // not that the page loaded.
    OV_LOG_TRACE(L"Navigation to %s returned %x", address, static_cast<unsigned>(hr));
    return 0;
}

bool CBrowserHelp::TranslateAccelerator(MSG* message)
{
    if (m_control == nullptr)
    {
        return false;
    }
    int taken = 0;
    // Both are needed: a successful call can still report that the control had no use for the
    // message.
    return SUCCEEDED(m_control->TranslateAccel(message, 1, &taken)) && taken != 0;
}

bool CBrowserHelp::SetProperty(const wchar_t* name, const VARIANT& value)
{
    if (m_control == nullptr)
    {
        return false;
    }
    // The control is given a copy of its own, so the caller's const value is never passed to it.
    Tessel::unique_variant copy;
    if (FAILED(::VariantCopy(copy.get(), const_cast<VARIANT*>(&value))))
    {
        return false;
    }
    Tessel::unique_bstr bstrName(name);
    return SUCCEEDED(m_control->SetNamedValue(bstrName.get(), *copy.get()));
}

// CWinDPIAware -----------------------------------------------------------------------------------------

bool CWinDPIAware::GetWorkArea(RECT* area)
{
    bool ok = false;
    ComputeWorkArea(*m_environment, area, &ok);
    return ok;
}

// Zooms the page and sizes the window to match, without moving it. Returns 0 only after an actual
// resize, which OnTimer takes as the sign to reposition. Until ResizeWindow has given a valid size
// it returns 4054, and when the size is already right it returns 1252.
DWORD CWinDPIAware::ZoomAndResize(HWND window, OvBrwObject* control)
{
    if (m_designWidth == 0 || m_designHeight == 0 || m_currentWidth == 0 || m_currentHeight == 0)
    {
        return 4054;
    }
    if (window == nullptr || control == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // 0.0 means not yet known; the scale is worked out once and kept for the life of the object.
    // 120 dpi gives 1.25.
    if (m_scale == 0.0)
    {
        const int dpi = m_environment->ScreenDpi();
        if (dpi == 0)
        {
            OV_LOG_FAIL(L"Error on get DC, set dpi scale to 1");
            m_scale = 1.0;
        }
        else
        {
            m_scale = dpi / 96.0;
        }
    }
    RECT work = {};
    GetWorkArea(&work);
    const LONG x = std::abs(work.right - work.left);
    const LONG y = std::abs(work.bottom - work.top);
    OV_LOG_TRACE(L"Current screen size is iScreenX:%d, iScreenY:%d", x, y);
    ZoomFit fit = ComputeZoom(m_scale, x, y, m_designWidth, m_designHeight);
    // Stops before the browser is touched, so repeated timers or display changes cost no zoom
    // command or repaint.
    if (fit.width == m_currentWidth && fit.height == m_currentHeight)
    {
        OV_LOG(OV_LOG_INFORMATION, L"No zoom change");
        return 1252;
    }
    OV_LOG(OV_LOG_INFORMATION,
           L"_ZoomAndResize, scale:%0.2f zoom:%u dzoom:%0.2f window width:%d, window height:%d", m_scale,
           fit.percent, fit.zoom, fit.width, fit.height);
    Microsoft::WRL::ComPtr<IWebBrowser2> browser;
    // Without a browser interface the zoom is skipped, but the window still gets its new size.
    if (SUCCEEDED(control->GetWebBrowser(browser.GetAddressOf())) && browser)
    {
        Tessel::unique_variant in;
        Tessel::unique_variant out;
        V_VT(in.get()) = VT_I4;
        V_I4(in.get()) = static_cast<LONG>(fit.percent);
        V_VT(out.get()) = VT_I4;
        V_I4(out.get()) = 0;
        const HRESULT hr =
            browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, in.get(), out.get());
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"Zoom failed. error:%X", static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        OV_LOG_TRACE(L"vout type:%d, lvalue:%d", V_VT(out.get()), V_I4(out.get()));
        // The browser may settle on another percentage, and the window follows it so that page and
        // frame agree. If 130 was asked for and 125 comes back, a 400 by 300 design gets 500 by
        // 375 instead of 520 by 390.
        if (V_VT(out.get()) == VT_I4 && V_I4(out.get()) > 0 &&
            static_cast<UINT>(V_I4(out.get())) != fit.percent)
        {
            fit.percent = static_cast<UINT>(V_I4(out.get()));
            SizeAtZoom(m_designWidth, m_designHeight, fit.percent, &fit.width, &fit.height);
            OV_LOG(OV_LOG_INFORMATION,
                   L"Actual zoom ratio is different, new zoom:%d, window width:%d, window height:%d",
                   fit.percent, fit.width, fit.height);
        }
    }
    m_currentWidth = fit.width;
    m_currentHeight = fit.height;
    // SWP_NOMOVE keeps the top left corner, so a window that grew may reach past the work area
    // until Reposition runs.
    if (!::SetWindowPos(window, nullptr, 0, 0, static_cast<int>(fit.width), static_cast<int>(fit.height),
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"Change window size failed. Error:%d", error);
        return error;
    }
    control->Relayout();
    return 0;
}

// CShellMainWnd ----------------------------------------------------------------------------------------

CShellMainWnd::CShellMainWnd(std::shared_ptr<DisplayEnvironment> environment, ShellWindowOptions options)
    : CWinDPIAware(std::move(environment)), m_options(std::move(options))
{
}

CShellMainWnd::~CShellMainWnd()
{
    // The window can outlive this object. With its user data cleared, WindowProc finds no object
    // and leaves messages to the default procedure.
    if (m_window != nullptr && ::IsWindow(m_window))
    {
        ::SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    }
}

// The window starts hidden, as WS_VISIBLE is not given. The `this` argument reaches WindowProc in
// WM_NCCREATE, which stores the handle in m_window. If the browser cannot be created, WM_CREATE
// makes the whole call return null.
bool CShellMainWnd::Create(HINSTANCE instance)
{
    if (RegisterShellClass(instance, WindowProc) == 0)
    {
        return false;
    }
    // A tool window that never activates: an alert must not take keystrokes meant for another program.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE, kShellWindowClass,
                                    kAlertWindowTitle, WS_POPUP, 0, 0, m_options.width, kAlertWindowHeight,
                                    nullptr, nullptr, instance, this);
    return window != nullptr;
}

LRESULT CALLBACK CShellMainWnd::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE)
    {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<CShellMainWnd*>(create->lpCreateParams);
        // Stored here and not after CreateWindowExW, because WM_CREATE arrives before that call
        // returns and already needs m_window.
        self->m_window = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    // Messages that come before WM_NCCREATE find null here and get the default handling.
    auto* self = reinterpret_cast<CShellMainWnd*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr)
    {
        bool handled = false;
        const LRESULT result = self->ProcessWindowMessage(message, wParam, lParam, &handled);
        if (handled)
        {
            return result;
        }
        // The last message a window gets. ProcessWindowMessage does not handle it, so control
        // comes here, and afterwards nothing points from the window to the object or back.
        if (message == WM_NCDESTROY)
        {
            // The control's windows belong to this thread: it goes with the popup, not with the last
            // reference, which another thread may hold.
            self->ReleaseControl();
            ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            self->m_window = nullptr;
        }
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CShellMainWnd::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled)
{
    (void)lParam;
    *handled = true;
    switch (message)
    {
    case WM_CREATE:
        // A result of -1 from WM_CREATE makes Windows destroy the new window.
        return CreateBrowser(m_window, m_options.factory, m_options.addObjects, m_options.dispatch) == -1 ? -1
                                                                                                          : 0;
    case WM_SIZE:
    // Nothing is done on a size change; ResizeWindow and ZoomAndResize call Relayout themselves.
    case WM_SHOWWINDOW:
        return 0;
    case WM_CLOSE:
        // WM_SHELL_CLOSE ends up here too, so m_closeAllowed must be set before either message can
        // close the popup.
        if (!m_closeAllowed)
        {
            OV_LOG(OV_LOG_WARNING, L"A close the server did not ask for is dropped; the popup stays");
            return 0;
        }
        ::DestroyWindow(m_window);
        ::PostQuitMessage(0);
        return 0;
    case WM_DISPLAYCHANGE:
        OnDisplayChange();
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_SHELL_CLOSE:
        ::SendMessageW(m_window, WM_CLOSE, 0, 0);
        return 0;
    case WM_SHELL_CLEAR_TITLE:
        ::SetWindowTextW(m_window, L"");
        return 0;
    // Unlike WM_CLOSE, this destroys the window without looking at m_closeAllowed.
    case WM_SHELL_EXTERNAL_DESTROY:
        OV_LOG(OV_LOG_WARNING, L"An external source has asked to destroy the main frame window");
        ::DestroyWindow(m_window);
        // The thread's loop ends with its window, whoever asked: the thread then ends the alert.
        ::PostQuitMessage(0);
        return 0;
    case WM_SHELL_NAVIGATE:
    {
        OV_LOG_TRACE(L"Content frame navigation triggered");
        // Taken once, and only from this thread: the address never travels in the message.
        std::wstring address;
        // InSendMessage is true while a message sent by another thread is handled. The stored
        // address is then left in m_navigation for the popup's own message.
        if (!::InSendMessage())
        {
            address.swap(m_navigation);
        }
        if (address.empty())
        {
            if (wParam == 0)
            {
                OV_LOG_FAIL(
                    L"HELP!! Message data is NULL. Cannot set event. Somebody is waiting, so application is "
                    L"probably hung");
            }
            else
            {
                OV_LOG_FAIL(L"A navigation the popup did not ask for is dropped");
            }
            return 0;
        }
        Navigate(address.c_str());
        return 0;
    }
    default:
        *handled = false;
        return 0;
    }
}

// Stands in front of the content window's own procedure. It lets the user drag the captionless
// popup by the top of the page and keeps middle clicks from the page.
LRESULT CALLBACK CShellMainWnd::BrowserSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Rows 0 to 30 of the content act as a title bar. HIWORD is unsigned, so a negative y becomes
    // large and does not match.
    if (message == WM_LBUTTONDOWN && HIWORD(lParam) <= 30)
    {
        HWND top = window;
        // The content window is nested inside the control's windows, so the climb goes on until
        // there is no parent: the popup itself has to move.
        for (HWND parent = ::GetParent(top); parent != nullptr; parent = ::GetParent(top))
        {
            top = parent;
        }
        ::SendMessageW(top, WM_NCLBUTTONDOWN, HTCAPTION, lParam);
        ::PostMessageW(window, WM_LBUTTONUP, wParam, lParam);
    }
    else if (message >= WM_MBUTTONDOWN && message <= WM_MBUTTONDBLCLK)
    {
        // The range covers button down, button up and double click of the middle button.
        return 0;
    }
    // The left click is passed on as well, after the drag; the button release posted above
    // completes it for the page, since the move loop consumes the real one.
    return g_previousContentProc != nullptr
               ? ::CallWindowProcW(g_previousContentProc, window, message, wParam, lParam)
               : ::DefWindowProcW(window, message, wParam, lParam);
}

void CShellMainWnd::OnTimer(UINT_PTR id)
{
    if (id == kFindContentTimer)
    {
        // Subclassing twice would store BrowserSubclassProc as its own predecessor, and each
        // message would then call itself without end.
        if (m_content != nullptr)
        {
            return;
        }
        HWND content = nullptr;
        // The browser may not have its content window yet; the timer keeps running and the next
        // tick tries again.
        if (m_control != nullptr && SUCCEEDED(m_control->GetContentWindow(&content)) && content != nullptr)
        {
            m_content = content;
            g_previousContentProc = reinterpret_cast<WNDPROC>(::SetWindowLongPtrW(
                content, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CShellMainWnd::BrowserSubclassProc)));
            ::KillTimer(m_window, kFindContentTimer);
        }
        return;
    }
    if (id == kZoomTimer)
    {
        // Zoom and position first, then show, so the popup first appears at its final size and
        // place. It is shown even when the zoom changed nothing or failed.
        if (ZoomAndResize(m_window, m_control) == 0)
        {
            Reposition();
        }
        if (!::IsWindowVisible(m_window))
        {
            ShowAlertWindow(SW_SHOWNOACTIVATE);
        }
        ::KillTimer(m_window, kZoomTimer);
    }
}

// Repositions whatever the zoom returns, because a new resolution or taskbar place can move the
// corner while the size stays the same.
void CShellMainWnd::OnDisplayChange()
{
    ZoomAndResize(m_window, m_control);
    Reposition();
}

void CShellMainWnd::ShowAlertWindow(int command)
{
    // Shown without activation and never brought to the foreground: the popup is topmost already.
    ::ShowWindow(m_window, command == SW_HIDE ? SW_HIDE : SW_SHOWNOACTIVATE);
    if (command != SW_HIDE)
    {
        // Stays true after a later hide: it records that the popup has been on screen at some
        // time.
        m_shown = true;
    }
}

// Takes the page's design size. A hidden popup gets it at once and is zoomed and shown by the
// timer a second later; a visible one is left to the timer alone. At 120 dpi a hidden 400 by 300
// popup gets that size first and 500 by 375 when the timer fires, if there is room.
DWORD CShellMainWnd::ResizeWindow(UINT width, UINT height)
{
    if (width >= 50 && height >= 50)
    {
        m_designWidth = width;
        m_designHeight = height;
        // Only the first size is taken as the current one. Later it holds what ZoomAndResize
        // really set, which that method compares with the new target.
        if (m_currentWidth == 0)
        {
            m_currentWidth = width;
        }
        if (m_currentHeight == 0)
        {
            m_currentHeight = height;
        }
    }
    else
    {
        // A side under 50 does not change the design size, so zooming goes on with the last valid
        // one. A hidden window still takes the small size below, but no timer is started to show
        // it.
        OV_LOG_TRACE(L"invalid size, don't init DPIAWare");
    }
    // Setting a timer that is already running restarts it, so several quick size requests lead to
    // one zoom.
    if (::IsWindowVisible(m_window))
    {
        ::SetTimer(m_window, kZoomTimer, 10, nullptr);
        return 0;
    }
    if (::SetWindowPos(m_window, nullptr, 0, 0, static_cast<int>(width), static_cast<int>(height),
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
    {
        if (m_control != nullptr)
        {
            m_control->Relayout();
        }
        Reposition();
    }
    if (width >= 50 && height >= 50)
    {
        ::SetTimer(m_window, kZoomTimer, 1000, nullptr);
    }
    return 0;
}

// Places the window by its actual size, so it belongs after any resize. Centred popups use the
// monitor they are on; others go to the bottom corner of the primary work area.
void CShellMainWnd::Reposition()
{
    RECT window = {};
    if (!::GetWindowRect(m_window, &window))
    {
        return;
    }
    const LONG width = std::abs(window.right - window.left);
    const LONG height = std::abs(window.bottom - window.top);
    POINT point = {};
    if (m_options.centred)
    {
        // On the monitor the popup is on (the user may have dragged it to another one), not on the
        // primary desktop.
        RECT monitorWork = {};
        if (!m_environment->NearestMonitorWorkArea(m_window, &monitorWork))
        {
            OV_LOG_FAIL(L"No monitor information for the alert window; it stays where it is");
            return;
        }
        point = CentreInArea(monitorWork, width, height);
    }
    else
    {
        RECT work = {};
        GetWorkArea(&work);
        // For a work area of 1920 by 1040 and a window of 500 by 375, the corner is (1420, 665),
        // or (0, 665) for a right-to-left locale.
        point.x = IsRightToLeftLcid(m_environment->MappedLocale()) ? work.left : work.right - width;
        point.y = work.bottom - height;
    }
    ::SetWindowPos(m_window, nullptr, point.x, point.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace Alarmdesk
