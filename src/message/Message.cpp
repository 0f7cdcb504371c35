// Bus messages, the header's operations and the printable names of the status codes.
#include "message/Message.h"

#include "core/FileUtils.h"

#include <windows.h>

#include <cstring>

namespace Kestro
{

namespace
{
// Builds messages around a header copied from one template, brings older headers to version 2 and
// turns status codes into names. The template, kNewMessageHeader, is the starting point both for
// the constructor and for MessageHeader::assign. Message::create fills in a missing alias and
// turns exceptions into an empty pointer; makeReply builds on it and then addresses the new
// message back to the sender of the request.
MessageHeader MakeTemplate()
{
    MessageHeader h;
    std::memset(&h, 0, sizeof(h));
    h.constant = 1;
    h.version = 2;
    h.session.tag = 11;
    h.session.length = 8;
    return h;
}
} // namespace

// The language does not fix its initialization order against globals of other source files, so
// their initializers must not rely on it.
const MessageHeader kNewMessageHeader = MakeTemplate();

void MessageHeader::assign(MessageHeader* destination, const MessageHeader* source)
{
    if (destination == nullptr)
    {
        return;
    }
    // The template goes in first so that a null source yields a fresh header and an older source
    // keeps the default session part. It also means `source` must not be the same header as
    // `destination`.
    std::memcpy(destination, &kNewMessageHeader, sizeof(MessageHeader));
    if (source == nullptr)
    {
        return;
    }
    if (source->version == 2)
    {
        std::memcpy(destination, source, sizeof(MessageHeader));
        return;
    }
    // Any version other than 2 is read only up to Version1Size, so nothing past the shorter header
    // is touched. A copied size of 100 then becomes 108 to count the added part.
    std::memcpy(destination, source, Version1Size);
    destination->size += 8;
    destination->version = 2;
}

MessageHeaderExtension* MessageHeader::getExtension(uint16_t type)
{
    // The result points into this header and lives no longer than it; a header of another version
    // gives null.
    return (type == ExtensionSession && version == 2) ? &session : nullptr;
}

const MessageHeaderExtension* MessageHeader::getExtension(uint16_t type) const
{
    return (type == ExtensionSession && version == 2) ? &session : nullptr;
}

bool MessageHeader::testFlag(unsigned bit) const
{
    // Shifting a 32-bit value by 32 or more is undefined, so such bits read as unset, and setFlag
    // and clearFlag ignore them. Bit 3 tests mask 8.
    return bit < 32 && (flags & (1u << bit)) != 0;
}

void MessageHeader::setFlag(unsigned bit)
{
    if (bit < 32)
    {
        flags |= (1u << bit);
    }
}

void MessageHeader::clearFlag(unsigned bit)
{
    if (bit < 32)
    {
        flags &= ~(1u << bit);
    }
}

// MessageBusClient::internalPublish uses this together with clearing FlagReply to send the
// non-reply copy of a reply.
void MessageHeader::clearReplyToken()
{
    replyToken = 0;
}

Message::Message(const std::wstring& name, const std::wstring& alias, const std::wstring& payload)
    : m_name(name), m_alias(alias), m_payload(payload), m_header(new MessageHeader(kNewMessageHeader))
{
    // Each string counts its terminating NUL: "ab", "c" and an empty payload give 3 + 2 + 1 = 6
    // units, so 12 bytes on top of the header.
    const uint64_t units = (name.size() + 1) + (alias.size() + 1) + (payload.size() + 1);
    m_header->size = static_cast<uint32_t>(sizeof(MessageHeader) + 2 * units);
}

Message::~Message() = default;

namespace
{
// This module's file name, or empty when it cannot be had.
std::wstring ThisModuleName()
{
    // Looking up the address of this very function finds the module that contains this code, even
    // when that is a DLL rather than the executable. The reference count is unchanged, so there is
    // nothing to free.
    HMODULE self = nullptr;
    std::wstring folder, name;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&ThisModuleName), &self) ||
        !Tessel::SplitModulePath(self, folder, name))
    {
        return {};
    }
    return name;
}
} // namespace

const std::wstring& Message::defaultAlias()
{
    // A local static rather than std::call_once: messages are made on the bus library's threads, and
    // call_once's per-thread bookkeeping leaves a record of the runtime behind every such thread.
    static const std::wstring alias = ThisModuleName();
    // Worked out once and then kept, including an empty result if the lookup failed.
    return alias;
}

std::shared_ptr<Message> Message::create(const std::wstring& name, const std::wstring& alias,
                                         const std::wstring& payload) noexcept
{
    try
    {
        return std::make_shared<Message>(name, alias.empty() ? defaultAlias() : alias, payload);
    }
    catch (...)
    {
        // Running out of memory ends here too, so callers must test the pointer.
        return {};
    }
}

std::shared_ptr<Message> Message::makeReply(const std::shared_ptr<Message>& request, const std::wstring& name,
                                            const std::wstring& alias, const std::wstring& payload) noexcept
{
    std::shared_ptr<Message> reply = create(name, alias, payload);
    if (!reply || !request)
    {
        // Without a request the message is still returned, just not marked as a reply; the result
        // is empty only when create failed.
        return reply;
    }
    const MessageHeader* in = request->getHeader();
    if (in->testFlag(MessageHeader::FlagRequest))
    {
        MessageHeader* out = reply->getHeader();
        out->setFlag(MessageHeader::FlagReply);
        std::memcpy(out->destinationRoute, in->sourceRoute, sizeof(out->destinationRoute));
        std::memcpy(out->destination, in->source, sizeof(out->destination));
        // The request's id becomes the token: a request with messageId 42 gets a reply with
        // replyToken 42.
        out->replyToken = in->messageId;
    }
    return reply;
}

const wchar_t* getModuleStatusName(uint32_t status)
{
    // Indexed by distance from MODULE_STATUS_NOT_SUPPORTED, so the order must follow the codes
    // without gaps: that code plus 3 gives MODULE_STATUS_NOT_IMPLEMENTED. A new code in the range
    // needs its entry here.
    static const wchar_t* const names[] = {
        L"MODULE_STATUS_NOT_SUPPORTED",
        L"MODULE_STATUS_UNSUCCESSFUL",
        L"MODULE_STATUS_BUFFER_TOO_SMALL",
        L"MODULE_STATUS_NOT_IMPLEMENTED",
        L"MODULE_STATUS_INVALID_BUFFER_SIZE",
        L"MODULE_STATUS_DATA_ERROR",
        L"MODULE_STATUS_INVALID_HANDLE",
        L"MODULE_STATUS_INVALID_PARAMETER",
        L"MODULE_STATUS_NO_MEMORY",
        L"MODULE_STATUS_NOT_FOUND",
        L"MODULE_STATUS_ON_DEMAND_ENABLED",
        L"MODULE_STATUS_PROPERTY_NOT_FOUND",
        L"MODULE_STATUS_TIMEOUT",
        L"MODULE_STATUS_NO_SUBSCRIBERS",
        L"MODULE_STATUS_UNKNOWN_EXCEPTION",
        L"MODULE_STATUS_DUPLICATE_MODULE",
        L"MODULE_STATUS_PARTIAL_SUCCESS",
        L"MODULE_STATUS_UWP_APP_NOT_INSTALLED",
        L"MODULE_STATUS_APP_SERVICE_UNAVAILABLE",
        L"MODULE_STATUS_APP_SERVICE_UNAUTHORIZED",
        L"MODULE_STATUS_SESSION_INVALID",
    };
    if (status == MODULE_STATUS_SUCCESS)
    {
        return L"MODULE_STATUS_SUCCESS";
    }
    if (status == MODULE_STATUS_INVALID_STATE)
    {
        return L"MODULE_STATUS_INVALID_STATE";
    }
    if (status >= MODULE_STATUS_NOT_SUPPORTED && status <= MODULE_STATUS_SESSION_INVALID)
    {
        return names[status - MODULE_STATUS_NOT_SUPPORTED];
    }
    return L"MODULE_STATUS_UNKNOWN";
}

} // namespace Kestro
