// Registry key class: a thin front (`CRegKey`) over a shared implementation that holds the handle and does
// all the work. Derived implementations change value storage by overriding QueryValue and SetValue only.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace Tessel
{

namespace internal
{

class CRegKeyImpl
{
public:
    CRegKeyImpl() noexcept = default;
    // A copy would leave two objects owning the same HKEY, and both would close it; share the
    // object through a shared_ptr instead.
    CRegKeyImpl(const CRegKeyImpl&) = delete;
    CRegKeyImpl& operator=(const CRegKeyImpl&) = delete;

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~CRegKeyImpl();

    virtual LONG QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes);
    // `bytes` counts the caller's data, not what ends up in the registry: the protected override
    // adds a 32-byte header, so a 4-byte REG_DWORD is stored there as a 36-byte REG_BINARY.
    virtual LONG SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes);
    virtual LONG SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual LONG SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes);
    virtual LONG SetDWORDValue(LPCWSTR name, DWORD value);
    virtual LONG SetQWORDValue(LPCWSTR name, ULONGLONG value);
    virtual LONG SetStringValue(LPCWSTR name, LPCWSTR text, DWORD type = REG_SZ);
    // No length is passed, so only the empty string that closes the list marks its end: L"a\0b\0"
    // with the literal's own terminator is 5 characters, or 10 bytes.
    virtual LONG SetMultiStringValue(LPCWSTR name, LPCWSTR multi);
    virtual LONG QueryGUIDValue(LPCWSTR name, GUID& guid);
    virtual LONG QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes);
    virtual LONG QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual LONG QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    virtual LONG QueryStringValueStd(LPCWSTR name, std::wstring& value);
    // Sizes here are in characters, while QueryValue counts bytes: a buffer of 260 characters is
    // 520 bytes.
    virtual LONG QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    virtual LONG QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
    virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    virtual LONG Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr,
                        DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                        LPSECURITY_ATTRIBUTES security = nullptr, DWORD* disposition = nullptr);
    virtual LONG Open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ | KEY_WRITE);
    virtual LONG Close();
    virtual LONG Flush();
    virtual HKEY Detach();
    // Takes ownership of `key`. A key held before is closed first (never leaked).
    virtual void Attach(HKEY key);
    virtual LONG EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite = nullptr);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async = TRUE);
    virtual LONG DeleteSubKey(LPCWSTR name);
    virtual LONG RecurseDeleteKey(LPCWSTR name);
    virtual LONG DeleteValue(LPCWSTR name);
    virtual LONG GrantEveryoneFullAccess(bool recursive);
    // CRegKey does not forward this pair, and the flag sits in the shared object, so setting it
    // concerns every front that shares the key.
    virtual void SetDeleteOnClose(bool deleteOnClose);
    virtual bool GetDeleteOnClose() const;

    // Ownership stays here: the caller must not close the handle, nor use it once this object has
    // closed it.
    HKEY GetHKEY() const noexcept { return m_key; }
    // KEY_WOW64_32KEY / KEY_WOW64_64KEY of the last successful Open or Create.
    DWORD GetViewBits() const noexcept { return m_viewBits; }

protected:
    HKEY m_key = nullptr;
    // Zero until a key is opened with a view flag; an access of KEY_READ | KEY_WOW64_64KEY
    // (0x20119) corresponds to 0x100 here.
    DWORD m_viewBits = 0;
    bool m_deleteOnClose = false;

private:
    LONG HoldNewKey(HKEY key, REGSAM access);
};

} // namespace internal

// Fronts built on the same implementation see one key: closing or attaching through one changes it
// for all.
class CRegKey
{
public:
    CRegKey();
    // Shares `impl`; an empty reference gets a new plain implementation.
    explicit CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl);
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~CRegKey();

    virtual LONG QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes);
    virtual LONG SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes);
    virtual LONG SetGUIDValue(LPCWSTR name, REFGUID guid);
    virtual LONG SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes);
    virtual LONG SetDWORDValue(LPCWSTR name, DWORD value);
    virtual LONG SetQWORDValue(LPCWSTR name, ULONGLONG value);
    virtual LONG SetStringValue(LPCWSTR name, LPCWSTR text, DWORD type = REG_SZ);
    virtual LONG SetMultiStringValue(LPCWSTR name, LPCWSTR multi);
    virtual LONG QueryGUIDValue(LPCWSTR name, GUID& guid);
    virtual LONG QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes);
    virtual LONG QueryDWORDValue(LPCWSTR name, DWORD& value);
    virtual LONG QueryQWORDValue(LPCWSTR name, ULONGLONG& value);
    virtual LONG QueryStringValueStd(LPCWSTR name, std::wstring& value);
    virtual LONG QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    virtual LONG QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars);
    virtual LONG GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes);
    virtual LONG SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
    // Default arguments come from the static type of the call, not from the override, so keep
    // these equal to the ones in CRegKeyImpl.
    virtual LONG Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass = nullptr,
                        DWORD options = REG_OPTION_NON_VOLATILE, REGSAM access = KEY_READ | KEY_WRITE,
                        LPSECURITY_ATTRIBUTES security = nullptr, DWORD* disposition = nullptr);
    virtual LONG Open(HKEY parent, LPCWSTR subKey, REGSAM access = KEY_READ | KEY_WRITE);
    virtual LONG Flush();
    virtual LONG EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite = nullptr);
    virtual LONG NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async = TRUE);
    virtual LONG DeleteSubKey(LPCWSTR name);
    virtual LONG RecurseDeleteKey(LPCWSTR name);
    virtual LONG DeleteValue(LPCWSTR name);
    virtual LONG GrantEveryoneFullAccess(bool recursive);

    // Inside this class the unqualified name hides the Windows function; write ::CloseHandle for
    // kernel handles.
    LONG CloseHandle();
    HKEY DetachHandle();
    void AttachHandle(HKEY key);
    HKEY GetHKEY() const;

protected:
    // Set by both constructors, never left empty by them; the last front to go releases the
    // implementation.
    std::shared_ptr<internal::CRegKeyImpl> m_impl;
};

} // namespace Tessel
