// The rules every HTTPS request of the suite follows, whichever client sends it: WinHTTP follows no
// redirect on its own, one deadline bounds the whole exchange (each wait inside it and, from outside, the
// exchange as a whole), the response headers and body have caps, and a body must match its framing.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Tessel
{

// The most a response body may hold.
constexpr size_t kMaxHttpsBodyBytes = size_t{8} << 20;
// The most the response headers may hold, in characters of their raw text (one a byte on the wire):
// WinHTTP's own documented default.
constexpr DWORD kMaxHttpsHeaderChars = 64 * 1024;

// WinHTTP called directly, for a client without a table of WinHTTP calls of its own.
struct DirectWinHttp
{
    BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length)
    {
        return ::WinHttpSetOption(handle, option, buffer, length);
    }
    BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive)
    {
        return ::WinHttpSetTimeouts(handle, resolve, connect, send, receive);
    }
    BOOL QueryHeaders(HINTERNET request, DWORD level, LPCWSTR name, LPVOID buffer, LPDWORD length,
                      LPDWORD index)
    {
        return ::WinHttpQueryHeaders(request, level, name, buffer, length, index);
    }
};

// How the response headers frame the body.
struct BodyFraming
{
    enum Kind
    {
        NoBody,     // 1xx, 204, 304: nothing may follow the headers
        Length,     // one Content-Length: exactly `length` bytes
        Chunked,    // Transfer-Encoding: chunked (WinHTTP takes the chunks apart)
        UntilClose, // neither: the body ends when the connection does
        Broken,     // framing no reader can trust: `why` says what
    };
    Kind kind = UntilClose;
    ULONGLONG length = 0;
    const wchar_t* why = L"";
};

// How an exchange run by RunExchangeWithin ended.
enum class ExchangeEnd
{
    Finished,          // it ran to its end, whatever its outcome
    DeadlinePassed,    // it still waits inside WinHTTP; it is left behind and ends on its own later
    TooManyLeftBehind, // not started: kMaxLeftBehindExchanges earlier ones have not ended yet
    NoThread,          // not started: no thread could be made
};

// The exchanges of the whole process that may be left behind at their deadline at once; beyond it new
// exchanges are refused until one ends, so that a peer that holds every connection open cannot pile up
// threads and connections without bound.
constexpr size_t kMaxLeftBehindExchanges = 8;

// Counts the exchanges left behind at their deadline that have not ended yet, against a limit.
class ExchangePool
{
public:
    explicit ExchangePool(size_t maxLeftBehind = kMaxLeftBehindExchanges) : m_max(maxLeftBehind) {}
    ExchangePool(const ExchangePool&) = delete;
    ExchangePool& operator=(const ExchangePool&) = delete;

    // The pool of every client of the process (never destroyed: threads left behind may end at exit).
    static const std::shared_ptr<ExchangePool>& Process();

    size_t LeftBehind() const { return m_leftBehind.load(); }
    size_t MaxLeftBehind() const { return m_max; }
    bool Full() const { return m_leftBehind.load() >= m_max; }
    // One more left behind, one fewer; each gives the count after it.
    size_t Leave() { return ++m_leftBehind; }
    size_t Ended() { return --m_leftBehind; }

private:
    const size_t m_max;
    std::atomic<size_t> m_leftBehind{0};
};

// How long the caller waits past the deadline for the exchange to end by its own time-outs, which WinHTTP
// applies to each wait: with that, an ordinary time-out is not counted as left behind.
constexpr DWORD kExchangeGraceMs = 500;

// One request's policy, made when the request starts. `Api` is anything with WinHTTP's SetOption and
// SetTimeouts (DirectWinHttp, or a client's own table), so test doubles of a client see every call.
class HttpsRequestPolicy
{
public:
    // `deadlineMs` (at least 1) bounds connecting, sending, waiting for the answer and every read.
    explicit HttpsRequestPolicy(DWORD deadlineMs, size_t maxBodyBytes = kMaxHttpsBodyBytes);

    DWORD DeadlineMs() const { return m_deadlineMs; }
    // What is left of the deadline, 0 once it has passed.
    DWORD RemainingMs() const;
    size_t MaxBodyBytes() const { return m_maxBody; }

    // On a new request handle, before anything is sent: WinHTTP's own redirect handling off, so that
    // nothing (headers, tokens, body) ever goes to an address the caller did not give, and keep-alive off.
    // False, with the last error set, when it cannot be turned off: the request must not be sent then. The
    // cap on the response headers is set here too where WinHTTP takes it (Wine's does not: there the check
    // after the answer, QueryRawHeaders, is what holds).
    template <class Api> bool Prepare(Api& api, HINTERNET request) const
    {
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        // No connection is kept for a later request either: the suite's clients send one request a session
        // (where Windows keeps connections), and Wine keeps them in one pool for the whole process, where
        // whatever a peer sent past the end of its answer would meet the next request to that address.
        DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
        if (!api.SetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)) ||
            !api.SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable)))
        {
            return false;
        }
        DWORD headerCap = kMaxHttpsHeaderChars;
        api.SetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &headerCap, sizeof(headerCap));
        return true;
    }

    // The raw response headers ("\r\n" a line) into `text`, their size asked first: ERROR_SUCCESS,
    // ERROR_WINHTTP_HEADER_SIZE_OVERFLOW when they pass kMaxHttpsHeaderChars (nothing is copied then), or
    // WinHTTP's error.
    template <class Api> static DWORD QueryRawHeaders(Api& api, HINTERNET request, std::wstring& text)
    {
        text.clear();
        DWORD bytes = 0;
        if (api.QueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX))
        {
            return ERROR_SUCCESS; // nothing to copy
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER)
        {
            return error;
        }
        if (bytes / sizeof(wchar_t) > kMaxHttpsHeaderChars + 1) // the size counts the closing zero
        {
            return ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        }
        text.assign(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        if (!api.QueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, &text[0],
                              &size, WINHTTP_NO_HEADER_INDEX))
        {
            const DWORD again = ::GetLastError();
            text.clear();
            return again;
        }
        text.resize(std::min<size_t>(size / sizeof(wchar_t), text.size()));
        return ERROR_SUCCESS;
    }

    // The body's framing from the answer's status and headers. Every Content-Length line must give the
    // same plain decimal number; Transfer-Encoding may only be "chunked", once, and never beside a
    // Content-Length (a reader that believed the other one would cut the stream elsewhere).
    template <class Api> static BodyFraming QueryFraming(Api& api, HINTERNET request, DWORD status)
    {
        BodyFraming framing;
        if ((status >= 100 && status < 200) || status == 204 || status == 304)
        {
            framing.kind = BodyFraming::NoBody;
            return framing;
        }
        bool haveLength = false;
        for (DWORD index = 0;;)
        {
            std::wstring value;
            const DWORD at = index;
            const int found = QueryOne(api, request, WINHTTP_QUERY_CONTENT_LENGTH, index, value);
            if (found < 0)
            {
                return Broken(framing, L"a Content-Length that cannot be read");
            }
            if (found == 0 || index == at)
            {
                break;
            }
            ULONGLONG length = 0;
            if (!ParseLength(value, length))
            {
                return Broken(framing, L"a Content-Length that is not a plain number");
            }
            if (haveLength && length != framing.length)
            {
                return Broken(framing, L"Content-Length lines that disagree");
            }
            haveLength = true;
            framing.length = length;
        }
        std::wstring coding;
        DWORD index = 0;
        const int coded = QueryOne(api, request, WINHTTP_QUERY_TRANSFER_ENCODING, index, coding);
        if (coded < 0)
        {
            return Broken(framing, L"a Transfer-Encoding that cannot be read");
        }
        if (coded > 0)
        {
            std::wstring second;
            if (!IsChunked(coding) ||
                QueryOne(api, request, WINHTTP_QUERY_TRANSFER_ENCODING, index, second) != 0)
            {
                return Broken(framing, L"a Transfer-Encoding other than chunked");
            }
            if (haveLength)
            {
                return Broken(framing, L"both Content-Length and Transfer-Encoding");
            }
            framing.kind = BodyFraming::Chunked;
            return framing;
        }
        framing.kind = haveLength ? BodyFraming::Length : BodyFraming::UntilClose;
        return framing;
    }

    // Whether `received` bytes, all the body there was, are what `framing` announced. A body cut short
    // by a close, or one running on past its length, is not the answer.
    static bool BodyMatches(const BodyFraming& framing, ULONGLONG received)
    {
        switch (framing.kind)
        {
        case BodyFraming::NoBody:
            return received == 0;
        case BodyFraming::Length:
            return received == framing.length;
        case BodyFraming::Broken:
            return false;
        default:
            return true;
        }
    }

    // Before every step that may wait (send, receive, query, read): no single wait may run past the
    // deadline, since WinHTTP's own time-outs bound each wait, not their sum. False with
    // ERROR_WINHTTP_TIMEOUT when the deadline has passed.
    // Bounds set within the last kReapplyMs are kept: a body read in small pieces would otherwise cost
    // two more calls a piece, and a wait then overruns the deadline by no more than that.
    template <class Api> bool BeforeWait(Api& api, HINTERNET request) const
    {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= m_end)
        {
            ::SetLastError(ERROR_WINHTTP_TIMEOUT);
            return false;
        }
        if (request == m_boundHandle && now - m_boundAt < kReapplyMs)
        {
            return true;
        }
        DWORD left = static_cast<DWORD>(m_end - now);
        const int ms = static_cast<int>(left);
        if (!api.SetTimeouts(request, ms, ms, ms, ms) ||
            !api.SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof(left)))
        {
            return false;
        }
        m_boundHandle = request;
        m_boundAt = now;
        return true;
    }

    // Whether `more` bytes may join the `held` ones of the body.
    bool BodyFits(size_t held, size_t more) const { return more <= m_maxBody && held <= m_maxBody - more; }

    // 3xx: an answer that points elsewhere, never taken as the answer itself.
    static bool IsRedirect(DWORD status) { return status >= 300 && status < 400; }

    static constexpr ULONGLONG kReapplyMs = 50;

private:
    static BodyFraming Broken(BodyFraming framing, const wchar_t* why)
    {
        framing.kind = BodyFraming::Broken;
        framing.why = why;
        return framing;
    }
    // One header's value at `index` (advanced by WinHTTP): 1 found, 0 none (left as it was), -1 failed.
    template <class Api>
    static int QueryOne(Api& api, HINTERNET request, DWORD level, DWORD& index, std::wstring& value)
    {
        wchar_t buffer[64] = {};
        DWORD size = sizeof(buffer) - sizeof(wchar_t);
        if (api.QueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer, &size, &index))
        {
            value.assign(buffer, std::min<size_t>(size / sizeof(wchar_t), 63));
            return 1;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_WINHTTP_HEADER_NOT_FOUND)
        {
            return 0;
        }
        // A value too long for the buffer is no length or coding a peer has any business sending.
        return -1;
    }
    static bool ParseLength(const std::wstring& text, ULONGLONG& length);
    static bool IsChunked(const std::wstring& text);

    DWORD m_deadlineMs;
    ULONGLONG m_end;
    size_t m_maxBody;
    // Where and when the waits were last bounded.
    mutable HINTERNET m_boundHandle = nullptr;
    mutable ULONGLONG m_boundAt = 0;
};

// Runs `exchange` (the sending, the waits for the answer and every read of one request) on a thread of
// its own and waits for it until `policy`'s deadline plus kExchangeGraceMs. WinHTTP's time-outs bound each
// wait, not a peer that keeps sending one byte a while (a TLS handshake, the headers, a chunk-size line),
// and a synchronous WinHTTP call cannot be interrupted from outside on every platform (closing its handle
// from another thread does not end it under Wine): so the caller stops waiting at the deadline instead.
// An exchange left behind keeps its module loaded, owns whatever `exchange` holds and is logged when left
// and when it ends; `client` names it in those lines (a literal). The caller must not share anything with
// `exchange` that it does not own through it.
ExchangeEnd RunExchangeWithin(const HttpsRequestPolicy& policy, std::function<void()> exchange,
                              const wchar_t* client,
                              const std::shared_ptr<ExchangePool>& pool = ExchangePool::Process());

} // namespace Tessel
