// The terminal-services functions, bound at run time from the System folder's wtsapi32.dll (and the active
// console session from kernel32), made per use.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>
#include <wtsapi32.h>

#include <mutex>

class CWtsapiLoader
{
public:
    CWtsapiLoader() = default;
    CWtsapiLoader(const CWtsapiLoader&) = delete;
    CWtsapiLoader& operator=(const CWtsapiLoader&) = delete;

    // Loads the library once and binds every function; true only when all seven are bound.
    bool Load();

    decltype(&::WTSEnumerateSessionsW) pWTSEnumerateSessionsW = nullptr;
    decltype(&::WTSFreeMemory) pWTSFreeMemory = nullptr;
    decltype(&::WTSQuerySessionInformationW) pWTSQuerySessionInformationW = nullptr;
    decltype(&::WTSRegisterSessionNotification) pWTSRegisterSessionNotification = nullptr;
    decltype(&::WTSUnRegisterSessionNotification) pWTSUnRegisterSessionNotification = nullptr;
    decltype(&::WTSQueryUserToken) pWTSQueryUserToken = nullptr;
    decltype(&::WTSGetActiveConsoleSessionId) pWTSGetActiveConsoleSessionId = nullptr;

private:
    std::mutex m_lock;
    Tessel::unique_hmodule m_module;
};
