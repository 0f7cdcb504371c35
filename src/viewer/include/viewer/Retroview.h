// The viewer module: takes the alert service's show and delete requests from the bus, shows and closes
// alerts through the legacy alert invoker on its worker thread and publishes each alert's outcome.
#pragma once

#include "viewer/BaseModule.h"
#include "viewer/LegacyAlertInvoker.h"
#include "viewer/Worker.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Platform
{

// Topics and the texts of the messages the viewer sends.
extern const wchar_t* const kShowPattern;   // "Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+"
extern const wchar_t* const kDeletePattern; // "Alarmdesk[.]Viewer[.]Legacy[.]Delete[.].+"
extern const wchar_t* const kAlertPrefix;   // "Alarmdesk.Alert."
extern const wchar_t* const kNoGuid;        // "<no_guid>"
// The only outcome names the viewer publishes: the alert client library's result topics.
extern const wchar_t* const kOutcomePrefix; // "LegacyViewer.Result."

// The text after the last dot of a message name (the whole name when it has none).
std::wstring instanceKeyOf(const std::wstring& name);

class Retroview : public Kestro::BaseModule
{
public:
    // Empty pointers are replaced by a default invoker and worker.
    Retroview(std::shared_ptr<LegacyAlertInvoker> invoker, std::shared_ptr<Worker> worker);
    ~Retroview() override;

    // A module with the default invoker and worker.
    static Kestro::ModuleStatus create(std::unique_ptr<Kestro::Module>& module);

    // Starts the worker and subscribes both topics.
    Kestro::ModuleStatus initialize() override;
    // Unsubscribes both topics and stops the worker; always 0.
    Kestro::ModuleStatus uninitialize() override;
    // True from an initialise that started the worker until the uninitialise.
    bool initialized() const { return m_worker->running(); }

    Kestro::ModuleStatus setupSubscriptions();
    void cleanupSubscriptions();

    uint32_t onShowMessage(std::shared_ptr<Kestro::Message> message);
    uint32_t onDeleteMessage(std::shared_ptr<Kestro::Message> message);
    static void showAlertHandler(Retroview* module, const std::shared_ptr<Kestro::Message>& message);
    static void deleteAlertHandler(Retroview* module, const std::shared_ptr<Kestro::Message>& message);
    // Publishes ".Dismissed." for the key, then the outcome message (only a result topic), and forgets the
    // key. A null outcome only forgets the key.
    void handleAlertDismissed(const std::wstring& alertId, const std::wstring& key,
                              const ActionMessage* outcome);

    // Instance keys with an alert that has not ended (for tests and diagnostics).
    size_t knownKeys() const;
    const std::shared_ptr<LegacyAlertInvoker>& invoker() const { return m_invoker; }

private:
    void forgetKey(const std::wstring& key, const std::wstring& alertId);
    // The messages of handleAlertDismissed: ".Dismissed." first, then the outcome message.
    void publishOutcome(const std::wstring& alertId, const std::wstring& key, const ActionMessage* outcome);

    // Pattern -> handler, inserted and walked show first, delete second.
    std::vector<std::pair<const wchar_t*, Kestro::MessageHandler>> m_handlers;
    std::shared_ptr<LegacyAlertInvoker> m_invoker;
    std::shared_ptr<Worker> m_worker;
    mutable std::mutex m_mutex;
    std::unordered_map<std::wstring, std::wstring> m_keys; // instance key -> alert id
};

} // namespace Platform
