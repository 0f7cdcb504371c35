// Entry point of Lexpick.dll: keeps the module handle (the map is looked for beside the library).
#include "localization/Lexpick.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        SetLexpickModule(instance);
    }
    return TRUE;
}
