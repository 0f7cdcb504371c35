// Alarmdesk.dll's exports: the provider entry the UI host calls, and the COM library exports that register
// the server and serve the interface proxies.
#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/OvAlertLibProxy.h"
#include "alertserver/Registration.h"

#include "Logging/LogFacade.h"

#include <windows.h>

namespace
{

HMODULE g_self = nullptr;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_self = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" int STDMETHODCALLTYPE ProviderWinMain(OVSEFHostCallbacks* host)
{
    try
    {
        ETWLogging::InitLogging(nullptr, L"PLATFORM", g_self, nullptr, 0);
        if (host != nullptr && host->s_RegisterModule != nullptr)
        {
            host->s_RegisterModule(L"AlarmdeskModule", 50, &Alarmdesk::CAlarmdeskModule::Instance(), nullptr);
        }
    }
    catch (...)
    {
        OV_LOG_FAIL(L"The display server's module could not be registered");
    }
    return 0;
}

extern "C" int STDMETHODCALLTYPE ProviderCleanup()
{
    return 0;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return Alarmdesk::ComBoundary([] { return Alarmdesk::RegisterServer(g_self); });
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return Alarmdesk::ComBoundary([] { return Alarmdesk::UnregisterServer(g_self); });
}

// Only the interface proxies and stubs are served in process; the server's classes exist only as class
// objects of a running UI host.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    const HRESULT hr = Alarmdesk::ComBoundary([&] { return OvAlertLibProxyGetClassObject(clsid, iid, out); });
    return FAILED(hr) ? CLASS_E_CLASSNOTAVAILABLE : hr;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return OvAlertLibProxyCanUnloadNow();
}
