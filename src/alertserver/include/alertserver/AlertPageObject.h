// The alert page's object "OvDispAlerts": what the page reads of the displayed alert and how it answers.
#pragma once

#include "alertcontract/OvAlertLib.h"
#include "alertserver/AlertServer.h"

#include <windows.h>
#include <oaidl.h>

namespace Alarmdesk
{

// Result codes the page reads besides 0.
constexpr LONG kPageNoAlert = 6;
constexpr LONG kPageOtherAlert = 13;
constexpr LONG kPageNoMemory = 14;
constexpr LONG kPageBadArgument = 9999;

// A new page object of `server` answering `iid` (IOvAlerts or IDispatch); its IDispatch is driven by the type
// information of IOvAlerts from the type library this module carries (or the registered one).
HRESULT CreateAlertPageObject(AlertServer& server, REFIID iid, void** out);

// Writes `value` as the property `name` of the page's result object; skipped when the name is unknown.
void PutResultProperty(IDispatch* target, const wchar_t* name, VARIANT& value);

} // namespace Alarmdesk
