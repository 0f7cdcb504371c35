// The exports the UI host program binds by name, and the library's entry point.
#include "uihost/Framework.h"

#include "Logging/LogFacade.h"

#include <exception>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        OvSef::State().library = instance;
        // The thread that loads the library is the host's main thread: the module object records it now.
        OvSef::Module();
    }
    else if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
    {
        // Unloaded while the process goes on: the table is released. At process end COM may already be
        // gone, and the process takes everything with it.
        OvSef::Module().Release();
    }
    return TRUE;
}

extern "C" __declspec(dllexport) int WINAPI
    PluginWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand)
{
    try
    {
        return OvSef::OVSEFPluginWinMain(instance, previous, commandLine, showCommand);
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"PluginWinMain stopped by an exception: %hs", e.what());
        return 0;
    }
}

extern "C" __declspec(dllexport) int WINAPI PluginCleanup()
{
    return 0;
}
