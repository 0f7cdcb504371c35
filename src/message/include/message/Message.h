// A bus message: topic name, sender alias, JSON payload and the fixed 108-byte header the bus library reads.
#pragma once

#include "wrappers/ModuleStatus.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Kestro
{

#pragma pack(push, 1)
// The session extension at the end of a version-2 header.
struct MessageHeaderExtension
{
    uint16_t tag;    // 11
    uint16_t length; // 8, tag and length included
    uint32_t sessionId;
};

// Wire format version 2, little-endian, packed. Version 1 is the first 100 bytes.
struct MessageHeader
{
    static constexpr unsigned FlagReply = 0;
    static constexpr unsigned FlagRequest = 1;
    static constexpr unsigned FlagReplyOnce = 3;
    static constexpr unsigned FlagPlainCopy = 4;
    static constexpr uint16_t ExtensionSession = 2;
    static constexpr uint32_t Version1Size = 100;

    uint16_t constant;
    uint32_t size;
    uint32_t flags;
    uint16_t version;
    uint8_t sourceRoute[24];
    uint8_t destinationRoute[24];
    uint8_t source[12];
    uint8_t destination[12];
    uint64_t messageId;
    uint64_t replyToken;
    MessageHeaderExtension session;

    // The destination becomes the new-message template (size 0); then a version-2 source is copied
    // whole, any other source has its first 100 bytes copied, its size raised by 8 and version set to 2.
    static void assign(MessageHeader* destination, const MessageHeader* source);

    // The session extension when `type` is 2 and this is a version-2 header; null otherwise.
    MessageHeaderExtension* getExtension(uint16_t type);
    const MessageHeaderExtension* getExtension(uint16_t type) const;

    bool testFlag(unsigned bit) const;
    void setFlag(unsigned bit);
    void clearFlag(unsigned bit);
    void clearReplyToken();
};
#pragma pack(pop)

static_assert(sizeof(MessageHeader) == 108, "bus header is 108 bytes");
static_assert(offsetof(MessageHeader, messageId) == 84, "message id at 84");
static_assert(offsetof(MessageHeader, session) == 100, "session extension at 100");

// The template every new message starts from (size field zero).
extern const MessageHeader kNewMessageHeader;

class Message
{
public:
    Message(const std::wstring& name, const std::wstring& alias, const std::wstring& payload);
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The way every part of the system makes a message. An empty alias becomes the default alias (the
    // file name of the module holding this code). Never throws: an empty pointer when anything fails.
    static std::shared_ptr<Message> create(const std::wstring& name, const std::wstring& alias,
                                           const std::wstring& payload) noexcept;
    // A new message answering `request`: when the request wants a reply, the new message is flagged as
    // one and routed back to the request's source with the request's id as its correlation. Empty when
    // the message cannot be made.
    static std::shared_ptr<Message> makeReply(const std::shared_ptr<Message>& request,
                                              const std::wstring& name, const std::wstring& alias,
                                              const std::wstring& payload) noexcept;

    const std::wstring& getName() const { return m_name; }
    const std::wstring& getAlias() const { return m_alias; }
    const std::wstring& getPayload() const { return m_payload; }
    MessageHeader* getHeader() const { return m_header.get(); }

    // File name of the module that contains the SDK code; computed once per process.
    static const std::wstring& defaultAlias();

private:
    std::wstring m_name;
    std::wstring m_alias;
    std::wstring m_payload;
    std::unique_ptr<MessageHeader> m_header;
};

} // namespace Kestro
