// Gathering the logon task's values: its delay from the partner overlay, the UI host program in the
// platform's common-files folder, and its description from loctext.dll beside this program.
#include "platcmd/WinLogonTask.h"

#include "Logging/LogFacade.h"
#include "core/FileUtils.h"
#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/OvTLXPartnerCustomization.h"

#include <string>

namespace
{

// Used whenever ReadDelay cannot get a usable number. The helper writes it as PT0H1M0S.
constexpr DWORD kDefaultDelaySeconds = 60;
constexpr UINT kDescriptionStringId = 2001;
constexpr const wchar_t* kDefaultDescription = L"Starts up your Orvane app when you log on to your PC.";

// The three registry steps share one result, and each runs only if the one before it succeeded, so
// the final check covers them all. A stored 0 counts as a real value and means no delay. The upper
// bound is not checked here: a number over kMaxWinLogonTaskDelay is refused later by
// CreateWinLogonTaskHelper with E_INVALIDARG, not replaced by the default.
DWORD ReadDelay(const wchar_t* settingsKey)
{
    OvTLXPartnerCustomization customization;
    HRESULT result = customization.Initialize(settingsKey);
    DWORD delay = 0;
    DWORD type = REG_NONE;
    if (SUCCEEDED(result))
    {
        result = customization.RegistryOverride().OpenKey(L"", KEY_READ | KEY_WOW64_64KEY);
    }
    if (SUCCEEDED(result))
    {
        DWORD size = sizeof(delay);
        result = customization.RegistryOverride().ReadValue(L"winlogon_task_wait", &type, &delay, &size, 0);
    }
    // The type is tested as well as the result because a read can succeed on a value that is no
    // DWORD, whose bytes would make a meaningless delay.
    if (FAILED(result) || type != REG_DWORD)
    {
        OV_LOG(OV_LOG_INFORMATION, L"Platform Win logon task delay value absent from registry. Error: %x",
               static_cast<unsigned>(result));
        return kDefaultDelaySeconds;
    }
    OV_LOG(
        OV_LOG_INFORMATION,
        L"Successfully read platform Win logon task delay delay value from the registry. Value: %d seconds",
        static_cast<int>(delay));
    return delay;
}

// The null module stands for the running program. An empty result means the folder is unknown, and
// ReadDescription then skips the load.
std::wstring ProgramFolder()
{
    std::wstring folder;
    std::wstring fileName;
    return Tessel::SplitModulePath(nullptr, folder, fileName) ? folder : std::wstring();
}

// String 2001 of loctext.dll, mapped as data only: no code of it runs, and it is unmapped again here.
std::wstring ReadDescription(const wchar_t* programFolder)
{
    const std::wstring folder = programFolder != nullptr ? std::wstring(programFolder) : ProgramFolder();
    std::wstring description;
    Tessel::unique_hmodule texts;
    // With an empty folder the path would become "\loctext.dll", the root of the current drive.
    if (!folder.empty())
    {
        const std::wstring path = folder + L"\\loctext.dll";
        texts.reset(::LoadLibraryExW(path.c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    }
    if (texts)
    {
        OV_LOG_TRACE(L"LoadLibrary of loctext.dll succeeded.");
        wchar_t text[256] = {};
        // LoadStringW returns the number of characters copied, 0 when the string is missing. Text
        // beyond 255 characters is cut off.
        if (::LoadStringW(texts.get(), kDescriptionStringId, text, 256) > 0)
        {
            description = text;
        }
    }
    else
    {
        OV_LOG_FAIL(L"LoadLibrary of loctext.dll failed.");
    }
    // Reached with no text both when the library did not load and when it lacks the string.
    if (description.empty())
    {
        OV_LOG(OV_LOG_WARNING, L"Description is empty hence loading default description in English.");
        description = kDefaultDescription;
    }
    return description;
}

} // namespace

HRESULT RegisterWinLogonTask(BOOL runKey)
{
    return RegisterWinLogonTask(runKey, WinLogonTaskPlaces());
}

// A null directory function, program folder or scheduler in `places` selects the real one.
HRESULT RegisterWinLogonTask(BOOL runKey, const WinLogonTaskPlaces& places)
{
    try
    {
        const DWORD delay = ReadDelay(places.settingsKey);

        // Never a bare "OvUICnt.exe": the scheduler would resolve a relative program by its own rules.
        wchar_t folder[520] = {};
        const LONG found = places.platformCommonFilesDir != nullptr
                               ? places.platformCommonFilesDir(folder, 520, true)
                               : GetPlatformCommonFilesDir(folder, 520, true);
        // Success with an empty folder counts as not found too.
        if (found != ERROR_SUCCESS || folder[0] == L'\0')
        {
            const LONG error = found != ERROR_SUCCESS ? found : ERROR_PATH_NOT_FOUND;
            OV_LOG_FAIL(L"The platform folder was not found (%d); the logon task is not registered.",
                        static_cast<int>(error));
            return HRESULT_FROM_WIN32(error);
        }
        // No separator is added, so the folder must already end in a backslash.
        const std::wstring program = std::wstring(folder) + L"OvUICnt.exe";
        const std::wstring description = ReadDescription(places.programFolder);
        // FALSE asks for the group form. `runKey` changes only the arguments: both variants share
        // one task name, so registering one replaces the other.
        return CreateWinLogonTaskHelper(kWinLogonTaskName, program.c_str(),
                                        runKey ? L"/platui /runkey" : L"/platui", delay, FALSE,
                                        description.c_str(), places.scheduler);
    }
    catch (const std::bad_alloc&)
    {
        OV_LOG_FAIL(L"RegisterWinLogonTask ran out of memory");
        return E_OUTOFMEMORY;
    }
}
