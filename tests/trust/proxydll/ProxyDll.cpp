// A library that serves OvAlertLib's proxies and stubs to the process that loads it, as the display server
// library does for its clients: the tests load it signed, and an unsigned copy, to see whose proxy is
// trusted.
#include "alertcontract/OvAlertLibProxy.h"

#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI OvAlertPSRegisterInProcess(DWORD* cookie)
{
    return OvAlertLibProxyRegisterInProcess(cookie);
}

// The registered form, as the display server library serves its clients in an installed suite: COM loads
// this library for the interfaces' ProxyStubClsid32.
extern "C" __declspec(dllexport) HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return OvAlertLibProxyGetClassObject(clsid, iid, object);
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow()
{
    return OvAlertLibProxyCanUnloadNow();
}

namespace
{
HMODULE ThisModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}
} // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer()
{
    return OvAlertLibProxyRegister(ThisModule());
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllUnregisterServer()
{
    return OvAlertLibProxyUnregister(ThisModule());
}
