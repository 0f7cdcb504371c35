/* The class object and registration of OvAlertLib's interface proxies and stubs, for the module that
   serves them from its own DllGetClassObject and DllRegisterServer. */
#define USE_STUBLESS_PROXY
#define PROXY_DELEGATION
#include <rpcproxy.h>

#include "alertcontract/OvAlertLibProxy.h"

EXTERN_PROXY_FILE(OvAlertLib)

static const ProxyFileInfo* g_proxyFiles[] = {(const ProxyFileInfo*)&OvAlertLib_ProxyFileInfo, NULL};
static CStdPSFactoryBuffer g_factory;

/* Stubs release through this module's factory (the proxy file refers to it). */
CSTDSTUBBUFFERRELEASE(&g_factory)
CSTDSTUBBUFFER2RELEASE(&g_factory)

/* The proxy class id is the first interface of the generated list, as the platform's own proxy code does. */
static const CLSID* ProxyClsid(void)
{
    return g_proxyFiles[0]->pStubVtblList[0]->header.piid;
}

const CLSID* OvAlertLibProxyClsid(void)
{
    return ProxyClsid();
}

HRESULT OvAlertLibProxyGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    return NdrDllGetClassObject(clsid, iid, object, g_proxyFiles, ProxyClsid(), &g_factory);
}

HRESULT OvAlertLibProxyCanUnloadNow(void)
{
    return NdrDllCanUnloadNow(&g_factory);
}

HRESULT OvAlertLibProxyRegister(HMODULE module)
{
    return NdrDllRegisterProxy(module, g_proxyFiles, ProxyClsid());
}

HRESULT OvAlertLibProxyUnregister(HMODULE module)
{
    return NdrDllUnregisterProxy(module, g_proxyFiles, ProxyClsid());
}

HRESULT OvAlertLibProxyRegisterInProcess(DWORD* cookie)
{
    IUnknown* factory = NULL;
    HRESULT hr;
    size_t i;
    *cookie = 0;
    hr = OvAlertLibProxyGetClassObject(ProxyClsid(), &IID_IUnknown, (void**)&factory);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = CoRegisterClassObject(ProxyClsid(), factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, cookie);
    factory->lpVtbl->Release(factory);
    for (i = 0; SUCCEEDED(hr) && g_proxyFiles[0]->pStubVtblList[i] != NULL; ++i)
    {
        hr = CoRegisterPSClsid(g_proxyFiles[0]->pStubVtblList[i]->header.piid, ProxyClsid());
    }
    return hr;
}
