// The messaging client's analytics events: one event per notable moment, built, sent and dropped on
// the caller's thread. Stateless.
#pragma once

#include <string>

class AnalyticsWrapper
{
public:
    AnalyticsWrapper() = default;
    // Held through shared pointers to this type and derived from by tests.
    virtual ~AnalyticsWrapper() = default;

    // The slot order of the operations below is part of the contract: keep it.
    virtual void MessageRetrieved(const std::wstring& messageId, const std::wstring& sessionId,
                                  const std::wstring& label1, const std::wstring& label2,
                                  const std::wstring& label3, const std::wstring& label4,
                                  const std::wstring& label5);
    virtual void GetAttributeFromPolicyFailed(const std::wstring& message, const std::wstring& description,
                                              const std::wstring& result);
    virtual void XJPFailed(const std::wstring& message, const std::wstring& description,
                           const std::wstring& result);
    virtual void MessagePublishFailed(const std::wstring& message, const std::wstring& messageId,
                                      const std::wstring& sessionId, const std::wstring& result);
    virtual void MessageContentEmpty(const std::wstring& label);
    virtual void MessageVaultContentProvided(const std::wstring& source, const std::wstring& messageId,
                                             const std::wstring& sessionId, const std::wstring& label1,
                                             const std::wstring& label2, const std::wstring& label3,
                                             const std::wstring& label4, const std::wstring& label5,
                                             const std::wstring& label6);
    virtual void MessageVaultContentNotProvided(const std::wstring& source, const std::wstring& messageId,
                                                const std::wstring& label1, const std::wstring& label2,
                                                const std::wstring& label3, const std::wstring& label4,
                                                const std::wstring& label5, const std::wstring& label6,
                                                const std::wstring& result);
    virtual void MessageVaultUpdated(const std::wstring& label1, const std::wstring& duration,
                                     const std::wstring& size);
};
