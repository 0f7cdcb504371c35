// The display server's toast events: a click, a dismissal or a failure of the toast closes the alert it
// belongs to, through a close message that names that alert, so a toast event that races the page (its
// expiry against a click) can never close the next alert.
#include "alertserver/MetroToastEventHandler.h"
#include "alertserver/AlarmdeskModule.h"

#include "Logging/LogFacade.h"

namespace Alarmdesk
{

namespace
{

// Turns a toast's activated, dismissed and failed events into a close message for the one alert
// whose id the handler was built with. The Invoke overloads log the event and then meet in
// _CloseAlert, which compares that id with the one the sink reports as displayed and posts either
// an action record or a bare reason. A click whose action is 0xFFFFFFFF is logged and closes
// nothing.
constexpr DWORD kInertClick = 0xFFFFFFFF;

// Reports kNoAlert as the displayed alert, so an event for a real alert id already stops at the id
// comparison in _CloseAlert. Should the handler's own id be kNoAlert, the refused post ends it
// instead.
class NoServerSink final : public ToastAlertSink
{
public:
    DWORD DisplayedAlertId() override { return kNoAlert; }
    bool PostClose(DWORD, DWORD, unique_callback_record) override { return false; }
};

// The text goes to the trace only; the reason for a dismissal has no say in how the alert is
// closed.
const wchar_t* DismissalText(OvWinRT::ToastDismissalReason reason)
{
    switch (reason)
    {
    case OvWinRT::ToastDismissalReason_UserCanceled:
        return L"The user dismissed this toast";
    case OvWinRT::ToastDismissalReason_ApplicationHidden:
        return L"The application hid the toast using ToastNotifier.hide()";
    case OvWinRT::ToastDismissalReason_TimedOut:
        return L"The toast has timed out";
    default:
        return L"Toast not activated";
    }
}

} // namespace

ToastAlertSink& InertToastSink()
{
    // Built on the first call, and by the language's rule only once even if threads race here. It
    // lasts until the process exits, so the returned reference outlives the handlers that use it.
    static NoServerSink sink;
    return sink;
}

MetroToastEventHandler::MetroToastEventHandler(ToastAlertSink& sink, DWORD alertId, DWORD dismissActionId,
                                               DWORD dismissReason, DWORD clickActionId)
    : m_sink(sink), m_alertId(alertId), m_dismissActionId(dismissActionId), m_dismissReason(dismissReason),
      m_clickActionId(clickActionId)
{
}

HRESULT STDMETHODCALLTYPE MetroToastEventHandler::Invoke(OvWinRT::IToastNotification*, IInspectable*)
{
    return ComBoundary(
        [&]
        {
            OV_LOG_TRACE(L"user clicked the metro alert, action on click:%d", m_clickActionId);
            if (m_clickActionId != kInertClick)
            {
                _CloseAlert(true);
            }
            return S_OK;
        });
}

HRESULT STDMETHODCALLTYPE MetroToastEventHandler::Invoke(OvWinRT::IToastNotification*,
                                                         OvWinRT::IToastDismissedEventArgs* args)
{
    return ComBoundary(
        [&]
        {
            OvWinRT::ToastDismissalReason reason = OvWinRT::ToastDismissalReason_UserCanceled;
            // Null arguments take the same path as a failed get_Reason, so the preset reason above
            // is not logged as if it had been read.
            const HRESULT hr = args != nullptr ? args->get_Reason(&reason) : E_POINTER;
            if (SUCCEEDED(hr))
            {
                OV_LOG_TRACE(L"%s", DismissalText(reason));
                OV_LOG_TRACE(L"metro alert time out, action id:%d", m_dismissActionId);
            }
            else
            {
                OV_LOG_FAIL(L"get_Reason failed in dismissed event handler. Error:%x",
                            static_cast<unsigned>(hr));
            }
            // The alert is closed even when the reason could not be read; the failure code still
            // goes back to the caller afterwards.
            _CloseAlert(false);
            return hr;
        });
}

HRESULT STDMETHODCALLTYPE MetroToastEventHandler::Invoke(OvWinRT::IToastNotification*,
                                                         OvWinRT::IToastFailedEventArgs* args)
{
    return ComBoundary(
        [&]
        {
            HRESULT code = S_OK;
            if (args == nullptr || FAILED(args->get_ErrorCode(&code)))
            {
                code = E_UNEXPECTED;
            }
            OV_LOG_FAIL(L"The toast encountered an error, error code:%x. treat it as timeout. Action id:%d",
                        static_cast<unsigned>(code), m_dismissActionId);
            // A failed toast closes its alert exactly as a dismissal does, with the dismiss action
            // and reason, since no one will be able to click it.
            _CloseAlert(false);
            return S_OK;
        });
}

void MetroToastEventHandler::_CloseAlert(bool clicked)
{
    // A toast belongs to the alert on display; once that alert is gone its toast closes nothing.
    if (m_sink.DisplayedAlertId() != m_alertId)
    {
        OV_LOG(OV_LOG_WARNING, L"There is no matched item to be closed");
        return;
    }
    // A click takes this branch whatever the dismiss reason is. With a click action of 3, a click
    // posts kReasonAction with a record for 3; a timeout comes here only if the configured dismiss
    // reason is kReasonAction, and then carries the dismiss action.
    if (clicked || m_dismissReason == kReasonAction)
    {
        const DWORD action = clicked ? m_clickActionId : m_dismissActionId;
        unique_callback_record record(CAlarmdeskModule::NewCloseRecord(kReasonAction, action));
        if (!record)
        {
            OV_LOG_FAIL(L"Error allocate memory");
            return;
        }
        // The record's ownership moves into the call, so it must not be used after this line; the
        // trace below reads the local action instead.
        if (!m_sink.PostClose(m_alertId, kReasonAction, std::move(record)))
        {
            OV_LOG_FAIL(L"The toast's close of alert %u could not be posted", m_alertId);
            return;
        }
        OV_LOG_TRACE(L"Alert is closed with reason:%d, action id:%d", kReasonAction, action);
        return;
    }
    // Other reasons travel without a record, so the dismiss action id shows up only in the trace.
    if (!m_sink.PostClose(m_alertId, m_dismissReason, nullptr))
    {
        OV_LOG_FAIL(L"The toast's close of alert %u could not be posted", m_alertId);
        return;
    }
    OV_LOG_TRACE(L"Alert is closed with reason:%d, action id:%d", m_dismissReason, m_dismissActionId);
}

} // namespace Alarmdesk
