// The browser-control library's binding, the notification handler that translates the page's "zeva://"
// resource addresses, and the rule that decides which page addresses the popup opens at all.
#pragma once

#include "alertcontract/BrowserControl.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>

namespace Alarmdesk
{

constexpr const wchar_t* kBrowserLibraryName = L"DuDuzuv2.dll";

// One bound browser-control library.
struct BrowserLibrary
{
    Tessel::unique_hmodule module;
    PFN_OvGetBrwObject2 getObject = nullptr;
    PFN_OvGetBrwObject2Ex getObjectEx = nullptr;
    PFN_OvBrwInit init = nullptr;
    PFN_OvBrwDeInit deinit = nullptr;
    bool initialised = false;

    // Calls OvBrwDeInit when initialised, then frees the library.
    void Reset();
    ~BrowserLibrary() { Reset(); }
};

// Binds the trusted library at `path` and initialises it with `flags`, `handler` and `context`: 0, or the
// trust code, 127 for a missing export, the loader's error, or OvBrwInit's result. Nothing stays bound on
// failure.
DWORD BindBrowserLibrary(const wchar_t* path, DWORD flags, PFN_OvBrwNotify handler, void* context,
                         BrowserLibrary& library);
// The program's folder, then the platform's common-files folder; 0 or the last failure.
DWORD BindBrowserLibraryFromSuite(DWORD flags, PFN_OvBrwNotify handler, void* context,
                                  BrowserLibrary& library);

// The TLX helper's handler when one is registered and trusted (its library stays loaded until
// FreeBrwNfyHandlerLib), else null.
void GetBrwNfyHandler(PFN_OvBrwNotify* handler);
void FreeBrwNfyHandlerLib();

// The server's own handler.
int WINAPI TlxBrwNfHandler(int code, wchar_t* buffer);
// The server the handler asks for token addresses while the browser control is bound (null: none, and
// token addresses are refused).
class AlertServer;
void SetResourceServer(AlertServer* server);

bool _ModulePathFromCLSID(const wchar_t* clsid, wchar_t* buffer, DWORD size);
// Copies `path` into `buffer`: its length, or 0 (with 122 as the last error) when it does not fit.
DWORD OvGetShortPathName(const wchar_t* path, wchar_t* buffer, DWORD size);
DWORD GetDefaultResDllPath(wchar_t* buffer, DWORD size);
DWORD GetTlxInstallDir(wchar_t* buffer, DWORD size, bool trailingBackslash);
// The platform install folder without a trailing backslash; empty when it cannot be read.
std::wstring PlatformInstallDir();

// A canonical full local path: a drive letter, no "..", not UNC, not a device path.
bool IsPlainLocalPath(const std::wstring& path);
// Whether `path` lies inside the platform or the TLX folder.
bool IsInSuiteFolders(const std::wstring& path);

// The page's address is opened, and its objects added, only when it is a "zeva://" address whose library
// is a signed library inside the platform or TLX folder.
bool IsTrustedPageAddress(const wchar_t* address);
// "zeva://" + platform folder + "\" + the built-in page.
std::wstring DefaultPageAddress();

} // namespace Alarmdesk
