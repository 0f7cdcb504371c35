// LogSwitch.exe: the suite's support switch for the components' text logs, as a person troubleshooting
// the suite would use it: "on [severity]" makes every component that starts afterwards write its rolling
// text log under ProgramData\Orvane\OVLOGS (protected "Logging Mechanism" 1, and the folder's common
// log.ini with the severity, 1 most detailed to 6); "off" goes back to the trace provider.
#include "core/IniReader.h"
#include "core/ObfuscatedRegKey.h"
#include "core/UniqueHandle.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace
{

constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Orvane\\Logging";
constexpr const wchar_t* kMechanism = L"Logging Mechanism";

// Only builds the path; an empty result means ProgramData could not be found. The folders below it
// are created in wmain.
std::wstring LogFolder()
{
    Tessel::unique_cotaskmem_ptr<wchar_t> path;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, path.put())) || !path)
    {
        return L"";
    }
    return std::wstring(path.get()) + L"\\Orvane\\OVLOGS";
}

// Returns the exit code for wrong arguments, so wmain can return the call directly.
int Usage()
{
    std::fwprintf(stderr, L"usage: LogSwitch.exe on [severity 1-6] | off\n");
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
    {
        return Usage();
    }
    const std::wstring what = argv[1];
    Tessel::CObfuscatedRegKey key;
    // Opened before the arguments are fully checked, so without write access to the key even a
    // misspelt word ends with 1 and not 2.
    LONG result = key.Create(HKEY_LOCAL_MACHINE, kLoggingKey);
    if (result != ERROR_SUCCESS)
    {
        std::fwprintf(stderr, L"HKLM\\%ls cannot be written: %ld\n", kLoggingKey, result);
        return 1;
    }
    if (what == L"off" && argc == 2)
    {
        result = key.DeleteValue(kMechanism);
        // A value that is already absent counts as switched off, so "off" can be repeated. The log
        // folder and log.ini stay in place.
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
        {
            std::fwprintf(stderr, L"\"%ls\" cannot be removed: %ld\n", kMechanism, result);
            return 1;
        }
        std::wprintf(L"text logs off: the components log to the trace provider\n");
        return 0;
    }
    // "off" with an extra argument also arrives here and gets the usage text.
    if (what != L"on" || argc > 3)
    {
        return Usage();
    }
    int severity = 1;
    if (argc == 3)
    {
        wchar_t* end = nullptr;
        severity = static_cast<int>(std::wcstol(argv[2], &end, 10));
        // Rejects text without digits, text after the number, and values out of range: "3" passes,
        // while "3x" and "7" do not.
        if (end == argv[2] || *end != L'\0' || severity < 1 || severity > 6)
        {
            return Usage();
        }
    }
    const std::wstring folder = LogFolder();
    // Creates missing parent folders as well. A folder that already exists is accepted below.
    const int made =
        folder.empty() ? ERROR_PATH_NOT_FOUND : ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS)
    {
        std::fwprintf(stderr, L"the log folder %ls cannot be made\n", folder.c_str());
        return 1;
    }
    Tessel::CObfuscatedIniReader settings;
    // The result of loading is not checked; whether the setting could be stored is decided by
    // WriteInt.
    settings.Load((folder + L"\\log.ini").c_str());
    if (!settings.WriteInt(L"Config", L"Severity", severity))
    {
        std::fwprintf(stderr, L"%ls\\log.ini cannot be written\n", folder.c_str());
        return 1;
    }
    // Written last, so the components are switched over only once the folder and the severity are
    // ready. A failure before this point leaves the mechanism as it was.
    result = key.SetDWORDValue(kMechanism, 1);
    if (result != ERROR_SUCCESS)
    {
        std::fwprintf(stderr, L"\"%ls\" cannot be written: %ld\n", kMechanism, result);
        return 1;
    }
    std::wprintf(L"text logs on (severity %d) for every component started from now: %ls\n", severity,
                 folder.c_str());
    return 0;
}
