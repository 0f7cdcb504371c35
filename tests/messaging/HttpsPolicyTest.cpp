// The HTTPS request policy that the messaging client and Skycall share, against a WinHTTP double: redirects
// turned off before anything is sent, every wait bounded by what is left of one deadline, the body and
// header caps, the body's framing, and the exchanges left behind at their deadline.
#include "core/HttpsPolicy.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace
{
// Records the options and time-outs the policy sets; can refuse an option.
struct RecordingWinHttp
{
    // Keyed by option, so a repeated set keeps the last value. Reading an option that was not set
    // yields 0, which fails a comparison with a nonzero expected value.
    std::map<DWORD, DWORD> options;
    // One entry per SetTimeouts call, so its size tells how often a bound was applied and its last
    // entry which bound stands.
    std::vector<int> receiveTimeouts;
    DWORD refused = 0;

    BOOL SetOption(HINTERNET, DWORD option, LPVOID buffer, DWORD length)
    {
        // A refused option and a value that is not DWORD-sized fail the same way: nothing is
        // recorded and the caller sees FALSE with a last error set.
        if (option == refused || length != sizeof(DWORD))
        {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        options[option] = *static_cast<DWORD*>(buffer);
        return TRUE;
    }
    BOOL SetTimeouts(HINTERNET, int resolve, int connect, int send, int receive)
    {
        // The four phases must share one bound. With that checked here, keeping the receive value
        // alone stands for all of them.
        EXPECT_EQ(resolve, receive);
        EXPECT_EQ(connect, receive);
        EXPECT_EQ(send, receive);
        receiveTimeouts.push_back(receive);
        return TRUE;
    }
};

// Answers header queries from a raw header text and a list of header lines, as WinHTTP does.
struct HeaderWinHttp
{
    std::wstring raw;
    std::vector<std::pair<DWORD, std::wstring>> lines; // query level, value
    int rawCopies = 0;                                 // queries that were given a buffer for the raw text

    // Follows WinHTTP's two-step protocol: a call without a buffer fails with the size needed, and
    // a second call with a large enough buffer gets the text.
    BOOL QueryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD size, LPDWORD index)
    {
        if (level == WINHTTP_QUERY_RAW_HEADERS_CRLF)
        {
            return Copy(raw, buffer, size, buffer != nullptr ? &rawCopies : nullptr);
        }
        // Counts only lines of the asked level, since the level test short-circuits the increment.
        // With lengths "5" and "33", index 0 gives "5" and becomes 1, the next call gives "33",
        // and a third finds no header.
        DWORD seen = 0;
        for (const auto& line : lines)
        {
            if (line.first == level && seen++ == (index ? *index : 0))
            {
                // A failed copy leaves the index where it was, so a caller that only asked for the
                // size can retry and get the same line.
                if (!Copy(line.second, buffer, size, nullptr))
                {
                    return FALSE;
                }
                if (index)
                {
                    ++*index;
                }
                return TRUE;
            }
        }
        ::SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
        return FALSE;
    }

private:
    // Sizes are in bytes and asymmetric, as in WinHTTP: a failure reports room for the terminator,
    // a success leaves it out. For "100" with two-byte characters that is 8 bytes needed, then 6
    // reported.
    static BOOL Copy(const std::wstring& text, LPVOID buffer, LPDWORD size, int* copies)
    {
        const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
        if (buffer == nullptr || *size < bytes)
        {
            *size = bytes;
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        // Reached only once the buffer has proved large enough, so size queries and calls with too
        // small a buffer do not count as copies.
        if (copies)
        {
            ++*copies;
        }
        memcpy(buffer, text.c_str(), bytes);
        *size = bytes - sizeof(wchar_t);
        return TRUE;
    }
};

// Makes a distinct fake handle from a number. The doubles ignore the handle, but BeforeWait tells
// one from another, so the number matters there.
HINTERNET Handle(uintptr_t n)
{
    return reinterpret_cast<HINTERNET>(n);
}
} // namespace

// Prepare has to set its options before a request goes out, and its result tells the caller
// whether sending is allowed.
TEST(HttpsPolicy, RedirectsAreTurnedOffOrTheRequestIsNotSent)
{
    const Tessel::HttpsRequestPolicy policy(1000);
    RecordingWinHttp api;
    ASSERT_TRUE(policy.Prepare(api, Handle(1)));
    EXPECT_EQ(api.options[WINHTTP_OPTION_REDIRECT_POLICY],
              static_cast<DWORD>(WINHTTP_OPTION_REDIRECT_POLICY_NEVER));
    EXPECT_EQ(api.options[WINHTTP_OPTION_DISABLE_FEATURE],
              static_cast<DWORD>(WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE));
    EXPECT_EQ(api.options[WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE], Tessel::kMaxHttpsHeaderChars);
    // Each of the two redirect options is refused in turn with a new double. One refusal must fail
    // Prepare even though the other option could be set.
    for (DWORD option : {DWORD{WINHTTP_OPTION_REDIRECT_POLICY}, DWORD{WINHTTP_OPTION_DISABLE_FEATURE}})
    {
        RecordingWinHttp refusing;
        refusing.refused = option;
        EXPECT_FALSE(policy.Prepare(refusing, Handle(1))) << option;
    }
    // Both ends of the 3xx range are covered, and 304 counts as a redirect here although
    // QueryFraming sees it as a response without a body. The next loop takes the neighbours 299
    // and 400.
    for (DWORD status : {300u, 301u, 302u, 303u, 304u, 307u, 308u, 399u})
    {
        EXPECT_TRUE(Tessel::HttpsRequestPolicy::IsRedirect(status)) << status;
    }
    for (DWORD status : {200u, 204u, 299u, 400u, 500u})
    {
        EXPECT_FALSE(Tessel::HttpsRequestPolicy::IsRedirect(status)) << status;
    }
}

// Runs on the real clock, so the checks are upper limits and minimum counts where a slow machine
// could shift the exact numbers.
TEST(HttpsPolicy, EveryWaitIsBoundedByWhatIsLeftOfOneDeadline)
{
    const Tessel::HttpsRequestPolicy policy(3000);
    RecordingWinHttp api;
    ASSERT_TRUE(policy.BeforeWait(api, Handle(1)));
    ASSERT_EQ(api.receiveTimeouts.size(), 1u);
    EXPECT_LE(api.receiveTimeouts[0], 3000);
    EXPECT_GT(api.receiveTimeouts[0], 0);
    // The wait for the response has an option of its own beside the four time-outs, and it must
    // carry the same bound or that wait could outlast the deadline.
    EXPECT_EQ(api.options[WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT],
              static_cast<DWORD>(api.receiveTimeouts[0]));
    // Within the re-apply interval the bound stands; after it, a smaller one is set.
    ASSERT_TRUE(policy.BeforeWait(api, Handle(1)));
    ::Sleep(static_cast<DWORD>(Tessel::HttpsRequestPolicy::kReapplyMs) + 150);
    ASSERT_TRUE(policy.BeforeWait(api, Handle(1)));
    // At least two rather than exactly two: if the machine stalls between the first two calls, the
    // second may already re-apply the bound.
    ASSERT_GE(api.receiveTimeouts.size(), 2u);
    // The sleep alone used up more than 150 ms of the 3000, so the newest bound can be at most
    // 2850.
    EXPECT_LE(api.receiveTimeouts.back(), 3000 - 150);
    // Another handle gets its own bound at once.
    const size_t before = api.receiveTimeouts.size();
    // The interval is kept per handle. If it were shared, a new handle opened shortly after
    // another would wait with no bound from this policy.
    ASSERT_TRUE(policy.BeforeWait(api, Handle(2)));
    EXPECT_EQ(api.receiveTimeouts.size(), before + 1);
    // Past the deadline nothing waits any more: the step fails as a time-out.
    for (int i = 0; i < 100 && policy.RemainingMs() != 0; ++i)
    {
        ::Sleep(100);
    }
    ASSERT_EQ(policy.RemainingMs(), 0u);
    ::SetLastError(0);
    // The last error was cleared just before, so the time-out code checked next must come from
    // this call. A handle not used before shows that the refusal depends on the deadline alone.
    EXPECT_FALSE(policy.BeforeWait(api, Handle(3)));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
}

// BodyFits takes the bytes already held and the bytes about to be added, and answers before they
// are stored. The cap itself still fits: 99 + 1 passes, 100 + 1 does not.
TEST(HttpsPolicy, TheBodyCapHoldsAtItsEdgeWithoutOverflow)
{
    const Tessel::HttpsRequestPolicy policy(1000, 100);
    EXPECT_TRUE(policy.BodyFits(0, 100));
    EXPECT_TRUE(policy.BodyFits(99, 1));
    EXPECT_FALSE(policy.BodyFits(100, 1));
    EXPECT_FALSE(policy.BodyFits(0, 101));
    // Adding first would wrap: 50 plus the largest size_t is 49, which looks as if it fits under
    // 100. The check must therefore compare without forming that sum.
    EXPECT_FALSE(policy.BodyFits(50, static_cast<size_t>(-1)));
    // Without a second argument the cap is 8 MiB, that is 8388608 bytes.
    EXPECT_EQ(Tessel::HttpsRequestPolicy(1000).MaxBodyBytes(), size_t{8} << 20);
}

// The cap is inclusive: exactly kMaxHttpsHeaderChars is read, one more is an overflow. The last
// case, 33554432 characters, is far past it.
TEST(HttpsPolicy, HeadersPastTheCapAreNeverCopied)
{
    struct Case
    {
        size_t chars;
        DWORD result;
    } cases[] = {
        {100, ERROR_SUCCESS},
        {Tessel::kMaxHttpsHeaderChars, ERROR_SUCCESS},
        {Tessel::kMaxHttpsHeaderChars + 1, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
        {size_t{32} << 20, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
    };
    for (const Case& c : cases)
    {
        HeaderWinHttp api;
        api.raw.assign(c.chars, L'h');
        // Starts non-empty so that a refusal must be seen to clear the output; otherwise a caller
        // could go on with headers of an earlier response.
        std::wstring text = L"stale";
        EXPECT_EQ(Tessel::HttpsRequestPolicy::QueryRawHeaders(api, Handle(1), text), c.result) << c.chars;
        if (c.result == ERROR_SUCCESS)
        {
            EXPECT_EQ(text, api.raw) << c.chars;
        }
        else
        {
            EXPECT_TRUE(text.empty()) << c.chars;
            // No copy at all means the size was judged from the query without a buffer, before the
            // text was fetched.
            EXPECT_EQ(api.rawCopies, 0) << c.chars;
        }
    }
}

// Each case goes from header lines and status to a framing, and from there to the body sizes it
// accepts. Repeated lengths pass only if they agree, a length beside a coding is Broken, and a 204
// is NoBody even when it announces 12 bytes.
TEST(HttpsPolicy, TheBodyMustMatchItsFraming)
{
    using Kind = Tessel::BodyFraming::Kind;
    const DWORD length = WINHTTP_QUERY_CONTENT_LENGTH;
    const DWORD coding = WINHTTP_QUERY_TRANSFER_ENCODING;
    struct Case
    {
        const char* name;
        DWORD status;
        std::vector<std::pair<DWORD, std::wstring>> lines;
        Kind kind;
        // Compared only for Kind::Length; the other kinds carry 0 as a filler.
        ULONGLONG announced;
    } cases[] = {
        {"length", 200, {{length, L"100"}}, Kind::Length, 100},
        {"length_spaces", 200, {{length, L" 7 "}}, Kind::Length, 7},
        {"same_length_twice", 200, {{length, L"5"}, {length, L"5"}}, Kind::Length, 5},
        {"lengths_disagree", 200, {{length, L"5"}, {length, L"33"}}, Kind::Broken, 0},
        {"length_not_a_number", 200, {{length, L"5x"}}, Kind::Broken, 0},
        {"length_negative", 200, {{length, L"-1"}}, Kind::Broken, 0},
        {"length_empty", 200, {{length, L""}}, Kind::Broken, 0},
        {"length_past_any_body", 200, {{length, L"99999999999999999999"}}, Kind::Broken, 0},
        {"length_too_long_to_read", 200, {{length, std::wstring(200, L'1')}}, Kind::Broken, 0},
        {"chunked", 200, {{coding, L"chunked"}}, Kind::Chunked, 0},
        {"chunked_case", 200, {{coding, L" Chunked"}}, Kind::Chunked, 0},
        {"gzip_chunked", 200, {{coding, L"gzip, chunked"}}, Kind::Broken, 0},
        {"two_codings", 200, {{coding, L"chunked"}, {coding, L"chunked"}}, Kind::Broken, 0},
        {"chunked_and_length", 200, {{length, L"3"}, {coding, L"chunked"}}, Kind::Broken, 0},
        {"neither", 200, {}, Kind::UntilClose, 0},
        {"no_content", 204, {{length, L"12"}}, Kind::NoBody, 0},
        {"not_modified", 304, {}, Kind::NoBody, 0},
    };
    for (const Case& c : cases)
    {
        HeaderWinHttp api;
        api.lines = c.lines;
        const Tessel::BodyFraming framing =
            Tessel::HttpsRequestPolicy::QueryFraming(api, Handle(1), c.status);
        EXPECT_EQ(framing.kind, c.kind) << c.name;
        if (c.kind == Kind::Length)
        {
            EXPECT_EQ(framing.length, c.announced) << c.name;
            EXPECT_TRUE(Tessel::HttpsRequestPolicy::BodyMatches(framing, c.announced)) << c.name;
            // An announced length matches exactly: for 100, both 101 and 99 bytes fail, so neither
            // a cut body nor surplus data passes as complete.
            EXPECT_FALSE(Tessel::HttpsRequestPolicy::BodyMatches(framing, c.announced + 1)) << c.name;
            // The value is unsigned, so subtracting 1 from an announced 0 would wrap to a huge
            // number.
            if (c.announced > 0)
            {
                EXPECT_FALSE(Tessel::HttpsRequestPolicy::BodyMatches(framing, c.announced - 1)) << c.name;
            }
        }
        if (c.kind == Kind::Broken)
        {
            EXPECT_STRNE(framing.why, L"") << c.name;
            // Broken framing rejects even an empty body, so a caller cannot take such a response
            // as complete by reading nothing.
            EXPECT_FALSE(Tessel::HttpsRequestPolicy::BodyMatches(framing, 0)) << c.name;
        }
        if (c.kind == Kind::NoBody)
        {
            EXPECT_FALSE(Tessel::HttpsRequestPolicy::BodyMatches(framing, 1)) << c.name;
        }
    }
}

// RunExchangeWithin returns at the deadline while the work goes on, and the pool counts that work
// until it ends. The test fills the pool, sees a refusal, frees it and runs one more.
TEST(HttpsPolicy, ExchangesLeftBehindAreBoundedAndEachEndsOnItsOwn)
{
    // A pool of its own: the clients' requests elsewhere in this program use the process's.
    const auto pool = std::make_shared<Tessel::ExchangePool>(2);
    // Manual-reset, so a single SetEvent releases both waiting exchanges and stays set for one
    // that reaches the wait late.
    Tessel::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(release);
    const HANDLE event = release.get();
    std::atomic<int> ran{0};
    std::atomic<int> ended{0};
    // The counters are captured by reference and the event as a raw handle, so all three must
    // outlive every run. The later wait for LeftBehind to reach 0 keeps the test from returning
    // before that.
    const auto stuck = [&ran, &ended, event]
    {
        ++ran;
        ::WaitForSingleObject(event, 60000); // a WinHTTP call that does not end by itself
        ++ended;
    };
    for (int i = 0; i < 2; ++i)
    {
        const Tessel::HttpsRequestPolicy policy(50);
        EXPECT_EQ(Tessel::RunExchangeWithin(policy, stuck, L"test", pool),
                  Tessel::ExchangeEnd::DeadlinePassed);
    }
    EXPECT_EQ(pool->LeftBehind(), 2u);
    // Full: the next is refused without being run.
    const Tessel::HttpsRequestPolicy policy(50);
    EXPECT_EQ(Tessel::RunExchangeWithin(policy, stuck, L"test", pool),
              Tessel::ExchangeEnd::TooManyLeftBehind);
    // Work may start only after its 50 ms deadline has passed, so the count is polled for up to
    // about 10 seconds. It must stop at 2, since the refused third does not run.
    for (int wait = 0; wait < 1000 && ran.load() < 2; ++wait)
    {
        ::Sleep(10);
    }
    EXPECT_EQ(ran.load(), 2);
    // Once they end, the pool takes requests again, and one that ends in time is no one left behind.
    ::SetEvent(event);
    for (int wait = 0; wait < 1000 && pool->LeftBehind() != 0; ++wait)
    {
        ::Sleep(10);
    }
    EXPECT_EQ(pool->LeftBehind(), 0u);
    EXPECT_EQ(ended.load(), 2);
    bool done = false;
    const Tessel::HttpsRequestPolicy fresh(10000);
    EXPECT_EQ(Tessel::RunExchangeWithin(
                  fresh, [&done] { done = true; }, L"test", pool),
              Tessel::ExchangeEnd::Finished);
    // A plain bool is enough only because Finished is returned after the work has ended; there is
    // then no other thread writing to it.
    EXPECT_TRUE(done);
    EXPECT_EQ(pool->LeftBehind(), 0u);
}
