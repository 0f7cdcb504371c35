// Stand-in of the suite's elevated helper: a COM local server whose one class answers only IOvClassFactory
// and makes an IOvAdminPrivilegeOperationHelper object that writes registry values and creates keys for its
// callers, in the 64-bit view. Only predefined root keys, bounded names (255 characters for a value name,
// 16383 for a key path) and bounded data (1 MiB) are taken. A test may script a failure under
// HKCU\Software\Orvane\Standins\ElevatedHelper ("SetRegistryValueResult", an HRESULT as DWORD). Ends after
// 10 s without objects or calls.
#include "alertserver/OvAlertLibProxy.h"
#include "alertserver/OvClassFactory.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/RegistryDword.h"

#include <windows.h>

#include <atomic>
#include <cwchar>
#include <new>

namespace
{

std::atomic<long> g_objects{0};
std::atomic<ULONGLONG> g_lastUse{0};
std::atomic<LONG> g_locks{0};

void Touch()
{
    g_lastUse = ::GetTickCount64();
}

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
    AdminHelper() { ++g_objects; }
    ~AdminHelper() override
    {
        Touch();
        --g_objects;
    }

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
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    auto* object = new (std::nothrow) AdminHelper();
    if (object == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

LONG LockModule()
{
    Touch();
    return ++g_locks;
}

LONG UnlockModule()
{
    Touch();
    return --g_locks;
}

} // namespace

int main()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        return 1;
    }
    // The class-factory interface's stubs come from this program; the helper interface's from its
    // registered proxy library.
    DWORD proxyCookie = 0;
    IUnknown* factory = nullptr;
    DWORD cookie = 0;
    int result = 0;
    if (FAILED(OvAlertLibProxyRegisterInProcess(&proxyCookie)))
    {
        result = 2;
    }
    else if (FAILED(Alarmdesk::COvClassFactory::Create(CreateHelper, LockModule, UnlockModule, IID_IUnknown,
                                                       reinterpret_cast<void**>(&factory))))
    {
        result = 3;
    }
    else if (FAILED(::CoRegisterClassObject(CLSID_OvAdminPrivilegeOperationHelper, factory,
                                            CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    {
        result = 4;
    }
    Touch();
    while (result == 0 && (g_objects > 0 || ::GetTickCount64() - g_lastUse < 10000))
    {
        ::Sleep(250);
    }
    if (cookie != 0)
    {
        ::CoRevokeClassObject(cookie);
    }
    if (factory != nullptr)
    {
        factory->Release();
    }
    if (proxyCookie != 0)
    {
        ::CoRevokeClassObject(proxyCookie);
    }
    ::CoUninitialize();
    return result;
}
