// Texts of the alert pipeline in the user's language: from a plug-in's OEM resource library, else from
// the suite's Loctext.dll in the platform folder, both read through the localized-resource client.
#pragma once

#include <windows.h>

namespace Platform
{

// "Install Dir" of HKLM\SOFTWARE\Orvane\Platform into `buffer` (`size` characters): 0, or 1168.
DWORD ReadPlatformInstallDir(wchar_t* buffer, DWORD size);

class COvPlatformLocale2
{
public:
    COvPlatformLocale2();
    COvPlatformLocale2(const COvPlatformLocale2&) = delete;
    COvPlatformLocale2& operator=(const COvPlatformLocale2&) = delete;
    virtual ~COvPlatformLocale2();

    // Frees what is loaded and loads the OEM library named (null: none). Always 0. Only a full path is
    // loaded, and only as a data file: the library holds strings, never code to run.
    DWORD Initialize(const wchar_t* oemPath);

    // Loads string `id` into `buffer` (`size` characters). `placeholders` is an optional comma-separated
    // list of placeholders, each followed among the further arguments by its wide value, in list order.
    // 0, 1168 (no such string), 13 (bad placeholder list), 122 (buffer too small) or the loader's code.
    DWORD LoadString(UINT id, wchar_t* buffer, DWORD size, const wchar_t* placeholders = nullptr, ...);

    // Loads Loctext.dll when it is not loaded yet: 0 or the loader's error.
    DWORD _LoadResourceDll();

    const wchar_t* StringLibraryPath() const { return m_stringLibraryPath; }

private:
    void FreeLibraries();

    HMODULE m_stringLibrary = nullptr;
    wchar_t m_stringLibraryPath[MAX_PATH] = {};
    HMODULE m_oemLibrary = nullptr;
};

} // namespace Platform
