// The elevated helper and the other servers behind the suite's class-factory interface are reached only
// through the verified creation: a server whose class object is not the maker's code is never used.
#include "uihost/helpers/ClassObjectCreation.h"

#include "core/TrustedModule.h"

HRESULT CreateInstanceByOvClassFactory(REFCLSID clsid, IUnknown*, DWORD context, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    return TrustedCoCreateInstance(clsid, nullptr, context, iid, out, 1);
}
