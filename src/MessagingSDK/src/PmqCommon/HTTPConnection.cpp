// The HTTP connection, its request and its response.
#include "PmqCommon/HTTPConnection.h"

#include "Common/OvException.h"
#include "Logging/LogFacade.h"
#include "core/HttpsPolicy.h"

#include <algorithm>
#include <new>

namespace Messaging
{

namespace
{
// The stack buffer in Receive and both clamps around ReadData use this size, so raising it also
// raises the stack use of the thread that reads the body.
constexpr DWORD kReadChunk = 1024;
// One block takes 64 full chunks (65536 / 1024); Receive reserves this much whenever it starts a
// new block.
constexpr size_t kBodyBlock = 64 * 1024;

// Folds the 26 ASCII letters and no others, so the result does not depend on the process locale;
// an accented letter passes through unchanged.
wchar_t AsciiUpper(wchar_t c)
{
    return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

wchar_t AsciiLower(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// The size test comes first because the three-iterator std::equal reads as many characters from b
// as a holds and would run past the end of a shorter b.
bool SameNameNoCase(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return AsciiLower(x) == AsciiLower(y); });
}

// A header line is "name:value\r\n": a name holding ':' or either line break, or a value holding a line
// break, would end the line early and start another header of the caller's text.
bool ValidHeader(const std::wstring& name, const std::wstring& value)
{
    return !name.empty() && name.find_first_of(std::wstring(L":\r\n\0", 4)) == std::wstring::npos &&
           value.find_first_of(std::wstring(L"\r\n\0", 3)) == std::wstring::npos;
}

// Text made up of blanks alone gives an empty string. Otherwise the length is last - first + 1:
// for " ab " first is 1 and last is 2, so two characters are kept.
std::wstring Trim(const std::wstring& text)
{
    const wchar_t* space = L" \t\r\n\v\f";
    const size_t first = text.find_first_not_of(space);
    if (first == std::wstring::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The request handle of one Request call: closed whatever way the call ends, by whichever thread ends it.
class RequestHandle
{
public:
    RequestHandle(std::shared_ptr<Kestro::WinHTTPSystemAPI> api, HINTERNET handle)
        : m_api(std::move(api)), m_handle(handle)
    {
    }
    // Two owners would each close the same handle, so copying is ruled out.
    RequestHandle(const RequestHandle&) = delete;
    RequestHandle& operator=(const RequestHandle&) = delete;
    ~RequestHandle() { reset(); }
    HINTERNET get() const { return m_handle; }
    // Takes ownership of the handle and closes the one held before. Null is accepted and leaves
    // the holder empty; starting from an empty holder no WinHTTP call is made here, so the last
    // error set by a failed OpenRequest is still there for Request to log.
    void adopt(HINTERNET handle)
    {
        reset();
        m_handle = handle;
    }
    // May be called repeatedly: the handle is set to null even when closing it failed, so the
    // destructor does not try a second time after the worker has already reset it.
    void reset()
    {
        if (m_handle != nullptr && !m_api->CloseHandle(m_handle))
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to close request handle, error: %d",
                   static_cast<int>(::GetLastError()));
        }
        m_handle = nullptr;
    }

private:
    std::shared_ptr<Kestro::WinHTTPSystemAPI> m_api;
    HINTERNET m_handle;
};

// One request's waits, run on a thread of their own; everything they use is owned here, since the caller
// may stop waiting for them at the deadline.
struct Exchange
{
    // The handle starts from the member api, not from the parameter, which has already been moved
    // from. This relies on api being declared before handle, since members are initialised in
    // declaration order.
    Exchange(std::shared_ptr<Kestro::WinHTTPSystemAPI> winhttp, HINTERNET request, DWORD deadlineMs)
        : api(std::move(winhttp)), handle(api, request), policy(deadlineMs, HTTPConnection::kMaxBodyBytes)
    {
    }
    std::shared_ptr<Kestro::WinHTTPSystemAPI> api;
    RequestHandle handle;
    Tessel::HttpsRequestPolicy policy;
    // A copy of the caller's body, because the caller may destroy its HTTPRequest once Request has
    // returned at the deadline while SendRequest is still reading these bytes.
    std::vector<uint8_t> body;
    HTTPResponse response;
    // Starts as a failure, so an exchange that stops before Send has stored its result does not
    // read as Success.
    uint32_t result = HTTPConnection::ReceiveFailed;
};
} // namespace

// The verb is folded to upper case and the object name, with any query in it, to lower case: "get"
// and "/Api/Items?Id=A" become "GET" and "/api/items?id=a". A value that depends on its case does
// not survive this constructor.
HTTPRequest::HTTPRequest(const std::wstring& verbText, const std::wstring& objectNameText)
{
    verb.reserve(verbText.size());
    std::transform(verbText.begin(), verbText.end(), std::back_inserter(verb), AsciiUpper);
    objectName.reserve(objectNameText.size());
    std::transform(objectNameText.begin(), objectNameText.end(), std::back_inserter(objectName), AsciiLower);
}

// Adding a name that is already in the map replaces its value. A refused header leaves the map as
// it was, and the caller learns of it from the false return.
bool HTTPRequest::AddHeader(const std::wstring& name, const std::wstring& value)
{
    if (!ValidHeader(name, value))
    {
        OV_LOG_FAIL(L"Refused a request header with a line break or an invalid name");
        return false;
    }
    headers[name] = value;
    return true;
}

// Builds the text that Request hands to AddRequestHeaders, content type first, such as
// "Content-Type:text/plain\r\nX-Id:7\r\n". The headers are checked again here because the fields
// can be set without AddHeader. One bad header empties the whole block instead of being left out
// on its own.
std::wstring HTTPRequest::GetHeaderBlock() const
{
    try
    {
        std::wstring block;
        if (!contentType.empty())
        {
            if (!ValidHeader(L"Content-Type", contentType))
            {
                return {};
            }
            block += L"Content-Type:" + contentType + L"\r\n";
        }
        for (const auto& header : headers)
        {
            if (!ValidHeader(header.first, header.second))
            {
                return {};
            }
            block += header.first + L":" + header.second + L"\r\n";
        }
        return block;
    }
    catch (const std::bad_alloc&)
    {
        return {};
    }
}

// Scans the raw header text line by line and returns the trimmed value of the first header whose
// name matches, ignoring ASCII case. With "Content-Type: text/plain\r\n", asking for
// "content-type" gives "text/plain". A missing header and one with an empty value both give an
// empty string, so a caller cannot tell them apart.
std::wstring HTTPResponse::GetHeader(const std::wstring& name) const
{
    size_t start = 0;
    while (start < headers.size())
    {
        // The last line may lack its line break; it then runs to the end of the text, and the next
        // start lies past the size, which ends the loop.
        size_t end = headers.find(L'\n', start);
        if (end == std::wstring::npos)
        {
            end = headers.size();
        }
        std::wstring line = headers.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r')
        {
            line.pop_back();
        }
        if (line.empty())
        {
            break; // the end of the header block
        }
        // A line without a colon, such as the status line "HTTP/1.1 200 OK", is passed over. The
        // split is at the first colon, so a value may hold colons of its own.
        const size_t colon = line.find(L':');
        if (colon != std::wstring::npos && SameNameNoCase(line.substr(0, colon), name))
        {
            return Trim(line.substr(colon + 1));
        }
        start = end + 1;
    }
    return {};
}

HTTPConnection::HTTPConnection(std::shared_ptr<Kestro::WinHTTPSystemAPI> api) : m_api(std::move(api)) {}

HTTPConnection::~HTTPConnection()
{
    if (m_connected && Disconnect() == CloseFailed)
    {
        OV_LOG_FAIL(L"Failed to disconnect from HTTP server");
    }
}

// The port is taken as given, so 0 ends in BadPort; ConnectWithScheme is the call that fills in a
// default.
uint32_t HTTPConnection::Connect(const std::wstring& host, uint16_t port, bool secure)
{
    return Open(host, port, secure);
}

// Scheme 0 is plain HTTP and 1 is HTTPS. Port 0 asks for the default of the scheme: scheme 1 with
// port 0 opens port 443, scheme 0 with port 0 opens port 80, and scheme 1 with port 8443 keeps
// 8443.
uint32_t HTTPConnection::ConnectWithScheme(const std::wstring& host, uint32_t scheme, uint16_t port)
{
    if (scheme > 1)
    {
        return BadScheme;
    }
    const bool secure = scheme == 1;
    return Open(
        host,
        port != 0 ? port
                  : static_cast<uint16_t>(secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT),
        secure);
}

// Gets a session and then a connect handle. The members that mark the object as connected are set
// last, once both handles exist, so a failed call leaves nothing for Disconnect to close and may
// be repeated.
uint32_t HTTPConnection::Open(const std::wstring& host, uint16_t port, bool secure)
{
    if (!m_api)
    {
        return NoApiOrSetupFailed;
    }
    if (m_connected)
    {
        return AlreadyConnected;
    }
    if (port == 0)
    {
        return BadPort;
    }
    m_secure = secure;
    HINTERNET session = m_api->Open(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (session == nullptr)
    {
        return ConnectFailed;
    }
    // WinHTTP's own defaults let a silent server hold the caller for minutes.
    const int ms = m_timeoutSeconds * 1000;
    // The four values bound name resolution, connecting, sending and receiving one by one. A
    // failure here is logged and the connection goes on, since Request puts its own limit on the
    // whole exchange.
    if (!m_api->SetTimeouts(session, ms, ms, ms, ms))
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to set HTTP time-outs, error: %d",
               static_cast<int>(::GetLastError()));
    }
    HINTERNET connect = m_api->Connect(session, host.c_str(), port, 0);
    if (connect == nullptr)
    {
        // The error is read before the session is closed, because CloseHandle may overwrite it and
        // the choice between InvalidHost and ConnectFailed depends on it.
        const DWORD error = ::GetLastError();
        m_api->CloseHandle(session);
        return error == ERROR_WINHTTP_INVALID_URL ? InvalidHost : ConnectFailed;
    }
    m_session = session;
    m_connect = connect;
    m_port = port;
    m_host = host;
    m_connected = true;
    return Success;
}

bool HTTPConnection::IsConnected() const
{
    return m_connected;
}

bool HTTPConnection::IsSecure() const
{
    return m_secure;
}

// Closes the connect handle before the session it was made from. After CloseFailed the object
// still counts as connected, and a handle that did close is already null, so a second call resumes
// with the one that is left.
uint32_t HTTPConnection::Disconnect()
{
    if (!m_connected)
    {
        return NotConnected;
    }
    if (m_connect != nullptr)
    {
        if (!m_api->CloseHandle(m_connect))
        {
            return CloseFailed;
        }
        m_connect = nullptr;
    }
    if (m_session != nullptr)
    {
        if (!m_api->CloseHandle(m_session))
        {
            return CloseFailed;
        }
        m_session = nullptr;
    }
    m_connected = false;
    return Success;
}

const std::wstring& HTTPConnection::GetHost() const
{
    return m_host;
}

uint16_t HTTPConnection::GetPort() const
{
    return m_port;
}

// Checks the request, opens and prepares a handle, then has Send and Receive run on another thread
// while this one waits up to the time-out. The caller's response is written on Success alone;
// after any other result it holds what it held before.
uint32_t HTTPConnection::Request(const HTTPRequest& request, HTTPResponse& response)
{
    if (!m_connected)
    {
        return NotConnected;
    }
    if (request.majorVersion == 0)
    {
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return BadVersion;
    }
    // GetHeaderBlock answers an invalid header with an empty block, which looks the same as having
    // no headers. Testing here first makes such a request fail instead of going out without its
    // headers.
    const bool headersValid =
        std::all_of(request.headers.begin(), request.headers.end(),
                    [](const std::pair<const std::wstring, std::wstring>& h)
                    { return ValidHeader(h.first, h.second); }) &&
        (request.contentType.empty() || ValidHeader(L"Content-Type", request.contentType));
    if (!headersValid)
    {
        OV_LOG_FAIL(L"Failed to add request headers, error: %d", ERROR_INVALID_PARAMETER);
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return NoApiOrSetupFailed;
    }
    // Port 443 turns TLS on even when the connection was opened as not secure; on other ports
    // m_secure decides.
    const DWORD flags = (m_port == INTERNET_DEFAULT_HTTPS_PORT || m_secure) ? WINHTTP_FLAG_SECURE : 0;
    // Versions 1 and 1 give "HTTP/1.1".
    const std::wstring version =
        L"HTTP/" + std::to_wstring(request.majorVersion) + L"." + std::to_wstring(request.minorVersion);
    // The time-out bounds the whole request, not each wait; nothing follows a redirect on its own.
    std::shared_ptr<Exchange> exchange;
    try
    {
        // The exchange is allocated before the request handle is opened, so running out of memory
        // here cannot leave an open handle without an owner.
        exchange = std::make_shared<Exchange>(m_api, nullptr, static_cast<DWORD>(m_timeoutSeconds) * 1000);
        exchange->body = request.body;
    }
    catch (const std::bad_alloc&)
    {
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return NoApiOrSetupFailed;
    }
    exchange->handle.adopt(m_api->OpenRequest(m_connect, request.verb.c_str(), request.objectName.c_str(),
                                              version.c_str(), WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    const HINTERNET handle = exchange->handle.get();
    if (handle == nullptr)
    {
        OV_LOG_FAIL(L"Failed to create request, error: %d", static_cast<int>(::GetLastError()));
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return NoApiOrSetupFailed;
    }
    // Must come before the send, as redirects have to be off by the time the first request goes
    // out.
    if (!exchange->policy.Prepare(*m_api, handle))
    {
        OV_LOG_FAIL(L"Failed to turn off redirects, error: %d", static_cast<int>(::GetLastError()));
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return NoApiOrSetupFailed;
    }
    const std::wstring block = request.GetHeaderBlock();
    // A length of -1 tells WinHTTP to measure the text up to its terminating null. ValidHeader
    // refuses nulls inside names and values, so the block is not cut short.
    if (!block.empty() &&
        !m_api->AddRequestHeaders(handle, block.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
    {
        OV_LOG_FAIL(L"Failed to add request headers, error: %d", static_cast<int>(::GetLastError()));
        OV_LOG_FAIL(L"Failed to setup HTTP request");
        return NoApiOrSetupFailed;
    }
    const Tessel::HttpsRequestPolicy& policy = exchange->policy;
    // The lambda holds its own shared_ptr, which keeps the handle, the policy, the body and the
    // response alive for a worker still blocked in WinHTTP after this call has returned. It must
    // not capture references to this object or to the parameters.
    const Tessel::ExchangeEnd end = Tessel::RunExchangeWithin(
        policy,
        [exchange]
        {
            Exchange& x = *exchange;
            x.result = Send(*x.api, x.handle.get(), x.body, x.policy);
            if (x.result != Success)
            {
                OV_LOG_FAIL(L"Failed to send HTTP request");
            }
            else
            {
                x.result = Receive(*x.api, x.handle.get(), x.response, x.policy);
                if (x.result != Success)
                {
                    OV_LOG_FAIL(L"Failed to receive HTTP request");
                }
            }
            // Closed by the worker as soon as its waits are over, so the handle is released even
            // if the caller has long since left.
            x.handle.reset();
        },
        L"Messaging HTTPConnection");
    switch (end)
    {
    case Tessel::ExchangeEnd::Finished:
        break;
    // The worker may still be writing to the exchange, so neither its result nor its response may
    // be read on this path.
    case Tessel::ExchangeEnd::DeadlinePassed:
        OV_LOG_FAIL(L"The request passed its time-out of %d s waiting inside WinHTTP", m_timeoutSeconds);
        return DeadlinePassed;
    case Tessel::ExchangeEnd::TooManyLeftBehind:
        OV_LOG_FAIL(L"Failed to send HTTP request: too many earlier requests are still left behind");
        return TooManyLeftBehind;
    default:
        OV_LOG_FAIL(L"Failed to send HTTP request: no thread for it");
        return SendFailed;
    }
    // Reached after Finished alone, when the worker is done with the exchange and its response can
    // be moved out without a race.
    if (exchange->result == Success)
    {
        response = std::move(exchange->response);
    }
    return exchange->result;
}

// The new object shares the WinHTTP interface and the time-out but not the host or the handles; it
// starts out unconnected and needs its own Connect. Null means that memory ran out.
std::shared_ptr<HTTPConnection> HTTPConnection::MakeAnother() const
{
    try
    {
        auto another = std::make_shared<HTTPConnection>(m_api);
        another->SetTimeout(m_timeoutSeconds);
        return another;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

// Static, with everything passed in, so that a worker left behind does not touch an HTTPConnection
// that may be gone.
uint32_t HTTPConnection::Send(Kestro::WinHTTPSystemAPI& api, HINTERNET request,
                              const std::vector<uint8_t>& data, const Tessel::HttpsRequestPolicy& policy)
{
    // WinHTTP takes a non-const pointer but only reads from it, hence the cast.
    void* body = data.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<uint8_t*>(data.data());
    const DWORD length = static_cast<DWORD>(data.size());
    for (unsigned resends = 0;; ++resends)
    {
        // The length is passed both as the data sent with this call and as the total, so the whole
        // body goes out here and no separate write follows.
        if (policy.BeforeWait(api, request) &&
            api.SendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, 0))
        {
            return Success;
        }
        const DWORD error = ::GetLastError();
        // WinHTTP can ask for the same request to be sent again. With resends counted from 0 there
        // are at most kMaxResends + 1 sends, so a server that keeps causing this cannot hold the
        // loop forever.
        if (error == ERROR_WINHTTP_RESEND_REQUEST && resends < kMaxResends)
        {
            OV_LOG_TRACE(L"Resending request, error: %d", static_cast<int>(error));
            continue;
        }
        LogException(L"HTTPConnection", L"Messaging::HTTPConnection::SendRequest", __LINE__, L"12000008",
                     L"Error", L"Failed to send request, http error: %d", static_cast<int>(error));
        return SendFailed;
    }
}

// Reads status, headers, framing and body in that order, and fills the response at the very end,
// so an early return leaves it untouched.
uint32_t HTTPConnection::Receive(Kestro::WinHTTPSystemAPI& api, HINTERNET request, HTTPResponse& response,
                                 const Tessel::HttpsRequestPolicy& policy)
{
    if (!policy.BeforeWait(api, request) || !api.ReceiveResponse(request, nullptr))
    {
        OV_LOG_FAIL(L"Failed to receive response, error: %d", static_cast<int>(::GetLastError()));
        return ReceiveFailed;
    }
    DWORD status = 0;
    DWORD statusSize = sizeof(status);
    // The number flag makes WinHTTP write the status as a DWORD instead of text, which is why the
    // buffer is a plain integer.
    if (!api.QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    {
        OV_LOG_FAIL(L"Failed to query headers on response, error: %d", static_cast<int>(::GetLastError()));
        return ReceiveFailed;
    }
    if (Tessel::HttpsRequestPolicy::IsRedirect(status))
    {
        // Following it would hand the request's headers to an address the caller never gave.
        OV_LOG_FAIL(L"Refused a redirect, status: %d", static_cast<int>(status));
        return Redirected;
    }
    try
    {
        std::wstring rawHeaders;
        // The error comes back as the return value, so the tests below do not ask GetLastError.
        const DWORD headersRead = Tessel::HttpsRequestPolicy::QueryRawHeaders(api, request, rawHeaders);
        if (headersRead == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)
        {
            OV_LOG_FAIL(L"Response headers larger than %u characters refused",
                        static_cast<unsigned>(Tessel::kMaxHttpsHeaderChars));
            return HeadersTooLarge;
        }
        if (headersRead != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to query headers on response, error: %d", static_cast<int>(headersRead));
            return ReceiveFailed;
        }
        const Tessel::BodyFraming framing = Tessel::HttpsRequestPolicy::QueryFraming(api, request, status);
        if (framing.kind == Tessel::BodyFraming::Broken)
        {
            OV_LOG_FAIL(L"Response refused: its body is framed by %s", framing.why);
            return BodyNotFramed;
        }
        // Refuses an announced size over the cap before any of the body is read. A body without an
        // announced length is caught by BodyFits inside the loop.
        if (framing.kind == Tessel::BodyFraming::Length && framing.length > kMaxBodyBytes)
        {
            OV_LOG_FAIL(L"Response body larger than %u bytes refused", static_cast<unsigned>(kMaxBodyBytes));
            return BodyTooLarge;
        }

        // Gathered in blocks and joined once whole: a body grown by reallocation holds its old and its new
        // copy at once, half again over the cap at the worst moment of a body that runs past it.
        std::vector<std::vector<uint8_t>> blocks;
        size_t total = 0;
        uint8_t chunk[kReadChunk];
        for (;;)
        {
            DWORD available = 0;
            if (!policy.BeforeWait(api, request) || !api.QueryDataAvailable(request, &available))
            {
                // A body cut short (a reset or a time-out) is not a whole answer.
                OV_LOG_FAIL(L"Failed to read the response body, error: %d",
                            static_cast<int>(::GetLastError()));
                return ReceiveFailed;
            }
            if (available == 0)
            {
                break;
            }
            DWORD read = 0;
            // Asks for no more than the buffer holds. With 5000 bytes available the first read
            // asks for 1024, and the later passes fetch the rest.
            if (!policy.BeforeWait(api, request) ||
                !api.ReadData(request, chunk, std::min<DWORD>(available, kReadChunk), &read))
            {
                OV_LOG_FAIL(L"Failed to read the response body, error: %d",
                            static_cast<int>(::GetLastError()));
                return ReceiveFailed;
            }
            if (read == 0)
            {
                break; // the end of the body
            }
            // Keeps the insert below inside chunk even if the reported count were larger than what
            // was asked for.
            read = std::min<DWORD>(read, kReadChunk);
            // Tested before the bytes are stored, so the blocks do not grow past the cap.
            if (!policy.BodyFits(total, read))
            {
                OV_LOG_FAIL(L"Response body larger than %u bytes refused",
                            static_cast<unsigned>(kMaxBodyBytes));
                return BodyTooLarge;
            }
            // A chunk is not split between blocks: at 65000 bytes, a read of 1024 would make
            // 66024, over 65536, so a new block is started and the old one stays a little short.
            if (blocks.empty() || blocks.back().size() + read > kBodyBlock)
            {
                blocks.emplace_back();
                blocks.back().reserve(kBodyBlock);
            }
            blocks.back().insert(blocks.back().end(), chunk, chunk + read);
            total += read;
        }
        if (!Tessel::HttpsRequestPolicy::BodyMatches(framing, total))
        {
            // A close before the announced end, or bytes past it: either way not the answer that was sent.
            OV_LOG_FAIL(L"Response refused: %u body bytes where its Content-Length said %u",
                        static_cast<unsigned>(total), static_cast<unsigned>(framing.length));
            return BodyNotFramed;
        }
        std::vector<uint8_t> body;
        body.reserve(total);
        for (auto& block : blocks)
        {
            body.insert(body.end(), block.begin(), block.end());
            // Swapping with an empty vector frees the block's memory at once; clear() would keep
            // its capacity.
            std::vector<uint8_t>().swap(block);
        }
        // From here on nothing allocates, so the three fields are set together or, if memory ran
        // out earlier, not at all.
        response.statusCode = static_cast<uint16_t>(status & 0xFFFF);
        response.headers = std::move(rawHeaders);
        response.body = std::move(body);
    }
    catch (const std::bad_alloc&)
    {
        return BodyNotStored;
    }
    return Success;
}

} // namespace Messaging
