// DWORD writes to HKLM for processes with and without administrator rights.
#include "uihost/helpers/RegistryDword.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "uihost/helpers/ClassObjectCreation.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/ProtectedRegWriter.h"

#include <wrl/client.h>

// Stores one DWORD in the registry by one of two routes, an out-of-process helper or a direct
// write, and returns either outcome as a DWORD. The short overload fixes the root and the helper
// class, and the long one asks WritesThroughElevatedHelper for the route. A null ovUtil, or one
// whose OvIsNTAdmin is not bound, leads to the direct write, so ovUtil has to be initialised
// before the call for the helper to be considered.
DWORD SetRegistryDWORDValue(COvUtil* ovUtil, const wchar_t* subKey, const wchar_t* name, DWORD value)
{
    return SetRegistryDWORDValue(ovUtil, HKEY_LOCAL_MACHINE, subKey, name, value,
                                 CLSID_OvAdminPrivilegeOperationHelper);
}

bool WritesThroughElevatedHelper(COvUtil* ovUtil)
{
    // The answer is all that is asked: the value behind the pointer is not read back.
    int unused = 0;
    return ovUtil != nullptr && ovUtil->OvIsNTAdmin != nullptr && !ovUtil->OvIsNTAdmin(&unused);
}

DWORD SetRegistryDWORDValue(COvUtil* ovUtil, HKEY root, const wchar_t* subKey, const wchar_t* name,
                            DWORD value, REFCLSID helper)
{
    if (WritesThroughElevatedHelper(ovUtil))
    {
        Microsoft::WRL::ComPtr<IOvAdminPrivilegeOperationHelper> elevated;
        HRESULT hr = CreateInstanceByOvClassFactory(helper, nullptr, CLSCTX_LOCAL_SERVER,
                                                    IID_IOvAdminPrivilegeOperationHelper,
                                                    reinterpret_cast<void**>(elevated.GetAddressOf()));
        // A helper that cannot be created ends the call; the direct write is not tried instead.
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"We failed in pAdminPrivilegeHelper for IOvAdminPrivilegeOperationHelper helper "
                        L"with Error %x",
                        static_cast<unsigned>(hr));
            return static_cast<DWORD>(hr);
        }
        // Null names become empty strings first, so a null BSTR below can only mean that the
        // allocation failed.
        Tessel::unique_bstr key(::SysAllocString(subKey != nullptr ? subKey : L""));
        Tessel::unique_bstr valueName(::SysAllocString(name != nullptr ? name : L""));
        if (key.get() == nullptr || valueName.get() == nullptr)
        {
            return static_cast<DWORD>(E_OUTOFMEMORY);
        }
        // The root travels as a plain integer, which suits predefined roots such as
        // HKEY_LOCAL_MACHINE; a key handle opened here would mean nothing in the helper's process.
        hr = elevated->SetRegistryValue(reinterpret_cast<LONG_PTR>(root), key.get(), valueName.get(),
                                        REG_DWORD, sizeof(value), reinterpret_cast<const BYTE*>(&value), 0);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"Failed to call pAdminPrivilegeHelper->SetRegistryValue, hr = %x",
                        static_cast<unsigned>(hr));
        }
        // The HRESULT keeps its bits: access denied comes back as 0x80070005 here, but as 5 from
        // the direct write.
        return static_cast<DWORD>(hr);
    }
    const LONG result = ProtectedReg::WriteValue(root, subKey, name, REG_DWORD, &value, sizeof(value), 0);
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"ProtectedReg::WriteValue(%s, %s) failed. Error:%ld", subKey != nullptr ? subKey : L"",
                    name != nullptr ? name : L"", static_cast<long>(result));
    }
    return static_cast<DWORD>(result);
}
