// The layer between the bus client and the bus library: the shim interface, the library's ten-entry
// function table and the callable types shared with the client.
#pragma once

#include "message/Message.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestro
{

// Handler of a subscription: the value returned goes back to the bus library for that delivery.
using MessageHandler = std::function<uint32_t(std::shared_ptr<Message>)>;
// The client's reply entry point: (request index, message or empty, status).
using ReplyFunction = std::function<uint32_t(uint64_t, const std::shared_ptr<Message>&, uint32_t)>;

extern "C"
{
    // Callbacks the binding hands to the bus library. Strings are valid for the duration of the call;
    // the header may be null, version 1 or version 2.
    typedef uint32_t (*BusMessageCallback)(void* context, const MessageHeader* header, const wchar_t* name,
                                           const wchar_t* alias, const wchar_t* payload);
    typedef uint32_t (*BusReplyCallback)(void* context, uint64_t index, const MessageHeader* header,
                                         const wchar_t* name, const wchar_t* alias, const wchar_t* payload,
                                         uint32_t status);

    // The bus library's function table for interface version 2001000: ten entries, in this order.
    // A plain struct of function pointers (no virtual functions: the slot numbers are the contract).
    struct MessageBusFunctions
    {
        uint32_t (*open)(void** handle);
        uint32_t (*close)(void* handle);
        uint32_t (*publish)(void* handle, MessageHeader* header, const wchar_t* name, const wchar_t* alias,
                            const wchar_t* payload);
        uint32_t (*request)(void* handle, uint64_t index, void* replyContext, BusReplyCallback replyCallback,
                            MessageHeader* header, const wchar_t* name, const wchar_t* alias,
                            const wchar_t* payload, uint64_t timeoutMs);
        uint32_t (*subscribe)(void* handle, void* handlerContext, BusMessageCallback callback,
                              const wchar_t* name);
        uint32_t (*subscribeFilter)(void* handle, void* handlerContext, BusMessageCallback callback,
                                    const wchar_t* pattern);
        uint32_t (*unsubscribe)(void* handle, uint32_t busId);
        uint32_t (*cancelRequests)(void* handle, BusReplyCallback replyCallback);
        uint32_t (*publishAlternate)(void* handle, MessageHeader* header, const wchar_t* name,
                                     const wchar_t* alias, const wchar_t* payload);
        uint32_t (*requestAlternate)(void* handle, uint64_t index, void* replyContext,
                                     BusReplyCallback replyCallback, MessageHeader* header,
                                     const wchar_t* name, const wchar_t* alias, const wchar_t* payload,
                                     uint64_t timeoutMs);
    };
}

static_assert(sizeof(MessageBusFunctions) == 10 * sizeof(void*), "ten entries");

// Interface version of the table above.
constexpr uint32_t kMessageBusInterfaceVersion = 2001000;

class MessageBusShim
{
public:
    virtual ~MessageBusShim() = default;
    virtual uint32_t publish(const std::shared_ptr<Message>& message, bool alternate) = 0;
    // replyContext is the address of a ReplyFunction that outlives the request.
    virtual uint32_t request(const std::shared_ptr<Message>& message, uint64_t index,
                             ReplyFunction* replyContext, uint64_t timeoutMs, bool alternate) = 0;
    virtual uint32_t cancelRequests() = 0;
    // handlerContext is the address of a MessageHandler; returns the bus id, 0 when refused.
    virtual uint32_t subscribe(const std::wstring& name, MessageHandler* handlerContext) = 0;
    virtual uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler* handlerContext) = 0;
    virtual uint32_t unsubscribe(uint32_t busId) = 0;
};

} // namespace Kestro
