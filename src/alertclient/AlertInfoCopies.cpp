// Record checks and action and option copies (runtime heap: calloc and wcsdup, freed with free).
#include "alertclient/AlertInfoCopies.h"

#include "alertcontract/AlertTopics.h"

#include "Platform/OvPlatformLocale.h"

#include "Logging/LogFacade.h"

#include <cwchar>

namespace Beaconry
{

namespace
{

// Null and zero-length text count alike; text made only of spaces is not empty.
bool Empty(const wchar_t* text)
{
    return text == nullptr || text[0] == L'\0';
}

// Resource string of a predefined option without text.
constexpr UINT kPredefinedOptionString = 17350;
// The limit is inclusive: option 1000 may take its text from the resources, option 1001 must bring
// its own. Validation and conversion both use it.
constexpr DWORD kLastPredefinedOption = 1000;
// Counted in characters, not bytes; it sizes the buffer and is also the limit given to LoadString.
constexpr DWORD kResourceStringChars = 260;

// With a count of 0 the array is never touched, so it may then be null.
bool HasAction(DWORD count, const tagOVVIREL_ALERT_ACTION* actions, DWORD id)
{
    for (DWORD i = 0; i < count; ++i)
    {
        if (actions[i].dwID == id)
        {
            return true;
        }
    }
    return false;
}

// Action count above 0 only with an array, and every action with a text.
bool ActionsUsable(DWORD count, const tagOVVIREL_ALERT_ACTION* actions)
{
    if (count > 0 && actions == nullptr)
    {
        OV_LOG_FAIL(L"The action count >0, but action array is empty. Leave function");
        return false;
    }
    for (DWORD i = 0; i < count; ++i)
    {
        if (Empty(actions[i].pwszDisplay))
        {
            OV_LOG_FAIL(L"The display string of action[%d] is NULL or empty", static_cast<int>(i));
            return false;
        }
    }
    // A count of 0 passes, whatever the array pointer is.
    return true;
}

} // namespace

// Stops at the first rule that is broken. The record is only read, and the order matters where a
// later test walks an array whose pointer an earlier one has checked.
bool ValidateAlertInfo(const tagOVVIREL_ALERT_INFO* info)
{
    if (info == nullptr)
    {
        return false;
    }
    if (Empty(info->pwszLangID))
    {
        OV_LOG_FAIL(L"The language ID is NULL or empty. Leave function");
        return false;
    }
    // A null type ID is tested as empty text, because a string cannot be built from a null
    // pointer.
    if (!ZRN::AlertTopics::IsTypeId(info->pwszTypeID != nullptr ? info->pwszTypeID : L""))
    {
        // The id becomes part of the bus names of the alert's requests and replies: one the road cannot
        // carry would be dropped by the viewer, and the caller would wait for an outcome that never comes.
        OV_LOG_FAIL(L"The alert type ID \"%.64ls\" is not dot-separated names of letters, digits, '_' and '-' "
                    L"of at most %u characters. Leave function",
                    info->pwszTypeID, static_cast<unsigned>(ZRN::AlertTopics::kMaxTypeIdLength));
        return false;
    }
    if (info->dwPriority < 1 || info->dwPriority > 3)
    {
        // The viewer shows priorities 1 to 3 only: any other would be queued and never shown or answered.
        OV_LOG_FAIL(L"The alert priority %lu is not 1, 2 or 3. Leave function",
                    static_cast<unsigned long>(info->dwPriority));
        return false;
    }
    // Only zero is refused; there is no upper limit here.
    if (info->wWidth == 0)
    {
        OV_LOG_FAIL(L"The alert width is invalid. Leave function");
        return false;
    }
    if (Empty(info->pwszTitle))
    {
        OV_LOG_FAIL(L"The alert title is NULL or empty. Leave function");
        return false;
    }
    if (Empty(info->pwszDefaultContent))
    {
        OV_LOG_FAIL(L"The alert default content is NULL or empty. Leave function");
        return false;
    }
    // Must come before HasAction, which reads the array without testing the pointer.
    if (!ActionsUsable(info->dwActionCount, info->pActions))
    {
        return false;
    }
    // A default that matches no action is only logged and the alert stays valid. An alert with no
    // actions also takes this branch, since nothing can match.
    if (!HasAction(info->dwActionCount, info->pActions, info->dwDefaultActionID))
    {
        OV_LOG(OV_LOG_WARNING, L"The default action ID is not within current available actions");
    }
    if (info->dwOptionCount > 0 && info->pOptions == nullptr)
    {
        OV_LOG_FAIL(L"The option count >0, but option array is empty. Leave function");
        return false;
    }
    for (DWORD i = 0; i < info->dwOptionCount; ++i)
    {
        const tagOVVIREL_ALERT_OPTION& option = info->pOptions[i];
        // IDs above 1000 have no resource text to fall back on, so both null and empty text are
        // refused.
        if (option.dwID > kLastPredefinedOption && Empty(option.pwszDisplay))
        {
            OV_LOG_FAIL(L"The display string of option[%d] is NULL or empty", static_cast<int>(i));
            return false;
        }
        // For IDs 1 to 1000 only a null text is refused; L"" passes. ID 0 passes both tests even
        // without a text, and ConvertZevaOptionsToVirel then loads one for it.
        if (option.dwID >= 1 && option.dwID <= kLastPredefinedOption && option.pwszDisplay == nullptr)
        {
            OV_LOG_FAIL(L"The option ID %d is not predefined", static_cast<int>(option.dwID));
            return false;
        }
    }
    return true;
}

bool ValidateNtfInfo(const tagVISTULE_NOTIFICATION_INFO* info)
{
    if (info == nullptr)
    {
        return false;
    }
    if (Empty(info->pwszNotificationNotes))
    {
        OV_LOG_FAIL(L"The vistule notification notes is NULL or empty. Leave function");
        return false;
    }
    // As for alerts, the array is checked before the default action is looked up in it, and a
    // missing default is only logged.
    if (!ActionsUsable(info->dwActionCount, info->pActions))
    {
        return false;
    }
    if (!HasAction(info->dwActionCount, info->pActions, info->dwDefaultActionID))
    {
        OV_LOG(OV_LOG_WARNING, L"..The default action ID is not within current availbale actions");
    }
    return true;
}

// All or nothing: the outputs are set only once every text is copied, and otherwise stay 0 and
// null. On success the caller owns the array and releases it with FreeVirelActions and the
// returned count.
DWORD ConvertZevaActionsToVirel(DWORD count, const tagOVVIREL_ALERT_ACTION* actions, DWORD* countOut,
                                tagOVVIREL_ALERT_ACTION** actionsOut)
{
    if (actionsOut == nullptr || countOut == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    *countOut = 0;
    *actionsOut = nullptr;
    // A null array counts as no actions, even with a count above 0, and succeeds with empty
    // outputs.
    if (count == 0 || actions == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // The zeroed memory leaves the text null for an action that has none.
    auto* copies = static_cast<tagOVVIREL_ALERT_ACTION*>(calloc(count, sizeof(tagOVVIREL_ALERT_ACTION)));
    if (copies == nullptr)
    {
        return ERROR_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < count; ++i)
    {
        copies[i].dwID = actions[i].dwID;
        if (actions[i].pwszDisplay != nullptr)
        {
            copies[i].pwszDisplay = _wcsdup(actions[i].pwszDisplay);
            if (copies[i].pwszDisplay == nullptr)
            {
                // Entry i has no text yet, so i is the number of finished entries: a failure at i
                // = 2 frees the texts of 0 and 1, then the array.
                FreeVirelActions(i, copies);
                return ERROR_OUTOFMEMORY;
            }
        }
    }
    *countOut = count;
    *actionsOut = copies;
    return ERROR_SUCCESS;
}

// Unlike the action copy, a failure part way leaves the outputs holding what was built so far. The
// caller has to pass them to FreeVirelOptions after an error too.
DWORD ConvertZevaOptionsToVirel(Platform::COvPlatformLocale2& locale, DWORD count,
                                const tagOVVIREL_ALERT_OPTION* options, DWORD* countOut,
                                tagOVVIREL_ALERT_OPTION** optionsOut)
{
    if (optionsOut == nullptr || countOut == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    *countOut = 0;
    *optionsOut = nullptr;
    if (count == 0 || options == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // Zeroed entries keep each text null until it is copied, so a half-filled array can be freed.
    auto* copies = static_cast<tagOVVIREL_ALERT_OPTION*>(calloc(count, sizeof(tagOVVIREL_ALERT_OPTION)));
    if (copies == nullptr)
    {
        return ERROR_OUTOFMEMORY;
    }
    *optionsOut = copies;
    for (DWORD i = 0; i < count; ++i)
    {
        const tagOVVIREL_ALERT_OPTION& option = options[i];
        copies[i].dwID = option.dwID;
        // The count goes up before the text is copied, so it includes an entry whose text fails;
        // that text is still null, and freeing null does nothing.
        copies[i].bSelected = option.bSelected;
        *countOut = i + 1;
        if (option.pwszDisplay != nullptr)
        {
            copies[i].pwszDisplay = _wcsdup(option.pwszDisplay);
            if (copies[i].pwszDisplay == nullptr)
            {
                return ERROR_OUTOFMEMORY;
            }
        }
        else if (option.dwID <= kLastPredefinedOption)
        {
            wchar_t text[kResourceStringChars] = {};
            // The option ID is the offset from the base string: option 3 without a text loads
            // string 17353, and option 0 loads 17350 itself.
            const DWORD loaded =
                locale.LoadString(kPredefinedOptionString + option.dwID, text, kResourceStringChars);
            if (loaded != ERROR_SUCCESS)
            {
                return loaded;
            }
            // The text sits in a stack buffer, so it needs a heap copy that FreeVirelOptions can
            // free like a copied caller text.
            copies[i].pwszDisplay = _wcsdup(text);
            if (copies[i].pwszDisplay == nullptr)
            {
                return ERROR_OUTOFMEMORY;
            }
        }
    }
    // An option above 1000 with a null text also gets here, its copy keeping a null text;
    // ValidateAlertInfo refuses such an option.
    return ERROR_SUCCESS;
}

// `count` must not exceed the entries in the array, and both the array and its texts must come
// from the runtime heap. A null array is ignored.
void FreeVirelActions(DWORD count, tagOVVIREL_ALERT_ACTION* actions)
{
    if (actions == nullptr)
    {
        return;
    }
    for (DWORD i = 0; i < count; ++i)
    {
        free(actions[i].pwszDisplay);
    }
    free(actions);
}

// Takes complete results and the partial ones of a failed conversion alike, given the count that
// came with them. The texts go first, since they are reached through the array.
void FreeVirelOptions(DWORD count, tagOVVIREL_ALERT_OPTION* options)
{
    if (options == nullptr)
    {
        return;
    }
    for (DWORD i = 0; i < count; ++i)
    {
        free(options[i].pwszDisplay);
    }
    free(options);
}

} // namespace Beaconry
