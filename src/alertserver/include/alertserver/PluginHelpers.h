// What the display server asks an alert's plug-in: whether to suppress the popup, whether to show a toast,
// and to remember the options the user chose. Each helper binds the plug-in for one question.
#pragma once

#include "alertcontract/AlertRecords.h"
#include "alertcontract/OvAlertLib.h"

#include <windows.h>
#include <oaidl.h>

namespace Alarmdesk
{

bool _IsAlertSuppressed(const wchar_t* pluginId, const tagOVVIREL_ALERT_INFO* info);
int _GetMetroAlertInfo(const wchar_t* pluginId, const wchar_t* typeId, BSTR* logo, BSTR* heading, BSTR* text,
                       DWORD* dismissActionId, DWORD* dismissReason, DWORD* clickActionId,
                       DWORD* templateType);
DWORD SaveAlertOptions(const wchar_t* pluginId, const wchar_t* typeId, const wchar_t* typeDescription,
                       const wchar_t* appId, DWORD count, const tagOVVIREL_ALERT_OPTION* options);

// The administrator test's answer from the utility library's OvIsNTAdmin (null when the library lacks it):
// 120 without the function, else what the call returns (nonzero: administrator), with `isAdmin` preset to 1
// and left as the call leaves it.
unsigned long AskIsNTAdmin(BOOL(WINAPI* isNtAdmin)(int* isAdmin), int& isAdmin);

// The administrator test of the utility library that the server's record copies use.
AdminTest* DefaultAdminTest();

} // namespace Alarmdesk
