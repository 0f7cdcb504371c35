// The automation class CoAlarmdeskAutomation (IAlarmdeskAutomation): watching the queue, listing the queued
// alerts, reading the displayed one and removing one as if the user had closed it, for callers that are
// SYSTEM or administrators only.
#pragma once

#include "alertcontract/OvAlertLib.h"
#include "alertserver/AlertServer.h"

#include <windows.h>
#include <oaidl.h>

#include <memory>

namespace Alarmdesk
{

struct ALERT_MGR_ITEM;

// Who may use the automation object: it answers on the user's behalf, so the client whose call the
// current thread serves must be SYSTEM or hold an enabled Administrators membership.
class AutomationCallerCheck
{
public:
    virtual ~AutomationCallerCheck() = default;
    // S_OK when the client may act; E_ACCESSDENIED otherwise, also when it cannot be impersonated.
    virtual HRESULT CheckCaller();
};

constexpr size_t kAlertValueCount = 7;

// The seven values of one alert (type id, alert id, title, description, details, action ids, action
// texts): 0, 87 for a null item (no values), 14 when memory runs out (no values).
DWORD makeAlertVariants(const ALERT_MGR_ITEM* item, VARIANT (&values)[kAlertValueCount]);

// The class object's creator: an automation object of `server` under its caller check.
HRESULT CreateAlarmdeskAutomation(AlertServer& server, IUnknown* outer, REFIID iid, void** out);
// An automation object of `server` under `check` (null: the server's).
HRESULT CreateAlarmdeskAutomationWith(AlertServer& server, std::shared_ptr<AutomationCallerCheck> check,
                                      REFIID iid, void** out);

} // namespace Alarmdesk
