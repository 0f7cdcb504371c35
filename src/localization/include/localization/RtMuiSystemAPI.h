// The session and process facts the localized resource library asks Windows for, behind one small class so
// a test can play a service process and other sessions (Wine has one session and no service accounts).
#pragma once

#include <windows.h>

#include <memory>

class RtMuiSystemAPI
{
public:
    virtual ~RtMuiSystemAPI() = default;

    // True unless the process token lacks the Interactive group (S-1-5-4); unreadable tokens count as
    // interactive.
    virtual bool IsInteractiveProcess();
    virtual DWORD ActiveConsoleSessionId();
    // WTSQueryUserToken; on failure false with the thread's last error set.
    virtual bool QueryUserToken(DWORD session, HANDLE* token);
    // (system default LCID << 16) | user default UI language, read on the calling thread.
    virtual DWORD LanguageCacheKey();
};

std::shared_ptr<RtMuiSystemAPI> MakeDefaultRtMuiSystemAPI();
