// Exception and log reports of the messaging client, wrapped in the common service's event envelope.
#pragma once

#include "Common/MessagingTypes.h"
#include "Common/XJPClientAPI.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Kestro
{

// Reports and their log lines leave the process: the deployment's keys are cut out of any text that a
// caller put in one.
void RemoveSecrets(std::wstring& text);

class TelemetryReporter
{
public:
    // Seconds since 1970-01-01 UTC, or a negative value when the clock cannot be read.
    using Clock = std::function<int64_t()>;

    TelemetryReporter(std::shared_ptr<XJPClientAPI> client, std::wstring applicationId,
                      Clock clock = nullptr);

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual bool Exception(const Messaging::TextMap& report);
    virtual bool Log(const Messaging::TextMap& report);
    // After the two operations, so their slots stay where they are: a reporter of a derived kind is
    // destroyed whole through a pointer to this class.
    virtual ~TelemetryReporter() = default;

    // The envelope sent for `report` at `timestamp` (exposed for the report's readers and tests).
    std::wstring BuildEnvelope(const std::wstring& eventType, const Messaging::TextMap& report,
                               int64_t timestamp) const;

private:
    bool Report(const std::wstring& eventType, const Messaging::TextMap& report);

    std::wstring m_applicationId;
    std::shared_ptr<XJPClientAPI> m_client;
    Clock m_clock;
};

} // namespace Kestro
