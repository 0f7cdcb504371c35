// The message bus client.
#include "message/MessageBusClient.h"
#include "message/MessageBusLib.h"
#include "wrappers/ModuleException.h"

#include "Logging/LogFacade.h"
#include "core/WorkerThread.h"

#include <algorithm>
#include <system_error>
#include <vector>

namespace Kestro
{

// Locks and waits with the system's own primitives: its handlers run on the bus library's threads, and a
// wait of the C++ runtime gives each such thread a record of the runtime that stays after it has ended.
class MessageBusClient::HandlerGate
{
public:
    explicit HandlerGate(MessageHandler handler) : m_handler(std::move(handler)) {}

    uint32_t invoke(const std::shared_ptr<Message>& message)
    {
        const DWORD self = ::GetCurrentThreadId();
        {
            Guard guard(m_lock);
            if (!m_open)
            {
                return MODULE_STATUS_SUCCESS; // removed: the message is dropped
            }
            m_running.push_back(self);
        }
        struct Leave
        {
            HandlerGate& gate;
            DWORD self;
            ~Leave()
            {
                {
                    Guard guard(gate.m_lock);
                    gate.m_running.erase(std::find(gate.m_running.begin(), gate.m_running.end(), self));
                }
                ::WakeAllConditionVariable(&gate.m_idle);
            }
        } leave{*this, self};
        if (!m_handler)
        {
            throw std::bad_function_call();
        }
        return m_handler(message);
    }

    // No run starts after this; returns when runs on other threads have ended (a handler that removes
    // its own subscription does not wait for itself), or at `deadline` (a tick count) with the number of
    // runs on other threads still going: a hung handler, or two handlers removing each other's
    // subscriptions, must not hold the caller for ever. A run still going keeps the gate, and with it
    // the handler, alive until it ends.
    size_t close(uint64_t deadline)
    {
        shut();
        return waitIdle(deadline);
    }

    // No run starts after this.
    void shut()
    {
        Guard guard(m_lock);
        m_open = false;
    }

    // Runs going on threads other than the caller's.
    size_t runningElsewhere()
    {
        Guard guard(m_lock);
        return othersLocked();
    }

    // A run is going on any thread.
    bool busy()
    {
        Guard guard(m_lock);
        return !m_running.empty();
    }

    // Waits until no run goes on another thread, or until `deadline`; the runs still going then.
    size_t waitIdle(uint64_t deadline)
    {
        Guard guard(m_lock);
        for (;;)
        {
            const size_t others = othersLocked();
            const ULONGLONG now = ::GetTickCount64();
            if (others == 0 || now >= deadline)
            {
                return others;
            }
            ::SleepConditionVariableSRW(&m_idle, &m_lock, static_cast<DWORD>(deadline - now), 0);
        }
    }

private:
    class Guard
    {
    public:
        explicit Guard(SRWLOCK& lock) : m_lock(lock) { ::AcquireSRWLockExclusive(&m_lock); }
        ~Guard() { ::ReleaseSRWLockExclusive(&m_lock); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SRWLOCK& m_lock;
    };

    size_t othersLocked() const
    {
        const DWORD self = ::GetCurrentThreadId();
        return static_cast<size_t>(
            std::count_if(m_running.begin(), m_running.end(), [&](DWORD id) { return id != self; }));
    }

    MessageHandler m_handler;
    SRWLOCK m_lock = SRWLOCK_INIT;
    CONDITION_VARIABLE m_idle = CONDITION_VARIABLE_INIT;
    std::vector<DWORD> m_running;
    bool m_open = true;
};

MessageBusClient::MessageBusClient() : MessageBusClient(std::make_shared<MessageBusLib>(), nullptr) {}

MessageBusClient::MessageBusClient(std::shared_ptr<MessageBusShim> shim,
                                   std::shared_ptr<ProcessAPI> processApi)
    : m_shim(std::move(shim)),
      m_processApi(processApi ? std::move(processApi) : std::make_shared<ProcessAPI>())
{
    if (!m_shim)
    {
        throw ModuleException("Invalid message bus shim");
    }
    m_replyFunction = [this](uint64_t index, const std::shared_ptr<Message>& message, uint32_t status)
    { return replyCallback(index, message, status); };
    const DWORD processId = m_processApi->GetCurrentProcessId();
    DWORD session = 0;
    if (m_processApi->ProcessIdToSessionId(processId, &session))
    {
        OV_LOG(OV_LOG_NORMAL, L"Found session id %ld for process %ld", static_cast<long>(session),
               static_cast<long>(processId));
        m_sessionId = session;
    }
    else
    {
        OV_LOG_FAIL(L"Failed to get the session id for process %ld - defaulting to %ld",
                    static_cast<long>(processId), 0L);
        m_sessionId = 0;
    }
}

MessageBusClient::~MessageBusClient()
{
    try
    {
        unsubscribeAll();
        m_shim->cancelRequests();
    }
    catch (...)
    {
        // A destructor must not throw; the fault is still told.
        OV_LOG_FAIL(L"Releasing the message bus client raised an exception.");
    }
    // Pending promises break as the table goes: a waiting thread gets Failed at once.
}

std::unique_ptr<MessageBus> MessageBusClient::getInstance()
{
    try
    {
        return std::unique_ptr<MessageBus>(new MessageBusClient());
    }
    catch (const ModuleException& e)
    {
        OV_LOG_FAIL(L"Failed to create message bus client. Caught ModuleException - what: %hs.", e.what());
    }
    catch (const std::bad_alloc&)
    {
        OV_LOG_FAIL(
            L"Failed to create message bus client. Caught bad_alloc - Failed to alllocate resources.");
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"Faield to create message bus client. Caught standard exception - what: %hs.", e.what());
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Failed to create message bus client. Caught unexpected exception.");
    }
    return {};
}

uint32_t MessageBusClient::publish(std::shared_ptr<Message> message)
{
    return internalPublish(message, false);
}

uint32_t MessageBusClient::publishEx(std::shared_ptr<Message> message)
{
    return internalPublish(message, true);
}

uint32_t MessageBusClient::internalPublish(const std::shared_ptr<Message>& message, bool alternate)
{
    try
    {
        if (!message)
        {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        MessageHeader* header = message->getHeader();
        bool plainCopy = false;
        if (header->testFlag(MessageHeader::FlagReply) && !header->testFlag(MessageHeader::FlagReplyOnce) &&
            !header->testFlag(MessageHeader::FlagPlainCopy))
        {
            header->setFlag(MessageHeader::FlagPlainCopy);
            plainCopy = true;
        }
        const uint32_t status = m_shim->publish(message, alternate);
        if (status != MODULE_STATUS_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to publish message. Error code %lu.", static_cast<unsigned long>(status));
            return status;
        }
        if (plainCopy)
        {
            header->clearFlag(MessageHeader::FlagReply);
            header->clearReplyToken();
            const uint32_t copyStatus = m_shim->publish(message, alternate);
            if (copyStatus != MODULE_STATUS_SUCCESS)
            {
                OV_LOG(OV_LOG_WARNING, L"Failed to publish non-reply copy of the message. Error code %lu.",
                       static_cast<unsigned long>(copyStatus));
            }
        }
        return MODULE_STATUS_SUCCESS;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusClient::startRequest(
    const std::shared_ptr<Message>& message, std::function<void()> continuation,
    std::shared_future<std::shared_ptr<Message>>& future, uint64_t timeoutMs, bool alternate,
    const std::function<void(const std::shared_future<std::shared_ptr<Message>>&)>& prepare)
{
    uint64_t index = 0;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        index = m_requestCounter++;
        auto inserted = m_pending.emplace(index, PendingRequest());
        if (!inserted.second)
        {
            OV_LOG_FAIL(L"Unable to create reply promise. Returning.");
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        future = inserted.first->second.promise.get_future().share();
        if (prepare)
        {
            prepare(future); // before any reply can run the continuation
        }
        inserted.first->second.continuation = std::move(continuation);
    }
    // The pending entry exists before the bus library sees the request: an early reply finds it.
    const uint32_t status = m_shim->request(message, index, &m_replyFunction, timeoutMs, alternate);
    if (status != MODULE_STATUS_SUCCESS)
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        m_pending.erase(index);
        OV_LOG_FAIL(L"Failed to make request. Error code %lu.", static_cast<unsigned long>(status));
    }
    return status;
}

uint32_t MessageBusClient::internalRequest(const std::shared_ptr<Message>& message,
                                           std::shared_ptr<Reply>& reply, uint64_t timeoutMs, bool alternate)
{
    try
    {
        std::shared_future<std::shared_ptr<Message>> future;
        const uint32_t status = startRequest(message, nullptr, future, timeoutMs, alternate, nullptr);
        if (status != MODULE_STATUS_SUCCESS)
        {
            return status;
        }
        reply = std::make_shared<ReplyImpl>(future, timeoutMs);
        return MODULE_STATUS_SUCCESS;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusClient::internalRequest(const std::shared_ptr<Message>& message, ReplyCallback callback,
                                           uint64_t timeoutMs, bool alternate)
{
    try
    {
        // The continuation reads the future it is stored beside, once the reply was recorded.
        auto futureSlot = std::make_shared<std::shared_future<std::shared_ptr<Message>>>();
        auto continuation = [futureSlot, callback]()
        {
            auto reply = std::make_shared<ReplyImpl>(*futureSlot, 0);
            reply->wait();
            if (callback)
            {
                callback(reply);
            }
        };
        std::shared_future<std::shared_ptr<Message>> future;
        const uint32_t status =
            startRequest(message, continuation, future, timeoutMs, alternate,
                         [&](const std::shared_future<std::shared_ptr<Message>>& f) { *futureSlot = f; });
        return status;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusClient::request(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                                   uint64_t timeoutMs)
{
    return internalRequest(message, reply, timeoutMs, false);
}

uint32_t MessageBusClient::requestEx(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                                     uint64_t timeoutMs)
{
    return internalRequest(message, reply, timeoutMs, true);
}

uint32_t MessageBusClient::requestWithCallback(std::shared_ptr<Message> message, ReplyCallback callback,
                                               uint64_t timeoutMs)
{
    return internalRequest(message, std::move(callback), timeoutMs, false);
}

uint32_t MessageBusClient::requestWithCallbackEx(std::shared_ptr<Message> message, ReplyCallback callback,
                                                 uint64_t timeoutMs)
{
    return internalRequest(message, std::move(callback), timeoutMs, true);
}

uint32_t MessageBusClient::replyCallback(uint64_t index, const std::shared_ptr<Message>& message,
                                         uint32_t status)
{
    PendingRequest pending;
    {
        std::lock_guard<std::mutex> lock(m_requestMutex);
        auto it = m_pending.find(index);
        if (it == m_pending.end())
        {
            OV_LOG(OV_LOG_WARNING, L"Reply index not found. Returning");
            return MODULE_STATUS_NOT_FOUND;
        }
        pending = std::move(it->second);
        m_pending.erase(it);
    }
    try
    {
        if (status == MODULE_STATUS_SUCCESS)
        {
            pending.promise.set_value(message);
        }
        else if (status == MODULE_STATUS_TIMEOUT)
        {
            pending.promise.set_exception(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::errc::operation_canceled))));
        }
        else
        {
            pending.promise.set_exception(std::make_exception_ptr(
                std::system_error(std::make_error_code(std::errc::no_message_available))));
        }
        if (pending.continuation)
        {
            pending.continuation();
        }
    }
    catch (...)
    {
        // Nothing may go back into the bus library's thread; the caller's own callback failing is
        // still worth a line.
        OV_LOG_FAIL(L"The reply callback of request %llu raised an exception.",
                    static_cast<unsigned long long>(index));
    }
    return MODULE_STATUS_SUCCESS;
}

template <typename Record>
uint32_t MessageBusClient::addSubscription(const std::wstring& alias, Record record,
                                           std::list<Record> AliasEntry::*list, MessageHandler handler,
                                           const std::function<uint32_t(MessageHandler*)>& registerWithBus)
{
    auto gate = std::make_shared<HandlerGate>(std::move(handler));
    auto block = std::make_shared<MessageHandler>(
        [gate](std::shared_ptr<Message> message)
        {
            auto keep = gate; // the subscription may be removed while this run finishes
            return keep->invoke(message);
        });
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        token = ++m_subscriptionToken;
        record.handler = block;
        record.gate = gate;
        record.token = token;
        (m_subscriptions[alias].*list).push_back(std::move(record));
    }
    // No client lock while the bus library runs: it may deliver on another thread at once.
    const uint32_t busId = registerWithBus(block.get());
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        auto entry = m_subscriptions.find(alias);
        if (entry != m_subscriptions.end())
        {
            auto& records = entry->second.*list;
            auto it = std::find_if(records.begin(), records.end(),
                                   [&](const Record& r) { return r.token == token; });
            if (it != records.end())
            {
                kept = true;
                if (busId == 0)
                {
                    records.erase(it);
                    if (entry->second.subscriptions.empty() && entry->second.filters.empty())
                    {
                        m_subscriptions.erase(entry);
                    }
                }
                else
                {
                    it->busId = busId;
                }
            }
        }
    }
    if (busId == 0)
    {
        gate->close(::GetTickCount64() + kHandlerWaitMs);
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    if (!kept)
    {
        // The alias was unsubscribed while the bus library was registering this one.
        std::vector<Removal> removals(1);
        removals[0].busId = busId;
        removals[0].gate = gate;
        removals[0].handler = block;
        remove(removals, {}, ::GetTickCount64() + kHandlerWaitMs);
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t MessageBusClient::subscribe(const std::wstring& name, const std::wstring& alias,
                                     MessageHandler handler)
{
    try
    {
        Subscription record;
        record.name = name;
        const uint32_t status =
            addSubscription(alias, std::move(record), &AliasEntry::subscriptions, std::move(handler),
                            [&](MessageHandler* block) { return m_shim->subscribe(name, block); });
        if (status == MODULE_STATUS_UNSUCCESSFUL)
        {
            OV_LOG_FAIL(L"Failed to subscribe. Alias: %ls Message name: %ls", alias.c_str(), name.c_str());
        }
        return status;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusClient::subscribe(const std::wstring& name, MessageHandler handler)
{
    return subscribe(name, name, std::move(handler));
}

uint32_t MessageBusClient::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                           MessageHandler handler)
{
    try
    {
        FilterSubscription record;
        record.pattern = pattern;
        try
        {
            record.regex.assign(pattern, std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                                             std::regex_constants::optimize);
        }
        catch (const std::regex_error& error)
        {
            OV_LOG_FAIL(L"subscribeFilter failed. Regex error with regex \"%ls\" [caught: %hs]",
                        pattern.c_str(), error.what());
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        const uint32_t status =
            addSubscription(alias, std::move(record), &AliasEntry::filters, std::move(handler),
                            [&](MessageHandler* block) { return m_shim->subscribeFilter(pattern, block); });
        if (status == MODULE_STATUS_UNSUCCESSFUL)
        {
            OV_LOG_FAIL(L"Failed to subscribeFilter. Alias: %ls Message nameRegex: %ls", alias.c_str(),
                        pattern.c_str());
        }
        return status;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusClient::subscribeFilter(const std::wstring& pattern, MessageHandler handler)
{
    return subscribeFilter(pattern, pattern, std::move(handler));
}

uint32_t MessageBusClient::dispatch(const std::shared_ptr<Message>& message)
{
    if (!message)
    {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::vector<std::shared_ptr<MessageHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        for (const auto& entry : m_subscriptions)
        {
            for (const Subscription& subscription : entry.second.subscriptions)
            {
                if (subscription.name == message->getName())
                {
                    handlers.push_back(subscription.handler);
                }
            }
            for (const FilterSubscription& filter : entry.second.filters)
            {
                if (std::regex_match(message->getName(), filter.regex))
                {
                    handlers.push_back(filter.handler);
                }
            }
        }
    }
    // Each handler passes its subscription's gate, so none runs once its unsubscribe has returned.
    for (const auto& handler : handlers)
    {
        (*handler)(message);
    }
    return MODULE_STATUS_SUCCESS;
}

MessageHandler MessageBusClient::sessionFilter(MessageHandler handler) const
{
    const uint32_t own = m_sessionId;
    return [own, handler](std::shared_ptr<Message> message) -> uint32_t
    {
        if (message)
        {
            const MessageHeaderExtension* extension =
                message->getHeader()->getExtension(MessageHeader::ExtensionSession);
            if (extension != nullptr && extension->sessionId != 0 && extension->sessionId != own)
            {
                return MODULE_STATUS_SUCCESS; // another session's message: dropped
            }
        }
        return handler(message);
    };
}

uint32_t MessageBusClient::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                            MessageHandler handler)
{
    MessageHandler wrapped = m_sessionId != 0 ? sessionFilter(std::move(handler)) : std::move(handler);
    return subscribe(name, alias, std::move(wrapped));
}

uint32_t MessageBusClient::subscribeSession(const std::wstring& name, MessageHandler handler)
{
    return subscribeSession(name, name, std::move(handler));
}

uint32_t MessageBusClient::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                                  MessageHandler handler)
{
    MessageHandler wrapped = m_sessionId != 0 ? sessionFilter(std::move(handler)) : std::move(handler);
    return subscribeFilter(pattern, alias, std::move(wrapped));
}

uint32_t MessageBusClient::subscribeFilterSession(const std::wstring& pattern, MessageHandler handler)
{
    return subscribeFilterSession(pattern, pattern, std::move(handler));
}

uint32_t MessageBusClient::unsubscribe(const std::wstring& alias)
{
    try
    {
        std::vector<Removal> removals;
        std::vector<std::shared_ptr<HandlerGate>> retired;
        {
            std::lock_guard<std::mutex> lock(m_subscriptionMutex);
            pruneRetiredLocked();
            // A removal of this alias under way (a handler removing its own subscription, say) may leave
            // runs going: this caller waits for them too, as it would have had it come first.
            for (const auto& gate : m_retired)
            {
                if (gate.first == alias)
                {
                    retired.push_back(gate.second);
                }
            }
            auto entry = m_subscriptions.find(alias);
            if (entry != m_subscriptions.end())
            {
                takeForRemoval(alias, entry->second, removals);
                m_subscriptions.erase(entry);
            }
            else if (retired.empty())
            {
                OV_LOG(OV_LOG_WARNING, L"Subscription not found. Alias: %ls.", alias.c_str());
                return MODULE_STATUS_SUCCESS;
            }
        }
        // Outside the lock: closing a gate waits for handler runs on other threads, and the bus library
        // may wait for its own deliveries.
        const size_t unfinished = remove(removals, retired, ::GetTickCount64() + kHandlerWaitMs);
        removals.clear();
        retired.clear();
        {
            std::lock_guard<std::mutex> lock(m_subscriptionMutex);
            pruneRetiredLocked();
        }
        if (unfinished != 0)
        {
            OV_LOG(
                OV_LOG_WARNING,
                L"Unsubscribed %ls with %lu handler run(s) still going after %lu ms; they end on their own.",
                alias.c_str(), static_cast<unsigned long>(unfinished),
                static_cast<unsigned long>(kHandlerWaitMs));
        }
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Unsubscribing %ls raised an exception.", alias.c_str());
    }
    return MODULE_STATUS_SUCCESS;
}

void MessageBusClient::takeForRemoval(const std::wstring& alias, AliasEntry& entry,
                                      std::vector<Removal>& removals)
{
    const auto take = [&](uint32_t busId, const std::shared_ptr<HandlerGate>& gate,
                          const std::shared_ptr<MessageHandler>& handler)
    {
        Removal removal;
        removal.busId = busId;
        removal.gate = gate;
        removal.handler = handler;
        removals.push_back(std::move(removal));
        m_retired.emplace_back(alias, gate);
    };
    for (const Subscription& s : entry.subscriptions)
    {
        take(s.busId, s.gate, s.handler);
    }
    for (const FilterSubscription& f : entry.filters)
    {
        take(f.busId, f.gate, f.handler);
    }
}

void MessageBusClient::pruneRetiredLocked()
{
    m_retired.erase(std::remove_if(m_retired.begin(), m_retired.end(),
                                   [](const std::pair<std::wstring, std::shared_ptr<HandlerGate>>& gate)
                                   { return !gate.second->busy(); }),
                    m_retired.end());
}

size_t MessageBusClient::remove(std::vector<Removal>& removals,
                                const std::vector<std::shared_ptr<HandlerGate>>& retired, uint64_t deadline)
{
    // No run starts from here on.
    for (Removal& removal : removals)
    {
        removal.gate->shut();
    }
    // The bus library's removal of a subscription waits, within its own bound, for its deliveries still
    // running, which are these handlers' runs: made before this client waits for them, the two waits run
    // at the same time rather than one after the other. Subscriptions whose handlers run on no other
    // thread are removed here at once; of those whose handlers still run, all but one are removed on
    // threads of their own, so that their waits overlap too.
    std::vector<Removal*> running;
    for (Removal& removal : removals)
    {
        if (removal.busId == 0)
        {
            continue;
        }
        if (removal.gate->runningElsewhere() == 0)
        {
            m_shim->unsubscribe(removal.busId);
        }
        else
        {
            running.push_back(&removal);
        }
    }
    std::vector<std::unique_ptr<Tessel::WorkerThread>> helpers;
    for (size_t i = 1; i < running.size(); ++i)
    {
        // The task keeps the shim and the handler block (the bus library's context) for as long as it runs.
        auto helper = std::make_unique<Tessel::WorkerThread>(Tessel::WorkerOptions{L"bus client removal"});
        helper->Post([shim = m_shim, busId = running[i]->busId, handler = running[i]->handler]
                     { shim->unsubscribe(busId); });
        if (helper->Start())
        {
            helpers.push_back(std::move(helper));
        }
        else
        {
            m_shim->unsubscribe(running[i]->busId);
        }
    }
    if (!running.empty())
    {
        m_shim->unsubscribe(running[0]->busId);
    }
    // The bus library's removals return within the library's own bound; a removal is not over before
    // they are, as the handle they use may be closed as soon as this returns.
    for (auto& helper : helpers)
    {
        helper->Stop(INFINITE);
    }
    size_t unfinished = 0;
    for (Removal& removal : removals)
    {
        unfinished += removal.gate->waitIdle(deadline);
    }
    for (const auto& gate : retired)
    {
        unfinished += gate->close(deadline);
    }
    return unfinished;
}

void MessageBusClient::unsubscribeAll()
{
    std::vector<Removal> removals;
    std::vector<std::shared_ptr<HandlerGate>> retired;
    {
        std::lock_guard<std::mutex> lock(m_subscriptionMutex);
        for (auto& pair : m_subscriptions)
        {
            takeForRemoval(pair.first, pair.second, removals);
        }
        m_subscriptions.clear();
        for (const auto& gate : m_retired)
        {
            retired.push_back(gate.second);
        }
        m_retired.clear();
    }
    // One bound for the whole end, however many subscriptions still have handlers running.
    const size_t unfinished = remove(removals, retired, ::GetTickCount64() + kHandlerWaitMs);
    if (unfinished != 0)
    {
        OV_LOG(OV_LOG_WARNING, L"%lu handler run(s) still going after %lu ms when the bus client ended.",
               static_cast<unsigned long>(unfinished), static_cast<unsigned long>(kHandlerWaitMs));
    }
}

} // namespace Kestro
