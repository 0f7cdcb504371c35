// The alert page's platform object: GetProperty(helper id, elevated) creates the numbered platform helper
// directly or inside the elevated surrogate, keeps it for later calls and hands out its IDispatch. Its
// IDispatch is written by hand: the one DISPID-0 method takes two VARIANTs.
#include "PlatformDsp.h"

#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/OvPlatformHelpers.h"
#include "alertcontract/PlatformHelperIds.h"
#include "uihost/helpers/RegistryDword.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"
#include "core/TrustedModule.h"

#include <wrl/client.h>

#include <cwchar>

namespace Alarmdesk
{

namespace
{

using Microsoft::WRL::ComPtr;

// Gives script one late-bound method, GetProperty, that returns a numbered helper object. Invoke
// checks the call and converts both arguments, then GetPlain creates the object in the usual way
// or GetElevated creates it through a surrogate. Both first make sure of their provider, then sort
// the id into provider property, sub-manager or table helper. Table helpers are kept per id,
// separately for the two ways, so a later request reuses them. Failures to create something are
// logged and do not reach the script as errors.
constexpr DISPID kGetPropertyId = 0;
// Sizes the table and both caches, so valid ids run from 0 to 11. A new helper needs this raised
// together with a new row.
constexpr LONG kHelperCount = 12;
// This id has an empty row in the table and is answered by its own branch: a fresh service is
// asked for its sub-manager on each call, and nothing is cached.
constexpr LONG kOemSubManagerId = 10;
// The one id with a fallback class, and the one table helper that is not made elevated.
constexpr LONG kTlxHelperId = 8;

// A cached helper: its class, the interface asked for, and the names its log lines use.
struct HelperClass
{
    const CLSID* clsid;
    const IID* iid;
    const wchar_t* interfaceName;
    const wchar_t* pointerName;
    bool elevated; // also made by the surrogate
};

// Indexed by helper id; null class: not a cached helper (provider properties, the sub-manager, unknown).
const HelperClass kHelpers[kHelperCount] = {
    {&CLSID_OvDspDatabaseMgr, &IID_IOvDspDatabaseMgr, L"IID_IOvDspDatabaseMgr", L"m_pOvDspDatabaseMgr", true},
    {&CLSID_OvDspSystemInfo, &IID_IOvDspSystemInfo, L"IID_IOvDspSystemInfo", L"m_pOvDspSystemInfo", true},
    {&CLSID_OvDspRegistry, &IID_IOvDspRegistry, L"IID_IOvDspRegistry", L"m_pOvDspRegistry", true},
    {&CLSID_OvDspFileSystem, &IID_IOvDspFileSystem, L"IID_IOvDspFileSystem", L"m_pOvDspFileSystem", true},
    {},
    {},
    {},
    {},
    {&CLSID_OvTlxHelper, &IID_IOvTlxHelper, L"IID_IOvTlxHelper", L"m_pOvTlxHelper", false},
    {&CLSID_OvOemManager, &IID_IManageOem, L"IID_IManageOem", L"m_pManageOem", true},
    {},
    {&CLSID_OvAnalyticsShim, &IID_IAnalyticsShim, L"IID_IAnalyticsShim", L"m_pAnalyticsShim", true},
};

// Helper ids 4 to 7 read provider properties; 5 and 6 are crossed.
LONG ProviderPropertyOf(LONG id)
{
    // A request for id 5 reads property 6 and one for id 6 reads property 5. Callers test
    // IsProviderProperty first, so the default case sees only 4 and 7.
    switch (id)
    {
    case 5:
        return 6;
    case 6:
        return 5;
    default:
        return id;
    }
}

bool IsProviderProperty(LONG id)
{
    // Matches the empty rows 4 to 7 of kHelpers; a change to one needs the other changed too.
    return id >= 4 && id <= 7;
}

class COvPlatformDsp final : public Tessel::ComObject<IDispatch>
{
public:
    explicit COvPlatformDsp(bool trusted) : m_trusted(trusted) {}

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = 0;
        // Zero means no type information is offered, which is why GetTypeInfo refuses every index.
        // Callers have to find the method through GetIDsOfNames.
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info != nullptr)
        {
            *info = nullptr;
        }
        return DISP_E_BADINDEX;
    }

    // The method's name, then (optionally) its parameters' names.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override
    {
        if (iid != IID_NULL)
        {
            return DISP_E_UNKNOWNINTERFACE;
        }
        if (names == nullptr || ids == nullptr)
        {
            return E_POINTER;
        }
        // An unknown name is remembered but does not stop the loop, so every slot of ids is
        // written. The names "GetProperty", "param2" and "other" give 0, 1 and DISPID_UNKNOWN, and
        // the call returns DISP_E_UNKNOWNNAME.
        HRESULT hr = S_OK;
        for (UINT i = 0; i < count; ++i)
        {
            ids[i] = DISPID_UNKNOWN;
            const wchar_t* name = names[i];
            if (name == nullptr)
            {
                hr = DISP_E_UNKNOWNNAME;
            }
            else if (i == 0 && _wcsicmp(name, L"GetProperty") == 0)
            {
                ids[i] = kGetPropertyId;
            }
            else if (i > 0 && ids[0] == kGetPropertyId && _wcsicmp(name, L"param1") == 0)
            {
                // A parameter's id is its position in the method's signature. It is given only
                // when the first name was resolved to GetProperty, since parameter names mean
                // nothing without their method.
                ids[i] = 0;
            }
            else if (i > 0 && ids[0] == kGetPropertyId && _wcsicmp(name, L"param2") == 0)
            {
                ids[i] = 1;
            }
            else
            {
                hr = DISP_E_UNKNOWNNAME;
            }
        }
        return hr;
    }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT* argError) override
    {
        return ComBoundary([&]() -> HRESULT
                           { return InvokeGetProperty(member, iid, flags, params, result, argError); });
    }

private:
    HRESULT InvokeGetProperty(DISPID member, REFIID iid, WORD flags, DISPPARAMS* params, VARIANT* result,
                              UINT* argError)
    {
        if (iid != IID_NULL)
        {
            return DISP_E_UNKNOWNINTERFACE;
        }
        // The flag is tested as a bit, so a call marked as both method and property get is
        // accepted, while a pure property get is not.
        if (member != kGetPropertyId || (flags & DISPATCH_METHOD) == 0)
        {
            return DISP_E_MEMBERNOTFOUND;
        }
        // No arguments with a null array passes this test and is then refused as a wrong parameter
        // count.
        if (params == nullptr || (params->cArgs != 0 && params->rgvarg == nullptr))
        {
            return E_POINTER;
        }
        // Although GetIDsOfNames knows param1 and param2, a call has to pass both by position.
        if (params->cNamedArgs != 0)
        {
            return DISP_E_NONAMEDARGS;
        }
        if (params->cArgs != 2)
        {
            return DISP_E_BADPARAMCOUNT;
        }
        // Arguments arrive last first: rgvarg[1] is param1 (the helper id), rgvarg[0] param2 (elevated).
        // param2 is converted first, as the method table's order has it.
        Tessel::unique_variant elevated;
        Tessel::unique_variant id;
        // argError takes the index within rgvarg, so 0 stands for the elevated flag and 1 for the
        // helper id. If neither converts, the flag is the one reported.
        if (!Convert(params->rgvarg[0], VT_INT, elevated.get()))
        {
            if (argError != nullptr)
            {
                *argError = 0;
            }
            return DISP_E_TYPEMISMATCH;
        }
        if (!Convert(params->rgvarg[1], VT_I4, id.get()))
        {
            if (argError != nullptr)
            {
                *argError = 1;
            }
            return DISP_E_TYPEMISMATCH;
        }
        // Takes the answer when the caller wants no result, so the code below can write through
        // the pointer without checking it. The helper is still created and cached in that case.
        Tessel::unique_variant discarded;
        // Any nonzero flag asks for elevation; a script's True converts to -1 and so counts.
        // GetProperty returns nothing and the call reports success regardless, so a caller has to
        // look at the result itself to learn whether it got an object.
        GetProperty(id->lVal, elevated->intVal != 0, result != nullptr ? result : discarded.get());
        return S_OK;
    }

    // A by-reference argument is read through its reference.
    static bool Convert(VARIANT& source, VARTYPE type, VARIANT* out)
    {
        Tessel::unique_variant direct;
        // The reference is resolved into a separate copy, so the conversion never alters the
        // caller's own variable. A string "9" is accepted as the number 9.
        if (FAILED(::VariantCopyInd(direct.get(), &source)))
        {
            return false;
        }
        return SUCCEEDED(::VariantChangeType(out, direct.get(), 0, type));
    }

    void GetProperty(LONG id, bool elevated, VARIANT* result)
    {
        if (elevated)
        {
            GetElevated(id, result);
        }
        else
        {
            GetPlain(id, result);
        }
    }

    static void HandOut(IUnknown* helper, const wchar_t* pointerName, const wchar_t* suffix, VARIANT* result)
    {
        // The type is set first because the query writes straight into the variant's pointer slot.
        // If it fails, the caller gets an object variant holding null. On success the caller owns
        // the new reference and the cache keeps its own.
        result->vt = VT_DISPATCH;
        result->pdispVal = nullptr;
        const HRESULT hr = helper->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&result->pdispVal));
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"COvPlatformDsp - %s%s QueryInterface failed: (0x%08X)", pointerName, suffix,
                        static_cast<unsigned>(hr));
        }
    }

    void GetPlain(LONG id, VARIANT* result)
    {
        // The provider is required for every plain request, even for ids that never use it, so a
        // failure here blocks them all. The pointer is left null then, and the next call tries
        // again.
        if (!m_provider)
        {
            const HRESULT hr =
                ::TrustedCoCreateInstance(CLSID_OvSMProvider, nullptr, CLSCTX_ALL, IID_IOvSMProvider,
                                          reinterpret_cast<void**>(m_provider.GetAddressOf()), 1);
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject IID_IOvSMProvider failed: (0x%08X)",
                            static_cast<unsigned>(hr));
                m_provider.Reset();
                return;
            }
        }
        if (IsProviderProperty(id))
        {
            // The provider fills the result itself, so these ids skip both HandOut and the cache.
            const HRESULT hr = m_provider->GetProperty(ProviderPropertyOf(id), result);
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"AddDspWrpObj - m_pOvSMProvider GetProperty OV_PROP_PROVIDER_TASK_MGR failed: "
                            L"(0x%08X)",
                            static_cast<unsigned>(hr));
            }
            return;
        }
        // Has to come before the table check: row 10 has no class, so the id would otherwise be
        // dropped there.
        if (id == kOemSubManagerId)
        {
            ComPtr<IManageOem> service;
            const HRESULT hr = ::TrustedCoCreateInstance(CLSID_OvOemSubManagerService, nullptr,
                                                         CLSCTX_LOCAL_SERVER, IID_IManageOem,
                                                         reinterpret_cast<void**>(service.GetAddressOf()), 1);
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject IID_IManageOem failed: (0x%08X)",
                            static_cast<unsigned>(hr));
                return;
            }
            SubManager(service.Get(), L"", result);
            return;
        }
        // The range tests come first because they guard the index into kHelpers. An unknown id,
        // such as 12 or -1, ends here without a log line and leaves the result as the caller
        // passed it.
        if (id < 0 || id >= kHelperCount || kHelpers[id].clsid == nullptr)
        {
            return;
        }
        const HelperClass& helper = kHelpers[id];
        // A reference to the cache slot, not a copy, so creating the helper below fills the cache
        // and the next request for this id goes directly to HandOut.
        ComPtr<IUnknown>& cached = m_plain[id];
        if (!cached)
        {
            HRESULT hr = ::TrustedCoCreateInstance(*helper.clsid, nullptr, CLSCTX_ALL, *helper.iid,
                                                   reinterpret_cast<void**>(cached.GetAddressOf()), 1);
            // Only id 8 gets a second attempt, with another class but the same interface. The new
            // code replaces hr, so the check that follows judges the fallback alone.
            if (FAILED(hr) && id == kTlxHelperId)
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject %s failed: (0x%08X)", helper.interfaceName,
                            static_cast<unsigned>(hr));
                // GetAddressOf does not release what the pointer holds, so the slot is emptied
                // before it is filled again.
                cached.Reset();
                hr = ::TrustedCoCreateInstance(CLSID_OvTlxHelperFallback, nullptr, CLSCTX_ALL, *helper.iid,
                                               reinterpret_cast<void**>(cached.GetAddressOf()), 1);
            }
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject %s failed: (0x%08X)", helper.interfaceName,
                            static_cast<unsigned>(hr));
                cached.Reset();
                return;
            }
        }
        HandOut(cached.Get(), helper.pointerName, L"", result);
    }

    void GetElevated(LONG id, VARIANT* result)
    {
        // Tested on every call and before anything else, so an untrusted page neither starts the
        // surrogate nor reaches an elevated object.
        if (!m_trusted)
        {
            OV_LOG_FAIL(L"COvPlatformDsp - the page is not trusted; helper %d is not made elevated", id);
            return;
        }
        // The surrogate is loaded by the first elevated request and kept. A failed load leaves the
        // pointer null, so a later request tries again.
        if (!m_surrogate && !LoadSurrogate())
        {
            return;
        }
        // Kept apart from m_provider, so a plain request is never answered by the provider that
        // lives in the surrogate, nor the other way round.
        if (!m_providerAdmin)
        {
            const HRESULT hr =
                m_surrogate->CreateObject(CLSID_OvSMProvider, IID_IOvSMProvider,
                                          reinterpret_cast<IUnknown**>(m_providerAdmin.GetAddressOf()));
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject IID_IOvSMProvider in surrogate failed: (0x%08X)",
                            static_cast<unsigned>(hr));
                m_providerAdmin.Reset();
                return;
            }
        }
        if (IsProviderProperty(id))
        {
            const HRESULT hr = m_providerAdmin->GetProperty(ProviderPropertyOf(id), result);
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - m_pOvSMProviderAdmin GetProperty OV_PROP_PROVIDER_TASK_MGR "
                            L"failed: (0x%08X)",
                            static_cast<unsigned>(hr));
            }
            return;
        }
        if (id == kOemSubManagerId)
        {
            ComPtr<IManageOem> service;
            const HRESULT hr =
                m_surrogate->CreateObject(CLSID_OvOemSubManagerService, IID_IManageOem,
                                          reinterpret_cast<IUnknown**>(service.GetAddressOf()));
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject IID_IManageOem in surrogate failed: (0x%08X)",
                            static_cast<unsigned>(hr));
                return;
            }
            SubManager(service.Get(), L"Admin", result);
            return;
        }
        // Adds the elevated mark to the checks of GetPlain. Only id 8 has a class but lacks the
        // mark, so it works in a plain request and yields nothing here.
        if (id < 0 || id >= kHelperCount || kHelpers[id].clsid == nullptr || !kHelpers[id].elevated)
        {
            return;
        }
        const HelperClass& helper = kHelpers[id];
        // The two caches never share an entry: id 2 requested both ways gives two registry
        // helpers, one created directly and one by the surrogate.
        ComPtr<IUnknown>& cached = m_elevated[id];
        if (!cached)
        {
            const HRESULT hr = m_surrogate->CreateObject(*helper.clsid, *helper.iid, cached.GetAddressOf());
            if (FAILED(hr))
            {
                OV_LOG_FAIL(L"COvPlatformDsp - CreateObject %s in surrogate failed: (0x%08X)",
                            helper.interfaceName, static_cast<unsigned>(hr));
                cached.Reset();
                return;
            }
        }
        HandOut(cached.Get(), helper.pointerName, L"Admin", result);
    }

    // The elevated helper gives a loader for this process, the loader the surrogate; only the surrogate is
    // kept.
    bool LoadSurrogate()
    {
        ComPtr<IOvSurrogateHelper> helper;
        HRESULT hr = ::TrustedCoCreateInstance(CLSID_OvAdminPrivilegeOperationHelper, nullptr,
                                               CLSCTX_LOCAL_SERVER, IID_IOvSurrogateHelper,
                                               reinterpret_cast<void**>(helper.GetAddressOf()), 1);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"COvPlatformDsp - failed to create surrogate helper: (0x%08X)",
                        static_cast<unsigned>(hr));
            return false;
        }
        ComPtr<IOvSurrogateLoader> loader;
        // The loader is requested for this process by its id. Helper and loader are locals and are
        // released on return, whatever the outcome.
        hr = helper->LoadSurrogate(::GetCurrentProcessId(), loader.GetAddressOf());
        if (FAILED(hr) || !loader)
        {
            OV_LOG_FAIL(L"COvPlatformDsp - LoadSurrogate failed: (0x%08X)",
                        static_cast<unsigned>(FAILED(hr) ? hr : E_POINTER));
            return false;
        }
        hr = loader->CreateObject(IID_IOvSurrogate, reinterpret_cast<IUnknown**>(m_surrogate.GetAddressOf()));
        if (FAILED(hr) || !m_surrogate)
        {
            OV_LOG_FAIL(L"COvPlatformDsp - CreateObject IID_IOvSurrogate failed: (0x%08X)",
                        static_cast<unsigned>(FAILED(hr) ? hr : E_POINTER));
            // GetElevated takes a non-null pointer as a loaded surrogate, so a failed attempt must
            // leave nothing behind.
            m_surrogate.Reset();
            return false;
        }
        return true;
    }

    // The service's sub-manager goes straight into the result's dispatch slot; the service goes again.
    static void SubManager(IManageOem* service, const wchar_t* suffix, VARIANT* result)
    {
        result->vt = VT_DISPATCH;
        result->pdispVal = nullptr;
        // The reference obtained here passes to the caller with the result, so the service may be
        // released straight after. The suffix only tells the two callers apart in the log.
        const HRESULT hr = service->GetSubManager(&result->pdispVal);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"COvPlatformDsp - m_pManageOemService%s GetSubManager failed: (0x%08X)", suffix,
                        static_cast<unsigned>(hr));
        }
    }

    // Fixed for the object's lifetime and read only by GetElevated; plain requests do not depend
    // on it.
    const bool m_trusted;
    // Indexed by helper id like kHelpers. The slots for 4 to 7 and for 10 stay empty in both
    // arrays, and slot 8 does so in the elevated one.
    ComPtr<IUnknown> m_plain[kHelperCount];
    ComPtr<IUnknown> m_elevated[kHelperCount];
    ComPtr<IOvSMProvider> m_provider;
    ComPtr<IOvSMProvider> m_providerAdmin;
    // Like the providers above, made on first need and held until this object is destroyed.
    ComPtr<IOvSurrogate> m_surrogate;
};

} // namespace

} // namespace Alarmdesk

// The caller decides about trust once, here; the returned object offers no way to change it later.
HRESULT CreatePlatformDispatch(bool trustedPage, IDispatch** result)
{
    if (result == nullptr)
    {
        return E_POINTER;
    }
    *result = nullptr;
    return Alarmdesk::ComBoundary(
        [&]
        {
            // The new object is returned as a plain IDispatch, because its class is local to this
            // file and callers can use nothing else of it.
            return Tessel::MakeComObjectFor<Alarmdesk::COvPlatformDsp>(
                IID_IDispatch, reinterpret_cast<void**>(result), trustedPage);
        });
}
