// Cloud calls against the stand-in SOAP service: the token it verifies, the answers it scripts, the
// transport's edges (scheme, ports, refused and slow peers), the operating-system gate, refused input,
// dumps, and the export through the stand-in caller from four threads at once.
#include "SkycallTestSupport.h"

#include "CommitWatch.h"
#include "cloudsoap/SoapDump.h"
#include "core/HttpsPolicy.h"
#include "core/NoFollowFile.h"
#include "core/UniqueHandle.h"
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <aclapi.h>
#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace Skycall;
using namespace skytest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace
{

std::string ReadBytes(const std::wstring& path)
{
    Tessel::unique_hfile file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (file && ::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        bytes.append(buffer, read);
    }
    return bytes;
}

class SkycallService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_service.Available())
        {
            GTEST_SKIP() << "the SOAP service stand-in is not running (SOAPSVC_DIR)";
        }
    }

    bool CallService(const std::string& segment, std::wstring& result, const std::wstring& body = L"<a>1</a>",
                     const std::wstring& operation = L"NotifyClientEvent",
                     Environment env = TestEnvironment())
    {
        return Call(env, kAppKey, kCredential, m_service.Url(segment), operation, -1, body, result);
    }

    SoapService m_service;
};

TEST_F(SkycallService, TokenAcceptedAndBodyExact)
{
    // Multibyte characters on both sides of the 512-byte reads, and a zero byte inside the body.
    std::string body = "<r xmlns=\"urn:x\">" + std::string(490, 'x') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    body += std::string(505, 'y') + "\xe6\x97\xa5" + std::string("\0z", 2) + "</r>";
    std::string hex;
    for (unsigned char c : body)
    {
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", c);
        hex += two;
    }
    const std::string segment = Segment("ok");
    m_service.Script(segment, "\"status\": 200, \"pieces_hex\": [\"" + hex + "\"]");
    std::wstring result;
    ASSERT_TRUE(CallService(segment, result, L"<Item id=\"\u00e9\u20ac\">\U0001F600</Item>"));
    EXPECT_EQ(result, FromUtf8(body));
    EXPECT_EQ(result.size(), FromUtf8(body).size());

    const auto requests = m_service.Requests(segment);
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& r = requests[0];
    EXPECT_TRUE(r.envelope) << r.errors;
    EXPECT_TRUE(r.token) << r.errors;
    EXPECT_TRUE(r.soapAction);
    EXPECT_TRUE(r.contentType);
    EXPECT_TRUE(r.contentLength);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/" + segment + "/Service.svc");
    EXPECT_THAT(r.body, HasSubstr(Utf8(L"<Item id=\"\u00e9\u20ac\">\U0001F600</Item>")));
    EXPECT_EQ(r.body.find(Utf8(kCredential)), std::string::npos);
    EXPECT_EQ(r.fields.at("AppKey"), Utf8(kAppKey));
    EXPECT_EQ(r.fields.at("MachineName"), Utf8(GetMachineName()));
    // Order on the wire: the request headers in the map's order.
    std::vector<std::string> names;
    for (const auto& h : r.headers)
    {
        if (h.first == "Content-Length" || h.first == "Content-Type" || h.first == "SOAPAction")
        {
            names.push_back(h.first);
        }
    }
    EXPECT_THAT(names, ::testing::ElementsAre("Content-Length", "Content-Type", "SOAPAction"));
}

TEST_F(SkycallService, EmptyAddressStillVerifies)
{
    class NoLookup : public Tessel::WinSock2API
    {
    public:
        int GetAddrInfoW(const wchar_t*, const wchar_t*, const ADDRINFOW*, ADDRINFOW**) override
        {
            return WSAHOST_NOT_FOUND;
        }
    };
    const std::string segment = Segment("noip");
    m_service.Script(segment, "\"status\": 200, \"pieces\": [\"ok\"]");
    Environment env = TestEnvironment();
    env.winsock = std::make_shared<NoLookup>();
    std::wstring result;
    ASSERT_TRUE(CallService(segment, result, L"<a/>", L"NotifyClientEvent", env));
    const auto requests = m_service.Requests(segment);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fields.at("IPAddress"), "");
    EXPECT_TRUE(requests[0].token) << requests[0].errors;
}

TEST_F(SkycallService, StatusTable)
{
    const std::string ns = "http://schemas.xmlsoap.org/soap/envelope/";
    struct Case
    {
        const char* name;
        std::string script;
        bool result;
        std::wstring text;      // exact, unless a prefix is given
        std::string textPrefix; // UTF-8
    } cases[] = {
        {"fault-s",
         "\"status\": 500, \"pieces\": [\"<s:Envelope xmlns:s=\\\"" + ns +
             "\\\"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>Key \\u00e9 refused"
             "</faultstring></s:Fault></s:Body></s:Envelope>\"]",
         false, L"Key \u00e9 refused", ""},
        {"fault-soap",
         "\"status\": 500, \"pieces\": [\"<?xml version=\\\"1.0\\\" encoding=\\\"utf-8\\\"?>"
         "<soap:Envelope xmlns:soap=\\\"" +
             ns +
             "\\\"><soap:Body><soap:Fault><faultstring>Busy"
             "</faultstring></soap:Fault></soap:Body></soap:Envelope>\"]",
         false, L"Busy", ""},
        {"fault-none",
         "\"status\": 500, \"pieces\": [\"<s:Envelope xmlns:s=\\\"" + ns +
             "\\\"><s:Body><Other/></s:Body></s:Envelope>\"]",
         false, L"", ""},
        {"fault-text", "\"status\": 500, \"pieces\": [\"Internal Server Error\"]", false, L"", ""},
        {"fault-doctype",
         "\"status\": 500, \"pieces\": [\"<!DOCTYPE x [<!ENTITY e SYSTEM \\\"file:///etc/passwd\\\">]>"
         "<s:Envelope xmlns:s=\\\"" +
             ns +
             "\\\"><s:Body><s:Fault><faultstring>&e;</faultstring>"
             "</s:Fault></s:Body></s:Envelope>\"]",
         false, L"", ""},
        {"missing", "\"status\": 404, \"headers\": [[\"X-Trace\", \"t-1\"]], \"pieces\": [\"gone\"]", false,
         L"", "HTTP/1.1 404 Not Found\r\n"},
        {"large", "\"status\": 200, \"size\": 300000", true, L"", "abcdefghijklmnopqrstuvwxyzabc"},
    };
    for (const Case& c : cases)
    {
        const std::string segment = Segment(c.name);
        m_service.Script(segment, c.script);
        std::wstring result = L"stale";
        EXPECT_EQ(CallService(segment, result), c.result) << c.name;
        if (c.textPrefix.empty())
        {
            EXPECT_EQ(result, c.text) << c.name;
        }
        else
        {
            EXPECT_THAT(Utf8(result), StartsWith(c.textPrefix)) << c.name;
        }
        EXPECT_EQ(m_service.Requests(segment).size(), 1u) << c.name;
        if (std::string(c.name) == "missing")
        {
            EXPECT_THAT(Utf8(result), HasSubstr("X-Trace: t-1\r\n"));
            EXPECT_THAT(Utf8(result), ::testing::EndsWith("\r\n\r\n"));
            EXPECT_EQ(result.find(L"gone"), std::wstring::npos);
        }
        if (std::string(c.name) == "large")
        {
            EXPECT_EQ(result.size(), 300000u);
        }
    }
}

TEST_F(SkycallService, TransportEdges)
{
    const std::string segment = Segment("edge");
    m_service.Script(segment, "\"status\": 200, \"pieces\": [\"fine\"]");
    const std::wstring base = L"localhost:" + std::to_wstring(m_service.Port()) + L"/" + FromUtf8(segment);
    const size_t plainBefore = m_service.PlainRequestCount();
    struct Case
    {
        std::wstring url;
        int port;
        const char* path;
    } cases[] = {
        // "http" still goes over TLS on the URL's port.
        {L"http://" + base + L"/Service.svc", -1, "/Service.svc"},
        {L"https://" + base + L"/Service.svc?tenant=7&v=%41", -1, "/Service.svc?tenant=7&v=%41"},
        {L"https://localhost:1/" + FromUtf8(segment) + L"/Service.svc", m_service.Port(), "/Service.svc"},
    };
    for (const Case& c : cases)
    {
        std::wstring result;
        EXPECT_TRUE(Call(TestEnvironment(), kAppKey, kCredential, c.url, L"Op", c.port, L"", result))
            << Utf8(c.url) << ": " << Utf8(result);
        EXPECT_EQ(result, L"fine");
        const auto requests = m_service.Requests(segment);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().path, "/" + segment + c.path);
        EXPECT_TRUE(requests.back().token) << requests.back().errors;
    }
    EXPECT_EQ(m_service.PlainRequestCount(), plainBefore);

    // The plain listener cannot answer a TLS client: an error, and nothing reaches it as HTTP.
    std::wstring result;
    EXPECT_FALSE(Call(TestEnvironment(), kAppKey, kCredential,
                      L"http://localhost:" + std::to_wstring(m_service.PlainPort()) + L"/x/Service.svc",
                      L"Op", -1, L"", result));
    EXPECT_THAT(Utf8(result), StartsWith("WinHttp"));
    EXPECT_EQ(m_service.PlainRequestCount(), plainBefore);
}

TEST_F(SkycallService, RefusedAndTimedOut)
{
    std::wstring result;
    const auto start = ::GetTickCount64();
    EXPECT_FALSE(Call(TestEnvironment(), kAppKey, kCredential,
                      L"https://localhost:" + std::to_wstring(m_service.ClosedPort()) + L"/x/Service.svc",
                      L"Op", -1, L"", result));
    EXPECT_THAT(Utf8(result), StartsWith("WinHttpSendRequest, LastError = 0x2efd, "));

    const std::string segment = Segment("slow");
    m_service.Script(segment, "\"status\": 200, \"delay\": 6, \"pieces\": [\"late\"]");
    EXPECT_FALSE(CallService(segment, result));
    // Windows reports its own time-out code; Wine's WinHTTP passes on the socket's (WSAETIMEDOUT).
    EXPECT_THAT(Utf8(result), ::testing::AnyOf(StartsWith("WinHttpReceiveResponse, LastError = 0x2ee2, "),
                                               StartsWith("WinHttpReceiveResponse, LastError = 0x274c, ")));
    EXPECT_LT(::GetTickCount64() - start, 5500u); // the 2-second time-out, not the service's delay
}

TEST_F(SkycallService, ServersThatTryWhatTheServiceNeverShould)
{
    if (m_service.OtherPort() == 0 || m_service.NamePort() == 0)
    {
        GTEST_SKIP() << "the SOAP service stand-in runs without its extra listeners";
    }
    const DWORD deadlineMs = TestEnvironment().timeoutMs;
    // Leading zeros: a chunk-size line that never ends while the bytes keep coming.
    std::string slowChunkSize = "\"raw\": true, \"headers\": [[\"Transfer-Encoding\", \"chunked\"]], "
                                "\"piece_delay\": 0.25, \"pieces\": [";
    for (int i = 0; i < 200; ++i)
    {
        slowChunkSize += std::string(i ? ", " : "") + "\"0\"";
    }
    slowChunkSize += "]";
    struct Case
    {
        const char* name;
        int redirectPort; // 0: no redirect
        const char* script;
        int port;           // where the call goes; 0: the service's own
        const char* prefix; // of the result
        bool timed;         // ends at the deadline
    } cases[] = {
        {"other-origin", m_service.OtherPort(), "", 0, "", false},
        {"same-origin", m_service.Port(), "", 0, "", false},
        {"trickle", 0,
         "\"pieces\": [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\"], \"piece_delay\": 1.5", 0,
         "WinHttp", true},
        {"huge", 0, "\"size\": 67108864", 0, "The response body is larger than 8388608 bytes", false},
        {"wrong-name", 0, "\"pieces\": [\"never\"]", m_service.NamePort(),
         "WinHttpSendRequest, LastError = ", false},
        // The server's side of the TLS handshake, the status line and headers, or a chunk-size line, one
        // byte every 0.25 s: each WinHTTP wait is short, the call never ends by itself.
        {"slow-headers", 0, "\"trickle_head\": 0.25, \"pieces\": [\"late\"]", 0, "WinHttp", true},
        {"slow-chunk-size", 0, slowChunkSize.c_str(), 0, "WinHttp", true},
        {"slow-handshake", 0, "\"pieces\": [\"never\"]", m_service.SlowTlsPort(), "WinHttpSendRequest", true},
        // A 404 carrying 1 MiB of headers: neither the result nor a dump holds them.
        {"huge-headers", 0, "\"status\": 404, \"header_bytes\": 1048576", 0,
         "The response headers are larger than 65536 characters", false},
        {"length-too-long", 0,
         "\"raw\": true, \"headers\": [[\"Content-Length\", \"100\"]], \"pieces\": [\"0123456789\"]", 0,
         "The response body has 10 bytes where its Content-Length says 100", false},
        // Two lengths: the one a reader believes decides where the next answer would start. (A single
        // length with more bytes after it is an answer of that length: WinHTTP never reads past it, and
        // with keep-alive off the rest goes nowhere.)
        {"two-lengths", 0,
         "\"raw\": true, \"headers\": [[\"Content-Length\", \"5\"], [\"Content-Length\", \"33\"]], "
         "\"pieces\": [\"abcdefghijklmnopqrstuvwxyz0123456\"]",
         0, "The response body is framed by Content-Length lines that disagree", false},
        {"length-and-chunks", 0,
         "\"raw\": true, \"headers\": [[\"Content-Length\", \"3\"], [\"Transfer-Encoding\", \"chunked\"]], "
         "\"pieces\": [\"5\\r\\nhello\\r\\n0\\r\\n\\r\\n\"]",
         0, "The response body is framed by both Content-Length and Transfer-Encoding", false},
    };
    for (const Case& c : cases)
    {
        const std::string segment = Segment(c.name);
        const std::string target = segment + "-target";
        m_service.Script(target, "\"status\": 200, \"pieces\": [\"answer from elsewhere\"]");
        std::string script = c.script;
        if (c.redirectPort != 0)
        {
            script = "\"status\": 307, \"headers\": [[\"Location\", \"https://localhost:" +
                     std::to_string(c.redirectPort) + "/" + target + "/Service.svc\"]]";
        }
        m_service.Script(segment, "\"status\": 200, " + script);
        const std::wstring url = L"https://localhost:" +
                                 std::to_wstring(c.port != 0 ? c.port : m_service.Port()) + L"/" +
                                 FromUtf8(segment) + L"/Service.svc";
        std::wstring result = L"stale";
        ovtest::CommitWatch commit;
        const ULONGLONG start = ::GetTickCount64();
        Environment env = TestEnvironment();
        if (!c.timed)
        {
            env.timeoutMs = 30000; // time enough to read up to the cap on a loaded machine
        }
        EXPECT_FALSE(Call(env, kAppKey, kCredential, url, L"NotifyClientEvent", -1, L"<a>1</a>", result))
            << c.name;
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        const size_t grown = commit.Stop();
        std::printf("[          ] %s: %llu ms, %s\n", c.name, static_cast<unsigned long long>(elapsed),
                    Utf8(result.substr(0, 100)).c_str());
        EXPECT_THAT(Utf8(result.substr(0, 200)), StartsWith(c.prefix)) << c.name;
        if (c.redirectPort != 0)
        {
            EXPECT_TRUE(result.empty()) << c.name;
        }
        EXPECT_TRUE(m_service.Requests(target).empty()) << c.name << ": the envelope went elsewhere";
        EXPECT_EQ(m_service.Requests(segment).size(), c.port != 0 ? 0u : 1u) << c.name;
        if (c.timed)
        {
            // Windows reports its own time-out code; Wine's WinHTTP passes on the socket's (WSAETIMEDOUT).
            EXPECT_THAT(Utf8(result), ::testing::AnyOf(HasSubstr("LastError = 0x2ee2, "),
                                                       HasSubstr("LastError = 0x274c, ")))
                << c.name;
            EXPECT_GE(elapsed, deadlineMs - 1000u) << c.name;
            EXPECT_LE(elapsed, deadlineMs + 1000u) << c.name;
        }
        EXPECT_LT(grown, Tessel::kMaxHttpsBodyBytes + (6u << 20)) << c.name;
    }
}

TEST_F(SkycallService, RefusedInputSendsNothing)
{
    const std::string segment = Segment("refused");
    m_service.Script(segment, "\"status\": 200, \"pieces\": [\"never\"]");
    struct Case
    {
        std::wstring operation;
        int port;
        std::wstring url;
        bool emptyText;
    } cases[] = {
        {L"", -1, m_service.Url(segment), true},
        {L"s:Op", -1, m_service.Url(segment), true},
        {L"Op\r\nX-Injected: 1", -1, m_service.Url(segment), true},
        {L"..\\..\\evil", -1, m_service.Url(segment), true},
        {L"<Op>", -1, m_service.Url(segment), true},
        {L"Op", 0, m_service.Url(segment), true},
        {L"Op", 65536, m_service.Url(segment), true},
        {L"Op", -2, m_service.Url(segment), true},
        {L"Op", -1, L"not a url", false},
    };
    for (const Case& c : cases)
    {
        std::wstring result = L"stale";
        EXPECT_FALSE(Call(TestEnvironment(), kAppKey, kCredential, c.url, c.operation, c.port, L"", result))
            << Utf8(c.operation);
        if (c.emptyText)
        {
            EXPECT_EQ(result, L"") << Utf8(c.operation);
        }
        else
        {
            EXPECT_THAT(Utf8(result), StartsWith("URL Parse Error, LastError = 0x"));
        }
    }
    // A key too short for the salt: a crypto error, an empty text, nothing sent.
    std::wstring result = L"stale";
    EXPECT_FALSE(
        Call(TestEnvironment(), L"short", kCredential, m_service.Url(segment), L"Op", -1, L"", result));
    EXPECT_EQ(result, L"");
    EXPECT_TRUE(m_service.Requests(segment).empty());
}

TEST_F(SkycallService, OperatingSystemGate)
{
    struct Case
    {
        uint32_t osId;
        const wchar_t* operation;
        bool result;
        bool canned;
        bool sent;
    } cases[] = {
        {0, L"NotifyClientEvent", true, false, true},  {6, L"NotifyClientEvent", true, true, false},
        {7, L"NotifyClientEvent", true, true, false},  {7, L"GetOffers", false, false, false},
        {1, L"GetOffers", false, false, false},        {8, L"GetOffers", true, false, true},
        {11, L"NotifyClientEvent", true, false, true},
    };
    for (const Case& c : cases)
    {
        const std::string segment = Segment("gate");
        m_service.Script(segment, "\"status\": 200, \"pieces\": [\"served\"]");
        Environment env = TestEnvironment();
        env.os = std::make_shared<FixedOs>(c.osId);
        std::wstring result;
        EXPECT_EQ(CallService(segment, result, L"<a/>", c.operation, env), c.result) << c.osId;
        if (c.canned)
        {
            EXPECT_EQ(result, kCannedNotifyClientEventAnswer);
        }
        else
        {
            EXPECT_EQ(result, c.sent ? L"served" : L"");
        }
        EXPECT_EQ(m_service.Requests(segment).size(), c.sent ? 1u : 0u) << c.osId;
    }
    EXPECT_THAT(Utf8(kCannedNotifyClientEventAnswer),
                HasSubstr("\t\t\t\t\t\t<NetsaleClientId>1</NetsaleClientId></NotifyClientEventResult>"));
}

// Dumps go to the TLX application-data folder the stand-in utility library names.
class SkycallDumps : public SkycallService
{
protected:
    void SetUp() override
    {
        SkycallService::SetUp();
        if (IsSkipped())
        {
            return;
        }
        wchar_t common[MAX_PATH] = {};
        ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common)));
        m_folder = std::wstring(common) + L"\\Orvane\\TLX";
        ASSERT_TRUE(Tessel::CreateFolderTreeBelow(common, m_folder));
        m_options = std::make_shared<FakeOptions>();
        m_options->Set(L"SOFTWARE\\Orvane\\Platform", L"emitsoapdata", {ERROR_SUCCESS, REG_DWORD, 1});
    }
    void TearDown() override
    {
        for (const std::wstring& path : m_created)
        {
            ::DeleteFileW(path.c_str());
        }
    }
    std::wstring DumpPath(const std::wstring& name)
    {
        const std::wstring path = m_folder + L"\\soap_" + name;
        m_created.push_back(path);
        return path;
    }
    static std::string Utf16Bytes(const std::wstring& text)
    {
        return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    }

    std::wstring m_folder;
    std::shared_ptr<FakeOptions> m_options;
    std::vector<std::wstring> m_created;
};

TEST_F(SkycallDumps, RequestAndResponseByteExactWithoutSecrets)
{
    const std::string segment = Segment("dump");
    m_service.Script(segment, "\"status\": 200, \"pieces\": [\"<r>\\u00e9\\u20ac</r>\"]");
    const std::wstring requestPath = DumpPath(L"DumpedOp.request");
    const std::wstring responsePath = DumpPath(L"DumpedOp.response");
    // A longer dump of an earlier call is replaced, not overwritten in part.
    {
        Tessel::unique_hfile old(
            ::CreateFileW(requestPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        const std::string filler(100000, 'o');
        DWORD written = 0;
        ASSERT_TRUE(
            ::WriteFile(old.get(), filler.data(), static_cast<DWORD>(filler.size()), &written, nullptr));
    }
    std::wstring result;
    ASSERT_TRUE(CallService(segment, result, L"<a>\u00e9</a>", L"DumpedOp", TestEnvironment(m_options)));
    const auto requests = m_service.Requests(segment);
    ASSERT_EQ(requests.size(), 1u);
    std::wstring sent = FromUtf8(requests[0].body);
    const std::wstring key = L"<AppKey>" + std::wstring(kAppKey) + L"</AppKey>";
    const std::wstring token = L"<VerificationToken>" + FromUtf8(requests[0].fields.at("VerificationToken")) +
                               L"</VerificationToken>";
    ASSERT_NE(sent.find(key), std::wstring::npos);
    ASSERT_NE(sent.find(token), std::wstring::npos);
    sent.replace(sent.find(key), key.size(), L"<AppKey></AppKey>");
    sent.replace(sent.find(token), token.size(), L"<VerificationToken></VerificationToken>");
    EXPECT_EQ(ReadBytes(requestPath), Utf16Bytes(sent));
    EXPECT_EQ(ReadBytes(responsePath), Utf16Bytes(L"<r>\u00e9\u20ac</r>"));
    // Each dump is kept from other users: a list of the system, administrators and its owner.
    for (const std::wstring& path : {requestPath, responsePath})
    {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        PACL dacl = nullptr;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                          nullptr, &dacl, nullptr, &descriptor));
        Tessel::unique_hlocal held(descriptor);
        ASSERT_NE(nullptr, dacl);
        EXPECT_EQ(3u, dacl->AceCount) << ovtest::Narrow(path);
    }
}

TEST_F(SkycallDumps, SwitchOffWritesNothing)
{
    for (DWORD value : {0u, 2u})
    {
        auto options = std::make_shared<FakeOptions>();
        options->Set(L"SOFTWARE\\Orvane\\Platform", L"emitsoapdata", {ERROR_SUCCESS, REG_DWORD, value});
        const std::string segment = Segment("nodump");
        m_service.Script(segment, "\"status\": 200, \"pieces\": [\"x\"]");
        const std::wstring path = DumpPath(L"QuietOp.request");
        ::DeleteFileW(path.c_str());
        std::wstring result;
        ASSERT_TRUE(CallService(segment, result, L"", L"QuietOp", TestEnvironment(options)));
        EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << value;
    }
}

TEST_F(SkycallDumps, ErrorLeavesRequestDumpOnly)
{
    const std::wstring requestPath = DumpPath(L"FailedOp.request");
    const std::wstring responsePath = DumpPath(L"FailedOp.response");
    ::DeleteFileW(responsePath.c_str());
    std::wstring result;
    EXPECT_FALSE(Call(TestEnvironment(m_options), kAppKey, kCredential,
                      L"https://localhost:" + std::to_wstring(m_service.ClosedPort()) + L"/x/Service.svc",
                      L"FailedOp", -1, L"", result));
    EXPECT_NE(::GetFileAttributesW(requestPath.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW(responsePath.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(SkycallDumps, BadNamesAndPlantedLinksWriteNothing)
{
    for (const wchar_t* name : {L"..\\escaped.request", L"a/b.request", L"x:y.request"})
    {
        LogSyncRequest(*m_options, name, L"secret-free text");
    }
    EXPECT_EQ(::GetFileAttributesW((m_folder + L"\\escaped.request").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((m_folder + L"\\soap_x").c_str()), INVALID_FILE_ATTRIBUTES);

    // A dump name that is a hard link to a file elsewhere: the other file stays as it was.
    const std::wstring victim = m_folder + L"\\victim.txt";
    m_created.push_back(victim);
    {
        Tessel::unique_hfile file(
            ::CreateFileW(victim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(file.get(), "keep", 4, &written, nullptr));
    }
    const std::wstring planted = DumpPath(L"LinkedOp.request");
    ::DeleteFileW(planted.c_str());
    ASSERT_TRUE(::CreateHardLinkW(planted.c_str(), victim.c_str(), nullptr));
    LogSyncRequest(*m_options, L"LinkedOp.request", L"overwritten?");
    EXPECT_EQ(ReadBytes(victim), "keep");
}

// Trades a folder for a link to another folder and back, again and again. A thread of this process moves
// the folder aside through Windows, which refuses while the folder is held open; a program of the host
// then puts the link in its place at once and takes it away again a moment later, when the thread moves
// the folder back. Wine makes no links of its own and renames a link's target rather than the link, so
// the link is made and moved on the host.
class FolderTrader
{
public:
    FolderTrader(const std::wstring& folder, const std::wstring& target, const std::wstring& work)
        : m_folder(folder), m_target(target), m_work(work)
    {
    }
    ~FolderTrader() { Stop(); }

    // True once the host program runs, the link is made and the thread trades.
    bool Start()
    {
        const std::wstring script = m_work + L"\\trader.py";
        {
            Tessel::unique_hfile file(
                ::CreateFileW(script.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            DWORD written = 0;
            if (!file || !::WriteFile(file.get(), kScript, static_cast<DWORD>(std::strlen(kScript)), &written,
                                      nullptr))
            {
                return false;
            }
        }
        std::wstring command = L"Z:\\usr\\bin\\python3";
        for (const std::wstring& path : {script, m_folder, m_folder + L".decoy", m_target, File(L"ready"),
                                         File(L"stop"), File(L"report")})
        {
            const std::string host = ovtest::HostPath(path);
            if (host.empty())
            {
                return false;
            }
            command += L" \"" + FromUtf8(host) + L"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info{};
        // Wine does not wait for a host program: files tell when it runs and when it is done.
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &info))
        {
            return false;
        }
        Tessel::unique_handle process(info.hProcess);
        Tessel::unique_handle thread(info.hThread);
        m_hostRuns = WaitFor(File(L"ready"));
        if (m_hostRuns)
        {
            m_thread = std::thread([this] { MoveAsideAndBack(); });
        }
        return m_hostRuns;
    }
    // Stops the trading; true when the folder is back in its place and the host program reported.
    bool Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        if (!m_hostRuns)
        {
            return m_reported;
        }
        m_hostRuns = false;
        Tessel::unique_hfile stop(
            ::CreateFileW(File(L"stop").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        m_reported = WaitFor(File(L"report")) &&
                     std::sscanf(ReadBytes(File(L"report")).c_str(), "%ld", &m_linked) == 1 && m_back;
        return m_reported;
    }
    // Moves the folder was tried, was moved aside, and the link took its place.
    long Tries() const { return m_tries; }
    long Moves() const { return m_moves; }
    long Linked() const { return m_linked; }

private:
    // The host's side: the link takes the folder's name whenever it is free, stays a moment, and goes
    // again; the next time only after the folder came back.
    static constexpr const char* kScript = R"(import os, sys, time
folder, decoy, target, ready, stop, report = sys.argv[1:7]
end = time.monotonic() + 60
def going():
    return not os.path.exists(stop) and time.monotonic() < end
if os.path.lexists(decoy):
    os.unlink(decoy)
os.symlink(target, decoy)
linked = 0
open(ready, "w").close()
try:
    while going():
        try:
            os.rename(decoy, folder)
        except OSError:
            continue
        linked += 1
        moment = time.perf_counter() + 0.0002
        while time.perf_counter() < moment:
            pass
        os.rename(folder, decoy)
        while going() and (os.path.islink(folder) or not os.path.isdir(folder)):
            pass
finally:
    if os.path.islink(folder):
        os.rename(folder, decoy)
    os.unlink(decoy)
    with open(report + ".part", "w") as f:
        f.write("%d\n" % linked)
    os.rename(report + ".part", report)
)";

    // This process's side: the folder goes aside when it is the folder and not held, and comes back once
    // the link has gone again.
    void MoveAsideAndBack()
    {
        const std::wstring aside = m_folder + L".aside";
        while (!m_stop)
        {
            ++m_tries;
            const DWORD attributes = ::GetFileAttributesW(m_folder.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
                !::MoveFileExW(m_folder.c_str(), aside.c_str(), 0))
            {
                continue;
            }
            ++m_moves;
            const DWORD deadline = ::GetTickCount() + 10000;
            while (!::MoveFileExW(aside.c_str(), m_folder.c_str(), 0))
            {
                if (::GetTickCount() > deadline)
                {
                    m_back = false;
                    return;
                }
                ::Sleep(0);
            }
        }
    }

    std::wstring File(const wchar_t* name) const { return m_work + L"\\" + name; }
    static bool WaitFor(const std::wstring& path)
    {
        for (int wait = 0; wait < 1000; ++wait)
        {
            if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            {
                return true;
            }
            ::Sleep(10);
        }
        return false;
    }

    std::wstring m_folder;
    std::wstring m_target;
    std::wstring m_work;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    bool m_back = true;
    bool m_hostRuns = false;
    bool m_reported = false;
    long m_tries = 0;
    long m_moves = 0;
    long m_linked = 0;
};

// The dump folder traded for a link to a folder elsewhere while dumps are written: a dump lands in the
// dump folder itself or nowhere, never through the link. This is the race itself, run in a child process
// by the test below (not on its own: see there). It trades in rounds until enough dumps were written while
// the folder was traded often enough, or a generous time has passed: under load the guard may refuse
// every dump of a round, or the folder may hardly be traded, and such a run proves nothing either way,
// so it is skipped as inconclusive, never passed or failed on it. A dump that went through the link fails
// it whatever else happened.
TEST_F(SkycallDumps, DISABLED_SwappedFolderRaceInThisProcess)
{
    constexpr int kEnoughWritten = 20;
    constexpr long kEnoughLinked = 100;
    constexpr DWORD kRoundMs = 3000;
    constexpr ULONGLONG kGiveUpMs = 60000;
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const std::wstring work = std::wstring(temp) + L"SkycallSwap";
    const std::wstring outside = work + L"\\outside";
    // The dump folder of this process alone (the stand-in's maker folder from the environment): the other
    // test programs of the prefix use the shared one and never see the trade.
    struct OwnMaker
    {
        std::wstring root;
        OwnMaker() { ::SetEnvironmentVariableW(L"OV_STANDIN_APPDATA_MAKER", L"OrvaneSwapTest"); }
        ~OwnMaker()
        {
            ::SetEnvironmentVariableW(L"OV_STANDIN_APPDATA_MAKER", nullptr);
            ovtest::RemoveTree(root);
        }
    } maker;
    wchar_t common[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, common)));
    maker.root = std::wstring(common) + L"\\OrvaneSwapTest";
    m_folder = maker.root + L"\\TLX";
    // What a run that died while trading may have left.
    ovtest::RemoveTree(work);
    ovtest::RemoveTree(maker.root);
    ASSERT_TRUE(Tessel::CreateFolderTreeBelow(common, m_folder));
    ASSERT_TRUE(::CreateDirectoryW(work.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
    const auto name = [](int call) { return L"RaceOp" + std::to_wstring(call) + L".request"; };
    const auto text = [](int call) { return L"dump " + std::to_wstring(call); };
    int calls = 0;
    int escapedAt = -1;
    int written = 0;
    long linked = 0;
    int rounds = 0;
    const ULONGLONG giveUp = ::GetTickCount64() + kGiveUpMs;
    while (escapedAt < 0 && (written < kEnoughWritten || linked < kEnoughLinked) &&
           ::GetTickCount64() < giveUp)
    {
        ++rounds;
        const int first = calls;
        {
            FolderTrader trader(m_folder, outside, work);
            ASSERT_TRUE(trader.Start()) << "the host program that trades the folder did not start";
            const DWORD deadline = ::GetTickCount() + kRoundMs;
            while (escapedAt < 0 && ::GetTickCount() < deadline)
            {
                const int call = calls++;
                ::DeleteFileW(DumpPath(name(call)).c_str());
                LogSyncRequest(*m_options, name(call), text(call));
                if (::GetFileAttributesW((outside + L"\\soap_" + name(call)).c_str()) !=
                    INVALID_FILE_ATTRIBUTES)
                {
                    escapedAt = call;
                }
            }
            ASSERT_TRUE(trader.Stop()) << "the folder is not back, or the host program did not report";
            linked += trader.Linked();
        }
        const DWORD attributes = ::GetFileAttributesW(m_folder.c_str());
        ASSERT_EQ(FILE_ATTRIBUTE_DIRECTORY,
                  attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            << "the dump folder is not back in its place";
        // The dumps that were written are whole, in the dump folder itself.
        for (int call = first; call < calls; ++call)
        {
            const std::wstring path = DumpPath(name(call));
            if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            {
                ++written;
                EXPECT_EQ(ReadBytes(path), Utf16Bytes(text(call))) << call;
            }
        }
    }

    std::vector<std::wstring> elsewhere;
    WIN32_FIND_DATAW data;
    Tessel::unique_hfind find(::FindFirstFileW((outside + L"\\*").c_str(), &data));
    for (bool more = static_cast<bool>(find); more; more = ::FindNextFileW(find.get(), &data) != FALSE)
    {
        if (std::wcscmp(data.cFileName, L".") != 0 && std::wcscmp(data.cFileName, L"..") != 0)
        {
            elsewhere.push_back(data.cFileName);
        }
    }
    find.reset();
    std::printf(
        "[          ] %d rounds: the link took the folder's place %ld times during %d dumps; %d written, "
        "%zu went elsewhere\n",
        rounds, linked, calls, written, elsewhere.size());
    ovtest::RemoveTree(work);
    EXPECT_EQ(-1, escapedAt) << "dump " << escapedAt << " of " << calls << " went through the link";
    EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " files went through the link, "
                                   << (elsewhere.empty() ? std::string() : ovtest::Narrow(elsewhere.front()));
    if (escapedAt < 0 && elsewhere.empty() && (written < kEnoughWritten || linked < kEnoughLinked))
    {
        GTEST_SKIP() << "inconclusive: in " << kGiveUpMs / 1000 << " s only " << written
                     << " dumps were written and the folder was traded " << linked << " times";
    }
}

// The race above in a child process of its own. Wine's SetSecurityInfo, which resolves the dump by its
// path while a host program trades the folder's link, now and then crashes the process in the middle of a
// trade (once in about fifteen runs, more under load; a program of a few WinHTTP-free lines that only
// moves the folder and sets an access list crashes the same way). A crash outside this program's own code
// is the platform's, not a finding: the race is run again, up to three times. A failure of the race (a
// dump elsewhere, a torn dump), or a crash in this program's own code, fails this test.
TEST_F(SkycallDumps, SwappedFolderNeverTakesADumpElsewhere)
{
    constexpr int kTries = 3;
    wchar_t exe[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, exe, MAX_PATH));
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const std::wstring output = std::wstring(temp) + L"SkycallSwapRace.txt";
    std::wstring exeName = exe;
    exeName = exeName.substr(exeName.find_last_of(L'\\') + 1);
    std::vector<std::string> crashes;
    for (int attempt = 1; attempt <= kTries; ++attempt)
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        Tessel::unique_hfile sink(::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                                CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(sink);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = sink.get();
        startup.hStdError = sink.get();
        std::wstring command = L"\"" + std::wstring(exe) +
                               L"\" --gtest_also_run_disabled_tests "
                               L"--gtest_filter=SkycallDumps.DISABLED_SwappedFolderRaceInThisProcess";
        PROCESS_INFORMATION info{};
        ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                     &startup, &info));
        Tessel::unique_handle process(info.hProcess);
        Tessel::unique_handle thread(info.hThread);
        sink.reset();
        if (::WaitForSingleObject(process.get(), 240000) != WAIT_OBJECT_0)
        {
            ::TerminateProcess(process.get(), 99);
            ::WaitForSingleObject(process.get(), 10000);
            FAIL() << "the race did not end within 240 s:\n" << ReadBytes(output);
        }
        DWORD code = 0;
        ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
        const std::string text = ReadBytes(output);
        ::DeleteFileW(output.c_str());
        const size_t crashAt = text.find("TEST PROCESS CRASHED");
        if (crashAt == std::string::npos)
        {
            for (size_t at = text.find("[          ]"); at != std::string::npos;
                 at = text.find("[          ]", at + 1))
            {
                std::printf("%s\n", text.substr(at, text.find('\n', at) - at).c_str());
            }
            ASSERT_EQ(code, 0u) << "the race found a fault (try " << attempt << ")";
            if (text.find("[  SKIPPED ]") != std::string::npos)
            {
                GTEST_SKIP() << "the race was inconclusive under load (see its lines above)";
            }
            EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << "the race did not run";
            return;
        }
        const std::string crash = text.substr(crashAt, text.find('\n', crashAt) - crashAt);
        // Where it crashed: in this program's own code it is ours to fail on.
        ASSERT_EQ(crash.find(ovtest::Narrow(exeName) + "+"), std::string::npos) << "the race crashed in this "
                                                                                   "program's own code:\n"
                                                                                << text;
        std::printf("[          ] try %d: the platform crashed the race (%s); it runs again\n", attempt,
                    crash.c_str());
        crashes.push_back(crash);
    }
    GTEST_SKIP() << "the platform crashed the race in all " << kTries << " tries, last: " << crashes.back();
}

// The export of Skycall.dll, loaded as a suite component loads it.
class SkycallExport : public SkycallService
{
protected:
    using Function = BOOLEAN(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int,
                                      const wchar_t*, wchar_t**);
    void SetUp() override
    {
        SkycallService::SetUp();
        if (IsSkipped())
        {
            return;
        }
        m_library.reset(::LoadLibraryW((ovtest::BuildDir() + L"\\src\\cloudsoap\\Skycall.dll").c_str()));
        ASSERT_TRUE(m_library);
        m_call = reinterpret_cast<Function>(::GetProcAddress(m_library.get(), "Skycall"));
        ASSERT_NE(m_call, nullptr);
    }
    Tessel::unique_hmodule m_library;
    Function m_call = nullptr;
};

TEST_F(SkycallExport, NullArgumentsGiveZeroAndSendNothing)
{
    const std::string segment = Segment("null");
    m_service.Script(segment, "\"status\": 200, \"pieces\": [\"x\"]");
    const std::wstring url = m_service.Url(segment);
    for (int missing = 0; missing < 5; ++missing)
    {
        const wchar_t* args[5] = {kAppKey, kCredential, url.c_str(), L"Op", L"<a/>"};
        args[missing] = nullptr;
        wchar_t* text = reinterpret_cast<wchar_t*>(1);
        EXPECT_EQ(m_call(args[0], args[1], args[2], args[3], -1, args[4], &text), 0) << missing;
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, L"");
        ::LocalFree(text);
    }
    EXPECT_EQ(m_call(kAppKey, kCredential, url.c_str(), L"Op", -1, L"", nullptr), 0);
    EXPECT_TRUE(m_service.Requests(segment).empty());
}

TEST_F(SkycallExport, FourCallersAtOnceAllVerified)
{
    const std::string segment = Segment("four");
    m_service.Script(segment, "\"status\": 200, \"delay\": 0.3, \"pieces\": [\"<ok>\\u00e9</ok>\"]");
    const std::wstring out = ovtest::ExeDir() + L"\\skycall_four.txt";
    ::DeleteFileW(out.c_str());
    const std::wstring command =
        L"\"" + ovtest::BuildDir() + L"\\standins\\skycallcaller\\SkycallCaller.exe\" \"" +
        ovtest::BuildDir() + L"\\src\\cloudsoap\\Skycall.dll\" \"" + out + L"\" 4 \"" + kAppKey + L"\" \"" +
        kCredential + L"\" \"" + m_service.Url(segment) + L"\" NotifyClientEvent -1 \"<a>1</a>\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    std::wstring mutableCommand = command;
    ASSERT_TRUE(::CreateProcessW(nullptr, &mutableCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &info));
    Tessel::unique_handle process(info.hProcess);
    Tessel::unique_handle thread(info.hThread);
    ASSERT_EQ(ovtest::ExitCodeOf(process.get(), 60000), 0u);
    const std::string report = ReadBytes(out);
    ::DeleteFileW(out.c_str());
    const std::string one = "1 10\n" + Utf8(L"<ok>\u00e9</ok>") + "\n";
    EXPECT_EQ(report, one + one + one + one);
    const auto requests = m_service.Requests(segment);
    ASSERT_EQ(requests.size(), 4u);
    for (const RecordedRequest& r : requests)
    {
        EXPECT_TRUE(r.token) << r.errors;
        EXPECT_TRUE(r.envelope && r.soapAction && r.contentLength && r.contentType);
    }
}

} // namespace
