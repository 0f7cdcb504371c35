// What the display server reports about alerts through the analytics events: the "qtv_alert_action" event
// of every close, and the "shown" and "dismissed" events of a popup, tied together by one start time and
// one event GUID at a time.
#pragma once

#include "alertcontract/OvAlertLib.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Alarmdesk
{

struct ALERT_MGR_ITEM;

class CAlertTelemetry
{
public:
    // The current time in whole seconds since 1970.
    using Clock = std::function<int64_t()>;
    // A new random GUID; a failure keeps the previous event GUID.
    using GuidSource = std::function<HRESULT(GUID*)>;

    // Empty seams: the system clock and CoCreateGuid.
    explicit CAlertTelemetry(Clock clock = nullptr, GuidSource guids = nullptr);

    // A popup of `item` is up: starts a new popup (GUID, start time) and sends its "shown" event. 0.
    DWORD SendShown(const ALERT_MGR_ITEM* item);
    // The popup of `item` went away: its "dismissed" event, with the trigger "<state> <action label>". 0.
    DWORD SendDismissed(const ALERT_MGR_ITEM* item, const std::wstring& state,
                        const std::wstring& actionIdText);
    // Every close: the "qtv_alert_action" event of the closed item (reason, and the chosen action when a
    // result record came with it); then, when the closed item was the one on display, its "dismissed"
    // event. An alert closed while queued was never shown, so it has no popup to be dismissed, and no
    // other alert's popup is reported for it. Throws only what building the events throws.
    void SendClosed(DWORD reason, const ALERT_MGR_ITEM& closed, const tagOVVIREL_CALLBACK* record,
                    bool wasDisplayed);

    // The event GUID of the current popup (32 upper-case hexadecimal digits; empty before the first).
    std::wstring EventGuid() const;

private:
    Clock m_clock;
    GuidSource m_guids;
    mutable std::mutex m_lock; // the shown event's thread and the closing thread share the state
    int64_t m_start = 0;
    std::wstring m_guid;
};

} // namespace Alarmdesk
