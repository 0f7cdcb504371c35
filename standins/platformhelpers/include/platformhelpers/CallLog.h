// The call log of the platform helper stand-ins: when a test names a file under
// HKCU\Software\Orvane\Standins\PlatformHelpers ("CallLog"), each creation and call is appended to it as
// one UTF-8 line "<process id> <what>", from whichever process it happens in.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>

namespace PlatformHelpers
{

constexpr const wchar_t* kScriptKey = L"Software\\Orvane\\Standins\\PlatformHelpers";

inline void AppendCallLog(const std::wstring& what)
{
    wchar_t path[MAX_PATH] = {};
    DWORD size = sizeof(path);
    if (::RegGetValueW(HKEY_CURRENT_USER, kScriptKey, L"CallLog", RRF_RT_REG_SZ, nullptr, path, &size) !=
        ERROR_SUCCESS)
    {
        return;
    }
    const std::wstring line = std::to_wstring(::GetCurrentProcessId()) + L" " + what + L"\n";
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr,
                                            0, nullptr, nullptr);
    std::string text(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes <= 0 || ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &text[0],
                                            bytes, nullptr, nullptr) != bytes)
    {
        return;
    }
    // Both processes append: shared for writing, one write per line.
    const Tessel::unique_hfile file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file)
    {
        ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
}

} // namespace PlatformHelpers
