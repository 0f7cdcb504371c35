// Partner customization: the stack of settings hives of the security-center product — its base
// settings, the active package's settings and every plug-in and override package's settings.
#pragma once

#include "WardhallCommon/OvRegistryOverride.h"

#include <windows.h>

#include <cwchar>
#include <map>
#include <mutex>
#include <string>

namespace WardhallCommon
{

// Resource libraries by name; owned by the customization object, filled by none of its users here.
using OvResDllCache = std::map<std::wstring, HMODULE>;

// Initialize turns registry keys under one root into hives of the base class, passing a priority
// with each: 0 for the base settings, 1 for the active package, and the package's own "priority"
// value for plug-ins and overrides.
class OvPartnerCustomizationBase : public OvRegistryOverride
{
public:
    OvPartnerCustomizationBase() = default;
    ~OvPartnerCustomizationBase() override = default;

    OvRegistryOverride& RegistryOverride() { return *this; }

    // Builds the hives under `root` (default "SOFTWARE\Orvane\TLX"); may be called again and starts over.
    HRESULT Initialize(const wchar_t* root)
    {
        // Two threads rebuilding at once would mix their hives. Only Initialize takes this lock
        // within the class.
        std::lock_guard<std::mutex> lock(m_initializeLock);
        ClearHives();

        // The UI package wins; "activepackages" is read only when the first value yields 0, which
        // stands for no package.
        uint32_t package = ActivePackage(L"activeuipackages");
        if (package == 0)
        {
            package = ActivePackage(L"activepackages");
        }

        const std::wstring settings = SettingsPath(root);
        HRESULT result = AddHive(HKEY_LOCAL_MACHINE, settings.c_str(), 0, 1);
        if (SUCCEEDED(result) && package != 0)
        {
            // The number is joined without a backslash, so package 5 has its settings in
            // "...\Settings5", a sibling of "...\Settings" and not a sub-key.
            const std::wstring packageSettings = settings + std::to_wstring(package);
            // The key is opened only to see whether it exists. An active package without settings
            // of its own is no error and simply adds no hive.
            Tessel::unique_hkey key;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, packageSettings.c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                                key.put()) == ERROR_SUCCESS)
            {
                result = AddHive(HKEY_LOCAL_MACHINE, packageSettings.c_str(), 1, 1);
            }
        }
        if (FAILED(result))
        {
            OV_LOG_FAIL(L"Couldn't add hive (%ld)", static_cast<long>(result));
            return result;
        }
        // A failure from here on returns at once, and the hives added so far stay in place until
        // the next Initialize clears them.
        result = AddPackages(root, L"plugins", true);
        if (FAILED(result))
        {
            return result;
        }
        return AddPackages(root, L"overrides", false);
    }

private:
    static bool EndsWithNoCase(const std::wstring& text, const wchar_t* ending)
    {
        // The length test comes first because the pointer arithmetic would otherwise start before
        // the text.
        const size_t n = std::wcslen(ending);
        return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, ending) == 0;
    }

    static std::wstring WithoutOneTrailingBackslash(std::wstring text)
    {
        if (!text.empty() && text.back() == L'\\')
        {
            text.pop_back();
        }
        return text;
    }

    // "A\B", "A\B\" and "A\B\Settings\" all give "A\B\Settings", with no trailing backslash, as
    // Initialize needs for appending the package number.
    static std::wstring SettingsPath(const wchar_t* root)
    {
        if (root == nullptr)
        {
            return L"SOFTWARE\\Orvane\\TLX\\Settings";
        }
        std::wstring path = WithoutOneTrailingBackslash(root);
        if (!EndsWithNoCase(path, L"Settings"))
        {
            path += L"\\Settings";
        }
        return path;
    }

    // "<root>\<kind>\" with the root's own "\Settings" ending dropped, so that a root given with or
    // without it names the same packages.
    static std::wstring PackageBase(const wchar_t* root, const wchar_t* kind)
    {
        std::wstring base;
        if (root == nullptr)
        {
            base = L"Software\\Orvane\\TLX";
        }
        else
        {
            base = WithoutOneTrailingBackslash(root);
            if (EndsWithNoCase(base, L"Settings"))
            {
                // Eight is the length of "Settings". "A\B\Settings" becomes "A\B\" here, and the
                // loop below strips the backslash that is left.
                base.erase(base.size() - 8);
            }
            while (!base.empty() && base.back() == L'\\')
            {
                base.pop_back();
            }
        }
        return base + L"\\" + kind + L"\\";
    }

    // The package number of a "Packages" value: none (0) when missing, unreadable or a list.
    static uint32_t ActivePackage(const wchar_t* valueName)
    {
        Tessel::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX\\Packages", 0,
                            KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
        {
            return 0;
        }
        wchar_t text[64] = {};
        DWORD type = 0;
        // One character is held back: registry strings may be stored without a terminator, and the
        // zeroed last element then ends the text. A value longer than 63 characters fails the
        // query and counts as no package.
        DWORD bytes = sizeof(text) - sizeof(wchar_t);
        if (::RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) !=
                ERROR_SUCCESS ||
            type != REG_SZ)
        {
            return 0;
        }
        // A list such as "12;15" names no single package; without this test wcstoul would stop at
        // the semicolon and return 12.
        if (std::wcschr(text, L';') != nullptr)
        {
            return 0;
        }
        // Text that does not start with a number gives 0, the same as no package.
        return static_cast<uint32_t>(std::wcstoul(text, nullptr, 10));
    }

    // The plugins flag changes only what is logged; both kinds are read and added in the same way.
    HRESULT AddPackages(const wchar_t* root, const wchar_t* kind, bool plugins)
    {
        const std::wstring base = PackageBase(root, kind);
        Tessel::unique_hkey baseKey;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, base.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_WOW64_64KEY,
                            baseKey.put()) != ERROR_SUCCESS)
        {
            // A product without any packages of this kind is normal, so a base key that can't be
            // opened counts as success.
            return S_OK;
        }
        for (DWORD index = 0;; ++index)
        {
            wchar_t name[MAX_PATH + 1] = {};
            // RegEnumKeyExW overwrites the length with that of the name found, so it has to be set
            // to the full capacity again on each pass.
            DWORD nameLength = MAX_PATH + 1;
            const LONG enumerated =
                ::RegEnumKeyExW(baseKey.get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
            if (enumerated == ERROR_MORE_DATA)
            {
                continue; // a name longer than any package name: not a package
            }
            // Any other error ends the loop, not just the end of the list, and the packages added
            // so far are kept.
            if (enumerated != ERROR_SUCCESS)
            {
                break;
            }
            const std::wstring packagePath = base + name + L"\\";
            Tessel::unique_hkey packageKey;
            const LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, packagePath.c_str(), 0,
                                                KEY_QUERY_VALUE | KEY_WOW64_64KEY, packageKey.put());
            if (opened != ERROR_SUCCESS)
            {
                if (plugins)
                {
                    OV_LOG_FAIL(L"Couldn't open key '%s' (%ld) - skipping", packagePath.c_str(), opened);
                }
                else
                {
                    OV_LOG_FAIL(L"Couldn't open key '%s' (%ld)", packagePath.c_str(), opened);
                }
                continue;
            }
            DWORD priority = 0;
            DWORD type = 0;
            DWORD bytes = sizeof(priority);
            const LONG read = ::RegQueryValueExW(packageKey.get(), L"priority", nullptr, &type,
                                                 reinterpret_cast<BYTE*>(&priority), &bytes);
            // Four bytes of REG_BINARY serve as well as a REG_DWORD: 05 00 00 00 reads as 5. A
            // package without a usable priority is skipped, since it could not be placed among the
            // hives.
            if (read != ERROR_SUCCESS || bytes != sizeof(priority) ||
                (type != REG_DWORD && type != REG_BINARY))
            {
                // The read itself may have succeeded with a wrong type or size; the log then shows
                // ERROR_INVALID_DATA instead of 0.
                const long code = read != ERROR_SUCCESS ? read : static_cast<long>(ERROR_INVALID_DATA);
                if (plugins)
                {
                    OV_LOG_FAIL(L"Couldn't get value '%s' (%ld) - skipping", L"priority", code);
                }
                else
                {
                    OV_LOG_TRACE(L"Couldn't query value '%s' (%ld)", L"priority", code);
                }
                continue;
            }
            const std::wstring hivePath = packagePath + L"Settings\\";
            // The stored DWORD is taken as signed, so 0xFFFFFFFF becomes priority -1.
            const HRESULT added =
                AddHive(HKEY_LOCAL_MACHINE, hivePath.c_str(), static_cast<int32_t>(priority), 1);
            if (FAILED(added))
            {
                OV_LOG_FAIL(L"Couldn't add hive '%s' (%ld)", packagePath.c_str(), static_cast<long>(added));
                // Unlike an unreadable package, which is skipped, a hive that can't be added ends
                // the enumeration, and Initialize returns its code.
                return added;
            }
        }
        return S_OK;
    }

    OvResDllCache m_resDllCache;
    std::mutex m_initializeLock;
};

} // namespace WardhallCommon
