// The message road for an event and a category, through the facilitator's request handler.
#include "PmqCommon/PmqWebService.h"

#include "Logging/LogFacade.h"
#include "PmqCommon/MessageProcessor.h"

namespace Messaging
{

// Asks the request handler for the message that fits an event and a category, and returns it both
// as wide text and as a converted chunk. GetPmqMessage checks the app id, initializes the handler,
// builds the request and interprets the outcome; an answer with status 200 is also parsed and
// reported to analytics. The registry and analytics objects may be null, but without a handler no
// request is made.
PmqWebService::PmqWebService(std::shared_ptr<Utilities::PmqRegistry> registry,
                             std::shared_ptr<RequestHandler> handler,
                             std::shared_ptr<AnalyticsWrapper> analytics)
    : m_registry(std::move(registry)), m_handler(std::move(handler)), m_analytics(std::move(analytics))
{
}

int PmqWebService::GetPmqMessage(const MessagingParams& params, const int32_t* retryCount,
                                 const std::wstring& environmentState, const std::wstring& extraEnvironment,
                                 const TextMap& context, std::vector<std::string>& chunks, std::wstring& body,
                                 std::wstring& digest, uint16_t* httpStatus)
{
    const std::wstring appId = params.GetAppId();
    if (appId.empty())
    {
        OV_LOG_FAIL(L"Error: AppID is empty. AppID is a mandatory parameter. Stopping execution.");
        return NoAppId;
    }
    // The handler has to accept the app id before RetrieveMessage is called below.
    if (!m_handler || !m_handler->InitializeByValue(appId))
    {
        OV_LOG_FAIL(L"Error: Failed to initialize the Request Handler.");
        return HandlerRefused;
    }
    std::wstring lastSync = L"0";
    // A failed read is logged but does not stop the request; without a registry, lastsync goes out
    // as "0".
    if (!m_registry || m_registry->GetLastSync(appId, lastSync) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to read last sync from the registry");
    }
    TextMap request = context;
    // emplace does not overwrite, so an app_id or lastsync already present in the context wins
    // over these values.
    request.emplace(L"app_id", appId);
    request.emplace(L"lastsync", lastSync);

    TextSet events;
    if (!params.GetEventName().empty())
    {
        events.insert(params.GetEventName());
    }
    std::wstring environmentEvent = params.GetEnvironmentEventName();
    if (environmentEvent.empty())
    {
        environmentEvent = extraEnvironment;
    }
    else if (!extraEnvironment.empty())
    {
        // Joins the two with a bar only when both are present: "A" and "B" give "A|B", while "B"
        // alone stays "B".
        environmentEvent += L"|" + extraEnvironment;
    }

    std::wstring answer;
    std::wstring answerDigest;
    TextMap report;
    const int status =
        m_handler->RetrieveMessage(request, events, params.GetCategoryName(), environmentEvent, retryCount,
                                   environmentState, answer, answerDigest, report, httpStatus);
    // On failure digest, body and chunks are left as the caller passed them.
    if (status != kRequestSuccess)
    {
        OV_LOG_FAIL(L"Error: Failed to get message from server. serviceResponseStatusCode is: %hu",
                    httpStatus ? *httpStatus : static_cast<uint16_t>(0));
        return RequestFailed;
    }
    // Set before the check for an empty answer, so the digest is updated even when there is no
    // message.
    digest = answerDigest;
    if (answer.empty())
    {
        body.clear();
        OV_LOG_TRACE(L"No message from server.");
        return Answered;
    }
    // Needs the caller's httpStatus: with a null pointer nothing is reported to analytics.
    if (httpStatus && *httpStatus == 200)
    {
        _executeAnalyticsTelemetry(answer);
    }
    body = answer;
    // Appended, so chunks already in the caller's list stay.
    chunks.push_back(Utilities::convertFromWide(answer));
    OV_LOG_TRACE(L"Successfully get message from server.");
    return Answered;
}

// Returns nothing on purpose of control flow: a body that cannot be parsed is logged and
// GetPmqMessage still answers with it.
void PmqWebService::_executeAnalyticsTelemetry(const std::wstring& body)
{
    MessageJSONProcessor processor;
    Messaging::MessageInfo info;
    if (body.empty() || !processor.process(L"", body, info))
    {
        OV_LOG_FAIL(L"Failed to parse service response data. %s", body.c_str());
        return;
    }
    if (m_analytics)
    {
        m_analytics->MessageRetrieved(info.messageId, info.sessionId, info.targetSegmentName,
                                      std::to_wstring(info.targetSegmentId), info.experimentName,
                                      std::to_wstring(info.experimentId), info.messageName);
    }
}

} // namespace Messaging
