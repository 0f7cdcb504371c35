// COvAlarmdeskDisp, the alert page's object: each method answers through its result and through named
// properties written onto the script object the page passes in; closes and links are posted to the
// module's hidden window and acted on after the call returns.
#include "alertserver/AlertPageObject.h"
#include "alertserver/AlarmdeskModule.h"

#include "Logging/LogFacade.h"
#include "WardhallCommon/OvPartnerCustomizationCommon.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"

#include <cwchar>
#include <mutex>
#include <algorithm>
#include <deque>
#include <memory>

namespace Alarmdesk
{

namespace
{

// The type information of IOvAlerts: from the type library resource of the module holding this code,
// else the registered library. Loaded once.
ITypeInfo* AlertsTypeInfo()
{
    static std::once_flag once;
    // Holds the one reference that GetTypeInfoOfGuid hands out. It is never released, so the
    // pointer stays valid for callers for the rest of the process.
    static ITypeInfo* info = nullptr;
    std::call_once(once,
                   []
                   {
                       Microsoft::WRL::ComPtr<ITypeLib> library;
                       HMODULE self = nullptr;
                       wchar_t path[MAX_PATH] = {};
                       // The module is found by the address of this function, so the lookup works
                       // whether the code sits in a DLL or an EXE. The unchanged-refcount flag
                       // means there is no handle to free. A returned length of MAX_PATH means the
                       // path was cut off, and such a path is not tried.
                       if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                reinterpret_cast<LPCWSTR>(&AlertsTypeInfo), &self) &&
                           ::GetModuleFileNameW(self, path, MAX_PATH) < MAX_PATH)
                       {
                           ::LoadTypeLibEx(path, REGKIND_NONE, library.GetAddressOf());
                       }
                       // Reached when the file gave no library. REGKIND_NONE above loads without
                       // registering anything, so this fallback succeeds only if version 1.0 was
                       // registered beforehand.
                       if (!library)
                       {
                           ::LoadRegTypeLib(LIBID_OvAlertLib, 1, 0, 0, library.GetAddressOf());
                       }
                       if (!library || FAILED(library->GetTypeInfoOfGuid(IID_IOvAlerts, &info)))
                       {
                           OV_LOG_FAIL(L"The type information of IOvAlerts could not be loaded");
                           info = nullptr;
                       }
                   });
    // Null after a failed load, and that result is final because the load is not tried again. The
    // IDispatch methods below therefore test the pointer on every call.
    return info;
}

// VT_UI4 keeps the full unsigned range: an id of 4000000000 reaches the page as that number and
// not as a negative one.
void PutNumber(IDispatch* target, const wchar_t* name, DWORD number)
{
    Tessel::unique_variant value;
    V_VT(value.get()) = VT_UI4;
    V_UI4(value.get()) = number;
    PutResultProperty(target, name, *value.get());
}

void PutText(IDispatch* target, const wchar_t* name, const wchar_t* text)
{
    Tessel::unique_variant value;
    V_VT(value.get()) = VT_BSTR;
    // A null text becomes an empty string, so the page reads a string property whether or not the
    // alert filled the field.
    V_BSTR(value.get()) = ::SysAllocString(text != nullptr ? text : L"");
    PutResultProperty(target, name, *value.get());
}

void PutBool(IDispatch* target, const wchar_t* name, bool flag)
{
    Tessel::unique_variant value;
    V_VT(value.get()) = VT_BOOL;
    // Automation's true is VARIANT_TRUE, which is -1 with all bits set. A plain 1 would fail the
    // comparisons with VARIANT_TRUE used elsewhere in this code.
    V_BOOL(value.get()) = flag ? VARIANT_TRUE : VARIANT_FALSE;
    PutResultProperty(target, name, *value.get());
}

// A list of `count` VARIANTs, element i made by `fill`, written as `name` and destroyed again.
template <typename Fill> void PutList(IDispatch* target, const wchar_t* name, ULONG count, Fill fill)
{
    SAFEARRAYBOUND bound = {count, 0};
    Tessel::unique_safearray array(::SafeArrayCreate(VT_VARIANT, 1, &bound));
    // Without memory for the array the property is simply not written; the caller is not told.
    if (array.get() == nullptr)
    {
        return;
    }
    for (LONG i = 0; i < static_cast<LONG>(count); ++i)
    {
        // A fresh VARIANT for each round, starting as VT_EMPTY. SafeArrayPutElement stores its own
        // copy, so this one can be destroyed at the end of the round. If `fill` leaves it
        // untouched, the list holds an empty element at that index.
        Tessel::unique_variant element;
        fill(static_cast<ULONG>(i), element.get());
        ::SafeArrayPutElement(array.get(), &i, element.get());
    }
    Tessel::unique_variant value;
    V_VT(value.get()) = VT_ARRAY | VT_VARIANT;
    // Ownership of the array moves to the VARIANT here. Without release() both holders would
    // destroy the same array.
    V_ARRAY(value.get()) = array.release();
    PutResultProperty(target, name, *value.get());
}

// Writes the two properties that tell the page how a call went. `successful` is passed apart from
// `result` because they can differ: GetAlert with nothing displayed writes result 0 with
// `successful` false. A result of 13 gives the text "Operation Failed: {13}".
void SetErrorMessage(IDispatch* target, LONG result, bool successful)
{
    PutBool(target, L"successful", successful);
    wchar_t text[260] = {};
    if (result == 0)
    {
        wcscpy(text, L"Operation Succeeded");
    }
    else
    {
        // The limit of 259 leaves the last character of the zeroed buffer alone, so the text stays
        // terminated.
        _snwprintf(text, 259, L"Operation Failed: {%ld}", static_cast<long>(result));
    }
    PutText(target, L"errorMessage", text);
}

// The id in `argument` as an unsigned 32-bit number; false when missing or not convertible.
bool ReadId(const VARIANT& argument, DWORD* id)
{
    // VariantChangeType would turn VT_EMPTY into 0, so a missing argument has to be caught first
    // or it would pass as id 0. Other types go through the conversion: the string "7" becomes 7,
    // while "abc" is refused.
    if (V_VT(&argument) == VT_EMPTY)
    {
        return false;
    }
    Tessel::unique_variant converted;
    if (FAILED(::VariantChangeType(converted.get(), const_cast<VARIANT*>(&argument), 0, VT_UI4)))
    {
        return false;
    }
    *id = V_UI4(converted.get());
    return true;
}

// The returned pointer is borrowed: no reference is added, and it is good only while the caller's
// VARIANT lives. It is null for a type other than plain VT_DISPATCH, and may be null for that type
// too, so callers test it before writing a property.
IDispatch* ResultObject(const VARIANT& vtDisp)
{
    return V_VT(&vtDisp) == VT_DISPATCH ? V_DISPATCH(&vtDisp) : nullptr;
}

// The elements of an option argument as VARIANTs: only a one-dimensional array of VARIANT with lower
// bound 0 is read; anything else is a malformed argument.
bool ReadVariantArray(const VARIANT& argument, std::deque<Tessel::unique_variant>* elements)
{
    if ((V_VT(&argument) & VT_ARRAY) == 0)
    {
        return false;
    }
    // Script hosts may pass the array itself or a pointer to it. Both forms are reduced to one
    // SAFEARRAY pointer, still owned by the argument.
    SAFEARRAY* array = (V_VT(&argument) & VT_BYREF) != 0
                           ? (V_ARRAYREF(&argument) ? *V_ARRAYREF(&argument) : nullptr)
                           : V_ARRAY(&argument);
    if (array == nullptr || ::SafeArrayGetDim(array) != 1)
    {
        return false;
    }
    VARTYPE type = VT_EMPTY;
    LONG lower = 0;
    // An array without elements has lower bound 0 and upper bound -1, so the loop below does not
    // run and the result is true with no elements added.
    LONG upper = -1;
    if (FAILED(::SafeArrayGetVartype(array, &type)) || type != VT_VARIANT ||
        FAILED(::SafeArrayGetLBound(array, 1, &lower)) || FAILED(::SafeArrayGetUBound(array, 1, &upper)) ||
        lower != 0)
    {
        return false;
    }
    for (LONG i = 0; i <= upper; ++i)
    {
        // The element is added first and then filled in place. Growing a deque at its end does not
        // move the elements already there. After a failure the elements read so far stay in the
        // list, so a caller must not use it when false is returned.
        elements->emplace_back();
        if (FAILED(::SafeArrayGetElement(array, &i, elements->back().get())))
        {
            return false;
        }
    }
    return true;
}

// Looks up a style name for one alert type under the partner customization key. A missing type id,
// key or value gives an empty string, so the lack of a customization does not fail GetAlert. The
// caller owns the returned BSTR.
BSTR CustomizedCss(const wchar_t* typeId)
{
    if (typeId == nullptr || *typeId == L'\0')
    {
        OV_LOG_TRACE(L"This alert doesn't have valid type ID");
        return ::SysAllocString(L"");
    }
    WardhallCommon::OvPartnerCustomizationBase customization;
    if (customization.Initialize(nullptr) != S_OK)
    {
        OV_LOG_FAIL(L"OvPartnerCustomizationBase::Initialize() failed.");
        return ::SysAllocString(L"");
    }
    wchar_t path[260] = {};
    // _snwprintf returns a negative number when the text does not fit. The prefix takes 7
    // characters, so a type id of 252 characters just fits into 259 and one of 253 is refused
    // rather than looked up under a shortened name.
    if (_snwprintf(path, 259, L"Alerts\\%ls", typeId) < 0)
    {
        return ::SysAllocString(L"");
    }
    // KEY_WOW64_64KEY selects the 64-bit registry view, so 32-bit and 64-bit builds look in the
    // same place.
    if (FAILED(customization.OpenKey(path, KEY_READ | KEY_WOW64_64KEY)))
    {
        OV_LOG_TRACE(L"OpenKey(%s) failed", path);
        return ::SysAllocString(L"");
    }
    wchar_t css[260] = {};
    DWORD type = REG_SZ;
    // The size is in bytes and leaves out the last character: 260 characters of 2 bytes less one
    // is 518. The buffer starts zeroed, so a value stored without its terminator still ends in
    // one.
    DWORD bytes = sizeof(css) - sizeof(wchar_t);
    if (SUCCEEDED(customization.ReadValue(L"CSSName", &type, css, &bytes, 0)) && css[0] != L'\0')
    {
        OV_LOG(OV_LOG_INFORMATION, L"This alert has customized CSS name, alert type id: %s, CSS: %s", typeId,
               css);
        return ::SysAllocString(css);
    }
    return ::SysAllocString(L"");
}

// The scriptable object behind the alert page. Calls by name go through Invoke and the type
// information to the IOvAlerts methods, which check their arguments against the alert the server
// currently displays. A refused argument is reported through plResult with S_OK, so the page sees
// a number and not a script exception.
class COvAlarmdeskDisp final : public Tessel::ComObject<Tessel::Chain<IOvAlerts, IDispatch>>
{
public:
    // Only a reference to the server is kept, so the server must outlive each object created on
    // it.
    explicit COvAlarmdeskDisp(AlertServer& server) : m_server(server) {}

    // IDispatch, from the type information.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = AlertsTypeInfo() != nullptr ? 1 : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override
    {
        if (info == nullptr)
        {
            return E_POINTER;
        }
        *info = nullptr;
        ITypeInfo* found = AlertsTypeInfo();
        if (index != 0 || found == nullptr)
        {
            return DISP_E_BADINDEX;
        }
        // The shared pointer keeps its own reference, so the caller gets an added one to release.
        found->AddRef();
        *info = found;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        ITypeInfo* info = AlertsTypeInfo();
        return info != nullptr ? ::DispGetIDsOfNames(info, names, count, ids) : E_UNEXPECTED;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argumentError) override
    {
        ITypeInfo* info = AlertsTypeInfo();
        if (info == nullptr)
        {
            return E_UNEXPECTED;
        }
        return ComBoundary(
            [&]
            {
                // DispInvoke calls through the vtable that the type information describes, so it
                // must be given the IOvAlerts pointer and not just any pointer to this object.
                return ::DispInvoke(static_cast<IOvAlerts*>(this), info, id, flags, params, result, exception,
                                    argumentError);
            });
    }

    HRESULT STDMETHODCALLTYPE GetAlert(VARIANT vtDisp, LONG* plResult) override
    {
        // With no place to put the result, the failure can only be reported as the HRESULT. The
        // other page methods start with the same test.
        if (plResult == nullptr)
        {
            return E_INVALIDARG;
        }
        return ComBoundary([&] { return GetAlertBody(vtDisp, plResult); });
    }

    // Reports the user's answer, or the running out of the time, for the displayed alert. Without
    // a result object nothing is posted, because the outcome could not be written back; otherwise
    // Action does the work and its number is also written as the error message.
    HRESULT STDMETHODCALLTYPE AlertAction(VARIANT vlAlertId, VARIANT vlActionId, VARIANT vOptionIds,
                                          VARIANT vOptionEnabledStates, VARIANT vbTimedOut, VARIANT vtDisp,
                                          LONG* plResult) override
    {
        if (plResult == nullptr)
        {
            return E_INVALIDARG;
        }
        return ComBoundary(
            [&]
            {
                OV_LOG_TRACE(L"Enter AlertAction()");
                IDispatch* target = ResultObject(vtDisp);
                if (target == nullptr)
                {
                    *plResult = kPageBadArgument;
                }
                else
                {
                    *plResult = Action(vlAlertId, vlActionId, vOptionIds, vOptionEnabledStates, vbTimedOut);
                    SetErrorMessage(target, *plResult, *plResult == 0);
                }
                OV_LOG_TRACE(L"Leave AlertAction(). ErrorCode: %d", *plResult);
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE ResizeWindow(VARIANT vlAlertId, VARIANT vlWidth, VARIANT vlHeight,
                                           VARIANT vlPreservePosition, VARIANT vtDisp,
                                           LONG* plResult) override
    {
        if (plResult == nullptr)
        {
            return E_INVALIDARG;
        }
        return ComBoundary(
            [&]
            {
                OV_LOG_TRACE(L"Enter ResizeWindow()");
                IDispatch* target = ResultObject(vtDisp);
                if (target == nullptr)
                {
                    *plResult = kPageBadArgument;
                }
                else
                {
                    *plResult = CheckAlert(vlAlertId, nullptr);
                    // The size is handed on only if the id matches the displayed alert, so a page
                    // left over from an earlier alert cannot resize the window of the current one.
                    // Width, height and position arrive at the server as the unconverted VARIANTs.
                    if (*plResult == 0)
                    {
                        *plResult = m_server.ResizeAlertWindow(vlWidth, vlHeight, vlPreservePosition);
                    }
                    SetErrorMessage(target, *plResult, *plResult == 0);
                }
                OV_LOG_TRACE(L"Leave ResizeWindow(). ErrorCode: %d", *plResult);
                return S_OK;
            });
    }

    HRESULT STDMETHODCALLTYPE LinkClicked(VARIANT vlAlertId, VARIANT vlLinkId, VARIANT vtDisp,
                                          LONG* plResult) override
    {
        if (plResult == nullptr)
        {
            return E_INVALIDARG;
        }
        return ComBoundary(
            [&]
            {
                OV_LOG_TRACE(L"Enter LinkClicked()");
                IDispatch* target = ResultObject(vtDisp);
                if (target == nullptr)
                {
                    *plResult = kPageBadArgument;
                }
                else
                {
                    DWORD alertId = 0;
                    *plResult = CheckAlert(vlAlertId, &alertId);
                    DWORD linkId = 0;
                    // Each step runs only while the result is still 0, so the first failure is the
                    // one reported: a wrong alert id hides a bad link id, and nothing is posted in
                    // either case.
                    if (*plResult == 0 && !ReadId(vlLinkId, &linkId))
                    {
                        *plResult = kPageBadArgument;
                    }
                    if (*plResult == 0 && !m_server.PostLink(alertId, linkId))
                    {
                        // Reported, not hidden: the page learns its notice went nowhere.
                        *plResult = ERROR_INVALID_WINDOW_HANDLE;
                    }
                    SetErrorMessage(target, *plResult, *plResult == 0);
                }
                OV_LOG_TRACE(L"Leave LinkClicked(). ErrorCode: %d", *plResult);
                return S_OK;
            });
    }

private:
    // Private, so other code cannot delete the object through this type or create it on the stack.
    ~COvAlarmdeskDisp() override = default;

    // 0 when `vlAlertId` names the displayed alert; 9999, 6 or 13 otherwise.
    LONG CheckAlert(const VARIANT& vlAlertId, DWORD* alertId)
    {
        DWORD id = 0;
        if (!ReadId(vlAlertId, &id))
        {
            return kPageBadArgument;
        }
        const AlertItemPtr item = m_server.CurrentItem();
        if (!item)
        {
            return kPageNoAlert;
        }
        // Guards against a page that answers late: if it was filled for alert 4 and alert 5 is now
        // displayed, its calls are refused instead of acting on alert 5.
        if (item->dwAlertID != id)
        {
            return kPageOtherAlert;
        }
        // ResizeWindow passes null because it needs only the check, not the converted id.
        if (alertId != nullptr)
        {
            *alertId = id;
        }
        return 0;
    }

    // Copies the displayed alert into properties of the page's object, one property at a time, and
    // writes `successful` and `errorMessage` last. Individual writes are not checked, so
    // `successful` says that an alert was there, not that each property was accepted.
    HRESULT GetAlertBody(const VARIANT& vtDisp, LONG* plResult)
    {
        OV_LOG_TRACE(L"Enter GetAlert()");
        // Takes a reference of its own, so the object stays alive through the many calls into it
        // below.
        Microsoft::WRL::ComPtr<IDispatch> target(ResultObject(vtDisp));
        if (!target)
        {
            *plResult = kPageBadArgument;
            OV_LOG_TRACE(L"Leave GetAlert(). ErrorCode: %d", *plResult);
            return S_OK;
        }
        const AlertItemPtr item = m_server.CurrentItem();
        *plResult = 0;
        // Having nothing to display is not an error: the result stays 0, and the page tells the
        // case apart by `successful` being false and by the absence of the alert properties.
        if (!item || item->pAlertInfo == nullptr)
        {
            SetErrorMessage(target.Get(), 0, false);
            OV_LOG_TRACE(L"Leave GetAlert(). ErrorCode: %d", *plResult);
            return S_OK;
        }
        // Refers into the item and copies nothing, so `item` must stay in scope for as long as
        // `info` is used.
        const tagOVVIREL_ALERT_INFO& info = *item->pAlertInfo;
        IDispatch* t = target.Get();
        PutNumber(t, L"AlertId", item->dwAlertID);
        PutNumber(t, L"Priority", info.dwPriority);
        PutNumber(t, L"Status", info.dwStatus);
        PutText(t, L"Title", info.pwszTitle);
        PutText(t, L"DetailsContent", info.pwszDetailsContent);
        PutText(t, L"DefaultContent", info.pwszDefaultContent);
        // A count without an array is treated as no options. The three lists are then still
        // written, but empty, and pOptions is not touched.
        const ULONG options = info.dwOptionCount != 0 && info.pOptions != nullptr ? info.dwOptionCount : 0;
        // The three option lists run in parallel: index i means the same option in each. An option
        // without display text therefore leaves an empty element instead of being skipped, which
        // would shift the later texts against their ids.
        PutList(t, L"OptionTexts", options,
                [&](ULONG i, VARIANT* v)
                {
                    if (info.pOptions[i].pwszDisplay != nullptr)
                    {
                        V_VT(v) = VT_BSTR;
                        V_BSTR(v) = ::SysAllocString(info.pOptions[i].pwszDisplay);
                    }
                });
        PutList(t, L"OptionIds", options,
                [&](ULONG i, VARIANT* v)
                {
                    V_VT(v) = VT_UI4;
                    V_UI4(v) = info.pOptions[i].dwID;
                });
        PutList(t, L"OptionEnabledValues", options,
                [&](ULONG i, VARIANT* v)
                {
                    V_VT(v) = VT_I4;
                    V_I4(v) = info.pOptions[i].bSelected;
                });
        PutText(t, L"RecommendedText", info.pwszRecommendedText);
        const ULONG actions = info.dwActionCount != 0 && info.pActions != nullptr ? info.dwActionCount : 0;
        PutList(t, L"ActionNames", actions,
                [&](ULONG i, VARIANT* v)
                {
                    if (info.pActions[i].pwszDisplay != nullptr)
                    {
                        V_VT(v) = VT_BSTR;
                        V_BSTR(v) = ::SysAllocString(info.pActions[i].pwszDisplay);
                    }
                });
        PutList(t, L"ActionIds", actions,
                [&](ULONG i, VARIANT* v)
                {
                    V_VT(v) = VT_UI4;
                    V_UI4(v) = info.pActions[i].dwID;
                });
        // Runs parallel to ActionNames and ActionIds. With action ids 1, 2, 3 and default id 2 the
        // page gets false, true, false; if no id matches, the whole list is false.
        PutList(t, L"DefaultActionStates", actions,
                [&](ULONG i, VARIANT* v)
                {
                    V_VT(v) = VT_BOOL;
                    V_BOOL(v) =
                        info.pActions[i].dwID == info.dwDefaultActionID ? VARIANT_TRUE : VARIANT_FALSE;
                });
        PutText(t, L"DetailLinkText", info.pwszDetailLinkText);
        PutNumber(t, L"DetailLinkType", info.dwDetailLinkType);
        PutText(t, L"DetailLinkContext", info.pwszDetailLinkContext);
        PutNumber(t, L"Timeout", item->dwTimeOut);
        {
            Tessel::unique_variant css;
            V_VT(css.get()) = VT_BSTR;
            // The VARIANT takes over the string returned by CustomizedCss and frees it at the end
            // of this block.
            V_BSTR(css.get()) = CustomizedCss(info.pwszTypeID);
            PutResultProperty(t, L"CSSName", *css.get());
        }
        SetErrorMessage(t, 0, true);
        OV_LOG_TRACE(L"Leave GetAlert(). ErrorCode: %d", *plResult);
        return S_OK;
    }

    // Checks the page's answer, packs it into a callback record and posts the close. The record is
    // posted only after the last option has been converted, so a malformed argument leaves the
    // alert open and the page can answer again.
    LONG Action(const VARIANT& vlAlertId, const VARIANT& vlActionId, const VARIANT& vOptionIds,
                const VARIANT& vOptionEnabledStates, const VARIANT& vbTimedOut)
    {
        DWORD alertId = 0;
        const LONG checked = CheckAlert(vlAlertId, &alertId);
        if (checked != 0)
        {
            return checked;
        }
        // No conversion is tried here, unlike for the ids: a number 1 or a missing argument is
        // refused, so a timeout cannot be reported by accident.
        if (V_VT(&vbTimedOut) != VT_BOOL)
        {
            return kPageBadArgument;
        }
        AlertServer& module = m_server;
        // A timeout carries no choice, so the action id and the options are not even looked at,
        // and the close is posted without a record.
        if (V_BOOL(&vbTimedOut) == VARIANT_TRUE)
        {
            return module.PostClose(alertId, kReasonTimedOut) ? 0 : ERROR_INVALID_WINDOW_HANDLE;
        }
        DWORD actionId = 0;
        if (!ReadId(vlActionId, &actionId))
        {
            return kPageBadArgument;
        }
        unique_callback_record record(
            static_cast<tagOVVIREL_CALLBACK*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_CALLBACK))));
        if (!record)
        {
            return kPageNoMemory;
        }
        *record = {};
        record->eCallbackType = VIREL_ALERT_CLOSED;
        auto* result =
            static_cast<tagOVVIREL_ALERT_RESULT*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_RESULT)));
        if (result == nullptr)
        {
            return kPageNoMemory;
        }
        *result = {};
        result->dwReason = kReasonAction;
        result->dwSelectedActionID = actionId;
        // Attached before the options are read, so that the returns below leave the result
        // reachable through the record and not only through a raw pointer.
        record->Info.pAlertResult = result;
        // Options are optional, but only as a pair: if either argument is missing, the other is
        // ignored and the action is posted with no options.
        if (V_VT(&vOptionIds) != VT_EMPTY && V_VT(&vOptionEnabledStates) != VT_EMPTY)
        {
            std::deque<Tessel::unique_variant> ids;
            std::deque<Tessel::unique_variant> states;
            if (!ReadVariantArray(vOptionIds, &ids) || !ReadVariantArray(vOptionEnabledStates, &states))
            {
                return kPageBadArgument;
            }
            // Ids and states are paired by index and the surplus of the longer list is dropped:
            // three ids with two states give two options.
            const size_t count = std::min(ids.size(), states.size());
            // With no pairs there is no allocation, and the zeroed result keeps a null array with
            // a count of 0.
            if (count != 0)
            {
                result->pOptions = static_cast<tagOVVIREL_ALERT_OPTION*>(
                    ::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_OPTION) * count));
                if (result->pOptions == nullptr)
                {
                    return kPageNoMemory;
                }
                result->dwOptionCount = static_cast<DWORD>(count);
                for (size_t i = 0; i < count; ++i)
                {
                    result->pOptions[i] = {};
                    Tessel::unique_variant id;
                    Tessel::unique_variant state;
                    // One element that cannot be converted refuses the whole answer. An id given
                    // as the string "3" with a state of 1 becomes dwID 3 and, by way of
                    // VARIANT_TRUE, bSelected 1.
                    if (FAILED(::VariantChangeType(id.get(), ids[i].get(), 0, VT_UI4)) ||
                        FAILED(::VariantChangeType(state.get(), states[i].get(), 0, VT_BOOL)))
                    {
                        return kPageBadArgument;
                    }
                    result->pOptions[i].dwID = V_UI4(id.get());
                    result->pOptions[i].bSelected = V_BOOL(state.get()) == VARIANT_TRUE ? 1 : 0;
                }
            }
        }
        // The record is handed over with the close, so it must not be used after this call.
        if (!module.PostClose(alertId, kReasonAction, std::move(record)))
        {
            // The page must learn that its answer went nowhere.
            return ERROR_INVALID_WINDOW_HANDLE;
        }
        return 0;
    }

    AlertServer& m_server;
};

} // namespace

// Sets one property by name through late binding: the name is turned into a DISPID, then the value
// is put. A null argument, an unknown name or a refused put is passed over in silence. `value`
// stays the caller's to clear.
void PutResultProperty(IDispatch* target, const wchar_t* name, VARIANT& value)
{
    if (target == nullptr || name == nullptr)
    {
        return;
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (FAILED(target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)))
    {
        return;
    }
    // Automation expects the new value of a property put to be a named argument with this special
    // id; without it many objects reject the call.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    const VARTYPE type = V_VT(&value);
    // Objects, arrays and by-reference values are first offered as a reference put. If the target
    // refuses, the plain put below is tried. Lists from PutList take this route, while numbers,
    // texts and flags go straight to the plain put.
    if (type == VT_DISPATCH || type == VT_UNKNOWN || (type & (VT_ARRAY | VT_BYREF)) != 0)
    {
        if (SUCCEEDED(target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUTREF, &params,
                                     nullptr, nullptr, nullptr)))
        {
            return;
        }
    }
    target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                   nullptr);
}

// The way to obtain the page object from outside, since its class is local to this source. `out`
// receives the interface asked for by `iid`.
HRESULT CreateAlertPageObject(AlertServer& server, REFIID iid, void** out)
{
    return Tessel::MakeComObjectFor<COvAlarmdeskDisp>(iid, out, server);
}

} // namespace Alarmdesk
