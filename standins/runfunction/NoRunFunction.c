/* Stand-in of a library named to "/rundll" that lacks the RunFunction export; it exports something else. */
#include <windows.h>

__declspec(dllexport) int WINAPI RunSomethingElse(void)
{
    return 1;
}
