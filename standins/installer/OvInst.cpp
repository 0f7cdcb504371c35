// Stand-in of the suite installer ovinst.exe: writes the command line it was started with, as UTF-16, to
// "ovinst.cmdline.txt" beside itself, then sets the event "Local\OvInstStandinDone" when a test made it.
#include "core/UniqueHandle.h"

#include <windows.h>

#include <cwchar>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t* const slash = std::wcsrchr(self, L'\\');
    if (length == 0 || length >= MAX_PATH || slash == nullptr)
    {
        return 1;
    }
    *slash = L'\0';
    const std::wstring output = std::wstring(self) + L"\\ovinst.cmdline.txt";
    const wchar_t* const commandLine = ::GetCommandLineW();
    // Bounded like any command line Windows hands over.
    const size_t chars = wcsnlen(commandLine, 32767);
    {
        const Tessel::unique_hfile file(::CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr,
                                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        if (!file || !::WriteFile(file.get(), commandLine, static_cast<DWORD>(chars * sizeof(wchar_t)),
                                  &written, nullptr))
        {
            return 2;
        }
    }
    const Tessel::unique_handle done(::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\OvInstStandinDone"));
    if (done)
    {
        ::SetEvent(done.get());
    }
    return 0;
}
