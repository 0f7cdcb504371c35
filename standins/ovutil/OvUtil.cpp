// Stand-in of the suite's utility library: the six functions the system calls, answering from the machine
// (the process token, the input clock, the common application-data folder, real process starts). A test
// may script the administrator and idle answers under HKCU\Software\Orvane\Standins\OvUtil (DWORD values
// "IsNTAdmin" and "IdleMode"); without them the machine answers.
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

namespace
{

// No text the stand-in takes is longer than a command line may be.
constexpr size_t kMaxText = 32767;

bool ScriptedAnswer(const wchar_t* name, DWORD& value)
{
    DWORD size = sizeof(value);
    return ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\OvUtil", name, RRF_RT_REG_DWORD,
                          nullptr, &value, &size) == ERROR_SUCCESS;
}

bool IsBoundedText(const wchar_t* text)
{
    return text != nullptr && wcsnlen(text, kMaxText) < kMaxText;
}

bool IsAbsolute(const wchar_t* path)
{
    return IsBoundedText(path) && std::wcslen(path) > 3 && path[1] == L':' && path[2] == L'\\';
}

DWORD Start(const wchar_t* program, const wchar_t* arguments, PROCESS_INFORMATION* out)
{
    if (!IsAbsolute(program) || (arguments != nullptr && !IsBoundedText(arguments)))
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring command = L"\"" + std::wstring(program) + L"\"";
    if (arguments != nullptr && *arguments != L'\0')
    {
        command += L" ";
        command += arguments;
    }
    if (command.size() >= kMaxText)
    {
        return ERROR_INVALID_PARAMETER;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
    {
        return ::GetLastError();
    }
    if (out != nullptr)
    {
        *out = process;
    }
    else
    {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    return ERROR_SUCCESS;
}

bool TokenIsAdministrator()
{
    BYTE admins[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof(admins);
    BOOL member = FALSE;
    return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
           ::CheckTokenMembership(nullptr, admins, &member) && member;
}

} // namespace

extern "C"
{

    // Loads a library by its full path; 0 and the module, or the loader's error.
    __declspec(dllexport) DWORD WINAPI OvLoadLibraryW(HMODULE* module, const wchar_t* path, DWORD)
    {
        if (module == nullptr || !IsAbsolute(path))
        {
            return ERROR_INVALID_PARAMETER;
        }
        *module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        return *module != nullptr ? ERROR_SUCCESS : ::GetLastError();
    }

    __declspec(dllexport) DWORD WINAPI
        OvCreateProcessW(const wchar_t* program, const wchar_t* arguments, BOOL)
    {
        return Start(program, arguments, nullptr);
    }

    // The caller owns both handles afterwards.
    __declspec(dllexport) DWORD WINAPI OvCreateProcess2W(const wchar_t* program, const wchar_t* arguments,
                                                         PROCESS_INFORMATION* process, BOOL)
    {
        if (process == nullptr)
        {
            return ERROR_INVALID_PARAMETER;
        }
        return Start(program, arguments, process);
    }

    __declspec(dllexport) BOOL WINAPI OvIsNTAdmin(int* isAdmin)
    {
        DWORD scripted = 0;
        const BOOL answer = ScriptedAnswer(L"IsNTAdmin", scripted) ? scripted != 0 : TokenIsAdministrator();
        if (isAdmin != nullptr)
        {
            *isAdmin = answer;
        }
        return answer;
    }

    // The product's folder under the common application data, without a trailing backslash; `folder`
    // holds 260 characters. The product is one plain folder name.
    __declspec(dllexport) DWORD WINAPI OvGetApplicationDataDirectory(const wchar_t* product, wchar_t* folder)
    {
        if (folder == nullptr || product == nullptr || wcsnlen(product, MAX_PATH) == 0 ||
            wcsnlen(product, MAX_PATH) >= MAX_PATH || std::wcspbrk(product, L"\\/:*?\"<>|") != nullptr ||
            std::wcscmp(product, L".") == 0 || std::wcscmp(product, L"..") == 0)
        {
            return ERROR_INVALID_PARAMETER;
        }
        wchar_t common[MAX_PATH] = {};
        if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common)))
        {
            return ERROR_PATH_NOT_FOUND;
        }
        // A test that trades folders under the product's folder gives its process a maker folder of its own,
        // so that other test programs sharing the prefix never see the trade.
        wchar_t maker[64] = L"Orvane";
        const DWORD length = ::GetEnvironmentVariableW(L"OV_STANDIN_APPDATA_MAKER", maker, 64);
        if (length == 0 || length >= 64 || std::wcspbrk(maker, L"\\/:*?\"<>|.") != nullptr)
        {
            std::wcscpy(maker, L"Orvane");
        }
        const std::wstring path = std::wstring(common) + L"\\" + maker + L"\\" + product;
        if (path.size() >= MAX_PATH)
        {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::wmemcpy(folder, path.c_str(), path.size() + 1);
        return ERROR_SUCCESS;
    }

    // Idle once no input came for five minutes.
    __declspec(dllexport) BOOL WINAPI OvIsIdleMode()
    {
        DWORD scripted = 0;
        if (ScriptedAnswer(L"IdleMode", scripted))
        {
            return scripted != 0;
        }
        LASTINPUTINFO input{};
        input.cbSize = sizeof(input);
        return ::GetLastInputInfo(&input) && ::GetTickCount() - input.dwTime >= 5 * 60 * 1000;
    }
}
