// CAlarmdeskAutomation, the object behind CoAlarmdeskAutomation: it keeps nothing of its own; the queue
// callback, the queue and the displayed alert are the module's. Every method first checks who calls, and
// writes what it read onto the caller's result object as named properties.
#include "alertserver/AlarmdeskAutomation.h"
#include "alertserver/AlarmdeskModule.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"

#include <mutex>
#include <optional>
#include <vector>

namespace Alarmdesk
{

namespace
{

// Goes into the caller's result, not into the HRESULT: the target was not an object, or an
// argument of RemoveAlert was missing or did not convert.
constexpr DWORD kBadArgument = 9999;
constexpr DWORD kNoMatch = 13;
constexpr LCID kPropertyLocale = 0x400;

// Both name tables follow the slot order in which makeAlertVariants fills its values: slot 1, for
// instance, is the alert's number in either table. Reordering one of the three alone puts values
// under the wrong names.
const wchar_t* const kQueuedNames[kAlertValueCount] = {
    L"QueuedAlertTypeIDs", L"QueuedAlertInternalIDs", L"QueuedAlertTitles",     L"QueuedAlertDescs",
    L"QueuedAlertDetails", L"QueuedAlertActionIDs",   L"QueuedAlertActionTexts"};
const wchar_t* const kDisplayedNames[kAlertValueCount] = {
    L"alertTypeID", L"alertInternalID", L"alertTitle",      L"alertDesc",
    L"alertDetail", L"alertActionIDs",  L"alertActionTexts"};

// Seven VARIANTs cleared together.
struct AlertValues
{
    // Every slot must be a valid empty VARIANT from the start, because the destructor clears all
    // seven, also those that an early return left unfilled.
    AlertValues()
    {
        for (VARIANT& value : values)
        {
            ::VariantInit(&value);
        }
    }
    ~AlertValues()
    {
        for (VARIANT& value : values)
        {
            ::VariantClear(&value);
        }
    }
    // A copy would share the strings and arrays of the original, and both destructors would free
    // them.
    AlertValues(const AlertValues&) = delete;
    AlertValues& operator=(const AlertValues&) = delete;
    VARIANT values[kAlertValueCount];
};

// Overwrites the slot without clearing it, so it must own nothing yet. The slot stays valid to
// clear whatever the outcome: a null text, like a failed allocation, leaves a VT_BSTR with a null
// pointer, but only the latter returns an error.
HRESULT SetBstr(VARIANT& value, const wchar_t* text)
{
    value.vt = VT_BSTR;
    value.bstrVal = nullptr;
    if (text == nullptr)
    {
        return S_OK;
    }
    value.bstrVal = ::SysAllocString(text);
    return value.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A list of `count` VARIANTs (lower bound 0) as the value `out`.
HRESULT MakeList(const std::vector<VARIANT*>& elements, VARIANT& out)
{
    // The holder destroys the array, with the elements put so far, on an early return. No elements
    // still give an array, one of length 0, so a reader gets an empty list and not a missing
    // value.
    Tessel::unique_safearray list(
        ::SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(elements.size())));
    if (list.get() == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < elements.size(); ++i)
    {
        LONG index = static_cast<LONG>(i);
        // Copies the element, its string or nested array included. The caller therefore still owns
        // the elements and has to clear them itself.
        const HRESULT hr = ::SafeArrayPutElement(list.get(), &index, elements[i]);
        if (FAILED(hr))
        {
            return hr;
        }
    }
    out.vt = VT_ARRAY | VT_VARIANT;
    out.parray = list.release();
    return S_OK;
}

// Writes one named property onto the caller's object; a name it does not know is skipped. Lists go by
// reference first, as a script object expects them.
void PutProperty(IDispatch* target, const wchar_t* name, VARIANT& value)
{
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    if (FAILED(target->GetIDsOfNames(IID_NULL, names, 1, kPropertyLocale, &id)))
    {
        return;
    }
    // A property put passes its new value as a named argument with this id; params carries exactly
    // one argument, and that one is named.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&value, &named, 1, 1};
    // Starts as a failure so that a value that is no array goes straight to the plain put below;
    // an array gets there only when the put by reference was refused.
    HRESULT hr = E_FAIL;
    if ((value.vt & VT_ARRAY) != 0)
    {
        hr = target->Invoke(id, IID_NULL, kPropertyLocale, DISPATCH_PROPERTYPUTREF, &params, nullptr, nullptr,
                            nullptr);
    }
    if (FAILED(hr))
    {
        hr = target->Invoke(id, IID_NULL, kPropertyLocale, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                            nullptr);
    }
    if (FAILED(hr))
    {
        // Only logged: the remaining properties are still written, and the method that called
        // reports 0 all the same.
        OV_LOG(OV_LOG_WARNING, L"The property %s could not be written (%x)", name, static_cast<unsigned>(hr));
    }
}

// The type information of IAlarmdeskAutomation, from the registered type library (loaded once).
HRESULT AutomationTypeInfo(ITypeInfo** info)
{
    // The first call decides for the life of the process: a failed load is remembered too, and
    // later calls return the same error without another attempt.
    static std::once_flag loaded;
    static ITypeInfo* s_info = nullptr; // kept for the life of the process
    static HRESULT s_result = E_FAIL;
    std::call_once(loaded,
                   []
                   {
                       Microsoft::WRL::ComPtr<ITypeLib> library;
                       s_result = ::LoadRegTypeLib(LIBID_OvAlertLib, 1, 0, 0, library.GetAddressOf());
                       if (SUCCEEDED(s_result))
                       {
                           s_result = library->GetTypeInfoOfGuid(IID_IAlarmdeskAutomation, &s_info);
                       }
                   });
    if (FAILED(s_result))
    {
        return s_result;
    }
    // The static pointer keeps its own reference; each caller gets one more, which it must
    // release.
    s_info->AddRef();
    *info = s_info;
    return S_OK;
}

// A call by name arrives at Invoke, which dispatches through the type information to the same four
// methods that a direct interface call reaches, so both ways pass through Checked. Two results go
// back: the HRESULT tells whether the call was allowed and ran, and the LONG carries the status of
// the work itself.
class CAlarmdeskAutomation final : public Tessel::ComObject<Tessel::Chain<IAlarmdeskAutomation, IDispatch>>
{
public:
    // `serves`: an object handed to a client, which keeps the server running while it lives.
    CAlarmdeskAutomation(AlertServer& server, std::shared_ptr<AutomationCallerCheck> check, bool serves)
        : m_server(server), m_check(std::move(check))
    {
        if (serves)
        {
            m_serverLock.emplace(m_server.Server());
        }
    }

    // IDispatch through the type library.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override
    {
        if (info == nullptr)
        {
            return E_POINTER;
        }
        *info = nullptr;
        // GetTypeInfoCount reports one type information, so 0 is the only valid index; for any
        // other the output stays null.
        return index != 0 ? DISP_E_BADINDEX : AutomationTypeInfo(info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        Microsoft::WRL::ComPtr<ITypeInfo> info;
        const HRESULT hr = AutomationTypeInfo(info.GetAddressOf());
        return FAILED(hr) ? hr : ::DispGetIDsOfNames(info.Get(), names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID member, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argError) override
    {
        Microsoft::WRL::ComPtr<ITypeInfo> info;
        const HRESULT hr = AutomationTypeInfo(info.GetAddressOf());
        return FAILED(hr) ? hr
                          : ::DispInvoke(static_cast<IAlarmdeskAutomation*>(this), info.Get(), member, flags,
                                         params, result, exception, argError);
    }

    HRESULT STDMETHODCALLTYPE SetAlertQueueCallback(IDispatch* callback, LONG* result) override
    {
        OV_LOG_TRACE(L"Enter SetAlertQueueCallback()");
        return Checked(result,
                       [&]
                       {
                           m_server.SetQueueCallback(callback);
                           *result = 0;
                       });
    }

    HRESULT STDMETHODCALLTYPE GetQueuedAlerts(VARIANT target, LONG* result) override
    {
        OV_LOG_TRACE(L"Enter GetQueuedAlerts()");
        return Checked(result,
                       [&]
                       {
                           *result = static_cast<LONG>(QueuedAlerts(target));
                           if (*result != 0)
                           {
                               OV_LOG_TRACE(L"Leave GetQueuedAlerts(). ErrorCode: %d", *result);
                           }
                       });
    }

    HRESULT STDMETHODCALLTYPE GetDisplayedAlert(VARIANT target, LONG* result) override
    {
        OV_LOG_TRACE(L"Enter GetDisplayedAlert()");
        return Checked(result,
                       [&]
                       {
                           *result = static_cast<LONG>(DisplayedAlert(target));
                           if (*result != 0)
                           {
                               OV_LOG_TRACE(L"Leave GetDisplayedAlert(). ErrorCode: %d", *result);
                           }
                       });
    }

    HRESULT STDMETHODCALLTYPE RemoveAlert(VARIANT alertId, VARIANT useDefault, VARIANT actionId,
                                          LONG* result) override
    {
        OV_LOG_TRACE(L"Enter RemoveAlert()");
        return Checked(result,
                       [&]
                       {
                           *result = static_cast<LONG>(Remove(alertId, useDefault, actionId));
                           OV_LOG_TRACE(L"Leave RemoveAlert()");
                       });
    }

private:
    // The caller check, then the work; exceptions become codes at this boundary.
    template <typename Work> HRESULT Checked(LONG* result, Work work)
    {
        if (result == nullptr)
        {
            return E_INVALIDARG;
        }
        return ComBoundary(
            [&]() -> HRESULT
            {
                // A check given at creation takes precedence; without one the server's own is
                // used, looked up again at each call.
                AutomationCallerCheck* check = m_check ? m_check.get() : &m_server.CallerCheck();
                // Has to run on the thread that serves this call and before the work: the default
                // check impersonates the client of the call in progress.
                const HRESULT allowed = check->CheckCaller();
                if (FAILED(allowed))
                {
                    OV_LOG_FAIL(L"An automation caller without the rights was refused (%x)",
                                static_cast<unsigned>(allowed));
                    return E_ACCESSDENIED;
                }
                // A failure of the work itself is in the caller's LONG by now, so the HRESULT is
                // S_OK even when that LONG is not 0.
                work();
                return S_OK;
            });
    }

    // Accepts a plain VT_DISPATCH only; an object passed by reference has another vt and counts as
    // no target. The pointer is borrowed from the caller's VARIANT, without a reference of its
    // own, and is good for the duration of the call.
    static IDispatch* TargetOf(const VARIANT& target)
    {
        return target.vt == VT_DISPATCH ? target.pdispVal : nullptr;
    }

    DWORD QueuedAlerts(const VARIANT& target)
    {
        IDispatch* object = TargetOf(target);
        if (object == nullptr)
        {
            return kBadArgument;
        }
        // The n-th element of every list belongs to the n-th queued alert, front first.
        const std::vector<AlertItemPtr> queued = m_server.QueuedItems();
        // Sized once and never grown, because the columns keep pointers into these elements until
        // the lists are made.
        std::vector<AlertValues> perAlert(queued.size());
        std::vector<VARIANT*> columns[kAlertValueCount];
        for (size_t n = 0; n < queued.size(); ++n)
        {
            // One alert that cannot be converted ends the whole read. Nothing has been written by
            // then, so the caller's object does not get lists of different lengths.
            const DWORD status = makeAlertVariants(queued[n].get(), perAlert[n].values);
            if (status != 0)
            {
                return status;
            }
            for (size_t i = 0; i < kAlertValueCount; ++i)
            {
                // Turns rows into columns. With alerts 7 and 9 queued, columns[1] points at the
                // two numbers and QueuedAlertInternalIDs becomes [7, 9]. For the two action slots
                // each element is itself a list, that of one alert.
                columns[i].push_back(&perAlert[n].values[i]);
            }
        }
        // All seven lists are made before the first is written, so running out of memory leaves
        // the caller's object untouched. An empty queue writes seven empty lists and returns 0.
        AlertValues lists;
        for (size_t i = 0; i < kAlertValueCount; ++i)
        {
            if (FAILED(MakeList(columns[i], lists.values[i])))
            {
                return ERROR_OUTOFMEMORY;
            }
        }
        for (size_t i = 0; i < kAlertValueCount; ++i)
        {
            PutProperty(object, kQueuedNames[i], lists.values[i]);
        }
        return 0;
    }

    DWORD DisplayedAlert(const VARIANT& target)
    {
        IDispatch* object = TargetOf(target);
        if (object == nullptr)
        {
            return kBadArgument;
        }
        AlertItemPtr displayed;
        const DWORD status = m_server.DisplayedItem(&displayed);
        if (status != 0)
        {
            return status; // the show step did not end in time: nothing is read
        }
        // With no alert displayed these stay VT_EMPTY and are written anyway, so an object used
        // for an earlier read does not keep the values of an alert that is gone.
        AlertValues values;
        if (displayed)
        {
            const DWORD made = makeAlertVariants(displayed.get(), values.values);
            if (made != 0)
            {
                return made;
            }
        }
        Tessel::unique_variant available;
        // Availability goes out as a 16-bit integer, -1 for an alert and 0 for none, not as a
        // VT_BOOL.
        available->vt = VT_I2;
        available->iVal = displayed ? -1 : 0;
        PutProperty(object, L"alertAvailable", *available.get());
        for (size_t i = 0; i < kAlertValueCount; ++i)
        {
            PutProperty(object, kDisplayedNames[i], values.values[i]);
        }
        return 0;
    }

    // A copy of `source` converted to `type`; false when it is missing or does not convert.
    static bool Read(const VARIANT& source, VARTYPE type, VARIANT* out)
    {
        if (source.vt == VT_EMPTY)
        {
            return false;
        }
        Tessel::unique_variant copy;
        // A script variable may arrive as a reference to another VARIANT, so the reference is
        // followed first and emptiness tested again on what it held. Without the second test an
        // unset variable would convert to 0 and pass for a real number.
        return SUCCEEDED(::VariantCopyInd(copy.get(), const_cast<VARIANT*>(&source))) &&
               copy->vt != VT_EMPTY && SUCCEEDED(::VariantChangeType(out, copy.get(), 0, type));
    }

    DWORD Remove(const VARIANT& alertId, const VARIANT& useDefault, const VARIANT& actionId)
    {
        Tessel::unique_variant id;
        Tessel::unique_variant byDefault;
        Tessel::unique_variant action;
        // Values are converted, not matched by type: the string "42" is taken as alert 42, while
        // "abc" or -1 does not fit an unsigned number and gives kBadArgument.
        if (!Read(alertId, VT_UI4, id.get()) || !Read(useDefault, VT_BOOL, byDefault.get()))
        {
            return kBadArgument;
        }
        const bool defaultAction = byDefault->boolVal == VARIANT_TRUE;
        // The action is needed, and read, only when the default is not asked for; a caller that
        // wants the default may leave it out, and 0 is passed on in its place.
        if (!defaultAction && !Read(actionId, VT_UI4, action.get()))
        {
            return kBadArgument;
        }
        return m_server.RemoveForAutomation(id->ulVal, defaultAction, defaultAction ? 0 : action->ulVal);
    }

    AlertServer& m_server;
    // Null for objects made through CreateAlarmdeskAutomation; Checked then falls back on the
    // server's check.
    std::shared_ptr<AutomationCallerCheck> m_check;
    std::optional<Tessel::ComServerLock> m_serverLock;
};

// Lets no caller act.
class RefuseEveryCaller final : public AutomationCallerCheck
{
public:
    HRESULT CheckCaller() override { return E_ACCESSDENIED; }
};

} // namespace

// Takes the identity of the caller from the COM call in progress and accepts only SYSTEM or an
// enabled member of Administrators. Any step that fails on the way ends in a refusal, except the
// user lookup, after which the group test still decides.
HRESULT AutomationCallerCheck::CheckCaller()
{
    // Where the platform gives no call context (Wine has none), the caller is unknown: refused.
    const HRESULT hr = ::CoImpersonateClient();
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"The automation caller could not be impersonated (%x)", static_cast<unsigned>(hr));
        return E_ACCESSDENIED;
    }
    Tessel::unique_handle token;
    // TRUE opens the token with the rights of the process, since the impersonated client may not
    // be allowed to open it. The result is kept and tested only after the revert, so the thread
    // returns to the server's identity on failure too.
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, token.put());
    ::CoRevertToSelf();
    if (!opened)
    {
        return E_ACCESSDENIED;
    }
    BYTE systemSid[SECURITY_MAX_SID_SIZE] = {};
    BYTE adminsSid[SECURITY_MAX_SID_SIZE] = {};
    DWORD systemSize = sizeof(systemSid);
    DWORD adminsSize = sizeof(adminsSid);
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize) ||
        !::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &adminsSize))
    {
        return E_ACCESSDENIED;
    }
    // The token's user is SYSTEM, or its Administrators membership is enabled (not deny-only).
    BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
    // The buffer holds the TOKEN_USER and, behind it, the SID it points to; it is sized for the
    // largest SID, so no first call to ask for the length is needed.
    DWORD size = 0;
    if (::GetTokenInformation(token.get(), TokenUser, userBuffer, sizeof(userBuffer), &size) &&
        ::EqualSid(reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid, systemSid))
    {
        return S_OK;
    }
    BOOL member = FALSE;
    // This call wants an impersonation token, which the token taken from the thread is.
    if (::CheckTokenMembership(token.get(), adminsSid, &member) && member)
    {
        return S_OK;
    }
    return E_ACCESSDENIED;
}

// Fills the seven slots from one alert. The values are built in a local set and handed over only
// when all succeeded, so on failure the caller's slots are unchanged. They are overwritten without
// being cleared: pass empty ones, and clear them afterwards.
DWORD makeAlertVariants(const ALERT_MGR_ITEM* item, VARIANT (&values)[kAlertValueCount])
{
    if (item == nullptr || item->pAlertInfo == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const tagOVVIREL_ALERT_INFO& info = *item->pAlertInfo;
    AlertValues made;
    VARIANT* v = made.values;
    HRESULT hr = SetBstr(v[0], info.pwszTypeID);
    v[1].vt = VT_UI4;
    v[1].ulVal = item->dwAlertID;
    if (SUCCEEDED(hr))
    {
        hr = SetBstr(v[2], info.pwszTitle);
    }
    if (SUCCEEDED(hr))
    {
        hr = SetBstr(v[3], info.pwszDefaultContent);
    }
    if (SUCCEEDED(hr))
    {
        hr = SetBstr(v[4], info.pwszDetailsContent);
    }
    // A count without an array is taken as no actions, which gives two empty lists.
    const DWORD actions = info.pActions != nullptr ? info.dwActionCount : 0;
    // Both vectors get their full size here because idList and textList keep pointers to their
    // elements.
    std::vector<VARIANT> idValues(actions);
    std::vector<VARIANT> textValues(actions);
    std::vector<VARIANT*> idList;
    std::vector<VARIANT*> textList;
    for (DWORD i = 0; i < actions; ++i)
    {
        ::VariantInit(&idValues[i]);
        ::VariantInit(&textValues[i]);
        idValues[i].vt = VT_UI4;
        idValues[i].ulVal = info.pActions[i].dwID;
        idList.push_back(&idValues[i]);
        textList.push_back(&textValues[i]);
    }
    // An action without text gives an empty element.
    for (DWORD i = 0; i < actions && SUCCEEDED(hr); ++i)
    {
        // The element stays in place as VT_EMPTY so that ids and texts keep the same index:
        // actions 1 "Open" and 2 without text give [1, 2] and ["Open", empty].
        if (info.pActions[i].pwszDisplay != nullptr)
        {
            hr = SetBstr(textValues[i], info.pActions[i].pwszDisplay);
        }
    }
    if (SUCCEEDED(hr))
    {
        hr = MakeList(idList, v[5]);
    }
    if (SUCCEEDED(hr))
    {
        hr = MakeList(textList, v[6]);
    }
    // Needed on success as well, since the list holds copies of the strings. The ids are plain
    // numbers and own nothing to free.
    for (VARIANT& text : textValues)
    {
        ::VariantClear(&text);
    }
    if (FAILED(hr))
    {
        return ERROR_OUTOFMEMORY;
    }
    for (size_t i = 0; i < kAlertValueCount; ++i)
    {
        // Moves the slot bit by bit. The source is then reset with VariantInit, which frees
        // nothing; otherwise the destructor of made would free the strings and arrays the caller
        // now owns.
        values[i] = made.values[i];
        ::VariantInit(&made.values[i]);
    }
    return 0;
}

// Makes an object that holds a server lock for as long as it lives. A null check selects the
// server's own.
HRESULT CreateAlarmdeskAutomationWith(AlertServer& server, std::shared_ptr<AutomationCallerCheck> check,
                                      REFIID iid, void** out)
{
    return Tessel::MakeComObjectFor<CAlarmdeskAutomation>(iid, out, server, std::move(check), true);
}

// This object takes no server lock, so it does not keep the server running by itself. Its four
// alert methods refuse everyone; the type information calls still answer, as they do not go
// through Checked.
HRESULT CreateAlarmdeskAutomationKeeper(AlertServer& server, IUnknown** out)
{
    return Tessel::MakeComObjectFor<CAlarmdeskAutomation>(IID_IUnknown, reinterpret_cast<void**>(out), server,
                                                          std::make_shared<RefuseEveryCaller>(), false);
}

HRESULT CreateAlarmdeskAutomation(AlertServer& server, IUnknown* outer, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // Tested after the output is set to null, so a refused aggregation never leaves the caller
    // with a stale pointer.
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    return CreateAlarmdeskAutomationWith(server, nullptr, iid, out);
}

} // namespace Alarmdesk
