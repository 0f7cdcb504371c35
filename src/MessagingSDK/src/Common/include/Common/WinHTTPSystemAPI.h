// The WinHTTP functions the messaging client calls, one virtual operation each, so tests can hand in a
// WinHTTP that fails where the real one will not.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace Kestro
{

class WinHTTPSystemAPI
{
public:
    // The slot order is part of the contract: keep it (no virtual destructor; held by shared_ptr, which
    // destroys the type it was made with).
    virtual HINTERNET Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
    virtual HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved);
    virtual HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                                  LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
    virtual BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                             DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
    virtual BOOL ReceiveResponse(HINTERNET request, LPVOID reserved);
    virtual BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers);
    virtual BOOL QueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                              LPDWORD bufferLength, LPDWORD index);
    virtual BOOL QueryDataAvailable(HINTERNET request, LPDWORD available);
    virtual BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read);
    virtual BOOL CloseHandle(HINTERNET handle);
    // Added after the ten above: explicit time-outs instead of WinHTTP's long defaults.
    virtual BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
    virtual BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);

protected:
    ~WinHTTPSystemAPI() = default;
};

// The one that calls WinHTTP.
class WinHTTPSystem final : public WinHTTPSystemAPI
{
};

} // namespace Kestro
