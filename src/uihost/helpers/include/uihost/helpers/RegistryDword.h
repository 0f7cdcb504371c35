// Machine-wide DWORD writes of the UI host framework: directly when the process may write HKLM, else
// through the suite's elevated helper.
#pragma once

#include "uihost/helpers/OvUtil.h"

#include <windows.h>

// The elevated helper's class; its interface is IOvAdminPrivilegeOperationHelper
// (uihost/helpers/OvAdminPrivilegeHelper.h).
constexpr CLSID CLSID_OvAdminPrivilegeOperationHelper = {
    0x20966775, 0x18A4, 0x4299, {0xB8, 0xE3, 0x77, 0x2C, 0x33, 0x6B, 0x52, 0xA7}};

// Whether machine-wide writes go through the elevated helper: the utility library is bound and says the
// process is not an administrator.
bool WritesThroughElevatedHelper(COvUtil* ovUtil);

// Writes `name` = `value` (REG_DWORD) under HKLM\`subKey`: through the elevated helper when the utility
// library says the process is not an administrator (COM must be initialised on the calling thread), else
// directly. 0, a Windows error code or the helper's HRESULT.
DWORD SetRegistryDWORDValue(COvUtil* ovUtil, const wchar_t* subKey, const wchar_t* name, DWORD value);
// The same under another root (tests), with the elevated helper of class `helper`.
DWORD SetRegistryDWORDValue(COvUtil* ovUtil, HKEY root, const wchar_t* subKey, const wchar_t* name,
                            DWORD value, REFCLSID helper);
