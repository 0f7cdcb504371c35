// A message request as the stand-in message service receives it: the URL in all its forms, the policy
// switch and the https rule, tokens and application information, answers and their reports, and the
// web service road of the facilitator.
#include "Common/MessagingConfig.h"
#include "Common/WinHTTPSystemAPI.h"
#include "CommitWatch.h"
#include "LogRecorder.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/Facilitator.h"
#include "PmqCommon/FacilitatorImpl.h"
#include "PmqCommon/RequestHandler.h"
#include "core/ComHolders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

using Messaging::RequestHandler;
using Messaging::TextMap;
using Messaging::TextSet;

namespace
{
// The handler is initialized with this id and PolicyPath builds item names from it, so both have
// to use the same one for a test's policy items to take effect.
const wchar_t kApp[] = L"0a1b2c3d-0000-4000-8000-00000000abcd";

// The tail brings its own leading dot: ".context_query_keys" gives
// "policy_general_settings.<id>.context_query_keys".
std::wstring PolicyPath(const std::wstring& tail)
{
    return std::wstring(L"policy_general_settings.") + kApp + tail;
}

// A test scripts an answer for a path segment, points the client at that segment with ServeFrom,
// sends with Request and then looks at what the service recorded. Each test uses segments of its
// own, so the records of different tests do not mix.
class RequestRoad : public ovtest::ServiceTest
{
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // A skip or a fatal failure in the base SetUp returns from that function alone, so it has
        // to be checked here before anything the base prepares is used.
        if (IsSkipped() || HasFatalFailure())
        {
            return;
        }
        m_analytics.reset(new ovtest::AnalyticsRecorder(TempDir() + L"\\analytics.txt"));
        auto client = std::make_shared<Kestro::XJPClientAPI>();
        ASSERT_EQ(client->Initialize(), S_OK);
        m_handler = std::make_shared<RequestHandler>(
            client, std::make_shared<Messaging::HTTPConnection>(std::make_shared<Kestro::WinHTTPSystem>()));
        ASSERT_TRUE(m_handler->Initialize(kApp));
    }
    void TearDown() override
    {
        // Released in the reverse order of SetUp: the handler first, then the recorder, and the
        // service last.
        m_handler.reset();
        m_analytics.reset();
        ServiceTest::TearDown();
    }

    void SetItem(const std::wstring& path, const std::wstring& value)
    {
        SetText(path.c_str(), value, L"PolicyItems");
    }

    // One request with the handler; the path as the service received it (empty when nothing arrived).
    int Request(const TextSet& events, const std::wstring& category, const TextMap& context,
                int32_t retry = 0, const std::wstring& environmentEvent = L"",
                const std::wstring& environmentState = L"")
    {
        // The stale presets let a test see that the handler clears both texts. The report and the
        // status are emptied, so that nothing from an earlier request of the same test can satisfy
        // a check.
        m_body = L"stale";
        m_digest = L"stale";
        m_report.clear();
        m_status = 0;
        return m_handler->RetrieveMessage(context, events, category, environmentEvent, &retry,
                                          environmentState, m_body, m_digest, m_report, &m_status);
    }
    // Gives a path when exactly one request arrived. Otherwise it returns a text such as "<0
    // requests>" or "<2 requests>", which matches no expected path and shows the count in the
    // failure message.
    std::wstring ReceivedPath(const std::wstring& segment)
    {
        const auto received = Received(segment);
        return received.size() == 1 ? ovtest::GetString(received[0], L"path")
                                    : L"<" + std::to_wstring(received.size()) + L" requests>";
    }

    std::unique_ptr<ovtest::AnalyticsRecorder> m_analytics;
    std::shared_ptr<RequestHandler> m_handler;
    std::wstring m_body;
    std::wstring m_digest;
    TextMap m_report;
    uint16_t m_status = 0;
};

struct UrlCase
{
    // Serves as the test's name and as part of the URL segment, so it has to be unique in the
    // table and made of letters, digits and underscores.
    const char* name;
    TextSet events;
    std::wstring category;
    TextMap context;
    const wchar_t* filter; // the ".context_query_keys" item, nullptr for none
    // A positive count is appended as retry_count; zero and negative counts add nothing.
    int32_t retry;
    std::wstring expected; // after "/<segment>/", as received (the request path goes out lower-cased)
};

class RequestUrl : public RequestRoad, public testing::WithParamInterface<UrlCase>
{
};

TEST_P(RequestUrl, AsTheServiceReceivesIt)
{
    const auto& c = GetParam();
    // Widens the name character by character, which is right for plain ASCII names.
    const std::wstring segment = L"url_" + std::wstring(c.name, c.name + strlen(c.name));
    Script(segment, "{\"status\":204}");
    ServeFrom(segment);
    // Without the item, context keys pass unfiltered; with it, just the listed ones do.
    if (c.filter)
    {
        SetItem(PolicyPath(L".context_query_keys"), c.filter);
    }
    // 2001 is the handler's own status for a request that went well; the service's 204 is checked
    // apart from it, in m_status.
    ASSERT_EQ(Request(c.events, c.category, c.context, c.retry), 2001);
    EXPECT_EQ(ReceivedPath(segment), L"/" + segment + L"/" + c.expected);
    EXPECT_EQ(m_status, 204);
}

// The end of the URL depends on the context. An empty one, or one the filter empties, leaves
// "client_id=dev-1&" with its trailing "&", while a context holding just client_id loses the "&"
// and the caller's "other" gives way to dev-1. The filter " app_id , k" is trimmed and compared by
// whole keys, so "id" does not pass as a part of "app_id". Values are percent-encoded from their
// UTF-8 bytes: U+00E9 is the bytes C3 A9 and arrives as "%c3%a9".
INSTANTIATE_TEST_SUITE_P(
    Table, RequestUrl,
    testing::Values(
        UrlCase{
            "one_event", {L"E1"}, L"", {}, nullptr, 0, L"messages/from-event?event_code=e1&client_id=dev-1&"},
        UrlCase{
            "empty_event", {L""}, L"", {}, nullptr, 0, L"messages/from-event?event_code=&client_id=dev-1&"},
        UrlCase{"category",
                {},
                L"Deals",
                {},
                nullptr,
                0,
                L"messages/from-category?category_code=deals&client_id=dev-1&"},
        UrlCase{"event_and_category",
                {L"E1"},
                L"Deals",
                {},
                nullptr,
                0,
                L"messages/from-event?event_code=e1&category_code=deals&client_id=dev-1&"},
        UrlCase{"neither", {}, L"", {}, nullptr, 0, L"messages/from-current-context?client_id=dev-1&"},
        UrlCase{"context_client_id_only",
                {},
                L"",
                {{L"client_id", L"other"}},
                nullptr,
                0,
                L"messages/from-current-context?client_id=dev-1"},
        UrlCase{"context_empty_value",
                {},
                L"",
                {{L"k", L""}},
                nullptr,
                0,
                L"messages/from-current-context?client_id=dev-1&k="},
        UrlCase{"filtered_to_nothing",
                {},
                L"",
                {{L"zz", L"1"}},
                L"app_id,k",
                0,
                L"messages/from-current-context?client_id=dev-1&"},
        UrlCase{"only_whole_keys_pass",
                {},
                L"",
                {{L"id", L"1"}, {L"app_id", L"a"}},
                L" app_id , k",
                0,
                L"messages/from-current-context?client_id=dev-1&app_id=a"},
        UrlCase{"retry_count",
                {},
                L"",
                {{L"k", L"v"}},
                nullptr,
                3,
                L"messages/from-current-context?client_id=dev-1&k=v&retry_count=3"},
        UrlCase{"negative_retry",
                {},
                L"",
                {{L"k", L"v"}},
                nullptr,
                -2,
                L"messages/from-current-context?client_id=dev-1&k=v"},
        UrlCase{"encoded_values",
                {L"a&b=c"},
                L"x#y",
                {{L"q?", L"a&b#c d/\u00e9"}},
                nullptr,
                0,
                L"messages/"
                L"from-event?event_code=a%26b%3dc&category_code=x%23y&client_id=dev-1&q%3f=a%26b%23c%20d%2f%"
                L"c3%a9"}),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST_F(RequestRoad, TwoEventsJoinedInTheSetsOrderAndTheEnvironmentParts)
{
    Script(L"twoevents", "{\"status\":204}");
    ServeFrom(L"twoevents");
    const TextSet events{L"E1", L"E2"};
    std::wstring joined;
    // The expected list is built by walking the same set, so the test holds whatever order the set
    // keeps its elements in.
    for (const auto& code : events)
    {
        joined += (joined.empty() ? L"" : L",") + code;
    }
    // The path arrives in lower case, so the expected codes are lowered too.
    for (auto& c : joined)
    {
        c = static_cast<wchar_t>(towlower(c));
    }
    // The environment parts follow the context, whatever the order of the arguments.
    ASSERT_EQ(Request(events, L"", {{L"k", L"v"}}, 0, L"boot", L"idle"), 2001);
    EXPECT_EQ(ReceivedPath(L"twoevents"), L"/twoevents/messages/from-event?event_code=" + joined +
                                              L"&client_id=dev-1&k=v&environment_event=boot&env_state=idle");
}

TEST_F(RequestRoad, ApplicationContextIsMergedUnderDottedKeys)
{
    Script(L"appcontext", "{\"status\":204}");
    ServeFrom(L"appcontext");
    // Nested names are joined with a dot, so os and ver become "os.ver". The member "bits" is a
    // number, not a text, and yields no parameter.
    SetText(L"AppContext", L"{\"os\":{\"ver\":\"10\",\"bits\":64}}");
    ASSERT_EQ(Request({}, L"", {}), 2001);
    EXPECT_EQ(ReceivedPath(L"appcontext"),
              L"/appcontext/messages/from-current-context?client_id=dev-1&os.ver=10");
}

TEST_F(RequestRoad, ADisabledCategorySendsNothing)
{
    Script(L"disabled", "{\"status\":200,\"pieces\":[\"never\"]}");
    ServeFrom(L"disabled");
    // The text "0" switches the category off. The request then ends with 2022 before anything is
    // sent, and without a report, since a policy decision is not an error.
    SetItem(PolicyPath(L".message_categories.deals.enabled"), L"0");
    EXPECT_EQ(Request({L"E1"}, L"deals", {}), 2022);
    EXPECT_TRUE(Received(L"disabled").empty());
    EXPECT_TRUE(m_report.empty());
}

TEST_F(RequestRoad, TokensNeverTravelWithoutTls)
{
    // The list alternates names and values: here one token, X-Token, with its value.
    SetTokens({L"X-Token", L"secret-token"});
    // The same kind of service URL, but with http and the port that speaks no TLS.
    ServeFrom(L"plainroad", L"http", m_plainPort);
    EXPECT_EQ(Request({L"E1"}, L"", {}), 3305);
    // The plain port's own record is searched, because a failing status alone would not show that
    // the tokens stayed at home.
    EXPECT_EQ(ovtest::ReadAll(m_dir + L"\\plain.jsonl").find("/plainroad/"), std::string::npos);
    EXPECT_EQ(m_report[L"ErrorId"], L"12000001");
    EXPECT_EQ(m_body, L"");
}

TEST_F(RequestRoad, TokensGoOutAsHeadersAndTheRequestTextIsWritten)
{
    // The recorder has to exist before the request, or the log lines written during it would be
    // missed.
    ovtest::LogRecorder log;
    // The x-pmqcache response header is what comes back as the digest.
    Script(L"tokens", "{\"status\":204,\"headers\":[[\"x-pmqcache\",\"d1\"]]}");
    ServeFrom(L"tokens");
    SetTokens({L"X-Token-A", L"va", L"X-Token-B", L"vb"});
    ASSERT_EQ(Request({}, L"", {}), 2001);
    EXPECT_EQ(m_digest, L"d1");
    EXPECT_EQ(m_body, L""); // cleared, not the caller's stale text
    const auto received = Received(L"tokens");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Header(received[0], L"X-Token-A"), L"va");
    EXPECT_EQ(Header(received[0], L"X-Token-B"), L"vb");

    const auto requests = CallsOf(L"GetTokens");
    ASSERT_EQ(requests.size(), 1u);
    Kestro::JSONFormatter request;
    // The argument of GetTokens is itself a JSON text, so it is parsed before its members are
    // compared.
    ASSERT_TRUE(request.parse(ovtest::GetArgs(requests[0])[0]));
    EXPECT_EQ(ovtest::GetString(request, L"method"), L"get");
    EXPECT_EQ(ovtest::GetString(request, L"appkey"), Messaging::Config::kApplicationKey);
    EXPECT_EQ(ovtest::GetString(request, L"sharedkey"), Messaging::Config::kSharedKey);
    EXPECT_EQ(ovtest::GetString(request, L"security_version"), L"V1");
    EXPECT_EQ(ovtest::GetString(request, L"security_type"), L"1");
    // The request text holds both keys, which makes it unfit for the log: neither may show up at
    // any of the five levels counted here.
    for (uint32_t level = 1; level <= 5; ++level)
    {
        EXPECT_EQ(log.Count(level, Messaging::Config::kApplicationKey), 0u);
        EXPECT_EQ(log.Count(level, Messaging::Config::kSharedKey), 0u);
    }
}

// Token arrays of several shapes, from a common service that answers with them.
class ShapedTokens : public Kestro::XJPClientAPI
{
public:
    // Each case supplies its own GetTokens. By COM's rule for out parameters the array then
    // belongs to the caller, so an answer makes a new array on each call.
    std::function<HRESULT(SAFEARRAY**)> answer;
    // Reports itself ready, so the handler goes on to GetTokens without a real Initialize.
    bool IsInitialized() const override { return true; }
    HRESULT GetTokens(BSTR, SAFEARRAY** tokens) override { return answer(tokens); }
};

// Builds a two-dimensional array of rows and columns with chosen lower bounds. Each text names its
// own indices: rows starting at 5 give "r5c0" and "r5c1", so a reader that mixes up bounds or
// dimensions returns visibly wrong texts. Types other than VT_BSTR keep the zeros that
// SafeArrayCreate puts in.
SAFEARRAY* TokenArray(LONG rowLow, ULONG rows, LONG colLow, ULONG cols, VARTYPE type = VT_BSTR)
{
    // SAFEARRAYBOUND takes the element count first and the lower bound second, the reverse of this
    // function's parameters.
    SAFEARRAYBOUND bounds[2] = {{rows, rowLow}, {cols, colLow}};
    SAFEARRAY* array = ::SafeArrayCreate(type, 2, bounds);
    for (LONG r = rowLow; type == VT_BSTR && r < rowLow + static_cast<LONG>(rows); ++r)
    {
        for (LONG c = colLow; c < colLow + static_cast<LONG>(cols); ++c)
        {
            LONG at[2] = {r, c};
            // SafeArrayPutElement stores a copy of the string, so the holder may free its own at
            // the end of each round.
            Tessel::unique_bstr cell(L"r" + std::to_wstring(r) + L"c" + std::to_wstring(c));
            ::SafeArrayPutElement(array, at, cell.get());
        }
    }
    return array;
}

struct TokenCase
{
    const char* name;
    std::function<HRESULT(SAFEARRAY**)> answer;
    bool read;
    // Compared just when the read is expected to succeed; after a refusal the old list has to be
    // there still.
    Messaging::TokenList tokens;
};

class TokenShapes : public testing::TestWithParam<TokenCase>
{
};

TEST_P(TokenShapes, RowsOfNameAndValue)
{
    auto client = std::make_shared<ShapedTokens>();
    client->answer = GetParam().answer;
    // Reading tokens needs no connection, so none is given.
    RequestHandler handler(client, nullptr);
    // The preset tells the two outcomes apart: a refused array leaves it, while a good one
    // replaces it, even an array without rows, which gives an empty list.
    Messaging::TokenList tokens{{L"old", L"kept"}};
    EXPECT_EQ(handler.GetDeviceSecurityTokens(tokens), GetParam().read);
    // The parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(tokens, GetParam().read ? GetParam().tokens : (Messaging::TokenList{{L"old", L"kept"}}));
}

// A readable answer has two dimensions, text cells and exactly the columns 0 and 1. One row
// starting at 5 is read, while two rows starting at 1 are refused. The lambdas use the comma
// operator: the array is assigned first, then the HRESULT is returned. A missing array is refused
// even when the call reports S_OK.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenShapes,
    testing::Values(
        TokenCase{"three_rows",
                  [](SAFEARRAY** a) { return *a = TokenArray(0, 3, 0, 2), S_OK; },
                  true,
                  {{L"r0c0", L"r0c1"}, {L"r1c0", L"r1c1"}, {L"r2c0", L"r2c1"}}},
        TokenCase{"no_rows", [](SAFEARRAY** a) { return *a = TokenArray(0, 0, 0, 2), S_OK; }, true, {}},
        TokenCase{"one_row_from_five",
                  [](SAFEARRAY** a) { return *a = TokenArray(5, 1, 0, 2), S_OK; },
                  true,
                  {{L"r5c0", L"r5c1"}}},
        TokenCase{
            "rows_from_one", [](SAFEARRAY** a) { return *a = TokenArray(1, 2, 0, 2), S_OK; }, false, {}},
        TokenCase{
            "columns_one_two", [](SAFEARRAY** a) { return *a = TokenArray(0, 2, 1, 2), S_OK; }, false, {}},
        TokenCase{
            "three_columns", [](SAFEARRAY** a) { return *a = TokenArray(0, 2, 0, 3), S_OK; }, false, {}},
        TokenCase{
            "numbers", [](SAFEARRAY** a) { return *a = TokenArray(0, 1, 0, 2, VT_I4), S_OK; }, false, {}},
        TokenCase{"one_dimension",
                  [](SAFEARRAY** a)
                  {
                      *a = ::SafeArrayCreateVector(VT_BSTR, 0, 2);
                      return S_OK;
                  },
                  false,
                  {}},
        TokenCase{"no_array", [](SAFEARRAY** a) { return *a = nullptr, S_OK; }, false, {}},
        TokenCase{"failed", [](SAFEARRAY** a) { return *a = nullptr, E_ACCESSDENIED; }, false, {}}),
    [](const testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

struct AppInfoCase
{
    const char* name;
    const wchar_t* answer;
    bool read;
    // The URL expected after the call; "u0" is the preset, which stays when the read fails.
    const wchar_t* url;
};

class AppInfoShapes : public RequestRoad, public testing::WithParamInterface<AppInfoCase>
{
};

TEST_P(AppInfoShapes, DeviceFromTheFirstElementServiceByName)
{
    SetText(L"AppInfo", GetParam().answer);
    std::wstring device = L"d0";
    std::wstring url = L"u0";
    EXPECT_EQ(m_handler->GetDeviceAppInfo(device, url), GetParam().read);
    // Both outputs change together or not at all: with "urls" missing, the device id is there to
    // read, yet device keeps its preset.
    EXPECT_EQ(device, GetParam().read ? L"dev-1" : L"d0");
    EXPECT_EQ(url, GetParam().url);
    const auto requests = CallsOf(L"GetAppInfo");
    ASSERT_EQ(requests.size(), 1u);
    // The request is compared as text, so its spacing counts as well.
    EXPECT_EQ(ovtest::GetArgs(requests[0])[0], std::wstring(L"{\"application_id\":\"") +
                                                   Messaging::Config::kApplicationId +
                                                   L"\", \"op\":\"get\"}");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppInfoShapes,
    testing::Values(
        AppInfoCase{"found_without_case",
                    L"[{\"deviceid\":\"dev-1\",\"urls\":[{\"service_name\":\"other\",\"primary_url\":\"a\"},"
                    L"{\"service_name\":\"xjp_nextgen_messaging_v3\",\"primary_url\":\"https://s/\"}]}]",
                    true, L"https://s/"},
        AppInfoCase{
            "first_match_without_url_skipped",
            L"[{\"deviceid\":\"dev-1\",\"urls\":[{\"primary_url\":\"x\"},{\"service_name\":"
            L"\"XJP_NextGen_Messaging_V3\"},{\"service_name\":\"XJP_NextGen_Messaging_V3\",\"primary_url\":"
            L"\"https://t/\"}]}]",
            true, L"https://t/"},
        AppInfoCase{
            "second_device_not_consulted",
            L"[{\"deviceid\":\"dev-1\",\"urls\":[]},{\"deviceid\":\"dev-2\",\"urls\":[{\"service_name\":"
            L"\"XJP_NextGen_Messaging_V3\",\"primary_url\":\"https://u/\"}]}]",
            false, L"u0"},
        AppInfoCase{"no_device_id", L"[{\"urls\":[]}]", false, L"u0"},
        AppInfoCase{"urls_missing", L"[{\"deviceid\":\"dev-1\"}]", false, L"u0"},
        AppInfoCase{"urls_not_array", L"[{\"deviceid\":\"dev-1\",\"urls\":{}}]", false, L"u0"},
        AppInfoCase{"empty_array", L"[]", false, L"u0"},
        AppInfoCase{"object_root", L"{\"deviceid\":\"d\"}", false, L"u0"},
        AppInfoCase{"not_json", L"[{", false, L"u0"}, AppInfoCase{"empty", L"", false, L"u0"}),
    [](const testing::TestParamInfo<AppInfoCase>& info) { return std::string(info.param.name); });

TEST_F(RequestRoad, PlatformFailuresEndTheRequestWithAnEvent)
{
    // Application information comes before the tokens, so this failure ends the request first,
    // with a status but no report.
    SetResult(L"GetAppInfo", E_ACCESSDENIED);
    EXPECT_EQ(Request({}, L"", {}), 3302);
    EXPECT_TRUE(m_report.empty());
    // Put right again so that the second request gets as far as the tokens, whose failure does
    // fill the report.
    SetResult(L"GetAppInfo", S_OK);
    SetResult(L"GetTokens", E_ACCESSDENIED);
    EXPECT_EQ(Request({}, L"", {}), 3304);
    EXPECT_EQ(m_report[L"ErrorId"], L"12000005");
    EXPECT_EQ(m_report[L"MethodName"], L"RetrieveMessage::GetSecurityTokens");
    EXPECT_EQ(m_report[L"AdditionalInfo"], L"&message=Failed to get security tokens");
    // One event from each of the two requests, told apart by the label.
    const auto events = m_analytics->RecordsOf(L"PMQ.Messaging.XJPFailed");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(ovtest::GetString(events[0], L"Event.Label"),
              L"XJPClientAPI GetAppInfo failed on RequestHandler::GetDeviceAppInfo");
    EXPECT_EQ(ovtest::GetString(events[1], L"Event.Label"),
              L"XJPClientAPI GetTokens failed on RequestHandler::GetDeviceSecurityTokens");
    // The HRESULT is written as hexadecimal digits without a prefix; E_ACCESSDENIED is 0x80070005.
    EXPECT_EQ(ovtest::GetString(events[1], L"Hit.Result"), L"80070005");
}

struct AnswerCase
{
    const char* name;
    // The service's scripted answer; "pieces" are sent one after another, and "pieces_hex" gives
    // them as bytes.
    std::string script;
    int status;
    const wchar_t* body;
    const wchar_t* errorId; // nullptr: no report
};

class Answers : public RequestRoad, public testing::WithParamInterface<AnswerCase>
{
};

TEST_P(Answers, StatusBodyAndReport)
{
    const auto& c = GetParam();
    const std::wstring segment = L"answer_" + std::wstring(c.name, c.name + strlen(c.name));
    Script(segment, c.script);
    ServeFrom(segment);
    EXPECT_EQ(Request({L"E1"}, L"", {}), c.status);
    EXPECT_EQ(m_body, c.body);
    if (c.errorId)
    {
        // The id is 22000000 plus the HTTP status: 404 gives 22000404 and 500 gives 22000500.
        EXPECT_EQ(m_report[L"ErrorId"], c.errorId);
        // The report has the URL as it was built, with "E1" in upper case, where the service
        // records "e1".
        EXPECT_EQ(m_report[L"Url"], L"https://localhost:" + std::to_wstring(m_port) + L"/" + segment +
                                        L"/messages/from-event?event_code=E1&client_id=dev-1&");
        EXPECT_EQ(m_report[L"AdditionalInfo"],
                  L"&message=Received an unknown status code&client_id=dev-1&stage=Message Retrieval");
        EXPECT_EQ(m_report[L"Severity"], L"Critical");
        EXPECT_EQ(m_report[L"MethodName"], L"HTTPConnection::Request");
    }
    else
    {
        // Uses count because operator[] would insert an empty entry for a missing key.
        EXPECT_EQ(m_report.count(L"ErrorId"), 0u);
    }
}

// The two pieces of "message" come back joined as one text. In "nul_ends_text" the bytes 61 62 00
// 63 give "ab": the text ends at the first null, even though another piece follows. A 200 without
// a body counts the same as a 204. For 404 and 500 the status is 3309 and the body is emptied.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    testing::Values(AnswerCase{"message", "{\"status\":200,\"pieces\":[\"{\\\"id\\\":\", \"\\\"m\\\"}\"]}",
                               2001, L"{\"id\":\"m\"}", nullptr},
                    AnswerCase{"nul_ends_text", "{\"status\":200,\"pieces_hex\":[\"616200\",\"63\"]}", 2001,
                               L"ab", nullptr},
                    AnswerCase{"empty_200", "{\"status\":200}", 2001, L"", nullptr},
                    AnswerCase{"no_content", "{\"status\":204}", 2001, L"", nullptr},
                    AnswerCase{"not_found", "{\"status\":404}", 3309, L"", L"22000404"},
                    AnswerCase{"server_error", "{\"status\":500}", 3309, L"", L"22000500"}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(RequestRoad, ABodyThatIsNotUtf8FailsWithOneReportAndOneEvent)
{
    // The byte FF occurs nowhere in valid UTF-8, so the whole body is refused and not handed on
    // with a replaced character.
    Script(L"badbody", "{\"status\":200,\"pieces_hex\":[\"61ff62\"]}");
    ServeFrom(L"badbody");
    EXPECT_EQ(Request({L"E1"}, L"", {}), Messaging::kRequestBadBody);
    EXPECT_EQ(m_body, L"");
    // The HTTP exchange itself went well, so its 200 is still passed to the caller beside the
    // failure.
    EXPECT_EQ(m_status, 200);
    EXPECT_EQ(CallsOf(L"ReportEvent").size(), 1u);
    const auto events = m_analytics->RecordsOf(L"pmq_message_content_empty");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Result"), L"fail");
    // Counts the records of any name, so a second event under another name would fail the test
    // too.
    EXPECT_EQ(m_analytics->Records().size(), 1u);
}

TEST_F(RequestRoad, AUrlTooLongToBreakUpIsReported)
{
    ServeFrom(L"longurl");
    // A value of 3000 characters makes the URL too long for the step that splits it into host and
    // path, and the report names that step.
    EXPECT_EQ(Request({}, L"", {{L"k", std::wstring(3000, L'a')}}), 3303);
    EXPECT_EQ(m_report[L"ErrorId"], L"11000002");
    EXPECT_EQ(m_report[L"MethodName"], L"MessageRetriever::_BreakUpURL");
}

TEST_F(RequestRoad, FetchFromEventWithAnEmptyEventKeepsTheEventForm)
{
    Script(L"fetchempty", "{\"status\":200,\"pieces\":[\"body\"]}");
    ServeFrom(L"fetchempty");
    // Works on the fixture's handler, so the fixture's recorded service answers the facilitator as
    // well.
    Messaging::FacilitatorImpl facilitator(kApp, nullptr, m_handler, std::make_shared<AnalyticsWrapper>());
    std::wstring body;
    TextMap report;
    // An empty event code is still one event: the URL has the from-event form with an empty
    // event_code and does not fall back to from-current-context.
    EXPECT_TRUE(facilitator.FetchFromEvent(L"", body, report));
    EXPECT_EQ(body, L"body");
    EXPECT_EQ(ReceivedPath(L"fetchempty"), L"/fetchempty/messages/from-event?event_code=&client_id=dev-1&");
}

TEST_F(RequestRoad, ACategoryIsOneNameOfThePolicyItem)
{
    // "promo.x" would read the item of a category "promo" and a key "x" below it.
    SetItem(PolicyPath(L".message_categories.promo.x.enabled"), L"1");
    // The second member receives the status number that the checks below look at.
    Messaging::PolicyReadStatus status{S_OK, 0};
    std::wstring value = L"kept";
    // The item for this dotted name exists and holds "1", so a reader that just joined the parts
    // would find it. The name is refused with 2201 before any platform call, and the caller's
    // value stays.
    m_handler->GetCategoryPolicySetting(status, value, L"promo.x", L".enabled");
    EXPECT_EQ(status.second, 2201);
    EXPECT_EQ(value, L"kept");
    EXPECT_TRUE(CallsOf(L"GetPolicyItem").empty());
    // A plain name is still read.
    SetItem(PolicyPath(L".message_categories.promo.enabled"), L"1");
    // The same status object is used again, so the 2001 also shows that the earlier refusal is
    // overwritten.
    m_handler->GetCategoryPolicySetting(status, value, L"promo", L".enabled");
    EXPECT_EQ(status.second, 2001);
    EXPECT_EQ(value, L"1");
}

TEST_F(RequestRoad, ContextWithoutAKeyIsSkippedAndTextWithoutUtf8IsRefused)
{
    Script(L"emptykey", "{\"status\":204}");
    ServeFrom(L"emptykey");
    // The entry without a key is dropped, but the map was not empty, so the URL ends without the
    // trailing "&" that an empty context leaves.
    ASSERT_EQ(Request({L"E1"}, L"", {{L"", L"orphan"}}), 2001);
    EXPECT_EQ(ReceivedPath(L"emptykey"), L"/emptykey/messages/from-event?event_code=e1&client_id=dev-1");

    // A lone surrogate has no UTF-8 form: nothing goes out in its place.
    Script(L"surrogate", "{\"status\":204}");
    ServeFrom(L"surrogate");
    // D800 is the first half of a surrogate pair with no second half after it. The result is the
    // same status and error id as for a URL that is too long.
    EXPECT_EQ(Request({L"E1"}, L"", {{L"k", std::wstring(L"a") + wchar_t(0xD800)}}), 3303);
    EXPECT_EQ(m_report[L"ErrorId"], L"11000002");
    EXPECT_TRUE(Received(L"surrogate").empty());
    // DC00 is a second half standing alone, this time in an event code: the rule holds for events
    // as well as for context values.
    EXPECT_EQ(Request({std::wstring(1, wchar_t(0xDC00))}, L"", {}), 3303);
    EXPECT_TRUE(Received(L"surrogate").empty());
}

// ---- The HTTPS request policy: servers that try what the message service never should ------------------

enum class Trick
{
    OtherOrigin,    // 307 to another https origin
    SameOrigin,     // 307 to another path of the same origin
    Trickle,        // a byte every 1.5 s
    HugeBody,       // far more than the cap
    WrongName,      // a trusted certificate for another host name
    SlowHandshake,  // the server's side of the TLS handshake a byte every 0.25 s
    SlowHeaders,    // the status line and headers a byte every 0.25 s
    SlowChunkSize,  // a chunk-size line a byte every 0.25 s
    HugeHeaders,    // 1 MiB of headers, past the 64 KiB cap
    LengthTooLong,  // "Content-Length: 100", 10 bytes, then a close
    TwoLengths,     // two Content-Length lines that disagree (one length with more bytes after it is an
                    // answer of that length: WinHTTP never reads past it, and with keep-alive off the rest
                    // goes nowhere)
    LengthAndChunks // a Content-Length beside chunked framing
};

struct TrickCase
{
    const char* name;
    Trick trick;
    bool timed; // ends at the deadline
};

class RequestPolicy : public RequestRoad, public testing::WithParamInterface<TrickCase>
{
protected:
    // Kept short because each timed case has to wait for it in full.
    static constexpr int kTimeoutSeconds = 2;

    // The base has already made a handler with the default time-out; this one replaces it with a
    // handler whose connection has the short one.
    void SetUp() override
    {
        RequestRoad::SetUp();
        if (IsSkipped() || HasFatalFailure())
        {
            return;
        }
        auto client = std::make_shared<Kestro::XJPClientAPI>();
        ASSERT_EQ(client->Initialize(), S_OK);
        auto connection =
            std::make_shared<Messaging::HTTPConnection>(std::make_shared<Kestro::WinHTTPSystem>());
        connection->SetTimeout(kTimeoutSeconds);
        m_handler = std::make_shared<RequestHandler>(client, connection);
        ASSERT_TRUE(m_handler->Initialize(kApp));
    }
};

TEST_P(RequestPolicy, FailsTheRequestAndNothingGoesElsewhere)
{
    const TrickCase& c = GetParam();
    const std::string name = std::string("trick_") + c.name;
    const std::wstring segment(name.begin(), name.end());
    // The place a redirect points to. It has an answer ready, so a client that followed would
    // succeed and leave a record there.
    const std::wstring target = segment + L"_target";
    Script(target, "{\"pieces\":[\"answer from elsewhere\"]}");
    std::string script;
    uint16_t port = m_port;
    switch (c.trick)
    {
    case Trick::OtherOrigin:
    // Both redirects share one script and differ just in the port, which is part of an origin.
    case Trick::SameOrigin:
        script = "{\"status\":307,\"headers\":[[\"Location\",\"https://localhost:" +
                 std::to_string(c.trick == Trick::OtherOrigin ? m_otherPort : m_port) + "/" + name +
                 "_target/messages/from-event?event_code=e1\"]]}";
        break;
    case Trick::Trickle:
        // Eight pieces 1.5 s apart need over ten seconds, yet each gap is shorter than the 2 s
        // time-out. A limit on single reads would therefore not fire; a deadline for the whole
        // request does.
        script = "{\"pieces\":[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\"],\"piece_delay\":1.5}";
        break;
    case Trick::HugeBody:
        // 64 shifted left by 20 is 64 MiB.
        script = "{\"size\":" + std::to_string(64u << 20) + "}";
        break;
    case Trick::WrongName:
        script = "{\"pieces\":[\"never\"]}";
        // The port whose certificate is for another host; the client should give up during the
        // handshake, before it sends a request.
        port = m_namePort;
        break;
    case Trick::SlowHandshake:
        script = "{\"pieces\":[\"never\"]}";
        port = m_slowTlsPort;
        break;
    case Trick::SlowHeaders:
        // A byte each quarter of a second keeps the connection busy, so the deadline has to cover
        // the headers and not just the body.
        script = "{\"trickle_head\":0.25,\"pieces\":[\"late\"]}";
        break;
    case Trick::SlowChunkSize:
    {
        // Leading zeros: a chunk-size line that never ends while the bytes keep coming.
        std::string zeros;
        // Builds the list "0","0",... of 200 pieces. At 0.25 s each they last about 50 s, far past
        // the time-out of 2 s.
        for (int i = 0; i < 200; ++i)
        {
            zeros += std::string(i ? "," : "") + "\"0\"";
        }
        // With "raw" the script writes its own framing, so the pieces are the bytes of the
        // chunk-size line itself.
        script = "{\"raw\":true,\"headers\":[[\"Transfer-Encoding\",\"chunked\"]],\"piece_delay\":0.25,"
                 "\"pieces\":[" +
                 zeros + "]}";
        break;
    }
    case Trick::HugeHeaders:
        script = "{\"header_bytes\":1048576,\"pieces\":[\"body\"]}";
        break;
    case Trick::LengthTooLong:
        // Ten of the hundred promised bytes arrive. The request has to fail, since handing on the
        // ten would pass a cut-off message as a whole one.
        script = "{\"raw\":true,\"headers\":[[\"Content-Length\",\"100\"]],\"pieces\":[\"0123456789\"]}";
        break;
    case Trick::TwoLengths:
        // The piece is 33 bytes long, so the second length fits it and the first would cut it to
        // "abcde". Two readers could see two different messages, so neither is accepted.
        script = "{\"raw\":true,\"headers\":[[\"Content-Length\",\"5\"],[\"Content-Length\",\"33\"]],"
                 "\"pieces\":[\"abcdefghijklmnopqrstuvwxyz0123456\"]}";
        break;
    case Trick::LengthAndChunks:
        // The chunk holds the five bytes of "hello" while the length says 3, so the two framings
        // disagree about where the body ends.
        script = "{\"raw\":true,\"headers\":[[\"Content-Length\",\"3\"],[\"Transfer-Encoding\",\"chunked\"]],"
                 "\"pieces\":[\"5\\r\\nhello\\r\\n0\\r\\n\\r\\n\"]}";
        break;
    }
    Script(segment, script);
    ServeFrom(segment, L"https", port);
    // The request carries a token, which is what a followed redirect would give away.
    SetTokens({L"X-Token", L"secret-token"});

    // Started right before the request and stopped right after it, so that the growth measured is
    // the request's own.
    ovtest::CommitWatch commit;
    const ULONGLONG start = ::GetTickCount64();
    // Each trick ends with the same status and error id; the cases differ in how long they take
    // and in what the service gets to see.
    EXPECT_EQ(Request({L"E1"}, L"", {}), 3306);
    const ULONGLONG elapsed = ::GetTickCount64() - start;
    const size_t grown = commit.Stop();

    EXPECT_EQ(m_report[L"ErrorId"], L"12000003");
    EXPECT_EQ(m_report[L"MethodName"], L"HTTPConnection::Request");
    EXPECT_TRUE(m_body.empty());
    EXPECT_TRUE(Received(target).empty()) << "the redirect was followed";
    // On the two special ports the TLS handshake does not complete, so no request is recorded. On
    // the usual port there is exactly one, which also rules out a second try.
    EXPECT_EQ(Received(segment).size(), port != m_port ? 0u : 1u);
    if (c.timed)
    {
        // For the time-out of 2 s the request may take from 1000 to 3000 ms. The lower bound
        // catches a request that failed early for some other reason.
        EXPECT_GE(elapsed, kTimeoutSeconds * 1000u - 1000u);
        EXPECT_LE(elapsed, kTimeoutSeconds * 1000u + 1000u);
    }
    // Leaves 6 MiB above the body cap for the rest of the process; a client that buffered the
    // whole huge body would go far beyond it.
    EXPECT_LT(grown, Messaging::HTTPConnection::kMaxBodyBytes + (6u << 20));
}

// The four timed cases are those where bytes keep arriving slowly, so that nothing but the
// deadline ends them. The others fail by what was received and have no time check.
INSTANTIATE_TEST_SUITE_P(Table, RequestPolicy,
                         testing::Values(TrickCase{"other_origin", Trick::OtherOrigin, false},
                                         TrickCase{"same_origin", Trick::SameOrigin, false},
                                         TrickCase{"trickle", Trick::Trickle, true},
                                         TrickCase{"huge_body", Trick::HugeBody, false},
                                         TrickCase{"wrong_name", Trick::WrongName, false},
                                         TrickCase{"slow_handshake", Trick::SlowHandshake, true},
                                         TrickCase{"slow_headers", Trick::SlowHeaders, true},
                                         TrickCase{"slow_chunk_size", Trick::SlowChunkSize, true},
                                         TrickCase{"huge_headers", Trick::HugeHeaders, false},
                                         TrickCase{"length_too_long", Trick::LengthTooLong, false},
                                         TrickCase{"two_lengths", Trick::TwoLengths, false},
                                         TrickCase{"length_and_chunks", Trick::LengthAndChunks, false}),
                         [](const testing::TestParamInfo<TrickCase>& info)
                         { return std::string(info.param.name); });

TEST_F(RequestRoad, ATokenThatCannotBeAHeaderStopsTheRequest)
{
    // In a header block a line break ends the current header, so what follows it would count as a
    // line of its own. A bare line feed is refused just as the full pair is.
    for (const std::wstring& bad : {std::wstring(L"v\r\nX-Injected: 1"), std::wstring(L"v\nw")})
    {
        Script(L"badtoken", "{\"pieces\":[\"hello\"]}");
        ServeFrom(L"badtoken");
        // The good token comes first, which shows that the request is given up as a whole and not
        // sent with the tokens that passed.
        SetTokens({L"X-Good", L"fine", L"X-Token", bad});
        EXPECT_EQ(Request({L"E1"}, L"", {}), 3306);
        EXPECT_EQ(m_report[L"ErrorId"], L"12000003");
        EXPECT_TRUE(Received(L"badtoken").empty());
        EXPECT_TRUE(m_body.empty());
    }
    Script(L"badname", "{\"pieces\":[\"hello\"]}");
    ServeFrom(L"badname");
    // The colon separates name and value, so a name that contains one would be read as a different
    // header.
    SetTokens({L"X-Bad:Name", L"v"});
    EXPECT_EQ(Request({L"E1"}, L"", {}), 3306);
    EXPECT_TRUE(Received(L"badname").empty());
}

TEST_F(RequestRoad, OneFacilitatorAnswersSixteenThreadsAtOnce)
{
    constexpr int kThreads = 16;
    constexpr int kFetches = 20;
    Script(L"threads", "{\"pieces\":[\"hello\"]}");
    ServeFrom(L"threads");
    // Made by the factory with parts of its own, not with the fixture's handler, and then shared
    // by the sixteen threads.
    const std::shared_ptr<Messaging::Facilitator> facilitator = Messaging::MakeFacilitator(kApp);
    ASSERT_TRUE(facilitator);
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                // COM is set up for each thread separately, so every worker needs its own
                // apartment for as long as it fetches.
                ovtest::ComApartment com;
                for (int i = 0; i < kFetches; ++i)
                {
                    std::wstring body;
                    TextMap report;
                    // The text is compared as well as the result, so an answer damaged by another
                    // thread counts as failed.
                    if (facilitator->FetchFromEvent(L"E1", body, report) && body == L"hello")
                    {
                        ++answered;
                    }
                    else
                    {
                        ++failed;
                    }
                }
            });
    }
    // The workers hold references to the counters and the facilitator, so they have to end before
    // this scope does.
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kFetches);
    EXPECT_EQ(failed.load(), 0);
    // 16 threads with 20 fetches each make 320 requests: one for each fetch, with no repeats and
    // no answers shared between callers.
    EXPECT_EQ(Received(L"threads").size(), static_cast<size_t>(kThreads * kFetches));
}

// A plain test on a parameterised fixture: it may use the short set-up but must not call GetParam.
TEST_F(RequestPolicy, FourCallersBehindASilentServiceEachEndWithinTheirOwnTimeOut)
{
    // A connection of each request's own: no caller waits for another's request (one shared connection
    // under a lock ended them at one, two, three and four time-outs).
    constexpr int kThreads = 4;
    // Long enough that waiting in a queue would stand out from ordinary delay: the limit below is
    // 9 s, and the second caller in a queue would need 12 s.
    constexpr int kSilentTimeoutSeconds = 6;
    // The service stays silent for 60 s, ten times the time-out, so no caller can get an answer.
    Script(L"silent", "{\"delay\":60,\"pieces\":[\"late\"]}");
    ServeFrom(L"silent");
    auto client = std::make_shared<Kestro::XJPClientAPI>();
    ASSERT_EQ(client->Initialize(), S_OK);
    auto connection = std::make_shared<Messaging::HTTPConnection>(std::make_shared<Kestro::WinHTTPSystem>());
    connection->SetTimeout(kSilentTimeoutSeconds);
    // A separate handler, because the fixture's own connection has the 2 s time-out.
    auto handler = std::make_shared<RequestHandler>(client, connection);
    ASSERT_TRUE(handler->Initialize(kApp));
    Messaging::FacilitatorImpl facilitator(kApp, nullptr, handler, std::make_shared<AnalyticsWrapper>());
    // Sized before the threads start, and each thread writes just its own element, so no lock is
    // needed.
    std::vector<ULONGLONG> took(kThreads, 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // One common start for the four callers, so that time spent waiting for another caller counts
    // in full.
    const ULONGLONG start = ::GetTickCount64();
    for (int t = 0; t < kThreads; ++t)
    {
        // The thread number is captured by value, since the loop changes it while the threads run.
        threads.emplace_back(
            [&, t]
            {
                ovtest::ComApartment com;
                std::wstring body;
                TextMap report;
                if (facilitator.FetchFromEvent(L"E1", body, report))
                {
                    ++answered;
                }
                took[t] = ::GetTickCount64() - start;
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(answered.load(), 0);
    for (int t = 0; t < kThreads; ++t)
    {
        std::printf("[          ] caller %d ended after %llu ms (time-out %d s)\n", t,
                    static_cast<unsigned long long>(took[t]), kSilentTimeoutSeconds);
        // One behind another would take two time-outs (12 s) or more.
        EXPECT_LT(took[t], kSilentTimeoutSeconds * 1000u + 3000u) << "caller " << t;
    }
    // Each caller's request reached the service, so none of them timed out while still waiting for
    // its turn.
    EXPECT_EQ(Received(L"silent").size(), static_cast<size_t>(kThreads));
}

// ---- The web service road -----------------------------------------------------------------------------

class WebServiceRoad : public RequestRoad
{
protected:
    // Made on first use and then kept, so several calls within a test go through the same
    // facilitator.
    Messaging::FacilitatorImpl& Facilitator()
    {
        if (!m_facilitator)
        {
            m_facilitator.reset(new Messaging::FacilitatorImpl(kApp, nullptr, m_handler,
                                                               std::make_shared<AnalyticsWrapper>()));
        }
        return *m_facilitator;
    }
    void TearDown() override
    {
        // It was given the handler, so it is released before the base lets go of the handler, the
        // recorder and the service.
        m_facilitator.reset();
        RequestRoad::TearDown();
    }

    std::unique_ptr<Messaging::FacilitatorImpl> m_facilitator;
};

struct MapCase
{
    const char* name;
    // The id passed as an argument, separate from the "AppId" entry of the request map; the two
    // are checked independently.
    std::wstring appId;
    TextMap request;
    int status;
};

class RequestMaps : public WebServiceRoad, public testing::WithParamInterface<MapCase>
{
};

TEST_P(RequestMaps, RefusedBeforeAnyPlatformCall)
{
    std::wstring message = L"kept";
    // The message is preset because a refusal has to leave it untouched.
    EXPECT_EQ(Facilitator().RetrieveFromWebService(message, GetParam().appId, GetParam().request, {}),
              GetParam().status);
    EXPECT_EQ(message, L"kept");
    // Asking for the application information is an early platform call of a request, so its
    // absence shows that the map was refused before that.
    EXPECT_TRUE(CallsOf(L"GetAppInfo").empty());
}

// An empty id argument gives 3301 even when the map names the application. A missing "AppId" entry
// gives 2011, while an empty one gives 3201, the same as a missing "ModeId". A map with no entries
// has a status of its own, 3204.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestMaps,
    testing::Values(MapCase{"empty_map", kApp, {}, 3204},
                    MapCase{"empty_app_id", L"", {{L"AppId", kApp}, {L"ModeId", L"get"}}, 3301},
                    MapCase{"no_app_id_entry", kApp, {{L"ModeId", L"get"}}, 2011},
                    MapCase{"no_mode_entry", kApp, {{L"AppId", kApp}}, 3201},
                    MapCase{"empty_app_id_entry", kApp, {{L"AppId", L""}, {L"ModeId", L"get"}}, 3201}),
    [](const testing::TestParamInfo<MapCase>& info) { return std::string(info.param.name); });

TEST_F(WebServiceRoad, EmptyAnswersAreSuccessWithoutAnEvent)
{
    // The two forms of an answer without a message: both clear the caller's text and succeed, and
    // neither is counted as a retrieved message.
    for (const char* script : {"{\"status\":204}", "{\"status\":200}"})
    {
        Script(L"roadempty", script);
        ServeFrom(L"roadempty");
        std::wstring message = L"stale";
        EXPECT_EQ(Facilitator().RetrieveMessage(L"E1", L"", message), 2001) << script;
        EXPECT_EQ(message, L"") << script;
    }
    EXPECT_TRUE(m_analytics->RecordsOf(L"pmq_message_retrieved").empty());
}

TEST_F(WebServiceRoad, ContextGetsTheApplicationAndLastSyncUnlessTheCallerGaveThem)
{
    Script(L"lastsync", "{\"status\":204}");
    ServeFrom(L"lastsync");
    // Lets just lastsync through, so the expected URL stays short and other context entries do not
    // appear in it.
    SetItem(PolicyPath(L".context_query_keys"), L"lastsync");
    std::wstring message;
    // Nothing is stored yet, so "0" goes out.
    EXPECT_EQ(Facilitator().RetrieveMessageWithContext(L"E1", L"", {}, message), 2001);
    // Ten bytes are the four digits and the terminator. The value lies under the cache key of the
    // application that the facilitator was made for.
    ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                                (std::wstring(L"Software\\Orvane\\PMQ\\Cache\\") + kApp).c_str(), L"lastsync",
                                REG_SZ, L"1234", 10),
              ERROR_SUCCESS);
    EXPECT_EQ(Facilitator().RetrieveMessageWithContext(L"E1", L"", {}, message), 2001);
    // The caller's "77" wins over the stored "1234".
    EXPECT_EQ(Facilitator().RetrieveMessageWithContext(L"E1", L"", {{L"lastsync", L"77"}}, message), 2001);
    const auto received = Received(L"lastsync");
    ASSERT_EQ(received.size(), 3u);
    const std::wstring base = L"/lastsync/messages/from-event?event_code=e1&client_id=dev-1&lastsync=";
    EXPECT_EQ(ovtest::GetString(received[0], L"path"), base + L"0");
    EXPECT_EQ(ovtest::GetString(received[1], L"path"), base + L"1234");
    EXPECT_EQ(ovtest::GetString(received[2], L"path"), base + L"77");
}

TEST_F(WebServiceRoad, AMessageIsReturnedWithItsEventAndAnUnreadableOneStill)
{
    // In a raw string the backslashes are kept, so the quotes are already escaped for the place
    // inside the script's own JSON text.
    const std::string message =
        R"({\"id\":\"m1\",\"name\":\"n1\",\"metadata\":{\"cohort\":{\"id\":3},\"experiment\":{\"id\":4,\"name\":\"x4\"},)"
        R"(\"target_segment\":{\"id\":5,\"name\":\"t5\"},\"session_id\":\"s1\"},\"viewers\":[]})";
    Script(L"roadmessage", "{\"status\":200,\"pieces\":[\"" + message + "\"]}");
    ServeFrom(L"roadmessage");
    std::wstring text;
    EXPECT_EQ(Facilitator().RetrieveMessage(L"E1", L"", text), 2001);
    // The first twelve characters run up to the quote that opens "name", enough to show that the
    // message came back as text.
    EXPECT_EQ(text.substr(0, 12), L"{\"id\":\"m1\",\"");
    auto events = m_analytics->RecordsOf(L"pmq_message_retrieved");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.GUID"), L"m1");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Session.Id"), L"s1");
    // Labels 1 and 2 are the target segment's name and id, 3 and 4 the experiment's, and 5 is the
    // message's own name. The numeric ids arrive as text.
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Label.1"), L"t5");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Label.2"), L"5");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Label.3"), L"x4");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Label.4"), L"4");
    EXPECT_EQ(ovtest::GetString(events[0], L"Hit.Label.5"), L"n1");

    // Scripting the same segment again replaces its answer.
    Script(L"roadmessage", "{\"status\":200,\"pieces\":[\"not a message\"]}");
    EXPECT_EQ(Facilitator().RetrieveMessage(L"E1", L"", text), 2001);
    EXPECT_EQ(text, L"not a message");
    // The count is still the one from the first message: text that cannot be read as a message is
    // handed on unchanged but adds no event.
    EXPECT_EQ(m_analytics->RecordsOf(L"pmq_message_retrieved").size(), 1u);
}

TEST_F(WebServiceRoad, FailuresOfTheRequestAreTheServiceFailure)
{
    Script(L"roaddisabled", "{\"status\":200,\"pieces\":[\"never\"]}");
    ServeFrom(L"roaddisabled");
    SetItem(PolicyPath(L".message_categories.deals.enabled"), L"0");
    std::wstring message = L"kept";
    // The handler tells a disabled category (2022) from a bad answer (3309), but through this call
    // both come out as 2051.
    EXPECT_EQ(Facilitator().RetrieveMessage(L"E1", L"deals", message), 2051);
    // A failure leaves the caller's text alone, while an empty answer that succeeds clears it.
    EXPECT_EQ(message, L"kept");
    EXPECT_TRUE(Received(L"roaddisabled").empty());
    Script(L"roaddisabled", "{\"status\":404}");
    EXPECT_EQ(Facilitator().RetrieveMessage(L"E1", L"", message), 2051);
    // The single request is the one that got the 404; the call for the disabled category sent
    // none.
    EXPECT_EQ(Received(L"roaddisabled").size(), 1u);
}
} // namespace
