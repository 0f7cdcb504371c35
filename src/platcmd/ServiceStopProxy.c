/* IOvServiceStop's proxies and stubs, served from the calling module for its own process only: the command
   program as the client and the stand-in server both marshal the interface themselves. */
#define USE_STUBLESS_PROXY
#define PROXY_DELEGATION
#include <rpcproxy.h>

#include "platcmd/ServiceStopProxy.h"

EXTERN_PROXY_FILE(OvServiceStop)

static const ProxyFileInfo* g_proxyFiles[] = {(const ProxyFileInfo*)&OvServiceStop_ProxyFileInfo, NULL};
static CStdPSFactoryBuffer g_factory;

/* No CSTDSTUBBUFFERRELEASE here: a module has one CStdStubBuffer_Release, and this library always comes
   with OvAlertLib (the checked class-object interfaces), whose proxy code defines it. */

/* The proxy class id is the interface's own id, as for the suite's other proxy files. */
static const CLSID* ProxyClsid(void)
{
    return g_proxyFiles[0]->pStubVtblList[0]->header.piid;
}

HRESULT ServiceStopProxyRegisterInProcess(DWORD* cookie)
{
    IUnknown* factory = NULL;
    HRESULT hr;
    *cookie = 0;
    hr = NdrDllGetClassObject(ProxyClsid(), &IID_IUnknown, (void**)&factory, g_proxyFiles, ProxyClsid(),
                              &g_factory);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = CoRegisterClassObject(ProxyClsid(), factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
    factory->lpVtbl->Release(factory);
    if (SUCCEEDED(hr))
    {
        hr = CoRegisterPSClsid(ProxyClsid(), ProxyClsid());
    }
    return hr;
}
