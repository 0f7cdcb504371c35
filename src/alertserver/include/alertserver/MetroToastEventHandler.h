// The display server's toast event handler: one per toast, it turns the toast's Activated, Dismissed and
// Failed events into a close of the alert the toast belongs to, posted to the queue thread.
#pragma once

#include "alertcontract/AlertRecords.h"
#include "alertserver/AlertServer.h"
#include "core/ComObject.h"
#include "toastruntime/ToastRuntime.h"

#include <windows.h>

namespace Alarmdesk
{

// Where a toast's close goes: the id of the alert on display, and the close message for the queue thread
// (OVALERT_MGR_MSG_CLOSE_ALERT with the toast's alert id in wParam). The module's is the default; tests
// hand in their own.
class ToastAlertSink
{
public:
    virtual ~ToastAlertSink() = default;
    // The displayed alert's id, 0xFFFFFFFF when none.
    virtual DWORD DisplayedAlertId() = 0;
    // Posts the close of `alertId` with `reason` (and, for reason 0, its record, which travels owned);
    // false when it could not be posted.
    virtual bool PostClose(DWORD alertId, DWORD reason, unique_callback_record record) = 0;
};

// The server's sink: its displayed alert and its close.
class ServerToastSink final : public ToastAlertSink
{
public:
    explicit ServerToastSink(AlertServer& server) : m_server(server) {}
    DWORD DisplayedAlertId() override { return m_server.CurrentId(); }
    bool PostClose(DWORD alertId, DWORD reason, unique_callback_record record) override
    {
        return m_server.PostClose(alertId, reason, std::move(record));
    }

private:
    AlertServer& m_server;
};

// A sink with no server: no alert is displayed and nothing is posted.
ToastAlertSink& InertToastSink();

class MetroToastEventHandler final
    : public Tessel::ComObject<OvWinRT::IToastActivatedHandler, OvWinRT::IToastDismissedHandler,
                               OvWinRT::IToastFailedHandler>
{
public:
    MetroToastEventHandler(ToastAlertSink& sink, DWORD alertId, DWORD dismissActionId, DWORD dismissReason,
                           DWORD clickActionId);

    // Activated: a click closes the alert with the click action, unless that is 0xFFFFFFFF.
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender, IInspectable* args) override;
    // Dismissed: the toast went away without a click; the result of the reason query.
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender,
                                     OvWinRT::IToastDismissedEventArgs* args) override;
    // Failed: handled like a dismissal.
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender,
                                     OvWinRT::IToastFailedEventArgs* args) override;

private:
    void _CloseAlert(bool clicked);

    ToastAlertSink& m_sink;
    const DWORD m_alertId;
    const DWORD m_dismissActionId;
    const DWORD m_dismissReason;
    const DWORD m_clickActionId;
};

} // namespace Alarmdesk
