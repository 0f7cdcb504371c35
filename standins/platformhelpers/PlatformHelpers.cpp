// Stand-ins of the suite's platform helper COM servers, as one signed in-process server: database manager,
// system information, registry, file system, both TLX helper classes, OEM manager, analytics shim and the
// provider object. Each class object answers the suite's checked class-factory interface (so the verified
// creation can check the module behind it) and the standard one (for the elevated surrogate's plain
// creation).
#include "alertcontract/OvAlertLib.h"
#include "alertcontract/PlatformHelperIds.h"
#include "platformhelpers/HelperObjects.h"

#include <windows.h>

#include <new>

namespace
{

using namespace PlatformHelpers;
using namespace Alarmdesk;

using Creator = HRESULT (*)(REFIID iid, void** out);

template <typename Interface> HRESULT MakeHelper(const wchar_t* name, REFIID iid, void** out)
{
    return Tessel::MakeComObjectFor<Helper<Interface>>(iid, out, name);
}

struct ServedClass
{
    const CLSID* clsid;
    Creator create;
};

const ServedClass kClasses[] = {
    {&CLSID_OvDspDatabaseMgr,
     [](REFIID iid, void** out) { return MakeHelper<IOvDspDatabaseMgr>(L"database manager", iid, out); }},
    {&CLSID_OvDspSystemInfo,
     [](REFIID iid, void** out) { return MakeHelper<IOvDspSystemInfo>(L"system information", iid, out); }},
    {&CLSID_OvDspRegistry,
     [](REFIID iid, void** out) { return MakeHelper<IOvDspRegistry>(L"registry", iid, out); }},
    {&CLSID_OvDspFileSystem,
     [](REFIID iid, void** out) { return MakeHelper<IOvDspFileSystem>(L"file system", iid, out); }},
    {&CLSID_OvTlxHelper,
     [](REFIID iid, void** out) { return MakeHelper<IOvTlxHelper>(L"TLX helper", iid, out); }},
    {&CLSID_OvTlxHelperFallback,
     [](REFIID iid, void** out) { return MakeHelper<IOvTlxHelper>(L"TLX helper (second class)", iid, out); }},
    {&CLSID_OvAnalyticsShim,
     [](REFIID iid, void** out) { return MakeHelper<IAnalyticsShim>(L"analytics shim", iid, out); }},
    {&CLSID_OvOemManager,
     [](REFIID iid, void** out) { return Tessel::MakeComObjectFor<OemManager>(iid, out, L"OEM manager"); }},
    {&CLSID_OvSMProvider,
     [](REFIID iid, void** out) { return Tessel::MakeComObjectFor<Provider>(iid, out, L"provider"); }},
};

class Factory final : public Tessel::ComObject<IOvClassFactory, IClassFactory>
{
public:
    explicit Factory(Creator create) : m_create(create) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, IUnknown** out) override
    {
        return m_create(iid, reinterpret_cast<void**>(out));
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        return outer != nullptr ? CLASS_E_NOAGGREGATION : m_create(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    Creator m_create;
};

} // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    for (const ServedClass& served : kClasses)
    {
        if (IsEqualCLSID(clsid, *served.clsid))
        {
            // Stay loaded once used: the objects handed out outlive any unload question COM may ask.
            HMODULE self = nullptr;
            ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&DllGetClassObject), &self);
            return Tessel::MakeComObjectFor<Factory>(iid, out, served.create);
        }
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return S_FALSE;
}
