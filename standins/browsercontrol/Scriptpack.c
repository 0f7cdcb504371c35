/* The suite's page library as the stand-in browser shows it: a signed resource library holding the
   alert page (the stand-in control draws the page natively; the resource marks the address as real). */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
