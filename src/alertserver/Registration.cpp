// The display server's registration: the two classes served by the UI host program, their AppID with its
// launch and access permissions, the type library, the provider entry and the interface proxies.
#include "alertserver/Registration.h"

#include "alertcontract/OvAlertLibProxy.h"

#include "Logging/LogFacade.h"
#include "Platform/OvPlatformLocale.h"
#include "core/UniqueHandle.h"

#include <olectl.h>
#include <sddl.h>
#include <wrl/client.h>

#include <cwchar>
#include <string>

namespace Alarmdesk
{

// Stands in a row's data for a path known only at registration. WriteRow compares the pointer, not
// the text, so a row must use this constant itself. The replacement differs by table: the class
// rows get the quoted host program with its /platui switch, the provider rows get the path of the
// module being registered.
const wchar_t* const kModulePathMarker = L"<module path>";

namespace
{

constexpr const wchar_t* kAppIdKey = L"AppID\\{A1EC2A24-98CD-490E-A9B2-6025C0CB89A0}";
constexpr const wchar_t* kAppId = L"{A1EC2A24-98CD-490E-A9B2-6025C0CB89A0}";
constexpr const wchar_t* kTypeLibId = L"{51D548DC-523C-415A-9058-95F227C8DCB7}";
const GUID kLibId = {0x51D548DC, 0x523C, 0x415A, {0x90, 0x58, 0x95, 0xF2, 0x27, 0xC8, 0xDC, 0xB7}};

// Who may launch the server and call it: the session's interactive user, SYSTEM and administrators, on
// this machine only (execute, execute locally, activate locally).
constexpr const wchar_t* kComPermissions = L"O:BAG:BAD:(A;;0xB;;;IU)(A;;0xB;;;SY)(A;;0xB;;;BA)";

// Order matters here. A row with a root opens a class key, and the rows after it with a null root
// are placed beneath that key until the next root appears. Flag 4 on the class row clears the old
// key before it is written, so it has to come before its subkeys. A row without a subkey, such as
// AppID, sets a named value on the class key itself.
const RegistryRow kComServerRows[] = {
    {HKEY_CLASSES_ROOT, L"CLSID\\{132DB361-34A1-43A3-9ECC-5BE245730365}", nullptr, L"CoOvAlarmdesk Class", 0,
     4},
    {nullptr, nullptr, L"AppID", kAppId, 0, 0x1000},
    {nullptr, L"LocalServer32", nullptr, kModulePathMarker, 0, 0x1000},
    {nullptr, L"ProgID", nullptr, L"Alarmdesk.CoOvAlarmdesk.1", 0, 0x1000},
    {nullptr, L"TypeLib", nullptr, kTypeLibId, 0, 0x1000},
    {nullptr, L"VersionIndependentProgID", nullptr, L"Alarmdesk.CoOvAlarmdesk", 0, 0x1000},
    {HKEY_CLASSES_ROOT, L"CLSID\\{45F5697C-8C8C-4FDF-994E-C452372992E0}", nullptr,
     L"CoAlarmdeskAutomation Class", 0, 4},
    {nullptr, nullptr, L"AppID", kAppId, 0, 0x1000},
    {nullptr, L"LocalServer32", nullptr, kModulePathMarker, 0, 0x1000},
    {nullptr, L"ProgID", nullptr, L"Alarmdesk.CoAlarmdeskAutomation.1", 0, 0x1000},
    {nullptr, L"TypeLib", nullptr, kTypeLibId, 0, 0x1000},
    {nullptr, L"VersionIndependentProgID", nullptr, L"Alarmdesk.CoAlarmdeskAutomation", 0, 0x1000},
    {nullptr, nullptr, nullptr, nullptr, 0, kRowEnd}};

// Both rows name their root and full key, so neither depends on the other. Flag 8 makes the second
// one write its number, 1, as a DWORD. Neither clears the key first, so other values already
// stored there survive a registration.
const RegistryRow kProviderRows[] = {
    {HKEY_LOCAL_MACHINE, L"Software\\Orvane\\Platform\\PlatformMgrs\\Alarmdesk", L"Path", kModulePathMarker,
     0, 0},
    {HKEY_LOCAL_MACHINE, L"Software\\Orvane\\Platform\\PlatformMgrs\\Alarmdesk", L"SimpleMode", nullptr, 1,
     8},
    {nullptr, nullptr, nullptr, nullptr, 0, kRowEnd}};

std::wstring ModulePath(HMODULE module)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(module, path, MAX_PATH);
    // A path that does not fit makes GetModuleFileNameW return the buffer size, 260, and a failure
    // returns 0. Both become an empty string, so a truncated path is never registered.
    return chars > 0 && chars < MAX_PATH ? std::wstring(path, chars) : std::wstring();
}

// Resolves a row to a root and full key. root and base carry over between calls, so the caller
// must pass the same variables for the whole table, in row order. After a row for
// CLSID\{132DB361-...}, a row with LocalServer32 gives CLSID\{132DB361-...}\LocalServer32. base
// itself is not changed by such a row, so the next one becomes a sibling and not a child.
bool FullKey(const RegistryRow& row, HKEY& root, std::wstring& base, std::wstring& key)
{
    if (row.root != nullptr)
    {
        root = row.root;
        base = row.subKey ? row.subKey : L"";
        key = base;
        return true;
    }
    // A relative row before the first rooted one has nothing to be placed under.
    if (root == nullptr)
    {
        return false;
    }
    key = row.subKey ? base + L"\\" + row.subKey : base;
    return true;
}

// Creates the key, with missing parents, or opens the existing one, then writes at most one value.
// A null valueName sets the key's default value.
LSTATUS WriteRow(HKEY root, const std::wstring& key, const RegistryRow& row, const std::wstring& modulePath)
{
    Tessel::unique_hkey opened;
    LSTATUS status = ::RegCreateKeyExW(root, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                       nullptr, opened.put(), nullptr);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    // Tested before the null check on data, because a number row such as SimpleMode has null data
    // and would otherwise end with an empty key.
    if (row.flags & 8)
    {
        const DWORD number = row.number;
        return ::RegSetValueExW(opened.get(), row.valueName, 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&number), sizeof(number));
    }
    if (row.data == nullptr)
    {
        return ERROR_SUCCESS;
    }
    const std::wstring text = row.data == kModulePathMarker ? modulePath : std::wstring(row.data);
    // The size is in bytes and includes the terminating null: the 38 characters of kAppId are
    // stored as (38 + 1) * 2 = 78 bytes.
    return ::RegSetValueExW(opened.get(), row.valueName, 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// `created` tells whether the key is new, so that a registration that fails later removes it again.
HRESULT WriteAppId(bool* created)
{
    Tessel::unique_hkey key;
    DWORD disposition = 0;
    const LSTATUS opened =
        ::RegCreateKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, key.put(), &disposition);
    if (opened != ERROR_SUCCESS)
    {
        // Without it the classes would run under the machine's defaults instead of the permissions below.
        OV_LOG_FAIL(L"The server's AppID key could not be created (%d)", opened);
        return HRESULT_FROM_WIN32(opened);
    }
    *created = disposition == REG_CREATED_NEW_KEY;
    // With this RunAs value COM starts the server as the user logged on interactively and not as
    // the caller that activates it.
    const wchar_t runAs[] = L"Interactive User";
    const LSTATUS written =
        ::RegSetValueExW(key.get(), L"RunAs", 0, REG_SZ, reinterpret_cast<const BYTE*>(runAs), sizeof(runAs));
    if (written != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"The server's %s could not be written (%d)", L"RunAs", written);
        return HRESULT_FROM_WIN32(written);
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kComPermissions, SDDL_REVISION_1, &descriptor,
                                                                &size))
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"The server's COM permissions could not be built (%u)", error);
        return HRESULT_FROM_WIN32(error);
    }
    // The conversion allocates the descriptor with LocalAlloc, and this holder frees it on each
    // way out of the loop below. The descriptor is self-relative, one block without pointers, so
    // its bytes can go into the registry as they are.
    Tessel::unique_hlocal held(descriptor);
    for (const wchar_t* name : {L"LaunchPermission", L"AccessPermission"})
    {
        const LSTATUS status =
            ::RegSetValueExW(key.get(), name, 0, REG_BINARY, static_cast<const BYTE*>(descriptor), size);
        if (status != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"The server's %s could not be written (%d)", name, status);
            return HRESULT_FROM_WIN32(status);
        }
    }
    return S_OK;
}

} // namespace

LSTATUS deleteRegistryKeyTree(HKEY root, const wchar_t* subKey)
{
    // RegDeleteTreeW without a subkey would empty the root itself, here a whole hive such as
    // HKEY_CLASSES_ROOT. An empty name therefore counts as nothing to delete.
    if (subKey == nullptr || *subKey == L'\0')
    {
        return ERROR_SUCCESS;
    }
    return ::RegDeleteTreeW(root, subKey);
}

// Writes or removes a table that ends with a kRowEnd row. Removal goes on past a failing row and
// reports SELFREG_E_CLASS at the end; writing stops at the first failure and removes the table's
// keys. When registering, flags 2 and 4 delete the key first, and flag 2 also skips the write.
// When removing, rows with flag 1 or 2 are left alone.
HRESULT writeRegistryTable(const RegistryRow* table, bool registering, const std::wstring& modulePath)
{
    if (table[0].flags == kRowEnd)
    {
        return S_OK;
    }
    HKEY root = nullptr;
    std::wstring base;
    std::wstring key;
    if (!registering)
    {
        HRESULT result = S_OK;
        for (const RegistryRow* row = table; row->flags != kRowEnd; ++row)
        {
            if (!FullKey(*row, root, base, key))
            {
                result = SELFREG_E_CLASS;
                continue;
            }
            if ((row->flags & 3) == 0)
            {
                const LSTATUS status = deleteRegistryKeyTree(root, key.c_str());
                // A missing key is normal here: deleting a class key takes its subkeys along, so
                // the later rows of that class find nothing.
                if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
                {
                    result = SELFREG_E_CLASS;
                }
            }
        }
        return result;
    }
    for (const RegistryRow* row = table; row->flags != kRowEnd; ++row)
    {
        bool ok = FullKey(*row, root, base, key);
        if (ok && (row->flags & 6) != 0)
        {
            const LSTATUS status = deleteRegistryKeyTree(root, key.c_str());
            ok = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
        }
        if (ok && (row->flags & 2) == 0)
        {
            ok = WriteRow(root, key, *row, modulePath) == ERROR_SUCCESS;
        }
        if (!ok)
        {
            // Calls itself in removal mode, which does not recurse further. It walks the table
            // from the start, and rows not yet reached are simply not found or are deleted as
            // well.
            writeRegistryTable(table, false, modulePath);
            return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

// Builds the full path of ovuicnt.exe in the platform's install folder. False means the buffer was
// not filled.
bool GetPlatformUIContainerPath(wchar_t* buffer, DWORD chars)
{
    if (buffer == nullptr || chars == 0)
    {
        OV_LOG_FAIL(L"The passed in buffer is NULL");
        return false;
    }
    wchar_t folder[MAX_PATH + 1] = {};
    if (Platform::ReadPlatformInstallDir(folder, MAX_PATH) != 0 || folder[0] == L'\0')
    {
        OV_LOG_FAIL(L"GetPlatformUIPath() failed");
        return false;
    }
    std::wstring path(folder);
    // The empty folder was turned away above, so back() has a character to read.
    if (path.back() != L'\\')
    {
        path += L'\\';
    }
    path += L"ovuicnt.exe";
    // The extra 1 is the terminating null, so with 260 chars the longest accepted path has 259.
    // The unbounded copy below relies on this check.
    if (path.size() + 1 > chars)
    {
        OV_LOG_FAIL(L"GetPlatformUIPath() failed: the path is too long");
        return false;
    }
    wcscpy(buffer, path.c_str());
    return true;
}

const RegistryRow* ComServerRows()
{
    return kComServerRows;
}
const RegistryRow* ProviderRows()
{
    return kProviderRows;
}

namespace
{

// Every step of a registration; the first that fails ends it, and `written` tells what to take back.
struct RegistrationSteps
{
    bool classes = false;
    bool appIdCreated = false;
    bool typeLib = false;
    bool provider = false;
    bool proxies = false;
};

// Runs the steps in the order classes, AppID, type library, provider, proxies. The flags in
// written must be right at each early return, because UndoRegistration goes by them alone.
HRESULT RegisterSteps(HMODULE self, RegistrationSteps& written)
{
    wchar_t program[MAX_PATH] = {};
    if (!GetPlatformUIContainerPath(program, MAX_PATH))
    {
        return E_FAIL;
    }
    // Quoted: the install folder usually holds spaces. A table that fails takes its own rows back.
    HRESULT hr = writeRegistryTable(kComServerRows, true, L"\"" + std::wstring(program) + L"\" /platui");
    if (FAILED(hr))
    {
        return hr;
    }
    // Set after success, since a failing table has already removed its own rows.
    written.classes = true;
    // The AppID flag is set inside, as soon as the key exists, so it is right even when a later
    // value cannot be written.
    hr = WriteAppId(&written.appIdCreated);
    if (FAILED(hr))
    {
        return hr;
    }
    const std::wstring selfPath = ModulePath(self);
    if (selfPath.empty())
    {
        return E_FAIL;
    }
    {
        // The suffix \1 asks the loader for type library resource 1 inside the module file.
        const std::wstring typeLibPath = selfPath + L"\\1";
        Microsoft::WRL::ComPtr<ITypeLib> typeLib;
        // REGKIND_NONE loads without registering, which leaves the registration to the explicit
        // call below, after its flag is set.
        hr = ::LoadTypeLibEx(typeLibPath.c_str(), REGKIND_NONE, typeLib.GetAddressOf());
        if (FAILED(hr))
        {
            return hr;
        }
        std::wstring helpDir = selfPath.substr(0, selfPath.find_last_of(L'\\'));
        // Set before the call, so a registration that fails halfway is undone too. The proxies
        // flag below follows the same rule.
        written.typeLib = true;
        hr = ::RegisterTypeLib(typeLib.Get(), const_cast<wchar_t*>(typeLibPath.c_str()), &helpDir[0]);
        if (FAILED(hr))
        {
            return hr;
        }
    }
    hr = writeRegistryTable(kProviderRows, true, selfPath);
    if (FAILED(hr))
    {
        return hr;
    }
    written.provider = true;
    written.proxies = true;
    return OvAlertLibProxyRegister(self);
}

// Takes back what a failed registration wrote; what was there before it (a shared AppID) stays.
void UndoRegistration(HMODULE self, const RegistrationSteps& written)
{
    // The steps are taken back in reverse order. Results are ignored, so one failing removal does
    // not keep the others from being tried.
    if (written.proxies)
    {
        OvAlertLibProxyUnregister(self);
    }
    if (written.provider)
    {
        writeRegistryTable(kProviderRows, false, L"");
    }
    if (written.typeLib)
    {
        ::UnRegisterTypeLib(kLibId, 1, 0, 0x409, SYS_WIN64);
    }
    if (written.appIdCreated)
    {
        deleteRegistryKeyTree(HKEY_CLASSES_ROOT, kAppIdKey);
    }
    if (written.classes)
    {
        writeRegistryTable(kComServerRows, false, L"");
    }
}

} // namespace

HRESULT RegisterServer(HMODULE self)
{
    RegistrationSteps written;
    const HRESULT hr = RegisterSteps(self, written);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"The registration failed (%x); what it wrote is removed again",
                    static_cast<unsigned>(hr));
        UndoRegistration(self, written);
    }
    // The caller gets the error that stopped the registration, not the outcome of the undo.
    return hr;
}

// Unlike the undo above, this stops at the first failure and returns it, leaving the later parts
// registered. Keys that are already gone do not count as failures, so a second attempt can get
// past the parts removed by the first.
HRESULT UnregisterServer(HMODULE self)
{
    // The AppID stays: other servers of the suite may share it.
    HRESULT hr = writeRegistryTable(kComServerRows, false, L"");
    if (FAILED(hr))
    {
        return hr;
    }
    // A type library that is already gone is no error (the platform reports it as a bad argument).
    Tessel::unique_hkey typeLibKey;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"TypeLib\\") + kTypeLibId).c_str(), 0, KEY_READ,
                        typeLibKey.put()) == ERROR_SUCCESS)
    {
        // Closed before the removal, because a registry key deleted while a handle is open does
        // not fully disappear until that handle is closed.
        typeLibKey.reset();
        hr = ::UnRegisterTypeLib(kLibId, 1, 0, 0x409, SYS_WIN64);
        if (FAILED(hr))
        {
            return hr;
        }
    }
    hr = writeRegistryTable(kProviderRows, false, L"");
    if (FAILED(hr))
    {
        return hr;
    }
    return OvAlertLibProxyUnregister(self);
}

} // namespace Alarmdesk
