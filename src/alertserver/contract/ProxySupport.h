/* Forced into the generated proxy code: the IUnknown proxy entries that rpcrt4 exports but MinGW's
   headers do not declare. Kept free of rpcproxy.h, whose layout depends on the generated file's own defines.
 */
#pragma once
#include <objbase.h>

#ifdef __cplusplus
extern "C"
{
#endif
    HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppvObject);
    ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
    ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
#ifdef __cplusplus
}
#endif
