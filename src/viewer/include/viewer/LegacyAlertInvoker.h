// The viewer's client of the display server: shows and closes alerts through IOvAlarmdesk and routes
// each alert's outcome to the bus message its content names for it.
#pragma once

#include "viewer/AlertReaders.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Platform
{

// Called once per alert when its outcome is known: with the outcome message the content names for it,
// or with null when the alert ended and its content names nothing for that outcome.
using DismissalHandler = std::function<void(const ActionMessage* outcome)>;

struct ActionRouting
{
    std::unordered_map<uint32_t, ActionMessage> actionMessages; // action id -> its default message
    std::vector<ActionMessage> dismissalMessages;
    std::vector<ActionMessage> timeoutMessages;
};

// Results of ShowAlert and CloseAlert.
constexpr uint32_t kInvokerComFailure = ERROR_OUTOFMEMORY; // 14: COM initialisation, creation or the call
constexpr uint32_t kInvokerUnknownKey = ERROR_NOT_FOUND;   // 1168 (close only)

// Runs on the viewer's worker thread only (show and close as tasks, outcomes as COM calls dispatched on
// it), so it has no lock.
class LegacyAlertInvoker
{
public:
    LegacyAlertInvoker() = default;
    virtual ~LegacyAlertInvoker() = default;
    LegacyAlertInvoker(const LegacyAlertInvoker&) = delete;
    LegacyAlertInvoker& operator=(const LegacyAlertInvoker&) = delete;

    // 0, E_FAIL for content that cannot be shown, or 14 for a COM failure.
    virtual uint32_t ShowAlert(const ZRN::AlertInfo& request, const std::wstring& key,
                               DismissalHandler handler);
    // 0, 1168 for a key with no alert, or 14 for a COM failure.
    virtual uint32_t CloseAlert(const std::wstring& key);

    // The callback object's outcome function; `userData` is the invoker.
    static void Callback(uint32_t alertId, uint32_t type, const void* info, void* userData);

    // Alerts shown and not yet ended, and outcomes held back while a show was in flight.
    size_t trackedAlerts() const { return m_alerts.size(); }
    size_t trackedKeys() const { return m_keys.size(); }

private:
    struct Alert
    {
        std::wstring key;
        DismissalHandler handler;
        ActionRouting routing;
    };
    struct HeldOutcome
    {
        uint32_t alertId = 0;
        uint32_t type = 0;
        uint32_t reason = 0;
        uint32_t selectedActionId = 0;
    };

    void onOutcome(uint32_t alertId, uint32_t type, const void* info);
    void route(uint32_t alertId, uint32_t type, uint32_t reason, uint32_t selectedActionId);

    std::unordered_map<std::wstring, uint32_t> m_keys; // instance key -> display server's alert id
    std::unordered_map<uint32_t, Alert> m_alerts;
    // While ShowAlert waits for the display server, outcomes for ids not yet known are held here and
    // routed once the call has told the new alert's id (the server may report before the call returns).
    bool m_showInFlight = false;
    std::vector<HeldOutcome> m_held;
};

} // namespace Platform
