// Creation of an object of one of the suite's out-of-process COM servers through its checked class-object
// interface.
#pragma once

#include <windows.h>
#include <objbase.h>

// Creates through IOvClassFactory (or the older IOvClassFactory_PreComponentization) with the module behind
// the class object checked, as TrustedCoCreateInstance does: E_ACCESSDENIED when it is not the maker's.
// `outer` is not used (no server aggregates). E_POINTER for a null `out`, which is cleared first otherwise.
HRESULT CreateInstanceByOvClassFactory(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                       void** out);
