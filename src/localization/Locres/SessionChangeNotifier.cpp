// The message-map window and the session-change window of the session monitor thread. Session changes
// run as APCs on that thread, outside the window procedure.
#include "localization/SessionChangeNotifier.h"

#include "Logging/LogFacade.h"
#include "RtMuiHelperState.h"

#include <wtsapi32.h>

#include <memory>
#include <new>

namespace
{
// One session change on its way from the window procedure to the APC. OnSessionChange allocates
// it, a successful QueueUserAPC hands it over, and SessionChangeApcProc frees it. The owner is a
// raw pointer, so that state must outlive each queued item.
struct SessionChangeWorkItem
{
    RtMUIHelper::State* owner;
    DWORD eventCode;
    DWORD session;
};

void CALLBACK SessionChangeApcProc(ULONG_PTR parameter)
{
    // Taking ownership first frees the item on every path, including when the owner's handler
    // throws.
    const std::unique_ptr<SessionChangeWorkItem> item(reinterpret_cast<SessionChangeWorkItem*>(parameter));
    if (!item)
    {
        return;
    }
    // An exception must not unwind out of the callback into the system code that delivers APCs.
    try
    {
        item->owner->OnSessionChange(item->eventCode, item->session);
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Session change handling failed.");
    }
}

HINSTANCE ModuleOfWindowProc()
{
    // The address lookup finds the module that contains WindowProc, whether DLL or program. The
    // reference count stays unchanged, so nothing has to be freed.
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&MessageMapWindow::WindowProc), &module);
    return module;
}
} // namespace

MessageMapWindow::MessageMapWindow() : m_instance(ModuleOfWindowProc())
{
    m_handlers.reserve(17);
}

MessageMapWindow::~MessageMapWindow()
{
    Destroy();
}

bool MessageMapWindow::Create(DWORD style)
{
    if (m_window)
    {
        return false;
    }
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.hInstance = m_instance;
    windowClass.lpszClassName = kClassName;
    windowClass.lpfnWndProc = &MessageMapWindow::WindowProc;
    // An existing class of this name is accepted, because an earlier window may have registered
    // it.
    if (!::RegisterClassExW(&windowClass) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    {
        return false;
    }
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, L"", style, 0, 0, 0, 0, nullptr, nullptr,
                                    m_instance, this);
    if (!window)
    {
        // Saved because UnregisterClassW may overwrite the error that the caller wants to read.
        const DWORD error = ::GetLastError();
        ::UnregisterClassW(kClassName, m_instance);
        ::SetLastError(error);
        return false;
    }
    if (style & WS_VISIBLE)
    {
        ::SetWindowRgn(window, nullptr, TRUE);
    }
    return true;
}

// Must run on the thread that created the window, as DestroyWindow requires. Handlers are cleared
// last because WM_DESTROY is dispatched through them during the call. A second call finds no
// window and does nothing more.
void MessageMapWindow::Destroy()
{
    if (m_window)
    {
        ::DestroyWindow(m_window);
        ::UnregisterClassW(kClassName, m_instance);
        m_window = nullptr;
    }
    m_handlers.clear();
}

void MessageMapWindow::AddHandler(UINT message, Handler handler)
{
    // A second handler for the same message replaces the first.
    m_handlers[message] = std::move(handler);
}

LRESULT CALLBACK MessageMapWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    MessageMapWindow* self = nullptr;
    if (message == WM_CREATE)
    {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        self = static_cast<MessageMapWindow*>(create->lpCreateParams);
        if (self)
        {
            // Stored before the handler lookup, so the WM_CREATE handler can already use Window().
            self->m_window = window;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
    }
    else
    {
        self = reinterpret_cast<MessageMapWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (!self)
    {
        // Messages that precede WM_CREATE, such as WM_NCCREATE, arrive before the user data is set
        // and get default processing, which lets creation go on.
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
    LRESULT result = 0;
    const auto handler = self->m_handlers.find(message);
    if (handler != self->m_handlers.end())
    {
        bool handled = true;
        result = handler->second(wParam, lParam, handled);
    }
    if (message == WM_NCDESTROY)
    {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        // WM_NCDESTROY is the last message, so the link is cut in both directions and Destroy
        // won't use a dead handle.
        self->m_window = nullptr;
    }
    else if (message == WM_CREATE && result == static_cast<LRESULT>(-1))
    {
        // Creation fails: the window goes away without our Destroy, so forget it now.
        self->m_window = nullptr;
    }
    return result;
}

SessionChangeNotifier::SessionChangeNotifier(RtMUIHelper::State* owner) : m_owner(owner)
{
    // Registered in the constructor so that they are in place when Create sends WM_CREATE.
    AddHandler(WM_CREATE, [this](WPARAM w, LPARAM l, bool& h) { return OnCreate(w, l, h); });
    AddHandler(WM_WTSSESSION_CHANGE,
               [this](WPARAM w, LPARAM l, bool& h) { return OnSessionChange(w, l, h); });
    AddHandler(WM_DESTROY, [this](WPARAM w, LPARAM l, bool& h) { return OnDestroy(w, l, h); });
}

SessionChangeNotifier::~SessionChangeNotifier()
{
    // The handlers refer to this object: the window must go while it is still whole.
    Destroy();
}

LRESULT SessionChangeNotifier::OnCreate(WPARAM, LPARAM, bool&)
{
    m_registered = ::WTSRegisterSessionNotification(Window(), NOTIFY_FOR_ALL_SESSIONS) != FALSE;
    if (!m_registered)
    {
        OV_LOG(OV_LOG_WARNING, L"WTSRegisterSessionNotification failed (GLE=0x%08X)", ::GetLastError());
        // Returning -1 makes CreateWindowExW fail, so Create returns false.
        return -1;
    }
    OV_LOG_TRACE(L"Successfully registered for session notifications.");
    return 0;
}

// The event code comes in wParam and the session id in lParam: a logon (5) in session 2 becomes
// OnSessionChange(5, 2) on the owner. The APC runs only once this thread enters an alertable wait.
// If allocation or queuing fails, the event is dropped.
LRESULT SessionChangeNotifier::OnSessionChange(WPARAM wParam, LPARAM lParam, bool&)
{
    std::unique_ptr<SessionChangeWorkItem> item(new (std::nothrow) SessionChangeWorkItem{
        m_owner, static_cast<DWORD>(wParam), static_cast<DWORD>(lParam)});
    // The queued call owns the item from here on.
    if (item &&
        ::QueueUserAPC(&SessionChangeApcProc, ::GetCurrentThread(), reinterpret_cast<ULONG_PTR>(item.get())))
    {
        // Releasing after the call is in time, since the APC targets this same thread and cannot
        // run before its next alertable wait.
        item.release();
    }
    return 0;
}

LRESULT SessionChangeNotifier::OnDestroy(WPARAM, LPARAM, bool&)
{
    OV_LOG_TRACE(L"Unregistered for session notifications starts");
    // False when registration failed. Window() is still valid here, because the handle is cleared
    // only at the later WM_NCDESTROY.
    if (m_registered)
    {
        if (!::WTSUnRegisterSessionNotification(Window()))
        {
            OV_LOG_FAIL(L"Error on unregister for session notifications.");
        }
        OV_LOG_TRACE(L"Unregistered for session notifications.");
        m_registered = false;
    }
    return 0;
}
