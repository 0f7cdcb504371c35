// The language selection library: CLexpick chooses the product LCID for the current user from the Windows
// locale and the language map, and the four plain exports built on it.
#pragma once

#include "localization/OvTsXMLDirectMapReaderEx.h"

#include <windows.h>

#include <string>

#if defined(LEXPICK_EXPORTS)
#define LEXPICK_API __declspec(dllexport)
#else
#define LEXPICK_API
#endif

class LEXPICK_API CLexpick
{
public:
    CLexpick();
    // The folder text is copied: the caller's string may go as soon as the constructor returns.
    explicit CLexpick(const wchar_t* mapFolder);
    CLexpick(const CLexpick& other);
    CLexpick(CLexpick&& other);
    CLexpick& operator=(const CLexpick& other);
    CLexpick& operator=(CLexpick&& other);
    ~CLexpick();

    DWORD _GetLCID(DWORD* lcid);
    DWORD _GetLCIDFromOrvaneLangMap(DWORD lcid, DWORD* mapped);
    DWORD _GetLCIDForJNW(DWORD* lcid, int& usedDefault);
    // The choice of _GetLCID for a given UI language and user locale name (null: the name is unknown).
    DWORD _GetLCIDForLocale(LANGID uiLanguage, const wchar_t* localeName, DWORD* lcid, int* usedDefault);

private:
    int Initialize();
    int LoadLanguageMap(const wchar_t* folder);
    int LoadZEVALanguage();
    int LoadZEVALanguageFromRegistry();
    int GetRegistryString(const std::wstring& valueName, std::wstring& value);
    DWORD ChooseFromLookup(LONG lookup, const std::vector<DWORD>& mapped, DWORD* lcid, int* usedDefault,
                           bool fromOperatingSystem);

    OvTsXMLDirectMapReaderEx m_reader;
    bool m_initialized = false;
    std::wstring m_mapFolder; // empty: this library's folder, then the install folders
};

// The install folder of the suite's TLX component (HKLM value, registered server, Program Files).
DWORD GetTlxInstallDir(wchar_t* buffer, DWORD size, bool addBackslash);

extern "C"
{
    DWORD WINAPI GetLCID(DWORD* lcid);
    DWORD WINAPI GetLCIDFromMap(DWORD* lcid, const wchar_t* mapFolder);
    DWORD WINAPI GetLCIDFromOrvaneLangMap(DWORD lcid, DWORD* mappedLcid, const wchar_t* mapFolder);
    DWORD WINAPI GetLCIDForJNW(DWORD* lcid, int* usedDefault);
}

// The module handle of this library (kept by DllMain; the program itself when linked statically).
HMODULE LexpickModule();
void SetLexpickModule(HMODULE module);
