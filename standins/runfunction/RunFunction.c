/* Stand-in of a library that a suite program names to the command program's "/rundll": its RunFunction
   writes "<its own path>.ran" with the id of the process that ran it. */
#include <windows.h>

#include <stdio.h>

__declspec(dllexport) void WINAPI RunFunction(void)
{
    HMODULE self = NULL;
    wchar_t path[MAX_PATH + 8] = {0};
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCWSTR)(void*)&RunFunction, &self))
    {
        return;
    }
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
    {
        return;
    }
    lstrcatW(path, L".ran");
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
    {
        return;
    }
    char text[32];
    const int written = snprintf(text, sizeof(text), "%lu", (unsigned long)GetCurrentProcessId());
    DWORD done = 0;
    WriteFile(file, text, written > 0 ? (DWORD)written : 0, &done, NULL);
    CloseHandle(file);
}
