// Stand-in of the newer UI component's launcher program: records the argument text it was started with and
// ends. The line goes to the file named by HKCU\Software\Orvane\Standins\Launcher "LogFile" (else
// Launch.log in the temporary folder), as UTF-8, one line per start; then the event
// "OvStandinLauncherLogged", when a test made it, is set.
#include <windows.h>

#include <cwchar>
#include <string>

namespace
{

constexpr size_t kMaxCommandLine = 32767;

// The text after the program's name (quoted or not), without the blanks before it.
std::wstring ArgumentText(const wchar_t* commandLine)
{
    const size_t length = wcsnlen(commandLine, kMaxCommandLine);
    size_t at = 0;
    if (length > 0 && commandLine[0] == L'"')
    {
        at = 1;
        while (at < length && commandLine[at] != L'"')
        {
            ++at;
        }
        at = at < length ? at + 1 : length;
    }
    else
    {
        while (at < length && commandLine[at] != L' ' && commandLine[at] != L'\t')
        {
            ++at;
        }
    }
    while (at < length && (commandLine[at] == L' ' || commandLine[at] == L'\t'))
    {
        ++at;
    }
    return std::wstring(commandLine + at, length - at);
}

std::wstring LogPath()
{
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof(path) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\Launcher", L"LogFile", RRF_RT_REG_SZ,
                       nullptr, path, &size) == ERROR_SUCCESS &&
        path[0] != L'\0')
    {
        return path;
    }
    wchar_t temp[MAX_PATH] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    return (n > 0 && n < MAX_PATH) ? std::wstring(temp) + L"Launch.log" : std::wstring();
}

bool AppendLine(const std::wstring& path, const std::wstring& text)
{
    const std::wstring line = L"[" + text + L"]\r\n";
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr,
                                            0, nullptr, nullptr);
    if (bytes <= 0)
    {
        return false;
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &utf8[0], bytes, nullptr,
                          nullptr);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    DWORD written = 0;
    const bool ok = ::WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) &&
                    written == utf8.size();
    ::CloseHandle(file);
    return ok;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const std::wstring path = LogPath();
    const bool logged = !path.empty() && AppendLine(path, ArgumentText(::GetCommandLineW()));
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"OvStandinLauncherLogged");
    if (event != nullptr)
    {
        ::SetEvent(event);
        ::CloseHandle(event);
    }
    return logged ? 0 : 1;
}
