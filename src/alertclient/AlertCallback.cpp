// Outcome delivery: first genuine message wins, delivered once the show reply was handled, the
// subscriptions removed afterwards on a worker thread that keeps this library mapped while it runs.
#include "alertclient/AlertCallback.h"

#include "alertclient/AlarmdeskClient.h"
#include "Logging/LogFacade.h"
#include "core/WorkerThread.h"
#include "wrappers/ModuleStatus.h"

#include <bcrypt.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

namespace Beaconry
{

namespace
{

// Longer than any show request can wait for its reply (time-out plus the reply margin).
constexpr auto kReplyHandledLimit = std::chrono::seconds(60);

HMODULE PinThisLibrary()
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&PinThisLibrary), &module))
    {
        return nullptr;
    }
    return module;
}

HRESULT CopyBstr(Tessel::unique_bstr& target, BSTR text)
{
    if (text == target.get())
    {
        return S_OK;
    }
    BSTR copy = nullptr;
    if (text)
    {
        copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(text), ::SysStringByteLen(text));
        if (!copy)
        {
            throw std::bad_alloc();
        }
    }
    target.reset(copy);
    return S_OK;
}

HRESULT GetBstr(BSTR stored, BSTR* out)
{
    if (!out)
    {
        return E_INVALIDARG;
    }
    *out = stored ? ::SysAllocStringByteLen(reinterpret_cast<const char*>(stored), ::SysStringByteLen(stored))
                  : nullptr;
    return S_OK;
}

} // namespace

std::wstring MakeOutcomeToken()
{
    unsigned char bytes[16] = {};
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    {
        return {};
    }
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring token;
    for (unsigned char b : bytes)
    {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

AlertCallback::AlertCallback(std::shared_ptr<Kestro::MessageBus> bus)
    : m_bus(bus ? std::move(bus) : MakeMessageBusClient()), m_category(L""), m_description(L""),
      m_telemetry(L""), m_token(MakeOutcomeToken())
{
    if (!m_category.get() || !m_description.get() || !m_telemetry.get() || m_token.empty())
    {
        throw std::bad_alloc();
    }
}

AlertCallback::~AlertCallback() = default;

void AlertCallback::SetCallback(PFN_ZEVA_ALERT_CALLBACK callback, void* userData)
{
    m_callback = callback;
    m_userData = userData;
}

HRESULT AlertCallback::Callback(DWORD alertId, tagOVVIREL_CALLBACK* info)
{
    if (!info)
    {
        return E_INVALIDARG;
    }
    if (!m_callback)
    {
        return S_OK;
    }
    if (info->eCallbackType == VIREL_LINK_CLICKED)
    {
        m_callback(alertId, 1, info->Info.dwLinkID, m_userData);
        return S_OK;
    }
    if (info->eCallbackType != VIREL_ALERT_CLOSED || !info->Info.pAlertResult)
    {
        return E_INVALIDARG;
    }
    const tagOVVIREL_ALERT_RESULT& source = *info->Info.pAlertResult;
    tagOVVIREL_ALERT_RESULT copy = {source.dwReason, source.dwSelectedActionID, source.dwOptionCount,
                                    nullptr};
    if (source.dwOptionCount != 0 && source.pOptions)
    {
        copy.pOptions = static_cast<tagOVVIREL_ALERT_OPTION*>(
            std::calloc(source.dwOptionCount, sizeof(tagOVVIREL_ALERT_OPTION)));
        if (!copy.pOptions)
        {
            return E_OUTOFMEMORY;
        }
        for (DWORD i = 0; i < source.dwOptionCount; ++i)
        {
            copy.pOptions[i].dwID = source.pOptions[i].dwID;
            copy.pOptions[i].bSelected = source.pOptions[i].bSelected;
        }
    }
    m_callback(alertId, 0, reinterpret_cast<ULONG_PTR>(&copy), m_userData);
    std::free(copy.pOptions);
    return S_OK;
}

HRESULT AlertCallback::put_Category(BSTR text)
{
    return CopyBstr(m_category, text);
}
HRESULT AlertCallback::put_Description(BSTR text)
{
    return CopyBstr(m_description, text);
}
HRESULT AlertCallback::put_Telemetry(BSTR text)
{
    return CopyBstr(m_telemetry, text);
}
HRESULT AlertCallback::get_Category(BSTR* text)
{
    return GetBstr(m_category.get(), text);
}
HRESULT AlertCallback::get_Description(BSTR* text)
{
    return GetBstr(m_description.get(), text);
}
HRESULT AlertCallback::get_Telemetry(BSTR* text)
{
    return GetBstr(m_telemetry.get(), text);
}

bool AlertCallback::SetDismissMessageHandler(uint32_t instanceId, const std::wstring& typeId,
                                             const ZRN::AlertActionMessage& dismissal)
{
    if (!m_bus)
    {
        return false;
    }
    // The subscriptions hold the object and keep this library mapped from now on: a message may
    // arrive the moment the first subscription exists.
    AddRef();
    m_subscriptionPin.reset(PinThisLibrary());
    m_subscriptionsHeld = true;
    const std::wstring topicA = AlertBusNames::Result(instanceId);
    const std::wstring topicB = AlertBusNames::Failed(typeId, instanceId);
    const std::wstring dismissalPayload = dismissal.payload;
    AlertCallback* self = this;
    auto handler =
        [self, instanceId, topicA, topicB, dismissalPayload](std::shared_ptr<Kestro::Message> message)
    { return self->HandleMessage(message, instanceId, topicA, topicB, dismissalPayload); };
    return m_bus->subscribe(topicA, handler) == Kestro::MODULE_STATUS_SUCCESS &&
           m_bus->subscribe(topicB, handler) == Kestro::MODULE_STATUS_SUCCESS;
}

void AlertCallback::RemoveDismissMessageHandler(uint32_t instanceId, const std::wstring& typeId)
{
    if (m_bus)
    {
        m_bus->unsubscribe(AlertBusNames::Result(instanceId));
        m_bus->unsubscribe(AlertBusNames::Failed(typeId, instanceId));
    }
}

void AlertCallback::WakeWaiters()
{
    // Passing through the mutex orders the flag change after any waiter's test of it: a handler that
    // tested just before is already waiting when the notification comes, so no wake-up is lost.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
    }
    m_condition.notify_all();
}

void AlertCallback::SetReceivedResponse()
{
    bool expected = false;
    if (!m_replyHandled.compare_exchange_strong(expected, true))
    {
        OV_LOG_FAIL(L"Alert response set failed");
    }
    WakeWaiters();
}

void AlertCallback::AbandonSubscriptions(uint32_t instanceId, const std::wstring& typeId)
{
    m_showFailed = true;
    WakeWaiters();
    RemoveDismissMessageHandler(instanceId, typeId); // waits for handler runs on bus threads
    ReleaseSubscriptions();
}

void AlertCallback::ReleaseSubscriptions()
{
    if (!m_subscriptionsHeld.exchange(false))
    {
        return;
    }
    // The pin goes after the reference: the last Release runs this library's code.
    const Tessel::unique_hmodule pin(m_subscriptionPin.release());
    Release();
}

uint32_t AlertCallback::HandleMessage(const std::shared_ptr<Kestro::Message>& message, uint32_t instanceId,
                                      const std::wstring& resultTopic, const std::wstring& failedTopic,
                                      const std::wstring& dismissalPayload)
{
    if (!message)
    {
        return Kestro::MODULE_STATUS_INVALID_PARAMETER;
    }
    AddRef();
    struct Hold
    {
        AlertCallback* self;
        ~Hold() { self->Release(); }
    } hold{this};

    // A message on the failed topic can only ever mean the stored dismissal; anything on the result
    // topic must carry this alert's token, or any bus client could answer for the user.
    const bool failed = message->getName() == failedTopic;
    const std::wstring& payload = failed ? dismissalPayload : message->getPayload();
    // A payload that does not even contain the token is refused before any parse.
    if (payload.find(m_token) == std::wstring::npos)
    {
        OV_LOG_FAIL(L"Ignored an outcome without this alert's token: %s", message->getName().c_str());
        return Kestro::MODULE_STATUS_INVALID_PARAMETER;
    }
    ZRN::CallbackInfo outcome;
    if (!ZRN::CallbackInfo::FromJson(payload, outcome))
    {
        OV_LOG_FAIL(L"Failed to parse callback information.");
        return Kestro::MODULE_STATUS_INVALID_PARAMETER;
    }
    if (outcome.token != m_token)
    {
        OV_LOG_FAIL(L"Ignored an outcome without this alert's token: %s", message->getName().c_str());
        return Kestro::MODULE_STATUS_INVALID_PARAMETER;
    }
    bool expected = false;
    if (!m_outcomeTaken.compare_exchange_strong(expected, true))
    {
        return Kestro::MODULE_STATUS_SUCCESS; // only the first outcome of an alert is delivered
    }

    // The subscriptions go on a thread of their own, which keeps this library mapped while it runs and
    // holds its own reference (the show may be abandoned meanwhile). The last bus reference may go there
    // too, never on a bus thread. It starts as this handler ends, on every way out: starting a thread costs
    // more than the rest of the delivery, and the caller's callback does not wait for it.
    struct RemoveOnReturn
    {
        Microsoft::WRL::ComPtr<AlertCallback> self;
        std::shared_ptr<Kestro::MessageBus> bus;
        std::wstring resultTopic;
        std::wstring failedTopic;
        ~RemoveOnReturn()
        {
            bool launched = false;
            try
            {
                launched = Tessel::WorkerThread::RunDetached(
                    [self = self, bus = bus, resultTopic = resultTopic, failedTopic = failedTopic]
                    {
                        // Removing a subscription waits for its handler runs on other threads: the handler
                        // that started this thread has finished when these return.
                        if (bus)
                        {
                            bus->unsubscribe(resultTopic);
                            bus->unsubscribe(failedTopic);
                        }
                        self->ReleaseSubscriptions();
                    },
                    L"alert unsubscribe thread");
            }
            catch (const std::exception&)
            {
                // reported below: the subscriptions stay, as when no thread can be started
            }
            if (!launched)
            {
                OV_LOG_FAIL(L"Could not launch the unsubscribe thread");
            }
        }
    } removeOnReturn{this, m_bus, resultTopic, failedTopic};

    tagOVVIREL_CALLBACK converted = {};
    tagOVVIREL_ALERT_RESULT result = {};
    std::vector<tagOVVIREL_ALERT_OPTION> options;
    if (outcome.callbackType == 0)
    {
        for (const ZRN::CallbackOption& option : outcome.options)
        {
            options.push_back({option.id, nullptr, option.selected ? 1 : 0});
        }
        result = {outcome.reason, outcome.selectedActionID, static_cast<DWORD>(options.size()),
                  options.empty() ? nullptr : options.data()};
        converted.eCallbackType = VIREL_ALERT_CLOSED;
        converted.Info.pAlertResult = &result;
    }
    else if (outcome.callbackType == 1)
    {
        converted.eCallbackType = VIREL_LINK_CLICKED;
        converted.Info.dwLinkID = outcome.linkID;
    }
    else
    {
        OV_LOG_FAIL(L"Failed to convert to OVVIREL_CALLBACK to invoke callback.");
        return Kestro::MODULE_STATUS_UNSUCCESSFUL;
    }

    // Deliver only once the caller holds its instance id; an outcome of a queued alert is never dropped
    // for being early, only when the show failed.
    bool deliver = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        deliver = m_condition.wait_for(lock, kReplyHandledLimit,
                                       [this] { return m_replyHandled.load() || m_showFailed.load(); }) &&
                  m_replyHandled.load();
    }
    if (!deliver)
    {
        OV_LOG_FAIL(L"Alert Callback for alert response %s failed for instance-id : %d",
                    message->getName().c_str(), static_cast<int>(instanceId));
        return Kestro::MODULE_STATUS_SUCCESS;
    }
    const HRESULT hr = Callback(instanceId, &converted);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"alert Callback for alert response %s failed with error %ld", message->getName().c_str(),
                    static_cast<long>(hr));
    }
    return Kestro::MODULE_STATUS_SUCCESS;
}

} // namespace Beaconry
