// Turns client operations into calls of the bus library's table and its callbacks back into messages.
#include "message/MessageBusShimImpl.h"
#include "wrappers/ModuleException.h"

#include "Logging/LogFacade.h"

namespace Kestro
{

// Sits between client objects and the function table of the bus library. Outgoing calls unpack a
// Message into its header and raw text pointers; incoming ones arrive at the static onMessage and
// onReply, which rebuild a Message and reach the client through the context pointer given at
// subscribe or request time. Handle and table are borrowed: the constructor rejects null for
// either, and the owner must keep both usable until this object is gone, because the destructor
// still calls through them.
MessageBusShimImpl::MessageBusShimImpl(void* handle, MessageBusFunctions* functions)
    : m_handle(handle), m_functions(functions)
{
    if (handle == nullptr)
    {
        OV_LOG_FAIL(L"Invalid message bus handle. Throwing ModuleException.");
        throw ModuleException("Invalid message bus handle");
    }
    if (functions == nullptr)
    {
        OV_LOG_FAIL(L"Invalid message bus functions object. Throwing ModuleException.");
        throw ModuleException("Invalid message bus functions object");
    }
}

MessageBusShimImpl::~MessageBusShimImpl()
{
    m_functions->cancelRequests(m_handle, &MessageBusShimImpl::onReply);
}

uint32_t MessageBusShimImpl::publish(const std::shared_ptr<Message>& message, bool alternate)
{
    if (!message)
    {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Both table entries take the same arguments, so only the function pointer depends on the
    // flag.
    auto entry = alternate ? m_functions->publishAlternate : m_functions->publish;
    return entry(m_handle, message->getHeader(), message->getName().c_str(), message->getAlias().c_str(),
                 message->getPayload().c_str());
}

uint32_t MessageBusShimImpl::request(const std::shared_ptr<Message>& message, uint64_t index,
                                     ReplyFunction* replyContext, uint64_t timeoutMs, bool alternate)
{
    if (!message)
    {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    auto entry = alternate ? m_functions->requestAlternate : m_functions->request;
    // The library gets replyContext as a bare pointer and onReply casts it back, so the caller
    // must keep the ReplyFunction alive for as long as a reply can still arrive.
    return entry(m_handle, index, replyContext, &MessageBusShimImpl::onReply, message->getHeader(),
                 message->getName().c_str(), message->getAlias().c_str(), message->getPayload().c_str(),
                 timeoutMs);
}

uint32_t MessageBusShimImpl::cancelRequests()
{
    // Passes the same callback address that request registers, with no index or context, so a
    // single request cannot be picked out here.
    return m_functions->cancelRequests(m_handle, &MessageBusShimImpl::onReply);
}

uint32_t MessageBusShimImpl::subscribe(const std::wstring& name, MessageHandler* handlerContext)
{
    // The handler is not copied: onMessage dereferences this pointer on each delivery, so it has
    // to outlive the subscription.
    return m_functions->subscribe(m_handle, handlerContext, &MessageBusShimImpl::onMessage, name.c_str());
}

uint32_t MessageBusShimImpl::subscribeFilter(const std::wstring& pattern, MessageHandler* handlerContext)
{
    return m_functions->subscribeFilter(m_handle, handlerContext, &MessageBusShimImpl::onMessage,
                                        pattern.c_str());
}

uint32_t MessageBusShimImpl::unsubscribe(uint32_t busId)
{
    return m_functions->unsubscribe(m_handle, busId);
}

namespace
{
std::wstring Text(const wchar_t* text)
{
    // Building a std::wstring from a null pointer is undefined, so null becomes an empty text;
    // receivers cannot tell the two apart.
    return text == nullptr ? std::wstring() : std::wstring(text);
}
} // namespace

uint32_t MessageBusShimImpl::onMessage(void* context, const MessageHeader* header, const wchar_t* name,
                                       const wchar_t* alias, const wchar_t* payload) noexcept
{
    // The function is noexcept, so anything thrown by the handler or by building the message would
    // terminate the process if it were not turned into a status here.
    try
    {
        auto message = Message::create(Text(name), Text(alias), Text(payload));
        if (message)
        {
            MessageHeader::assign(message->getHeader(), header);
        }
        auto* handler = static_cast<MessageHandler*>(context);
        // Tested before the message, so when both are missing the answer is
        // MODULE_STATUS_UNKNOWN_EXCEPTION and not MODULE_STATUS_NO_MEMORY.
        if (handler == nullptr || !*handler)
        {
            return MODULE_STATUS_UNKNOWN_EXCEPTION; // an empty handler counts as an exception
        }
        if (!message)
        {
            return MODULE_STATUS_NO_MEMORY; // nothing to hand over; the handler never sees a missing message
        }
        return (*handler)(message);
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

uint32_t MessageBusShimImpl::onReply(void* context, uint64_t index, const MessageHeader* header,
                                     const wchar_t* name, const wchar_t* alias, const wchar_t* payload,
                                     uint32_t status) noexcept
{
    try
    {
        std::shared_ptr<Message> message;
        // Texts and header are used only on success. With any other status the client gets a null
        // message and the status unchanged, so a ReplyFunction must test the message before using
        // it.
        if (status == MODULE_STATUS_SUCCESS)
        {
            message = Message::create(Text(name), Text(alias), Text(payload));
            if (message)
            {
                MessageHeader::assign(message->getHeader(), header);
            }
        }
        if (context == nullptr)
        {
            return MODULE_STATUS_INVALID_PARAMETER;
        }
        auto* reply = static_cast<ReplyFunction*>(context);
        return (*reply)(index, message, status);
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

} // namespace Kestro
