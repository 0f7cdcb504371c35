// The road of a message for an event and a category: the request through the facilitator's request
// handler, with the application id and the last synchronisation time added to the context.
#pragma once

#include "Common/MessagingTypes.h"
#include "PmqCommon/AnalyticsWrapper.h"
#include "PmqCommon/InputParametersManager.h"
#include "PmqCommon/RequestHandler.h"
#include "PmqCommon/Utilities.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Messaging
{

class PmqWebService
{
public:
    enum Status : int
    {
        Answered = 0,
        HandlerRefused = 1,
        RequestFailed = 4,
        NoAppId = 5,
    };

    PmqWebService(std::shared_ptr<Utilities::PmqRegistry> registry, std::shared_ptr<RequestHandler> handler,
                  std::shared_ptr<AnalyticsWrapper> analytics);

    // The slot order below is part of the contract: keep it.
    virtual ~PmqWebService() = default;
    virtual int GetPmqMessage(const MessagingParams& params, const int32_t* retryCount,
                              const std::wstring& environmentState, const std::wstring& extraEnvironment,
                              const TextMap& context, std::vector<std::string>& chunks, std::wstring& body,
                              std::wstring& digest, uint16_t* httpStatus);

    void _executeAnalyticsTelemetry(const std::wstring& body);

private:
    std::shared_ptr<Utilities::PmqRegistry> m_registry;
    std::shared_ptr<RequestHandler> m_handler;
    std::shared_ptr<AnalyticsWrapper> m_analytics;
};

} // namespace Messaging
