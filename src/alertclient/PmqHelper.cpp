// The messaging wrapper: each question goes to the facilitator; without one the answers are "no".
#include "alertclient/PmqHelper.h"

#include "Logging/LogFacade.h"

namespace Beaconry
{

CPmqHelper::CPmqHelper() : m_facilitator(Messaging::MakeFacilitator(OV_ALERT_CLIENT_PMQ_APP_ID))
{
    // The object stays usable after this failure, because each method tests the pointer before
    // using it.
    if (!m_facilitator)
    {
        OV_LOG_FAIL(L"Failed to create PMQ Facilitator");
    }
}

CPmqHelper::CPmqHelper(std::shared_ptr<Messaging::Facilitator> facilitator)
    : m_facilitator(std::move(facilitator))
{
    // Tests the member, not the parameter, which is empty after the move in the initializer list.
    if (!m_facilitator)
    {
        OV_LOG_FAIL(L"Failed to create PMQ Facilitator");
    }
}

bool CPmqHelper::IsPMQEnabled()
{
    if (!m_facilitator)
    {
        return false;
    }
    const bool enabled = m_facilitator->IsPMQEnabled();
    // A disabled service is logged as a failure, but the caller just gets false, the same answer
    // as without a facilitator.
    if (!enabled)
    {
        OV_LOG_FAIL(L"The PMQ is disabled.");
    }
    return enabled;
}

bool CPmqHelper::IsCategoryEnabled(const std::wstring& category)
{
    if (!m_facilitator)
    {
        return false;
    }
    const bool enabled = m_facilitator->IsCategoryEnabled(category);
    OV_LOG_TRACE(enabled ? L"The category: %s is enabled by PMQ."
                         : L"The category: %s is not enabled by PMQ.",
                 category.c_str());
    return enabled;
}

bool CPmqHelper::GetEventMessage(const std::wstring& eventName, const std::wstring& category,
                                 std::wstring& message)
{
    if (!m_facilitator)
    {
        return false;
    }
    // The facilitator gets the caller's string directly. Without a facilitator the message keeps
    // its earlier content, so use it only when the result is true.
    const int32_t code = m_facilitator->RetrieveMessage(eventName, category, message);
    if (code != Messaging::PMQ_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to RetriveMessage from PMQ for event:category = %s:%s, retcode=%d",
                    eventName.c_str(), category.c_str(), static_cast<int>(code));
        return false;
    }
    return true;
}

uint32_t CPmqHelper::GetTimeoutThreshold(std::wstring category)
{
    // Without a facilitator the result is 0, which a caller cannot tell from a threshold of 0
    // reported by the facilitator. The category is taken by value so that it can be moved on.
    return m_facilitator ? static_cast<uint32_t>(m_facilitator->GetTimeoutThreshold(std::move(category)))
                         : 0u;
}

} // namespace Beaconry
