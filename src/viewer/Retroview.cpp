// The viewer module: bus handlers hand each request to the worker; the worker shows, closes and answers.
#include "viewer/Retroview.h"

#include "Logging/LogFacade.h"
#include "alertcontract/AlertTopics.h"

namespace Platform
{

const wchar_t* const kShowPattern = ZRN::AlertTopics::kViewerShowPattern;
const wchar_t* const kDeletePattern = ZRN::AlertTopics::kViewerDeletePattern;
const wchar_t* const kAlertPrefix = ZRN::AlertTopics::kAlertPrefix;
const wchar_t* const kNoGuid = L"<no_guid>";
const wchar_t* const kOutcomePrefix = ZRN::AlertTopics::kOutcomePrefix;

namespace
{
const wchar_t* const kShown = ZRN::AlertTopics::kShownInfix;
const wchar_t* const kFailed = ZRN::AlertTopics::kFailedInfix;
const wchar_t* const kDismissed = ZRN::AlertTopics::kDismissedInfix;
} // namespace

std::wstring instanceKeyOf(const std::wstring& name)
{
    const size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(dot + 1);
}

Retroview::Retroview(std::shared_ptr<LegacyAlertInvoker> invoker, std::shared_ptr<Worker> worker)
    : Kestro::BaseModule(nullptr),
      m_invoker(invoker ? std::move(invoker) : std::make_shared<LegacyAlertInvoker>()),
      m_worker(worker ? std::move(worker) : std::make_shared<Worker>())
{
}

Retroview::~Retroview()
{
    // Nothing may reach this object once it is going: the bus handlers and the worker's tasks hold it.
    try
    {
        if (!m_handlers.empty())
        {
            cleanupSubscriptions();
        }
        m_worker->stop();
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"Failed to stop the viewer module cleanly: %hs", e.what());
    }
}

Kestro::ModuleStatus Retroview::create(std::unique_ptr<Kestro::Module>& module)
{
    module = std::make_unique<Retroview>(nullptr, nullptr);
    return Kestro::MODULE_STATUS_SUCCESS;
}

Kestro::ModuleStatus Retroview::initialize()
{
    if (m_worker->running())
    {
        // A second initialise without an uninitialise: the topics are already in place.
        OV_LOG_FAIL(L"The viewer module is already initialized.");
        return Kestro::MODULE_STATUS_INVALID_STATE;
    }
    if (!m_worker->start())
    {
        return Kestro::MODULE_STATUS_UNSUCCESSFUL;
    }
    return setupSubscriptions();
}

Kestro::ModuleStatus Retroview::uninitialize()
{
    cleanupSubscriptions();
    m_worker->stop();
    return Kestro::MODULE_STATUS_SUCCESS;
}

Kestro::ModuleStatus Retroview::setupSubscriptions()
{
    auto put = [this](const wchar_t* pattern, Kestro::MessageHandler handler)
    {
        for (auto& entry : m_handlers)
        {
            if (entry.first == pattern)
            {
                entry.second = std::move(handler);
                return;
            }
        }
        m_handlers.emplace_back(pattern, std::move(handler));
    };
    put(kShowPattern,
        [this](std::shared_ptr<Kestro::Message> message) { return onShowMessage(std::move(message)); });
    put(kDeletePattern,
        [this](std::shared_ptr<Kestro::Message> message) { return onDeleteMessage(std::move(message)); });
    for (const auto& entry : m_handlers)
    {
        const uint32_t status = subscribeFilterSession(entry.first, entry.first, entry.second);
        if (status != Kestro::MODULE_STATUS_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to subscribe messages handlers.");
            return status;
        }
    }
    return Kestro::MODULE_STATUS_SUCCESS;
}

void Retroview::cleanupSubscriptions()
{
    for (const auto& entry : m_handlers)
    {
        if (unsubscribe(entry.first) != Kestro::MODULE_STATUS_SUCCESS)
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to unsubscribe messages handlers.");
        }
    }
}

uint32_t Retroview::onShowMessage(std::shared_ptr<Kestro::Message> message)
{
    m_worker->post([this, message] { showAlertHandler(this, message); });
    return Kestro::MODULE_STATUS_SUCCESS;
}

uint32_t Retroview::onDeleteMessage(std::shared_ptr<Kestro::Message> message)
{
    m_worker->post([this, message] { deleteAlertHandler(this, message); });
    return Kestro::MODULE_STATUS_SUCCESS;
}

void Retroview::showAlertHandler(Retroview* module, const std::shared_ptr<Kestro::Message>& message)
{
    if (!message)
    {
        return;
    }
    const std::wstring key = instanceKeyOf(message->getName());
    ZRN::AlertInfo request;
    if (!readAlertRequest(message->getPayload(), request))
    {
        OV_LOG_FAIL(L"Failed to get alert info. Invalid message payload.");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(module->m_mutex);
        module->m_keys[key] = request.id;
    }
    const std::wstring alertId = request.id;
    DismissalHandler dismissal = [module, alertId, key](const ActionMessage* outcome)
    { module->handleAlertDismissed(alertId, key, outcome); };
    const uint32_t result = module->m_invoker->ShowAlert(request, key, std::move(dismissal));
    if (result == 0)
    {
        if (module->publish(Kestro::Message::makeReply(
                message, kAlertPrefix + request.id + kShown + request.instanceId, L"", L"")) !=
            Kestro::MODULE_STATUS_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to send shown response.");
        }
        return;
    }
    // Nothing was shown, so no outcome will come to end the key's life: it goes now (a later delete gets
    // the unknown-key answer).
    module->forgetKey(key, alertId);
    if (module->publish(Kestro::Message::makeReply(message,
                                                   kAlertPrefix + request.id + kFailed + request.instanceId,
                                                   L"", L"")) != Kestro::MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to send failed response.");
    }
}

void Retroview::deleteAlertHandler(Retroview* module, const std::shared_ptr<Kestro::Message>& message)
{
    if (!message)
    {
        return;
    }
    const std::wstring key = instanceKeyOf(message->getName());
    std::wstring alertId;
    {
        std::lock_guard<std::mutex> lock(module->m_mutex);
        auto found = module->m_keys.find(key);
        if (found != module->m_keys.end())
        {
            alertId = found->second;
        }
        else
        {
            alertId = kNoGuid;
        }
    }
    if (alertId == kNoGuid)
    {
        OV_LOG(OV_LOG_WARNING, L"Guid not found.");
        module->publish(Kestro::Message::makeReply(
            message, kAlertPrefix + std::wstring(kNoGuid) + kFailed + key, L"", L""));
        return;
    }
    // No lock across the COM call: the alert's outcome may be dispatched on this thread while it waits.
    const uint32_t result = module->m_invoker->CloseAlert(key);
    if (result != 0)
    {
        OV_LOG_FAIL(L"Failed to close alert. Result: %x", result);
        module->publish(
            Kestro::Message::makeReply(message, kAlertPrefix + alertId + kFailed + key, L"", L""));
    }
    else
    {
        module->publish(
            Kestro::Message::makeReply(message, kAlertPrefix + alertId + kDismissed + key, L"", L""));
    }
    module->forgetKey(key, alertId);
}

void Retroview::handleAlertDismissed(const std::wstring& alertId, const std::wstring& key,
                                     const ActionMessage* outcome)
{
    forgetKey(key, alertId);
    // The outcome goes out before the line on the maps: writing a log line costs as much as a message
    // through the hub, and the caller waits for the message, not for the line.
    publishOutcome(alertId, key, outcome);
    // A module host runs for the whole session: what the maps hold as each alert ends shows a leak per
    // alert in the field log long before the memory does.
    OV_LOG(OV_LOG_INFORMATION, L"Alert %s ended; maps: keys %lu, alerts %lu, routed keys %lu.", key.c_str(),
           static_cast<unsigned long>(knownKeys()), static_cast<unsigned long>(m_invoker->trackedAlerts()),
           static_cast<unsigned long>(m_invoker->trackedKeys()));
}

void Retroview::publishOutcome(const std::wstring& alertId, const std::wstring& key,
                               const ActionMessage* outcome)
{
    if (outcome == nullptr)
    {
        return; // the content names nothing for this outcome: nothing at all is published
    }
    if (publish(Kestro::Message::create(kAlertPrefix + alertId + kDismissed + key, L"", L"")) !=
        Kestro::MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to send dismissed message.");
    }
    // The name comes from the alert content, which any bus participant can write: only the alert client
    // library's result topics go out, never an arbitrary message in the viewer's name.
    if (outcome->messagename.compare(0, std::wcslen(kOutcomePrefix), kOutcomePrefix) != 0)
    {
        OV_LOG_FAIL(L"Refused to send action message %s: not a result topic.", outcome->messagename.c_str());
        return;
    }
    if (publish(Kestro::Message::create(outcome->messagename, L"", outcome->payload)) !=
        Kestro::MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to send action message %s", outcome->messagename.c_str());
    }
}

size_t Retroview::knownKeys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.size();
}

void Retroview::forgetKey(const std::wstring& key, const std::wstring& alertId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_keys.find(key);
    if (found != m_keys.end() && found->second == alertId)
    {
        m_keys.erase(found);
    }
}

} // namespace Platform
