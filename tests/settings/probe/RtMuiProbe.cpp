// Test library holding its own copy of the resource client, as a deliverable DLL does.
#include "core/RtMui.h"

extern "C" __declspec(dllexport) BOOL ProbeUseLocres(const wchar_t* path)
{
    return RtMui::SetLibraryPath(path) && RtMui::IsAvailable() ? TRUE : FALSE;
}
