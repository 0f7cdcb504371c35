// Toast events to toast codes: a click is 0, a dismissal 1 or 2 by its reason, a failure 4.
#include "alertclient/MetroToastEventHandler.h"

#include "Logging/LogFacade.h"

namespace Beaconry
{

// A handler may be made without a callback; its events are then logged and go no further.
void MetroToastEventHandler::Report(DWORD code) const
{
    if (m_callback != nullptr)
    {
        m_callback(code);
    }
}

HRESULT MetroToastEventHandler::Invoke(OvWinRT::IToastNotification* /*sender*/, IInspectable* /*args*/)
{
    OV_LOG_TRACE(L"user clicked the metro alert");
    Report(OV_TOAST_ACTIVATED);
    return S_OK;
}

// The callback hears of the dismissal in every case, even when the reason cannot be read; the
// failure is then also the return value.
HRESULT MetroToastEventHandler::Invoke(OvWinRT::IToastNotification* /*sender*/,
                                       OvWinRT::IToastDismissedEventArgs* args)
{
    OvWinRT::ToastDismissalReason reason = OvWinRT::ToastDismissalReason_UserCanceled;
    const HRESULT hr = args != nullptr ? args->get_Reason(&reason) : E_POINTER;
    // Default for a hidden toast, a time-out, an unknown reason and a failed get_Reason. Only a
    // dismissal by the user replaces it.
    DWORD code = OV_TOAST_DISMISSED;
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"get_Reason failed in dismissed event handler. Error:%x", hr);
    }
    else
    {
        switch (reason)
        {
        case OvWinRT::ToastDismissalReason_UserCanceled:
            code = OV_TOAST_USER_CANCELED;
            OV_LOG_TRACE(L"The user dismissed this toast");
            break;
        case OvWinRT::ToastDismissalReason_ApplicationHidden:
            OV_LOG_TRACE(L"The application hid the toast using ToastNotifier.hide()");
            break;
        case OvWinRT::ToastDismissalReason_TimedOut:
            OV_LOG_TRACE(L"The toast has timed out");
            break;
        default:
            OV_LOG_TRACE(L"Toast not activated");
            break;
        }
    }
    Report(code);
    return hr;
}

// The platform's error goes to the log alone: the callback gets the fixed code OV_TOAST_FAILED,
// and S_OK tells the event source that the event was handled.
HRESULT MetroToastEventHandler::Invoke(OvWinRT::IToastNotification* /*sender*/,
                                       OvWinRT::IToastFailedEventArgs* args)
{
    HRESULT error = S_OK;
    if (args != nullptr)
    {
        // The code stays 0 when it cannot be read; the toast failed either way.
        if (FAILED(args->get_ErrorCode(&error)))
        {
            // A failed call may have left something in the variable, so it is reset before it is
            // logged.
            error = S_OK;
        }
    }
    OV_LOG_FAIL(L"The toast encountered an error, error code:%x. treat it as timeout", error);
    Report(OV_TOAST_FAILED);
    return S_OK;
}

} // namespace Beaconry
