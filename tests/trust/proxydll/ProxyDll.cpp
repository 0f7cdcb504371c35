// A library that serves OvAlertLib's proxies and stubs to the process that loads it, as the display server
// library does for its clients: the tests load it signed, and an unsigned copy, to see whose proxy is trusted.
#include "alertserver/OvAlertLibProxy.h"

#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI OvAlertPSRegisterInProcess(DWORD* cookie)
{
    return OvAlertLibProxyRegisterInProcess(cookie);
}
