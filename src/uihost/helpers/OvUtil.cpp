// Finding, checking and binding the suite's utility library.
#include "uihost/helpers/OvUtil.h"

#include "core/ProtectedReg.h"
#include "core/SecureLoading.h"
#include "core/TrustedModule.h"
#include "uihost/helpers/AdminCheck.h"
#include "uihost/helpers/ProtectedRegWriter.h"

#include <cwchar>
#include <string>

// Finds OvUtil.dll in one of four places, loads it and fills function pointers from its exports.
// Initialize tries the places in order and stops at the first that loads; LoadFromFolder does the
// checking and loading, and BindExports resolves the names. The order of this table is fixed:
// BindExports picks entries by position, for example 8 for OvIsNTAdmin and 45 for OvIsIdleMode, so
// a name inserted in the middle would bind pointers to the wrong functions. When every place
// fails, the module and all pointers are cleared.
const char* const COvUtil::kExportNames[COvUtil::kExportCount] = {
    "OvModulePathFromCLSIDW",
    "OvModulePathFromCLSIDA",
    "OvLoadLibraryW",
    "OvLoadLibraryA",
    "OvCreateProcessW",
    "OvCreateProcessA",
    "OvCreateProcess2W",
    "OvCreateProcess2A",
    "OvIsNTAdmin",
    "OvDoesFileExistW",
    "OvDoesFileExistA",
    "OvGetProgramFilesPathW",
    "OvGetProgramFilesPathA",
    "OvRegDeleteKeyW",
    "OvRegDeleteKeyA",
    "OvDeleteFilesDeferedW",
    "OvDeleteFilesDeferedA",
    "OvDeleteDirectoryDeferedW",
    "OvDeleteDirectoryDeferedA",
    "OvCopyFilesW",
    "OvCopyFilesA",
    "OvCreateDirWithPermissions",
    "OvGetApplicationDataDirectory",
    "OvGetOSVersion",
    "OvGetOSVersion2",
    "OvGetTLXVersion",
    "OvShellExecute",
    "IsPPInstalled",
    "OvCreateTask",
    "OvDeleteTask",
    "OvEnableTask",
    "OvDisableTask",
    "OvIsFullScreen",
    "OvIsMetroMode",
    "OvBeginFSMonitor",
    "OvEndFSMonitor",
    "OvBeginMetroMonitor",
    "OvEndMetroMonitor",
    "LaunchUIHost",
    "IsUIHostRunning",
    "OvGetHardwareID",
    "OvGetWindowsID",
    "OvGetMachineID",
    "OvBeginBMMonitor",
    "OvEndBMMonitor",
    "OvIsIdleMode",
    "OvIsIdleMode2",
    "OvBeginCSMonitor",
    "OvEndCSMonitor",
    "IsCSModeOn",
    "IsCSModeOn2",
    "GetPlatformType",
    "GetCPUVendorID",
};

namespace
{

constexpr const wchar_t* kFileName = L"OvUtil.dll";
constexpr const wchar_t* kInstallDirValue = L"ovutil64_install_dir";
constexpr size_t kPathChars = MAX_PATH;

// The most significant field comes first; IsGreater relies on that.
struct Version
{
    unsigned long field[4];
};

// The first differing field decides, compared as a number: 1,10,0,0 ranks above 1,9,5,0, which a
// text comparison would reverse. Equal versions give false.
bool IsGreater(const Version& a, const Version& b)
{
    for (int i = 0; i < 4; ++i)
    {
        if (a.field[i] != b.field[i])
        {
            return a.field[i] > b.field[i];
        }
    }
    return false;
}

// A version folder's name: exactly four fields of decimal digits split by commas, each within 32 bits. A
// sign, a blank, anything after the fourth field or a number past 32 bits makes the name no version, so
// "-1,0,0,0" cannot rank above every real one.
bool ParseVersionName(const wchar_t* name, Version& version)
{
    const wchar_t* p = name;
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0 && *p++ != L',')
        {
            return false;
        }
        // Each field needs at least one digit, so "1,,0,0" is refused. Leading zeros are accepted:
        // "02" reads as 2.
        if (*p < L'0' || *p > L'9')
        {
            return false;
        }
        unsigned long long value = 0;
        for (; *p >= L'0' && *p <= L'9'; ++p)
        {
            value = value * 10 + static_cast<unsigned>(*p - L'0');
            // Tested after every digit, so the 64-bit value can never overflow, however long the
            // digits run.
            if (value > 0xFFFFFFFFull)
            {
                return false;
            }
        }
        version.field[i] = static_cast<unsigned long>(value);
    }
    return *p == L'\0';
}

// Deduces the pointer type from the target. Nothing checks the signature, so the member's declared
// type must match the export exactly.
template <typename Pointer> void Take(FARPROC address, Pointer& pointer)
{
    pointer = reinterpret_cast<Pointer>(address);
}

} // namespace

// Writes the full path of the highest version folder to out. If there is none, or path and
// terminator exceed count characters, it returns false and leaves out unchanged.
bool GetHighestVersionFolder(const wchar_t* folder, wchar_t* out, size_t count)
{
    if (folder == nullptr || *folder == L'\0' || out == nullptr || count == 0)
    {
        return false;
    }
    // Only a coarse filter: a star also matches commas, so "1,2,3,4,5" gets through and
    // ParseVersionName has to refuse it.
    const std::wstring pattern = std::wstring(folder) + L"\\*,*,*,*";
    WIN32_FIND_DATAW entry{};
    Tessel::unique_hfind find(::FindFirstFileW(pattern.c_str(), &entry));
    if (!find)
    {
        return false;
    }
    bool found = false;
    Version best{};
    std::wstring bestName;
    do
    {
        Version v{};
        // The attributes must be exactly the directory flag; a folder that is also hidden or a
        // reparse point, for instance, is passed over.
        if (entry.dwFileAttributes != FILE_ATTRIBUTE_DIRECTORY || !ParseVersionName(entry.cFileName, v))
        {
            continue;
        }
        // The found flag lets even 0,0,0,0 be chosen, although it is not greater than the zeroed
        // best.
        if (!found || IsGreater(v, best))
        {
            found = true;
            best = v;
            bestName = entry.cFileName;
        }
    } while (::FindNextFileW(find.get(), &entry));
    if (!found)
    {
        return false;
    }
    const std::wstring result = std::wstring(folder) + L"\\" + bestName;
    if (result.size() + 1 > count)
    {
        return false;
    }
    std::wmemcpy(out, result.c_str(), result.size() + 1);
    return true;
}

// A null or empty folder means the one holding the running program. On failure an error code is
// returned and m_module keeps what it held; binding the exports is left to the caller.
DWORD COvUtil::LoadFromFolder(const wchar_t* folder)
{
    std::wstring path;
    if (folder == nullptr || *folder == L'\0')
    {
        wchar_t executable[kPathChars] = {};
        const DWORD n = ::GetModuleFileNameW(nullptr, executable, kPathChars);
        if (n == 0)
        {
            return ::GetLastError();
        }
        // A cut path is reported by a length equal to the buffer size, not by zero.
        if (n >= kPathChars)
        {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        path.assign(executable, n);
        // Keeps the last backslash: "C:\App\host.exe" becomes "C:\App\".
        path.erase(path.rfind(L'\\') == std::wstring::npos ? 0 : path.rfind(L'\\') + 1);
    }
    else
    {
        path = folder;
        if (path.back() != L'\\')
        {
            path += L'\\';
        }
    }
    path += kFileName;
    if (path.size() >= kPathChars)
    {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    // Relative names would let the loader's search pick another file than the one meant.
    if (!Tessel::IsAbsoluteLibraryPath(path.c_str()))
    {
        return ERROR_BAD_PATHNAME;
    }
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        return ERROR_FILE_NOT_FOUND;
    }
    HMODULE module = nullptr;
    // Flag 0 raises the module's reference count, so releasing m_module later gives back only this
    // reference.
    if (::GetModuleHandleExW(0, path.c_str(), &module))
    {
        m_module.reset(module); // already in the process from this very path: our own reference
        return ERROR_SUCCESS;
    }
    // Checked and loaded with the file held, so the file checked is the file loaded.
    module = TrustedLoadLibraryEx(path.c_str(), 0);
    if (module == nullptr)
    {
        const DWORD error = ::GetLastError();
        // A failure that left no error code must not come back as ERROR_SUCCESS, or Initialize
        // would bind without a module.
        return error != ERROR_SUCCESS ? error : ERROR_MOD_NOT_FOUND;
    }
    m_module.reset(module);
    return ERROR_SUCCESS;
}

// Without a module, or for a name the library lacks, the pointer becomes null, so callers must
// test a pointer before using it.
void COvUtil::BindExports()
{
    for (size_t i = 0; i < kExportCount; ++i)
    {
        m_exports[i] = m_module ? ::GetProcAddress(m_module.get(), kExportNames[i]) : nullptr;
    }
    Take(m_exports[2], OvLoadLibraryW);
    Take(m_exports[4], OvCreateProcessW);
    Take(m_exports[6], OvCreateProcess2W);
    Take(m_exports[8], OvIsNTAdmin);
    Take(m_exports[22], OvGetApplicationDataDirectory);
    Take(m_exports[45], OvIsIdleMode);
}

void COvUtil::Clear()
{
    // Released first, so that BindExports finds no module and sets every pointer to null instead
    // of leaving it aimed into an unloaded library.
    m_module.reset();
    BindExports();
}

DWORD COvUtil::Initialize()
{
    return Initialize(COvUtilPlaces{});
}

DWORD COvUtil::Initialize(const COvUtilPlaces& places)
{
    // 1. Beside the running program.
    if (LoadFromFolder(places.executableFolder) == ERROR_SUCCESS)
    {
        BindExports();
        return ERROR_SUCCESS;
    }
    // 2. The folder a previous administrator run recorded.
    wchar_t recorded[kPathChars + 1] = {};
    DWORD type = 0;
    // One character less than the zeroed buffer holds, so the text is terminated even if the
    // stored value is not.
    DWORD bytes = kPathChars * sizeof(wchar_t);
    // An empty record is skipped because LoadFromFolder would take it for the program's folder,
    // which has just failed. A record whose folder no longer loads simply leads on to the search.
    if (places.settingsRoot != nullptr && places.settingsKey != nullptr &&
        ProtectedReg::ReadValue(places.settingsRoot, places.settingsKey, kInstallDirValue, &type, recorded,
                                &bytes, ProtectedReg::kView64) == ERROR_SUCCESS &&
        type == REG_SZ && recorded[0] != L'\0' && LoadFromFolder(recorded) == ERROR_SUCCESS)
    {
        BindExports();
        return ERROR_SUCCESS;
    }
    // 3. The newest version folder under the platform's "ovutil" folder.
    std::wstring platform;
    if (places.commonFilesDir != nullptr)
    {
        platform = places.commonFilesDir;
        if (!platform.empty() && platform.back() != L'\\')
        {
            platform += L'\\';
        }
    }
    else
    {
        wchar_t common[kPathChars] = {};
        if (GetPlatformCommonFilesDir(common, kPathChars, true) == ERROR_SUCCESS)
        {
            platform = common;
        }
    }
    // With an empty prefix the search below would use the relative name "ovutil", and step 4 would
    // try the program's folder again.
    if (platform.empty())
    {
        Clear();
        return ERROR_MOD_NOT_FOUND;
    }
    wchar_t version[kPathChars] = {};
    // The folder name is appended directly, so platform has to end in a backslash here.
    if (GetHighestVersionFolder((platform + L"ovutil").c_str(), version, kPathChars) &&
        LoadFromFolder(version) == ERROR_SUCCESS)
    {
        const bool administrator =
            places.isAdministrator != nullptr ? places.isAdministrator() : IsProcessInAdministratorsGroup();
        if (administrator && places.settingsRoot != nullptr && places.settingsKey != nullptr)
        {
            // Best effort: the next search starts there; a failed write only costs this search again.
            const DWORD length = static_cast<DWORD>((std::wcslen(version) + 1) * sizeof(wchar_t));
            ProtectedReg::WriteValue(places.settingsRoot, places.settingsKey, kInstallDirValue, REG_SZ,
                                     version, length, ProtectedReg::kView64);
        }
        BindExports();
        return ERROR_SUCCESS;
    }
    // 4. The platform folder itself.
    if (LoadFromFolder(platform.c_str()) == ERROR_SUCCESS)
    {
        BindExports();
        return ERROR_SUCCESS;
    }
    // Also drops a library that an earlier successful call had loaded, so a failed Initialize
    // never leaves old pointers usable.
    Clear();
    return ERROR_MOD_NOT_FOUND;
}
