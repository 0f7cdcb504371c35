// One request to the message service and the policy-item reads that go with it.
#include "PmqCommon/RequestHandler.h"

#include "Common/MessagingConfig.h"
#include "Common/OvException.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/AnalyticsWrapper.h"
#include "PmqCommon/JsonUtilities.h"
#include "PmqCommon/Utilities.h"
#include "core/ComHolders.h"
#include "core/UrlObj.h"
#include "message/JSONDocument.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cwctype>

namespace Messaging
{

namespace
{
const wchar_t kServiceName[] = L"XJP_NextGen_Messaging_V3";
const wchar_t kStage[] = L"Message Retrieval";

// Stricter than SUCCEEDED: the HRESULT must be exactly S_OK and the second code must be 2001.
// RetrieveMessageImpl uses this for the category switch, so {S_FALSE, 2001} counts as a failed
// read there.
bool Succeeded(const PolicyReadStatus& status)
{
    return status.second == 2001 && status.first == S_OK;
}

// Compares without regard to case, one character at a time through towlower, so the result follows
// the C locale in force. It does no Unicode normalization.
bool SameNoCase(const std::wstring& a, const wchar_t* b)
{
    const std::wstring other(b);
    // The size test has to come first: this form of std::equal takes no end for the second range
    // and would read past a shorter string.
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// Reads one string member of a JSON object. A false return covers a non-object, a missing member
// and a member of another type alike, and leaves out untouched in each case.
bool StringMember(const Kestro::JSONValue& object, const wchar_t* name, std::wstring& out)
{
    // RapidJSON's FindMember requires an object, so the type is tested before the lookup.
    if (!object.IsObject())
    {
        return false;
    }
    const auto it = object.FindMember(name);
    if (it == object.MemberEnd() || !it->value.IsString())
    {
        return false;
    }
    // The stored length is passed along, so a string holding an embedded null character is copied
    // whole instead of being cut there.
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// Fills the error report for one kind of failure. AdditionalInfo is appended to, so text the
// caller already put there survives, while the other fields are overwritten. Url is set here for a
// bad URL alone; for the other kinds the caller sets it when it wants it reported.
void FillReport(TextMap& report, int status, const std::wstring& deviceId, const std::wstring& url,
                uint16_t httpStatus)
{
    const std::wstring client = L"&client_id=" + deviceId + L"&stage=" + kStage;
    report[L"CreatedBy"] = L"RetrieveMessage";
    report[L"Priority"] = L"1";
    report[L"Severity"] = L"Critical";
    report[L"Component"] = L"RequestHandler/RetrieveMessage";
    switch (status)
    {
    case kRequestNoTokens:
        report[L"AdditionalInfo"] += L"&message=Failed to get security tokens";
        // Replaces the component set above, since this failure comes before any request exists.
        report[L"Component"] = L"Messaging/RetrieveMessage";
        report[L"ErrorId"] = L"12000005";
        report[L"MethodName"] = L"RetrieveMessage::GetSecurityTokens";
        break;
    case kRequestBadUrl:
        report[L"AdditionalInfo"] += L"&message=Failed to break up URL";
        report[L"ErrorId"] = L"11000002";
        report[L"MethodName"] = L"MessageRetriever::_BreakUpURL";
        report[L"Url"] = url;
        break;
    case kRequestNoConnection:
        report[L"AdditionalInfo"] += L"&message=Failed to establish HTTP connection" + client;
        report[L"ErrorId"] = L"12000001";
        report[L"MethodName"] = L"HTTPConnection::Connect";
        break;
    case kRequestFailed:
        report[L"AdditionalInfo"] += L"&message=Failed to make HTTP request" + client;
        report[L"ErrorId"] = L"12000003";
        report[L"MethodName"] = L"HTTPConnection::Request";
        break;
    default: // kRequestUnknownStatus
        report[L"AdditionalInfo"] += L"&message=Received an unknown status code" + client;
        // The HTTP status is glued to the prefix as text, not added to it: status 404 gives
        // "22000404".
        report[L"ErrorId"] = L"22000" + std::to_wstring(httpStatus);
        report[L"MethodName"] = L"HTTPConnection::Request";
        break;
    }
}

// The allowed context keys: a JSON array of strings, or a comma-separated list.
std::vector<std::wstring> ContextKeys(const std::wstring& text)
{
    std::vector<std::wstring> keys;
    Kestro::JSONDocument doc;
    // Text that parses as a JSON array is final, even when the array is empty or holds no strings.
    // Anything else, valid JSON of another kind included, is treated as a comma-separated list.
    if (IsWellFormed(doc.Parse(text)) && doc.Root().IsArray())
    {
        for (const auto& element : doc.Root().GetArray())
        {
            // Elements that are not strings are passed over without failing the list: ["a", 1,
            // "b"] yields a and b.
            if (element.IsString())
            {
                keys.emplace_back(element.GetString(), element.GetStringLength());
            }
        }
        return keys;
    }
    for (auto& key : Utilities::Split(text, L',', true))
    {
        // Trimmed before the empty test, so that "app_id, locale, " gives the two keys app_id and
        // locale, with no leading space and no blank third key.
        Utilities::TrimWhitespace(key);
        if (!key.empty())
        {
            keys.push_back(key);
        }
    }
    return keys;
}
// Path and query exactly as written: the URL object's parts come decoded, which would turn the query's
// escapes back into the separators they stand for.
std::wstring ObjectName(const std::wstring& url)
{
    const size_t authority = url.find(L"://");
    const size_t path = authority == std::wstring::npos ? std::wstring::npos : url.find(L'/', authority + 3);
    return path == std::wstring::npos ? std::wstring(L"/") : url.substr(path);
}
} // namespace

// A text of the URL that has no UTF-8 form (a lone surrogate): refused, never sent with a stand-in
// character in its place.
struct UnencodableText
{
};

// Turns text into UTF-8 and escapes each byte outside the unreserved set (letters, digits, '-',
// '.', '_', '~') as %XX. A space becomes "%20" and U+00E9 becomes "%C3%A9". Separators such as
// '&', '=' and ',' are escaped too, so a value cannot break up the query it is placed in. Throws
// UnencodableText when there is no UTF-8 form, so callers must be ready to catch it.
std::wstring PercentEncode(const std::wstring& text)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::string bytes;
    // WideCharToMultiByte reports an error for a zero length, so empty text skips the conversion
    // and encodes to an empty string.
    if (!text.empty())
    {
        // The first call only measures. WC_ERR_INVALID_CHARS makes it fail on a lone surrogate;
        // without the flag, a replacement character would be put in silently.
        const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                            static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
        if (n <= 0)
        {
            throw UnencodableText();
        }
        bytes.resize(static_cast<size_t>(n));
        if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                  &bytes[0], n, nullptr, nullptr) != n)
        {
            throw UnencodableText();
        }
    }
    std::wstring out;
    // A byte grows to three characters at most, so this one allocation is enough for the loop.
    out.reserve(bytes.size() * 3);
    // The bytes are taken as unsigned: with a signed char, a byte of 0x80 or more would be
    // negative and c >> 4 would index before the start of hex.
    for (unsigned char c : bytes)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
        {
            out += static_cast<wchar_t>(c);
        }
        else
        {
            out += L'%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

RequestHandler::RequestHandler(std::shared_ptr<Kestro::XJPClientAPI> client,
                               std::shared_ptr<HTTPConnection> connection)
    : m_client(std::move(client)), m_connection(std::move(connection))
{
}

// Checks that the handler has what a request needs and then stores the application id, which
// becomes part of policy paths and context lookups. The id is stored last, so a failed call leaves
// the earlier one in place.
bool RequestHandler::Initialize(const std::wstring& appId)
{
    if (appId.empty())
    {
        return false;
    }
    if (!m_client)
    {
        OV_LOG_FAIL(L"XJP client is null");
        return false;
    }
    if (!m_client->IsInitialized())
    {
        OV_LOG_FAIL(L"XJP client is not initialized");
        return false;
    }
    if (!m_connection)
    {
        OV_LOG_FAIL(L"HTTPConnection is null");
        return false;
    }
    m_appId = appId;
    return true;
}

// Reads one policy item, addressed as base + application id + middle + "." + category + suffix.
// The outcome is in status.second: 2001 for a value, 2201 for refused input, 2202 for an empty
// answer, 2203 for a failed read. The value is written on 2001 alone and otherwise keeps what the
// caller had in it.
void RequestHandler::GetPolicySettings(PolicyReadStatus& status, std::wstring& value,
                                       const std::wstring& base, const std::wstring& middle,
                                       const std::wstring& category, const std::wstring& suffix)
{
    // A category is one name of the item path: a dot in it would address another item.
    const bool categoryIsOneName =
        std::none_of(category.begin(), category.end(), [](wchar_t c) { return c == L'.' || c < 0x20; });
    if (base.empty() || !categoryIsOneName)
    {
        OV_LOG_FAIL(L"Invalid input in GetPolicySettings (%s)", base.c_str());
        // The HRESULT is S_OK here although nothing was read, so callers cannot judge the result
        // by it alone.
        status = {S_OK, 2201};
        return;
    }
    std::wstring path = base;
    // The parts are nested: category counts only with a middle, and suffix only with a category.
    // With base "b.", id "app", middle ".cat", category "news" and suffix ".on" the path is
    // "b.app.cat.news.on"; with an empty middle it is just "b.".
    if (!middle.empty())
    {
        path += m_appId + middle;
        if (!category.empty())
        {
            path += L"." + category;
            if (!suffix.empty())
            {
                path += suffix;
            }
        }
    }
    if (!m_client)
    {
        OV_LOG_FAIL(L"Failed to read settings for %s category from the policy.", category.c_str());
        status = {E_POINTER, 2203};
        return;
    }
    Tessel::unique_bstr appId(std::wstring(Config::kApplicationId));
    Tessel::unique_bstr item(path);
    Tessel::unique_bstr answer;
    // A null string after construction is taken as a failed allocation, and the client is then not
    // called.
    const HRESULT hr = (appId.get() && item.get())
                           ? m_client->GetPolicyItem(appId.get(), item.get(), answer.put())
                           : E_OUTOFMEMORY;
    if (SUCCEEDED(hr) && answer.get())
    {
        if (answer.length() != 0)
        {
            value = answer.str();
            status = {hr, 2001};
        }
        else
        {
            OV_LOG_FAIL(L"Policy settings from XJP is empty.");
            status = {hr, 2202};
        }
        return;
    }
    OV_LOG_FAIL(L"Failed to read settings for %s category from the policy.", category.c_str());
    // hr may be a success code at this point, when the call succeeded but handed back no string.
    // The 2203 is what marks the failure.
    status = {hr, 2203};
}

// Supplies the base and the categories part of the path, so that callers name just the category
// and the setting's suffix. Status and value follow the rules of GetPolicySettings.
void RequestHandler::GetCategoryPolicySetting(PolicyReadStatus& status, std::wstring& value,
                                              const std::wstring& category, const std::wstring& suffix)
{
    const PolicyKeySet keys;
    GetPolicySettings(status, value, keys.policyBase, keys.categoriesPart, category, suffix);
}

void RequestHandler::GetLastErrorDescription(std::wstring& out)
{
    out = m_client ? m_client->GetLastErrorDescription() : L"Not available";
}

// Asks the client for this application's registration and picks out the device id and the primary
// URL of the message service. Both outputs are written together on success; on a false return
// neither has been touched.
bool RequestHandler::GetDeviceAppInfo(std::wstring& deviceId, std::wstring& serviceUrl)
{
    if (!m_client)
    {
        return false;
    }
    const std::wstring request =
        std::wstring(L"{\"application_id\":\"") + Config::kApplicationId + L"\", \"op\":\"get\"}";
    Tessel::unique_bstr text(request);
    Tessel::unique_bstr answer;
    const HRESULT hr = m_client->GetAppInfo(text.get(), answer.put());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"GetAppInfo failed with result 0x%08X", static_cast<unsigned>(hr));
        AnalyticsWrapper().XJPFailed(L"XJPClientAPI GetAppInfo failed on RequestHandler::GetDeviceAppInfo",
                                     m_client->GetLastErrorDescription(),
                                     Utilities::HResultToString(static_cast<uint32_t>(hr)));
        return false;
    }
    // A missing string and an empty one are told apart for the log; both end the call, as there is
    // nothing to parse.
    if (!answer.get())
    {
        OV_LOG_FAIL(L"AppInfo response is null");
        return false;
    }
    if (answer.length() == 0)
    {
        OV_LOG_FAIL(L"AppInfo response is empty");
        return false;
    }
    Kestro::JSONDocument doc;
    if (!IsWellFormed(doc.Parse(answer.str())))
    {
        OV_LOG_FAIL(L"AppInfo JSON is invalid");
        return false;
    }
    const auto& root = doc.Root();
    // The emptiness test guards root[0] below. Entries after the first are not looked at.
    if (!root.IsArray() || root.Empty())
    {
        OV_LOG_FAIL(L"AppInfo JSON is not in expected format");
        return false;
    }
    const auto& device = root[0];
    std::wstring id;
    if (!StringMember(device, L"deviceid", id))
    {
        OV_LOG_FAIL(L"Unable to get JSON element: deviceid");
        return false;
    }
    // FindMember can be called without another type test: StringMember has just succeeded on
    // device, which proves it is an object.
    const auto urls = device.FindMember(L"urls");
    if (urls == device.MemberEnd())
    {
        OV_LOG_FAIL(L"Unable to get JSON element: urls");
        return false;
    }
    if (!urls->value.IsArray())
    {
        OV_LOG_FAIL(L"AppInfo urls member JSON is not as expected");
        return false;
    }
    // The first entry with the right name and a usable URL wins. A malformed entry is logged and
    // passed over, so it does not hide a good one further down.
    for (const auto& entry : urls->value.GetArray())
    {
        std::wstring name;
        if (!StringMember(entry, L"service_name", name))
        {
            OV_LOG_FAIL(L"Unable to get JSON element: service_name");
            continue;
        }
        if (!SameNoCase(name, kServiceName))
        {
            continue;
        }
        std::wstring url;
        if (!StringMember(entry, L"primary_url", url))
        {
            OV_LOG_FAIL(L"Unable to get JSON element: primary_url");
            continue;
        }
        deviceId = id;
        serviceUrl = url;
        return true;
    }
    OV_LOG_FAIL(L"Unable to find service");
    return false;
}

// Requests the security tokens and unpacks them into name and value pairs, which
// RetrieveMessageImpl sends as request headers. The client answers with a two-dimensional array of
// strings: one row per token, with the name in column 0 and the value in column 1. The shape is
// checked before any element is read.
bool RequestHandler::GetDeviceSecurityTokens(TokenList& tokens)
{
    if (!m_client)
    {
        return false;
    }
    // Written by the JSON writer, so the deployment's keys are escaped like any value; the request text
    // holds the keys and is never logged.
    rapidjson::GenericStringBuffer<Kestro::JSONEncoding> buffer;
    rapidjson::Writer<decltype(buffer), Kestro::JSONEncoding, Kestro::JSONEncoding> writer(buffer);
    writer.StartObject();
    writer.Key(L"method");
    writer.String(L"get");
    writer.Key(L"appkey");
    writer.String(Config::kApplicationKey);
    writer.Key(L"sharedkey");
    writer.String(Config::kSharedKey);
    writer.Key(L"security_version");
    writer.String(L"V1");
    writer.Key(L"security_type");
    writer.String(L"1");
    writer.EndObject();
    // GetSize counts bytes.
    Tessel::unique_bstr request(std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t)));
    SAFEARRAY* raw = nullptr;
    const HRESULT hr = m_client->GetTokens(request.get(), &raw);
    // Takes ownership before the result is examined, so an array handed back together with a
    // failure code is released too.
    Tessel::unique_safearray array(raw);
    if (FAILED(hr))
    {
        AnalyticsWrapper().XJPFailed(
            L"XJPClientAPI GetTokens failed on RequestHandler::GetDeviceSecurityTokens",
            m_client->GetLastErrorDescription(), Utilities::HResultToString(static_cast<uint32_t>(hr)));
        return false;
    }
    if (!array.get())
    {
        OV_LOG_FAIL(L"GetTokens token array is null");
        return false;
    }
    VARTYPE type = VT_EMPTY;
    // SafeArrayGetElement writes whatever type the array holds into the memory it is given. The
    // loop below hands it BSTR holders, so any other element type has to be turned away first.
    if (FAILED(::SafeArrayGetVartype(array.get(), &type)) || type != VT_BSTR)
    {
        return false;
    }
    const UINT dims = ::SafeArrayGetDim(array.get());
    if (dims != 2)
    {
        OV_LOG_FAIL(L"GetTokens array is invalid, wrong dimensions: %d", static_cast<int>(dims));
        return false;
    }
    // Dimension 2 holds the columns and dimension 1 the rows. The columns must run exactly from 0
    // to 1, as the loop uses both indexes without further checks.
    LONG colLow = 0, colHigh = 0, rowLow = 0, rowHigh = 0;
    ::SafeArrayGetLBound(array.get(), 2, &colLow);
    ::SafeArrayGetUBound(array.get(), 2, &colHigh);
    if (colLow != 0 || colHigh != 1)
    {
        OV_LOG_FAIL(L"GetTokens array is invalid, wrong dimension 1 upper/lower bounds: %d, %d",
                    static_cast<int>(colLow), static_cast<int>(colHigh));
        return false;
    }
    ::SafeArrayGetLBound(array.get(), 1, &rowLow);
    ::SafeArrayGetUBound(array.get(), 1, &rowHigh);
    if (rowLow != 0 && rowLow < rowHigh)
    {
        OV_LOG_FAIL(L"GetTokens array is invalid, wrong dimension 2 upper/lower bounds: %d, %d",
                    static_cast<int>(rowLow), static_cast<int>(rowHigh));
        return false;
    }
    // Tokens gather in a local list and are moved out once all rows are read, so a caller does not
    // receive a partial set.
    TokenList read;
    // The upper bound is inclusive, as usual for SAFEARRAY. An empty array has bounds 0 and -1, so
    // the loop does not run and the call succeeds with an empty list.
    for (LONG row = rowLow; row <= rowHigh; ++row)
    {
        // SafeArrayGetElement returns a copy of the string that the caller must free. Holders
        // declared inside the loop release each pair before the next row.
        Tessel::unique_bstr name;
        Tessel::unique_bstr value;
        LONG nameAt[2] = {row, 0};
        LONG valueAt[2] = {row, 1};
        if (FAILED(::SafeArrayGetElement(array.get(), nameAt, name.put())))
        {
            OV_LOG_FAIL(L"Failed to get token name from array of tokens");
            tokens.clear();
            return false;
        }
        if (FAILED(::SafeArrayGetElement(array.get(), valueAt, value.put())))
        {
            OV_LOG_FAIL(L"Failed to get token value from array of tokens");
            tokens.clear();
            return false;
        }
        read.emplace_back(name.str(), value.str());
    }
    tokens = std::move(read);
    return true;
}

// Removes from the context each key that the policy's list does not name. Keys are compared
// exactly, case included. A list that reads well but yields no keys empties the context.
void RequestHandler::FilterAppContext(TextMap& context)
{
    if (m_appId.empty() || context.empty())
    {
        OV_LOG_FAIL(L"Not a valid application ID or application context is empty nothing to filter");
        return;
    }
    const PolicyKeySet keys;
    PolicyReadStatus status{S_OK, 2001};
    std::wstring text;
    GetPolicySettings(status, text, keys.policyBase, keys.contextKeysSuffix, L"", L"");
    if (status.second != 2001 || FAILED(status.first) || text.empty())
    {
        OV_LOG_FAIL(L"Failed to get filter keys from XJP policy");
        return;
    }
    // Whole keys only: "id" is not allowed by a list naming "app_id".
    const auto allowed = ContextKeys(text);
    for (auto it = context.begin(); it != context.end();)
    {
        if (std::find(allowed.begin(), allowed.end(), it->first) == allowed.end())
        {
            // erase invalidates the iterator and returns the next one, so the loop steps forward
            // by itself only when an entry is kept.
            it = context.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// Appends the context as key=value pairs joined by '&', in the map's order. The url must already
// end where a new pair can start.
void RequestHandler::AppendContextQuery(std::wstring& url, const TextMap& context)
{
    if (context.empty())
    {
        return;
    }
    for (const auto& entry : context)
    {
        // A key-less pair ("&=value") means nothing to the service.
        if (entry.first.empty() || entry.first == L"client_id")
        {
            continue;
        }
        url += PercentEncode(entry.first) + L"=" + PercentEncode(entry.second) + L"&";
    }
    // Drops the '&' after the last pair. When every entry was skipped, the one dropped is the '&'
    // the caller left after client_id, so url must not be empty here.
    url.pop_back();
}

void RequestHandler::AppendContext(std::wstring& url, const TextMap& context)
{
    // The caller's map is const and stays as it was; both the lookup and the filter work on this
    // copy.
    TextMap copy = context;
    pmqhelper::GetAppContext(m_client, m_appId, copy);
    // Filtering follows GetAppContext so that the policy list also applies to whatever that call
    // put into the copy.
    FilterAppContext(copy);
    AppendContextQuery(url, copy);
}

int RequestHandler::RetrieveMessage(const TextMap& context, const TextSet& events,
                                    const std::wstring& category, const std::wstring& environmentEvent,
                                    const int32_t* retryCount, const std::wstring& environmentState,
                                    std::wstring& body, std::wstring& digest, TextMap& errorReport,
                                    uint16_t* httpStatus)
{
    return RetrieveMessageImpl(context, events, category, environmentEvent, retryCount, environmentState,
                               body, digest, errorReport, httpStatus);
}

// Same request for callers that keep no digest: it is received in a local string and dropped.
int RequestHandler::RetrieveMessageNoDigest(const TextMap& context, const TextSet& events,
                                            const std::wstring& category,
                                            const std::wstring& environmentEvent, const int32_t* retryCount,
                                            const std::wstring& environmentState, std::wstring& body,
                                            TextMap& errorReport, uint16_t* httpStatus)
{
    std::wstring digest;
    return RetrieveMessageImpl(context, events, category, environmentEvent, retryCount, environmentState,
                               body, digest, errorReport, httpStatus);
}

bool RequestHandler::TryRetrieveMessage(const TextMap& context, const TextSet& events, std::wstring& body,
                                        TextMap& errorReport, uint16_t* httpStatus)
{
    // A count of 0 is treated like a null pointer by RetrieveMessageImpl: no retry_count goes into
    // the URL.
    const int32_t noRetry = 0;
    return RetrieveMessageNoDigest(context, events, L"", L"", &noRetry, L"", body, errorReport, httpStatus) ==
           kRequestSuccess;
}

// Runs one request in fixed stages: device id and service URL, tokens, URL building, URL checks,
// headers, connection, answer. Each stage returns its own code on failure. Missing application
// information, a disabled category and an undecodable body return without FillReport being called.
// Success does not promise a message: body is empty after a 204 or a 200 without content.
int RequestHandler::RetrieveMessageImpl(const TextMap& context, const TextSet& events,
                                        const std::wstring& category, const std::wstring& environmentEvent,
                                        const int32_t* retryCount, const std::wstring& environmentState,
                                        std::wstring& body, std::wstring& digest, TextMap& errorReport,
                                        uint16_t* httpStatus)
{
    // No answer of an earlier request may pass for this one's.
    body.clear();
    digest.clear();
    std::wstring deviceId;
    std::wstring serviceUrl;
    if (!GetDeviceAppInfo(deviceId, serviceUrl))
    {
        OV_LOG_FAIL(L"Failed to Gather App Information");
        return kRequestNoAppInfo;
    }
    TokenList tokens;
    if (!GetDeviceSecurityTokens(tokens))
    {
        OV_LOG_FAIL(L"Failed to get security tokens");
        FillReport(errorReport, kRequestNoTokens, deviceId, L"", 0);
        return kRequestNoTokens;
    }

    std::wstring url = serviceUrl + L"messages/";
    try
    {
        if (!events.empty())
        {
            url += L"from-event?event_code=";
            // Tracks whether a code has been written, since the first one in the set may be empty:
            // {"", "a", "b"} gives "event_code=a,b" without a leading comma. A comma inside a code
            // is escaped as %2C and so stays distinct from the separator.
            bool any = false;
            for (const auto& code : events)
            {
                if (!code.empty())
                {
                    url += (any ? L"," : L"") + PercentEncode(code);
                    any = true;
                }
            }
            url += L"&";
        }
        if (!category.empty())
        {
            PolicyReadStatus status{S_OK, 2001};
            std::wstring enabled;
            GetCategoryPolicySetting(status, enabled, category, PolicyKeySet().enabledSuffix);
            // Only a policy that was read successfully and says "0" stops the request. After a
            // failed read, the case is logged and the category is requested all the same.
            if (Succeeded(status) && enabled == L"0")
            {
                return kRequestCategoryDisabled;
            }
            if (!Succeeded(status))
            {
                OV_LOG_FAIL(L"Failed to read pmq_enabled_message_categories from the policy.");
            }
            // With events the category joins the same query; alone it has its own form.
            url += (events.empty() ? L"from-category?category_code=" : L"category_code=") +
                   PercentEncode(category) + L"&";
        }
        // With neither events nor category, the current-context form supplies the '?' that the
        // other two bring themselves. Exactly one of the three forms starts the query.
        if (events.empty() && category.empty())
        {
            url += L"from-current-context?";
        }
        url += L"client_id=" + PercentEncode(deviceId) + L"&";
        AppendContext(url, context);
        if (!environmentEvent.empty())
        {
            url += L"&environment_event=" + PercentEncode(environmentEvent);
        }
        // A null pointer, zero and a negative count all leave the parameter out.
        if (retryCount && *retryCount > 0)
        {
            url += L"&retry_count=" + std::to_wstring(*retryCount);
        }
        if (!environmentState.empty())
        {
            url += L"&env_state=" + PercentEncode(environmentState);
        }
    }
    catch (const UnencodableText&)
    {
        OV_LOG_FAIL(L"Failed to break up URL: %s", url.c_str());
        // url holds what was built before the text that could not be encoded, so the report shows
        // how far the building got.
        FillReport(errorReport, kRequestBadUrl, deviceId, url, 0);
        return kRequestBadUrl;
    }
    OV_LOG_TRACE(L"Attached context URL: %s", url.c_str());

    // The parsed parts serve for the scheme, host and port alone; the path and query are taken
    // from url itself by ObjectName.
    Tessel::CUrlObj<Tessel::CUrlImpl::WinHttpUrlParser> parts(url.c_str());
    if (!parts.Parse())
    {
        OV_LOG_FAIL(L"Failed to break up URL: %s", url.c_str());
        FillReport(errorReport, kRequestBadUrl, deviceId, url, 0);
        return kRequestBadUrl;
    }
    // The tokens travel as request headers: never over a connection without TLS.
    if (parts.GetScheme() != INTERNET_SCHEME_HTTPS)
    {
        OV_LOG_FAIL(L"The message service URL is not https; the request is not sent: %s", url.c_str());
        FillReport(errorReport, kRequestNoConnection, deviceId, url, 0);
        return kRequestNoConnection;
    }
    // The request and its headers are completed before connecting, so a refused token costs no
    // connection.
    HTTPRequest request(L"get", ObjectName(url));
    for (const auto& token : tokens)
    {
        // A token that cannot go out as it is must not go out in part either.
        if (!request.AddHeader(token.first, token.second))
        {
            OV_LOG_FAIL(L"Failed to make HTTP request");
            // Set by hand because FillReport adds no Url for this kind of failure.
            errorReport[L"Url"] = url;
            FillReport(errorReport, kRequestFailed, deviceId, url, 0);
            return kRequestFailed;
        }
    }
    HTTPResponse response;
    // A connection of this request's own: no lock spans the network wait, so a caller waits for no other
    // caller's request, each within its own time-out.
    const std::shared_ptr<HTTPConnection> connection = m_connection ? m_connection->MakeAnother() : nullptr;
    // A missing m_connection and a failed MakeAnother both arrive here as a null pointer and are
    // reported like a failed connect.
    if (!connection ||
        connection->ConnectWithScheme(parts.GetHostName(), 1, static_cast<uint16_t>(parts.GetPortNumber())) !=
            HTTPConnection::Success)
    {
        OV_LOG_FAIL(L"Failed to establish HTTP connection");
        FillReport(errorReport, kRequestNoConnection, deviceId, url, 0);
        return kRequestNoConnection;
    }
    // Set before sending, so a failed request and an unknown status both carry the URL in the
    // report. It stays in the map after a success too, so its presence does not signal an error.
    errorReport[L"Url"] = url;
    const uint32_t sent = connection->Request(request, response);
    // Disconnects before the result of the request is examined, so both outcomes close the
    // connection. A failed disconnect is only logged and does not spoil an answer already
    // received.
    if (connection->Disconnect() != HTTPConnection::Success)
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to Disconnect the http connection");
    }
    if (sent != HTTPConnection::Success)
    {
        OV_LOG_FAIL(L"Failed to make HTTP request");
        FillReport(errorReport, kRequestFailed, deviceId, url, 0);
        return kRequestFailed;
    }
    // Written as soon as there is an answer and before it is judged, so the caller also gets the
    // status when the call returns kRequestUnknownStatus or kRequestBadBody. When no answer came,
    // the caller's value is left alone.
    if (httpStatus)
    {
        *httpStatus = response.statusCode;
    }
    if (response.statusCode == 200)
    {
        OV_LOG_TRACE(L"Possible message available");
        if (!response.body.empty())
        {
            const auto* bytes = reinterpret_cast<const char*>(response.body.data());
            // The text ends at the first zero byte, or at the end of the body when there is none:
            // the bytes 'h' 'i' 0 'x' give "hi".
            const auto nul = std::find(bytes, bytes + response.body.size(), '\0');
            std::wstring text;
            if (!Utilities::TryConvertToWide(std::string(bytes, nul), text))
            {
                // Read straight after the failed conversion, since later calls may overwrite the
                // thread's last error.
                const DWORD error = ::GetLastError();
                std::wstring message = L"Failed to convert received message.";
                if (error == ERROR_NO_UNICODE_TRANSLATION)
                {
                    message += L" Error invalid UTF-8 text";
                }
                AnalyticsWrapper().MessageContentEmpty(message);
                LogException(L"RequestHandler", L"Messaging::RequestHandler::RetrieveMessageImpl", __LINE__,
                             L"12000008", L"Error", message);
                return kRequestBadBody;
            }
            if (text.empty())
            {
                // Reached when the body begins with a zero byte. The call still returns success,
                // with body left empty.
                OV_LOG(OV_LOG_WARNING, L"No message available. Message possibly lost");
            }
            else
            {
                body = text;
            }
        }
    }
    else if (response.statusCode != 204)
    {
        OV_LOG_FAIL(L"Received an unknown status code: %d", static_cast<int>(response.statusCode));
        FillReport(errorReport, kRequestUnknownStatus, deviceId, url, response.statusCode);
        return kRequestUnknownStatus;
    }
    // Reached for 200 and 204 alike, so a digest can arrive without a message. An absent digest is
    // traced and does not fail the call.
    digest = response.GetHeader(L"x-pmqcache");
    if (digest.empty())
    {
        OV_LOG_TRACE(L"No message digest for cache is available");
    }
    return kRequestSuccess;
}

} // namespace Messaging
