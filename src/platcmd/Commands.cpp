// The maintenance commands of the command program: running a trusted library's function, setting the
// terminal-services event, stopping the services and starting the uninstall clean-up.
#include "platcmd/Commands.h"

#include "platcmd/ServiceStop.h"
#include "platcmd/WinLogonTask.h"

#include "Logging/LogFacade.h"
#include "core/FileUtils.h"
#include "core/HeldPath.h"
#include "core/NoFollowFile.h"
#include "core/SecureLoading.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/ShortPathName.h"

#include <shlobj.h>

#include <wrl/client.h>

#include <cwchar>

namespace
{

constexpr size_t kPathLimit = 520;

} // namespace

DWORD RunDllFunction(const std::vector<std::wstring>& args, const RunDllCheckpoint& checkpoint)
{
    if (args.size() < 3)
    {
        OV_LOG_FAIL(L"/rundll - no Dll argument specified.");
        return ERROR_BAD_ARGUMENTS;
    }
    const wchar_t* path = args[2].c_str();
    if (!Tessel::IsAbsoluteLibraryPath(path))
    {
        OV_LOG_FAIL(L"Unable to validate file: %s  ret: %d", path, static_cast<int>(ERROR_BAD_PATHNAME));
        return ERROR_BAD_PATHNAME;
    }
    // Held from before the check until the library is loaded, so that what runs is what was checked: the
    // file against being written or replaced, and the folders above it against being renamed or swapped
    // for others (which would point the same path at another file).
    Tessel::HeldPath held;
    DWORD validated = held.Hold(path);
    if (validated == ERROR_SUCCESS)
    {
        validated = ValidateTrustedFile(held.Path().c_str());
    }
    if (validated != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to validate file: %s  ret: %d", path, static_cast<int>(validated));
        return validated;
    }
    if (checkpoint)
    {
        checkpoint(args[2]);
    }
    ::SetLastError(ERROR_SUCCESS);
    Tessel::unique_hmodule library(TrustedLoadLibraryEx(held.Path().c_str(), 0));
    if (!library)
    {
        const DWORD error = ::GetLastError();
        if (error == kErrorNotTheImageChecked)
        {
            // The loader answered with a module mapped from another file (one it already had under a name
            // it takes for this one, a system library's for one): only the very file checked may run.
            OV_LOG_FAIL(L"Loaded module is not the library %s", path);
            return kExitNotTheFileChecked;
        }
        OV_LOG_FAIL(L"Unable to load library %s ret = %d last error: %d", path, static_cast<int>(error),
                    static_cast<int>(error));
        return error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND;
    }
    using RunFunctionProc = void(WINAPI*)();
    const auto run = reinterpret_cast<RunFunctionProc>(::GetProcAddress(library.get(), "RunFunction"));
    if (run == nullptr)
    {
        OV_LOG_FAIL(L"Unable to find exported function %S in %s", "RunFunction", path);
        return ERROR_PROC_NOT_FOUND;
    }
    run();
    return ERROR_SUCCESS;
}

DWORD TriggerTsEvent()
{
    const Tessel::unique_handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kTsEventName));
    if (!event)
    {
        return ::GetLastError(); // nobody waits for it: nothing to do
    }
    return ::SetEvent(event.get()) ? ERROR_SUCCESS : ::GetLastError();
}

DWORD StopServices()
{
    // The class-factory interface's proxies come from this program, whatever the machine has registered.
    const ServiceStopProxies proxies;
    Microsoft::WRL::ComPtr<IOvServiceStop> stopper;
    const HRESULT created =
        TrustedCoCreateInstance(CLSID_OvServiceStop, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvServiceStop,
                                reinterpret_cast<void**>(stopper.GetAddressOf()), 1);
    if (FAILED(created))
    {
        return static_cast<DWORD>(created);
    }
    DWORD state = 0; // what the server reports beside its result is its own business
    const HRESULT stopped = stopper->StopServices(0, &state);
    if (FAILED(stopped))
    {
        // The installer that asked must not go on as if the services were down.
        OV_LOG_FAIL(L"Stagehand - /stopservices: the service-stop server failed, hr = 0x%x",
                    static_cast<unsigned>(stopped));
        return kExitServicesNotStopped;
    }
    return ERROR_SUCCESS;
}

DWORD UninstallCleanup(const StartCheckpoint& checkpoint)
{
    ::Sleep(2000); // the caller (the uninstaller) finishes its own work first
    const wchar_t* const sharedPackages[] = {L"SOFTWARE\\Orvane\\SharedPackages\\PLATFORMSERVICE",
                                             L"SOFTWARE\\Orvane\\SharedPackages\\PLATFORMUI"};
    for (int i = 0; i < 2; ++i)
    {
        Tessel::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, sharedPackages[i], 0, KEY_READ, key.put()) == ERROR_SUCCESS)
        {
            OV_LOG(OV_LOG_INFORMATION, L"Found key %d, it is not uninstall", i + 1);
            return ERROR_SUCCESS;
        }
    }

    wchar_t commonFiles[kPathLimit] = {};
    wchar_t program[kPathLimit] = {};
    HRESULT folder =
        ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMONX86, nullptr, SHGFP_TYPE_CURRENT, commonFiles);
    if (FAILED(folder) || OvGetShortPathName(commonFiles, commonFiles, kPathLimit) == 0)
    {
        OV_LOG_FAIL(L"UninstallCleanup: the Common Files folder is unknown, hr = 0x%x",
                    static_cast<unsigned>(folder));
        return ERROR_PATH_NOT_FOUND;
    }
    const DWORD programLength = ::GetModuleFileNameW(nullptr, program, kPathLimit);
    wchar_t* const slash = std::wcsrchr(program, L'\\');
    if (programLength == 0 || programLength >= kPathLimit || slash == nullptr ||
        OvGetShortPathName(program, program, kPathLimit) == 0)
    {
        OV_LOG_FAIL(L"UninstallCleanup: the program's folder is unknown");
        return ERROR_PATH_NOT_FOUND;
    }
    *slash = L'\0';

    const std::wstring installer = std::wstring(commonFiles) + L"\\Orvane\\Installer\\ovinst.exe";
    std::wstring commandLine =
        L"\"" + installer + L"\" /uninstall \"" + std::wstring(program) + L"\\PlatformCleanup.inf\"";
    if (commandLine.size() >= kPathLimit)
    {
        OV_LOG_FAIL(L"UninstallCleanup: the command line is longer than %d characters: %s",
                    static_cast<int>(kPathLimit - 1), commandLine.c_str());
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // Held from the check until the process has started from it, the folders on its way included: what
    // starts is the file that was checked.
    Tessel::HeldPath held;
    DWORD validated = held.Hold(installer.c_str());
    if (validated == ERROR_SUCCESS)
    {
        validated = ValidateTrustedFile(installer.c_str());
    }
    if (validated != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to validate file: %s  ret: %d", installer.c_str(), static_cast<int>(validated));
        return validated;
    }
    if (checkpoint)
    {
        checkpoint(installer);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(installer.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process))
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"Unable to start %s, error %d", commandLine.c_str(), static_cast<int>(error));
        return error;
    }
    // The installer runs on its own; only our handles to it end here.
    const Tessel::unique_handle started(process.hProcess);
    const Tessel::unique_handle thread(process.hThread);
    return ERROR_SUCCESS;
}

DWORD DispatchCommand(const std::vector<std::wstring>& args, const wchar_t* commandLine)
{
    const wchar_t* const shown = commandLine != nullptr ? commandLine : L"";
    const wchar_t* const option = args.size() > 1 ? args[1].c_str() : L"";
    const auto is = [option](const wchar_t* name) { return _wcsicmp(option, name) == 0; };
    if (is(L"/rundll"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand /rundll, command line options are %s", shown);
        return RunDllFunction(args);
    }
    if (is(L"/triggerts"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand - /triggerts");
        return TriggerTsEvent();
    }
    if (is(L"/stopservices"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand - /stopservice");
        return StopServices();
    }
    if (is(L"/uninstallcleanup"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand - /uninstallcleanup");
        return UninstallCleanup();
    }
    if (is(L"/regwinlogontask_runkey"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand - /regwinlogontask_runkey");
        return static_cast<DWORD>(RegisterWinLogonTask(TRUE));
    }
    if (is(L"/regwinlogontask"))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Stagehand - /regwinlogontask");
        return static_cast<DWORD>(RegisterWinLogonTask(FALSE));
    }
    OV_LOG_FAIL(L"Unrecognized command options are %s", shown);
    return kExitUnknownOption;
}
