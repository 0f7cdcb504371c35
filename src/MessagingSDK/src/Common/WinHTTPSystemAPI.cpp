// WinHTTP, one call per operation.
#include "Common/WinHTTPSystemAPI.h"

namespace Kestro
{

// Forwards each operation to the matching WinHTTP function with arguments and result unchanged, so
// callers can work through an object instead of the global functions. These methods keep no state:
// handles belong to the caller, who closes them through CloseHandle. A failure shows as a null
// handle or FALSE, with the reason in GetLastError, to be read before another call replaces it.
HINTERNET WinHTTPSystemAPI::Open(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR bypass, DWORD flags)
{
    return ::WinHttpOpen(agent, accessType, proxy, bypass, flags);
}

HINTERNET WinHTTPSystemAPI::Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved)
{
    return ::WinHttpConnect(session, server, port, reserved);
}

// Handles build on each other: the session from Open feeds Connect, whose handle is needed here.
HINTERNET WinHTTPSystemAPI::OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                                        LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags)
{
    return ::WinHttpOpenRequest(connect, verb, objectName, version, referrer, acceptTypes, flags);
}

BOOL WinHTTPSystemAPI::SendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                                   DWORD optionalLength, DWORD totalLength, DWORD_PTR context)
{
    return ::WinHttpSendRequest(request, headers, headersLength, optional, optionalLength, totalLength,
                                context);
}

// Has to follow SendRequest and come before the response's headers or data are read.
BOOL WinHTTPSystemAPI::ReceiveResponse(HINTERNET request, LPVOID reserved)
{
    return ::WinHttpReceiveResponse(request, reserved);
}

BOOL WinHTTPSystemAPI::AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength,
                                         DWORD modifiers)
{
    return ::WinHttpAddRequestHeaders(request, headers, headersLength, modifiers);
}

// The buffer length is in bytes, not characters, and is updated by the call.
BOOL WinHTTPSystemAPI::QueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer,
                                    LPDWORD bufferLength, LPDWORD index)
{
    return ::WinHttpQueryHeaders(request, infoLevel, name, buffer, bufferLength, index);
}

BOOL WinHTTPSystemAPI::QueryDataAvailable(HINTERNET request, LPDWORD available)
{
    return ::WinHttpQueryDataAvailable(request, available);
}

// Success with zero bytes read marks the end of the response, so a read loop must test the count
// too.
BOOL WinHTTPSystemAPI::ReadData(HINTERNET request, LPVOID buffer, DWORD toRead, LPDWORD read)
{
    return ::WinHttpReadData(request, buffer, toRead, read);
}

BOOL WinHTTPSystemAPI::CloseHandle(HINTERNET handle)
{
    return ::WinHttpCloseHandle(handle);
}

// The four limits are in milliseconds.
BOOL WinHTTPSystemAPI::SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive)
{
    return ::WinHttpSetTimeouts(handle, resolve, connect, send, receive);
}

BOOL WinHTTPSystemAPI::SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length)
{
    return ::WinHttpSetOption(handle, option, buffer, length);
}

} // namespace Kestro
