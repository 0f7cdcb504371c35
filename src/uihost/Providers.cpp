// Providers: the libraries listed under PlatformMgrs, validated, loaded and asked to register their modules.
#include "uihost/Framework.h"

#include "core/SecureLoading.h"
#include "core/TrustedModule.h"

#include "Logging/LogFacade.h"

namespace OvSef
{

namespace
{
constexpr const wchar_t* kProvidersKey = L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs";
constexpr DWORD kPathBytes = 520;

bool SimpleModeAllows(HKEY provider)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    return ::RegQueryValueExW(provider, L"SimpleMode", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                              &bytes) == ERROR_SUCCESS &&
           type == REG_DWORD && bytes == sizeof(value) && value != 0;
}
} // namespace

bool AcceptProviderPath(DWORD type, const BYTE* data, DWORD bytes, std::wstring& path)
{
    path.clear();
    if (type != REG_SZ && type != REG_EXPAND_SZ)
    {
        return false;
    }
    if (bytes == 0)
    {
        return true; // an empty path: refused by the validation that follows
    }
    if (bytes > kPathBytes || bytes % sizeof(wchar_t) != 0)
    {
        return false;
    }
    const auto* text = reinterpret_cast<const wchar_t*>(data);
    const size_t chars = bytes / sizeof(wchar_t);
    if (text[chars - 1] != L'\0')
    {
        return false;
    }
    path.assign(text, wcsnlen(text, chars));
    return true;
}

bool LoadServiceProvider(const wchar_t* path)
{
    OV_LOG_TRACE(L"LoadServiceProvider:%s", path);
    // A relative or unexpanded path would be found by the loader's search, not at the place that was meant.
    if (path == nullptr || !Tessel::IsAbsoluteLibraryPath(path))
    {
        OV_LOG_FAIL(L"Failed to validate module:%s", path ? path : L"(null)");
        return false;
    }
    // The file is held from the check to the load: what was validated is what is loaded.
    Tessel::unique_hmodule library(TrustedLoadLibraryEx(path, 0));
    if (!library)
    {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_PARAMETER ||
            error == static_cast<DWORD>(TRUST_E_NOSIGNATURE))
        {
            OV_LOG_FAIL(L"Failed to validate module:%s", path);
        }
        else
        {
            OV_LOG_FAIL(L"Failed to load provider:%s (%lu)", path, error);
        }
        return false;
    }
    auto winMain = reinterpret_cast<PFN_ProviderWinMain>(::GetProcAddress(library.get(), "ProviderWinMain"));
    auto cleanup = reinterpret_cast<PFN_ProviderCleanup>(::GetProcAddress(library.get(), "ProviderCleanup"));
    if (winMain == nullptr || cleanup == nullptr)
    {
        OV_LOG_FAIL(L"Terminating because plugin entry points could not be loaded :%s.", path);
        return false;
    }
    ModuleRegistry& registry = Registry();
    OVSEFModuleEntryPoints* mainBefore = registry.MainModule();
    registry.BeginProvider(library.get());
    const int result = winMain(HostCallbacks());
    registry.BeginProvider(nullptr);
    if (result != 0)
    {
        // Its records point into the library about to be freed: none of them may ever be called.
        OV_LOG_FAIL(L"ProviderWinMain of %s returned %d", path, result);
        registry.DropProvider(library.get(), mainBefore);
        return false;
    }
    library.release(); // a provider stays loaded for the life of the process
    return true;
}

HRESULT LoadModules()
{
    OV_LOG_TRACE(L"Load service providers");
    Tessel::unique_hkey providers;
    LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProvidersKey, 0,
                                  KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, providers.put());
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"open key REGKEY_PLATFORM_MGRS failed:%d", result);
        return E_FAIL;
    }
    for (DWORD index = 0;; ++index)
    {
        wchar_t name[260] = {};
        DWORD chars = ARRAYSIZE(name);
        if (::RegEnumKeyExW(providers.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
        {
            break;
        }
        Tessel::unique_hkey provider;
        if (::RegOpenKeyExW(providers.get(), name, 0, KEY_QUERY_VALUE, provider.put()) != ERROR_SUCCESS)
        {
            continue;
        }
        if (State().switches.simpleMode && !SimpleModeAllows(provider.get()))
        {
            continue;
        }
        BYTE data[kPathBytes] = {};
        DWORD bytes = sizeof(data);
        DWORD type = 0;
        if (::RegQueryValueExW(provider.get(), L"Path", nullptr, &type, data, &bytes) != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"provider %s: no readable Path", name);
            continue;
        }
        std::wstring path;
        if (!AcceptProviderPath(type, data, bytes, path))
        {
            OV_LOG_FAIL(L"provider %s: Path is not a terminated text of at most 520 bytes", name);
            continue;
        }
        LoadServiceProvider(path.c_str());
    }
    return S_OK;
}

} // namespace OvSef
