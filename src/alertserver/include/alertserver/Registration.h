// The display server's self-registration: table-driven registry rows, the UI container path and the
// DllRegisterServer/DllUnregisterServer work.
#pragma once

#include <windows.h>

#include <string>

namespace Alarmdesk
{

// Flag kRowEnd ends a table; 2 writes nothing; 4 deletes the key's tree before writing; 8 a REG_DWORD.
constexpr DWORD kRowEnd = 0xFFFFFFFF;
// Data of a row that stands for the module path text of the table.
extern const wchar_t* const kModulePathMarker;

struct RegistryRow
{
    HKEY root;                // null: under the last rooted row's key
    const wchar_t* subKey;    // null in a row without root: that key itself
    const wchar_t* valueName; // null: the default value
    const wchar_t* data;      // text, kModulePathMarker, or null
    DWORD number;             // with flag 8
    DWORD flags;
};

HRESULT writeRegistryTable(const RegistryRow* table, bool registering, const std::wstring& modulePath);
LSTATUS deleteRegistryKeyTree(HKEY root, const wchar_t* subKey);
// "<Install Dir>\ovuicnt.exe"; false (logged) without an install folder or room.
bool GetPlatformUIContainerPath(wchar_t* buffer, DWORD chars);

const RegistryRow* ComServerRows();
const RegistryRow* ProviderRows();

HRESULT RegisterServer(HMODULE self);
HRESULT UnregisterServer(HMODULE self);

} // namespace Alarmdesk
