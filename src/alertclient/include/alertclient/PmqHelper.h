// Thin wrapper over the messaging facilitator that the category handler asks about messaging.
#pragma once

#include "alertclient/PmqFacilitator.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Beaconry
{

// The alert client library's application id towards the messaging client.
#define OV_ALERT_CLIENT_PMQ_APP_ID L"3f9c2a61-7d4e-4b8a-9c15-2e6f0b7d8a43"

// Fixed answers: messaging on, every category on, no message.
class MockPmqHelper
{
public:
    virtual ~MockPmqHelper() = default;
    virtual bool IsPMQEnabled() { return true; }
    virtual bool IsCategoryEnabled(const std::wstring&) { return true; }
    virtual bool GetEventMessage(const std::wstring&, const std::wstring&, std::wstring&) { return false; }
    uint32_t GetTimeoutThreshold(std::wstring) { return 0; }
};

class CPmqHelper : public MockPmqHelper
{
public:
    // Makes the facilitator for this library's application id.
    CPmqHelper();
    // Takes a given facilitator (may be empty).
    explicit CPmqHelper(std::shared_ptr<Messaging::Facilitator> facilitator);

    bool IsPMQEnabled() override;
    bool IsCategoryEnabled(const std::wstring& category) override;
    bool GetEventMessage(const std::wstring& eventName, const std::wstring& category,
                         std::wstring& message) override;
    uint32_t GetTimeoutThreshold(std::wstring category);

private:
    std::shared_ptr<Messaging::Facilitator> m_facilitator;
};

} // namespace Beaconry
