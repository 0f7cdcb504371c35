// Real exchanges over TLS with the stand-in message service on localhost: what goes out (verb and path
// case, headers) and what comes back (pieces, 204, the cache digest header), an explicit port, a time-out
// and the body cap.
#include "Common/WinHTTPSystemAPI.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/HTTPConnection.h"
#include "PmqCommon/Utilities.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using Messaging::HTTPConnection;
using Messaging::HTTPRequest;
using Messaging::HTTPResponse;

namespace
{
class MessageService : public ovtest::ServiceTest
{
protected:
    std::shared_ptr<Kestro::WinHTTPSystemAPI> m_api = std::make_shared<Kestro::WinHTTPSystem>();
};

using ovtest::ReadAll;
} // namespace

TEST_F(MessageService, ExchangeOverTlsInPieces)
{
    std::string body;
    for (int i = 0; i < 3000; ++i)
    {
        body += static_cast<char>('A' + i % 26);
    }
    const std::wstring path =
        Script(L"exchange", "{\"status\":200,\"headers\":[[\"X-PMQCACHE\",\"0a1b\"]],"
                            "\"pieces\":[\"" +
                                body.substr(0, 1000) + "\",\"" + body.substr(1000, 1200) + "\",\"" +
                                body.substr(2200) + "\"]}");
    HTTPConnection connection(m_api);
    ASSERT_EQ(connection.ConnectWithScheme(L"localhost", 1, m_port), 0u);
    HTTPRequest request(L"get", path + L"/Messages/From-Event?Event_Code=AB&Client_Id=X1");
    ASSERT_TRUE(request.AddHeader(L"X-Token-A", L"Value-A"));
    ASSERT_TRUE(request.AddHeader(L"X-Token-B", L"Value-B"));
    HTTPResponse response;
    ASSERT_EQ(connection.Request(request, response), 0u);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(std::string(response.body.begin(), response.body.end()), body);
    EXPECT_EQ(response.GetHeader(L"x-pmqcache"), L"0a1b"); // the server wrote it upper-cased
    EXPECT_EQ(connection.Disconnect(), 0u);

    auto received = Received(L"exchange");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(ovtest::GetString(received[0], L"method"), L"GET");
    EXPECT_EQ(ovtest::GetString(received[0], L"path"),
              L"/exchange/messages/from-event?event_code=ab&client_id=x1");
    EXPECT_EQ(ovtest::GetString(received[0], L"version"), L"HTTP/1.1");
    EXPECT_EQ(Header(received[0], L"X-Token-A"), L"Value-A");
    EXPECT_EQ(Header(received[0], L"X-Token-B"), L"Value-B");
    bool tls = false;
    EXPECT_TRUE(received[0].getBool(L"tls", tls));
    EXPECT_TRUE(tls);
}

TEST_F(MessageService, NoContentAndBodiesThatAreNotText)
{
    const std::wstring none = Script(L"nocontent", "{\"status\":204}");
    HTTPConnection connection(m_api);
    ASSERT_EQ(connection.ConnectWithScheme(L"localhost", 1, m_port), 0u);
    HTTPResponse response;
    ASSERT_EQ(connection.Request(HTTPRequest(L"GET", none), response), 0u);
    EXPECT_EQ(response.statusCode, 204);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.GetHeader(L"x-pmqcache"), L"");

    // An emoji cut between pieces joins whole; a stray byte fails the join.
    const std::wstring split = Script(L"split", "{\"pieces_hex\":[\"61f09f\",\"988062\"]}");
    HTTPResponse emoji;
    ASSERT_EQ(connection.Request(HTTPRequest(L"GET", split), emoji), 0u);
    std::wstring text;
    EXPECT_EQ(Messaging::Utilities::JoinToWide(text, {std::string(emoji.body.begin(), emoji.body.end())}),
              2001);
    EXPECT_EQ(text, L"a\xD83D\xDE00"
                    L"b");
    const std::wstring bad = Script(L"badutf8", "{\"pieces_hex\":[\"6180\"]}");
    HTTPResponse invalid;
    ASSERT_EQ(connection.Request(HTTPRequest(L"GET", bad), invalid), 0u);
    EXPECT_EQ(Messaging::Utilities::JoinToWide(text, {std::string(invalid.body.begin(), invalid.body.end())}),
              3201);
}

TEST_F(MessageService, TimeOutAndBodyCap)
{
    const std::wstring slow = Script(L"slow", "{\"delay\":6,\"pieces\":[\"late\"]}");
    HTTPConnection connection(m_api);
    connection.SetTimeout(1);
    ASSERT_EQ(connection.ConnectWithScheme(L"localhost", 1, m_port), 0u);
    HTTPResponse response;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(connection.Request(HTTPRequest(L"GET", slow), response), 12u);
    EXPECT_LT(::GetTickCount64() - start, 5000u);
    EXPECT_EQ(response.statusCode, 0);
    connection.Disconnect();

    const std::wstring big =
        Script(L"big", "{\"size\":" + std::to_string(HTTPConnection::kMaxBodyBytes + 1) + "}");
    HTTPConnection second(m_api);
    ASSERT_EQ(second.ConnectWithScheme(L"localhost", 1, m_port), 0u);
    HTTPResponse huge;
    EXPECT_EQ(second.Request(HTTPRequest(L"GET", big), huge), 13u);
    EXPECT_TRUE(huge.body.empty());
}

TEST_F(MessageService, PlainHttpGoesOnlyWhereItIsAskedFor)
{
    HTTPConnection connection(m_api);
    ASSERT_EQ(connection.ConnectWithScheme(L"localhost", 0, m_plainPort), 0u);
    HTTPResponse response;
    ASSERT_EQ(connection.Request(HTTPRequest(L"GET", L"/plaintest/probe"), response), 0u);
    EXPECT_EQ(response.statusCode, 400);
    EXPECT_NE(ReadAll(m_dir + L"\\plain.jsonl").find("/plaintest/probe"), std::string::npos);
    // The secure scheme never falls back to clear text on the plain port: the handshake fails.
    HTTPConnection secure(m_api);
    ASSERT_EQ(secure.ConnectWithScheme(L"localhost", 1, m_plainPort), 0u);
    HTTPResponse refused;
    EXPECT_NE(secure.Request(HTTPRequest(L"GET", L"/plaintest/secure"), refused), 0u);
    EXPECT_EQ(ReadAll(m_dir + L"\\plain.jsonl").find("/plaintest/secure"), std::string::npos);
}

TEST_F(MessageService, ServerCertificateIsCheckedAgainstTheHostName)
{
    // A certificate of the trusted root, valid in every other way, for "other.localhost": asked for
    // "localhost", the client refuses it before anything is sent.
    const std::wstring named = Script(L"othername", "{\"pieces\":[\"never\"]}");
    HTTPConnection other(m_api);
    ASSERT_EQ(other.ConnectWithScheme(L"localhost", 1, m_namePort), 0u);
    HTTPResponse refused;
    EXPECT_EQ(other.Request(HTTPRequest(L"GET", named), refused), 11u);
    EXPECT_TRUE(refused.body.empty());
    EXPECT_TRUE(Received(L"othername").empty());
    // The same root's certificate for the right name on that port would be taken.
    const std::wstring fine = Script(L"rightname", "{\"pieces\":[\"fine\"]}");
    HTTPConnection right(m_api);
    ASSERT_EQ(right.ConnectWithScheme(L"localhost", 1, m_port), 0u);
    HTTPResponse taken;
    EXPECT_EQ(right.Request(HTTPRequest(L"GET", fine), taken), 0u);
    EXPECT_EQ(std::string(taken.body.begin(), taken.body.end()), "fine");

    // The certificate names "localhost" only: the same server reached by its address is refused.
    const std::wstring path = Script(L"byaddress", "{\"pieces\":[\"never\"]}");
    HTTPConnection connection(m_api);
    ASSERT_EQ(connection.ConnectWithScheme(L"127.0.0.1", 1, m_port), 0u);
    HTTPResponse response;
    EXPECT_EQ(connection.Request(HTTPRequest(L"GET", path), response), 11u);
    EXPECT_TRUE(response.body.empty());
    EXPECT_TRUE(Received(L"byaddress").empty());
}
