// A scriptable bus shim for client tests: records what the client hands the bus library and lets a test
// deliver messages and answer requests on threads of its choosing.
#pragma once

#include "message/MessageBusShim.h"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace bustest
{

// Takes the place of the bus library behind a client: calls are recorded in public fields, while
// other public fields script results, refusals and exceptions. Subscribing stores the client's
// handler under a new id, through which deliver() later calls it; request() stores the reply
// context that answer() calls. One mutex guards the records, but callbacks and handlers run with
// it released, so they may call back into the shim.
class FakeShim : public Kestro::MessageBusShim
{
public:
    struct Published
    {
        std::wstring name;
        uint32_t flags;
        uint64_t replyToken;
    };

    // A null message is refused before anything is recorded. Otherwise scripted results are used
    // up in order: with {5, 0} the first call returns 5, the second and later ones 0.
    uint32_t publish(const std::shared_ptr<Kestro::Message>& message, bool alternate) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!message)
        {
            return Kestro::MODULE_STATUS_INVALID_PARAMETER;
        }
        published.push_back(
            {message->getName(), message->getHeader()->flags, message->getHeader()->replyToken});
        alternates.push_back(alternate);
        const uint32_t result = publishResults.empty() ? 0 : publishResults.front();
        if (!publishResults.empty())
        {
            publishResults.erase(publishResults.begin());
        }
        return result;
    }

    uint32_t request(const std::shared_ptr<Kestro::Message>& message, uint64_t index,
                     Kestro::ReplyFunction* context, uint64_t, bool alternate) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            requests.push_back(index);
            alternates.push_back(alternate);
            replyContext = context;
        }
        // The context is already stored and the lock released, so onRequest can call answer()
        // before request() returns.
        if (onRequest)
        {
            onRequest(message, index, context);
        }
        return requestResult;
    }

    uint32_t cancelRequests() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted before the throw, so a failed cancel still shows.
        ++cancels;
        if (throwOnCancel)
        {
            throw std::runtime_error("cancel failed");
        }
        return 0;
    }

    uint32_t subscribe(const std::wstring& name, Kestro::MessageHandler* context) override
    {
        return add(name, context);
    }

    uint32_t subscribeFilter(const std::wstring& pattern, Kestro::MessageHandler* context) override
    {
        return add(pattern, context);
    }

    uint32_t unsubscribe(uint32_t busId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Throwing first leaves the handler registered and the id unrecorded, so deliver() still
        // reaches it.
        if (throwOnUnsubscribe)
        {
            throw std::runtime_error("unsubscribe failed");
        }
        unsubscribed.push_back(busId);
        handlers.erase(busId);
        return 0;
    }

    // Delivers to one subscription as the bus library would; false when it is gone.
    bool deliver(uint32_t busId, const std::shared_ptr<Kestro::Message>& message, uint32_t* result = nullptr)
    {
        Kestro::MessageHandler* handler = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = handlers.find(busId);
            if (it == handlers.end())
            {
                return false;
            }
            // Only the pointer is taken under the lock. An unsubscribe can finish while the
            // handler runs, so the handler object must outlive the call.
            handler = it->second;
        }
        const uint32_t r = (*handler)(message);
        if (result != nullptr)
        {
            *result = r;
        }
        return true;
    }

    // Needs an earlier request() to have set the context; the latest one serves whatever index is
    // passed.
    uint32_t answer(uint64_t index, const std::shared_ptr<Kestro::Message>& message, uint32_t status)
    {
        Kestro::ReplyFunction* context = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            context = replyContext;
        }
        return (*context)(index, message, status);
    }

    std::function<void(const std::shared_ptr<Kestro::Message>&, uint64_t, Kestro::ReplyFunction*)> onRequest;
    std::function<void(const std::wstring&)> onSubscribe;
    std::vector<uint32_t> publishResults;
    uint32_t requestResult = 0;
    bool refuseSubscriptions = false;
    bool throwOnCancel = false;
    bool throwOnUnsubscribe = false;

    std::mutex mutex;
    std::vector<Published> published;
    // Filled by publish() and request() in call order, so positions match those in published only
    // while no request is mixed in.
    std::vector<bool> alternates;
    std::vector<uint64_t> requests;
    std::vector<uint32_t> unsubscribed;
    std::map<uint32_t, Kestro::MessageHandler*> handlers;
    std::vector<std::wstring> subscribedNames;
    Kestro::ReplyFunction* replyContext = nullptr;
    int cancels = 0;
    uint32_t nextId = 100;

private:
    uint32_t add(const std::wstring& name, Kestro::MessageHandler* context)
    {
        // Runs before the handler is registered, so deliver() cannot reach this subscription from
        // inside it.
        if (onSubscribe)
        {
            onSubscribe(name);
        }
        std::lock_guard<std::mutex> lock(mutex);
        subscribedNames.push_back(name);
        // Zero reports the refusal; the name stays recorded but no id is used up. The first
        // accepted id is 101.
        if (refuseSubscriptions)
        {
            return 0;
        }
        const uint32_t id = ++nextId;
        handlers[id] = context;
        return id;
    }
};

} // namespace bustest
