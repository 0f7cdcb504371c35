// The display server's questions to an alert's plug-in: suppression, toast, and saving the chosen options.
#include "alertserver/PluginHelpers.h"

#include "Platform/COvAltPlugin_Helper.h"
#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "uihost/helpers/OvUtil.h"

#include <mutex>

namespace Alarmdesk
{

namespace
{

using PFN_IsShownInAlertViewer = bool(WINAPI*)(VARIANT typeId);
using PFN_GetMetroAlertInfo = int(WINAPI*)(const wchar_t* typeId, BSTR* logo, BSTR* heading, BSTR* text,
                                           DWORD* dismissActionId, DWORD* dismissReason, DWORD* clickActionId,
                                           DWORD* templateType);

// A VARIANT holding a BSTR copy of `text` (an empty text for null).
void SetText(Tessel::unique_variant& variant, const wchar_t* text)
{
    // The by-value VARIANT arguments passed to the plug-in share this BSTR, so the holder has to
    // stay alive until the call returns, as the locals in the callers below do.
    VARIANT* v = variant.put();
    V_VT(v) = VT_BSTR;
    // SysAllocString returns null for a null source, so null text is turned into an empty string
    // first and the plug-in receives a real BSTR.
    V_BSTR(v) = ::SysAllocString(text ? text : L"");
}

// The answer is the process token's, which does not change while the process lives: the utility library
// is asked once (binding it means a signature check), and its answer kept.
class UtilAdminTest final : public AdminTest
{
public:
    unsigned long Query(int& isAdmin) override
    {
        // Concurrent first callers wait here until one Ask has finished. After that both members
        // are no longer written, which is why they are read below without a lock.
        std::call_once(m_once, [this] { m_status = Ask(m_isAdmin); });
        isAdmin = m_isAdmin;
        return m_status;
    }

private:
    // Fills isAdmin and returns 0 when the question was answered. When the library cannot be
    // bound, isAdmin keeps the 1 from m_isAdmin and the status is 1, so copyAlertInfo keeps option
    // 0.
    static unsigned long Ask(int& isAdmin)
    {
        COvUtil util;
        if (util.Initialize() != 0)
        {
            return 1;
        }
        return AskIsNTAdmin(util.OvIsNTAdmin, isAdmin);
    }

    std::once_flag m_once;
    unsigned long m_status = 0;
    // Starts as administrator, so a query that never gets an answer does not hide an option.
    int m_isAdmin = 1;
};

// Binds the plug-in of `pluginId` for one question: 87 for a missing id, else the binder's result (both
// logged; the toast question names the plug-in in its line).
DWORD BindPlugin(const wchar_t* pluginId, Platform::CAltPluginHelper& plugin, bool namePlugin = false)
{
    // Checked before Initialize, so a missing id gives a fixed code and its own log line instead
    // of whatever the binder would report.
    if (pluginId == nullptr || *pluginId == L'\0')
    {
        OV_LOG_FAIL(L"The passed in plugin ID is NULL or empty");
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD status = plugin.Initialize(pluginId);
    if (status != 0 && namePlugin)
    {
        OV_LOG_FAIL(L"Failed to initialize alert plugin helper class.plugin:%s, Error: %d", pluginId, status);
    }
    else if (status != 0)
    {
        OV_LOG_FAIL(L"Failed to initialize alert plugin helper class. Error: %d", status);
    }
    return status;
}

} // namespace

// Two values have to be read together: the return value says whether the question was answered,
// isAdmin holds the answer. Return 0 with isAdmin 0 means no administrator; return 0 with isAdmin
// 1 means administrator; a non-zero return means unknown, and copyAlertInfo then keeps option 0.
unsigned long AskIsNTAdmin(BOOL(WINAPI* isNtAdmin)(int* isAdmin), int& isAdmin)
{
    // Set before the null check, so the missing-function path also leaves a defined answer.
    isAdmin = 1;
    if (isNtAdmin == nullptr)
    {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    // Its own answer is the test's: 0 (no administrator) together with the 0 it leaves drops option 0.
    return static_cast<unsigned long>(isNtAdmin(&isAdmin));
}

AdminTest* DefaultAdminTest()
{
    // Built on the first call, with thread-safe initialization, and shared by later callers. It
    // belongs to this function and must not be deleted.
    static UtilAdminTest test;
    return &test;
}

// True means the alert should not be shown. The plug-in is asked first whether its viewer already
// shows this type; after that, option 0 decides. Null info, a plug-in that cannot be bound and a
// missing entry point all lead to false, so a failure lets the alert appear.
bool _IsAlertSuppressed(const wchar_t* pluginId, const tagOVVIREL_ALERT_INFO* info)
{
    if (info == nullptr)
    {
        OV_LOG(OV_LOG_WARNING, L"The passed in parameter is NULL");
        return false;
    }
    Platform::CAltPluginHelper plugin;
    if (BindPlugin(pluginId, plugin) != 0)
    {
        return false;
    }
    Tessel::unique_variant typeId;
    SetText(typeId, info->pwszTypeID);
    auto shownInViewer = reinterpret_cast<PFN_IsShownInAlertViewer>(plugin.m_pfnIsShownInAlertViewer);
    if (shownInViewer != nullptr && shownInViewer(*typeId.get()))
    {
        OV_LOG_TRACE(L"IsShownInAlertViewer");
        return true;
    }
    // Both are tested because a count without an array would make the loop below read through
    // null.
    if (info->dwOptionCount == 0 || info->pOptions == nullptr)
    {
        OV_LOG_TRACE(L"This alert doesn't contain any option");
        return false;
    }
    // The first option with ID 0 settles the answer and ends the search. With IDs 5, 0, 7 the
    // plug-in is asked at index 1 and 7 is not looked at; with 5, 7 the loop runs out and the
    // alert is not suppressed.
    for (DWORD i = 0; i < info->dwOptionCount; ++i)
    {
        if (info->pOptions[i].dwID == 0)
        {
            // The predefined option 0 marks an informational alert, which the plug-in may hide.
            return plugin.m_pfnIsAlertVisible != nullptr && !plugin.m_pfnIsAlertVisible(*typeId.get());
        }
    }
    OV_LOG_TRACE(L"This is not informaltional alert");
    return false;
}

// Returns the plug-in's own result, or 0 when it cannot be bound or lacks the entry point. In
// those two cases the output pointers are not touched, so the caller should initialize what they
// point to.
int _GetMetroAlertInfo(const wchar_t* pluginId, const wchar_t* typeId, BSTR* logo, BSTR* heading, BSTR* text,
                       DWORD* dismissActionId, DWORD* dismissReason, DWORD* clickActionId,
                       DWORD* templateType)
{
    Platform::CAltPluginHelper plugin;
    if (BindPlugin(pluginId, plugin, true) != 0)
    {
        return 0;
    }
    auto metro = reinterpret_cast<PFN_GetMetroAlertInfo>(plugin.m_pfnGetMetroAlertInfo);
    if (metro == nullptr)
    {
        return 0;
    }
    return metro(typeId, logo, heading, text, dismissActionId, dismissReason, clickActionId, templateType);
}

// Hands the chosen options to the plug-in as two parallel arrays, IDs and states, where index i in
// both describes options[i]. The return value is 0 or an error code. An empty choice succeeds
// before the plug-in or the texts are looked at, so count 0 gives 0 even with a null pluginId.
DWORD SaveAlertOptions(const wchar_t* pluginId, const wchar_t* typeId, const wchar_t* typeDescription,
                       const wchar_t* appId, DWORD count, const tagOVVIREL_ALERT_OPTION* options)
{
    if (count == 0 || options == nullptr)
    {
        OV_LOG_TRACE(L"..There is no option to be saved");
        return 0;
    }
    Platform::CAltPluginHelper plugin;
    const DWORD status = BindPlugin(pluginId, plugin);
    if (status != 0)
    {
        return status;
    }
    if (typeId == nullptr || *typeId == L'\0' || typeDescription == nullptr || *typeDescription == L'\0' ||
        appId == nullptr || *appId == L'\0')
    {
        OV_LOG_FAIL(L"The passed in parameters are NULL or empty");
        return ERROR_INVALID_PARAMETER;
    }
    // The element count comes first, then the lower bound: three options give indexes 0 to 2.
    SAFEARRAYBOUND bound = {count, 0};
    Tessel::unique_safearray ids(::SafeArrayCreate(VT_VARIANT, 1, &bound));
    Tessel::unique_safearray states(::SafeArrayCreate(VT_VARIANT, 1, &bound));
    if (!ids.get() || !states.get())
    {
        return ERROR_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < count; ++i)
    {
        LONG index = static_cast<LONG>(i);
        VARIANT id;
        ::VariantInit(&id);
        V_VT(&id) = VT_UI4;
        V_UI4(&id) = options[i].dwID;
        VARIANT state;
        ::VariantInit(&state);
        V_VT(&state) = VT_I2;
        // The state travels as a 16-bit integer with the values of VARIANT_TRUE and VARIANT_FALSE:
        // bSelected 1 becomes -1, and 0 stays 0.
        V_I2(&state) = options[i].bSelected ? -1 : 0;
        // SafeArrayPutElement copies the VARIANT into the array, so the two locals can be rebuilt
        // in each round. A failure returns before the plug-in is called, so it never sees a
        // half-filled array.
        if (FAILED(::SafeArrayPutElement(ids.get(), &index, &id)) ||
            FAILED(::SafeArrayPutElement(states.get(), &index, &state)))
        {
            return ERROR_OUTOFMEMORY;
        }
    }
    Tessel::unique_variant type;
    SetText(type, typeId);
    Tessel::unique_variant description;
    SetText(description, typeDescription);
    Tessel::unique_variant app;
    SetText(app, appId);
    // This VARIANT only borrows the array that ids owns. Calling VariantClear on it would destroy
    // the array a second time; the same holds for stateArray.
    VARIANT idArray;
    ::VariantInit(&idArray);
    V_VT(&idArray) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&idArray) = ids.get();
    VARIANT stateArray;
    ::VariantInit(&stateArray);
    V_VT(&stateArray) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&stateArray) = states.get();
    const int result =
        plugin.SaveAlertOptions(*type.get(), *description.get(), idArray, stateArray, *app.get());
    if (result != 0)
    {
        OV_LOG_FAIL(L"..SaveAlertOptions() failed, Error: %d", result);
    }
    return static_cast<DWORD>(result);
}

} // namespace Alarmdesk
