// Display double of the display server: answers each shown alert as the test scripted it, by posting the
// hidden-window messages the popup's page objects post (close 1124 with a result record, time-out, abort,
// link 1125), each carrying the alert id in the high half of wParam.
#include "alertserver/OvAlertLib.h"

#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

namespace
{

constexpr const wchar_t* kKey = L"Software\\Orvane\\Standins\\AlertDisplay";
constexpr UINT kClose = 1124;
constexpr UINT kLink = 1125;

WPARAM Param(DWORD alertId, DWORD reason)
{
    return (static_cast<WPARAM>(alertId) << 32) | reason;
}

std::wstring ReadText(const std::wstring& key, const wchar_t* name)
{
    wchar_t value[512] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
        ERROR_SUCCESS)
    {
        return std::wstring();
    }
    return value;
}

DWORD ReadNumber(const std::wstring& key, const wchar_t* name, DWORD fallback)
{
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    return ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) ==
                   ERROR_SUCCESS
               ? value
               : fallback;
}

// Appends "<id>," to a list value of the double's key, where a test in another process reads it.
void Note(const wchar_t* name, DWORD alertId)
{
    std::wstring list = ReadText(kKey, name);
    list += std::to_wstring(alertId) + L",";
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, name, REG_SZ, list.c_str(),
                      static_cast<DWORD>((list.size() + 1) * sizeof(wchar_t)));
}

struct OptionState
{
    DWORD id;
    LONG selected;
};

// "7:1,9:0"
std::vector<OptionState> ParseOptions(const std::wstring& text)
{
    std::vector<OptionState> options;
    const wchar_t* at = text.c_str();
    while (*at != L'\0')
    {
        wchar_t* end = nullptr;
        const DWORD id = wcstoul(at, &end, 10);
        if (end == at || *end != L':')
        {
            break;
        }
        at = end + 1;
        const LONG selected = static_cast<LONG>(wcstol(at, &end, 10));
        options.push_back({id, selected});
        at = *end == L',' ? end + 1 : end;
        if (end == at && *end != L'\0')
        {
            break;
        }
    }
    return options;
}

// The close record the page object builds for an answer, in task memory: the receiver owns and frees it.
tagOVVIREL_CALLBACK* Record(DWORD actionId, const std::vector<OptionState>& options)
{
    auto* record = static_cast<tagOVVIREL_CALLBACK*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_CALLBACK)));
    auto* result = static_cast<tagOVVIREL_ALERT_RESULT*>(::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_RESULT)));
    auto* array = options.empty() ? nullptr
                                  : static_cast<tagOVVIREL_ALERT_OPTION*>(
                                        ::CoTaskMemAlloc(sizeof(tagOVVIREL_ALERT_OPTION) * options.size()));
    if (record == nullptr || result == nullptr || (!options.empty() && array == nullptr))
    {
        ::CoTaskMemFree(record);
        ::CoTaskMemFree(result);
        ::CoTaskMemFree(array);
        return nullptr;
    }
    for (size_t i = 0; i < options.size(); ++i)
    {
        array[i] = {options[i].id, nullptr, options[i].selected};
    }
    *result = {0, actionId, static_cast<DWORD>(options.size()), array};
    record->eCallbackType = VIREL_ALERT_CLOSED;
    record->Info.pAlertResult = result;
    return record;
}

void PostRecord(HWND window, DWORD alertId, DWORD actionId, const std::vector<OptionState>& options)
{
    tagOVVIREL_CALLBACK* record = Record(actionId, options);
    if (record != nullptr &&
        !::PostMessageW(window, kClose, Param(alertId, 0), reinterpret_cast<LPARAM>(record)))
    {
        ::CoTaskMemFree(record->Info.pAlertResult->pOptions);
        ::CoTaskMemFree(record->Info.pAlertResult);
        ::CoTaskMemFree(record);
    }
}

} // namespace

extern "C" BOOL WINAPI AlertDisplayShow(HWND window, DWORD alertId, const tagOVVIREL_ALERT_INFO* info)
{
    if (window == nullptr || info == nullptr)
    {
        return FALSE;
    }
    Note(L"Shown", alertId);
    std::wstring script = std::wstring(kKey) + L"\\" + (info->pwszTitle ? info->pwszTitle : L"default");
    if (ReadText(script, L"Answer").empty())
    {
        script = std::wstring(kKey) + L"\\default";
    }
    const std::wstring answer = ReadText(script, L"Answer");
    const DWORD action = ReadNumber(script, L"Action", info->dwDefaultActionID);
    if (answer == L"action")
    {
        PostRecord(window, alertId, action, ParseOptions(ReadText(script, L"Options")));
    }
    else if (answer == L"dismiss")
    {
        // The popup's close box: the dismiss action with the options as they were offered.
        std::vector<OptionState> options;
        for (DWORD i = 0; info->pOptions != nullptr && i < info->dwOptionCount; ++i)
        {
            options.push_back({info->pOptions[i].dwID, info->pOptions[i].bSelected});
        }
        PostRecord(window, alertId, action, options);
    }
    else if (answer == L"timeout")
    {
        ::PostMessageW(window, kClose, Param(alertId, 1), 0);
    }
    else if (answer == L"link")
    {
        ::PostMessageW(window, kLink, Param(alertId, 0), static_cast<LPARAM>(ReadNumber(script, L"Link", 0)));
        PostRecord(window, alertId, action, {});
    }
    else if (answer == L"abort")
    {
        ::PostMessageW(window, kClose, Param(alertId, 2), 0);
    }
    else if (answer == L"stale")
    {
        // An answer left over from an earlier alert: it must not close this one.
        PostRecord(window, alertId - 1, action, {});
        ::PostMessageW(window, kClose, Param(alertId - 1, 1), 0);
        ::PostMessageW(window, kLink, Param(alertId - 1, 0), 5);
    }
    return TRUE;
}

extern "C" void WINAPI AlertDisplayClose(DWORD alertId)
{
    Note(L"Closed", alertId);
}
