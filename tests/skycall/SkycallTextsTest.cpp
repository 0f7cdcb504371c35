// The texts of a cloud call, its token and its options, in this process: envelope and headers, operation
// names, time fields, the known-answer token, the address lookup, the protocol option, dumps and faults.
#include "SkycallTestSupport.h"

#include "cloudsoap/SoapDump.h"
#include "core/ComScope.h"

#include <gmock/gmock.h>

using namespace Skycall;
using namespace skytest;

namespace
{

// Checks the pieces that a cloud call is assembled from, one at a time: a test feeds fixed inputs
// to a builder or parser and compares the text, number or error that comes back. Time, random
// digits, registry values and the address lookup come from doubles, so the expected strings can be
// spelled out in full. Time() pins the date and lets a test choose the clock, and KnownInputs()
// builds on it for the token tests. Most rules are laid out as tables of cases, so a new rule
// usually means a new row.
SYSTEMTIME Time(WORD hour, WORD minute, WORD second = 7, WORD ms = 123)
{
    // The weekday stays 0 and does not match the date, which is fine as long as no tested format
    // prints it.
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 12;
    t.wDay = 17;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

TEST(SkycallEnvelope, GoldenEnvelopeAndHeaderOrder)
{
    // The namespace is the scheme, "://" and the host, and the parameters are inserted as they
    // are, between the tags.
    const std::wstring element =
        BuildOperationElement(L"NotifyClientEvent", L"https", L"cloud.example", L"<a>1</a><b x=\"2\"/>");
    EXPECT_EQ(element,
              L"<NotifyClientEvent xmlns=\"https://cloud.example\"><a>1</a><b x=\"2\"/></NotifyClientEvent>");
    // The second argument is a marker for the credential; the search for it at the end proves that
    // it does not reach the envelope.
    SecurityContext context(L"KEY-1", L"never-written", L"NotifyClientEvent");
    context.IPAddress = L"10.1.2.3";
    context.MachineName = L"HOST";
    context.RequestDate = L"2026-12-17T13:05:07.123000";
    context.VerificationToken = L"TOKEN==";
    const std::wstring envelope = BuildSoapEnvelope(context.ToXml(), element);
    EXPECT_EQ(
        envelope,
        L"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>"
        L"<SecurityContext xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"\">"
        L"<AppKey>KEY-1</AppKey><IPAddress>10.1.2.3</IPAddress><MachineName>HOST</MachineName>"
        L"<RequestDate>2026-12-17T13:05:07.123000</RequestDate><VerificationToken>TOKEN==</VerificationToken>"
        L"</SecurityContext></s:Header><s:Body>" +
            element + L"</s:Body></s:Envelope>");
    EXPECT_EQ(envelope.find(L"never-written"), std::wstring::npos);

    HeaderMap headers = BuildSoapHeaders(L"NotifyClientEvent");
    // Added last yet expected first, because the serialized order goes by header name and not by
    // insertion. Each line ends in CRLF, and the blank line that closes a header block is not part
    // of this text.
    headers[L"Content-Length"] = L"42";
    EXPECT_EQ(HTTP::SerializeHeaders(headers),
              L"Content-Length: 42\r\nContent-Type: text/xml; charset=UTF-8\r\n"
              L"SOAPAction: \"NotifyClientEvent\"\r\n");
}

// Values the builder inserts itself must be escaped or they could end the element or attribute
// they stand in. The parameters arrive as finished XML, so escaping them again would turn &amp;
// into &amp;amp;.
TEST(SkycallEnvelope, ValuesAndNamespaceAreEscapedTheBodyIsNot)
{
    SecurityContext context(L"k<&>\"'", L"c", L"Op");
    context.MachineName = L"a&b";
    EXPECT_THAT(context.ToXml(), ::testing::HasSubstr(L"<AppKey>k&lt;&amp;&gt;&quot;&apos;</AppKey>"));
    EXPECT_THAT(context.ToXml(), ::testing::HasSubstr(L"<MachineName>a&amp;b</MachineName>"));
    // Unescaped, this host would close the xmlns attribute and open an element named x.
    EXPECT_EQ(BuildOperationElement(L"Op", L"https", L"h\"><x", L"<raw>&amp;</raw>"),
              L"<Op xmlns=\"https://h&quot;&gt;&lt;x\"><raw>&amp;</raw></Op>");
    // Empty parameters still give a start and an end tag, not the short <Op/> form.
    EXPECT_EQ(BuildOperationElement(L"Op", L"https", L"h", L""), L"<Op xmlns=\"https://h\"></Op>");
}

// The name becomes both an XML element name and a quoted header value. It must start with a letter
// or underscore; digits, hyphens and dots may follow. A colon would act as a namespace prefix, and
// the last row would add a header line of its own.
TEST(SkycallEnvelope, OperationNames)
{
    struct Case
    {
        const wchar_t* name;
        bool valid;
    } cases[] = {
        {L"NotifyClientEvent", true},
        {L"_op", true},
        {L"op-1.v2", true},
        {L"a", true},
        {L"", false},
        {L"s:Op", false},
        {L"Op Name", false},
        {L"1Op", false},
        {L"-op", false},
        {L".op", false},
        {L"Op/..", false},
        {L"..\\x", false},
        {L"Op<x>", false},
        {L"Op\"", false},
        {L"Op\u00e9", false},
        {L"Op\r\nX-A: b", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidOperationName(c.name), c.valid) << Utf8(c.name);
    }
    // The length limit is inclusive: 128 characters pass and 129 do not.
    EXPECT_TRUE(IsValidOperationName(std::wstring(128, L'a')));
    EXPECT_FALSE(IsValidOperationName(std::wstring(129, L'a')));
}

// The hours are picked to expose a twelve-hour format, which would print 13:05 as 01:05 and 00:30
// as 12:30. The two texts differ in form: the header date pads 123 ms to 123000, while the hash
// time drops the dashes, keeps three digits and ends in Z.
TEST(SkycallToken, RequestDateUsesTheTwentyFourHourClock)
{
    struct Case
    {
        WORD hour, minute;
        const wchar_t* requestDate;
        const wchar_t* hashTime;
    } cases[] = {
        {0, 30, L"2026-12-17T00:30:07.123000", L"20261217T00:30:07.123Z"},
        {12, 0, L"2026-12-17T12:00:07.123000", L"20261217T12:00:07.123Z"},
        {13, 5, L"2026-12-17T13:05:07.123000", L"20261217T13:05:07.123Z"},
        {23, 59, L"2026-12-17T23:59:07.123000", L"20261217T23:59:07.123Z"},
    };
    for (const Case& c : cases)
    {
        const RequestTimestamps stamps = FormatRequestTimestamps(Time(c.hour, c.minute));
        EXPECT_EQ(stamps.requestDate, c.requestDate);
        EXPECT_EQ(stamps.hashTime, c.hashTime);
        // Fixed widths: 10 for the date, 1 for the T, 8 for the time and 7 for the fraction with
        // its point make 26. The hash time has 8, 1, 8, 4 and the Z, which makes 22.
        EXPECT_EQ(stamps.requestDate.size(), 26u);
        EXPECT_EQ(stamps.hashTime.size(), 22u);
    }
}

// Every input is fixed so that the token can be repeated. A change to one that enters the token
// means new expected values in the known-answer test; tests that need a variation alter their own
// copy.
TokenInputs KnownInputs()
{
    TokenInputs inputs;
    inputs.machineName = L"TESTHOST";
    inputs.hashTime = FormatRequestTimestamps(Time(13, 5)).hashTime;
    inputs.ipAddress = L"10.1.2.3";
    inputs.appKey = kAppKey;
    inputs.credential = kCredential;
    inputs.operation = L"NotifyClientEvent";
    inputs.operationElement =
        BuildOperationElement(L"NotifyClientEvent", L"https", L"localhost", L"<a>1</a>");
    // 12345 fits in fifteen bits, so it passes unchanged and is padded to 012345.
    FixedRandom random(12345);
    inputs.suffix = RandomDigits(random);
    return inputs;
}

// The expected tokens come from the stand-in service's own implementation (soapsvc.py token ...).
TEST(SkycallToken, KnownAnswerFromTheVerifier)
{
    TokenInputs inputs = KnownInputs();
    EXPECT_EQ(inputs.suffix, "012345");
    EXPECT_EQ(ComputeTokenFrom(inputs),
              L"+1aglPnt+pW7k6Pd4qKhFbDuqLH5Z76tc/YmUHh2f5Rgh1FuFtALbeFD0ZBkIbbvTlFUz0zpg5Mpgh"
              L"wGfkk9twcGRQJL0fVxzyWSu9vT+1E=");
    // An empty address is what a failed lookup yields, and a token must still come out, though a
    // different one.
    inputs.ipAddress.clear();
    EXPECT_EQ(ComputeTokenFrom(inputs),
              L"tiLtUCVqzExiZEOaoWlVZwGBuUs1MGApG36cE5hVT4SEnaeQyYzK7ZXSpVTILOMi4wG+ZSJamy"
              L"nMRTZu350vkRzzrc3xFhkj7So+tY2MA+c=");
    // The address is still empty here, so the comparison is with the second token. A single
    // trailing space changes the result from its start, which is why the element must be sent
    // exactly as it was hashed.
    inputs.operationElement += L" ";
    EXPECT_NE(ComputeTokenFrom(inputs).substr(0, 20), L"tiLtUCVqzExiZEOaoWlV");
}

// The top bit is dropped: 0xFFFF becomes 0x7FFF, or 32767, and 0x8001 becomes 1. Since 32767 has
// five digits, the padded text starts with 0 in every case.
TEST(SkycallToken, SuffixTakesFifteenRandomBitsAsSixDigits)
{
    struct Case
    {
        unsigned short value;
        const char* digits;
    } cases[] = {{0, "000000"}, {7, "000007"}, {32767, "032767"}, {0xFFFF, "032767"}, {0x8001, "000001"}};
    for (const Case& c : cases)
    {
        FixedRandom random(c.value);
        EXPECT_EQ(RandomDigits(random), c.digits);
    }
    // A random source that fails must raise an error and not lead to digits from a buffer nobody
    // filled.
    FixedRandom broken(0, false);
    EXPECT_THROW(RandomDigits(broken), Crypto::Error);
}

// Keys of 0, 5 and 11 characters must fail in the key derivation step, and the error has to name
// that step.
TEST(SkycallToken, ShortKeyIsACryptoError)
{
    for (const wchar_t* key : {L"", L"short", L"12345678901"})
    {
        TokenInputs inputs = KnownInputs();
        inputs.appKey = key;
        try
        {
            ComputeTokenFrom(inputs);
            // ADD_FAILURE does not leave the test, so the remaining keys are still tried.
            ADD_FAILURE() << "no error for " << Utf8(key);
        }
        catch (const Crypto::Error& error)
        {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("Rfc2898DeriveBytes"));
        }
    }
    // Twelve characters is the shortest key accepted. The token keeps its length of 108 Base64
    // characters, 27 groups of four.
    TokenInputs twelve = KnownInputs();
    twelve.appKey = L"123456789012";
    EXPECT_EQ(ComputeTokenFrom(twelve).size(), 108u);
}

TEST(SkycallToken, CryptoErrorNamesStepCodeAndText)
{
    const Crypto::Error error("CryptImportKey", ERROR_ACCESS_DENIED);
    EXPECT_THAT(error.what(), ::testing::StartsWith("CryptImportKey, LastError = 0x5: "));
    const std::string text = error.what();
    // System message texts usually end in a line break, which has to be trimmed before the text
    // goes into a log line or a longer message.
    EXPECT_NE(text.back(), '\n');
    // Bit 29 marks application-defined codes, for which Windows has no text, so this reaches the
    // fallback wording.
    EXPECT_THAT(Crypto::Error("CryptEncrypt", 0x20001234).what(),
                ::testing::EndsWith("Unknown error 0x20001234"));
}

// Winsock doubles for the address lookup.
class LookupWinsock : public Tessel::WinSock2API
{
public:
    // The first three fields choose the outcome and are set before the lookup; the two counters
    // then show what the lookup released.
    int startResult = 0;
    bool lookupFails = false;
    bool ipv6Only = false;
    int cleanups = 0;
    int frees = 0;

    int WSAStartup(WORD, WSADATA*) override { return startResult; }
    int WSACleanup() override
    {
        ++cleanups;
        return 0;
    }
    int GetAddrInfoW(const wchar_t*, const wchar_t*, const ADDRINFOW*, ADDRINFOW** result) override
    {
        // The result pointer is left unset, so a caller has nothing to free after this error.
        if (lookupFails)
        {
            return WSAHOST_NOT_FOUND;
        }
        m_v6 = {};
        m_v6.sin6_family = AF_INET6;
        m_v4 = {};
        m_v4.sin_family = AF_INET;
        m_v4.sin_addr.s_addr = htonl(0x0A010203);
        m_first = {};
        m_first.ai_family = AF_INET6;
        m_first.ai_addr = reinterpret_cast<sockaddr*>(&m_v6);
        m_first.ai_addrlen = sizeof(m_v6);
        m_second = {};
        m_second.ai_family = AF_INET;
        m_second.ai_addr = reinterpret_cast<sockaddr*>(&m_v4);
        m_second.ai_addrlen = sizeof(m_v4);
        // The IPv6 entry comes first, so code that reads only the head of the list would miss the
        // IPv4 address behind it.
        m_first.ai_next = ipv6Only ? nullptr : &m_second;
        *result = &m_first;
        return 0;
    }
    // The list lives in this object's own members, so there is no memory to release. It stays
    // valid only while the double exists and is rewritten by the next lookup.
    void FreeAddrInfoW(ADDRINFOW*) override { ++frees; }
    int WSAAddressToStringW(sockaddr* address, DWORD length, WSAPROTOCOL_INFOW* info, wchar_t* text,
                            DWORD* textLength) override
    {
        return ::WSAAddressToStringW(address, length, info, text, textLength);
    }

private:
    sockaddr_in6 m_v6{};
    sockaddr_in m_v4{};
    ADDRINFOW m_first{};
    ADDRINFOW m_second{};
};

// Every failure ends as an empty address, not as an error. The counts check the pairing: a
// successful startup needs one cleanup and a returned list one free, so a failed lookup gives 1
// and 0, and a failed startup 0 and 0.
TEST(SkycallToken, AddressLookup)
{
    Tessel::WinSock2Session realStart; // the double's string conversion needs Winsock running
    ASSERT_EQ(realStart.Startup(2, 2), 0);
    struct Case
    {
        int startResult;
        bool lookupFails;
        bool ipv6Only;
        const wchar_t* address;
        int cleanups;
        int frees;
    } cases[] = {
        {0, false, false, L"10.1.2.3", 1, 1},
        {0, false, true, L"", 1, 1},
        {0, true, false, L"", 1, 0},
        {WSASYSNOTREADY, false, false, L"", 0, 0},
    };
    for (const Case& c : cases)
    {
        // A new double for each row starts its counters at zero.
        auto winsock = std::make_shared<LookupWinsock>();
        winsock->startResult = c.startResult;
        winsock->lookupFails = c.lookupFails;
        winsock->ipv6Only = c.ipv6Only;
        EXPECT_EQ(GetHostIPv4Address(winsock), c.address);
        EXPECT_EQ(winsock->cleanups, c.cleanups);
        EXPECT_EQ(winsock->frees, c.frees);
    }
}

// The context is filled in place and its XML is returned. The lookup is made to fail so that the
// address is known, and with no address to convert, no real Winsock session is needed.
TEST(SkycallToken, ContextGetsFieldsAndNoSecretInItsXml)
{
    auto winsock = std::make_shared<LookupWinsock>();
    winsock->lookupFails = true;
    SecurityContext context(kAppKey, kCredential, L"Op");
    const std::wstring xml = ComputeVerificationToken(
        context, L"<Op xmlns=\"https://h\"></Op>",
        TokenSources{std::make_shared<FixedClock>(Time(0, 30)), std::make_shared<FixedRandom>(1), winsock});
    EXPECT_EQ(context.IPAddress, L"");
    EXPECT_THAT(xml, ::testing::HasSubstr(L"<IPAddress></IPAddress>"));
    EXPECT_THAT(xml, ::testing::HasSubstr(L"<RequestDate>2026-12-17T00:30:07.123000</RequestDate>"));
    // The machine name is not replaced by a double, so it is compared with what the same function
    // reports on this host.
    EXPECT_EQ(context.MachineName, GetMachineName());
    EXPECT_EQ(context.VerificationToken.size(), 108u);
    EXPECT_EQ(xml.find(kCredential), std::wstring::npos);
}

// A stored value counts only if it was read without error, is a REG_DWORD and keeps some bit under
// the mask 0xA80. So 0xAA8 becomes 0xA80, while 0x28 becomes 0 and is treated as missing. Without
// a usable value, ids 8 and 9 fall back to 0xA80 and ids 10 and 11 get no override. Id 0 gets none
// even with a value stored.
TEST(SkycallTransport, SecureProtocolChoice)
{
    const std::wstring key = L"SOFTWARE\\Orvane\\TLX\\WinHTTPSecureProtocol\\";
    struct Case
    {
        uint32_t osId;
        bool stored;
        FakeOptions::Value value;
        bool override;
        DWORD mask;
    } cases[] = {
        {0, true, {ERROR_SUCCESS, REG_DWORD, 0x800}, false, 0},
        {8, false, {}, true, 0xA80},
        {9, false, {}, true, 0xA80},
        {10, false, {}, false, 0},
        {11, false, {}, false, 0},
        {11, true, {ERROR_SUCCESS, REG_DWORD, 0x800}, true, 0x800},
        {11, true, {ERROR_SUCCESS, REG_DWORD, 0xAA8}, true, 0xA80},
        {8, true, {ERROR_SUCCESS, REG_DWORD, 0x28}, true, 0xA80},
        {11, true, {ERROR_SUCCESS, REG_SZ, 0x800}, false, 0},
        {8, true, {ERROR_INVALID_DATA, REG_DWORD, 0x800}, true, 0xA80},
    };
    for (const Case& c : cases)
    {
        FakeOptions options;
        if (c.stored)
        {
            options.Set(key + std::to_wstring(c.osId), L"Option", c.value);
        }
        // Both outputs start with wrong values, so a path that forgets to write one of them fails
        // the row.
        bool override = !c.override;
        DWORD mask = 0xFFFF;
        HTTP::GetWinHTTPSecureProtocol(c.osId, options, override, mask);
        EXPECT_EQ(override, c.override) << "os " << c.osId;
        EXPECT_EQ(mask, c.mask) << "os " << c.osId;
        if (c.osId != 0)
        {
            // One read is expected; the assertion also protects the index on the next line.
            ASSERT_EQ(options.Asked().size(), 1u);
            EXPECT_EQ(options.Asked()[0], key + std::to_wstring(c.osId) + L"|Option|1"); // protected
        }
    }
}

// The query keeps its question mark and its escapes, so path and query can be joined again without
// change. A missing port follows from the scheme.
TEST(SkycallTransport, UrlParts)
{
    const UrlComponents url(L"https://localhost:8443/a/b%20c.svc?x=1&y=%41");
    EXPECT_EQ(url.scheme, L"https");
    EXPECT_EQ(url.host, L"localhost");
    EXPECT_EQ(url.port, 8443);
    EXPECT_EQ(url.path, L"/a/b%20c.svc"); // not decoded
    EXPECT_EQ(url.query, L"?x=1&y=%41");
    EXPECT_EQ(UrlComponents(L"https://h/p").port, 443);
    EXPECT_EQ(UrlComponents(L"http://h/p").port, 80);
    for (const wchar_t* bad : {L"", L"not a url", L"ftp:/x"})
    {
        try
        {
            // The object needs a name: UrlComponents(bad); on its own would declare a variable
            // called bad and parse nothing.
            UrlComponents parsed(bad);
            ADD_FAILURE() << "parsed " << Utf8(bad);
        }
        catch (const HTTP::Error& error)
        {
            EXPECT_THAT(Utf8(error.Message()), ::testing::StartsWith("URL Parse Error, LastError = 0x"));
        }
    }
}

// Only the exact value 1 turns dumping on, so 2 counts as off, and so does a 1 that came with an
// error status.
TEST(SkycallDump, SwitchTable)
{
    struct Case
    {
        bool stored;
        FakeOptions::Value value;
        bool on;
    } cases[] = {
        {false, {}, false},
        {true, {ERROR_SUCCESS, REG_DWORD, 0}, false},
        {true, {ERROR_SUCCESS, REG_DWORD, 1}, true},
        {true, {ERROR_SUCCESS, REG_DWORD, 2}, false},
        {true, {ERROR_SUCCESS, REG_BINARY, 1}, true}, // the type is not checked
        {true, {ERROR_ACCESS_DENIED, REG_DWORD, 1}, false},
    };
    for (const Case& c : cases)
    {
        FakeOptions options;
        if (c.stored)
        {
            options.Set(L"SOFTWARE\\Orvane\\Platform", L"emitsoapdata", c.value);
        }
        EXPECT_EQ(canILog(options), c.on);
        ASSERT_EQ(options.Asked().size(), 1u);
        EXPECT_EQ(options.Asked()[0], L"SOFTWARE\\Orvane\\Platform|emitsoapdata|0"); // plain
    }
}

// Dots may stand only singly and between other characters, which rules out "..", a leading dot and
// a trailing one. Path separators, a drive colon, wildcards and non-ASCII letters are refused as
// well, so a name cannot point to another folder.
TEST(SkycallDump, Names)
{
    struct Case
    {
        const wchar_t* name;
        bool valid;
    } cases[] = {
        {L"NotifyClientEvent.request", true},
        {L"a-b_c.response", true},
        {L"", false},
        {L"..\\x.request", false},
        {L"a/b.request", false},
        {L"C:x.request", false},
        {L"..", false},
        {L"a..b", false},
        {L".request", false},
        {L"x.request.", false},
        {L"x*.request", false},
        {L"x\u00e9.request", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(IsValidDumpName(c.name), c.valid) << Utf8(c.name);
    }
}

// Secret elements keep their tags and lose their content, so a dump still shows that they were
// sent.
TEST(SkycallDump, SecretsLeftOut)
{
    EXPECT_EQ(RedactDump(
                  L"<a><AppKey>K1</AppKey><IPAddress>1</IPAddress><VerificationToken>T+/=</VerificationToken>"
                  L"</a>"),
              L"<a><AppKey></AppKey><IPAddress>1</IPAddress><VerificationToken></VerificationToken></a>");
    // Secret headers vanish as whole lines, whatever their letter case; the status line and the
    // closing blank line remain.
    EXPECT_EQ(
        RedactDump(L"HTTP/1.1 404 Not Found\r\nSet-Cookie: s=1\r\nX-A: b\r\nauthorization: Basic x\r\n\r\n"),
        L"HTTP/1.1 404 Not Found\r\nX-A: b\r\n\r\n");
}

// The namespace decides, not the prefix: s, soap and a default namespace all work, while the s
// prefix bound to urn:other finds nothing. Text that is not XML, or a body without a fault, gives
// an empty string and no error.
TEST(SkycallFault, ParseFaultString)
{
    Tessel::ComCallScope apartment;
    ASSERT_TRUE(apartment.usable());
    const std::wstring ns = L"http://schemas.xmlsoap.org/soap/envelope/";
    struct Case
    {
        std::wstring body;
        const wchar_t* fault;
    } cases[] = {
        {L"<s:Envelope xmlns:s=\"" + ns +
             L"\"><s:Body><s:Fault><faultcode>s:Client</faultcode>"
             L"<faultstring>Bad key</faultstring></s:Fault></s:Body></s:Envelope>",
         L"Bad key"},
        {L"<soap:Envelope xmlns:soap=\"" + ns +
             L"\"><soap:Body><soap:Fault>"
             L"<faultstring>Other \u00e9 prefix</faultstring></soap:Fault></soap:Body></soap:Envelope>",
         L"Other \u00e9 prefix"},
        {L"<Envelope xmlns=\"" + ns +
             L"\"><Body><Fault><faultstring xmlns=\"\">Default</faultstring></Fault>"
             L"</Body></Envelope>",
         L"Default"},
        {L"<s:Envelope xmlns:s=\"urn:other\"><s:Body><s:Fault><faultstring>x</faultstring></s:Fault></s:Body>"
         L"</s:Envelope>",
         L""},
        {L"<s:Envelope xmlns:s=\"" + ns + L"\"><s:Body><Result/></s:Body></s:Envelope>", L""},
        {L"Internal Server Error", L""},
        {L"", L""},
        {L"<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY e \"expanded\">]><s:Envelope xmlns:s=\"" +
             ns + L"\"><s:Body><s:Fault><faultstring>&e;</faultstring></s:Fault></s:Body></s:Envelope>",
         L""},
        {L"<s:Envelope xmlns:s=\"" + ns +
             L"\"><s:Body><s:Fault><faultstring>&lt;![CDATA[in]]&gt;</faultstring>"
             L"</s:Fault></s:Body></s:Envelope>",
         L"in"},
    };
    for (const Case& c : cases)
    {
        // In the document type row the entity must not be expanded, so the answer is empty. In the
        // last row the unescaped text is <![CDATA[in]]>, and the wrapper is then removed to leave
        // "in".
        EXPECT_EQ(ParseFaultString(c.body), c.fault) << Utf8(c.body);
    }
}

} // namespace
