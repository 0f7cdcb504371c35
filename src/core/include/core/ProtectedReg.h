// One-call reads of plain or protected registry values. Keys are opened and containers read through the
// ANSI registry functions; protected strings are decoded from the calling thread's ANSI code page (the
// protected key class uses UTF-8: the two agree only on ASCII text). Plain text is read wide, whole.
#pragma once

#include <windows.h>

namespace ProtectedReg
{

// Read flags.
constexpr DWORD kProtected = 1; // the value is an OVRG container
constexpr DWORD kView32 = 8;    // KEY_WOW64_32KEY
constexpr DWORD kView64 = 16;   // KEY_WOW64_64KEY, ignored with kView32

// Opens `subKey` (null or empty: `root` itself) for reading, reads `valueName` (null or empty: the default
// value) and closes the key. Strings come back as UTF-16; `length` is in bytes. 234 for a small buffer.
LONG ReadValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, void* data, DWORD* length,
               DWORD flags);

// Checks and deciphers an OVRG container with the value key (same checks and codes as the key class).
LONG UnprotectBlob(const void* container, DWORD size, DWORD* type, void* data, DWORD* length);

// Code-page conversions; `size` in destination units, terminator included. A null destination asks for
// the size; a short one gets 234 and the size needed.
LONG WideToNarrow(UINT codePage, const wchar_t* source, char* destination, DWORD* size);
LONG NarrowToWide(UINT codePage, const char* source, wchar_t* destination, DWORD* size);
// An ANSI multi-string (thread code page) to UTF-16; `size` in bytes. Zero-fills and answers 234 when
// anything did not fit.
LONG MultiStringToWide(const char* source, wchar_t* destination, DWORD* size);

class CKeyReader
{
public:
    CKeyReader() = default;
    CKeyReader(const CKeyReader&) = delete;
    CKeyReader& operator=(const CKeyReader&) = delete;
    ~CKeyReader() { Close(); }

    LONG Open(HKEY root, const char* subKey, REGSAM access);
    void Close();
    // ERROR_INVALID_HANDLE (6) while not open.
    LONG Status() const { return m_status; }

    // Dispatches on kProtected and decodes strings to UTF-16.
    LONG Read(const char* valueName, DWORD* type, void* data, DWORD* length, DWORD flags);
    // The container's payload as stored (no text decoding): a raw REG_BINARY read, then UnprotectBlob.
    LONG ReadProtectedValue(const char* valueName, DWORD* type, void* data, DWORD* length);
    // Plain values; REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ are read with the wide functions and come back
    // terminated (the name is converted from the thread's code page; the W form takes it as it is).
    LONG ReadPlainValue(const char* valueName, DWORD* type, void* data, DWORD* length);
    LONG ReadPlainValueW(const wchar_t* valueName, DWORD* type, void* data, DWORD* length);

private:
    LONG ReadAndDecodeProtected(const char* valueName, DWORD* type, void* data, DWORD* length);

    HKEY m_key = nullptr;
    LONG m_status = ERROR_INVALID_HANDLE;
};

// The platform's common-files folder from `subKey` "CommonFiles Dir" under `root` (64-bit view), else the
// Common Files folder plus "\Orvane\Platform". The public form below reads HKLM\SOFTWARE\Orvane\TLX.
LONG GetPlatformCommonFilesDirFrom(HKEY root, LPCWSTR subKey, wchar_t* out, DWORD count,
                                   bool trailingBackslash);

} // namespace ProtectedReg

// 0 with the folder in `out` (ending in exactly one "\" when asked, else in none); 87 for no buffer,
// 232 when no folder is known, 122 when it does not fit (`out` then empty).
LONG GetPlatformCommonFilesDir(wchar_t* out, DWORD count, bool trailingBackslash);
