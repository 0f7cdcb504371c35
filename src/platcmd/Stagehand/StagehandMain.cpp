// Entry point of Stagehand.exe: performs the one maintenance command its first argument names and exits
// with 0, or with a code that tells what failed.
#include "platcmd/Commands.h"

#include "Logging/LogFacade.h"
#include "core/ComScope.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int)
{
    ETWLogging::InitLogging(nullptr, L"PLATFORM", nullptr, nullptr, 0);
    // Single-threaded apartment; a thread that cannot have one still runs the commands that need no COM.
    const Tessel::ComCallScope com;
    OV_LOG(OV_LOG_INFORMATION, L"Stagehand command line is: %s", commandLine != nullptr ? commandLine : L"");

    int count = 0;
    const Tessel::unique_hlocal split(::CommandLineToArgvW(::GetCommandLineW(), &count));
    if (!split)
    {
        OV_LOG_FAIL(L"Stagehand - unable to retrieve command line arguments list.");
        return static_cast<int>(::GetLastError() != 0 ? ::GetLastError() : ERROR_BAD_ARGUMENTS);
    }
    const auto* const values = static_cast<wchar_t* const*>(split.get());
    std::vector<std::wstring> args;
    try
    {
        args.assign(values, values + count);
        return static_cast<int>(DispatchCommand(args, commandLine));
    }
    catch (const std::exception&)
    {
        OV_LOG_FAIL(L"Stagehand - the command failed unexpectedly.");
        return static_cast<int>(ERROR_NOT_ENOUGH_MEMORY);
    }
}
