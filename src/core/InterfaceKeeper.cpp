// Interfaces kept registered: one object marshaled table-strong per interface in the multithreaded
// apartment, for the life of the process.
#include "core/InterfaceKeeper.h"

#include <objbase.h>
#include <wrl/client.h>

#include <thread>

namespace Tessel
{

HRESULT KeepInterfacesRegistered(const std::function<HRESULT(IUnknown** object)>& make, const IID* iids,
                                 size_t count)
{
    if (!make || (iids == nullptr && count != 0))
    {
        return E_INVALIDARG;
    }
    // Never released: the stubs live in this apartment, and with it gone they would go too.
    CO_MTA_USAGE_COOKIE usage = nullptr;
    HRESULT result = ::CoIncrementMTAUsage(&usage);
    if (FAILED(result))
    {
        return result;
    }
    // Made and marshaled on a thread of the multithreaded apartment, whatever apartment the caller is in.
    std::thread marshaler(
        [&]
        {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            if (FAILED(com))
            {
                result = com;
                return;
            }
            Microsoft::WRL::ComPtr<IUnknown> object;
            result = make(object.GetAddressOf());
            if (SUCCEEDED(result) && !object)
            {
                result = E_POINTER;
            }
            if (SUCCEEDED(result))
            {
                // The object's code must outlive every stub of it.
                HMODULE module = nullptr;
                void* const* table = *reinterpret_cast<void* const* const*>(object.Get());
                if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                              GET_MODULE_HANDLE_EX_FLAG_PIN,
                                          static_cast<LPCWSTR>(table[0]), &module))
                {
                    result = HRESULT_FROM_WIN32(::GetLastError());
                }
            }
            for (size_t i = 0; SUCCEEDED(result) && i < count; ++i)
            {
                Microsoft::WRL::ComPtr<IStream> stream;
                result = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf());
                if (SUCCEEDED(result))
                {
                    // Table-strong: the stub stays until CoReleaseMarshalData, which nothing ever calls. The
                    // stream only carries the data nobody will read.
                    result = ::CoMarshalInterface(stream.Get(), iids[i], object.Get(), MSHCTX_LOCAL, nullptr,
                                                  MSHLFLAGS_TABLESTRONG);
                }
            }
            ::CoUninitialize();
        });
    marshaler.join();
    return result;
}

} // namespace Tessel
