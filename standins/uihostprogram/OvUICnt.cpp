// Stand-in of the suite's UI host program: loads Panekit.dll by its full path, calls PluginWinMain on its
// main thread with the arguments of a wWinMain, prints its command line and the result and exits with it.
// Panekit.dll is taken from beside this program unless OV_PANEKIT_PATH names another full path. With
// OVUICNT_STALL_EVENT set, the program waits (at most a minute) for that named event before it exits, so
// that a test can look at what the framework left behind while the process still lives.
#include "uihost/OvSefContract.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace
{
std::wstring Env(const wchar_t* name)
{
    wchar_t value[MAX_PATH] = {};
    const DWORD chars = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    return chars > 0 && chars < ARRAYSIZE(value) ? std::wstring(value) : std::wstring();
}

std::wstring PanekitPath()
{
    std::wstring path = Env(L"OV_PANEKIT_PATH");
    if (!path.empty())
    {
        return path;
    }
    wchar_t self[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(nullptr, self, ARRAYSIZE(self));
    if (chars == 0 || chars >= ARRAYSIZE(self))
    {
        return std::wstring();
    }
    path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"Panekit.dll";
}

// The arguments after the program name, as wWinMain gets them.
LPWSTR Arguments()
{
    LPWSTR line = ::GetCommandLineW();
    bool quoted = false;
    while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t')))
    {
        if (*line == L'"')
        {
            quoted = !quoted;
        }
        ++line;
    }
    while (*line == L' ' || *line == L'\t')
    {
        ++line;
    }
    return line;
}
} // namespace

int wmain()
{
    std::printf("command line: %ls\n", ::GetCommandLineW());
    std::fflush(stdout);
    const std::wstring path = PanekitPath();
    // Loaded by full path only: never found through the search order.
    if (path.size() < 3 || path[1] != L':' || path[2] != L'\\')
    {
        std::printf("Panekit.dll path is not a full path\n");
        return 2;
    }
    HMODULE panekit = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (panekit == nullptr)
    {
        std::printf("Panekit.dll could not be loaded: %lu\n", ::GetLastError());
        return 3;
    }
    auto pluginWinMain = reinterpret_cast<PFN_PluginWinMain>(::GetProcAddress(panekit, "PluginWinMain"));
    if (pluginWinMain == nullptr)
    {
        std::printf("PluginWinMain is missing\n");
        return 4;
    }
    const int result = pluginWinMain(::GetModuleHandleW(nullptr), nullptr, Arguments(), SW_SHOWNORMAL);
    std::printf("result: %d\n", result);
    std::fflush(stdout);
    const std::wstring stall = Env(L"OVUICNT_STALL_EVENT");
    if (!stall.empty())
    {
        HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, stall.c_str());
        if (event != nullptr)
        {
            ::WaitForSingleObject(event, 60000);
            ::CloseHandle(event);
        }
    }
    return result;
}
