// Time-outs of an alert: milliseconds in the alert content, seconds in the bus envelope, and the
// configured default for callers that give none.
#pragma once

#include <windows.h>

#include <functional>

namespace Beaconry
{

constexpr DWORD kNoAlertTimeout = 0xFFFFFFFF;

// Reads the configured "Informational" time-out in seconds; 0 when read, else the failure.
using TimeoutSecondsReader = std::function<LONG(DWORD& seconds)>;

// The protected REG_DWORD "Informational" under HKLM\SOFTWARE\Orvane\Platform\Alert\TimeOuts (a plain value
// of that name is not accepted; a protected value of another type gives 13).
LONG ReadInformationalTimeoutSeconds(DWORD& seconds);

// Priority 1 and a caller's 4294967295 never time out; a caller's 0 takes the configured seconds (15 when
// they cannot be read). Seconds too many for 32-bit milliseconds mean no time-out rather than a wrapped one.
DWORD AlertTimeoutMs(DWORD priority, DWORD callerMs, const TimeoutSecondsReader& readSeconds);

// The envelope's seconds: none stays none (4294967295), otherwise whole seconds rounded down.
DWORD EnvelopeTimeoutSeconds(DWORD timeoutMs);

} // namespace Beaconry
