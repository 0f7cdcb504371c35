// One-call registry reads of plain and protected values: keys opened and containers read through the ANSI
// registry functions, plain text read wide.
#include "core/ProtectedReg.h"
#include "core/ObfuscatedRegKey.h"
#include "ScratchBuffer.h"

#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

namespace ProtectedReg
{

namespace
{

using Tessel::detail::ScratchBuffer;

// Brings the two "buffer too small" codes together: Win32 conversion calls report
// ERROR_INSUFFICIENT_BUFFER, registry calls ERROR_MORE_DATA. ReadValue passes its results through
// here so that its callers test for one code.
LONG AsMoreData(LONG status)
{
    return status == ERROR_INSUFFICIENT_BUFFER ? ERROR_MORE_DATA : status;
}

// A non-empty wide text in the thread's ANSI code page, in `scratch`; null for a null or empty text.
LONG ToThreadAnsi(LPCWSTR text, std::unique_ptr<ScratchBuffer>& scratch, const char*& out)
{
    out = nullptr;
    if (text == nullptr || *text == L'\0')
    {
        return ERROR_SUCCESS;
    }
    DWORD size = 0;
    // The first call only measures, terminator included; the second converts into a buffer of that
    // size.
    LONG status = WideToNarrow(CP_THREAD_ACP, text, nullptr, &size);
    if (status != ERROR_SUCCESS)
    {
        return AsMoreData(status);
    }
    scratch.reset(new (std::nothrow) ScratchBuffer(size));
    // Two allocations can fail: the ScratchBuffer object itself, which gives a null pointer, and
    // the memory it holds, which its own test reports.
    if (!scratch || !*scratch)
    {
        return ERROR_OUTOFMEMORY;
    }
    status = WideToNarrow(CP_THREAD_ACP, text, reinterpret_cast<char*>(scratch->get()), &size);
    if (status != ERROR_SUCCESS)
    {
        return AsMoreData(status);
    }
    out = reinterpret_cast<const char*>(scratch->get());
    return ERROR_SUCCESS;
}

} // namespace

// Unwraps with the built-in value key. A null `data` asks for type and length only, and a short
// buffer gives ERROR_MORE_DATA with the needed length in *length.
LONG UnprotectBlob(const void* container, DWORD size, DWORD* type, void* data, DWORD* length)
{
    return Tessel::CObfuscatedRegKeyImpl::UnwrapValue(container, size, type, data, length);
}

// `size` counts bytes including the terminator: capacity on entry, bytes needed or written on
// return. A null destination only measures, so "abc" in a single-byte code page reports 4.
LONG WideToNarrow(UINT codePage, const wchar_t* source, char* destination, DWORD* size)
{
    if (source == nullptr || size == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const int needed = ::WideCharToMultiByte(codePage, 0, source, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
    {
        return static_cast<LONG>(::GetLastError());
    }
    if (destination == nullptr)
    {
        *size = static_cast<DWORD>(needed);
        return ERROR_SUCCESS;
    }
    if (*size < static_cast<DWORD>(needed))
    {
        *size = static_cast<DWORD>(needed);
        return ERROR_MORE_DATA;
    }
    // The whole stated capacity is cleared, not just the part the text will fill, so *size must
    // never be larger than the real buffer.
    std::memset(destination, 0, *size);
    const int written = ::WideCharToMultiByte(codePage, 0, source, -1, destination, static_cast<int>(*size),
                                              nullptr, nullptr);
    if (written <= 0)
    {
        *size = 0;
        return static_cast<LONG>(::GetLastError());
    }
    *size = static_cast<DWORD>(written);
    return ERROR_SUCCESS;
}

// Mirrors WideToNarrow, but `size` counts wide characters, not bytes. Callers holding a byte count
// must divide before the call and multiply after it, as ReadAndDecodeProtected does.
LONG NarrowToWide(UINT codePage, const char* source, wchar_t* destination, DWORD* size)
{
    if (source == nullptr || size == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const int needed = ::MultiByteToWideChar(codePage, 0, source, -1, nullptr, 0);
    if (needed <= 0)
    {
        return static_cast<LONG>(::GetLastError());
    }
    if (destination == nullptr)
    {
        *size = static_cast<DWORD>(needed);
        return ERROR_SUCCESS;
    }
    if (*size < static_cast<DWORD>(needed))
    {
        *size = static_cast<DWORD>(needed);
        return ERROR_MORE_DATA;
    }
    // The capacity is in characters, hence the multiplication; without it only half the buffer
    // would be cleared.
    std::memset(destination, 0, *size * sizeof(wchar_t));
    const int written = ::MultiByteToWideChar(codePage, 0, source, -1, destination, static_cast<int>(*size));
    if (written <= 0)
    {
        *size = 0;
        return static_cast<LONG>(::GetLastError());
    }
    *size = static_cast<DWORD>(written);
    return ERROR_SUCCESS;
}

// Converts a list of zero-terminated strings that ends with an empty one. Unlike NarrowToWide,
// `size` is in bytes here. The source carries no length, so a missing final zero would let the
// loop run on; ReadAndDecodeProtected adds spare zeros for that reason.
LONG MultiStringToWide(const char* source, wchar_t* destination, DWORD* size)
{
    if (source == nullptr || size == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = *size;
    DWORD total = 0;
    DWORD used = 0;
    bool fits = true;
    for (const char* p = source; *p != '\0'; p += std::strlen(p) + 1)
    {
        // The count includes the string's terminator. For "ab", "c" it is 3 and then 2, giving 6 +
        // 4 bytes, and the closing empty string brings *size to 12.
        const int chars = ::MultiByteToWideChar(CP_THREAD_ACP, 0, p, -1, nullptr, 0);
        if (chars <= 0)
        {
            return static_cast<LONG>(::GetLastError());
        }
        const DWORD bytes = static_cast<DWORD>(chars) * sizeof(wchar_t);
        // After the first string that does not fit nothing more is copied, so a later short string
        // cannot land out of place. capacity - used cannot wrap, as `used` grows only by sizes
        // that passed this test.
        if (destination != nullptr && fits && capacity - used >= bytes)
        {
            ::MultiByteToWideChar(CP_THREAD_ACP, 0, p, -1, destination + used / sizeof(wchar_t), chars);
            used += bytes;
        }
        else
        {
            fits = false; // from here on only count
        }
        total += bytes;
    }
    *size = total + sizeof(wchar_t);
    if (destination == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // Room for the closing empty string is tested separately: with the 10 bytes of the example
    // above both strings fit, yet the list still counts as too large.
    if (fits && capacity - used >= sizeof(wchar_t))
    {
        destination[used / sizeof(wchar_t)] = L'\0';
        return ERROR_SUCCESS;
    }
    // Clears the strings already copied, so the caller never sees a list that looks complete but
    // is not.
    std::memset(destination, 0, capacity);
    return ERROR_MORE_DATA;
}

// Closes any earlier key first, so one reader can open several keys in turn without leaking a
// handle. The result stays in m_status, and later reads return it when the open failed.
LONG CKeyReader::Open(HKEY root, const char* subKey, REGSAM access)
{
    Close();
    HKEY key = nullptr;
    m_status = ::RegOpenKeyExA(root, subKey, 0, access, &key);
    if (m_status == ERROR_SUCCESS)
    {
        m_key = key;
    }
    return m_status;
}

// May be called repeatedly or after a failed Open, since the handle is closed only when one is
// held. Setting m_status to ERROR_INVALID_HANDLE makes later reads fail with that code.
void CKeyReader::Close()
{
    if (m_status != ERROR_INVALID_HANDLE && m_key != nullptr)
    {
        ::RegCloseKey(m_key);
    }
    m_key = nullptr;
    m_status = ERROR_INVALID_HANDLE;
}

LONG CKeyReader::Read(const char* valueName, DWORD* type, void* data, DWORD* length, DWORD flags)
{
    // The protected path does not test m_status itself, so this check is what keeps it from
    // querying without an open key.
    if (m_status != ERROR_SUCCESS)
    {
        return m_status;
    }
    if (flags & kProtected)
    {
        return ReadAndDecodeProtected(valueName, type, data, length);
    }
    return ReadPlainValue(valueName, type, data, length);
}

// Fetches the raw container and unwraps it, leaving the payload unconverted. Its null-pointer and
// length rules are those of UnprotectBlob.
LONG CKeyReader::ReadProtectedValue(const char* valueName, DWORD* type, void* data, DWORD* length)
{
    // Containers up to 500 bytes are read with no heap use. For one of 800 bytes the first query
    // fails with ERROR_MORE_DATA and sets `size` to 800, which sizes the heap buffer for the
    // second.
    unsigned char stack[500];
    DWORD size = sizeof(stack);
    DWORD rawType = 0;
    LONG status = ::RegQueryValueExA(m_key, valueName, nullptr, &rawType, stack, &size);
    const unsigned char* raw = stack;
    // Declared outside the branch because `raw` may point into it until UnprotectBlob returns.
    std::unique_ptr<ScratchBuffer> larger;
    if (status == ERROR_MORE_DATA)
    {
        larger.reset(new (std::nothrow) ScratchBuffer(size));
        if (!larger || !*larger)
        {
            return ERROR_OUTOFMEMORY;
        }
        status = ::RegQueryValueExA(m_key, valueName, nullptr, &rawType, larger->get(), &size);
        raw = larger->get();
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    if (rawType != REG_BINARY)
    {
        return ERROR_INVALID_DATA;
    }
    return UnprotectBlob(raw, size, type, data, length);
}

// Asks for type and length first, then reads again for the payload, and widens text for the
// caller. `length` is in bytes. With only `type` given, it stops before any payload is deciphered.
LONG CKeyReader::ReadAndDecodeProtected(const char* valueName, DWORD* type, void* data, DWORD* length)
{
    if (type == nullptr && length == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = length != nullptr ? *length : 0;
    DWORD valueType = 0;
    DWORD n = 0;
    LONG status = ReadProtectedValue(valueName, &valueType, nullptr, &n);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    if (type != nullptr)
    {
        *type = valueType;
    }
    if (length == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // Two spare zero bytes end a foreign payload that carries no terminators.
    ScratchBuffer plain(static_cast<size_t>(n) + 2);
    if (!plain)
    {
        return ERROR_OUTOFMEMORY;
    }
    // The capacity passed is the length from the first read. Should the value grow in between, the
    // unwrap refuses with ERROR_MORE_DATA and does not write past `plain`.
    DWORD plainSize = n;
    status = ReadProtectedValue(valueName, nullptr, plain.get(), &plainSize);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    const char* text = reinterpret_cast<const char*>(plain.get());
    if (valueType == REG_SZ)
    {
        // NarrowToWide counts characters, so the byte capacity is halved here and the result
        // doubled afterwards. A capacity of 9 bytes becomes 4 characters, and the odd byte goes
        // unused.
        DWORD chars = capacity / sizeof(wchar_t);
        status = NarrowToWide(CP_THREAD_ACP, text, static_cast<wchar_t*>(data), &chars);
        *length = chars * sizeof(wchar_t);
        return status;
    }
    if (valueType == REG_MULTI_SZ)
    {
        *length = capacity;
        return MultiStringToWide(text, static_cast<wchar_t*>(data), length);
    }
    *length = n;
    if (data != nullptr)
    {
        // *length already holds n at this point, so a caller with too small a buffer learns the
        // size to allocate.
        if (n > capacity)
        {
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, plain.get(), n);
    }
    return ERROR_SUCCESS;
}

// Widens the name and passes on to ReadPlainValueW. A null or empty name becomes null, meaning the
// key's default value.
LONG CKeyReader::ReadPlainValue(const char* valueName, DWORD* type, void* data, DWORD* length)
{
    if (valueName == nullptr || *valueName == '\0')
    {
        return ReadPlainValueW(nullptr, type, data, length);
    }
    DWORD chars = 0;
    LONG status = NarrowToWide(CP_THREAD_ACP, valueName, nullptr, &chars);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    ScratchBuffer name(static_cast<size_t>(chars) * sizeof(wchar_t));
    if (!name)
    {
        return ERROR_OUTOFMEMORY;
    }
    status = NarrowToWide(CP_THREAD_ACP, valueName, reinterpret_cast<wchar_t*>(name.get()), &chars);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return ReadPlainValueW(reinterpret_cast<const wchar_t*>(name.get()), type, data, length);
}

LONG CKeyReader::ReadPlainValueW(const wchar_t* valueName, DWORD* type, void* data, DWORD* length)
{
    // Repeated here because ReadValue calls this method directly, without going through Read.
    if (m_status != ERROR_SUCCESS)
    {
        return m_status;
    }
    // Text is read wide, as the registry holds it: through the ANSI functions every character outside the
    // thread's code page would come back as '?', and a folder so named could never be used.
    const DWORD capacity = length != nullptr ? *length : 0;
    DWORD valueType = 0;
    // This read goes straight into the caller's buffer. For non-text types it is the final answer;
    // for text it supplies only the type and stored size, and the data is fetched again below.
    LONG status = ::RegQueryValueExW(m_key, valueName, nullptr, &valueType, static_cast<BYTE*>(data), length);
    if (type != nullptr)
    {
        *type = valueType;
    }
    const bool text = valueType == REG_SZ || valueType == REG_EXPAND_SZ;
    // Text goes on even after ERROR_MORE_DATA, because the size needed once terminators are added
    // may differ from the stored size. Empty values, other errors and calls without a length end
    // here.
    if ((!text && valueType != REG_MULTI_SZ) || length == nullptr || *length == 0 ||
        (status != ERROR_SUCCESS && status != ERROR_MORE_DATA))
    {
        return status;
    }
    const DWORD reported = *length;
    *length = capacity;
    if (data != nullptr)
    {
        // Removes the raw text left by the first read, which may lack a terminator, so that a
        // failure further down leaves zeros in the buffer.
        std::memset(data, 0, capacity);
    }
    // Read again whole; four spare zero bytes end a stored text that carries no terminator.
    ScratchBuffer scratch(static_cast<size_t>(reported) + 4);
    if (!scratch)
    {
        return ERROR_OUTOFMEMORY;
    }
    // Only the reported size is offered to the registry, which keeps the four spare bytes out of
    // its reach.
    DWORD size = reported;
    DWORD again = 0;
    status = ::RegQueryValueExW(m_key, valueName, nullptr, &again, scratch.get(), &size);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    if (again != valueType)
    {
        // Changed under us between the two reads: nothing was converted, and saying so is the only
        // honest answer (the caller's buffer holds zeros, not the value).
        *length = 0;
        return ERROR_INVALID_DATA;
    }
    // An odd last byte is no character.
    const size_t units = size / sizeof(wchar_t);
    // Clears everything after the last whole character. With 7 bytes stored, units is 3 and bytes
    // 6 to 10 become zero, so at least two wide terminators follow the text. A list needs both:
    // one to end an unterminated last string, one to end the list.
    std::memset(scratch.get() + units * sizeof(wchar_t), 0, scratch.size() - units * sizeof(wchar_t));
    const auto* wide = reinterpret_cast<const wchar_t*>(scratch.get());
    size_t chars = 0; // the value with its terminators
    if (text)
    {
        // Counts up to the first zero, so anything stored behind an embedded terminator is
        // dropped.
        chars = std::wcslen(wide) + 1;
    }
    else
    {
        // Strings up to the empty one that ends the list (the spare zeros end a list stored without it).
        size_t at = 0;
        while (wide[at] != L'\0')
        {
            at += std::wcslen(wide + at) + 1;
        }
        chars = at + 1;
    }
    const DWORD needed = static_cast<DWORD>(chars * sizeof(wchar_t));
    *length = needed;
    if (data == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // `needed` can exceed the stored size: "abc" stored without its terminator takes 6 bytes but
    // needs 8, so a 6-byte buffer that satisfied the first read is refused here.
    if (capacity < needed)
    {
        return ERROR_MORE_DATA;
    }
    std::memcpy(data, wide, needed);
    return ERROR_SUCCESS;
}

// Opens the key, reads one value and returns. Both names are converted before the key is opened,
// so a conversion failure involves no registry access. A null or empty subKey is passed as null,
// which opens `root` itself.
LONG ReadValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* type, void* data, DWORD* length,
               DWORD flags)
{
    std::unique_ptr<ScratchBuffer> subKeyScratch;
    std::unique_ptr<ScratchBuffer> nameScratch;
    const char* narrowSubKey = nullptr;
    const char* narrowName = nullptr;
    LONG status = ToThreadAnsi(subKey, subKeyScratch, narrowSubKey);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    status = ToThreadAnsi(valueName, nameScratch, narrowName);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    REGSAM access = KEY_READ;
    // The 32-bit view wins if both view flags are set; with neither, the process's default view
    // applies.
    if (flags & kView32)
    {
        access |= KEY_WOW64_32KEY;
    }
    else if (flags & kView64)
    {
        access |= KEY_WOW64_64KEY;
    }
    CKeyReader reader;
    status = reader.Open(root, narrowSubKey, access);
    if (status != ERROR_SUCCESS)
    {
        return AsMoreData(status);
    }
    if ((flags & kProtected) == 0)
    {
        // The name as the caller gave it: its ANSI form may have lost characters.
        const bool named = valueName != nullptr && *valueName != L'\0';
        return AsMoreData(reader.ReadPlainValueW(named ? valueName : nullptr, type, data, length));
    }
    // The protected path looks the value up through the ANSI functions, so it takes the narrowed
    // name.
    return AsMoreData(reader.Read(narrowName, type, data, length, flags));
}

// Takes the folder from the registry value when that is usable and otherwise builds it from the
// system's common files folder. `count` is in characters and includes the terminator. After the
// argument check, both failure returns leave an empty string in `out`.
LONG GetPlatformCommonFilesDirFrom(HKEY root, LPCWSTR subKey, wchar_t* out, DWORD count,
                                   bool trailingBackslash)
{
    if (out == nullptr || count == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring path;
    wchar_t value[520] = {};
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    // Anything but a non-empty REG_SZ falls back to the system folder, including a REG_EXPAND_SZ,
    // whose variables are not expanded here, and a text too long for the 520 characters of
    // `value`.
    if (ReadValue(root, subKey, L"CommonFiles Dir", &type, value, &bytes, kView64) == ERROR_SUCCESS &&
        type == REG_SZ && value[0] != L'\0')
    {
        path = value;
    }
    else
    {
        wchar_t common[MAX_PATH] = {};
        if (FAILED(
                ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, SHGFP_TYPE_CURRENT, common)))
        {
            out[0] = L'\0';
            return ERROR_NO_DATA; // no folder known
        }
        path = std::wstring(common) + L"\\Orvane\\Platform";
    }
    // Adds or removes at most one backslash, so that the end of the path matches
    // `trailingBackslash`. The path can become empty if it was a lone backslash, which is why the
    // quote test below checks for that.
    const bool endsInBackslash = !path.empty() && path.back() == L'\\';
    if (trailingBackslash && !endsInBackslash)
    {
        path += L'\\';
    }
    else if (!trailingBackslash && endsInBackslash)
    {
        path.pop_back();
    }
    const size_t skip = !path.empty() && path[0] == L'"' ? 1 : 0;
    // Room is needed for the text without a leading quote plus its terminator: a path of 4
    // characters requires a count of 5, or 4 if the first character is a quote. `skip` is 1 only
    // for a non-empty path, so the subtraction cannot wrap.
    if (path.size() - skip + 1 > count)
    {
        out[0] = L'\0';
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::wmemcpy(out, path.c_str() + skip, path.size() - skip + 1);
    return ERROR_SUCCESS;
}

} // namespace ProtectedReg

// Fixes the root and subkey for GetPlatformCommonFilesDirFrom, which takes them as parameters and
// so can be pointed at another key.
LONG GetPlatformCommonFilesDir(wchar_t* out, DWORD count, bool trailingBackslash)
{
    return ProtectedReg::GetPlatformCommonFilesDirFrom(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", out,
                                                       count, trailingBackslash);
}
