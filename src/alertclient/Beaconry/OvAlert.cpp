// Entry point and initialisation export of Beaconry.dll, and the guard and caller check all exports share.
#include "alertclient/ExportGuard.h"

#include "alertclient/OvAlert.h"

#include "core/SecureLoading.h"
#include "core/TrustedModule.h"
#include "core/WinOSVersion.h"

#include <delayimp.h>

namespace
{
// Null until DllMain stores the handle at process attach. Module() hands it out and the logging
// set-up below passes it on.
HMODULE g_module = nullptr;

// Windows 10 and later: the runtime API sets used by toasts and the retail-mode test, and two more.
const char* const kImportsToLoad[] = {"api-ms-win-core-winrt-l1-1-0.dll",
                                      "api-ms-win-core-winrt-string-l1-1-0.dll", "GPSVC.DLL", "IESHIMS.DLL"};
// The test below is strictly greater: an id of 10 skips the early loads, 11 performs them.
constexpr uint32_t kWindows81 = 10;
} // namespace

namespace Beaconry
{

HMODULE Module()
{
    return g_module;
}

} // namespace Beaconry

// Runs under the loader lock, so it only stores the handle and turns off thread notifications.
// Logging, DLL loading and the caller check wait for OvInitZEVAAlert.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_module = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" DWORD WINAPI OvInitZEVAAlert(void)
{
    // Must be read in the export's own frame. Inside the lambda it would be an address in the code
    // that runs the lambda, and the caller check would judge this DLL instead of the caller.
    void* const returnAddress = __builtin_return_address(0);
    return Beaconry::Guarded("OvInitZEVAAlert",
                             [&]() -> DWORD
                             {
                                 ETWLogging::InitLogging(nullptr, L"ZEVA", g_module, nullptr, 0);
                                 // A failure here is logged and does not end the initialisation;
                                 // the export's result comes from the caller check alone.
                                 if (!InitSecureDllLoading())
                                 {
                                     OV_EXPORT_LOG(OV_LOG_ERROR, "OvAlert", "OvInitZEVAAlert",
                                                   L"Failed to initialize SecureDllLoading");
                                 }
                                 if (Tessel::GetOSId() > kWindows81)
                                 {
                                     for (const char* name : kImportsToLoad)
                                     {
                                         // Resolves the delay-loaded imports now, so a missing DLL
                                         // or function comes back as an HRESULT instead of raising
                                         // an exception at the first call. The loop goes on after
                                         // a failure. Names must match the delay-import table,
                                         // case included.
                                         if (FAILED(__HrLoadAllImportsForDll(name)))
                                         {
                                             OV_EXPORT_LOG(OV_LOG_ERROR, "OvAlert", "OvInitZEVAAlert",
                                                           L"Failed to import dll: %hs", name);
                                         }
                                     }
                                 }
                                 return Beaconry::CheckCaller("OvInitZEVAAlert", returnAddress);
                             });
}
