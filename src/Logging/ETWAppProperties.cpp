// Settings of the trace provider: read from the application's registry key (protected values), or the
// built-in defaults of the "QTV" application when it has no key.
#include "Logging/ETWLogging.h"
#include "core/ObfuscatedRegKey.h"
#include "core/RegKey.h"
#include "core/UniqueHandle.h"

#include <shlobj.h>

namespace ETWLogging
{
namespace internal
{
namespace
{
// Fills the settings of the trace provider, its session, controller and log folders for one
// application. Load stores the application name, finds the ProgramData folder and tries to open
// the application's registry key; ReadFromKey takes over when the key opens, SetDefaults when it
// does not. GetKeyPath builds paths from the stored name, so the name must be set first. A false
// result can leave some fields already filled.
const wchar_t kDefaultApplication[] = L"QTV";

// {491FB070-54CC-11E0-B8AF-0800200C9A66}
const GUID kDefaultSessionGuid = {
    0x491FB070, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
} // namespace

bool ETWAppProperties::Load(const wchar_t* applicationName)
{
    // The stored name marks the object as used, so Load does its work once per object, even if
    // that first attempt failed.
    if (!this->applicationName.empty())
    {
        return false;
    }
    this->applicationName =
        applicationName != nullptr && *applicationName != L'\0' ? applicationName : kDefaultApplication;
    std::wstring programData;
    if (GetProgramDataFolder(programData) != ERROR_SUCCESS)
    {
        return false;
    }
    std::wstring keyPath;
    GetKeyPath(keyPath, nullptr);
    Tessel::CRegKey plain;
    // Every failure to open leads to the defaults, not just an absent key.
    if (plain.Open(rootKey, keyPath.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS)
    {
        return SetDefaults(programData);
    }
    Tessel::CObfuscatedRegKey key;
    key.AttachHandle(plain.DetachHandle());
    return ReadFromKey(programData, key);
}

uint32_t ETWAppProperties::GetProgramDataFolder(std::wstring& out)
{
    Tessel::unique_cotaskmem_ptr<wchar_t> path;
    // The flag creates the folder if it is absent. The shell allocates the path with the COM task
    // allocator, so the holder has to free it.
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, path.put());
    if (FAILED(hr) || !path)
    {
        return ERROR_INVALID_PARAMETER;
    }
    out = path.get();
    programDataFolder = out;
    return ERROR_SUCCESS;
}

bool ETWAppProperties::ReadFromKey(const std::wstring& programData, Tessel::CObfuscatedRegKey& key)
{
    Tessel::CObfuscatedRegKey session, provider, controller;
    // All three subkeys are required; there is no fallback to the defaults once the application
    // key exists.
    if (session.Open(key.GetHKEY(), L"Session", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        provider.Open(key.GetHKEY(), L"Provider", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        controller.Open(key.GetHKEY(), L"Controller", KEY_QUERY_VALUE) != ERROR_SUCCESS)
    {
        return false;
    }
    GetKeyPath(applicationKeyPath, nullptr);
    GetKeyPath(controllerKeyPath, L"Controller");
    GetKeyPath(providerKeyPath, L"Provider");
    loggingKeyPath = applicationKeyPath;

    std::wstring value;
    // The parts are joined without a separator, so a stored path must begin with a backslash:
    // C:\ProgramData and \Logs give C:\ProgramData\Logs.
    logFolder = programData +
                (key.QueryStringValueStd(L"Log Path", value) == ERROR_SUCCESS ? value : L"\\Orvane\\OVLOGS");
    etlFolder =
        programData +
        (key.QueryStringValueStd(L"ETL Path", value) == ERROR_SUCCESS ? value : L"\\Orvane\\OVLOGS\\ETW");
    std::wstring etlName;
    etlFile = etlFolder + L"\\" + GetEtlFileName(etlName);

    // These values have no default. The chain stops at the first one that cannot be read, and
    // those after it keep what they held.
    return controller.QueryStringValueStd(L"Controller Path", controllerPath) == ERROR_SUCCESS &&
           controller.QueryStringValueStd(L"Owner Mutex Name", ownerMutexName) == ERROR_SUCCESS &&
           session.QueryGUIDValue(L"Session ID Guid", sessionGuid) == ERROR_SUCCESS &&
           session.QueryStringValueStd(L"Session Name", sessionName) == ERROR_SUCCESS &&
           provider.QueryGUIDValue(L"Provider Guid", providerGuid) == ERROR_SUCCESS;
}

bool ETWAppProperties::SetDefaults(const std::wstring& programData)
{
    // Only the default application may run without a key; case is ignored, so "qtv" is accepted.
    if (_wcsicmp(applicationName.c_str(), kDefaultApplication) != 0)
    {
        return false;
    }
    // These paths are written out instead of coming from GetKeyPath, and they do not contain the
    // application name.
    applicationKeyPath = L"SOFTWARE\\Orvane\\Logging";
    controllerKeyPath = L"SOFTWARE\\Orvane\\Logging\\Controller";
    providerKeyPath = L"SOFTWARE\\Orvane\\Logging\\Provider";
    loggingKeyPath = applicationKeyPath;
    logFolder = programData + L"\\Orvane\\OVLOGS";
    etlFolder = programData + L"\\Orvane\\OVLOGS\\ETW";
    std::wstring etlName;
    etlFile = etlFolder + L"\\" + GetEtlFileName(etlName);
    ownerMutexName = L"Global\\Orvane.{0696D115-BE52-46c3-BFEE-D73A305B6581}";
    sessionGuid = kDefaultSessionGuid;
    sessionName = L"Orvane.{E4367DA7-2B80-47f3-86D2-7626A18FC6F4}";
    providerGuid = kDefaultProviderGuid;
    controllerPath.clear();
    return true;
}

// Returns the string it was given, so the call can stand inside an expression.
std::wstring& ETWAppProperties::GetEtlFileName(std::wstring& out)
{
    out = L"ovlogs.etl";
    return out;
}

std::wstring& ETWAppProperties::GetRegistryRoot(std::wstring& out)
{
    out = L"SOFTWARE\\Orvane.logging";
    return out;
}

// Joins root, application name and optional subkey: "QTV" with "Provider" gives the root followed
// by \QTV\Provider, and a null subkey gives the application key itself.
std::wstring& ETWAppProperties::GetKeyPath(std::wstring& out, const wchar_t* subKey)
{
    GetRegistryRoot(out);
    out += L"\\";
    out += applicationName;
    if (subKey != nullptr)
    {
        out += L"\\";
        out += subKey;
    }
    return out;
}

} // namespace internal
} // namespace ETWLogging
