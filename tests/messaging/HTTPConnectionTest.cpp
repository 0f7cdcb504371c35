// The HTTP connection over a WinHTTP double: state codes, the resend cap, the body cap and pieces, header
// rules, and no handle left open on any road.
#include "Common/WinHTTPSystemAPI.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/HTTPConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

using Messaging::HTTPConnection;
using Messaging::HTTPRequest;
using Messaging::HTTPResponse;

namespace
{
// A WinHTTP that answers from a script and counts its handles.
class FakeWinHTTP : public Kestro::WinHTTPSystemAPI
{
public:
    // Script.
    bool failOpen = false;
    // Zero lets Connect succeed; another value becomes the last error of a failed Connect.
    DWORD connectError = 0;
    bool failOpenRequest = false;
    bool failAddHeaders = false;
    std::deque<DWORD> sendErrors; // one per send; 0 succeeds; empty: success
    bool failReceive = false;
    bool failStatus = false;
    DWORD status = 200;
    std::wstring rawHeaders = L"HTTP/1.1 200 OK\r\nx-pmqcache: 0a1b\r\n\r\n";
    std::deque<std::string> pieces; // the body as the server sends it
    // Reads are counted by the length of readSizes, so a test must clear that list before it sets
    // this flag.
    bool failReadAfterFirst = false;
    bool failClose = false;

    // What happened.
    std::set<HINTERNET> open;
    int sends = 0;
    std::wstring verb, objectName, version, headers;
    DWORD openFlags = 0;
    INTERNET_PORT port = 0;
    // The receive time-out last set; -1 means that SetTimeouts was not called.
    int timeoutMs = -1;
    DWORD responseTimeoutMs = 0;
    std::vector<DWORD> readSizes;

    HINTERNET Open(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) override { return failOpen ? nullptr : New(); }
    HINTERNET Connect(HINTERNET, LPCWSTR, INTERNET_PORT p, DWORD) override
    {
        port = p;
        if (connectError != 0)
        {
            ::SetLastError(connectError);
            return nullptr;
        }
        return New();
    }
    HINTERNET OpenRequest(HINTERNET, LPCWSTR v, LPCWSTR o, LPCWSTR ver, LPCWSTR, LPCWSTR*,
                          DWORD flags) override
    {
        verb = v;
        objectName = o;
        version = ver;
        openFlags = flags;
        return failOpenRequest ? nullptr : New();
    }
    BOOL SendRequest(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR) override
    {
        ++sends;
        if (sendErrors.empty())
        {
            return TRUE;
        }
        // Takes one result from the script for each send and sets it as the last error, even when
        // it is 0. Once the script is used up, sends succeed.
        const DWORD error = sendErrors.front();
        sendErrors.pop_front();
        ::SetLastError(error);
        return error == 0;
    }
    BOOL ReceiveResponse(HINTERNET, LPVOID) override { return Fail(failReceive, ERROR_WINHTTP_TIMEOUT); }
    BOOL AddRequestHeaders(HINTERNET, LPCWSTR h, DWORD, DWORD) override
    {
        headers = h;
        return Fail(failAddHeaders, ERROR_INVALID_PARAMETER);
    }
    BOOL QueryHeaders(HINTERNET, DWORD level, LPCWSTR, LPVOID buffer, LPDWORD size, LPDWORD) override
    {
        // The flag that asks for a number is masked out before comparing, since it is combined
        // with the query's code. The status is written as a DWORD.
        if ((level & ~WINHTTP_QUERY_FLAG_NUMBER) == WINHTTP_QUERY_STATUS_CODE)
        {
            if (failStatus)
            {
                return Fail(true, ERROR_WINHTTP_HEADER_NOT_FOUND);
            }
            *static_cast<DWORD*>(buffer) = status;
            return TRUE;
        }
        if (level == WINHTTP_QUERY_CONTENT_LENGTH || level == WINHTTP_QUERY_TRANSFER_ENCODING)
        {
            return Fail(true, ERROR_WINHTTP_HEADER_NOT_FOUND); // the body ends with the connection
        }
        // Follows WinHTTP's two-step size query: the size asked for includes the terminating null,
        // the size returned on success does not. Ten characters need 22 bytes and report 20.
        const DWORD bytes = static_cast<DWORD>((rawHeaders.size() + 1) * sizeof(wchar_t));
        if (buffer == nullptr || *size < bytes)
        {
            *size = bytes;
            return Fail(true, ERROR_INSUFFICIENT_BUFFER);
        }
        memcpy(buffer, rawHeaders.c_str(), bytes);
        *size = bytes - sizeof(wchar_t);
        return TRUE;
    }
    // Offers one piece at a time, and 0 ends the body. An empty piece in the script would
    // therefore end it early.
    BOOL QueryDataAvailable(HINTERNET, LPDWORD available) override
    {
        *available = pieces.empty() ? 0 : static_cast<DWORD>(pieces.front().size());
        return TRUE;
    }
    BOOL ReadData(HINTERNET, LPVOID buffer, DWORD toRead, LPDWORD read) override
    {
        readSizes.push_back(toRead);
        if (failReadAfterFirst && readSizes.size() > 1)
        {
            return Fail(true, ERROR_WINHTTP_CONNECTION_ERROR);
        }
        // Needs a piece to be left, so the caller must have seen a size above 0 from
        // QueryDataAvailable first.
        std::string& piece = pieces.front();
        // A piece larger than the buffer is served over several reads: 1500 bytes with room for
        // 1024 give 1024 and then 476.
        const DWORD n = std::min<DWORD>(toRead, static_cast<DWORD>(piece.size()));
        memcpy(buffer, piece.data(), n);
        piece.erase(0, n);
        if (piece.empty())
        {
            pieces.pop_front();
        }
        *read = n;
        return TRUE;
    }
    BOOL CloseHandle(HINTERNET h) override
    {
        // The handle stays in the open set, so a later close of the same handle can still succeed.
        if (failClose)
        {
            return Fail(true, ERROR_INVALID_HANDLE);
        }
        // Erasing gives 0 for a handle that is unknown or already closed, so a double close fails
        // the test here.
        EXPECT_EQ(open.erase(h), 1u) << "closed a handle that was not open";
        return TRUE;
    }
    BOOL SetTimeouts(HINTERNET, int, int, int, int receive) override
    {
        timeoutMs = receive;
        return TRUE;
    }
    BOOL SetOption(HINTERNET h, DWORD option, LPVOID buffer, DWORD) override
    {
        EXPECT_EQ(open.count(h), 1u);
        if (option == WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT)
        {
            responseTimeoutMs = *static_cast<DWORD*>(buffer);
        }
        return TRUE;
    }

private:
    HINTERNET New()
    {
        // Handles are just rising numbers, so they are distinct and not null, and they must not be
        // dereferenced.
        HINTERNET h = reinterpret_cast<HINTERNET>(++m_next);
        open.insert(h);
        return h;
    }
    // Sets the last error only on failure and otherwise leaves it alone, as callers read it only
    // after a FALSE.
    static BOOL Fail(bool fail, DWORD error)
    {
        if (fail)
        {
            ::SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    uintptr_t m_next = 0x1000;
};

class HttpFake : public ovtest::XjpTest
{
protected:
    // Shared with the connection, so a test can change the script between calls and read the
    // records afterwards.
    std::shared_ptr<FakeWinHTTP> api = std::make_shared<FakeWinHTTP>();
};
} // namespace

TEST_F(HttpFake, ConnectionStateCodes)
{
    {
        // Without an API object there is nothing to call, so Connect must report 1 instead of
        // using the null pointer.
        HTTPConnection none(nullptr);
        EXPECT_EQ(none.Connect(L"host", 80, false), 1u);
    }
    HTTPConnection c(api);
    HTTPRequest get(L"get", L"/");
    HTTPResponse response;
    // State 4 answers a request or a disconnect made without a connection.
    EXPECT_EQ(c.Request(get, response), 4u);
    EXPECT_EQ(c.Disconnect(), 4u);
    // Port 0 and an unknown scheme are turned down before a handle is opened, as the empty set
    // below shows.
    EXPECT_EQ(c.Connect(L"host", 0, true), 7u);
    EXPECT_EQ(c.ConnectWithScheme(L"host", 2), 5u);
    EXPECT_TRUE(api->open.empty());

    // A malformed host gets its own code, 8; other failures to connect, such as an unresolved
    // name, share 9.
    api->connectError = ERROR_WINHTTP_INVALID_URL;
    EXPECT_EQ(c.Connect(L"bad host", 443, true), 8u);
    api->connectError = ERROR_WINHTTP_NAME_NOT_RESOLVED;
    EXPECT_EQ(c.Connect(L"host", 443, true), 9u);
    EXPECT_TRUE(api->open.empty()); // the session was closed again
    api->connectError = 0;
    api->failOpen = true;
    EXPECT_EQ(c.Connect(L"host", 443, true), 9u);
    api->failOpen = false;
    EXPECT_FALSE(c.IsConnected());

    // Scheme 1 means secure with port 443 and scheme 0 means plain with port 80, unless a port is
    // passed as well.
    EXPECT_EQ(c.ConnectWithScheme(L"host", 1), 0u);
    EXPECT_TRUE(c.IsConnected());
    EXPECT_TRUE(c.IsSecure());
    EXPECT_EQ(c.GetPort(), 443);
    EXPECT_EQ(api->timeoutMs, 30000); // the policy's default time-out, not WinHTTP's
    // A second Connect is refused with 3 and must leave the host and the two open handles, session
    // and connection, as they were.
    EXPECT_EQ(c.Connect(L"other", 80, false), 3u);
    EXPECT_EQ(c.GetHost(), L"host");
    EXPECT_EQ(api->open.size(), 2u);
    EXPECT_EQ(c.Disconnect(), 0u);
    EXPECT_TRUE(api->open.empty());
    EXPECT_EQ(c.ConnectWithScheme(L"host", 0), 0u);
    EXPECT_EQ(c.GetPort(), 80);
    c.Disconnect();
    // The URL's own port wins over the scheme's.
    EXPECT_EQ(c.ConnectWithScheme(L"host", 1, 8443), 0u);
    EXPECT_EQ(api->port, 8443);
    // When closing fails the connection still counts as connected, so that Disconnect can be tried
    // again once closing works.
    api->failClose = true;
    EXPECT_EQ(c.Disconnect(), 10u);
    EXPECT_TRUE(c.IsConnected());
    api->failClose = false;
    EXPECT_EQ(c.Disconnect(), 0u);
}

// Covers what a request record normalises and refuses, and then what reaches WinHTTP when it is
// sent.
TEST_F(HttpFake, RequestRecordAndSetUp)
{
    HTTPRequest r(L"get", L"/Messages/From-Event?Event_Code=AB");
    EXPECT_EQ(r.verb, L"GET");
    // The whole object name is lowered, including the query, so values in it lose their case too.
    EXPECT_EQ(r.objectName, L"/messages/from-event?event_code=ab");
    EXPECT_TRUE(r.AddHeader(L"X-A", L"1"));
    // The same name replaces the earlier value, which leaves one header in the block.
    EXPECT_TRUE(r.AddHeader(L"X-A", L"2"));
    EXPECT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.GetHeaderBlock(), L"X-A:2\r\n");
    // Line breaks would start headers of the caller's choosing.
    EXPECT_FALSE(r.AddHeader(L"X-B", L"v\r\nInjected: 1"));
    EXPECT_FALSE(r.AddHeader(L"X-B\n", L"v"));
    EXPECT_FALSE(r.AddHeader(L"X:B", L"v"));
    EXPECT_FALSE(r.AddHeader(L"", L"v"));
    EXPECT_EQ(r.headers.size(), 1u);

    HTTPConnection c(api);
    ASSERT_EQ(c.Connect(L"host", 443, false), 0u);
    HTTPResponse response;
    ASSERT_EQ(c.Request(r, response), 0u);
    EXPECT_EQ(api->openFlags, static_cast<DWORD>(WINHTTP_FLAG_SECURE)); // port 443 is secure
    EXPECT_EQ(api->version, L"HTTP/1.1");
    EXPECT_EQ(api->headers, L"X-A:2\r\n");
    // Waiting for the answer is bounded too, by what is left of the request's 30 s.
    EXPECT_LE(api->responseTimeoutMs, 30000u);
    // The lower bound leaves 5 seconds for the test's own running time while still showing that
    // nearly the full time is passed on.
    EXPECT_GT(api->responseTimeoutMs, 25000u);

    HTTPRequest zero(L"GET", L"/");
    zero.majorVersion = 0;
    // Taken while connected and between requests, so it holds just the session and the connection.
    // The failures below must bring the count back to it.
    const size_t before = api->open.size();
    EXPECT_EQ(c.Request(zero, response), 6u);
    HTTPRequest smuggled(L"GET", L"/");
    smuggled.headers[L"X-Bad"] = L"a\r\nb: c"; // written past AddHeader
    EXPECT_EQ(c.Request(smuggled, response), 1u);
    api->failOpenRequest = true;
    EXPECT_EQ(c.Request(r, response), 1u);
    api->failOpenRequest = false;
    api->failAddHeaders = true;
    EXPECT_EQ(c.Request(r, response), 1u);
    EXPECT_EQ(api->open.size(), before); // no request handle outlives its call
}

TEST_F(HttpFake, ResendsAreCappedAndFailuresCloseTheRequest)
{
    HTTPConnection c(api);
    ASSERT_EQ(c.Connect(L"host", 8080, false), 0u);
    // The handles of the connection alone, used at the end to show that failed requests closed
    // their own.
    const size_t connected = api->open.size();
    HTTPRequest r(L"GET", L"/");
    HTTPResponse response;

    // Two resend answers followed by a success make three sends, and the caller sees only the
    // success.
    api->sendErrors = {ERROR_WINHTTP_RESEND_REQUEST, ERROR_WINHTTP_RESEND_REQUEST, 0};
    EXPECT_EQ(c.Request(r, response), 0u);
    EXPECT_EQ(api->sends, 3);
    EXPECT_EQ(api->openFlags, 0u);

    api->sends = 0;
    // More resend answers than the cap allows. The first send is not a resend, hence the 1 added
    // to the cap below.
    api->sendErrors.assign(10, ERROR_WINHTTP_RESEND_REQUEST);
    EXPECT_EQ(c.Request(r, response), 11u);
    EXPECT_EQ(api->sends, 1 + static_cast<int>(HTTPConnection::kMaxResends));
    auto reports = CallsOf(L"ReportEvent");
    // One report in total: the retries that ended well and the single steps up to the cap must not
    // report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ovtest::GetArgs(reports[0]).at(0).find(L"Failed to send request, http error: 12032"),
              std::wstring::npos);

    HTTPResponse untouched;
    // Replaces the resend answers left over from the capped request. This send uses up the script,
    // so the next two requests get past sending and fail at receiving and at the status.
    api->sendErrors = {ERROR_WINHTTP_CANNOT_CONNECT};
    EXPECT_EQ(c.Request(r, untouched), 11u);
    api->failReceive = true;
    EXPECT_EQ(c.Request(r, untouched), 12u);
    api->failReceive = false;
    api->failStatus = true;
    EXPECT_EQ(c.Request(r, untouched), 12u);
    api->failStatus = false;
    EXPECT_EQ(api->open.size(), connected);
    EXPECT_EQ(untouched.statusCode, 0); // no failed request filled the response
    EXPECT_EQ(untouched.headers, L"");
}

TEST_F(HttpFake, BodyPiecesCapAndCutShortBodies)
{
    HTTPConnection c(api);
    ASSERT_EQ(c.Connect(L"host", 443, true), 0u);
    HTTPRequest r(L"GET", L"/");
    HTTPResponse response;
    std::string body;
    // A repeating alphabet, so pieces that are lost, doubled or put in the wrong order change the
    // text.
    for (int i = 0; i < 3000; ++i)
    {
        body += static_cast<char>('a' + i % 26);
    }
    // Pieces of 1500, 1 and 1499 bytes: two are larger than a 1024-byte read and one is tiny, so
    // the body has to be joined across both kinds of border.
    api->pieces = {body.substr(0, 1500), body.substr(1500, 1), body.substr(1501)};
    ASSERT_EQ(c.Request(r, response), 0u);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), body);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.GetHeader(L"x-pmqcache"), L"0a1b");
    EXPECT_TRUE(std::all_of(api->readSizes.begin(), api->readSizes.end(), [](DWORD n) { return n <= 1024; }));

    // A body cut short by the connection is a failure, not a shorter answer.
    api->pieces = {body.substr(0, 1500), body.substr(1500)};
    // Resets the count that failReadAfterFirst relies on, so that the first read works and the
    // second one fails.
    api->readSizes.clear();
    api->failReadAfterFirst = true;
    HTTPResponse cut;
    EXPECT_EQ(c.Request(r, cut), 12u);
    EXPECT_TRUE(cut.body.empty());
    api->failReadAfterFirst = false;

    // Past the cap: refused, nothing stored.
    api->pieces.assign(HTTPConnection::kMaxBodyBytes / 4096 + 1, std::string(4096, 'x'));
    // The script now holds one 4096-byte piece more than fits into the cap, so the body is too
    // large by 4096 bytes at most.
    HTTPResponse big;
    EXPECT_EQ(c.Request(r, big), 13u);
    EXPECT_TRUE(big.body.empty());
    // The refused request stopped reading early, so the pieces left over must go before an empty
    // body can be tested.
    api->pieces.clear();
    api->status = 204;
    HTTPResponse empty;
    EXPECT_EQ(c.Request(r, empty), 0u);
    EXPECT_EQ(empty.statusCode, 204);
    EXPECT_TRUE(empty.body.empty());
    EXPECT_EQ(c.Disconnect(), 0u);
    EXPECT_TRUE(api->open.empty());
}

TEST(HttpResponse, HeaderNamesCompareWithoutCaseWithinTheHeaderBlock)
{
    HTTPResponse r;
    // One block with the edge cases: a name in capitals, blanks around a value, a line without a
    // colon that must be skipped, and a header after the empty line that ends the block.
    r.headers = L"HTTP/1.1 200 OK\r\nX-PMQCACHE:  0a1b \r\nNoColon\r\nx-other: 1\r\n\r\nx-late: 2\r\n";
    EXPECT_EQ(r.GetHeader(L"x-pmqcache"), L"0a1b");
    EXPECT_EQ(r.GetHeader(L"X-Other"), L"1");
    EXPECT_EQ(r.GetHeader(L"x-late"), L""); // after the empty line
    EXPECT_EQ(r.GetHeader(L"missing"), L"");
    // With a repeated name the first value wins. This block also has no empty line at its end, and
    // the lookup must cope with that.
    r.headers = L"HTTP/1.1 200 OK\r\nx-pmqcache: first\r\nX-PmqCache: second\r\n";
    EXPECT_EQ(r.GetHeader(L"x-pmqcache"), L"first");
}
