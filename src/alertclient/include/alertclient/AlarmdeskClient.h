// The alert service client: an instance id for each alert, the show request and its reply, and every
// bus name the alert client uses with the alert service and the viewer.
#pragma once

#include "alertcontract/AlertPayloads.h"
#include "alertcontract/AlertTopics.h"

#include "message/MessageBus.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Beaconry
{

#ifndef OVERROR_ALERT_DISABLED
#define OVERROR_ALERT_DISABLED 75537
#endif

// Every bus name the alert client uses, as the alert road's contract spells it.
namespace AlertBusNames = ZRN::AlertTopics;

// A shared bus client over the bus library, as every component makes its own.
std::shared_ptr<Kestro::MessageBus> MakeMessageBusClient();

// Unsigned decimal text: leading white space, at least one digit, digits up to the first non-digit,
// at most 4294967295. No sign is accepted.
bool ParseInstanceId(const std::wstring& text, uint32_t& id);

class AlarmdeskClient
{
public:
    // How long each request waits for the alert service's answer unless told otherwise.
    static constexpr uint32_t kDefaultRequestTimeoutMs = 30000;

    // An empty bus makes one with MakeMessageBusClient (its failure propagates as an exception).
    explicit AlarmdeskClient(std::shared_ptr<Kestro::MessageBus> bus = nullptr,
                             uint32_t requestTimeoutMs = kDefaultRequestTimeoutMs);
    virtual ~AlarmdeskClient() = default;

    virtual bool requestInstance(uint32_t& instanceId);
    // 0 queued, OVERROR_ALERT_DISABLED suppressed, E_FAIL otherwise.
    virtual HRESULT requestAlert(uint32_t instanceId, const ZRN::AlertInfo& info);

private:
    std::shared_ptr<Kestro::MessageBus> m_bus;
    uint32_t m_requestTimeoutMs;
};

} // namespace Beaconry
