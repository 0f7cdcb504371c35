// How a responder answers a request in these tests: reply flag set, routed back to the request's source.
#pragma once

#include "message/Message.h"

#include <cstring>
#include <memory>
#include <string>

namespace bustest
{

inline std::shared_ptr<Kestro::Message> MakeReply(const std::shared_ptr<Kestro::Message>& request,
                                                  const std::wstring& name, const std::wstring& payload)
{
    auto reply = Kestro::Message::create(name, L"", payload);
    if (!reply || !request)
    {
        return reply;
    }
    const Kestro::MessageHeader* in = request->getHeader();
    Kestro::MessageHeader* out = reply->getHeader();
    if (in->testFlag(Kestro::MessageHeader::FlagRequest))
    {
        out->setFlag(Kestro::MessageHeader::FlagReply);
        std::memcpy(out->destinationRoute, in->sourceRoute, sizeof(out->destinationRoute));
        std::memcpy(out->destination, in->source, sizeof(out->destination));
        out->replyToken = in->messageId;
    }
    return reply;
}

} // namespace bustest
