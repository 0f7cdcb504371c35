/* OvAlertLib's interface proxies and stubs as a module serves them (its DllGetClassObject,
   DllCanUnloadNow, DllRegisterServer and DllUnregisterServer hand over to these). */
#pragma once
#include <objbase.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /* Class id under which the proxies and stubs are registered (ProxyStubClsid32 of every interface). */
    const CLSID* OvAlertLibProxyClsid(void);
    HRESULT OvAlertLibProxyGetClassObject(REFCLSID clsid, REFIID iid, void** object);
    HRESULT OvAlertLibProxyCanUnloadNow(void);
    /* Registers the proxies and stubs of every interface for `module` (its full path goes to InprocServer32).
     */
    HRESULT OvAlertLibProxyRegister(HMODULE module);
    HRESULT OvAlertLibProxyUnregister(HMODULE module);
    /* Serves the proxies and stubs from the calling module for this process only, without the registry
       (a process that marshals the interfaces itself, such as a local server). */
    HRESULT OvAlertLibProxyRegisterInProcess(DWORD* cookie);

#ifdef __cplusplus
}
#endif
