// Where the display of an alert hands a toast over to the toast class. The display decides whether a
// toast is asked for and with what; showing it is the toast class's.
#pragma once

#include <windows.h>

namespace Alarmdesk
{

struct ToastRequest
{
    DWORD alertId;
    const wchar_t* heading;
    const wchar_t* text; // the plug-in's text, else the alert's recommended text
    const wchar_t* logo; // the plug-in's logo, else "Orvane.png"
    DWORD actionId;      // the plug-in's click action, else the alert's default action
    DWORD dismissActionId;
    DWORD dismissReason;
    DWORD templateType;
};

// Shows the toast: S_OK, or a failure (the popup is shown either way). Until the toast class is wired
// in, E_NOTIMPL.
HRESULT DisplayAlertToast(const ToastRequest& request);

} // namespace Alarmdesk
