// Starting the newer UI component's launcher: only a launcher whose signature passes is started, and only
// through the utility library.
#include "WardhallCommon/VellumHelper.h"

#include "Logging/LogFacade.h"
#include "core/HeldPath.h"
#include "core/SecureLoading.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "uihost/helpers/OvUtil.h"

#include <string>

DWORD WardhallCommon::VellumHelper::Launch(const wchar_t* arguments)
{
    return Launch(arguments, HKEY_LOCAL_MACHINE, kKeyPath);
}

DWORD WardhallCommon::VellumHelper::Launch(const wchar_t* arguments, HKEY root, const wchar_t* keyPath)
{
    if (!IsEnabled(root, keyPath))
    {
        OV_LOG_TRACE(L"Vellum is not enabled, don't launch.");
        return ERROR_NOT_SUPPORTED;
    }
    std::wstring folder;
    DWORD result = GetInstallDir(folder, root, keyPath);
    if (result != ERROR_SUCCESS)
    {
        return result;
    }
    const std::wstring program = folder + L"\\Launch.exe";
    if (!Tessel::IsAbsoluteLibraryPath(program.c_str()))
    {
        OV_LOG_FAIL(L"Failed to validate the following exe: %s with error %ld", program.c_str(),
                    static_cast<long>(ERROR_BAD_PATHNAME));
        return ERROR_BAD_PATHNAME;
    }
    // Held from the check until the process has started from it, the folders on its way included: what
    // starts is the file that was checked, not another put in its place or under a swapped folder.
    Tessel::HeldPath held;
    result = held.Hold(program.c_str());
    if (result == ERROR_SUCCESS)
    {
        result = ValidateTrustedFile(program.c_str());
    }
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to validate the following exe: %s with error %ld", program.c_str(),
                    static_cast<long>(result));
        return result;
    }
    COvUtil ovUtil;
    result = ovUtil.Initialize();
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to call the COVutil Initialize - error = %d", static_cast<int>(result));
        return result;
    }
    const wchar_t* text = arguments != nullptr ? arguments : L"";
    PROCESS_INFORMATION process{};
    result = ovUtil.OvCreateProcess2W != nullptr
                 ? ovUtil.OvCreateProcess2W(program.c_str(), text, &process, TRUE)
                 : ERROR_CALL_NOT_IMPLEMENTED;
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"OvCreateProcess2(%s, %s, ...) failed. error code=0x%x", program.c_str(), text,
                    static_cast<unsigned>(result));
        return result;
    }
    // The launcher runs on its own; only our handles to it end here.
    Tessel::unique_handle started(process.hProcess);
    Tessel::unique_handle thread(process.hThread); // closed first
    return ERROR_SUCCESS;
}
