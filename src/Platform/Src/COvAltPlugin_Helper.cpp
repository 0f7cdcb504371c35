// Binding of an alert plug-in: registry lookup, trusted load of that very file, exports by name.
#include "Platform/COvAltPlugin_Helper.h"

#include "Logging/LogFacade.h"
#include "core/SecureLoading.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"

#include <cwchar>
#include <string>

namespace Platform
{

// Attaches one alert plug-in DLL to a helper object and passes option saving on to it. Initialize
// drops any earlier plug-in, checks the id, reads the DLL's path from the registry key the id
// names, loads that file and looks up its exports by name. An export that isn't found is logged
// and its pointer stays null, so every use has to test its pointer first. The module handle and
// the pointers belong together: Unload clears them all, and Initialize runs it first and again
// when the plug-in's own start-up fails.
bool IsSafeRegistryId(const wchar_t* id)
{
    if (!id || !*id)
    {
        return false;
    }
    size_t length = 0;
    for (const wchar_t* p = id; *p; ++p, ++length)
    {
        // A backslash would lead to a subkey: "a\b" names key b below a. The length test runs
        // before the count goes up, so an id of exactly OV_MAX_REGISTRY_ID_LENGTH characters
        // passes and one more is refused.
        if (*p == L'\\' || *p < 0x20 || *p == 0x7F || length >= OV_MAX_REGISTRY_ID_LENGTH)
        {
            return false;
        }
    }
    return true;
}

namespace
{

// Fn is deduced from the member pointer, so that member's declared type must match the export's
// real signature and calling convention; the cast checks neither.
template <typename Fn> void Bind(HMODULE module, const char* name, const wchar_t* path, Fn& target)
{
    target = reinterpret_cast<Fn>(::GetProcAddress(module, name));
    if (!target)
    {
        std::wstring upper;
        for (const char* p = name; *p; ++p)
        {
            upper += static_cast<wchar_t>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
        }
        // The name becomes part of the format string, so it must hold no percent sign.
        // "GetAlertWidth" is logged as "STR_GETALERTWIDTH function not found in plugin" and the
        // path.
        const std::wstring format = L"STR_" + upper + L" function not found in plugin %s";
        OV_LOG_FAIL(format.c_str(), path);
    }
}

} // namespace

// Can be called repeatedly, or with nothing loaded: the null module skips FreeLibrary.
void CAltPluginHelper::Unload()
{
    if (m_module)
    {
        ::FreeLibrary(m_module);
    }
    // The exports' code may be gone once the library is freed, so no pointer may outlive it. A
    // newly added export needs its line here as well as in Initialize.
    m_module = nullptr;
    m_pfnOvInitAlertPlugin = nullptr;
    m_pfnSaveAlertOptions = nullptr;
    m_pfnGetAlertOptions = nullptr;
    m_pfnIsAlertVisible = nullptr;
    m_pfnIsShownInAlertViewer = nullptr;
    m_pfnShowAlertInGamingMode = nullptr;
    m_pfnGetAlertWidth = nullptr;
    m_pfnGetOEMResourcePath = nullptr;
    m_pfnGetCSSResourcePath = nullptr;
    m_pfnProcessTokenLogoExtension = nullptr;
    m_pfnProcessCobrandedResource = nullptr;
    m_pfnGetMetroAlertInfo = nullptr;
    m_pfnGetCustomizedAlertURL = nullptr;
    m_pfnIsAlertHidden = nullptr;
}

// Gives 0, a Win32 error, or the plug-in's own non-zero start-up result. As Unload comes first,
// even a refused id leaves the helper without its former plug-in.
DWORD CAltPluginHelper::Initialize(const wchar_t* pluginId)
{
    Unload();
    if (!pluginId || !*pluginId)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // The id names a registry key: one that could reach another key, or not fit, is refused.
    if (!IsSafeRegistryId(pluginId))
    {
        OV_LOG_FAIL(L"Refused plugin id that cannot name a registry key");
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring keyPath = std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + pluginId;
    wchar_t path[MAX_PATH] = {};
    {
        Tessel::unique_hkey key;
        DWORD type = 0;
        // Registry text may come without a terminator. Of the 520 bytes 518 are offered, so the
        // last character stays zero from the initialiser; a path over 259 characters fails the
        // read.
        DWORD bytes = sizeof(path) - sizeof(wchar_t);
        // Every failure here becomes ERROR_NOT_FOUND. REG_EXPAND_SZ is refused too, so environment
        // variables in a path are not expanded.
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.put()) !=
                ERROR_SUCCESS ||
            ::RegQueryValueExW(key.get(), L"dll_path", nullptr, &type, reinterpret_cast<BYTE*>(path),
                               &bytes) != ERROR_SUCCESS ||
            type != REG_SZ || path[0] == L'\0')
        {
            return ERROR_NOT_FOUND;
        }
    }
    // Only a full local path: a bare or relative name would be looked for along the search order.
    if (!Tessel::IsAbsoluteLibraryPath(path))
    {
        OV_LOG_FAIL(L"Plugin path is not a full path: %s", path);
        return ERROR_BAD_PATHNAME;
    }
    // Validation and load of the same file: it is held against replacement between the two.
    HMODULE module = TrustedLoadLibraryEx(path, 0);
    if (!module)
    {
        // Read before logging, which could change the thread's last error.
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"Failed to load plugin %s: %d", path, static_cast<int>(error));
        // A failed load with no error set must not come back as 0, which means success.
        return error != 0 ? error : ERROR_ACCESS_DENIED;
    }
    // Stored before the plug-in's start-up runs, so that Unload can free the module if that fails.
    m_module = module;
    Bind(module, "OvInitAlertPlugin", path, m_pfnOvInitAlertPlugin);
    Bind(module, "SaveAlertOptions", path, m_pfnSaveAlertOptions);
    Bind(module, "GetAlertOptions", path, m_pfnGetAlertOptions);
    Bind(module, "IsAlertVisible", path, m_pfnIsAlertVisible);
    Bind(module, "IsShownInAlertViewer", path, m_pfnIsShownInAlertViewer);
    Bind(module, "ShowAlertInGamingMode", path, m_pfnShowAlertInGamingMode);
    Bind(module, "GetAlertWidth", path, m_pfnGetAlertWidth);
    Bind(module, "GetOEMResourcePath", path, m_pfnGetOEMResourcePath);
    Bind(module, "GetCSSResourcePath", path, m_pfnGetCSSResourcePath);
    Bind(module, "ProcessTokenLogoExtension", path, m_pfnProcessTokenLogoExtension);
    Bind(module, "ProcessCobrandedResource", path, m_pfnProcessCobrandedResource);
    Bind(module, "GetMetroAlertInfo", path, m_pfnGetMetroAlertInfo);
    Bind(module, "GetCustomizedAlertURL", path, m_pfnGetCustomizedAlertURL);
    Bind(module, "IsAlertHidden", path, m_pfnIsAlertHidden);
    // The start-up export is optional: without it the plug-in counts as ready. It runs last, when
    // the other exports are already bound.
    if (m_pfnOvInitAlertPlugin)
    {
        const int result = m_pfnOvInitAlertPlugin();
        if (result != 0)
        {
            Unload();
            return static_cast<DWORD>(result);
        }
    }
    return 0;
}

int CAltPluginHelper::SaveAlertOptions(VARIANT typeId, VARIANT typeDescription, VARIANT optionIds,
                                       VARIANT optionStates, VARIANT appId)
{
    // Null both when no plug-in is loaded and when the loaded one lacks this export; the caller
    // gets the same code for either.
    if (!m_pfnSaveAlertOptions)
    {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return m_pfnSaveAlertOptions(typeId, typeDescription, optionIds, optionStates, appId);
}

} // namespace Platform
