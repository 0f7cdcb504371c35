// Binder of one outside alert plug-in library: found through the registry by plug-in id, loaded only
// when its signature is trusted, its fourteen exports bound by name (a missing one stays null).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstddef>

// HKLM key under which each plug-in id has a sub-key with the string value "dll_path".
#define OV_PLATFORM_ALERTS_KEY L"SOFTWARE\\Orvane\\Platform\\PlatformAlerts"

namespace Platform
{

// Longest plug-in id or alert type id that may become part of a registry path.
constexpr size_t OV_MAX_REGISTRY_ID_LENGTH = 200;

// True for an id that can name one registry key: 1 to OV_MAX_REGISTRY_ID_LENGTH characters, without
// backslashes or control characters.
bool IsSafeRegistryId(const wchar_t* id);

// The plug-in exports as this system calls them.
typedef int(WINAPI* PFN_OvInitAlertPlugin)();
typedef int(WINAPI* PFN_SaveAlertOptions)(VARIANT typeId, VARIANT typeDescription, VARIANT optionIds,
                                          VARIANT optionStates, VARIANT appId);
typedef int(WINAPI* PFN_GetAlertOptions)(VARIANT typeId, VARIANT* second, VARIANT* optionIds,
                                         VARIANT* optionStates, VARIANT* fifth);
typedef bool(WINAPI* PFN_IsAlertVisible)(VARIANT typeId);
typedef bool(WINAPI* PFN_ShowAlertInGamingMode)();
typedef int(WINAPI* PFN_GetAlertWidth)(const wchar_t* languageId, const wchar_t* typeId, DWORD priority,
                                       WORD* width);
typedef int(WINAPI* PFN_GetOEMResourcePath)(VARIANT* path);
typedef int(WINAPI* PFN_IsAlertHidden)(const wchar_t* typeId, int* useCode, DWORD* code);

class CAltPluginHelper
{
public:
    CAltPluginHelper() = default;
    CAltPluginHelper(const CAltPluginHelper&) = delete;
    CAltPluginHelper& operator=(const CAltPluginHelper&) = delete;
    ~CAltPluginHelper() { Unload(); }

    // 0, 87 (no or unusable id), 1168 (not registered or empty path), 161 (path not a full local path),
    // the trust validation's code, the loader's error, or OvInitAlertPlugin's non-zero result. On
    // failure nothing stays loaded.
    DWORD Initialize(const wchar_t* pluginId);
    void Unload();
    // 120 when the export is missing, else its result.
    int SaveAlertOptions(VARIANT typeId, VARIANT typeDescription, VARIANT optionIds, VARIANT optionStates,
                         VARIANT appId);

    bool IsLoaded() const { return m_module != nullptr; }

    HMODULE m_module = nullptr;
    PFN_OvInitAlertPlugin m_pfnOvInitAlertPlugin = nullptr;
    PFN_SaveAlertOptions m_pfnSaveAlertOptions = nullptr;
    PFN_GetAlertOptions m_pfnGetAlertOptions = nullptr;
    PFN_IsAlertVisible m_pfnIsAlertVisible = nullptr;
    FARPROC m_pfnIsShownInAlertViewer = nullptr;
    PFN_ShowAlertInGamingMode m_pfnShowAlertInGamingMode = nullptr;
    PFN_GetAlertWidth m_pfnGetAlertWidth = nullptr;
    PFN_GetOEMResourcePath m_pfnGetOEMResourcePath = nullptr;
    FARPROC m_pfnGetCSSResourcePath = nullptr;
    FARPROC m_pfnProcessTokenLogoExtension = nullptr;
    FARPROC m_pfnProcessCobrandedResource = nullptr;
    FARPROC m_pfnGetMetroAlertInfo = nullptr;
    FARPROC m_pfnGetCustomizedAlertURL = nullptr;
    PFN_IsAlertHidden m_pfnIsAlertHidden = nullptr;
};

} // namespace Platform
