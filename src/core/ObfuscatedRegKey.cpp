// Protected registry values: the OVRG container and the protected key that stores every value in one.
#include "core/ObfuscatedRegKey.h"
#include "core/Md5.h"
#include "core/ProtectedKeys.h"
#include "core/StreamCipher.h"
#include "ScratchBuffer.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace Tessel
{

namespace
{

// Four separate characters, so there is no terminating zero: WrapValueWithKey copies exactly 4
// bytes and UnwrapValueWithKey compares exactly 4.
constexpr char kMagic[4] = {'O', 'V', 'R', 'G'};

// Stores the low byte first whatever the host's byte order, so 0x0102 becomes 02 01 00 00. GetU32
// reads the same order back; change both together or stored containers become unreadable.
void PutU32(unsigned char* p, DWORD value)
{
    for (int k = 0; k < 4; ++k)
    {
        p[k] = static_cast<unsigned char>(value >> (8 * k));
    }
}

// Each byte is widened to DWORD before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would run into the sign bit. Reading by bytes also means p needs no alignment.
DWORD GetU32(const unsigned char* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// The value name as the ANSI registry functions take it (the calling thread's code page).
LONG ToThreadAnsi(LPCWSTR text, std::string& out)
{
    out.clear();
    // A null or empty name leaves `out` empty and still succeeds. QueryValue and SetValue turn
    // that into a null name, which addresses the key's default value.
    if (text == nullptr || *text == L'\0')
    {
        return ERROR_SUCCESS;
    }
    // With -1 as the length the count includes the terminator, so "Path" gives 5. The buffer must
    // hold all 5 for the second call, and the last resize cuts the string back to 4.
    const int size = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
    {
        return static_cast<LONG>(::GetLastError());
    }
    try
    {
        out.resize(static_cast<size_t>(size));
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    if (::WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, &out[0], size, nullptr, nullptr) <= 0)
    {
        return static_cast<LONG>(::GetLastError());
    }
    out.resize(static_cast<size_t>(size - 1));
    return ERROR_SUCCESS;
}

// Appends `chars` UTF-16 characters as UTF-8 and a zero byte.
LONG AppendUtf8(const wchar_t* text, size_t chars, std::vector<unsigned char>& out)
{
    try
    {
        // WideCharToMultiByte rejects a length of zero, so an empty string skips the conversion
        // and adds only its zero byte.
        if (chars > 0)
        {
            // The explicit count lets the source go unterminated, and it means no terminator is
            // produced; the push_back below supplies it. One U+00E9 character thus appends three
            // bytes: C3 A9 00.
            const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars), nullptr, 0,
                                                   nullptr, nullptr);
            if (size <= 0)
            {
                return static_cast<LONG>(::GetLastError());
            }
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(size));
            if (::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(chars),
                                      reinterpret_cast<char*>(&out[at]), size, nullptr, nullptr) <= 0)
            {
                // `out` keeps its enlarged size here, so its contents are not usable after an
                // error. SetValue returns without storing anything in that case.
                return static_cast<LONG>(::GetLastError());
            }
        }
        out.push_back(0);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    return ERROR_SUCCESS;
}

// UTF-16 characters of `length` UTF-8 bytes; -1 with the error in `status` on failure.
int Utf16Length(const unsigned char* text, size_t length, LONG& status)
{
    // MultiByteToWideChar fails on a zero length, so an empty string is answered here and not
    // taken for an error.
    if (length == 0)
    {
        return 0;
    }
    const int chars = ::MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(text),
                                            static_cast<int>(length), nullptr, 0);
    if (chars <= 0)
    {
        status = static_cast<LONG>(::GetLastError());
        return -1;
    }
    return chars;
}

// `chars` must be the result of Utf16Length for the same text, and `out` needs room for chars + 1
// characters, because the terminator goes to out[chars] even when the text is empty.
void ToUtf16(const unsigned char* text, size_t length, wchar_t* out, int chars)
{
    if (length > 0)
    {
        ::MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(text), static_cast<int>(length), out,
                              chars);
    }
    out[chars] = L'\0';
}

// Stops at `limit` when no zero byte turns up, so a payload without a terminator is never read
// past its end.
size_t BoundedLength(const unsigned char* p, size_t limit)
{
    size_t n = 0;
    while (n < limit && p[n] != 0)
    {
        ++n;
    }
    return n;
}

} // namespace

// Builds the container in `out`: magic at 0, the constant 1 at 4, plain length at 8, value type at
// 12, digest at 16 and the enciphered payload from kHeaderSize on. All numbers are little-endian.
// UnwrapValueWithKey depends on these exact offsets.
LONG CObfuscatedRegKeyImpl::WrapValueWithKey(const void* key, int keyLength, const void* plain, DWORD n,
                                             DWORD type, void* out, DWORD outSize)
{
    // The sum is taken in 64 bits because a DWORD could wrap: 0xFFFFFFF0 plus 32 would come out as
    // 16 and let a tiny buffer pass. Once this holds, n + kHeaderSize also fits the 32-bit sum
    // used for the digest.
    if (static_cast<unsigned long long>(outSize) < static_cast<unsigned long long>(n) + kHeaderSize)
    {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* bytes = static_cast<unsigned char*>(out);
    if (bytes == nullptr)
    {
        return ERROR_ENCRYPTION_FAILED;
    }
    // UnwrapValueWithKey must construct its cipher with the same key, length and third argument,
    // or the payload will not decipher to what was stored.
    CStreamCipher cipher(key, keyLength, 1);
    if (!cipher.Encipher(plain, bytes + kHeaderSize, n))
    {
        return ERROR_ENCRYPTION_FAILED;
    }
    std::memcpy(bytes, kMagic, 4);
    PutU32(bytes + 4, 1);
    PutU32(bytes + 8, n);
    PutU32(bytes + 12, type);
    // The digest field has to be zero while the digest is computed, since the reader feeds zeros
    // in its place. The digest also covers the enciphered payload, so it comes after both the
    // cipher and the other header fields.
    std::memset(bytes + 16, 0, Md5::kDigestSize);
    unsigned char digest[Md5::kDigestSize];
    if (Md5::Digest(bytes, n + kHeaderSize, digest, sizeof(digest)) != 0)
    {
        return ERROR_ENCRYPTION_FAILED;
    }
    std::memcpy(bytes + 16, digest, sizeof(digest));
    return ERROR_SUCCESS;
}

// Checks the container first, then reports as much as the caller asks for: the type, the plain
// length, or the data as well. `length` is the capacity on entry and the plain length on return.
LONG CObfuscatedRegKeyImpl::UnwrapValueWithKey(const void* key, int keyLength, const void* container,
                                               DWORD size, DWORD* type, void* data, DWORD* length)
{
    const auto* bytes = static_cast<const unsigned char*>(container);
    // The size test must come first, as the digest reads the whole header and the subtraction of
    // kHeaderSize would wrap for a shorter container.
    if (bytes == nullptr || size < kHeaderSize)
    {
        return ERROR_INVALID_DATA;
    }
    // The digest covers the whole container with its own field zeroed; nothing is deciphered before
    // every check has passed.
    const unsigned char zeros[Md5::kDigestSize] = {};
    Md5 md5;
    // Three updates give the same digest as one pass over a copy with bytes 16 to 31 zeroed, which
    // leaves the caller's container untouched.
    md5.Update(bytes, 16);
    md5.Update(zeros, sizeof(zeros));
    md5.Update(bytes + kHeaderSize, size - kHeaderSize);
    unsigned char digest[Md5::kDigestSize];
    md5.Final(digest);
    if (std::memcmp(digest, bytes + 16, sizeof(digest)) != 0)
    {
        return ERROR_INVALID_DATA;
    }
    const DWORD n = GetU32(bytes + 8);
    // The length must match exactly, so both a truncated container and one with trailing bytes are
    // refused. The 64-bit sum keeps a huge stored length from wrapping round to a match.
    if (static_cast<unsigned long long>(size) != static_cast<unsigned long long>(n) + kHeaderSize ||
        std::memcmp(bytes, kMagic, 4) != 0)
    {
        return ERROR_INVALID_DATA;
    }
    if (type != nullptr)
    {
        *type = GetU32(bytes + 12);
    }
    // Without a length there is no known capacity, so `data` is ignored and only the type is
    // delivered.
    if (length == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // The capacity is saved before *length is overwritten. A caller that gets ERROR_MORE_DATA
    // therefore already has the size it needs.
    const DWORD capacity = *length;
    *length = n;
    if (data == nullptr)
    {
        return ERROR_SUCCESS;
    }
    if (capacity < n)
    {
        return ERROR_MORE_DATA;
    }
    CStreamCipher cipher(key, keyLength, 1);
    if (!cipher.Decipher(bytes + kHeaderSize, data, n))
    {
        return ERROR_DECRYPTION_FAILED;
    }
    return ERROR_SUCCESS;
}

LONG CObfuscatedRegKeyImpl::WrapValue(const void* plain, DWORD n, DWORD type, void* out, DWORD outSize)
{
    return WrapValueWithKey(ProtectedKeys::kValueKey, static_cast<int>(ProtectedKeys::kKeyLength), plain, n,
                            type, out, outSize);
}

LONG CObfuscatedRegKeyImpl::UnwrapValue(const void* container, DWORD size, DWORD* type, void* data,
                                        DWORD* length)
{
    return UnwrapValueWithKey(ProtectedKeys::kValueKey, static_cast<int>(ProtectedKeys::kKeyLength),
                              container, size, type, data, length);
}

// Reads the container, unwraps it once for type and length and again for the data, then converts
// stored UTF-8 text to UTF-16. `bytes` counts bytes, not characters, and includes terminators for
// text.
LONG CObfuscatedRegKeyImpl::QueryValue(LPCWSTR name, DWORD* type, void* data, DWORD* bytes)
{
    if (bytes == nullptr && type == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD capacity = bytes != nullptr ? *bytes : 0;
    std::string narrowName;
    LONG status = ToThreadAnsi(name, narrowName);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    const char* valueName = narrowName.empty() ? nullptr : narrowName.c_str();

    std::vector<unsigned char> raw;
    DWORD rawType = 0;
    // Values up to 256 bytes need one registry call. For a larger one, ERROR_MORE_DATA leaves the
    // stored size in rawSize, and the second call reads with a buffer of that size.
    DWORD rawSize = 256;
    try
    {
        raw.resize(rawSize);
        status = ::RegQueryValueExA(m_key, valueName, nullptr, &rawType, raw.data(), &rawSize);
        if (status == ERROR_MORE_DATA)
        {
            raw.resize(rawSize);
            status = ::RegQueryValueExA(m_key, valueName, nullptr, &rawType, raw.data(), &rawSize);
        }
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    // SetValue always stores REG_BINARY; the type the caller knows is inside the container, so
    // another registry type cannot be one of these values.
    if (rawType != REG_BINARY)
    {
        return ERROR_INVALID_DATA;
    }

    DWORD valueType = 0;
    DWORD n = 0;
    // With a null data pointer this call verifies the container and reports its type and length
    // without deciphering.
    status = UnwrapValue(raw.data(), rawSize, &valueType, nullptr, &n);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    if (type != nullptr)
    {
        *type = valueType;
    }
    if (bytes == nullptr)
    {
        return ERROR_SUCCESS;
    }
    // Two spare zero bytes keep a foreign payload without terminators readable as text.
    detail::ScratchBuffer plain(static_cast<size_t>(n) + 2);
    if (!plain)
    {
        return ERROR_OUTOFMEMORY;
    }
    DWORD plainSize = n;
    status = UnwrapValue(raw.data(), rawSize, nullptr, plain.get(), &plainSize);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    const unsigned char* p = plain.get();

    if (valueType == REG_SZ)
    {
        // The stored terminator is not counted. "abc" is stored as 4 bytes, gives textLength 3 and
        // chars 3, and needs (3 + 1) * 2 = 8 bytes from the caller.
        const size_t textLength = BoundedLength(p, n);
        const int chars = Utf16Length(p, textLength, status);
        if (chars < 0)
        {
            return status;
        }
        const DWORD needed = static_cast<DWORD>((chars + 1) * sizeof(wchar_t));
        *bytes = needed;
        if (data == nullptr)
        {
            return ERROR_SUCCESS;
        }
        if (capacity < needed)
        {
            return ERROR_MORE_DATA;
        }
        ToUtf16(p, textLength, static_cast<wchar_t*>(data), chars);
        return ERROR_SUCCESS;
    }

    if (valueType == REG_MULTI_SZ)
    {
        auto* out = static_cast<unsigned char*>(data);
        DWORD total = 0;
        DWORD used = 0;
        bool fits = true;
        size_t at = 0;
        // Each turn handles one string and steps over its zero byte. For "ab", "c" stored as 6
        // bytes, `at` goes 0, 3, 5 and stops at the empty string; the sizes 6 and 4 plus the final
        // terminator report 12 bytes.
        while (at < n && p[at] != 0)
        {
            const size_t textLength = BoundedLength(p + at, n - at);
            const int chars = Utf16Length(p + at, textLength, status);
            if (chars < 0)
            {
                return status;
            }
            const DWORD size = static_cast<DWORD>((chars + 1) * sizeof(wchar_t));
            // `used` grows only after this test, so capacity - used cannot wrap. Once a string
            // fails to fit, later shorter ones are not written either, which would leave a gap in
            // the list.
            if (out != nullptr && fits && capacity - used >= size)
            {
                ToUtf16(p + at, textLength, reinterpret_cast<wchar_t*>(out + used), chars);
                used += size;
            }
            else
            {
                fits = false; // from here on only count
            }
            total += size;
            at += textLength + 1;
        }
        *bytes = total + sizeof(wchar_t);
        if (out == nullptr)
        {
            return ERROR_SUCCESS;
        }
        if (fits && capacity - used >= sizeof(wchar_t))
        {
            out[used] = 0;
            out[used + 1] = 0;
            return ERROR_SUCCESS;
        }
        // Strings that did fit are wiped, so a caller that overlooks the error finds an empty
        // buffer and not a shortened list. *bytes already holds the full size.
        std::memset(out, 0, capacity);
        return ERROR_MORE_DATA;
    }

    *bytes = n;
    if (data != nullptr)
    {
        if (n > capacity)
        {
            return ERROR_MORE_DATA;
        }
        std::memcpy(data, p, n);
    }
    return ERROR_SUCCESS;
}

// Converts text to UTF-8, wraps it and writes the container as REG_BINARY. The registry is touched
// only by the last call, so any earlier failure leaves the stored value as it was.
LONG CObfuscatedRegKeyImpl::SetValue(LPCWSTR name, DWORD type, const void* data, DWORD bytes)
{
    if (data == nullptr || bytes == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<unsigned char> plain;
    LONG status = ERROR_SUCCESS;
    // Text is read no further than the caller's byte count, terminated or not.
    const auto* text = static_cast<const wchar_t*>(data);
    // An odd trailing byte is dropped: 7 bytes give a limit of 3 characters.
    const size_t limit = bytes / sizeof(wchar_t);
    if (type == REG_SZ)
    {
        status = AppendUtf8(text, ::wcsnlen(text, limit), plain);
    }
    else if (type == REG_MULTI_SZ)
    {
        size_t at = 0;
        // An unterminated last string moves `at` to limit + 1, so the bound is tested before
        // text[at] is read. An empty string ends the list, and anything after it is not stored.
        while (status == ERROR_SUCCESS && at < limit && text[at] != L'\0')
        {
            const size_t chars = ::wcsnlen(text + at, limit - at);
            status = AppendUtf8(text + at, chars, plain);
            at += chars + 1;
        }
        if (status == ERROR_SUCCESS)
        {
            try
            {
                plain.push_back(0);
            }
            catch (const std::bad_alloc&)
            {
                status = ERROR_OUTOFMEMORY;
            }
        }
    }
    else
    {
        try
        {
            // Every other type, REG_EXPAND_SZ included, is kept byte for byte, and QueryValue
            // hands it back without conversion.
            plain.assign(static_cast<const unsigned char*>(data),
                         static_cast<const unsigned char*>(data) + bytes);
        }
        catch (const std::bad_alloc&)
        {
            status = ERROR_OUTOFMEMORY;
        }
    }
    if (status != ERROR_SUCCESS)
    {
        return status;
    }

    const DWORD n = static_cast<DWORD>(plain.size());
    std::vector<unsigned char> container;
    try
    {
        container.resize(static_cast<size_t>(n) + kHeaderSize);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    status = WrapValue(plain.data(), n, type, container.data(), static_cast<DWORD>(container.size()));
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    std::string narrowName;
    status = ToThreadAnsi(name, narrowName);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return ::RegSetValueExA(m_key, narrowName.empty() ? nullptr : narrowName.c_str(), 0, REG_BINARY,
                            container.data(), static_cast<DWORD>(container.size()));
}

CObfuscatedRegKey::CObfuscatedRegKey() : CRegKey(std::make_shared<CObfuscatedRegKeyImpl>()) {}

CObfuscatedRegKey::~CObfuscatedRegKey() = default;

} // namespace Tessel
