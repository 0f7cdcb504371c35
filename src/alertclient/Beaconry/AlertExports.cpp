// The alert exports of Beaconry.dll: show (through the show pipeline) and close (on the message bus).
// The pipeline and the bus client are not part of this build yet: until they are, each of these exports
// checks its caller and velocity mode, logs that it cannot carry the request, and returns E_NOTIMPL.
#include "ExportGuard.h"

#include "AlertWindow.h"
#include "OvAlert.h"

namespace
{

constexpr const char* kSource = "AlertWindow";

DWORD Unavailable(const char* exportName, void* returnAddress)
{
    const DWORD caller = Beaconry::CheckCaller(exportName, returnAddress);
    if (caller != ERROR_SUCCESS)
    {
        return caller;
    }
    if (GetVelocityMode() == 1)
    {
        OV_EXPORT_LOG(OV_LOG_WARNING, kSource, exportName, L"OvAgent is in velocity mode.");
        return OVERROR_ALERT_VELOCITY_MODE;
    }
    OV_EXPORT_LOG(OV_LOG_ERROR, kSource, exportName, L"Alerts cannot be carried by this build.");
    return static_cast<DWORD>(E_NOTIMPL);
}

} // namespace

extern "C" DWORD WINAPI OvCloseZEVAAlert(DWORD /*instanceId*/)
{
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvCloseZEVAAlert",
                             [&] { return Unavailable("OvCloseZEVAAlert", returnAddress); });
}

extern "C" DWORD WINAPI OvShowZEVAAlert(const OVVIREL_ALERT_INFO* /*alertInfo*/,
                                        PFN_ZEVA_ALERT_CALLBACK /*callback*/, void* /*userData*/,
                                        DWORD /*timeoutMs*/, DWORD* /*instanceId*/)
{
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvShowZEVAAlert",
                             [&] { return Unavailable("OvShowZEVAAlert", returnAddress); });
}

extern "C" DWORD WINAPI OvShowZEVAAlert2(const WCHAR* /*pluginId*/, const OVVIREL_ALERT_INFO* /*alertInfo*/,
                                         PFN_ZEVA_ALERT_CALLBACK /*callback*/, void* /*userData*/,
                                         DWORD /*timeoutMs*/, DWORD* /*instanceId*/)
{
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvShowZEVAAlert2",
                             [&] { return Unavailable("OvShowZEVAAlert2", returnAddress); });
}

extern "C" DWORD WINAPI OvShowZEVAAlert3(const WCHAR* /*pluginId*/, const OVVIREL_ALERT_INFO* /*alertInfo*/,
                                         PFN_ZEVA_ALERT_CALLBACK /*callback*/, void* /*userData*/,
                                         DWORD /*timeoutMs*/, const WCHAR* /*telemetry*/,
                                         DWORD* /*instanceId*/)
{
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvShowZEVAAlert3",
                             [&] { return Unavailable("OvShowZEVAAlert3", returnAddress); });
}
