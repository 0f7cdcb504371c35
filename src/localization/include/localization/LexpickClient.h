// The localized resource library's client of the language selection library: loads Lexpick.dll by absolute
// path, binds GetLCID, and maps a language key to an LCID with registry overrides, a cache and a 1033
// fallback.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>
#include <unordered_map>
#include <utility>

class Lexpick
{
public:
    using GetLCIDFunction = DWORD(WINAPI*)(DWORD* lcid);

    Lexpick();
    virtual ~Lexpick();
    Lexpick(const Lexpick&) = delete;
    Lexpick& operator=(const Lexpick&) = delete;

    // Loads the library and binds GetLCID; false (logged) when either fails.
    virtual bool Initialize();
    // The LCID for a language key: cached answer, else the testing value, GetLCID, the substitute value
    // or 1033. Every call publishes the answer under HKCU for other components.
    DWORD GetMappedLCID(DWORD languageKey);

    // Where the library is looked for when no override is set: the platform folder from HKLM, else the
    // Common Files known folder; always an absolute path (empty when neither is known).
    virtual std::wstring GetDefaultLexpickPath();
    virtual std::wstring GetOverriddenLexpickPath();
    virtual std::pair<HKEY, std::wstring> GetOverrideKey();

    bool IsBound() const { return m_getLCID != nullptr; }

private:
    std::unordered_map<DWORD, DWORD> m_cache;
    GetLCIDFunction m_getLCID = nullptr;
    Tessel::unique_hmodule m_library;
};

// Registry locations shared by the client and its tests.
namespace LocresKeys
{
constexpr const wchar_t* kOverrideKey = L"SOFTWARE\\Orvane.lexpick";
constexpr const wchar_t* kOverrideValue = L"Lexpick Path";
constexpr const wchar_t* kTestingKey = L"Software\\Orvane\\RTMUI\\Testing";
constexpr const wchar_t* kSubstituteKey = L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute";
constexpr const wchar_t* kLcidValue = L"lcid";
constexpr const wchar_t* kPublishedKey = L"Software\\Orvane\\RuntimeMUI";
constexpr const wchar_t* kPublishedValue = L"LCID";
constexpr const wchar_t* kPlatformKey = L"SOFTWARE\\Orvane\\Platform";
constexpr const wchar_t* kPlatformInstallValue = L"Install Dir";
} // namespace LocresKeys
