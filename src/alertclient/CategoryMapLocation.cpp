// Where AltCategoryMap.xml lives: the platform's common-files folder.
#include "AlertPMQHandler.h"

#include "Logging/LogFacade.h"
#include "core/UniqueHandle.h"

#include <shlobj.h>

namespace
{

// "CommonFiles Dir" of HKLM\SOFTWARE\Orvane\TLX (64-bit view) when it is a non-empty REG_SZ, else the
// common program files folder followed by \Orvane\Platform; with a trailing backslash.
bool PlatformCommonFilesDir(std::wstring& folder)
{
    wchar_t value[MAX_PATH] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);
    DWORD type = 0;
    Tessel::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                        key.put()) == ERROR_SUCCESS &&
        ::RegQueryValueExW(key.get(), L"CommonFiles Dir", nullptr, &type, reinterpret_cast<BYTE*>(value),
                           &size) == ERROR_SUCCESS &&
        type == REG_SZ && value[0] != L'\0')
    {
        folder = value;
    }
    else
    {
        Tessel::unique_cotaskmem_ptr<wchar_t> common;
        if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, common.put())) || !common)
        {
            return false;
        }
        folder = std::wstring(common.get()) + L"\\Orvane\\Platform";
    }
    if (folder.back() != L'\\')
    {
        folder += L'\\';
    }
    return folder.size() < MAX_PATH;
}

} // namespace

bool GetAlertCategoryMappingFile(std::wstring& path)
{
    std::wstring folder;
    if (!PlatformCommonFilesDir(folder))
    {
        OV_LOG_FAIL(L"Failed to get ZEVA path!!!");
        return false;
    }
    path = folder + L"AltCategoryMap.xml";
    return true;
}
