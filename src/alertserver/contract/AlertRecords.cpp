// Deep copy and release of alert records, all in COM task memory like records that arrive through the stubs.
#include "alertcontract/AlertRecords.h"

#include <cstring>
#include <initializer_list>
#include <cwchar>

namespace Alarmdesk
{

namespace
{

// Null stays null, while an empty string gets its own block with just the terminator. The size
// counts that terminator: "ab" needs (2 + 1) * 2 = 6 bytes. A null result for non-null text means
// the allocation failed.
wchar_t* CopyString(const wchar_t* text)
{
    if (text == nullptr)
    {
        return nullptr;
    }
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    if (copy != nullptr)
    {
        std::memcpy(copy, text, bytes);
    }
    return copy;
}

// The zero fill is what lets freeAlertInfo run on a half-built record: pointers not yet set are
// null and counts are 0. T has to be a plain struct, as no constructor runs.
template <typename T> T* AllocZeroed(size_t count)
{
    auto* block = static_cast<T*>(::CoTaskMemAlloc(sizeof(T) * count));
    if (block != nullptr)
    {
        std::memset(block, 0, sizeof(T) * count);
    }
    return block;
}

} // namespace

// The caller owns the result and releases it with freeAlertInfo. Null comes back for a null source
// or when the record, the action array or the option array cannot be allocated; what was built
// until then is freed first.
tagOVVIREL_ALERT_INFO* copyAlertInfo(const tagOVVIREL_ALERT_INFO* source, AdminTest* test)
{
    if (source == nullptr)
    {
        return nullptr;
    }
    auto* copy = AllocZeroed<tagOVVIREL_ALERT_INFO>(1);
    if (copy == nullptr)
    {
        return nullptr;
    }
    // A failed string copy leaves that string null and goes on.
    copy->pwszTypeID = CopyString(source->pwszTypeID);
    copy->pwszTypeDescription = CopyString(source->pwszTypeDescription);
    copy->pwszLangID = CopyString(source->pwszLangID);
    copy->pwszTitle = CopyString(source->pwszTitle);
    copy->pwszAppID = CopyString(source->pwszAppID);
    copy->pwszDetailsContent = CopyString(source->pwszDetailsContent);
    copy->pwszDefaultContent = CopyString(source->pwszDefaultContent);
    copy->pwszRecommendedText = CopyString(source->pwszRecommendedText);
    copy->pwszDetailLinkText = CopyString(source->pwszDetailLinkText);
    copy->pwszDetailLinkContext = CopyString(source->pwszDetailLinkContext);
    copy->dwPriority = source->dwPriority;
    copy->dwStatus = source->dwStatus;
    copy->wWidth = source->wWidth;
    copy->dwDefaultActionID = source->dwDefaultActionID;
    copy->dwDetailLinkType = source->dwDetailLinkType;

    // A count without an array, or an array without a count, is copied as neither, so the copy's
    // two fields agree.
    if (source->dwActionCount != 0 && source->pActions != nullptr)
    {
        copy->pActions = AllocZeroed<tagOVVIREL_ALERT_ACTION>(source->dwActionCount);
        if (copy->pActions == nullptr)
        {
            freeAlertInfo(copy);
            return nullptr;
        }
        // Set once the array exists, because freeAlertInfo uses the count to walk it. Entries not
        // filled yet are zero and harmless to free.
        copy->dwActionCount = source->dwActionCount;
        for (DWORD i = 0; i < source->dwActionCount; ++i)
        {
            copy->pActions[i].dwID = source->pActions[i].dwID;
            copy->pActions[i].pwszDisplay = CopyString(source->pActions[i].pwszDisplay);
        }
    }

    if (source->dwOptionCount != 0 && source->pOptions != nullptr)
    {
        // Option 0 is dropped when the test succeeds and says no administrator. Without a test the
        // status is 1, so the option stays.
        int isAdmin = 1;
        const unsigned long testResult = test != nullptr ? test->Query(isAdmin) : 1;
        const bool dropHidden = testResult == 0 && isAdmin == 0;
        DWORD kept = 0;
        for (DWORD i = 0; i < source->dwOptionCount; ++i)
        {
            const tagOVVIREL_ALERT_OPTION& option = source->pOptions[i];
            if (option.dwID == 0 && dropHidden)
            {
                continue;
            }
            // Allocated when the first option is kept. If option 0 was the sole one and is
            // dropped, the copy ends with a null array and count 0.
            if (copy->pOptions == nullptr)
            {
                copy->pOptions = AllocZeroed<tagOVVIREL_ALERT_OPTION>(source->dwOptionCount);
                if (copy->pOptions == nullptr)
                {
                    freeAlertInfo(copy);
                    return nullptr;
                }
            }
            copy->pOptions[kept].dwID = option.dwID;
            copy->pOptions[kept].bSelected = option.bSelected;
            copy->pOptions[kept].pwszDisplay = CopyString(option.pwszDisplay);
            // Kept options move up without gaps. With IDs 0, 5, 7 and 0 dropped, 5 lands at index
            // 0 and 7 at index 1; the count is 2 although the block has room for 3.
            copy->dwOptionCount = ++kept;
        }
    }
    return copy;
}

// Also used by copyAlertInfo on unfinished copies. CoTaskMemFree ignores null, so strings that
// were absent or failed to copy need no test.
void freeAlertInfo(tagOVVIREL_ALERT_INFO* copy)
{
    if (copy == nullptr)
    {
        return;
    }
    for (wchar_t* text : {copy->pwszTypeID, copy->pwszTypeDescription, copy->pwszLangID, copy->pwszTitle,
                          copy->pwszAppID, copy->pwszDetailsContent, copy->pwszDefaultContent,
                          copy->pwszRecommendedText, copy->pwszDetailLinkText, copy->pwszDetailLinkContext})
    {
        ::CoTaskMemFree(text);
    }
    if (copy->pActions != nullptr)
    {
        // The strings go before the array that holds their pointers, and the record itself goes
        // last.
        for (DWORD i = 0; i < copy->dwActionCount; ++i)
        {
            ::CoTaskMemFree(copy->pActions[i].pwszDisplay);
        }
        ::CoTaskMemFree(copy->pActions);
    }
    if (copy->pOptions != nullptr)
    {
        for (DWORD i = 0; i < copy->dwOptionCount; ++i)
        {
            ::CoTaskMemFree(copy->pOptions[i].pwszDisplay);
        }
        ::CoTaskMemFree(copy->pOptions);
    }
    ::CoTaskMemFree(copy);
}

void freeCallbackInfo(tagOVVIREL_CALLBACK* record)
{
    if (record == nullptr)
    {
        return;
    }
    // pAlertResult is followed just for closed alerts; for other callback types Info is not read
    // as a result. The options block is freed before the result that points to it.
    if (record->eCallbackType == VIREL_ALERT_CLOSED && record->Info.pAlertResult != nullptr)
    {
        ::CoTaskMemFree(record->Info.pAlertResult->pOptions);
        ::CoTaskMemFree(record->Info.pAlertResult);
    }
    ::CoTaskMemFree(record);
}

} // namespace Alarmdesk
