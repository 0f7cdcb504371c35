/* IOvServiceStop's proxies and stubs for this process only (see ServiceStopProxy.c). */
#pragma once
#include <objbase.h>

#ifdef __cplusplus
extern "C"
{
#endif
    /* Registers the proxy class for this process; `cookie` is for CoRevokeClassObject. */
    HRESULT ServiceStopProxyRegisterInProcess(DWORD* cookie);
#ifdef __cplusplus
}
#endif
