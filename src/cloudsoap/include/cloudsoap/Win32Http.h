// The synchronous WinHTTP layer of the cloud calls: the endpoint URL split, one session and connection,
// one POST over TLS, and the status, raw headers or body of the answer.
#pragma once

#include "cloudsoap/SoapEnvelope.h"
#include "core/HttpsPolicy.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

namespace Skycall
{

// Reads a registry value the way the core's ProtectedReg::ReadValue does (tests hand in their own).
class OptionReader
{
public:
    virtual ~OptionReader() = default;
    virtual LONG ReadValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* type,
                           void* data, DWORD* length, DWORD flags);
};

} // namespace Skycall

namespace HTTP
{

// A failed WinHTTP step: "<step>, LastError = 0x<hex>, <system or WinHTTP text>" (or ", Unknown Error.").
class Error : public std::exception
{
public:
    Error(const wchar_t* step, DWORD lastError);
    explicit Error(std::wstring message) : m_message(std::move(message)) {}
    const std::wstring& Message() const { return m_message; }
    const char* what() const noexcept override { return "HTTP::Error"; }

private:
    std::wstring m_message;
};

struct InternetHandleTraits
{
    using type = HINTERNET;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::WinHttpCloseHandle(h); }
};
using unique_hinternet = Tessel::unique_any<InternetHandleTraits>;

// TLS 1.0, 1.1 and 1.2: what is used when an override is due and nothing usable is configured.
constexpr DWORD kDefaultSecureProtocols = 0xA80;
// SSL 2.0 and SSL 3.0, never offered.
constexpr DWORD kRetiredSecureProtocols = 0x08 | 0x20;

// Whether to override the system's protocol choice and with which mask, for the Windows version id.
void GetWinHTTPSecureProtocol(uint32_t osId, Skycall::OptionReader& reader, bool& override, DWORD& mask);

std::string EncodeUtf8(const std::wstring& text);
std::wstring DecodeUtf8(const std::string& bytes);
std::wstring SerializeHeaders(const Skycall::HeaderMap& headers);

class Session
{
public:
    // The time-out of a whole call when none is given.
    static constexpr DWORD kDefaultTimeoutMs = 120000;

    // Opens the session and the connection; `port` 1..65535. `timeoutMs` bounds the whole exchange, from
    // here to the last byte of the body (0: the default). Throws Error.
    Session(const std::wstring& host, INTERNET_PORT port, DWORD timeoutMs, uint32_t osId,
            Skycall::OptionReader& reader);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Sends over TLS and receives the response headers, refused (Error) beyond
    // Tessel::kMaxHttpsHeaderChars. Sets "Content-Length" in `headers`.
    void SendRequest(const wchar_t* verb, const std::wstring& path, Skycall::HeaderMap& headers,
                     const std::wstring& body);
    DWORD GetStatusCode();
    // The raw response headers, as SendRequest took them.
    std::wstring GetRawHeaders();
    // The whole body, byte-exact, decoded from UTF-8. A failing read, the deadline, a body over the cap or
    // one that does not match its framing (its Content-Length, or a framing no reader can trust) throws
    // Error.
    std::wstring ReadBody();

    const Tessel::HttpsRequestPolicy& Policy() const { return m_policy; }
    // Where the session writes the name of the WinHTTP call it is in (a literal), for a caller that stops
    // waiting for it at the deadline; null: nowhere.
    void TrackSteps(std::atomic<const wchar_t*>* step) { m_step = step; }

private:
    unique_hinternet m_session;
    unique_hinternet m_connection;
    unique_hinternet m_request;
    INTERNET_PORT m_port;
    DWORD m_timeoutMs;
    Tessel::HttpsRequestPolicy m_policy;
    std::wstring m_rawHeaders;
    std::atomic<const wchar_t*>* m_step = nullptr;

    void Step(const wchar_t* name)
    {
        if (m_step != nullptr)
        {
            m_step->store(name);
        }
    }
};

} // namespace HTTP

namespace Skycall
{

// The parts of an endpoint URL the call uses (no escape decoding).
struct UrlComponents
{
    explicit UrlComponents(const std::wstring& url); // throws HTTP::Error "URL Parse Error"
    std::wstring scheme;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // the URL path
    std::wstring query; // "?..." as given, sent with the path
};

} // namespace Skycall
