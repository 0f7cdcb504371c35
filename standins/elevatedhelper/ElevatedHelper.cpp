// Stand-in of the suite's elevated helper: a COM local server whose one class answers only IOvClassFactory
// and makes an IOvAdminPrivilegeOperationHelper object that writes registry values and creates keys for its
// callers, in the 64-bit view. Only predefined root keys, bounded names (255 characters for a value name,
// 16383 for a key path) and bounded data (1 MiB) are taken. A test may script a failure under
// HKCU\Software\Orvane\Standins\ElevatedHelper ("SetRegistryValueResult", an HRESULT as DWORD). Ends after
// 10 s without objects or calls.
//
// The same object loads the elevated surrogate for a process (IOvSurrogateHelper): the surrogate makes the
// platform helper stand-ins (platformhelpers/HelperObjects.h) in this process, no real elevation, only for
// the platform helper classes. The server also serves the OEM sub-manager service class. Each surrogate
// call is noted in the platform helpers' call log.
#include "alertcontract/OvClassFactory.h"
#include "alertcontract/PlatformHelperIds.h"
#include "platformhelpers/HelperObjects.h"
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

std::wstring GuidText(REFGUID guid)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(guid, text, 64);
    return text;
}

// The classes the surrogate makes: the platform helpers, nothing else.
bool IsPlatformHelperClass(REFCLSID clsid)
{
    using namespace Alarmdesk;
    for (const CLSID* known : {&CLSID_OvDspDatabaseMgr, &CLSID_OvDspSystemInfo, &CLSID_OvDspRegistry,
                               &CLSID_OvDspFileSystem, &CLSID_OvTlxHelper, &CLSID_OvTlxHelperFallback,
                               &CLSID_OvOemManager, &CLSID_OvAnalyticsShim, &CLSID_OvSMProvider})
    {
        if (IsEqualCLSID(clsid, *known))
        {
            return true;
        }
    }
    return false;
}

class Surrogate final : public Tessel::ComObject<IOvSurrogate>
{
public:
    HRESULT STDMETHODCALLTYPE CreateObject(REFCLSID clsid, REFIID iid, IUnknown** object) override
    {
        Touch();
        if (object == nullptr)
        {
            return E_POINTER;
        }
        *object = nullptr;
        PlatformHelpers::AppendCallLog(L"surrogate CreateObject " + GuidText(clsid));
        if (IsEqualCLSID(clsid, Alarmdesk::CLSID_OvOemSubManagerService))
        {
            return Tessel::MakeComObjectFor<PlatformHelpers::OemManager>(
                iid, reinterpret_cast<void**>(object), L"OEM sub-manager service");
        }
        if (!IsPlatformHelperClass(clsid))
        {
            return E_ACCESSDENIED;
        }
        return ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid,
                                  reinterpret_cast<void**>(object));
    }

private:
    Tessel::ComServerLock m_lock{g_module};
};

class SurrogateLoader final : public Tessel::ComObject<IOvSurrogateLoader>
{
public:
    HRESULT STDMETHODCALLTYPE CreateObject(REFIID iid, IUnknown** object) override
    {
        Touch();
        if (object == nullptr)
        {
            return E_POINTER;
        }
        *object = nullptr;
        PlatformHelpers::AppendCallLog(L"loader CreateObject " + GuidText(iid));
        if (!IsEqualIID(iid, IID_IOvSurrogate))
        {
            return E_NOINTERFACE;
        }
        return Tessel::MakeComObjectFor<Surrogate>(iid, reinterpret_cast<void**>(object));
    }

private:
    Tessel::ComServerLock m_lock{g_module};
};

class AdminHelper final : public Tessel::ComObject<IOvAdminPrivilegeOperationHelper, IOvSurrogateHelper>
{
public:
    HRESULT STDMETHODCALLTYPE LoadSurrogate(DWORD processId, IOvSurrogateLoader** loader) override
    {
        Touch();
        if (loader == nullptr)
        {
            return E_POINTER;
        }
        *loader = nullptr;
        PlatformHelpers::AppendCallLog(L"LoadSurrogate " + std::to_wstring(processId));
        if (processId == 0)
        {
            return E_INVALIDARG;
        }
        return Tessel::MakeComObjectFor<SurrogateLoader>(IID_IOvSurrogateLoader,
                                                         reinterpret_cast<void**>(loader));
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
    return outer != nullptr ? CLASS_E_NOAGGREGATION : Tessel::MakeComObjectFor<AdminHelper>(iid, out);
}

// The OEM sub-manager service (a local server only).
HRESULT CreateOemService(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr
               ? CLASS_E_NOAGGREGATION
               : Tessel::MakeComObjectFor<PlatformHelpers::OemManager>(iid, out, L"OEM sub-manager service");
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
                                           Microsoft::WRL::ComPtr<IUnknown> service;
                                           HRESULT hr = Alarmdesk::COvClassFactory::Create(
                                               CreateHelper, LockModule, UnlockModule, IID_IUnknown,
                                               reinterpret_cast<void**>(factory.GetAddressOf()));
                                           if (SUCCEEDED(hr))
                                           {
                                               hr = Alarmdesk::COvClassFactory::Create(
                                                   CreateOemService, LockModule, UnlockModule, IID_IUnknown,
                                                   reinterpret_cast<void**>(service.GetAddressOf()));
                                           }
                                           if (SUCCEEDED(hr))
                                           {
                                               classes = {{CLSID_OvAdminPrivilegeOperationHelper, factory},
                                                          {Alarmdesk::CLSID_OvOemSubManagerService, service}};
                                           }
                                           return hr;
                                       });
}
