/* The small DLL whose bare LoadLibrary the load benchmark holds Beaconry.dll against. */
#include <windows.h>

__declspec(dllexport) DWORD LoadBaseAnswer(void)
{
    return 42;
}
