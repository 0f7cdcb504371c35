// Whether the suite's newer UI component (Vellum) is installed and switched on.
#pragma once

#include "Logging/LogFacade.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>

namespace WardhallCommon
{

class VellumHelper
{
public:
    static constexpr const wchar_t* kKeyPath = L"SOFTWARE\\Orvane\\Vellum";

    // 0 and the installation folder without one trailing backslash, or the Windows error; 13 when
    // "Install Dir" is not a REG_SZ. The other overloads read under `root`\`keyPath` instead of the product
    // key.
    static DWORD GetInstallDir(std::wstring& folder)
    {
        return GetInstallDir(folder, HKEY_LOCAL_MACHINE, kKeyPath);
    }
    static DWORD GetInstallDir(std::wstring& folder, HKEY root, const wchar_t* keyPath)
    {
        folder.clear();
        Tessel::unique_hkey key;
        LONG result = ::RegOpenKeyExW(root, keyPath, 0, KEY_READ, key.put());
        if (result != ERROR_SUCCESS)
        {
            return static_cast<DWORD>(result);
        }
        wchar_t text[260 + 1] = {};
        DWORD type = 0;
        DWORD bytes = 520;
        result = ::RegQueryValueExW(key.get(), L"Install Dir", nullptr, &type, reinterpret_cast<BYTE*>(text),
                                    &bytes);
        if (result != ERROR_SUCCESS)
        {
            return static_cast<DWORD>(result);
        }
        if (type != REG_SZ)
        {
            return ERROR_INVALID_DATA;
        }
        folder.assign(text, wcsnlen(text, bytes / sizeof(wchar_t)));
        if (!folder.empty() && folder.back() == L'\\')
        {
            folder.pop_back();
        }
        return 0;
    }

    static bool IsInstalled() { return IsInstalled(HKEY_LOCAL_MACHINE, kKeyPath); }
    static bool IsInstalled(HKEY root, const wchar_t* keyPath)
    {
        std::wstring scratch;
        const bool installed = GetInstallDir(scratch, root, keyPath) == 0;
        OV_LOG_TRACE(L"installed=%d", installed ? 1 : 0);
        return installed;
    }

    // Installed and not switched off: "Enabled_Override", else "Enabled"; unreadable switches count as on.
    static bool IsEnabled() { return IsEnabled(HKEY_LOCAL_MACHINE, kKeyPath); }
    static bool IsEnabled(HKEY root, const wchar_t* keyPath)
    {
        if (!IsInstalled(root, keyPath))
        {
            return false;
        }
        bool enabled = true;
        Tessel::unique_hkey key;
        if (::RegOpenKeyExW(root, keyPath, 0, KEY_READ, key.put()) == ERROR_SUCCESS)
        {
            DWORD value = 0;
            DWORD type = 0;
            if (ReadDword(key.get(), L"Enabled_Override", value, type) ||
                ReadDword(key.get(), L"Enabled", value, type))
            {
                enabled = value != 0;
            }
        }
        OV_LOG_TRACE(L"Vellum enabled=%d", enabled ? 1 : 0);
        return enabled;
    }

    // Starts the component's launcher, "Launch.exe" of its installation folder, with `arguments` (null: none)
    // once its signature passes, through the utility library; does not wait for it. 0 when started; 50
    // when the component is off; else the failing step's code. Defined by the shared helpers
    // (uihost_helpers): link them to call it. The second form reads the component's key under `root`.
    static DWORD Launch(const wchar_t* arguments);
    static DWORD Launch(const wchar_t* arguments, HKEY root, const wchar_t* keyPath);

private:
    static bool ReadDword(HKEY key, const wchar_t* name, DWORD& value, DWORD& type)
    {
        DWORD bytes = sizeof(value);
        return ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD;
    }
};

} // namespace WardhallCommon
