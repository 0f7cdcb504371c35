// The bus client: subscriptions and pending requests over a bus shim; no lock is held while the bus
// library or a handler runs, and no handler run starts after unsubscribe of its alias has returned (runs
// already going are waited for, within one bound per removal: the bus library's own wait for them runs
// at the same time, not after).
#pragma once

#include "message/MessageBus.h"
#include "message/MessageBusShim.h"
#include "wrappers/ProcessAPI.h"

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <regex>
#include <unordered_map>
#include <vector>

namespace Kestro
{

class MessageBusClient : public MessageBus
{
public:
    // Loads the bus library itself (MessageBusLib); exceptions of that pass to the caller.
    MessageBusClient();
    // The shim must not be empty; an empty process API is replaced by a default one.
    MessageBusClient(std::shared_ptr<MessageBusShim> shim, std::shared_ptr<ProcessAPI> processApi);
    ~MessageBusClient() override;
    MessageBusClient(const MessageBusClient&) = delete;
    MessageBusClient& operator=(const MessageBusClient&) = delete;

    // A new client on every call; empty (and logged) when it cannot be built.
    static std::unique_ptr<MessageBus> getInstance();

    uint32_t publish(std::shared_ptr<Message> message) override;
    uint32_t publishEx(std::shared_ptr<Message> message) override;
    uint32_t requestWithCallback(std::shared_ptr<Message> message, ReplyCallback callback,
                                 uint64_t timeoutMs) override;
    uint32_t request(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                     uint64_t timeoutMs) override;
    uint32_t requestWithCallbackEx(std::shared_ptr<Message> message, ReplyCallback callback,
                                   uint64_t timeoutMs) override;
    uint32_t requestEx(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                       uint64_t timeoutMs) override;
    uint32_t subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler) override;
    uint32_t subscribe(const std::wstring& name, MessageHandler handler) override;
    uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias,
                              MessageHandler handler) override;
    uint32_t subscribeSession(const std::wstring& name, MessageHandler handler) override;
    uint32_t subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                             MessageHandler handler) override;
    uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler handler) override;
    uint32_t subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                    MessageHandler handler) override;
    uint32_t subscribeFilterSession(const std::wstring& pattern, MessageHandler handler) override;
    uint32_t unsubscribe(const std::wstring& alias) override;

    uint32_t sessionId() const { return m_sessionId; }

    // Local delivery of a message that did not come through the bus library (a module host's direct
    // message): every subscription whose name equals the message's name, then every pattern matching the
    // whole name, alias by alias. The handlers run after the client's lock is released (a handler may
    // subscribe or unsubscribe on this client); their results are ignored. Returns 0, or
    // MODULE_STATUS_INVALID_PARAMETER for an empty message; a handler's exception passes to the caller.
    uint32_t dispatch(const std::shared_ptr<Message>& message);

    // How long a removal (an unsubscribe, or the client's end with all its subscriptions) waits for
    // handler runs on other threads, including a handler removing itself when another caller removes the
    // same alias; runs still going then are reported and end on their own (no new run starts). The bus
    // library's removals, which wait for the same runs, are made within the same time (side by side when
    // several handlers still run), so the bound is not paid once per layer or per subscription.
    static constexpr uint32_t kHandlerWaitMs = 5000;

    // Lets a handler run until its subscription is removed; removal waits for runs on other threads, up
    // to kHandlerWaitMs.
    class HandlerGate;

    struct Subscription
    {
        uint32_t busId = 0;
        std::wstring name;
        std::shared_ptr<MessageHandler> handler; // its address is the bus library's context
        std::shared_ptr<HandlerGate> gate;
        uint64_t token = 0;
    };
    struct FilterSubscription
    {
        uint32_t busId = 0;
        std::wstring pattern;
        std::wregex regex;
        std::shared_ptr<MessageHandler> handler;
        std::shared_ptr<HandlerGate> gate;
        uint64_t token = 0;
    };
    struct PendingRequest
    {
        std::promise<std::shared_ptr<Message>> promise;
        std::function<void()> continuation;
    };

private:
    struct AliasEntry
    {
        std::list<Subscription> subscriptions;
        std::list<FilterSubscription> filters;
    };

    uint32_t internalPublish(const std::shared_ptr<Message>& message, bool alternate);
    uint32_t internalRequest(const std::shared_ptr<Message>& message, std::shared_ptr<Reply>& reply,
                             uint64_t timeoutMs, bool alternate);
    uint32_t internalRequest(const std::shared_ptr<Message>& message, ReplyCallback callback,
                             uint64_t timeoutMs, bool alternate);
    uint32_t replyCallback(uint64_t index, const std::shared_ptr<Message>& message, uint32_t status);
    MessageHandler sessionFilter(MessageHandler handler) const;
    // One subscription on its way out: its bus id (0 when the bus library has none), its gate and the
    // handler block whose address the bus library holds.
    struct Removal
    {
        uint32_t busId = 0;
        std::shared_ptr<HandlerGate> gate;
        std::shared_ptr<MessageHandler> handler;
    };

    void unsubscribeAll();
    // Moves the subscriptions of `entry` into `removals`, retiring their gates under `alias` (the
    // subscription mutex held).
    void takeForRemoval(const std::wstring& alias, AliasEntry& entry, std::vector<Removal>& removals);
    // Drops the retired gates whose handlers no longer run (the subscription mutex held).
    void pruneRetiredLocked();
    // Closes every gate, removes the subscriptions from the bus library (those whose handlers still run
    // side by side) and waits for the handler runs on other threads of `removals` and of `retired` until
    // `deadline`; returns the number still going.
    size_t remove(std::vector<Removal>& removals, const std::vector<std::shared_ptr<HandlerGate>>& retired,
                  uint64_t deadline);
    // Records a subscription under `alias`, registers it with the bus library (no client lock held) and
    // keeps it only when the alias was not removed meanwhile.
    template <typename Record>
    uint32_t addSubscription(const std::wstring& alias, Record record, std::list<Record> AliasEntry::*list,
                             MessageHandler handler,
                             const std::function<uint32_t(MessageHandler*)>& registerWithBus);
    // Registers a pending entry (running `prepare` with its future under the request mutex) and then
    // hands the request to the shim.
    uint32_t
    startRequest(const std::shared_ptr<Message>& message, std::function<void()> continuation,
                 std::shared_future<std::shared_ptr<Message>>& future, uint64_t timeoutMs, bool alternate,
                 const std::function<void(const std::shared_future<std::shared_ptr<Message>>&)>& prepare);

    std::shared_ptr<MessageBusShim> m_shim;
    std::shared_ptr<ProcessAPI> m_processApi;
    std::mutex m_subscriptionMutex;
    std::unordered_map<std::wstring, AliasEntry> m_subscriptions;
    // Gates of removed subscriptions whose handlers may still run, by alias: a second removal of the alias
    // (while a handler removes its own subscription, say) waits for them as well. Guarded by the
    // subscription mutex; dropped once their handlers no longer run.
    std::vector<std::pair<std::wstring, std::shared_ptr<HandlerGate>>> m_retired;
    uint64_t m_subscriptionToken = 0; // guarded by the subscription mutex
    uint64_t m_requestCounter = 0;    // guarded by the request mutex
    ReplyFunction m_replyFunction;
    std::mutex m_requestMutex;
    std::unordered_map<uint64_t, PendingRequest> m_pending;
    uint32_t m_sessionId = 0;
};

} // namespace Kestro
