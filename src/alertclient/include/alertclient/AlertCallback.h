// The per-alert callback object: subscribes the alert's outcome topics, turns the first genuine outcome
// into one call of the caller's callback, and removes the subscriptions on a short-lived thread.
#pragma once

#include "alertcontract/AlertPayloads.h"

#include "alertcontract/OvAlertLib.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"
#include "message/MessageBus.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The caller's alert callback: instance id, callback type (0 closed, 1 link clicked), a result record
// (type 0, valid during the call) or the link id (type 1), and the caller's user data.
typedef void(WINAPI* PFN_ZEVA_ALERT_CALLBACK)(DWORD instanceId, DWORD callbackType, ULONG_PTR info,
                                              void* userData);

namespace Beaconry
{

// A fresh unguessable token (128 random bits as 32 hexadecimal digits); empty when no randomness.
std::wstring MakeOutcomeToken();

class AlertCallback : public Tessel::ComObject<Tessel::Chain<IOvAlertCallback2, IOvAlertCallback>>
{
public:
    // An empty bus makes one of its own.
    explicit AlertCallback(std::shared_ptr<Kestro::MessageBus> bus);
    AlertCallback(const AlertCallback&) = delete;
    AlertCallback& operator=(const AlertCallback&) = delete;

    HRESULT STDMETHODCALLTYPE Callback(DWORD alertId, tagOVVIREL_CALLBACK* info) override;
    HRESULT STDMETHODCALLTYPE put_Category(BSTR text) override;
    HRESULT STDMETHODCALLTYPE put_Description(BSTR text) override;
    HRESULT STDMETHODCALLTYPE get_Category(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE put_Telemetry(BSTR text) override;
    HRESULT STDMETHODCALLTYPE get_Telemetry(BSTR* text) override;

    void SetCallback(PFN_ZEVA_ALERT_CALLBACK callback, void* userData);
    // This alert's secret, to be put into every outcome record written into its content.
    const std::wstring& Token() const { return m_token; }

    // Subscribes the result and failed topics. Also takes the subscriptions' reference and pins this
    // library; both are given back by the unsubscribe thread or by AbandonSubscriptions.
    bool SetDismissMessageHandler(uint32_t instanceId, const std::wstring& typeId,
                                  const ZRN::AlertActionMessage& dismissal);
    void RemoveDismissMessageHandler(uint32_t instanceId, const std::wstring& typeId);
    // The show reply was handled and the caller has its instance id: waiting outcomes are delivered.
    void SetReceivedResponse();
    // The show failed or was suppressed: waiting outcomes are dropped, the subscriptions removed and
    // their reference and pin given back (once, whoever gets there first).
    void AbandonSubscriptions(uint32_t instanceId, const std::wstring& typeId);

    // For the unsubscribe thread.
    void ReleaseSubscriptions();
    std::shared_ptr<Kestro::MessageBus> Bus() const { return m_bus; }

private:
    ~AlertCallback() override;
    void WakeWaiters();
    uint32_t HandleMessage(const std::shared_ptr<Kestro::Message>& message, uint32_t instanceId,
                           const std::wstring& resultTopic, const std::wstring& failedTopic,
                           const std::wstring& dismissalPayload);

    PFN_ZEVA_ALERT_CALLBACK m_callback = nullptr;
    void* m_userData = nullptr;
    std::shared_ptr<Kestro::MessageBus> m_bus;
    Tessel::unique_bstr m_category;
    Tessel::unique_bstr m_description;
    Tessel::unique_bstr m_telemetry;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_replyHandled{false};
    std::atomic<bool> m_showFailed{false};
    std::atomic<bool> m_outcomeTaken{false};
    std::atomic<bool> m_subscriptionsHeld{false};
    Tessel::unique_hmodule m_subscriptionPin;
    std::wstring m_token;
};

} // namespace Beaconry
