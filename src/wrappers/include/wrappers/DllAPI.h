// The SDK's wrapper of library loading: every load goes through the trust-checked loader.
#pragma once

#include <windows.h>

#include <string>

namespace Kestro
{

class DllAPI
{
public:
    virtual ~DllAPI() = default;
    // Trust-checked load by full path; logs "LoadLibrary Failed. GLE: %lu" on failure.
    virtual bool loadLibrary(const std::wstring& path, HMODULE* handle);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    // False for an empty path; else whether the trust validation accepts the file.
    virtual bool isTrusted(const std::wstring& path);
    virtual bool freeLibrary(HMODULE module);
    virtual bool getModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* handle);
};

namespace internal
{
// The one place where the SDK asks the trust validation: load a library only when its signature is
// accepted, and the plain decision (0 trusted, 5 not trusted, 87 no path).
HMODULE TrustedLoadLibrary(const wchar_t* path, DWORD flags);
DWORD ValidateTrusted(const wchar_t* path);
} // namespace internal

} // namespace Kestro
