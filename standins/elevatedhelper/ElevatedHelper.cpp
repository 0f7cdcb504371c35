// Stand-in of the suite's elevated helper: a COM local server whose one class answers only IOvClassFactory
// and makes an IOvAdminPrivilegeOperationHelper object that writes registry values and creates keys for its
// callers, in the 64-bit view. Only predefined root keys, bounded names (255 characters for a value name,
// 16383 for a key path) and bounded data (1 MiB) are taken. A test may script a failure under
// HKCU\Software\Orvane\Standins\ElevatedHelper ("SetRegistryValueResult", an HRESULT as DWORD). Ends after
// 10 s without objects or calls.
#include "alertserver/OvClassFactory.h"
#include "core/ComObject.h"
#include "core/ComServerModule.h"
#include "ovclassserver/ServeUntilIdle.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/RegistryDword.h"

#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <cwchar>

namespace
{

std::atomic<ULONGLONG> g_lastUse{0};

void Touch()
{
    g_lastUse = ::GetTickCount64();
}

// Every object handed out and every strong outside connection holds the server; the idle countdown starts
// when the last one goes.
Tessel::ComServerModule g_module(Touch);

bool IsPredefinedRoot(LONG_PTR root)
{
    const HKEY key = reinterpret_cast<HKEY>(root);
    return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT ||
           key == HKEY_USERS;
}

bool IsBounded(BSTR text, UINT limit)
{
    return text != nullptr && ::SysStringLen(text) <= limit &&
           wcsnlen(text, limit + 1) == ::SysStringLen(text);
}

HRESULT ScriptedResult()
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\ElevatedHelper",
                       L"SetRegistryValueResult", RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS)
    {
        return static_cast<HRESULT>(value);
    }
    return S_OK;
}

class AdminHelper final : public Tessel::ComObject<IOvAdminPrivilegeOperationHelper>
{
public:
    HRESULT STDMETHODCALLTYPE SetRegistryValue(LONG_PTR rootKey, BSTR subKey, BSTR valueName, DWORD type,
                                               DWORD size, const BYTE* data, DWORD) override
    {
        Touch();
        if (!IsPredefinedRoot(rootKey) || !IsBounded(subKey, 16383) || !IsBounded(valueName, 255) ||
            size > (1u << 20) || (size != 0 && data == nullptr))
        {
            return E_INVALIDARG;
        }
        const HRESULT scripted = ScriptedResult();
        if (FAILED(scripted))
        {
            return scripted;
        }
        Tessel::unique_hkey key;
        LONG status =
            ::RegCreateKeyExW(reinterpret_cast<HKEY>(rootKey), subKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
        if (status == ERROR_SUCCESS)
        {
            status = ::RegSetValueExW(key.get(), valueName, 0, type, data, size);
        }
        return HRESULT_FROM_WIN32(status);
    }
    HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved2() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CreateKey(LONG_PTR rootKey, BSTR keyPath, int) override
    {
        Touch();
        if (!IsPredefinedRoot(rootKey) || !IsBounded(keyPath, 16383))
        {
            return E_INVALIDARG;
        }
        Tessel::unique_hkey key;
        return HRESULT_FROM_WIN32(::RegCreateKeyExW(reinterpret_cast<HKEY>(rootKey), keyPath, 0, nullptr,
                                                    REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WOW64_64KEY,
                                                    nullptr, key.put(), nullptr));
    }
};

HRESULT CreateHelper(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr ? CLASS_E_NOAGGREGATION : Tessel::MakeComObjectFor<AdminHelper>(iid, out);
}

LONG LockModule()
{
    return g_module.Lock();
}

LONG UnlockModule()
{
    return g_module.Unlock();
}

} // namespace

int main()
{
    // The class-factory interface's stubs come from this program; the helper interface's from its
    // registered proxy library.
    Touch();
    return ClassServer::ServeUntilIdle(g_module, g_lastUse, 10000,
                                       [](std::vector<ClassServer::ServedClass>& classes)
                                       {
                                           Microsoft::WRL::ComPtr<IUnknown> factory;
                                           const HRESULT hr = Alarmdesk::COvClassFactory::Create(
                                               CreateHelper, LockModule, UnlockModule, IID_IUnknown,
                                               reinterpret_cast<void**>(factory.GetAddressOf()));
                                           if (SUCCEEDED(hr))
                                           {
                                               classes = {{CLSID_OvAdminPrivilegeOperationHelper, factory}};
                                           }
                                           return hr;
                                       });
}
