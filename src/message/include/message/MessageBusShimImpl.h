// The shim that talks to a bus library's function table over an open handle (owning neither).
#pragma once

#include "message/MessageBusShim.h"

namespace Kestro
{

class MessageBusShimImpl : public MessageBusShim
{
public:
    // Throws ModuleException for a null handle (tested first) or a null table.
    MessageBusShimImpl(void* handle, MessageBusFunctions* functions);
    ~MessageBusShimImpl() override; // cancels this handle's requests; closes nothing

    uint32_t publish(const std::shared_ptr<Message>& message, bool alternate) override;
    uint32_t request(const std::shared_ptr<Message>& message, uint64_t index, ReplyFunction* replyContext,
                     uint64_t timeoutMs, bool alternate) override;
    uint32_t cancelRequests() override;
    uint32_t subscribe(const std::wstring& name, MessageHandler* handlerContext) override;
    uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler* handlerContext) override;
    uint32_t unsubscribe(uint32_t busId) override;

    // The two callbacks given to the bus library; they never let an exception out.
    static uint32_t onMessage(void* context, const MessageHeader* header, const wchar_t* name,
                              const wchar_t* alias, const wchar_t* payload) noexcept;
    static uint32_t onReply(void* context, uint64_t index, const MessageHeader* header, const wchar_t* name,
                            const wchar_t* alias, const wchar_t* payload, uint32_t status) noexcept;

private:
    void* m_handle;
    MessageBusFunctions* m_functions;
};

} // namespace Kestro
