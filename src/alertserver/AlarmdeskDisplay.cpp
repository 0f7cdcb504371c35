// Display of the current alert: the queue thread takes it, asks its plug-in, opens its popup on a window
// thread of its own and watches that the popup comes up; the window thread runs the popup and its page.
#include "alertserver/AlarmdeskModule.h"
#include "alertserver/AlertPageObject.h"
#include "alertserver/PluginHelpers.h"
#include "PlatformDsp.h"

#include "Platform/COvAltPlugin_Helper.h"
#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/ProtectedReg.h"
#include "core/WinOSVersion.h"

#include <algorithm>
#include <cwchar>

namespace Alarmdesk
{

namespace
{

constexpr DWORD kWindowStartBoundMs = 20000;
constexpr DWORD kWindowCloseBoundMs = 10000;
// The window thread has nothing left to do once its popup task ended.
constexpr DWORD kWindowReapBoundMs = 2000;

using PFN_GetCustomizedAlertURL = int(WINAPI*)(const wchar_t* typeId, BSTR* url);
using PFN_GetCSSResourcePath = int(WINAPI*)(VARIANT* path);

// Reads a plug-in's path answer: the text when the call returned 0 with a non-empty string.
std::wstring PathAnswer(int result, VARIANT& answer)
{
    if (result == 0 && V_VT(&answer) == VT_BSTR && V_BSTR(&answer) != nullptr &&
        ::SysStringLen(V_BSTR(&answer)) != 0)
    {
        return std::wstring(V_BSTR(&answer), ::SysStringLen(V_BSTR(&answer)));
    }
    return std::wstring();
}

} // namespace

std::wstring CAlarmdeskModule::CurrentPluginId() const
{
    std::lock_guard<std::mutex> guard(m_pluginLock);
    return m_currentPluginId;
}

Microsoft::WRL::ComPtr<CShellMainWnd> CAlarmdeskModule::ShellWindow()
{
    std::lock_guard<std::mutex> guard(m_shellLock);
    return m_shellWindow;
}

// Module thread: the browser-control library -------------------------------------------------------

bool CAlarmdeskModule::InitOvBrowser()
{
    OV_LOG_TRACE(L"Entering...");
    ReleaseBrowser();
    PFN_OvBrwNotify handler = nullptr;
    GetBrwNfyHandler(&handler);
    if (handler == nullptr)
    {
        handler = TlxBrwNfHandler;
    }
    const DWORD status = BindBrowserLibraryFromSuite(6, handler, this, m_browser);
    SetResourceServer(status == 0 ? this : nullptr);
    if (status != 0)
    {
        OV_LOG_FAIL(L"There was an error Initializing the browser control (%u)", status);
        FreeBrwNfyHandlerLib();
        return false;
    }
    if (!m_environment)
    {
        m_environment = DefaultDisplayEnvironment();
    }
    OV_LOG_TRACE(L"Exitting....");
    return true;
}

void CAlarmdeskModule::ReleaseBrowser()
{
    SetResourceServer(nullptr);
    m_browser.Reset();
    FreeBrwNfyHandlerLib();
}

// Queue thread -------------------------------------------------------------------------------------

bool CAlarmdeskModule::DisplayStillStuck()
{
    if (!m_displayStuck)
    {
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    WaitForWindowThread(0);
    if (m_windowThread)
    {
        return true;
    }
    OV_LOG(OV_LOG_INFORMATION, L"The window thread that did not end has ended; popups are shown again");
    m_displayStuck = false;
    return false;
}

void CAlarmdeskModule::ShowItem()
{
    if (DisplayStillStuck())
    {
        // No popup can be shown while that thread runs: every alert waiting ends now, as aborted, instead
        // of each waiting out the bounds of a popup that cannot come.
        for (const AlertItemPtr& waiting : m_queue->Clear())
        {
            OV_LOG_FAIL(L"Alert %u is aborted: a popup's window thread does not end", waiting->dwAlertID);
            AbortItem(waiting);
        }
        return;
    }
    AlertItemPtr item;
    {
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        if (m_current)
        {
            OV_LOG_TRACE(L"There is an item currently being shown. We will queue the request.");
            return;
        }
        item = m_queue->PopFront();
        if (!item)
        {
            OV_LOG_FAIL(L"The show alert event is signaled, however, there is no item in the queue");
            return;
        }
        m_current = item;
        m_currentId = item->dwAlertID;
    }
    if (_IsAlertSuppressed(item->pluginId.c_str(), item->pAlertInfo))
    {
        PostClose(item->dwAlertID, kReasonAborted);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_pluginLock);
        m_currentPluginId = item->pluginId;
    }
    GetOEMPath();
    const wchar_t* typeId = item->pAlertInfo->pwszTypeID;
    OV_LOG_TRACE(L"We are about to show the alert window");
    OV_LOG_TRACE(L"Alert Type Id passed to _ShowAlertWindow in AlarmdeskModule: %s", typeId ? typeId : L"");
    m_shownAlertId = item->dwAlertID;
    const DWORD shown = _ShowAlertWindow(item->pAlertInfo->wWidth, item->pAlertInfo->dwPriority == 1, typeId);
    if (shown != 0 || !ShellWindow())
    {
        // No popup of its own (a window or thread that could not be made, one that did not come up within
        // its bound, or the window thread before still running): the alert is aborted and the queue goes
        // on, never left current with nothing shown, nor with the popup of another alert.
        OV_LOG_FAIL(L"The popup of alert %u could not be created (%u); it is aborted", item->dwAlertID,
                    shown);
        if (shown == ERROR_BUSY)
        {
            // The window thread before did not end within the bounds of its close and of this start: it
            // is stuck (under Wine, for instance, in a COM call that can no longer return), and no other
            // popup can come while it runs.
            m_displayStuck = true;
        }
        AbandonWindowThread();
        if (!PostClose(item->dwAlertID, kReasonAborted))
        {
            OV_LOG_FAIL(L"The close of alert %u could not be posted; it is aborted here", item->dwAlertID);
            CloseItem(kReasonAborted, item, nullptr);
        }
        return;
    }
    ArmPopupTimers(*item);
    // Sent here, not on the popup's thread: the analytics server may live in another apartment or process,
    // and a popup thread that calls out of its apartment would cost the host a COM endpoint per popup.
    try
    {
        m_telemetry.SendShown(item.get());
    }
    catch (...)
    {
        OV_LOG_FAIL(L"The shown event of the current alert could not be sent");
    }
    ShowToastIfAsked(*item);
    OV_LOG_TRACE(L"Leave ShowItem()");
}

void CAlarmdeskModule::ArmPopupTimers(const ALERT_MGR_ITEM& item)
{
    HWND hidden = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        hidden = m_hiddenWindow;
    }
    if (hidden == nullptr)
    {
        return;
    }
    m_timedAlertId = item.dwAlertID;
    const ULONGLONG now = ::GetTickCount64();
    m_visibleDue = now + m_visibleBoundMs;
    ::SetTimer(hidden, kVisibleTimer, m_visibleBoundMs, nullptr);
    m_backstopDue = 0;
    if (item.dwTimeOut != 0xFFFFFFFF)
    {
        const ULONGLONG due = static_cast<ULONGLONG>(item.dwTimeOut) + m_timeoutGraceMs;
        m_backstopDue = now + due;
        ::SetTimer(hidden, kBackstopTimer, static_cast<UINT>(std::min<ULONGLONG>(due, 0x7FFFFFFF)), nullptr);
    }
}

void CAlarmdeskModule::DisarmPopupTimers()
{
    m_visibleDue = 0;
    m_backstopDue = 0;
    HWND hidden = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        hidden = m_hiddenWindow;
    }
    if (hidden != nullptr)
    {
        ::KillTimer(hidden, kVisibleTimer);
        ::KillTimer(hidden, kBackstopTimer);
    }
}

void CAlarmdeskModule::HandleTimer(UINT_PTR id)
{
    // Any program can post a WM_TIMER with any id to the hidden window: a timer acts only when the server
    // armed it and its due time has come. One that comes early (a neighbour's, or a tick ahead of this
    // clock) is set again for the time left, so the real one still comes.
    ULONGLONG* due = id == kVisibleTimer ? &m_visibleDue : id == kBackstopTimer ? &m_backstopDue : nullptr;
    if (due == nullptr || *due == 0)
    {
        OV_LOG(OV_LOG_WARNING, L"A timer %u the server did not arm is dropped", static_cast<unsigned>(id));
        return;
    }
    HWND hidden = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_windowLock);
        hidden = m_hiddenWindow;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now < *due)
    {
        if (hidden != nullptr)
        {
            ::SetTimer(hidden, id, static_cast<UINT>(std::min<ULONGLONG>(*due - now, 0x7FFFFFFF)), nullptr);
        }
        return;
    }
    *due = 0;
    if (hidden != nullptr)
    {
        ::KillTimer(hidden, id);
    }
    const AlertItemPtr current = Current();
    if (!current || current->dwAlertID != m_timedAlertId)
    {
        return;
    }
    if (id == kVisibleTimer)
    {
        const Microsoft::WRL::ComPtr<CShellMainWnd> shell = ShellWindow();
        const bool shown = shell && shell->WasShown();
        if (!shown)
        {
            OV_LOG_FAIL(L"The popup of alert %u did not become visible within %u ms; it is aborted",
                        current->dwAlertID, m_visibleBoundMs);
            CloseItem(kReasonAborted, current, nullptr);
        }
    }
    else
    {
        OV_LOG(OV_LOG_WARNING, L"Alert %u outlived its time-out of %u ms; it is closed as timed out",
               current->dwAlertID, current->dwTimeOut);
        CloseItem(kReasonTimedOut, current, nullptr);
    }
}

void CAlarmdeskModule::ShowToastIfAsked(const ALERT_MGR_ITEM& item)
{
    const wchar_t* typeId = item.pAlertInfo->pwszTypeID;
    if (Tessel::GetOSId() < 9 || typeId == nullptr)
    {
        OV_LOG_TRACE(L"Leave ShowItem()");
        return;
    }
    Tessel::unique_bstr logo;
    Tessel::unique_bstr heading;
    Tessel::unique_bstr text;
    DWORD dismissAction = 0;
    DWORD dismissReason = 0;
    DWORD clickAction = 0;
    DWORD templateType = 0;
    if (_GetMetroAlertInfo(item.pluginId.c_str(), typeId, logo.put(), heading.put(), text.put(),
                           &dismissAction, &dismissReason, &clickAction, &templateType) == 0)
    {
        return;
    }
    OV_LOG_TRACE(L"Showing metro alert for alert %s", typeId);
    const int visibility = m_environment ? m_environment->AppVisibility() : 1;
    if (visibility != 2 && visibility != 3)
    {
        return;
    }
    const wchar_t* shownHeading = heading.get() != nullptr ? heading.get() : L"";
    const bool hasText = text.get() != nullptr && wcsnlen(text.get(), 1040) != 0;
    const wchar_t* shownText =
        hasText ? text.get()
                : (item.pAlertInfo->pwszRecommendedText ? item.pAlertInfo->pwszRecommendedText : L"");
    const bool hasLogo = logo.get() != nullptr && wcsnlen(logo.get(), 260) != 0;
    const wchar_t* shownLogo = hasLogo ? logo.get() : L"Orvane.png";
    // The plug-in's first value is the action a toast that goes away reports; 0xFFFFFFFF means the alert's
    // own default action.
    const DWORD action = dismissAction == 0xFFFFFFFF ? item.pAlertInfo->dwDefaultActionID : dismissAction;
    const HRESULT hr = m_toast.DisplayToast(item.dwAlertID, shownHeading, shownText, shownLogo, action,
                                            dismissReason, clickAction, templateType);
    if (FAILED(hr))
    {
        OV_LOG(OV_LOG_WARNING, L"The toast of alert %u could not be shown (%x); the popup shows it alone",
               item.dwAlertID, static_cast<unsigned>(hr));
    }
}

void CAlarmdeskModule::GetOEMPath()
{
    const std::wstring pluginId = CurrentPluginId();
    if (pluginId.empty())
    {
        OV_LOG(OV_LOG_WARNING, L"The plugin ID is NULL or empty");
        return;
    }
    Platform::CAltPluginHelper plugin;
    if (plugin.Initialize(pluginId.c_str()) != 0)
    {
        OV_LOG_FAIL(L"Failed to intialize plugin DLL");
        return;
    }
    std::wstring oem;
    std::wstring css;
    if (plugin.m_pfnGetOEMResourcePath != nullptr)
    {
        Tessel::unique_variant answer;
        oem = PathAnswer(plugin.m_pfnGetOEMResourcePath(answer.get()), *answer.get());
    }
    if (plugin.m_pfnGetCSSResourcePath != nullptr)
    {
        Tessel::unique_variant answer;
        auto get = reinterpret_cast<PFN_GetCSSResourcePath>(plugin.m_pfnGetCSSResourcePath);
        css = PathAnswer(get(answer.get()), *answer.get());
    }
    std::lock_guard<std::mutex> guard(m_pluginLock);
    m_oemResourcePath = oem;
    m_cssResourcePath = css;
}

DWORD CAlarmdeskModule::_ShowAlertWindow(WORD width, bool centred, const wchar_t* typeId)
{
    if (m_alertOpen)
    {
        OV_LOG(OV_LOG_WARNING, L"There is an openning alert. We shouldn't be here. However, go ahead anyway");
    }
    m_alertOpen = true;
    return _InternalShowAlertWindow(width, centred, typeId);
}

void CAlarmdeskModule::WaitForWindowThread(DWORD ms)
{
    if (!m_windowThread)
    {
        return;
    }
    HANDLE done = m_windowDone.get();
    const DWORD wait = Wait(&done, 1, ms);
    if (wait != WAIT_OBJECT_0)
    {
        OV_LOG_FAIL(L"The alert window thread did not end within %u ms", ms);
        return;
    }
    if (!m_windowThread->Stop(kWindowReapBoundMs))
    {
        OV_LOG_FAIL(L"The alert window thread did not end within %u ms after its popup", kWindowReapBoundMs);
        return;
    }
    m_windowThread.reset();
    m_windowThreadId = 0;
}

void CAlarmdeskModule::AbandonWindowThread()
{
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    if (!m_windowThread || m_windowThreadId == 0)
    {
        return;
    }
    // Its alert is ended here: it must not end it again (or another) when it finally goes.
    m_popupCloseAsked = true;
    if (!::PostThreadMessageW(m_windowThreadId, WM_QUIT, 0, 0))
    {
        OV_LOG_FAIL(L"The alert window thread %u could not be told to end (%u)", m_windowThreadId,
                    ::GetLastError());
    }
}

DWORD CAlarmdeskModule::_InternalShowAlertWindow(WORD width, bool centred, const wchar_t* typeId)
{
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    if (m_alertWindowEvent && ::WaitForSingleObject(m_alertWindowEvent.get(), 0) == WAIT_OBJECT_0)
    {
        OV_LOG(OV_LOG_INFORMATION,
               L"Alert window thread is still running. Close it before showing the new alert.");
        CloseAlertWindowLocked();
    }
    // At most one window thread: the one before must have ended.
    WaitForWindowThread(kWindowStartBoundMs);
    if (m_windowThread)
    {
        return ERROR_BUSY;
    }
    if (!m_alertWindowEvent)
    {
        m_alertWindowEvent.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!m_alertWindowEvent)
        {
            return ::GetLastError();
        }
    }
    if (!m_windowDone)
    {
        m_windowDone.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!m_windowDone)
        {
            return ::GetLastError();
        }
    }
    ::ResetEvent(m_alertWindowEvent.get());
    ::ResetEvent(m_windowDone.get());
    m_centred = centred;
    m_popupWidth = width;
    m_popupCloseAsked = false;
    Tessel::WorkerOptions options;
    options.name = L"Alarmdesk alert window thread";
    options.apartment = Tessel::WorkerApartment::SingleThreaded;
    options.pumpMessages = true;
    std::unique_ptr<Tessel::WorkerThread> thread;
    try
    {
        thread = std::make_unique<Tessel::WorkerThread>(options);
    }
    catch (const std::bad_alloc&)
    {
        thread.reset();
    }
    const std::wstring type = typeId != nullptr ? typeId : L"";
    const DWORD alertId = m_shownAlertId;
    const HANDLE done = m_windowDone.get();
    // The popup's whole life is one task; its end is signalled whatever happened in it.
    if (!thread ||
        !thread->Post(
            [this, type, alertId, done]
            {
                try
                {
                    _RunAlertWnd(type, alertId);
                }
                catch (...)
                {
                    OV_LOG_FAIL(L"The alert window thread failed with an exception");
                }
                ::SetEvent(done);
            }) ||
        !thread->Start())
    {
        OV_LOG_FAIL(L"Could not create the Alert window thread");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    m_windowThreadId = thread->ThreadId();
    m_windowThread = std::move(thread);
    const HANDLE handles[] = {m_windowDone.get(), m_alertWindowEvent.get()};
    const DWORD wait = Wait(handles, 2, kWindowStartBoundMs);
    if (wait == WAIT_OBJECT_0)
    {
        // The thread ended its task without a popup.
        WaitForWindowThread(kWindowReapBoundMs);
        return ERROR_INVALID_WINDOW_HANDLE;
    }
    return wait == WAIT_OBJECT_0 + 1 ? 0 : ERROR_TIMEOUT;
}

DWORD CAlarmdeskModule::_CloseAlertWindow()
{
    if (!m_alertOpen)
    {
        OV_LOG(OV_LOG_WARNING, L"There is no openning alert. We shouldn't be here.");
        return 1;
    }
    m_alertOpen = false;
    return _InternalCloseAlertWindow();
}

DWORD CAlarmdeskModule::_InternalCloseAlertWindow()
{
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    return CloseAlertWindowLocked();
}

bool CAlarmdeskModule::AskAlertWindowToClose()
{
    if (!m_alertOpen)
    {
        OV_LOG(OV_LOG_WARNING, L"There is no openning alert. We shouldn't be here.");
        return false;
    }
    m_alertOpen = false;
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    return PostCloseLocked() == ERROR_SUCCESS;
}

void CAlarmdeskModule::AwaitAlertWindowClosed()
{
    std::lock_guard<std::recursive_mutex> guard(m_popupLock);
    AwaitWindowThreadLocked();
}

DWORD CAlarmdeskModule::CloseAlertWindowLocked()
{
    // Posted, and the window thread's end awaited while this thread keeps dispatching its messages.
    if (PostCloseLocked() == ERROR_INVALID_HANDLE)
    {
        return ERROR_INVALID_HANDLE;
    }
    AwaitWindowThreadLocked();
    return 0;
}

DWORD CAlarmdeskModule::PostCloseLocked()
{
    const Microsoft::WRL::ComPtr<CShellMainWnd> shell = ShellWindow();
    const HWND window = shell ? shell->Window() : nullptr;
    if (window == nullptr)
    {
        return ERROR_INVALID_HANDLE;
    }
    m_popupCloseAsked = true;
    shell->AllowClose();
    return ::PostMessageW(window, WM_CLOSE, 0, 0) ? ERROR_SUCCESS : ::GetLastError();
}

void CAlarmdeskModule::AwaitWindowThreadLocked()
{
    WaitForWindowThread(kWindowCloseBoundMs);
    if (m_windowThread)
    {
        OV_LOG_FAIL(L"The alert window did not close within %u ms; its thread is asked to end",
                    kWindowCloseBoundMs);
        if (m_windowThreadId != 0)
        {
            ::PostThreadMessageW(m_windowThreadId, WM_QUIT, 0, 0);
        }
    }
}

LONG CAlarmdeskModule::ResizeAlertWindow(const VARIANT& width, const VARIANT& height, const VARIANT&)
{
    const Microsoft::WRL::ComPtr<CShellMainWnd> shell = ShellWindow();
    if (!shell)
    {
        return 6;
    }
    Tessel::unique_variant w;
    Tessel::unique_variant h;
    LONG result = E_FAIL;
    if (SUCCEEDED(::VariantChangeType(w.get(), const_cast<VARIANT*>(&width), 0, VT_UI4)) &&
        SUCCEEDED(::VariantChangeType(h.get(), const_cast<VARIANT*>(&height), 0, VT_UI4)))
    {
        result = static_cast<LONG>(shell->ResizeWindow(V_UI4(w.get()), V_UI4(h.get())));
    }
    return result;
}

HRESULT CAlarmdeskModule::GetDispatch(DWORD type, IDispatch** out, bool trustedPage)
{
    OV_LOG_TRACE(L"Entering...");
    if (out == nullptr || type == 0xFFFFFFFF)
    {
        return E_INVALIDARG;
    }
    OV_LOG_TRACE(L"Trying to get dispatch object for type:%d ", type);
    *out = nullptr;
    HRESULT hr = S_OK;
    if (type == 1)
    {
        // The page's object lives in the popup's own apartment, so the page's calls on it, and the result
        // objects they carry, never leave this thread. Under Wine an apartment that once calls out of
        // itself or exports an object keeps a listening endpoint for the life of the process, even after
        // its thread ended, and the process's COM listener serves at most some sixty of them: a popup
        // thread that reached the queue thread's object cost one endpoint per popup, and the host stopped
        // answering after about sixty popups.
        hr = CreateAlertPageObject(*this, IID_IDispatch, reinterpret_cast<void**>(out));
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"Failed while creating alert dispatch object. Error: %x", static_cast<unsigned>(hr));
            OV_LOG_FAIL(L"Get alert dispatch failed");
            hr = static_cast<HRESULT>(0x8007000D);
        }
    }
    else if (type == 2)
    {
        hr = CreatePlatformDispatch(trustedPage, out);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"Failed while creating DspWrp object. Error:,%x", static_cast<unsigned>(hr));
            hr = E_FAIL;
        }
    }
    OV_LOG_TRACE(L"Exitting....%x", static_cast<unsigned>(hr));
    return hr;
}

bool CAlarmdeskModule::PreTranslateAlertMessage(MSG* message)
{
    const Microsoft::WRL::ComPtr<CShellMainWnd> shell = ShellWindow();
    if (!shell)
    {
        return false;
    }
    bool taken = false;
    const HWND window = shell->Window();
    if (window != nullptr && (message->hwnd == window || ::IsChild(window, message->hwnd)))
    {
        taken = shell->TranslateAccelerator(message);
    }
    return taken;
}

// Window thread ------------------------------------------------------------------------------------

std::wstring CAlarmdeskModule::ChoosePageAddress(const std::wstring& typeId, bool* trusted)
{
    *trusted = false;
    const std::wstring pluginId = CurrentPluginId();
    if (!pluginId.empty())
    {
        Platform::CAltPluginHelper plugin;
        if (plugin.Initialize(pluginId.c_str()) == 0 && plugin.m_pfnGetCustomizedAlertURL != nullptr)
        {
            Tessel::unique_bstr url;
            auto get = reinterpret_cast<PFN_GetCustomizedAlertURL>(plugin.m_pfnGetCustomizedAlertURL);
            if (get(typeId.c_str(), url.put()) == 0 && url.length() != 0)
            {
                if (IsTrustedPageAddress(url.get()))
                {
                    *trusted = true;
                    return url.str();
                }
                OV_LOG_FAIL(L"The plug-in's page address %s is refused", url.get());
            }
        }
    }
    wchar_t startup[260] = {};
    DWORD bytes = sizeof(startup) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"alert_startup", RRF_RT_REG_SZ,
                       nullptr, startup, &bytes) == ERROR_SUCCESS)
    {
        if (IsTrustedPageAddress(startup))
        {
            *trusted = true;
            return startup;
        }
        OV_LOG_FAIL(L"The page address %s of \"alert_startup\" is refused", startup);
    }
    const std::wstring address = DefaultPageAddress();
    *trusted = IsTrustedPageAddress(address.c_str());
    if (!*trusted)
    {
        OV_LOG_FAIL(L"The built-in page address %s is refused", address.c_str());
    }
    return address;
}

HRESULT CAlarmdeskModule::_RunAlertWnd(const std::wstring& typeId, DWORD alertId)
{
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com))
    {
        return E_FAIL;
    }
    // Before any window of the popup: the page's windows are made on this thread and count with them.
    const PopupWindowBudget windowBudget(kMaxPopupThreadWindows, alertId);
    bool trusted = false;
    const std::wstring address = ChoosePageAddress(typeId, &trusted);
    ShellWindowOptions options;
    options.width = m_popupWidth;
    options.centred = m_centred;
    options.addObjects = trusted;
    options.factory = m_browser.getObject;
    options.dispatch = [this, trusted](DWORD type, IDispatch** out)
    { return GetDispatch(type, out, trusted); };
    // The new object's one reference is the holder's.
    Microsoft::WRL::ComPtr<CShellMainWnd> shell;
    shell.Attach(new (std::nothrow) CShellMainWnd(m_environment ? m_environment : DefaultDisplayEnvironment(),
                                                  std::move(options)));
    HRESULT result = S_OK;
    if (!shell)
    {
        OV_LOG_FAIL(L"Could not create instance of the Alert Window class");
        result = E_FAIL;
    }
    else if (!shell->Create(m_instance))
    {
        OV_LOG_FAIL(L"Could not create the Alert frame window of the Shell.");
        shell.Reset();
        result = E_FAIL;
    }
    if (shell)
    {
        {
            std::lock_guard<std::mutex> guard(m_shellLock);
            m_shellWindow = shell;
        }
        std::wstring oem;
        std::wstring css;
        {
            std::lock_guard<std::mutex> guard(m_pluginLock);
            oem = m_oemResourcePath;
            css = m_cssResourcePath;
        }
        for (const auto& property : {std::make_pair(L"ResDll", &oem), std::make_pair(L"css", &css)})
        {
            if (!property.second->empty())
            {
                Tessel::unique_variant value;
                V_VT(value.get()) = VT_BSTR;
                V_BSTR(value.get()) = ::SysAllocString(property.second->c_str());
                shell->SetProperty(property.first, *value.get());
            }
        }
        RECT work = {};
        ComputeWorkArea(*(m_environment ? m_environment : DefaultDisplayEnvironment()), &work);
        const LCID locale = m_environment ? m_environment->MappedLocale() : 0;
        const POINT at = AlertWindowPosition(work, m_popupWidth, m_centred, locale);
        const HWND window = shell->Window();
        ::SetWindowPos(window, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        shell->ShowAlertWindow(SW_HIDE);
        ::SendMessageW(window, WM_SHELL_CLEAR_TITLE, 0, 0);
        if (trusted)
        {
            // The address stays with the popup; the message only tells it to go there.
            shell->SetNavigation(address);
            ::SendMessageW(window, WM_SHELL_NAVIGATE, 0, 0);
        }
        ::SetEvent(m_alertWindowEvent.get());
        ::SetTimer(window, kFindContentTimer, 1000, nullptr);
        MSG message;
        for (;;)
        {
            const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
            if (got == -1)
            {
                break;
            }
            if (got == 0)
            {
                // Any program can post a quit to this thread or its windows: the loop ends when the server
                // asked or the popup is gone, never on a neighbour's word while the alert is shown.
                if (m_popupCloseAsked || shell->Window() == nullptr || !::IsWindow(shell->Window()))
                {
                    break;
                }
                OV_LOG(OV_LOG_WARNING,
                       L"A quit of the popup of alert %u the server did not ask for is dropped", alertId);
                continue;
            }
            if (!PreTranslateAlertMessage(&message))
            {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
        if (shell->Window() != nullptr && ::IsWindow(shell->Window()))
        {
            ::SendMessageW(shell->Window(), WM_SHELL_EXTERNAL_DESTROY, 0, 0);
        }
        if (!m_popupCloseAsked)
        {
            // Gone without the server asking (destroyed from outside, its thread told to quit): its alert
            // still ends with one callback, and the queue goes on.
            OV_LOG_FAIL(L"The popup of alert %u went away without being closed; the alert is aborted",
                        alertId);
            if (!PostClose(alertId, kReasonAborted))
            {
                OV_LOG_FAIL(L"The close of the displayed alert %u could not be posted", alertId);
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_shellLock);
            m_shellWindow.Reset();
        }
    }
    {
        std::lock_guard<std::mutex> guard(m_pluginLock);
        m_oemResourcePath.clear();
        m_cssResourcePath.clear();
    }
    ::ResetEvent(m_alertWindowEvent.get());
    ::CoUninitialize();
    return result;
}

} // namespace Alarmdesk
