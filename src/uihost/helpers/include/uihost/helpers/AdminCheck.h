// Whether the process may act as an administrator: an enabled membership in the built-in Administrators
// group of its token.
#pragma once

#include <windows.h>

// True when the process token holds the Administrators group enabled. `notEnabled`, when given, is set to 1
// when the membership is present but not enabled (an administrator without elevation), else to 0. Any
// failing call answers false.
bool IsProcessInAdministratorsGroup(int* notEnabled = nullptr);

// The same for a given token (opened with TOKEN_QUERY).
bool IsTokenInAdministratorsGroup(HANDLE token, int* notEnabled = nullptr);
