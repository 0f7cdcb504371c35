// The messaging facilitator and its factory: policy answers, message requests, folders and the cohort.
#include "PmqCommon/FacilitatorImpl.h"

#include "Common/OvRegAPI.h"
#include "Common/WinHTTPSystemAPI.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/FacilitatorCohortImpl.h"
#include "PmqCommon/InputParametersManager.h"
#include "PmqCommon/JsonUtilities.h"
#include "PmqCommon/PmqWebService.h"
#include "PmqCommon/Utilities.h"
#include "message/JSONDocument.h"

#include <sstream>

namespace Messaging
{

namespace
{
// Both halves must agree: the code 2001 and exactly S_OK. Another success HRESULT, such as
// S_FALSE, counts as a failed read.
bool Succeeded(const PolicyReadStatus& status)
{
    return status.second == 2001 && status.first == S_OK;
}
} // namespace

// The three collaborators may be null; the methods that use the policy manager or the handler
// directly test for that and answer with false or 0.
FacilitatorImpl::FacilitatorImpl(std::wstring appId, std::shared_ptr<PolicyManager> policy,
                                 std::shared_ptr<RequestHandler> handler,
                                 std::shared_ptr<AnalyticsWrapper> analytics)
    : Facilitator(std::move(appId)), m_policy(std::move(policy)), m_handler(std::move(handler)),
      m_analytics(std::move(analytics))
{
    if (m_handler)
    {
        // Uses m_appId because the parameter was moved into the base class and can no longer be
        // relied on.
        m_handler->InitializeByValue(m_appId);
    }
}

// Shared by the three category switches, which differ in the policy suffix and in the prefix of
// the failure text. False covers both a switch that is off and one that could not be read; only
// the second sends an analytics event.
bool FacilitatorImpl::ReadCategorySwitch(const std::wstring& category, const wchar_t* suffix,
                                         const wchar_t* prefix)
{
    // IsPMQEnabled passes an empty category and suffix to get the whole category set, so an empty
    // name cannot stand for a single category here.
    if (category.empty())
    {
        OV_LOG_FAIL(L"Empty category is passed. Unable to get policy value.");
        return false;
    }
    if (!m_handler)
    {
        return false;
    }
    PolicyReadStatus status{S_OK, 2001};
    std::wstring value;
    m_handler->GetCategoryPolicySetting(status, value, category, suffix);
    if (Succeeded(status))
    {
        // An exact text comparison: a value read successfully but different from trueValue, the
        // empty string included, means off and is not reported.
        return value == PolicyKeySet().trueValue;
    }
    // The wstring makes this a comparison of characters, not of addresses. Only the enabled switch
    // writes this log line, while the analytics event below is sent for all three.
    if (std::wstring(suffix) == PolicyKeySet().enabledSuffix)
    {
        OV_LOG_FAIL(L"Failed to read pmq_enabled_message_categories from the policy.");
    }
    std::wstring description;
    // Fetched before another policy call is made through the handler, since it describes the
    // latest error.
    m_handler->GetLastErrorDescription(description);
    if (m_analytics)
    {
        m_analytics->GetAttributeFromPolicyFailed(
            std::wstring(prefix) + Utilities::GetPolicyStatusText(status.second) + L" CategoryCode: " +
                category,
            description, Utilities::HResultToString(static_cast<uint32_t>(status.first)));
    }
    return false;
}

bool FacilitatorImpl::IsServerFallbackEnabled(const std::wstring& category)
{
    // The temporary PolicyKeySet lives until the whole call has finished, so the suffix stays
    // valid inside ReadCategorySwitch.
    return ReadCategorySwitch(category, PolicyKeySet().fallbackSuffix,
                              L"IsServerFallbackEnabled() GetPolicySettings failure: ");
}

bool FacilitatorImpl::IsControlledByPmq(const std::wstring& category)
{
    return ReadCategorySwitch(category, PolicyKeySet().controlledSuffix,
                              L"IsControlledByPmq() GetPolicySettings failure: ");
}

bool FacilitatorImpl::IsCategoryEnabled(const std::wstring& category)
{
    return ReadCategorySwitch(category, PolicyKeySet().enabledSuffix,
                              L"IsCategoryEnabled() GetPolicySettings failure: ");
}

// One enabled category is enough: {"A":{"enabled":"0"},"B":{"enabled":"1"}} gives true at B. An
// unreadable policy, a policy that is not an object and an empty object all give false.
bool FacilitatorImpl::IsPMQEnabled()
{
    if (!m_handler)
    {
        return false;
    }
    PolicyReadStatus status{S_OK, 2001};
    std::wstring value;
    m_handler->GetCategoryPolicySetting(status, value, L"", L"");
    if (!Succeeded(status))
    {
        OV_LOG_FAIL(L"Failed to read Message Categories from the policy");
        return false;
    }
    Kestro::JSONDocument doc;
    if (doc.Parse(value) != Kestro::JSONParseResult::Ok || !doc.IsObject())
    {
        OV_LOG_FAIL(L"Invalid Policy Responce Received: %s", value.c_str());
        return false;
    }
    const auto& root = doc.Root();
    for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it)
    {
        // Members that are not objects cannot carry a switch and are passed over; they do not make
        // the policy invalid.
        if (!it->value.IsObject())
        {
            continue;
        }
        const auto enabled = it->value.FindMember(L"enabled");
        // The end test must come first, before the iterator is used. Only the string "1" counts; a
        // JSON number 1 or true does not.
        if (enabled != it->value.MemberEnd() && enabled->value.IsString() &&
            std::wstring(enabled->value.GetString(), enabled->value.GetStringLength()) == L"1")
        {
            return true;
        }
    }
    return false;
}

// Returns PMQ_STATUS_SUCCESS or an error code from RetrieveFromWebService, and `message` changes
// only on success. Unlike the Fetch methods, this route goes through MessagingParams and
// PmqWebService.
int32_t FacilitatorImpl::RetrieveMessageWithContext(const std::wstring& eventName,
                                                    const std::wstring& category, TextMap context,
                                                    std::wstring& message)
{
    const PolicyKeySet keys;
    const TextMap request{{keys.appKey, m_appId},
                          {keys.modeKey, L"get"},
                          {keys.eventKey, eventName},
                          {keys.categoryKey, category}};
    return RetrieveFromWebService(message, m_appId, request, context);
}

int32_t FacilitatorImpl::RetrieveMessage(const std::wstring& eventName, const std::wstring& category,
                                         std::wstring& message)
{
    return RetrieveMessageWithContext(eventName, category, TextMap(), message);
}

bool FacilitatorImpl::FetchFromEventWithContext(const std::wstring& eventName, TextMap context,
                                                std::wstring& body, TextMap& errorReport)
{
    // A single event is sent as a set of one, so one and several events share the same path to the
    // handler.
    return FetchFromEventsWithContext(TextSet{eventName}, std::move(context), body, errorReport);
}

bool FacilitatorImpl::FetchFromEvent(const std::wstring& eventName, std::wstring& body, TextMap& errorReport)
{
    return FetchFromEventWithContext(eventName, TextMap(), body, errorReport);
}

bool FacilitatorImpl::FetchFromEventsWithContext(const TextSet& events, TextMap context, std::wstring& body,
                                                 TextMap& errorReport)
{
    uint16_t httpStatus = 0;
    // Without a handler the && stops before the call, so `body` and `errorReport` keep what the
    // caller had in them. The HTTP status is received because the handler takes a place for it,
    // and is then dropped.
    return m_handler && m_handler->TryRetrieveMessage(context, events, body, errorReport, &httpStatus);
}

bool FacilitatorImpl::FetchFromEvents(const TextSet& events, std::wstring& body, TextMap& errorReport)
{
    return FetchFromEventsWithContext(events, TextMap(), body, errorReport);
}

bool FacilitatorImpl::FetchFromCurrentContext(const TextMap& context, std::wstring& body,
                                              TextMap& errorReport)
{
    uint16_t httpStatus = 0;
    // Picks the overload without an event set, so the context alone describes the request.
    return m_handler && m_handler->TryRetrieveMessage(context, body, errorReport, &httpStatus);
}

bool FacilitatorImpl::GetPmqInstallDir(std::wstring& folder)
{
    if (!m_policy)
    {
        // Cleared so that a path left over from an earlier call is not taken for an answer.
        folder.clear();
        return false;
    }
    return m_policy->GetPmqInstallDir(folder);
}

// Builds the path in the caller's string: the folder "C:\X" becomes "C:\X\pagerun.exe". Whether
// that file exists is not checked, and `path` has meaning only when the result is true.
bool FacilitatorImpl::GetPagerunPath(std::wstring& path)
{
    if (!GetPmqInstallDir(path))
    {
        return false;
    }
    path += L"\\";
    path += L"pagerun.exe";
    return true;
}

int32_t FacilitatorImpl::GetCohortId(int32_t* status)
{
    // A new cache object is made for each call and let go on return, so the cohort is read again
    // every time and nothing is kept in the facilitator.
    FacilitatorCohortImpl cohort(std::make_shared<Kestro::XJPGenericCacheObjectAPI>());
    return cohort.GetCohortId(status);
}

// 0 stands for a missing handler, a failed read and a value that is not a number, and also for a
// threshold that really is 0; the caller cannot tell them apart.
int32_t FacilitatorImpl::GetTimeoutThreshold(std::wstring category)
{
    if (!m_handler)
    {
        return 0;
    }
    PolicyReadStatus status{S_OK, 2001};
    std::wstring value;
    m_handler->GetCategoryPolicySetting(status, value, category, PolicyKeySet().timeoutSuffix);
    if (!Succeeded(status))
    {
        OV_LOG_FAIL(L"Failed to read timeout_threshold for %s category from the policy.", category.c_str());
        return 0;
    }
    std::wistringstream in(value);
    int32_t threshold = 0;
    // Reads the leading number and ignores what follows: "30s" gives 30. Text such as "abc", or a
    // number too large for int32_t, fails and gives 0; a negative number is passed on as it is.
    if (!(in >> threshold))
    {
        return 0;
    }
    return threshold;
}

int32_t FacilitatorImpl::GetLastCadenceCallStatus(std::wstring appId, bool* status)
{
    // Uses the app id passed in, not m_appId, so the status of another application can be asked
    // for.
    return static_cast<int32_t>(Utilities::GetLastCadenceCallStatus(appId, status));
}

// Checks run from cheapest to dearest, and each has its own code: 3204 for an empty request, 3301
// for an empty app id, then whatever Load or the join returns. An exchange with the service that
// fails gives PMQ_STATUS_SERVICE_FAILED.
int32_t FacilitatorImpl::RetrieveFromWebService(std::wstring& message, const std::wstring& appId,
                                                const TextMap& request, const TextMap& context)
{
    if (request.empty())
    {
        return 3204;
    }
    if (appId.empty())
    {
        return 3301;
    }
    MessagingParams params;
    const int loaded = params.Load(request);
    if (loaded != 2001)
    {
        return loaded;
    }
    // The registry access is made for this one request, while the handler and analytics are shared
    // with the rest of the facilitator.
    auto registry = std::make_shared<Utilities::PmqRegistry>(std::make_shared<Kestro::OvRegAPI>());
    PmqWebService service(registry, m_handler, m_analytics);
    const int32_t noRetry = 0;
    std::vector<std::string> chunks;
    std::wstring body;
    std::wstring digest;
    uint16_t httpStatus = 0;
    // Every outcome other than Answered becomes one code. The message is put together from
    // `chunks`; the body, digest and HTTP status are not used afterwards.
    if (service.GetPmqMessage(params, &noRetry, L"", L"", context, chunks, body, digest, &httpStatus) !=
        PmqWebService::Answered)
    {
        return PMQ_STATUS_SERVICE_FAILED;
    }
    // Joined in a local first, so `message` stays untouched when the join fails.
    std::wstring joined;
    const int status = Utilities::JoinToWide(joined, chunks);
    if (status != Utilities::kStatusSuccess)
    {
        return status;
    }
    message = joined;
    return PMQ_STATUS_SUCCESS;
}

// Returns a ready facilitator or null, never a half-built one. The calling thread must already be
// in a COM apartment, because the client is initialised here.
std::shared_ptr<Facilitator> MakeFacilitatorWith(const std::wstring& appId, const XJPClientMaker& makeClient)
{
    if (appId.empty())
    {
        OV_LOG_FAIL(L"Supplied app id is empty, messaging facilitator creation failed");
        return nullptr;
    }
    try
    {
        auto registry = std::make_shared<Kestro::OvRegAPI>();
        auto policy = std::make_shared<PolicyManager>(registry);
        std::shared_ptr<Kestro::WinHTTPSystemAPI> winhttp = std::make_shared<Kestro::WinHTTPSystem>();
        auto connection = std::make_shared<HTTPConnection>(winhttp);
        auto client = makeClient();
        // Made before the client is initialised, because a failure there is reported through it.
        auto analytics = std::make_shared<AnalyticsWrapper>();
        if (!client)
        {
            OV_LOG_FAIL(L"Failed to create messaging facilitator object");
            return nullptr;
        }
        const HRESULT hr = client->Initialize();
        // Stricter than FAILED: S_FALSE is refused too. Initialize answers E_UNEXPECTED for a
        // client that is already set up, so `makeClient` must supply a fresh one.
        if (hr != S_OK)
        {
            analytics->XJPFailed(L"XJPClientAPI Initialize failed on MakeFacilitator",
                                 client->GetLastErrorDescription(),
                                 Utilities::HResultToString(static_cast<uint32_t>(hr)));
            return nullptr;
        }
        auto handler = std::make_shared<RequestHandler>(client, connection);
        return std::make_shared<FacilitatorImpl>(appId, policy, handler, analytics);
    }
    catch (...)
    {
        // Turns an exception from the maker or a constructor into null, so callers have only one
        // kind of failure to test for.
        OV_LOG_FAIL(L"Failed to create messaging facilitator object");
        return nullptr;
    }
}

std::shared_ptr<Facilitator> MakeFacilitator(const std::wstring& appId)
{
    // Each facilitator gets its own client, so last error texts are not mixed between
    // facilitators.
    return MakeFacilitatorWith(appId, [] { return std::make_shared<Kestro::XJPClientAPI>(); });
}

} // namespace Messaging
