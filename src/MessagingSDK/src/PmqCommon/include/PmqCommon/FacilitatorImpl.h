// The messaging facilitator: policy items turned into answers, message requests forwarded to the
// request handler or the web service road.
#pragma once

#include "Common/XJPClientAPI.h"
#include "PmqCommon/AnalyticsWrapper.h"
#include "PmqCommon/Facilitator.h"
#include "PmqCommon/PolicyManager.h"
#include "PmqCommon/RequestHandler.h"

#include <functional>
#include <memory>
#include <string>

namespace Messaging
{

// Callers hold this through the Facilitator interface, whose slot order is fixed. The overrides
// here take their slots from the base class, so a new virtual belongs after the existing ones
// there, not between them.
class FacilitatorImpl : public Facilitator
{
public:
    // Shares ownership of its three collaborators, which lets tests or a factory pass in their
    // own.
    FacilitatorImpl(std::wstring appId, std::shared_ptr<PolicyManager> policy,
                    std::shared_ptr<RequestHandler> handler, std::shared_ptr<AnalyticsWrapper> analytics);

    bool IsServerFallbackEnabled(const std::wstring& category) override;
    bool IsControlledByPmq(const std::wstring& category) override;
    bool IsCategoryEnabled(const std::wstring& category) override;
    bool IsPMQEnabled() override;
    // The int32_t message calls answer with status codes, not truth values: compare with
    // PMQ_STATUS_SUCCESS (2001), since the failure code 2051 is non-zero too.
    int32_t RetrieveMessageWithContext(const std::wstring& eventName, const std::wstring& category,
                                       TextMap context, std::wstring& message) override;
    int32_t RetrieveMessage(const std::wstring& eventName, const std::wstring& category,
                            std::wstring& message) override;
    bool FetchFromEventWithContext(const std::wstring& eventName, TextMap context, std::wstring& body,
                                   TextMap& errorReport) override;
    bool FetchFromEvent(const std::wstring& eventName, std::wstring& body, TextMap& errorReport) override;
    bool FetchFromEventsWithContext(const TextSet& events, TextMap context, std::wstring& body,
                                    TextMap& errorReport) override;
    bool FetchFromEvents(const TextSet& events, std::wstring& body, TextMap& errorReport) override;
    bool FetchFromCurrentContext(const TextMap& context, std::wstring& body, TextMap& errorReport) override;
    // Inside this class the unqualified name finds this member, so the free function must be
    // called as Utilities::GetPmqInstallDir. The same holds for GetLastCadenceCallStatus.
    bool GetPmqInstallDir(std::wstring& folder) override;
    bool GetPagerunPath(std::wstring& path) override;
    int32_t GetCohortId(int32_t* status) override;
    int32_t GetTimeoutThreshold(std::wstring category) override;
    int32_t GetLastCadenceCallStatus(std::wstring appId, bool* status) override;

    // Not part of the interface, so it is reachable only through this type. The output comes first
    // here, whereas the Retrieve slots put it last.
    int32_t RetrieveFromWebService(std::wstring& message, const std::wstring& appId, const TextMap& request,
                                   const TextMap& context);

private:
    // The suffix comes before the prefix, and both have the same type, so the compiler will not
    // notice swapped arguments.
    bool ReadCategorySwitch(const std::wstring& category, const wchar_t* suffix, const wchar_t* prefix);

    // Members are initialised in this order and released in reverse, whatever order a
    // constructor's initialiser list uses.
    std::shared_ptr<PolicyManager> m_policy;
    std::shared_ptr<RequestHandler> m_handler;
    std::shared_ptr<AnalyticsWrapper> m_analytics;
};

// The factory with the common service's client made by `makeClient` (tests hand in their own).
using XJPClientMaker = std::function<std::shared_ptr<Kestro::XJPClientAPI>()>;
std::shared_ptr<Facilitator> MakeFacilitatorWith(const std::wstring& appId, const XJPClientMaker& makeClient);

} // namespace Messaging
