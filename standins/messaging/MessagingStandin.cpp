// Stand-in of the messaging client's factory: a facilitator for an application whose messaging
// policy cannot be read (no category enabled, no message, no threshold), as on a machine without the
// platform service's policy.
#include "alertclient/PmqFacilitator.h"

#include "Logging/LogFacade.h"

namespace
{

class UnreadablePolicyFacilitator : public Messaging::Facilitator
{
public:
    bool IsPMQEnabled() override { return false; }
    bool IsCategoryEnabled(const std::wstring&) override { return false; }
    int32_t RetrieveMessage(const std::wstring&, const std::wstring&, std::wstring&) override
    {
        return Messaging::PMQ_STATUS_SERVICE_FAILED;
    }
    int32_t GetTimeoutThreshold(std::wstring) override { return 0; }
};

} // namespace

namespace Messaging
{

std::shared_ptr<Facilitator> MakeFacilitator(const std::wstring& appId)
{
    if (appId.empty())
    {
        OV_LOG_FAIL(L"Supplied app id is empty, messaging facilitator creation failed");
        return nullptr;
    }
    try
    {
        return std::make_shared<UnreadablePolicyFacilitator>();
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Failed to create messaging facilitator object");
        return nullptr;
    }
}

} // namespace Messaging
