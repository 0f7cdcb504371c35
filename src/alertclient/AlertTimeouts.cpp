// Alert time-outs without wrap-around: 64-bit products, and "none" kept as none in both units.
#include "alertclient/AlertTimeouts.h"

#include "core/ProtectedReg.h"

namespace Beaconry
{

namespace
{
// Settles an alert's time-out in milliseconds and converts it to whole seconds for the envelope. A
// nonzero caller value is used as it is; for zero, a reader function such as the registry reader
// here supplies seconds, and this default stands in when there is no reader or it fails.
constexpr DWORD kDefaultTimeoutSeconds = 15;
} // namespace

LONG ReadInformationalTimeoutSeconds(DWORD& seconds)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD length = sizeof(value);
    const LONG result =
        ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\Alert\\TimeOuts",
                                L"Informational", &type, &value, &length, ProtectedReg::kProtected);
    if (result != ERROR_SUCCESS)
    {
        return result;
    }
    // Only an exact four-byte REG_DWORD is accepted; on any failure seconds keeps the caller's
    // value.
    if (type != REG_DWORD || length != sizeof(value))
    {
        return ERROR_INVALID_DATA;
    }
    seconds = value;
    return ERROR_SUCCESS;
}

DWORD AlertTimeoutMs(DWORD priority, DWORD callerMs, const TimeoutSecondsReader& readSeconds)
{
    if (priority == 1 || callerMs == kNoAlertTimeout)
    {
        return kNoAlertTimeout;
    }
    if (callerMs != 0)
    {
        return callerMs;
    }
    DWORD seconds = kDefaultTimeoutSeconds;
    if (!readSeconds || readSeconds(seconds) != ERROR_SUCCESS)
    {
        // The reader takes seconds by reference and may have changed it before failing, so the
        // default is set again.
        seconds = kDefaultTimeoutSeconds;
    }
    // A stored 5000000 gives 5000000000, which does not fit 32 bits and would wrap to 705032704;
    // here it becomes no time-out. The default 15 gives 15000.
    const unsigned long long ms = static_cast<unsigned long long>(seconds) * 1000ull;
    return ms >= kNoAlertTimeout ? kNoAlertTimeout : static_cast<DWORD>(ms);
}

DWORD EnvelopeTimeoutSeconds(DWORD timeoutMs)
{
    // The marker is passed through undivided, since dividing it would yield an ordinary number.
    // Other values round down: 15999 gives 15 and 999 gives 0.
    return timeoutMs == kNoAlertTimeout ? kNoAlertTimeout : timeoutMs / 1000;
}

} // namespace Beaconry
