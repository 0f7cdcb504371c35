// The WinHTTP side of a cloud call: URL split, session and connection, one POST over TLS, the answer.
#include "cloudsoap/Win32Http.h"

#include "Logging/LogFacade.h"
#include "core/FormatString.h"
#include "core/ProtectedReg.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace Skycall
{

LONG OptionReader::ReadValue(HKEY root, const wchar_t* subKey, const wchar_t* valueName, DWORD* type,
                             void* data, DWORD* length, DWORD flags)
{
    return ProtectedReg::ReadValue(root, subKey, valueName, type, data, length, flags);
}

// Splits the URL or throws, so a constructed object has a host. A user name and password in the
// URL are parsed into their buffers but not kept.
UrlComponents::UrlComponents(const std::wstring& url)
{
    // One allocation for every buffer WinHttpCrackUrl may fill.
    constexpr DWORD kScheme = 32, kHost = 256, kUser = 128, kPassword = 128, kPath = 2083, kExtra = 2083;
    // The parts lie one after another: scheme at 0, host at 32, user at 288, password at 416, path
    // at 544 and extra at 2627, 4710 characters in total. Each assignment below advances by the
    // size of the buffer before it, so their order has to match the layout. A part too long for
    // its buffer makes the split fail.
    std::wstring buffers(kScheme + kHost + kUser + kPassword + kPath + kExtra, L'\0');
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    wchar_t* at = &buffers[0];
    parts.lpszScheme = at;
    parts.dwSchemeLength = kScheme;
    parts.lpszHostName = at += kScheme;
    parts.dwHostNameLength = kHost;
    parts.lpszUserName = at += kHost;
    parts.dwUserNameLength = kUser;
    parts.lpszPassword = at += kUser;
    parts.dwPasswordLength = kPassword;
    parts.lpszUrlPath = at += kPassword;
    parts.dwUrlPathLength = kPath;
    parts.lpszExtraInfo = at += kPath;
    parts.dwExtraInfoLength = kExtra;
    // No ICU_DECODE: the path goes out exactly as the caller escaped it.
    if (url.empty() || !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    {
        throw HTTP::Error(L"URL Parse Error", ::GetLastError());
    }
    // On return the length fields hold the characters actually found, so the strings are cut to
    // these and not to the buffer sizes.
    scheme.assign(parts.lpszScheme, parts.dwSchemeLength);
    host.assign(parts.lpszHostName, parts.dwHostNameLength);
    port = parts.nPort;
    path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    query.assign(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (host.empty())
    {
        throw HTTP::Error(L"URL Parse Error", ERROR_WINHTTP_INVALID_URL);
    }
}

} // namespace Skycall

namespace HTTP
{

namespace
{
// Asks the system's message table first and then that of WinHttp.dll, where the texts for
// WinHTTP's own 12000 range live. Returns an empty string when neither knows the code.
std::wstring MessageFor(DWORD code)
{
    wchar_t* text = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // FormatMessageW allocated the text with LocalAlloc, so the holder frees it on every way out;
    // the string returned below is a copy made before that.
    Tessel::unique_hlocal systemText(text);
    if (length != 0 && text != nullptr)
    {
        return std::wstring(text, length);
    }
    // Cleared so that a failing second lookup can't leave moduleText with the pointer systemText
    // already owns, which would free it twice.
    text = nullptr;
    length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
        ::GetModuleHandleW(L"WinHttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    Tessel::unique_hlocal moduleText(text);
    if (length != 0 && text != nullptr)
    {
        return std::wstring(text, length);
    }
    return {};
}

// A time-out in WinHttpSendRequest, code 12002, reads "WinHttpSendRequest, LastError = 0x2ee2"
// followed by the message text, or by "Unknown Error." when there is none.
std::wstring ErrorText(const wchar_t* step, DWORD lastError)
{
    const std::wstring text = MessageFor(lastError);
    return Tessel::FormatWide(L"%s, LastError = 0x%x", step, static_cast<unsigned>(lastError)) +
           (text.empty() ? std::wstring(L", Unknown Error.") : L", " + text);
}
} // namespace

Error::Error(const wchar_t* step, DWORD lastError) : m_message(ErrorText(step, lastError)) {}

// Decides whether the session sets its own TLS versions. A usable registry option for this OS id
// comes first, then the built-in default for ids 8 and 9; in the remaining cases override stays
// false and mask must not be applied.
void GetWinHTTPSecureProtocol(uint32_t osId, Skycall::OptionReader& reader, bool& override, DWORD& mask)
{
    override = false;
    mask = 0;
    if (osId == 0)
    {
        OV_LOG(OV_LOG_INFORMATION, L"Unknown OS is detected. We will use the OS default secure protocol");
        return;
    }
    const std::wstring key = Tessel::FormatWide(L"SOFTWARE\\Orvane\\TLX\\WinHTTPSecureProtocol\\%u", osId);
    DWORD type = 0;
    DWORD value = 0;
    DWORD length = sizeof(value);
    // The value counts only as a full DWORD. One of another type or size is treated as if it were
    // absent, and the OS id decides.
    if (reader.ReadValue(HKEY_LOCAL_MACHINE, key.c_str(), L"Option", &type, &value, &length,
                         ProtectedReg::kProtected) == ERROR_SUCCESS &&
        type == REG_DWORD && length == sizeof(value))
    {
        // SSL 2.0 and 3.0 are never offered, whatever is configured.
        mask = value & ~kRetiredSecureProtocols;
        // An option made up of nothing but retired protocols leaves no bit set, so the default
        // takes its place instead of a mask that offers nothing.
        if (mask == 0)
        {
            mask = kDefaultSecureProtocols;
        }
        override = true;
    }
    else if (osId == 8 || osId == 9)
    {
        mask = kDefaultSecureProtocols;
        override = true;
    }
    if (!override)
    {
        OV_LOG(OV_LOG_INFORMATION, L"We will use the OS default secure protocol");
        return;
    }
    OV_LOG(OV_LOG_INFORMATION, L"We will override the default secure protocol. Option = %d",
           static_cast<int>(mask));
}

// Throws on empty input, unlike DecodeUtf8, which returns an empty string; SendRequest counts on
// getting at least one byte. The first conversion measures and the second fills. The length is
// passed explicitly, so no terminator is counted or written.
std::string EncodeUtf8(const std::wstring& text)
{
    if (text.empty())
    {
        throw Error(L"Failed to encode", ERROR_NO_UNICODE_TRANSLATION);
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
    if (size <= 0)
    {
        throw Error(L"Failed to encode", ::GetLastError());
    }
    std::string bytes(size, '\0');
    if (::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], size,
                              nullptr, nullptr) != size)
    {
        throw Error(L"Failed to encode", ::GetLastError());
    }
    return bytes;
}

// Without MB_ERR_INVALID_CHARS malformed bytes become replacement characters instead of an error,
// so a damaged answer still yields text.
std::wstring DecodeUtf8(const std::string& bytes)
{
    if (bytes.empty())
    {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(size > 0 ? size : 0, L'\0');
    if (size > 0)
    {
        ::MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], size);
    }
    return text;
}

std::wstring SerializeHeaders(const Skycall::HeaderMap& headers)
{
    std::wstring text;
    for (const auto& entry : headers)
    {
        text += entry.first + L": " + entry.second + L"\r\n";
    }
    return text;
}

// Prepares everything up to the connection handle. If a step throws, the destructor doesn't run,
// but the handle members already set close themselves. m_policy is built from m_timeoutMs and not
// from the parameter, so that a 0 has already become the default; m_timeoutMs must therefore stay
// declared before it.
Session::Session(const std::wstring& host, INTERNET_PORT port, DWORD timeoutMs, uint32_t osId,
                 Skycall::OptionReader& reader)
    : m_port(port), m_timeoutMs(timeoutMs == 0 ? kDefaultTimeoutMs : timeoutMs), m_policy(m_timeoutMs)
{
    m_session.reset(::WinHttpOpen(L"OrvaneWardhall", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0));
    if (!m_session)
    {
        throw Error(L"WinHttpOpen", ::GetLastError());
    }
    // The same limit applies separately to resolving, connecting, sending and receiving, so
    // together they can exceed it. The deadline for the whole exchange is kept by the policy.
    const int t = static_cast<int>(m_timeoutMs);
    if (!::WinHttpSetTimeouts(m_session.get(), t, t, t, t))
    {
        throw Error(L"WinHttpSetTimeouts", ::GetLastError());
    }
    bool override = false;
    DWORD mask = 0;
    GetWinHTTPSecureProtocol(osId, reader, override, mask);
    if (override &&
        !::WinHttpSetOption(m_session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &mask, sizeof(mask)))
    {
        throw Error(L"WinHttpSetOption", ::GetLastError());
    }
    // WinHttpConnect just records host and port; name lookup and traffic begin with the first
    // request, so this doesn't block on the network.
    m_connection.reset(::WinHttpConnect(m_session.get(), host.c_str(), m_port, 0));
    if (!m_connection)
    {
        throw Error(L"WinHttpConnect", ::GetLastError());
    }
}

// Children close before their parents: the request came from the connection, and the connection
// from the session.
Session::~Session()
{
    m_request.reset();
    m_connection.reset();
    m_session.reset();
}

// Sends the request and returns once the answer's headers are in, which GetStatusCode,
// GetRawHeaders and ReadBody depend on. It adds Content-Length to the caller's headers.
void Session::SendRequest(const wchar_t* verb, const std::wstring& path, Skycall::HeaderMap& headers,
                          const std::wstring& body)
{
    const wchar_t* accept[] = {L"text/*; charset=UTF-8", nullptr};
    // Always TLS, whatever the URL's scheme; never a flag that ignores a certificate problem.
    m_request.reset(::WinHttpOpenRequest(m_connection.get(), verb, path.c_str(), L"HTTP/1.1",
                                         WINHTTP_NO_REFERER, accept,
                                         WINHTTP_FLAG_SECURE | WINHTTP_FLAG_REFRESH));
    if (!m_request)
    {
        throw Error(L"WinHttpOpenRequest", ::GetLastError());
    }
    // Nothing, the envelope least of all, goes to an address the caller did not give.
    Tessel::DirectWinHttp api;
    if (!m_policy.Prepare(api, m_request.get()))
    {
        throw Error(L"WinHttpSetOption", ::GetLastError());
    }
    std::string bytes = EncodeUtf8(body);
    // Counted in UTF-8 bytes, not characters: an envelope of 100 characters, one of them é, has
    // 101 bytes.
    headers[L"Content-Length"] = std::to_wstring(bytes.size());
    const std::wstring headerText = SerializeHeaders(headers);
    const DWORD length = static_cast<DWORD>(bytes.size());
    Step(L"WinHttpSendRequest");
    // BeforeWait comes first in each such condition, so a wait it refuses is never started. The
    // length appears twice, as the size of this buffer and of the whole body, so everything goes
    // out in this call and no WinHttpWriteData follows.
    if (!m_policy.BeforeWait(api, m_request.get()) ||
        !::WinHttpSendRequest(m_request.get(), headerText.c_str(), static_cast<DWORD>(headerText.size()),
                              &bytes[0], length, length, 0))
    {
        throw Error(L"WinHttpSendRequest", ::GetLastError());
    }
    Step(L"WinHttpReceiveResponse");
    if (!m_policy.BeforeWait(api, m_request.get()) || !::WinHttpReceiveResponse(m_request.get(), nullptr))
    {
        throw Error(L"WinHttpReceiveResponse", ::GetLastError());
    }
    // Their size asked first: headers past the cap are never copied, into a result or a dump.
    const DWORD queried = Tessel::HttpsRequestPolicy::QueryRawHeaders(api, m_request.get(), m_rawHeaders);
    if (queried == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW)
    {
        throw Error(Tessel::FormatWide(L"The response headers are larger than %u characters; refused",
                                       static_cast<unsigned>(Tessel::kMaxHttpsHeaderChars)));
    }
    // The error code is the return value here, so GetLastError is not consulted.
    if (queried != ERROR_SUCCESS)
    {
        throw Error(L"WinHttpQueryHeaders", queried);
    }
}

DWORD Session::GetStatusCode()
{
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!::WinHttpQueryHeaders(m_request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    {
        throw Error(L"WinHttpQueryHeaders", ::GetLastError());
    }
    return status;
}

std::wstring Session::GetRawHeaders()
{
    return m_rawHeaders;
}

// Call it after SendRequest and once, since reading uses up the answer. It settles how the body is
// delimited, reads until nothing is left, compares the total with the framing and then decodes.
// Each refusal is an exception, so a partial body is never returned.
std::wstring Session::ReadBody()
{
    // Byte-exact: zero bytes and characters split across reads survive; the text is UTF-8, as the request
    // asked ("text/*; charset=UTF-8"). The body stops at the cap: the rest is never read.
    Tessel::DirectWinHttp api;
    const Tessel::BodyFraming framing =
        Tessel::HttpsRequestPolicy::QueryFraming(api, m_request.get(), GetStatusCode());
    if (framing.kind == Tessel::BodyFraming::Broken)
    {
        throw Error(Tessel::FormatWide(L"The response body is framed by %s; refused", framing.why));
    }
    // A declared length over the cap is refused before any of the body is read. Bodies that
    // announce no length are caught by BodyFits in the loop.
    if (framing.kind == Tessel::BodyFraming::Length && framing.length > m_policy.MaxBodyBytes())
    {
        throw Error(Tessel::FormatWide(L"The response body is larger than %u bytes; refused",
                                       static_cast<unsigned>(m_policy.MaxBodyBytes())));
    }
    // Gathered in blocks and joined once whole, so that no reallocation holds two copies at once.
    constexpr size_t kBlock = 64 * 1024;
    std::vector<std::string> blocks;
    size_t total = 0;
    char chunk[512];
    for (;;)
    {
        // Only what has arrived is asked for: a read of more waits until it is there, however long the
        // peer takes to send it byte by byte.
        DWORD available = 0;
        Step(L"WinHttpQueryDataAvailable");
        if (!m_policy.BeforeWait(api, m_request.get()) ||
            !::WinHttpQueryDataAvailable(m_request.get(), &available))
        {
            throw Error(L"WinHttpQueryDataAvailable", ::GetLastError());
        }
        DWORD read = 0;
        Step(L"WinHttpReadData");
        // Zero bytes available marks the end of the body. The read is then skipped, read stays 0
        // and the loop ends below.
        if (available != 0 &&
            (!m_policy.BeforeWait(api, m_request.get()) ||
             !::WinHttpReadData(m_request.get(), chunk, std::min<DWORD>(available, sizeof(chunk)), &read)))
        {
            throw Error(L"WinHttpReadData", ::GetLastError());
        }
        if (read == 0)
        {
            break;
        }
        read = std::min<DWORD>(read, sizeof(chunk));
        // Tested before the bytes are stored, so what is held in memory stays within the cap.
        if (!m_policy.BodyFits(total, read))
        {
            throw Error(Tessel::FormatWide(L"The response body is larger than %u bytes; refused",
                                           static_cast<unsigned>(m_policy.MaxBodyBytes())));
        }
        // A block is left behind when the next piece would not fit, so it never grows past its
        // reservation. With full pieces of 512 bytes, 128 of them fill the 65536 exactly and the
        // next one opens a new block.
        if (blocks.empty() || blocks.back().size() + read > kBlock)
        {
            blocks.emplace_back();
            blocks.back().reserve(kBlock);
        }
        blocks.back().append(chunk, read);
        total += read;
    }
    if (!Tessel::HttpsRequestPolicy::BodyMatches(framing, total))
    {
        // Cut short by a close, or running on past its length: not the answer that was sent.
        throw Error(
            Tessel::FormatWide(L"The response body has %u bytes where its Content-Length says %u; refused",
                               static_cast<unsigned>(total), static_cast<unsigned>(framing.length)));
    }
    std::string bytes;
    bytes.reserve(total);
    // Swapping with an empty string frees each block as soon as it is copied, so memory use falls
    // while the joining goes on.
    for (std::string& block : blocks)
    {
        bytes += block;
        std::string().swap(block);
    }
    // Decoded once, after joining: a character whose bytes were split between two reads would be
    // damaged if the pieces were decoded one by one.
    return DecodeUtf8(bytes);
}

} // namespace HTTP
