// Interfaces of an out-of-process COM server kept registered with the RPC runtime for the life of the
// process.
#pragma once

#include "core/ComObject.h"

#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace Tessel
{

// Keeps each of `iids` registered for the life of the process: an object made by `make` (it must answer
// every one of them) is marshaled table-strong once per interface in the multithreaded apartment, is never
// let go and reached by no client, and the module its code lives in stays loaded. The apartment is kept
// for the life of the process too. S_OK, or the first failure (what was kept before it stays kept).
//
// Why: the registration of an interface is counted per process, one for each object's stub of it. The
// release that takes the count to zero unregisters the interface and waits for the calls on it to end,
// and under Wine that wait can miss a call that ends at the same moment and then never returns. It runs
// on the thread that served the release: for an apartment-threaded server, the one thread that serves
// every client. A server whose clients take an object, call it and let it go reaches that count of zero
// at every release; with one registration of each interface held for good, no release ever does.
HRESULT KeepInterfacesRegistered(const std::function<HRESULT(IUnknown** object)>& make, const IID* iids,
                                 size_t count);

// The same with an object of `Object` made through MakeComObject (E_OUTOFMEMORY when it cannot be made).
template <class Object, size_t N> HRESULT KeepInterfacesRegistered(const IID (&iids)[N])
{
    return KeepInterfacesRegistered(
        [](IUnknown** out)
        {
            try
            {
                *out = MakeComObject<Object>().Detach();
                return S_OK;
            }
            catch (const std::exception&)
            {
                return E_OUTOFMEMORY;
            }
        },
        iids, N);
}

} // namespace Tessel
