// A small synchronous HTTP client over WinHTTP (through Kestro::WinHTTPSystemAPI): one connection to one
// host and port, one request at a time.
#pragma once

#include "Common/WinHTTPSystemAPI.h"
#include "core/HttpsPolicy.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Messaging
{

class HTTPRequest
{
public:
    // The verb is kept upper-cased and the object name (path and query) lower-cased, ASCII letters only.
    HTTPRequest(const std::wstring& verb, const std::wstring& objectName);

    // Inserts or replaces; false (nothing added) for a name that is empty or holds ':', CR or LF, or a
    // value holding CR or LF, which would inject further header lines.
    bool AddHeader(const std::wstring& name, const std::wstring& value);
    // "Content-Type:" when set, then one "name:value\r\n" line a header; empty when it cannot be built.
    std::wstring GetHeaderBlock() const;

    std::unordered_map<std::wstring, std::wstring> headers;
    std::vector<uint8_t> body;
    std::wstring contentType;
    std::wstring verb;
    std::wstring objectName;
    uint8_t majorVersion = 1;
    uint8_t minorVersion = 1;
};

class HTTPResponse
{
public:
    // The value of the first header line of that name (compared without case, as HTTP names are),
    // trimmed; empty when there is none. Lines after the header block's empty line are not headers.
    std::wstring GetHeader(const std::wstring& name) const;

    uint16_t statusCode = 0;
    std::vector<uint8_t> body;
    std::wstring headers;
};

class HTTPConnection
{
public:
    enum Code : uint32_t
    {
        Success = 0,
        NoApiOrSetupFailed = 1,
        BodyNotStored = 2,
        AlreadyConnected = 3,
        NotConnected = 4,
        BadScheme = 5,
        BadVersion = 6,
        BadPort = 7,
        InvalidHost = 8,
        ConnectFailed = 9,
        CloseFailed = 10,
        SendFailed = 11,
        ReceiveFailed = 12,
        BodyTooLarge = 13,      // the response body passed kMaxBodyBytes
        Redirected = 14,        // the server answered 3xx: never followed, never taken as the answer
        DeadlinePassed = 15,    // the time-out passed inside a WinHTTP call; the request is left behind
        TooManyLeftBehind = 16, // too many earlier requests still wait past their deadline; not sent
        HeadersTooLarge = 17,   // the response headers passed Tessel::kMaxHttpsHeaderChars
        BodyNotFramed = 18,     // the body does not match its Content-Length or its framing is broken
    };

    static constexpr size_t kMaxBodyBytes = Tessel::kMaxHttpsBodyBytes;
    static constexpr unsigned kMaxResends = 3;        // sends again after ERROR_WINHTTP_RESEND_REQUEST
    static constexpr int kDefaultTimeoutSeconds = 30; // the policy's default request time-out

    explicit HTTPConnection(std::shared_ptr<Kestro::WinHTTPSystemAPI> api);
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    // Disconnects.
    virtual ~HTTPConnection();
    virtual uint32_t Connect(const std::wstring& host, uint16_t port, bool secure);
    // Scheme 0 http, 1 https; `port` is the URL's own port, 0 for the scheme's (80 or 443).
    virtual uint32_t ConnectWithScheme(const std::wstring& host, uint32_t scheme, uint16_t port = 0);
    virtual bool IsConnected() const;
    virtual bool IsSecure() const;
    virtual uint32_t Disconnect();
    virtual uint32_t Request(const HTTPRequest& request, HTTPResponse& response);
    virtual const std::wstring& GetHost() const;
    virtual uint16_t GetPort() const;

    // Time-out of a whole request (resolve, connect, send, the answer and every read), in seconds; 30 by
    // default. Request returns by then (and a short grace), whatever the server does.
    void SetTimeout(int seconds) { m_timeoutSeconds = seconds; }
    int GetTimeout() const { return m_timeoutSeconds; }

    // A new, unconnected connection over the same WinHTTP with the same time-out: one for each request,
    // so that callers on several threads never wait for one another's requests.
    virtual std::shared_ptr<HTTPConnection> MakeAnother() const;

private:
    uint32_t Open(const std::wstring& host, uint16_t port, bool secure);
    static uint32_t Send(Kestro::WinHTTPSystemAPI& api, HINTERNET request, const std::vector<uint8_t>& body,
                         const Tessel::HttpsRequestPolicy& policy);
    static uint32_t Receive(Kestro::WinHTTPSystemAPI& api, HINTERNET request, HTTPResponse& response,
                            const Tessel::HttpsRequestPolicy& policy);

    std::shared_ptr<Kestro::WinHTTPSystemAPI> m_api;
    std::wstring m_host;
    HINTERNET m_session = nullptr;
    HINTERNET m_connect = nullptr;
    uint16_t m_port = 0;
    bool m_connected = false;
    bool m_secure = false;
    int m_timeoutSeconds = kDefaultTimeoutSeconds;
};

} // namespace Messaging
