// COvUtil: the binding of the suite's utility library OvUtil.dll, built on the stack by each user,
// initialised, called through its pointers and released by its destructor. A null pointer is a function
// the library does not offer: callers count it as a failed call (120 where they keep a code).
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstddef>

// Where COvUtil::Initialize looks. The defaults are the installed suite's; tests name their own.
struct COvUtilPlaces
{
    // Null: the folder of the running program's executable.
    const wchar_t* executableFolder = nullptr;
    // The key holding "ovutil64_install_dir" (read and written in the 64-bit view).
    HKEY settingsRoot = HKEY_LOCAL_MACHINE;
    const wchar_t* settingsKey = L"SOFTWARE\\Orvane\\Platform";
    // Null: GetPlatformCommonFilesDir.
    const wchar_t* commonFilesDir = nullptr;
    // Null: IsProcessInAdministratorsGroup. Only an administrator writes the folder back.
    bool (*isAdministrator)() = nullptr;
};

class COvUtil
{
public:
    using PFN_OvLoadLibraryW = DWORD(WINAPI*)(HMODULE* module, const wchar_t* path, DWORD flags);
    using PFN_OvCreateProcessW = DWORD(WINAPI*)(const wchar_t* program, const wchar_t* arguments, BOOL flag);
    using PFN_OvCreateProcess2W = DWORD(WINAPI*)(const wchar_t* program, const wchar_t* arguments,
                                                 PROCESS_INFORMATION* process, BOOL flag);
    using PFN_OvIsNTAdmin = BOOL(WINAPI*)(int* isAdmin);
    // `folder` holds 260 characters.
    using PFN_OvGetApplicationDataDirectory = DWORD(WINAPI*)(const wchar_t* product, wchar_t* folder);
    using PFN_OvIsIdleMode = BOOL(WINAPI*)();

    static constexpr std::size_t kExportCount = 53;
    // Every name the binding looks up, in binding order.
    static const char* const kExportNames[kExportCount];

    COvUtil() = default;
    COvUtil(const COvUtil&) = delete;
    COvUtil& operator=(const COvUtil&) = delete;

    // 0 once the library was loaded from the first place that works (beside the executable; the folder
    // "ovutil64_install_dir" names; the highest version folder under the platform's "ovutil" folder; the
    // platform folder) and its names bound; 126 when none did. Logs nothing. Called once per object.
    DWORD Initialize();
    DWORD Initialize(const COvUtilPlaces& places);

    // Loads "OvUtil.dll" from `folder` (null or empty: the executable's folder): 0, 2 when it is not there,
    // 161 for a path that is not absolute, the trust check's code, or the loader's error. A library already
    // loaded in the process from exactly that path is taken as it is.
    DWORD LoadFromFolder(const wchar_t* folder);
    // Looks every name up; a missing one stays null.
    void BindExports();

    HMODULE Module() const { return m_module.get(); }
    // The bound address of kExportNames[index]; null when unbound or out of range.
    FARPROC Export(std::size_t index) const { return index < kExportCount ? m_exports[index] : nullptr; }

    // The functions the system calls.
    PFN_OvLoadLibraryW OvLoadLibraryW = nullptr;
    PFN_OvCreateProcessW OvCreateProcessW = nullptr;
    PFN_OvCreateProcess2W OvCreateProcess2W = nullptr;
    PFN_OvIsNTAdmin OvIsNTAdmin = nullptr;
    PFN_OvGetApplicationDataDirectory OvGetApplicationDataDirectory = nullptr;
    PFN_OvIsIdleMode OvIsIdleMode = nullptr;

private:
    void Clear();

    Tessel::unique_hmodule m_module;
    FARPROC m_exports[kExportCount] = {};
};

// The greatest version folder ("a,b,c,d", four unsigned numbers compared field by field) directly under
// `folder`, as "<folder>\<name>" in `out` (`count` characters). Only plain folders count: one carrying any
// further attribute (read-only, hidden, ...) is passed over; among equal versions the first found stays.
// False when there is none.
bool GetHighestVersionFolder(const wchar_t* folder, wchar_t* out, std::size_t count);
