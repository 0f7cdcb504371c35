// The writing half of the protected registry layer: values stored plainly or as OVRG containers that the
// core library's ProtectedReg::ReadValue reads back, and value deletion. The flags are the reader's
// (core/ProtectedReg.h: kProtected, kView32, kView64).
#pragma once

#include "core/ProtectedReg.h"

#include <windows.h>

namespace ProtectedReg
{

// Flags that would open the key to every user: refused with ERROR_INVALID_PARAMETER, nothing written.
constexpr DWORD kGrantWhenCreated = 2;
constexpr DWORD kGrantAlways = 4;

// Creates `subKey` under `root` (null or empty: `root` itself) and stores `valueName` (null or empty: the
// default value). `data` is a wide text for REG_SZ, a wide multi-string for REG_MULTI_SZ, raw bytes
// otherwise; `length` is its size in bytes and nothing past it is read (a text without a terminator inside
// it ends there). Plain texts are stored as wide text; a protected value's texts are stored in the
// thread's ANSI code page, as the reader expects. The value is set by one call once everything is ready.
LONG WriteValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data, DWORD length,
                DWORD flags);

// Removes `valueName` from `subKey`; only the view flags count.
LONG DeleteValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD flags);

// Builds the container of `length` payload bytes into `out` (at least length + 32 bytes): 0, 122 when
// `out` is short, 6000 when enciphering fails.
LONG ProtectBlob(const void* payload, DWORD length, DWORD type, void* out, DWORD outSize);

} // namespace ProtectedReg
