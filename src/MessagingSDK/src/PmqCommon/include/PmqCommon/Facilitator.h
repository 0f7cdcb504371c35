// The one entry point of the in-product messaging client: the facilitator interface a component asks
// about messaging policy and messages, and its factory.
#pragma once

#include "Common/MessagingTypes.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Messaging
{

// Result of the message slots when a message was retrieved (possibly empty).
constexpr int32_t PMQ_STATUS_SUCCESS = 2001;
// Result of the message slots when the messaging service road failed.
constexpr int32_t PMQ_STATUS_SERVICE_FAILED = 2051;

class Facilitator
{
public:
    explicit Facilitator(std::wstring appId = std::wstring()) : m_appId(std::move(appId)) {}
    Facilitator(const Facilitator&) = delete;
    Facilitator& operator=(const Facilitator&) = delete;

    // The slot order below is part of the contract: keep it.
    virtual ~Facilitator() = default;
    virtual bool IsServerFallbackEnabled(const std::wstring& category) = 0;
    virtual bool IsControlledByPmq(const std::wstring& category) = 0;
    virtual bool IsCategoryEnabled(const std::wstring& category) = 0;
    virtual bool IsPMQEnabled() = 0;
    virtual int32_t RetrieveMessageWithContext(const std::wstring& eventName, const std::wstring& category,
                                               TextMap context, std::wstring& message) = 0;
    virtual int32_t RetrieveMessage(const std::wstring& eventName, const std::wstring& category,
                                    std::wstring& message) = 0;
    virtual bool FetchFromEventWithContext(const std::wstring& eventName, TextMap context, std::wstring& body,
                                           TextMap& errorReport) = 0;
    virtual bool FetchFromEvent(const std::wstring& eventName, std::wstring& body, TextMap& errorReport) = 0;
    virtual bool FetchFromEventsWithContext(const TextSet& events, TextMap context, std::wstring& body,
                                            TextMap& errorReport) = 0;
    virtual bool FetchFromEvents(const TextSet& events, std::wstring& body, TextMap& errorReport) = 0;
    virtual bool FetchFromCurrentContext(const TextMap& context, std::wstring& body,
                                         TextMap& errorReport) = 0;
    virtual bool GetPmqInstallDir(std::wstring& folder) = 0;
    virtual bool GetPagerunPath(std::wstring& path) = 0;
    virtual int32_t GetCohortId(int32_t* status) = 0;
    virtual int32_t GetTimeoutThreshold(std::wstring category) = 0;
    virtual int32_t GetLastCadenceCallStatus(std::wstring appId, bool* status) = 0;

protected:
    std::wstring m_appId;
};

// Builds the facilitator for an application id on the calling thread (which needs a COM apartment);
// empty on any failure, never throws.
std::shared_ptr<Facilitator> MakeFacilitator(const std::wstring& appId);

} // namespace Messaging
