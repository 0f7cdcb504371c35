// The stand-in platform helper objects, shared by the in-process helper server and the elevated helper's
// surrogate: each is a tiny IDispatch that tells who it is ("Name") and in which process it lives
// ("ProcessId"), and notes its creation in the call log.
#pragma once

#include "alertcontract/OvPlatformHelpers.h"
#include "core/ComObject.h"
#include "platformhelpers/CallLog.h"

#include <oleauto.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>

namespace PlatformHelpers
{

constexpr DISPID kNameId = 1;
constexpr DISPID kProcessId = 2;

// IDispatch of a helper over `Base` (a Tessel::ComObject that has IDispatch among its interfaces).
template <typename Base> class Named : public Base
{
public:
    explicit Named(std::wstring name) : m_name(std::move(name)) { AppendCallLog(L"create " + m_name); }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = 0;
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
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        if (names == nullptr || ids == nullptr || count != 1 || names[0] == nullptr)
        {
            return E_INVALIDARG;
        }
        if (_wcsicmp(names[0], L"Name") == 0)
        {
            ids[0] = kNameId;
            return S_OK;
        }
        if (_wcsicmp(names[0], L"ProcessId") == 0)
        {
            ids[0] = kProcessId;
            return S_OK;
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if ((flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD)) == 0)
        {
            return DISP_E_MEMBERNOTFOUND;
        }
        if (params != nullptr && params->cArgs != 0)
        {
            return DISP_E_BADPARAMCOUNT;
        }
        if (result == nullptr)
        {
            return E_POINTER;
        }
        ::VariantInit(result);
        if (member == kNameId)
        {
            result->bstrVal = ::SysAllocStringLen(m_name.data(), static_cast<UINT>(m_name.size()));
            if (result->bstrVal == nullptr)
            {
                return E_OUTOFMEMORY;
            }
            result->vt = VT_BSTR;
            return S_OK;
        }
        if (member == kProcessId)
        {
            result->vt = VT_I4;
            result->lVal = static_cast<LONG>(::GetCurrentProcessId());
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    const std::wstring m_name;
};

// A helper that offers nothing but its identity, under `Interface`.
template <typename Interface> class Helper final : public Named<Tessel::ComObject<Interface, IDispatch>>
{
public:
    using Named<Tessel::ComObject<Interface, IDispatch>>::Named;
};

// An OEM sub-manager: its identity only.
class SubManager final : public Named<Tessel::ComObject<IDispatch>>
{
public:
    using Named::Named;
};

// An OEM manager (and the sub-manager service): slot 59 gives a sub-manager.
class OemManager final : public Named<Tessel::ComObject<Tessel::Chain<IManageOem, IDispatch>>>
{
public:
    using Named::Named;
#define R(n)                                                                                                 \
    HRESULT STDMETHODCALLTYPE Reserved##n() override                                                         \
    {                                                                                                        \
        return E_NOTIMPL;                                                                                    \
    }
    // clang-format off
    R(7) R(8) R(9) R(10) R(11) R(12) R(13) R(14)
    R(15) R(16) R(17) R(18) R(19) R(20) R(21) R(22)
    R(23) R(24) R(25) R(26) R(27) R(28) R(29) R(30)
    R(31) R(32) R(33) R(34) R(35) R(36) R(37) R(38)
    R(39) R(40) R(41) R(42) R(43) R(44) R(45) R(46)
    R(47) R(48) R(49) R(50) R(51) R(52) R(53) R(54)
    R(55) R(56) R(57) R(58)
    // clang-format on
#undef R
                HRESULT STDMETHODCALLTYPE GetSubManager(IDispatch** subManager) override
    {
        if (subManager == nullptr)
        {
            return E_POINTER;
        }
        *subManager = nullptr;
        return Tessel::MakeComObjectFor<SubManager>(IID_IDispatch, reinterpret_cast<void**>(subManager),
                                                    L"OEM sub-manager");
    }
};

// The provider: property n reads as the text "provider property n".
class Provider final : public Named<Tessel::ComObject<Tessel::Chain<IOvSMProvider, IDispatch>>>
{
public:
    using Named::Named;
    HRESULT STDMETHODCALLTYPE GetProperty(LONG property, VARIANT* value) override
    {
        if (value == nullptr)
        {
            return E_POINTER;
        }
        ::VariantInit(value);
        AppendCallLog(L"property " + std::to_wstring(property));
        const std::wstring text = L"provider property " + std::to_wstring(property);
        value->bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (value->bstrVal == nullptr)
        {
            return E_OUTOFMEMORY;
        }
        value->vt = VT_BSTR;
        return S_OK;
    }
};

} // namespace PlatformHelpers
