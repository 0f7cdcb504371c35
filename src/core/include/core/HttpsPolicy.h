// The rules every HTTPS request of the suite follows, whichever client sends it: WinHTTP follows no
// redirect on its own, one deadline bounds the whole exchange, and a response body has a cap.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstddef>

namespace Tessel
{

// The most a response body may hold.
constexpr size_t kMaxHttpsBodyBytes = size_t{8} << 20;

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
};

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
    // nothing (headers, tokens, body) ever goes to an address the caller did not give. False, with the
    // last error set, when it cannot be turned off: the request must not be sent then.
    template <class Api> bool Prepare(Api& api, HINTERNET request) const
    {
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        DWORD disable = WINHTTP_DISABLE_REDIRECTS;
        return api.SetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never)) &&
               api.SetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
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
    DWORD m_deadlineMs;
    ULONGLONG m_end;
    size_t m_maxBody;
    // Where and when the waits were last bounded.
    mutable HINTERNET m_boundHandle = nullptr;
    mutable ULONGLONG m_boundAt = 0;
};

} // namespace Tessel
