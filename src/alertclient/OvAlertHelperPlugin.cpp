// The alert plug-in's part of the per-call alert object.
#include "alertclient/OvAlertHelper.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"

#include <cstdlib>
#include <cwchar>
#include <vector>

namespace Beaconry
{

namespace
{

// Type ids reach the plug-in, which keeps per-type data under registry keys named by them.
bool UsableTypeId(const wchar_t* typeId)
{
    // A null or empty id passes this test, so callers that need an id check for that themselves.
    // IsAlertHidden and GetAlertWidth do not, and hand such an id on to the plug-in's export.
    if (typeId && *typeId && !Platform::IsSafeRegistryId(typeId))
    {
        OV_LOG_FAIL(L"Refused alert type id that cannot name a registry key");
        return false;
    }
    return true;
}

// The reset comes first because the writes after it replace the type and the pointer without
// freeing what they held. Null text becomes an empty BSTR, so a plug-in export gets a string
// variant either way.
void SetBstr(Tessel::unique_variant& v, const wchar_t* text)
{
    v.reset();
    V_VT(v.get()) = VT_BSTR;
    V_BSTR(v.get()) = ::SysAllocString(text ? text : L"");
}

// Copied array elements, cleared together.
struct VariantList
{
    // Copying is deleted because two lists holding the same VARIANTs would each clear them,
    // freeing the same strings twice.
    VariantList() = default;
    VariantList(const VariantList&) = delete;
    VariantList& operator=(const VariantList&) = delete;
    // VARIANT is a plain C struct, so the vector alone would drop the elements without releasing
    // the strings or objects they hold.
    ~VariantList()
    {
        for (VARIANT& v : items)
        {
            ::VariantClear(&v);
        }
    }
    std::vector<VARIANT> items;
};

// The elements of a one-dimensional VARIANT array; throws for any other element type.
void CopyVariantArray(const VARIANT& array, VariantList& out)
{
    // The type must match exactly. An array of plain longs (VT_ARRAY | VT_I4) gets through the
    // VT_ARRAY bit test in MergeAlertOptions and is turned away here by the exception.
    if (V_VT(&array) != (VT_ARRAY | VT_VARIANT) || !V_ARRAY(&array))
    {
        throw AlertOptionsFormatError(DISP_E_TYPEMISMATCH);
    }
    SAFEARRAY* sa = V_ARRAY(&array);
    LONG lower = 0;
    LONG upper = -1;
    if (::SafeArrayGetDim(sa) != 1 || FAILED(::SafeArrayGetLBound(sa, 1, &lower)) ||
        FAILED(::SafeArrayGetUBound(sa, 1, &upper)))
    {
        throw AlertOptionsFormatError(DISP_E_BADINDEX);
    }
    // The upper bound is inclusive and the lower one need not be 0: bounds 1 to 3 give three
    // items, stored in the list at 0 to 2. An empty array has its upper bound one below the lower,
    // so the loop does not run and the list stays empty.
    for (LONG i = lower; i <= upper; ++i)
    {
        VARIANT element;
        ::VariantInit(&element);
        // SafeArrayGetElement makes a copy of the element, strings included, so the list owns what
        // it holds independently of the plug-in's array.
        const HRESULT hr = ::SafeArrayGetElement(sa, &i, &element);
        if (FAILED(hr))
        {
            throw AlertOptionsFormatError(hr);
        }
        out.items.push_back(element);
    }
}

} // namespace

void FreeAlertOptionCopy(DWORD count, tagOVVIREL_ALERT_OPTION* options)
{
    if (!options)
    {
        return;
    }
    // The count must be the one the array was allocated with. Entries without text hold null,
    // which free accepts, so a partly filled copy can be released too.
    for (DWORD i = 0; i < count; ++i)
    {
        std::free(options[i].pwszDisplay);
    }
    std::free(options);
}

DWORD CAlertHelper::InitializePlugin(const wchar_t* pluginId)
{
    if (!pluginId || !*pluginId)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD status = m_plugin.Initialize(pluginId);
    if (status != 0)
    {
        OV_LOG_FAIL(L"Failed to initialize plugin DLL. ErrorCode: %d", static_cast<int>(status));
        // Clears the flag left by an earlier successful call, since the other methods test it
        // before they use the export pointers in m_plugin.
        m_pluginLoaded = false;
        return status;
    }
    m_pluginLoaded = true;
    return 0;
}

DWORD CAlertHelper::IsAlertHidden(const wchar_t* typeId, int* useCode, DWORD* code)
{
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The alert plugin is not loaded");
        return 0;
    }
    // With the export absent or the id refused, the alert counts as not hidden, and neither out
    // parameter is written.
    if (!m_plugin.m_pfnIsAlertHidden || !UsableTypeId(typeId))
    {
        return 0;
    }
    return static_cast<DWORD>(m_plugin.m_pfnIsAlertHidden(typeId, useCode, code));
}

DWORD CAlertHelper::IsAlertVisible(const wchar_t* typeId, DWORD optionCount,
                                   const tagOVVIREL_ALERT_OPTION* options, BOOL* notVisible)
{
    // Written before the first return, so a caller that passes the pointer reads FALSE on each
    // path where the plug-in is not asked.
    if (notVisible)
    {
        *notVisible = FALSE;
    }
    if (optionCount == 0 || !options)
    {
        return 0;
    }
    bool hasVisibilityOption = false;
    for (DWORD i = 0; i < optionCount; ++i)
    {
        hasVisibilityOption = hasVisibilityOption || options[i].dwID == 0;
    }
    if (!hasVisibilityOption)
    {
        return 0;
    }
    // From here on the result is 1 whatever the plug-in says, because it only reports that the
    // option exists. Without a loaded plug-in the alert therefore counts as visible.
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The alert plugin is not loaded");
    }
    else if (typeId && *typeId && m_plugin.m_pfnIsAlertVisible && UsableTypeId(typeId) && notVisible)
    {
        // The export takes the id as a variant and answers "visible", so its answer is inverted
        // for the out parameter.
        Tessel::unique_variant type;
        SetBstr(type, typeId);
        *notVisible = m_plugin.m_pfnIsAlertVisible(*type.get()) ? FALSE : TRUE;
    }
    return 1;
}

DWORD CAlertHelper::GetAlertSettings(BOOL* showInGamingMode)
{
    if (!showInGamingMode)
    {
        return ERROR_INVALID_PARAMETER;
    }
    *showInGamingMode = TRUE;
    // The out value is already TRUE here, so a caller that ignores the error code still has a
    // usable setting.
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The alert plugin is not loaded");
        return ERROR_INVALID_DATA;
    }
    // A plug-in without this export is no error: the default TRUE stands and the result is 0.
    if (m_plugin.m_pfnShowAlertInGamingMode)
    {
        *showInGamingMode = m_plugin.m_pfnShowAlertInGamingMode() ? TRUE : FALSE;
    }
    return 0;
}

DWORD CAlertHelper::GetAlertWidth(const wchar_t* languageId, const wchar_t* typeId, DWORD priority,
                                  WORD* width)
{
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The alert plugin is not loaded");
        return ERROR_INVALID_DATA;
    }
    // Unlike the gaming mode question there is no default here, so a missing export is an error
    // and the width is left unwritten.
    if (!m_plugin.m_pfnGetAlertWidth)
    {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (!UsableTypeId(typeId))
    {
        return ERROR_INVALID_PARAMETER;
    }
    return static_cast<DWORD>(m_plugin.m_pfnGetAlertWidth(languageId, typeId, priority, width));
}

DWORD CAlertHelper::MergeAlertOptions(const wchar_t* typeId, const wchar_t* typeDescription,
                                      DWORD optionCount, const tagOVVIREL_ALERT_OPTION* options,
                                      DWORD* countAfter, tagOVVIREL_ALERT_OPTION** optionsAfter,
                                      const wchar_t* appId)
{
    if (!countAfter || !optionsAfter)
    {
        OV_LOG_FAIL(L"..pdwOptionCountAfter or pOptionsAfter is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    *countAfter = 0;
    *optionsAfter = nullptr;
    if (optionCount == 0 || !options)
    {
        OV_LOG_TRACE(L"..No option need to be shown");
        return 0;
    }
    // Zeroed memory leaves each text pointer null until it is filled, which lets the failure path
    // in the loop free the whole array by its full count.
    auto* copy =
        static_cast<tagOVVIREL_ALERT_OPTION*>(std::calloc(optionCount, sizeof(tagOVVIREL_ALERT_OPTION)));
    if (!copy)
    {
        OV_LOG_FAIL(L"..Out of memory");
        return ERROR_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < optionCount; ++i)
    {
        copy[i].dwID = options[i].dwID;
        copy[i].bSelected = options[i].bSelected;
        // Empty text is stored as null, so users of the copy must expect a null pwszDisplay.
        if (options[i].pwszDisplay && *options[i].pwszDisplay)
        {
            copy[i].pwszDisplay = ::_wcsdup(options[i].pwszDisplay);
            if (!copy[i].pwszDisplay)
            {
                FreeAlertOptionCopy(optionCount, copy);
                OV_LOG_FAIL(L"..Out of memory");
                return ERROR_OUTOFMEMORY;
            }
        }
    }
    *countAfter = optionCount;
    *optionsAfter = copy;

    // The out parameters are set by now. Whatever happens below, even an exception from
    // CopyVariantArray, the caller holds the copy and must release it with FreeAlertOptionCopy.
    if (!typeId || !*typeId)
    {
        OV_LOG(OV_LOG_WARNING, L"pwszTypeID is NULL or empty, we use whatever passed in");
        return 0;
    }
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The plugin DLL is not loaded, we use the passed in options");
        return 0;
    }
    if (!UsableTypeId(typeId))
    {
        return 0;
    }
    Tessel::unique_variant type;
    SetBstr(type, typeId);
    Tessel::unique_variant second;
    Tessel::unique_variant ids;
    Tessel::unique_variant states;
    Tessel::unique_variant fifth;
    const int status =
        m_plugin.m_pfnGetAlertOptions
            ? m_plugin.m_pfnGetAlertOptions(*type.get(), second.get(), ids.get(), states.get(), fifth.get())
            : static_cast<int>(ERROR_CALL_NOT_IMPLEMENTED);
    // The second and fifth outputs are not used by the merge, so they are released at once.
    second.reset();
    fifth.reset();
    bool save = false;
    if (status != 0)
    {
        OV_LOG(OV_LOG_WARNING,
               L"..GetAlertOptions() failed, lResult = %d. Continue without using the settings from XML file",
               status);
        // Not found means the type has no stored choices yet, so the caller's options are saved as
        // the first set. After another error nothing is written, which leaves the stored data as
        // it is.
        save = status == static_cast<int>(ERROR_NOT_FOUND);
    }
    else if (V_VT(ids.get()) == VT_EMPTY || V_VT(states.get()) == VT_EMPTY)
    {
        save = true;
    }
    else if (!(V_VT(ids.get()) & VT_ARRAY) || !(V_VT(states.get()) & VT_ARRAY))
    {
        OV_LOG(OV_LOG_WARNING, L"The returned option ID or value are not array . Continue without using the "
                               L"settings from XML file");
        save = true;
    }
    else
    {
        VariantList savedIds;
        VariantList savedStates;
        CopyVariantArray(*ids.get(), savedIds);
        CopyVariantArray(*states.get(), savedStates);
        // Ids and states are paired by index, so only the shorter length counts: with three ids
        // and two states, n is 2 and the third id is ignored.
        const size_t n = savedIds.items.size() < savedStates.items.size() ? savedIds.items.size()
                                                                          : savedStates.items.size();
        // Fewer saved pairs than options means at least one option has no state of its own.
        // Surplus saved pairs do not by themselves cause a save.
        bool incomplete = n < optionCount;
        bool stop = false;
        for (DWORD i = 0; i < optionCount && !stop; ++i)
        {
            bool found = false;
            for (size_t k = 0; k < n && !found; ++k)
            {
                // Converting first lets an id stored as another type match as well, for example
                // the text "3" for option 3.
                Tessel::unique_variant id;
                if (FAILED(::VariantChangeType(id.get(), &savedIds.items[k], 0, VT_UI4)))
                {
                    OV_LOG(OV_LOG_WARNING,
                           L"The option ID %d is of wrong type. Continue without using the settings from XML "
                           L"file",
                           static_cast<int>(k));
                    // Ends both loops and also prevents the save below. Options already updated
                    // keep their saved state, the rest keep the caller's.
                    stop = true;
                    break;
                }
                if (V_UI4(id.get()) != copy[i].dwID)
                {
                    continue;
                }
                Tessel::unique_variant state;
                if (FAILED(::VariantChangeType(state.get(), &savedStates.items[k], 0, VT_BOOL)))
                {
                    OV_LOG(OV_LOG_WARNING,
                           L"The option value %d is of wrong type. Continue without using the settings from "
                           L"XML file",
                           static_cast<int>(k));
                    stop = true;
                    break;
                }
                // The saved state replaces the caller's. The first matching id wins, because
                // setting found ends the inner loop.
                copy[i].bSelected = V_BOOL(state.get()) == VARIANT_TRUE ? 1 : 0;
                found = true;
            }
            if (!found && !stop)
            {
                // The option keeps the caller's selection, and the save then stores it with the
                // others so that the next merge can find it.
                incomplete = true;
            }
        }
        save = incomplete && !stop;
    }
    if (save)
    {
        // Writes the merged copy, not the caller's array, so choices already stored are kept. The
        // result is not looked at: the merge returns 0 even if saving fails.
        SaveAlertOptions(typeId, typeDescription, appId, optionCount, copy);
    }
    return 0;
}

DWORD CAlertHelper::SaveAlertOptions(const wchar_t* typeId, const wchar_t* typeDescription,
                                     const wchar_t* appId, DWORD optionCount,
                                     const tagOVVIREL_ALERT_OPTION* options)
{
    // Both arrays start empty and are resized once the arguments have passed the checks.
    SAFEARRAY* idArray = ::SafeArrayCreateVector(VT_VARIANT, 0, 0);
    SAFEARRAY* stateArray = ::SafeArrayCreateVector(VT_VARIANT, 0, 0);
    Tessel::unique_variant ids;
    Tessel::unique_variant states;
    // Each array goes into its variant as soon as it exists, so if only one could be created it is
    // released when the exception below leaves the method.
    if (idArray)
    {
        V_VT(ids.get()) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(ids.get()) = idArray;
    }
    if (stateArray)
    {
        V_VT(states.get()) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(states.get()) = stateArray;
    }
    if (!idArray || !stateArray)
    {
        throw AlertOptionsFormatError(E_OUTOFMEMORY);
    }
    // Tested ahead of the texts, so a call without options succeeds even when the ids are missing.
    if (optionCount == 0 || !options)
    {
        OV_LOG_TRACE(L"..There is no option to be saved");
        return 0;
    }
    if (!typeId || !*typeId || !typeDescription || !*typeDescription || !appId || !*appId)
    {
        OV_LOG_FAIL(L"The passed in parameters are NULL or empty");
        return ERROR_INVALID_PARAMETER;
    }
    if (!m_pluginLoaded)
    {
        OV_LOG(OV_LOG_WARNING, L"The alert plugin is not loaded");
        return ERROR_INVALID_DATA;
    }
    if (!m_plugin.m_pfnSaveAlertOptions)
    {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (!UsableTypeId(typeId))
    {
        return ERROR_INVALID_PARAMETER;
    }
    SAFEARRAYBOUND bound = {optionCount, 0};
    // The raw pointers and the two variants refer to the same arrays, so resizing here also
    // changes what is passed to the plug-in.
    if (FAILED(::SafeArrayRedim(idArray, &bound)) || FAILED(::SafeArrayRedim(stateArray, &bound)))
    {
        throw AlertOptionsFormatError(E_OUTOFMEMORY);
    }
    // Index i describes the same option in both arrays, which MergeAlertOptions relies on when it
    // pairs them again.
    for (LONG i = 0; i < static_cast<LONG>(optionCount); ++i)
    {
        VARIANT id;
        ::VariantInit(&id);
        V_VT(&id) = VT_UI4;
        V_UI4(&id) = options[i].dwID;
        VARIANT state;
        ::VariantInit(&state);
        V_VT(&state) = VT_BOOL;
        // VARIANT_TRUE is -1, not 1, so the selection is mapped instead of copied: a bSelected of
        // 1 is stored as -1.
        V_BOOL(&state) = options[i].bSelected ? VARIANT_TRUE : VARIANT_FALSE;
        ::SafeArrayPutElement(idArray, &i, &id);
        ::SafeArrayPutElement(stateArray, &i, &state);
    }
    Tessel::unique_variant type;
    Tessel::unique_variant description;
    Tessel::unique_variant app;
    SetBstr(type, typeId);
    SetBstr(description, typeDescription);
    SetBstr(app, appId);
    const int result =
        m_plugin.SaveAlertOptions(*type.get(), *description.get(), *ids.get(), *states.get(), *app.get());
    if (result != 0)
    {
        OV_LOG_FAIL(L"..SaveAlertOptions() failed");
    }
    return static_cast<DWORD>(result);
}

} // namespace Beaconry
