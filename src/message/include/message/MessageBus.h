// The bus interface components use: publish, request with a deadline, subscribe by name or pattern.
#pragma once

#include "message/Message.h"
#include "message/MessageBusShim.h"
#include "message/Reply.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestro
{

using ReplyCallback = std::function<void(std::shared_ptr<Reply>)>;

// Sixteen slots in this order (the destructor first); callers hold it through unique or shared pointers.
class MessageBus
{
public:
    // MessageBusClient::getInstance hands out a unique_ptr to this base, so destruction must be
    // virtual for the client's own destructor to run.
    virtual ~MessageBus() = default;
    virtual uint32_t publish(std::shared_ptr<Message> message) = 0;
    virtual uint32_t publishEx(std::shared_ptr<Message> message) = 0;
    virtual uint32_t requestWithCallback(std::shared_ptr<Message> message, ReplyCallback callback,
                                         uint64_t timeoutMs) = 0;
    // The Reply adds 1000 ms to the time-out it is built with: for 5000 its deadline lies 6000 ms
    // after its construction.
    virtual uint32_t request(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                             uint64_t timeoutMs) = 0;
    virtual uint32_t requestWithCallbackEx(std::shared_ptr<Message> message, ReplyCallback callback,
                                           uint64_t timeoutMs) = 0;
    virtual uint32_t requestEx(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                               uint64_t timeoutMs) = 0;
    virtual uint32_t subscribe(const std::wstring& name, const std::wstring& alias,
                               MessageHandler handler) = 0;
    virtual uint32_t subscribe(const std::wstring& name, MessageHandler handler) = 0;
    virtual uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias,
                                      MessageHandler handler) = 0;
    virtual uint32_t subscribeSession(const std::wstring& name, MessageHandler handler) = 0;
    // In MessageBusClient's local dispatch a pattern has to match the whole topic name, not just a
    // part of it. A message whose name also equals a plain subscription reaches that handler
    // first, then the pattern's.
    virtual uint32_t subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                     MessageHandler handler) = 0;
    virtual uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler handler) = 0;
    virtual uint32_t subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                            MessageHandler handler) = 0;
    virtual uint32_t subscribeFilterSession(const std::wstring& pattern, MessageHandler handler) = 0;
    // Removal goes by alias, not by topic: MessageBusClient keeps name and pattern subscriptions
    // together under one alias, so components sharing an alias would remove each other's. The call
    // may block for up to 5000 ms while handlers run on other threads, so avoid holding a lock
    // those handlers need.
    virtual uint32_t unsubscribe(const std::wstring& alias) = 0;
};

} // namespace Kestro
