// Registry key implementation (handle, views, typed values, deletion, access grant) and its front class.
#include "core/RegKey.h"
#include "core/FailureReport.h"
#include "core/UniqueHandle.h"

#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <cwchar>
#include <new>
#include <vector>

namespace Tessel
{

namespace
{

// Wraps one registry key handle and reports results as Win32 status codes. CRegKey is a thin front
// that forwards to a CRegKeyImpl held by shared_ptr; the implementation keeps the handle, the
// WOW64 view bits it was opened with and a delete-on-close flag, and the methods that swap the
// handle keep the three in step. Open, Create or Attach comes first, then typed reads and writes,
// which funnel into the raw QueryValue and SetValue, where sizes are in bytes. The remembered view
// bits make subkey deletion act in the view the key was opened in.
constexpr DWORD kViewMask = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

using RegDeleteKeyExWFn = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);

// Looked up once per process; concurrent first uses may both look and store the same answer.
RegDeleteKeyExWFn DeleteKeyExEntry()
{
    // Null is also a valid final answer, meaning the export is absent, so a separate flag records
    // that the lookup has run.
    static std::atomic<RegDeleteKeyExWFn> entry{nullptr};
    static std::atomic<bool> done{false};
    // Pairs with the release store below: a thread that sees true also sees the entry stored
    // before it, which is why the entry itself can use relaxed order.
    if (!done.load(std::memory_order_acquire))
    {
        RegDeleteKeyExWFn found = nullptr;
        if (HMODULE advapi = ::GetModuleHandleW(L"Advapi32.dll"))
        {
            found = reinterpret_cast<RegDeleteKeyExWFn>(::GetProcAddress(advapi, "RegDeleteKeyExW"));
        }
        // Must precede the store to done. The other way round, a second thread could read a null
        // entry as the final answer and delete without the view bits.
        entry.store(found, std::memory_order_relaxed);
        done.store(true, std::memory_order_release);
    }
    return entry.load(std::memory_order_relaxed);
}

// The type is also filled in when the buffer is too small, so ERROR_MORE_DATA is tested too.
// Reading a 20-byte REG_SZ as a DWORD gives ERROR_MORE_DATA with type REG_SZ, and the callers turn
// that into ERROR_INVALID_DATA.
bool TypeMismatch(LONG status, DWORD type, DWORD expected)
{
    return (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type != expected;
}

} // namespace

namespace internal
{

CRegKeyImpl::~CRegKeyImpl()
{
    // The qualified name binds to this class's Close without virtual dispatch. A pending
    // delete-on-close is carried out here as well.
    CRegKeyImpl::Close();
}

// The typed readers test m_key before coming here and compare the returned type afterwards.
LONG CRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes)
{
    return ::RegQueryValueExW(m_key, name, nullptr, type, static_cast<BYTE*>(data), bytes);
}

LONG CRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes)
{
    // Zero-length data is refused. An empty string still passes, because the string setters count
    // its terminator and so send 2 bytes.
    if (data == nullptr || bytes == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegSetValueExW(m_key, name, 0, type, static_cast<const BYTE*>(data), bytes);
}

LONG CRegKeyImpl::SetGUIDValue(LPCWSTR name, REFGUID guid)
{
    // A braced GUID takes 38 characters plus the terminator, so 64 is enough and the conversion
    // cannot run out of room.
    wchar_t text[64] = {};
    ::StringFromGUID2(guid, text, 64);
    return SetStringValue(name, text, REG_SZ);
}

LONG CRegKeyImpl::SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes)
{
    return SetValue(name, REG_BINARY, data, bytes);
}

LONG CRegKeyImpl::SetDWORDValue(LPCWSTR name, DWORD value)
{
    return SetValue(name, REG_DWORD, &value, sizeof(value));
}

LONG CRegKeyImpl::SetQWORDValue(LPCWSTR name, ULONGLONG value)
{
    return SetValue(name, REG_QWORD, &value, sizeof(value));
}

LONG CRegKeyImpl::SetStringValue(LPCWSTR name, LPCWSTR text, DWORD type)
{
    if (text == nullptr)
    {
        return ERROR_INVALID_DATA;
    }
    // The size is in bytes and includes the terminator, which QueryStringValue insists on when
    // reading back: "ab" gives (2 + 1) * 2 = 6.
    const DWORD bytes = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t));
    return SetValue(name, type, text, bytes);
}

LONG CRegKeyImpl::SetMultiStringValue(LPCWSTR name, LPCWSTR multi)
{
    if (multi == nullptr)
    {
        return ERROR_INVALID_DATA;
    }
    size_t chars = 0;
    // Steps from string to string until it meets an empty one, so the input must end with an extra
    // null after the last string's own terminator.
    for (LPCWSTR p = multi; *p != L'\0'; p += std::wcslen(p) + 1)
    {
        chars += std::wcslen(p) + 1;
    }
    // The added character is the list's closing null. "a" and "bc" count 2 + 3 = 5 characters, so
    // 6 are written, 12 bytes; an empty list writes a single null, 2 bytes.
    const DWORD bytes = static_cast<DWORD>((chars + 1) * sizeof(wchar_t));
    return SetValue(name, REG_MULTI_SZ, multi, bytes);
}

// Reads the GUID as text through QueryStringValue, so both REG_SZ and REG_EXPAND_SZ are accepted.
// On failure the output is all zeros, and text too long for the 64-character buffer comes back as
// ERROR_MORE_DATA.
LONG CRegKeyImpl::QueryGUIDValue(LPCWSTR name, GUID& guid)
{
    guid = GUID{};
    wchar_t text[64] = {};
    DWORD chars = 64;
    const LONG status = QueryStringValue(name, text, &chars);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    // CLSIDFromString also accepts program identifiers, so the leading brace is required to let
    // only GUID text through.
    if (text[0] != L'{' || FAILED(::CLSIDFromString(text, &guid)))
    {
        guid = GUID{};
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// The bytes argument is the buffer size going in and the value's size coming out. If the type is
// right but the buffer too small, ERROR_MORE_DATA reaches the caller with the needed size.
LONG CRegKeyImpl::QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    const LONG status = QueryValue(name, &type, data, bytes);
    if (TypeMismatch(status, type, REG_BINARY))
    {
        return ERROR_INVALID_DATA;
    }
    return status;
}

LONG CRegKeyImpl::QueryDWORDValue(LPCWSTR name, DWORD& value)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    DWORD bytes = sizeof(DWORD);
    // Read into a local so that the caller's value stays as it was on failure, which lets a caller
    // preset a default.
    DWORD read = 0;
    const LONG status = QueryValue(name, &type, &read, &bytes);
    if (TypeMismatch(status, type, REG_DWORD))
    {
        return ERROR_INVALID_DATA;
    }
    if (status == ERROR_SUCCESS)
    {
        value = read;
    }
    return status;
}

LONG CRegKeyImpl::QueryQWORDValue(LPCWSTR name, ULONGLONG& value)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD type = 0;
    DWORD bytes = sizeof(ULONGLONG);
    // As in QueryDWORDValue, the caller's value is replaced only after a successful read of the
    // right type.
    ULONGLONG read = 0;
    const LONG status = QueryValue(name, &type, &read, &bytes);
    if (TypeMismatch(status, type, REG_QWORD))
    {
        return ERROR_INVALID_DATA;
    }
    if (status == ERROR_SUCCESS)
    {
        value = read;
    }
    return status;
}

// Asks for the size first, then reads into a buffer of that size. The output string is changed
// only on success. If the value grows between the two calls, the second returns ERROR_MORE_DATA
// and there is no retry.
LONG CRegKeyImpl::QueryStringValueStd(LPCWSTR name, std::wstring& value)
{
    DWORD chars = 0;
    LONG status = QueryStringValue(name, nullptr, &chars);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    // A value with no data at all is a valid empty string; returning here also avoids passing an
    // empty vector's pointer, which may be null and would be taken as another size query.
    if (chars == 0)
    {
        value.clear();
        return ERROR_SUCCESS;
    }
    std::vector<wchar_t> buffer;
    try
    {
        buffer.resize(chars);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    status = QueryStringValue(name, buffer.data(), &chars);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    try
    {
        // Copies up to the first null, so the terminator, and anything after an embedded null,
        // stays out of the result.
        value.assign(buffer.data());
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

// On entry chars is the buffer's capacity, on success the length including the terminator. A null
// buffer asks for the size only. On failure chars is 0, even for ERROR_MORE_DATA, so the needed
// size has to come from a call with a null buffer.
LONG CRegKeyImpl::QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars)
{
    if (m_key == nullptr || chars == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = *chars;
    DWORD bytes = capacity * sizeof(wchar_t);
    *chars = 0;
    DWORD type = 0;
    const LONG status = QueryValue(name, &type, buffer, &bytes);
    if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type != REG_SZ && type != REG_EXPAND_SZ)
    {
        return ERROR_INVALID_DATA;
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    // Only the size is known here, so the terminator is not checked until the real read. A 5-byte
    // value reports (5 + 1) / 2 = 3 characters, and reading it then fails as ERROR_INVALID_DATA.
    if (buffer == nullptr)
    {
        *chars = (bytes + 1) / sizeof(wchar_t); // an odd size still gets room for every byte
        return ERROR_SUCCESS;
    }
    // Handled before the terminator check, whose index would otherwise wrap below zero. The text
    // is empty and chars stays 0.
    if (bytes == 0)
    {
        if (capacity > 0)
        {
            buffer[0] = L'\0';
        }
        return ERROR_SUCCESS;
    }
    // The registry does not enforce termination. Odd sizes and unterminated data are refused so
    // that callers can treat the buffer as a C string.
    if (bytes % sizeof(wchar_t) != 0 || buffer[bytes / sizeof(wchar_t) - 1] != L'\0')
    {
        return ERROR_INVALID_DATA;
    }
    *chars = bytes / sizeof(wchar_t);
    return ERROR_SUCCESS;
}

LONG CRegKeyImpl::QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars)
{
    if (chars == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Two characters is the smallest buffer accepted, room for an empty list written with both of
    // its nulls. This test comes before the key test, so a tiny buffer is reported first.
    if (buffer != nullptr && *chars < 2)
    {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD bytes = *chars * sizeof(wchar_t);
    *chars = 0;
    DWORD type = 0;
    const LONG status = QueryValue(name, &type, buffer, &bytes);
    if (TypeMismatch(status, type, REG_MULTI_SZ))
    {
        return ERROR_INVALID_DATA;
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    if (buffer != nullptr)
    {
        const DWORD count = bytes / sizeof(wchar_t);
        // The data must end in two nulls, one for the last string and one for the list. A single
        // null also passes, since that is how SetMultiStringValue stores an empty list.
        if (bytes % sizeof(wchar_t) != 0 || count < 1 || buffer[count - 1] != L'\0' ||
            (count > 1 && buffer[count - 2] != L'\0'))
        {
            return ERROR_INVALID_DATA;
        }
    }
    *chars = bytes / sizeof(wchar_t);
    return ERROR_SUCCESS;
}

// The bytes argument carries the buffer size in and, when the descriptor does not fit, the needed
// size out.
LONG CRegKeyImpl::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes)
{
    if (m_key == nullptr || bytes == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegGetKeySecurity(m_key, info, descriptor, bytes);
}

LONG CRegKeyImpl::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor)
{
    if (m_key == nullptr || descriptor == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegSetKeySecurity(m_key, info, descriptor);
}

// Takes ownership of a freshly opened key. The old key is closed first, which may trigger its
// delete-on-close; the flag is then cleared so that it never carries over to the new key. The
// result is the status of closing the old key, ERROR_SUCCESS if there was none.
LONG CRegKeyImpl::HoldNewKey(HKEY key, REGSAM access)
{
    const LONG closed = Close();
    m_key = key;
    m_viewBits = access & kViewMask;
    m_deleteOnClose = false;
    return closed;
}

// The new key is opened before the held one is closed, so a failure leaves the current key in
// place and the parent may even be this object's own handle. The disposition is 0 on failure.
LONG CRegKeyImpl::Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                         LPSECURITY_ATTRIBUTES security, DWORD* disposition)
{
    HKEY key = nullptr;
    DWORD created = 0;
    const LONG status =
        ::RegCreateKeyExW(parent, subKey, 0, keyClass, options, access, security, &key, &created);
    if (disposition != nullptr)
    {
        *disposition = status == ERROR_SUCCESS ? created : 0;
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return HoldNewKey(key, access);
}

// Keeps the same order as Create: the held key is given up only once the new one is open.
LONG CRegKeyImpl::Open(HKEY parent, LPCWSTR subKey, REGSAM access)
{
    HKEY key = nullptr;
    const LONG status = ::RegOpenKeyExW(parent, subKey, 0, access, &key);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return HoldNewKey(key, access);
}

LONG CRegKeyImpl::Close()
{
    if (m_key == nullptr)
    {
        m_viewBits = 0;
        return ERROR_SUCCESS;
    }
    // Has to run while the handle is still open, because the deletion works through it.
    if (m_deleteOnClose)
    {
        ::SHDeleteKeyW(m_key, L"");
        m_deleteOnClose = false;
    }
    const LONG status = ::RegCloseKey(m_key);
    m_key = nullptr;
    m_viewBits = 0;
    return status;
}

LONG CRegKeyImpl::Flush()
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegFlushKey(m_key);
}

// Hands the handle to the caller, who must then close it. The delete flag is dropped, so a later
// Close deletes nothing.
HKEY CRegKeyImpl::Detach()
{
    HKEY key = m_key;
    m_key = nullptr;
    m_viewBits = 0;
    m_deleteOnClose = false;
    return key;
}

void CRegKeyImpl::Attach(HKEY key)
{
    // Attaching the handle already held must not close it, or the object would keep a dead handle.
    if (key != m_key)
    {
        Close();
    }
    m_key = key;
    // The view an outside handle was opened with is not known here, so DeleteSubKey passes no view
    // bits for it.
    m_viewBits = 0;
    m_deleteOnClose = false;
}

LONG CRegKeyImpl::EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegEnumKeyExW(m_key, index, name, chars, nullptr, nullptr, nullptr, lastWrite);
}

// With async false the call blocks until a change occurs; with async true it returns at once and
// the event is signalled later.
LONG CRegKeyImpl::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegNotifyChangeKeyValue(m_key, watchSubtree, filter, event, async);
}

// Removes a single key, which must have no subkeys of its own; RecurseDeleteKey handles a whole
// tree. The RegDeleteKeyW fallback has no parameter for the view.
LONG CRegKeyImpl::DeleteSubKey(LPCWSTR name)
{
    if (m_key == nullptr || name == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    if (RegDeleteKeyExWFn deleteKeyEx = DeleteKeyExEntry())
    {
        return deleteKeyEx(m_key, name, m_viewBits, 0);
    }
    return ::RegDeleteKeyW(m_key, name);
}

// Deletes depth first, since Windows refuses to delete a key that still has subkeys. A failure
// part way stops the walk, and subkeys already deleted stay deleted.
LONG CRegKeyImpl::RecurseDeleteKey(LPCWSTR name)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    CRegKeyImpl child;
    // The view bits are passed on, and the child remembers them in turn, so the whole recursion
    // stays in one view.
    LONG status = child.Open(m_key, name, KEY_READ | KEY_WRITE | m_viewBits);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    for (;;)
    {
        wchar_t childName[256] = {};
        DWORD chars = 256;
        // Index 0 every time: each pass deletes the first subkey and the next one moves into its
        // place. Counting upward would skip every other key. Any enumeration error ends the loop,
        // and if subkeys remain the final delete reports it.
        if (child.EnumKey(0, childName, &chars, nullptr) != ERROR_SUCCESS)
        {
            break;
        }
        status = child.RecurseDeleteKey(childName);
        if (status != ERROR_SUCCESS)
        {
            return status;
        }
    }
    // An open handle would keep the deleted key alive until it is closed, so the child is released
    // first.
    child.Close();
    return DeleteSubKey(name);
}

LONG CRegKeyImpl::DeleteValue(LPCWSTR name)
{
    // A null name is refused, although RegDeleteValueW itself would take it as the key's default
    // value.
    if (m_key == nullptr || name == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    return ::RegDeleteValueW(m_key, name);
}

// Fails on every path: ERROR_INVALID_PARAMETER without a key, otherwise ERROR_ACCESS_DENIED after
// the report.
LONG CRegKeyImpl::GrantEveryoneFullAccess(bool /*recursive*/)
{
    if (m_key == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // The operation keeps its place in the class, but no code path hands the world group anything: one
    // call would open configuration under HKLM to every user.
    OV_REPORT(OV_LOG_ERROR, L"Refused to grant everyone full access to a registry key");
    return ERROR_ACCESS_DENIED;
}

// Call this after Open, Create or Attach, because each of them clears the flag when it takes a
// key.
void CRegKeyImpl::SetDeleteOnClose(bool deleteOnClose)
{
    m_deleteOnClose = deleteOnClose;
}

bool CRegKeyImpl::GetDeleteOnClose() const
{
    return m_deleteOnClose;
}

} // namespace internal

CRegKey::CRegKey() : m_impl(std::make_shared<internal::CRegKeyImpl>()) {}

CRegKey::CRegKey(std::shared_ptr<internal::CRegKeyImpl> impl) : m_impl(std::move(impl))
{
    // Keeps m_impl non-null after construction, which the forwarding methods rely on, as they
    // dereference it unchecked.
    if (!m_impl)
    {
        m_impl = std::make_shared<internal::CRegKeyImpl>();
    }
}

// Closes the key explicitly, so it is closed now even if another shared_ptr still keeps the
// implementation alive.
CRegKey::~CRegKey()
{
    m_impl->Close();
}

// From here on the methods only forward; argument checks, status codes and output rules are those
// of the CRegKeyImpl method called.
LONG CRegKey::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes)
{
    return m_impl->QueryValue(name, type, data, bytes);
}
LONG CRegKey::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes)
{
    return m_impl->SetValue(name, type, data, bytes);
}
LONG CRegKey::SetGUIDValue(LPCWSTR name, REFGUID guid)
{
    return m_impl->SetGUIDValue(name, guid);
}
LONG CRegKey::SetBinaryValue(LPCWSTR name, const void* data, DWORD bytes)
{
    return m_impl->SetBinaryValue(name, data, bytes);
}
LONG CRegKey::SetDWORDValue(LPCWSTR name, DWORD value)
{
    return m_impl->SetDWORDValue(name, value);
}
LONG CRegKey::SetQWORDValue(LPCWSTR name, ULONGLONG value)
{
    return m_impl->SetQWORDValue(name, value);
}
LONG CRegKey::SetStringValue(LPCWSTR name, LPCWSTR text, DWORD type)
{
    return m_impl->SetStringValue(name, text, type);
}
LONG CRegKey::SetMultiStringValue(LPCWSTR name, LPCWSTR multi)
{
    return m_impl->SetMultiStringValue(name, multi);
}
LONG CRegKey::QueryGUIDValue(LPCWSTR name, GUID& guid)
{
    return m_impl->QueryGUIDValue(name, guid);
}
LONG CRegKey::QueryBinaryValue(LPCWSTR name, void* data, DWORD* bytes)
{
    return m_impl->QueryBinaryValue(name, data, bytes);
}
LONG CRegKey::QueryDWORDValue(LPCWSTR name, DWORD& value)
{
    return m_impl->QueryDWORDValue(name, value);
}
LONG CRegKey::QueryQWORDValue(LPCWSTR name, ULONGLONG& value)
{
    return m_impl->QueryQWORDValue(name, value);
}
LONG CRegKey::QueryStringValueStd(LPCWSTR name, std::wstring& value)
{
    return m_impl->QueryStringValueStd(name, value);
}
LONG CRegKey::QueryStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars)
{
    return m_impl->QueryStringValue(name, buffer, chars);
}
LONG CRegKey::QueryMultiStringValue(LPCWSTR name, LPWSTR buffer, DWORD* chars)
{
    return m_impl->QueryMultiStringValue(name, buffer, chars);
}
LONG CRegKey::GetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, DWORD* bytes)
{
    return m_impl->GetKeySecurity(info, descriptor, bytes);
}
LONG CRegKey::SetKeySecurity(SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor)
{
    return m_impl->SetKeySecurity(info, descriptor);
}
LONG CRegKey::Create(HKEY parent, LPCWSTR subKey, LPWSTR keyClass, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, DWORD* disposition)
{
    return m_impl->Create(parent, subKey, keyClass, options, access, security, disposition);
}
LONG CRegKey::Open(HKEY parent, LPCWSTR subKey, REGSAM access)
{
    return m_impl->Open(parent, subKey, access);
}
LONG CRegKey::Flush()
{
    return m_impl->Flush();
}
LONG CRegKey::EnumKey(DWORD index, LPWSTR name, DWORD* chars, FILETIME* lastWrite)
{
    return m_impl->EnumKey(index, name, chars, lastWrite);
}
LONG CRegKey::NotifyChangeKeyValue(BOOL watchSubtree, DWORD filter, HANDLE event, BOOL async)
{
    return m_impl->NotifyChangeKeyValue(watchSubtree, filter, event, async);
}
LONG CRegKey::DeleteSubKey(LPCWSTR name)
{
    return m_impl->DeleteSubKey(name);
}
LONG CRegKey::RecurseDeleteKey(LPCWSTR name)
{
    return m_impl->RecurseDeleteKey(name);
}
LONG CRegKey::DeleteValue(LPCWSTR name)
{
    return m_impl->DeleteValue(name);
}
LONG CRegKey::GrantEveryoneFullAccess(bool recursive)
{
    return m_impl->GrantEveryoneFullAccess(recursive);
}

// The implementation object survives, so the same CRegKey can be opened again afterwards.
LONG CRegKey::CloseHandle()
{
    return m_impl->Close();
}
HKEY CRegKey::DetachHandle()
{
    return m_impl->Detach();
}
// The object takes ownership: the key is closed by CloseHandle, by the destructor or when another
// key replaces it.
void CRegKey::AttachHandle(HKEY key)
{
    m_impl->Attach(key);
}
HKEY CRegKey::GetHKEY() const
{
    return m_impl->GetHKEY();
}

} // namespace Tessel
