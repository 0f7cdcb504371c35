// The localized resource library's client of Lexpick.dll: absolute-path loading, GetLCID binding, and the
// language-key cache with the testing and substitute overrides and the published per-user LCID.
#include "localization/LexpickClient.h"

#include "Logging/LogFacade.h"
#include "core/RegKey.h"
#include "core/SecureLoading.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

namespace
{
// SHRegGetIntW is exported by ordinal only.
using SHRegGetIntFunction = int(WINAPI*)(HKEY key, const wchar_t* value, int defaultValue);

// Opens the key under HKEY_LOCAL_MACHINE and has shlwapi convert the named value to a number. A
// missing key, a missing library or export, and a missing value all come back as 0, which
// GetMappedLCID takes as "not set", so a stored 0 has the same effect as no value.
int ReadDecimalSetting(const wchar_t* keyPath)
{
    Tessel::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    {
        return 0;
    }
    // GetModuleHandleW adds no reference when shlwapi is already in the process, so there is
    // nothing to release on this path.
    HMODULE shlwapi = ::GetModuleHandleW(L"shlwapi.dll");
    if (!shlwapi)
    {
        shlwapi = Tessel::LoadSystemLibrary(L"shlwapi.dll");
    }
    const auto getInt =
        shlwapi ? reinterpret_cast<SHRegGetIntFunction>(::GetProcAddress(shlwapi, MAKEINTRESOURCEA(280)))
                : nullptr;
    return getInt ? getInt(key.get(), LocresKeys::kLcidValue, 0) : 0;
}

// At least one character must follow the root: "C:\" is refused and "C:\X" passes. Relative and
// UNC paths fail too, which sends GetDefaultLexpickPath on to the common files folder.
bool IsDriveRooted(const std::wstring& path)
{
    return path.size() > 3 && iswalpha(path[0]) && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

std::wstring WithTrailingSeparator(std::wstring folder)
{
    // An empty folder stays empty, so appending a file name to it cannot produce a path at the
    // root of the current drive.
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
    {
        folder += L'\\';
    }
    return folder;
}
} // namespace

Lexpick::Lexpick() = default;

Lexpick::~Lexpick()
{
    // The per-user "LCID" value stays: other components of the suite read it after this process has gone.
    m_getLCID = nullptr;
    // The function pointer is cleared first because it points into the library that this reset may
    // unload.
    m_library.reset();
}

bool Lexpick::Initialize()
{
    // Locales cached from an earlier library or earlier override settings must not outlive a new
    // initialization.
    m_cache.clear();
    m_cache.reserve(17);
    // An override from the registry wins. An empty string means there is none, and the default
    // location is worked out instead.
    std::wstring path = GetOverriddenLexpickPath();
    if (path.empty())
    {
        path = GetDefaultLexpickPath();
    }
    // The altered search path makes the loader look for the library's own dependencies beside it,
    // which is defined for absolute paths.
    Tessel::unique_hmodule module(
        Tessel::LoadLibraryAbsolute(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    // Taken right after the load, before the releases and lookups below can replace the thread's
    // last error.
    const DWORD loadError = ::GetLastError();
    // On a repeated call a different module, or a failed load, replaces the old library. The
    // pointer into the old one is dropped before the move releases it.
    if (module.get() != m_library.get())
    {
        m_getLCID = nullptr;
        m_library = std::move(module);
    }
    // Otherwise the same library again: the new reference goes with `module`, one is kept.
    if (!m_library)
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to load '%s' (0x%08X)", path.c_str(), loadError);
        return false;
    }
    m_getLCID = reinterpret_cast<GetLCIDFunction>(::GetProcAddress(m_library.get(), "GetLCID"));
    if (!m_getLCID)
    {
        OV_LOG(OV_LOG_WARNING, L"Entry point not found for GetLCID (0x%08X)", ::GetLastError());
        // The library stays loaded without the entry point. GetMappedLCID tests the pointer and
        // falls back to its registry settings and 1033.
        return false;
    }
    return true;
}

// The first non-zero answer wins: the testing setting, then GetLCID, then the substitute setting,
// then 1033. With no testing value and GetLCID giving 1031, 1031 is cached under languageKey and
// the substitute is not read. Settings are read on a cache miss, so a changed value shows up for a
// known key after Initialize has cleared the cache.
DWORD Lexpick::GetMappedLCID(DWORD languageKey)
{
    DWORD lcid = 0;
    const auto cached = m_cache.find(languageKey);
    if (cached != m_cache.end())
    {
        lcid = cached->second;
    }
    else
    {
        lcid = static_cast<DWORD>(ReadDecimalSetting(LocresKeys::kTestingKey));
        if (lcid == 0 && m_getLCID)
        {
            const DWORD result = m_getLCID(&lcid);
            if (result != ERROR_SUCCESS)
            {
                OV_LOG(OV_LOG_WARNING, L"Call to m_pfnGetLCID failed 0x%08X", result);
                // A failed call may have written to its output, so it is zeroed to let the
                // substitute and default steps run.
                lcid = 0;
            }
        }
        if (lcid == 0)
        {
            lcid = static_cast<DWORD>(ReadDecimalSetting(LocresKeys::kSubstituteKey));
        }
        if (lcid == 0)
        {
            lcid = 1033;
        }
        m_cache[languageKey] = lcid;
    }

    // Publishing happens on a cache hit as well, because the current user behind HKEY_CURRENT_USER
    // may differ from the one who filled the cache. A failure here is logged and the locale is
    // still returned.
    Tessel::unique_hkey published;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, LocresKeys::kPublishedKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_WRITE, nullptr, published.put(), nullptr) != ERROR_SUCCESS)
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to create LCID key 0x%08X", ::GetLastError());
    }
    else
    {
        const LONG written = ::RegSetValueExW(published.get(), LocresKeys::kPublishedValue, 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&lcid), sizeof(lcid));
        if (written != ERROR_SUCCESS)
        {
            OV_LOG(OV_LOG_WARNING, L"Unable to write LCID value 0x%08X (GLE = 0x%08X)", written,
                   ::GetLastError());
        }
    }
    return lcid;
}

std::wstring Lexpick::GetDefaultLexpickPath()
{
    // Never from the environment: a caller-controlled variable must not choose the library we load.
    Tessel::CRegKey platform;
    // The 64-bit view is asked for explicitly, so a 32-bit process reads the same key as a 64-bit
    // one.
    if (platform.Open(HKEY_LOCAL_MACHINE, LocresKeys::kPlatformKey, KEY_QUERY_VALUE | KEY_WOW64_64KEY) ==
        ERROR_SUCCESS)
    {
        std::wstring folder;
        // A value that is missing or not drive-rooted is passed over in favour of the common files
        // folder below.
        if (platform.QueryStringValueStd(LocresKeys::kPlatformInstallValue, folder) == ERROR_SUCCESS &&
            IsDriveRooted(folder))
        {
            return WithTrailingSeparator(folder) + L"Lexpick.dll";
        }
    }
    Tessel::unique_cotaskmem_ptr<wchar_t> common;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, common.put())) || !common)
    {
        OV_LOG(OV_LOG_WARNING, L"Unable to get common files path");
        return std::wstring();
    }
    return WithTrailingSeparator(common.get()) + L"Orvane\\Platform\\Lexpick.dll";
}

// Each failure returns an empty string, which Initialize reads as "no override". Having no
// override is the ordinary case, hence the normal log level.
std::wstring Lexpick::GetOverriddenLexpickPath()
{
    const auto location = GetOverrideKey();
    Tessel::CRegKey key;
    const LONG opened = key.Open(location.first, location.second.c_str(), KEY_QUERY_VALUE);
    if (opened != ERROR_SUCCESS)
    {
        OV_LOG(OV_LOG_NORMAL, L"Failed to open the override registry key: '%s'. Error: '%ld",
               location.second.c_str(), opened);
        return std::wstring();
    }
    std::wstring path;
    const LONG error = key.QueryStringValueStd(LocresKeys::kOverrideValue, path);
    if (error != ERROR_SUCCESS)
    {
        OV_LOG(OV_LOG_NORMAL,
               L"Failed to query for the lexpick override value from the registry. Error: '%ld", error);
        return std::wstring();
    }
    return path;
}

std::pair<HKEY, std::wstring> Lexpick::GetOverrideKey()
{
    return {HKEY_LOCAL_MACHINE, LocresKeys::kOverrideKey};
}
