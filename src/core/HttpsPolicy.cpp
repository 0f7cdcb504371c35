// The deadline arithmetic of the HTTPS request policy, the framing's number parsing, and the exchanges
// run on threads of their own.
#include "core/HttpsPolicy.h"

#include "core/FailureReport.h"
#include "core/UniqueHandle.h"
#include "core/WorkerThread.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Tessel
{

// Keeps an HTTPS request within a time limit and parses the header values that frame its body. The
// end tick is fixed at construction, a deadline of 0 counting as 1 ms, and RemainingMs measures
// against it. RunExchangeWithin runs the exchange on a detached thread and waits for the remaining
// time plus a grace period. An exchange that is still running then is left behind and counted in
// the pool until it ends, and a full pool refuses new requests.
HttpsRequestPolicy::HttpsRequestPolicy(DWORD deadlineMs, size_t maxBodyBytes)
    : m_deadlineMs(deadlineMs == 0 ? 1 : deadlineMs), m_end(::GetTickCount64() + m_deadlineMs),
      m_maxBody(maxBodyBytes)
{
}

DWORD HttpsRequestPolicy::RemainingMs() const
{
    const ULONGLONG now = ::GetTickCount64();
    // The comparison comes first because the unsigned subtraction would wrap to a huge wait once
    // the end has passed.
    return now >= m_end ? 0 : static_cast<DWORD>(m_end - now);
}

bool HttpsRequestPolicy::ParseLength(const std::wstring& text, ULONGLONG& length)
{
    const size_t first = text.find_first_not_of(L" \t");
    const size_t last = text.find_last_not_of(L" \t");
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
    // cannot overflow. Leading zeros count towards the limit.
    if (first == std::wstring::npos || last - first + 1 > 19)
    {
        return false; // empty, or beyond any body a client would take
    }
    ULONGLONG value = 0;
    for (size_t i = first; i <= last; ++i)
    {
        if (text[i] < L'0' || text[i] > L'9')
        {
            return false;
        }
        value = value * 10 + static_cast<ULONGLONG>(text[i] - L'0');
    }
    length = value;
    return true;
}

// Accepts the one word in any ASCII case with blanks around it, whatever the locale: " Chunked "
// passes, while "gzip, chunked" fails on its length.
bool HttpsRequestPolicy::IsChunked(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t");
    const size_t last = text.find_last_not_of(L" \t");
    if (first == std::wstring::npos || last - first + 1 != 7)
    {
        return false;
    }
    static const wchar_t kChunked[] = L"chunked";
    for (size_t i = 0; i < 7; ++i)
    {
        wchar_t c = text[first + i];
        if (c >= L'A' && c <= L'Z')
        {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != kChunked[i])
        {
            return false;
        }
    }
    return true;
}

namespace
{
// What the caller and the exchange's thread share: whichever lets go last frees it.
struct ExchangeState
{
    // Guards both flags, so the two sides agree on one outcome: either the caller sees finished or
    // the thread sees abandoned.
    std::mutex lock;
    bool finished = false;
    bool abandoned = false;
    unique_handle done;
};
} // namespace

const std::shared_ptr<ExchangePool>& ExchangePool::Process()
{
    // The pointer is never deleted, so static destruction at exit does not take the pool away from
    // threads that are still running.
    static const auto* pool = new std::shared_ptr<ExchangePool>(std::make_shared<ExchangePool>());
    return *pool;
}

ExchangeEnd RunExchangeWithin(const HttpsRequestPolicy& policy, std::function<void()> exchange,
                              const wchar_t* client, const std::shared_ptr<ExchangePool>& pool)
{
    if (pool->Full())
    {
        OV_REPORT(OV_LOG_ERROR,
                  L"%s: request refused, %u earlier requests left behind at their deadline have not ended",
                  client, static_cast<unsigned>(pool->LeftBehind()));
        return ExchangeEnd::TooManyLeftBehind;
    }
    // Read now: once started, the exchange may end and free what holds `policy` at any moment.
    const DWORD deadlineMs = policy.DeadlineMs();
    // The grace period lets an exchange that watches its own deadline end by itself; even with 0
    // ms remaining the wait lasts that long.
    const DWORD waitMs = policy.RemainingMs() + kExchangeGraceMs;
    std::shared_ptr<ExchangeState> state;
    try
    {
        state = std::make_shared<ExchangeState>();
    }
    catch (const std::bad_alloc&)
    {
        return ExchangeEnd::NoThread;
    }
    state->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->done)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s: no event for the request (%lu)", client,
                  static_cast<unsigned long>(::GetLastError()));
        return ExchangeEnd::NoThread;
    }
    // The thread holds its own references to state and pool, but only the pointer of client. That
    // text must outlive the thread, which may run on after this function returns.
    const bool started = WorkerThread::RunDetached(
        [state, pool, exchange = std::move(exchange), client]() mutable
        {
            try
            {
                exchange();
            }
            catch (...)
            {
                // An exception leaving a thread would end the process. Caught here, it still lets
                // the code below mark the exchange as finished.
                OV_REPORT(OV_LOG_ERROR, L"%s: the request ended with an exception", client);
            }
            exchange = nullptr; // what it holds (handles, buffers) goes before the caller may hear of it
            std::lock_guard<std::mutex> hold(state->lock);
            state->finished = true;
            ::SetEvent(state->done.get());
            if (state->abandoned)
            {
                const size_t left = pool->Ended();
                OV_REPORT(OV_LOG_WARNING,
                          L"%s: a request left behind at its deadline has ended (%u still left)", client,
                          static_cast<unsigned>(left));
            }
        },
        L"HTTPS exchange");
    if (!started)
    {
        return ExchangeEnd::NoThread;
    }
    ::WaitForSingleObject(state->done.get(), waitMs);
    // The flag decides, not the wait's result: an exchange that ends between the timeout and this
    // lock still counts as finished.
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->finished)
    {
        return ExchangeEnd::Finished;
    }
    state->abandoned = true;
    // Counted while the lock is held, so the thread cannot see abandoned and call Ended before
    // Leave has run.
    const size_t left = pool->Leave();
    OV_REPORT(
        OV_LOG_ERROR,
        L"%s: the request passed its deadline of %lu ms inside a WinHTTP call; it is left behind and ends "
        L"on its own (%u left behind now)",
        client, static_cast<unsigned long>(deadlineMs), static_cast<unsigned>(left));
    return ExchangeEnd::DeadlinePassed;
}

} // namespace Tessel
