// The alert exports of Beaconry.dll: the three show exports run the show pipeline of a per-call alert
// object; closing sends the delete request to the alert service on a bus client of its own.
#include "alertclient/ExportGuard.h"

#include "alertcontract/OvAlertLib.h"

#include "alertclient/AlarmdeskClient.h"
#include "alertcontract/AlertPayloads.h"
#include "Platform/DisplayModes.h"
#include "alertclient/OvAlertHelper.h"

#include "alertclient/OvAlert.h"

#include "message/MessageBusClient.h"
#include "wrappers/ModuleStatus.h"

#include <memory>
#include <string>

namespace
{

// Shows and closes alerts for callers outside the DLL. Each export takes its return address itself
// and enters the guard, and the caller is checked against that address before any alert work is
// done. The show exports differ only in the arguments they pass to ShowAlert, which hands over to
// a helper living for that one call. Closing builds its own request, sends it over the bus and
// waits for the answer, so the two paths share no state.
constexpr const char* kSource = "AlertWindow";
constexpr const wchar_t* kDefaultPlugin = L"tlx_alertplugin";
constexpr uint64_t kCloseTimeoutMs = 60000;

// One show call: the per-call object is made and destroyed inside the export's guard, the caller is
// checked before anything else happens.
DWORD ShowAlert(const char* exportName, void* returnAddress, const WCHAR* pluginId,
                const OVVIREL_ALERT_INFO* alertInfo, PFN_ZEVA_ALERT_CALLBACK callback, void* userData,
                DWORD timeoutMs, const WCHAR* telemetry, bool withTelemetry, DWORD* instanceId, int legacy)
{
    // The lambda captures by reference, which works because the arguments outlive the guarded
    // call. The helper is created inside it, so it is destroyed before the guard returns.
    return Beaconry::Guarded(exportName,
                             [&]() -> DWORD
                             {
                                 Beaconry::CAlertHelper helper;
                                 const DWORD caller = Beaconry::CheckCaller(exportName, returnAddress);
                                 if (caller != ERROR_SUCCESS)
                                 {
                                     return caller;
                                 }
                                 // Null and an empty string both select the default plugin; the
                                 // pointer is tested first so that it is not dereferenced when
                                 // null.
                                 const WCHAR* plugin = pluginId && *pluginId ? pluginId : kDefaultPlugin;
                                 // The flag tells an export without a telemetry parameter from one
                                 // whose caller passed null: in the second case SetTelemetry still
                                 // runs, with null.
                                 if (withTelemetry)
                                 {
                                     helper.SetTelemetry(telemetry);
                                 }
                                 return helper.ShowZEVAAlert(plugin, alertInfo, callback, userData, timeoutMs,
                                                             instanceId, legacy);
                             });
}

// Every failure after the admission check returns ERROR_OUTOFMEMORY, so only the log tells whether
// the bus, the request, the wait or the service's answer was at fault.
DWORD CloseAlert(void* returnAddress, DWORD instanceId)
{
    constexpr const char* kName = "OvCloseZEVAAlert";
    const DWORD admitted = Beaconry::CheckCallerAndVelocity(kName, returnAddress);
    if (admitted != ERROR_SUCCESS)
    {
        return admitted;
    }
    // The client is held until this function returns, so it is still there while the reply is
    // awaited below.
    std::unique_ptr<Kestro::MessageBus> bus = Kestro::MessageBusClient::getInstance();
    if (!bus)
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"Failed to create message bus. Unable to close alert.");
        return ERROR_OUTOFMEMORY;
    }
    ZRN::AlertInfo request;
    request.instanceId = std::to_wstring(instanceId);
    // AlertInfo::ToJson parses the context as JSON, and this text gives it a valid object without
    // members.
    request.context = L"{}";
    auto message = Kestro::Message::create(Beaconry::AlertBusNames::Delete(instanceId), L"OvAlert",
                                           ZRN::AlertInfo::ToJson(request));
    std::shared_ptr<Kestro::Reply> reply;
    // Without a message the bus is not called; the unsuccessful status leads into the same failure
    // branch as a refused request.
    const uint32_t status = message ? bus->request(message, reply, kCloseTimeoutMs)
                                    : static_cast<uint32_t>(Kestro::MODULE_STATUS_UNSUCCESSFUL);
    // A success status alone is not enough, since the reply is dereferenced right after this
    // block.
    if (status != Kestro::MODULE_STATUS_SUCCESS || !reply)
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName,
                      L"Failed to make request to close alert. Error code: %ls(%lu)",
                      Kestro::getModuleStatusName(status), static_cast<unsigned long>(status));
        return ERROR_OUTOFMEMORY;
    }
    const Kestro::ReplyStatus replyStatus = reply->wait();
    // Waiting can end without an answer, so both the status and the message are checked before the
    // name is read.
    if (replyStatus != Kestro::ReplyStatus::Received || !reply->getMessage())
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName,
                      L"Failed to get response from close alert request. Reply status: %d",
                      static_cast<int>(replyStatus));
        return ERROR_OUTOFMEMORY;
    }
    // The service names the reply without a type id: only that exact name counts as closed.
    if (reply->getMessage()->getName() != Beaconry::AlertBusNames::Deleted(instanceId))
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"Failed to close alert.");
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

} // namespace

extern "C" DWORD WINAPI OvCloseZEVAAlert(DWORD instanceId)
{
    // The address has to be taken here, in the export itself. Inside the lambda or CloseAlert it
    // would point into this DLL, and the check would judge the wrong caller.
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvCloseZEVAAlert", [&] { return CloseAlert(returnAddress, instanceId); });
}

extern "C" DWORD WINAPI OvShowZEVAAlert(const OVVIREL_ALERT_INFO* alertInfo, PFN_ZEVA_ALERT_CALLBACK callback,
                                        void* userData, DWORD timeoutMs, DWORD* instanceId)
{
    void* const returnAddress = __builtin_return_address(0);
    // This export has no plugin parameter, so null selects the default one. It is also the only
    // export that passes 1 for legacy; the two below pass 0.
    return ShowAlert("OvShowZEVAAlert", returnAddress, nullptr, alertInfo, callback, userData, timeoutMs,
                     nullptr, false, instanceId, 1);
}

extern "C" DWORD WINAPI OvShowZEVAAlert2(const WCHAR* pluginId, const OVVIREL_ALERT_INFO* alertInfo,
                                         PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs,
                                         DWORD* instanceId)
{
    void* const returnAddress = __builtin_return_address(0);
    return ShowAlert("OvShowZEVAAlert2", returnAddress, pluginId, alertInfo, callback, userData, timeoutMs,
                     nullptr, false, instanceId, 0);
}

extern "C" DWORD WINAPI OvShowZEVAAlert3(const WCHAR* pluginId, const OVVIREL_ALERT_INFO* alertInfo,
                                         PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs,
                                         const WCHAR* telemetry, DWORD* instanceId)
{
    void* const returnAddress = __builtin_return_address(0);
    // Passing true forwards the telemetry pointer even when it is null.
    return ShowAlert("OvShowZEVAAlert3", returnAddress, pluginId, alertInfo, callback, userData, timeoutMs,
                     telemetry, true, instanceId, 0);
}
