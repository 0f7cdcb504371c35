// Where AltCategoryMap.xml lives: the platform's common-files folder.
#include "alertclient/AlertPMQHandler.h"

#include "Logging/LogFacade.h"
#include "core/ProtectedReg.h"

namespace Beaconry
{

// The path is assigned only on success; on failure the caller's string keeps its old value.
bool GetAlertCategoryMappingFile(std::wstring& path)
{
    wchar_t folder[MAX_PATH] = {};
    if (GetPlatformCommonFilesDir(folder, MAX_PATH, true) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to get ZEVA path!!!");
        return false;
    }
    // No separator is added, so the folder has to end with a backslash.
    path = std::wstring(folder) + L"AltCategoryMap.xml";
    return true;
}

} // namespace Beaconry
