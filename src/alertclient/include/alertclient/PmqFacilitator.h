// The seam to the in-product messaging client: the facilitator interface and its factory.
// The alert client only builds one per alert object; its category questions go through CPmqHelper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Messaging
{

// Result of RetrieveMessage when a message was retrieved.
constexpr int32_t PMQ_STATUS_SUCCESS = 2001;
// Result of RetrieveMessage when the messaging service failed.
constexpr int32_t PMQ_STATUS_SERVICE_FAILED = 2051;

class Facilitator
{
public:
    virtual ~Facilitator() = default;
    virtual bool IsPMQEnabled() = 0;
    virtual bool IsCategoryEnabled(const std::wstring& category) = 0;
    virtual int32_t RetrieveMessage(const std::wstring& eventName, const std::wstring& category,
                                    std::wstring& message) = 0;
    virtual int32_t GetTimeoutThreshold(std::wstring category) = 0;
};

// Builds the facilitator for an application id on the calling thread; empty on any failure, never throws.
// Linked from the messaging client (a stand-in until that client exists).
std::shared_ptr<Facilitator> MakeFacilitator(const std::wstring& appId);

} // namespace Messaging
