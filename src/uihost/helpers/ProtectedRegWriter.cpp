// Plain and protected registry writes. The container is the core library's own (one cipher, one digest,
// one layout for every writer and reader).
#include "uihost/helpers/ProtectedRegWriter.h"

#include "core/ObfuscatedRegKey.h"
#include "core/UniqueHandle.h"

#include <cwchar>
#include <string>
#include <vector>

namespace ProtectedReg
{

namespace
{

LONG AsMoreData(LONG status)
{
    return status == ERROR_INSUFFICIENT_BUFFER ? ERROR_MORE_DATA : status;
}

REGSAM ViewOf(DWORD flags)
{
    if (flags & kView32)
    {
        return KEY_WOW64_32KEY;
    }
    return (flags & kView64) ? KEY_WOW64_64KEY : 0;
}

bool IsText(DWORD type)
{
    return type == REG_SZ || type == REG_MULTI_SZ;
}

// The wide characters the caller's length covers.
size_t CharsWithin(DWORD length)
{
    return length / sizeof(wchar_t);
}

// The caller's multi-string as its strings, stopping at the empty string that ends it or at the end of
// the caller's length (a last string cut there ends there).
std::vector<std::wstring> SplitMultiString(const wchar_t* data, DWORD length)
{
    std::vector<std::wstring> strings;
    const size_t limit = CharsWithin(length);
    size_t at = 0;
    while (at < limit && data[at] != L'\0')
    {
        const size_t n = wcsnlen(data + at, limit - at);
        strings.emplace_back(data + at, n);
        at += n + 1;
    }
    return strings;
}

// The plain form: wide text, with its terminators, whatever the caller's length said beyond the text.
std::wstring PlainText(DWORD type, const void* data, DWORD length)
{
    const auto* text = static_cast<const wchar_t*>(data);
    if (type == REG_SZ)
    {
        std::wstring value(text, wcsnlen(text, CharsWithin(length)));
        value.push_back(L'\0');
        return value;
    }
    std::wstring value;
    for (const std::wstring& s : SplitMultiString(text, length))
    {
        value += s;
        value.push_back(L'\0');
    }
    value.push_back(L'\0');
    return value;
}

LONG AppendAnsi(const std::wstring& text, std::vector<char>& out)
{
    DWORD size = 0;
    LONG status = WideToNarrow(CP_THREAD_ACP, text.c_str(), nullptr, &size);
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    const size_t at = out.size();
    out.resize(at + size);
    status = WideToNarrow(CP_THREAD_ACP, text.c_str(), out.data() + at, &size);
    out.resize(status == ERROR_SUCCESS ? at + size : at);
    return status;
}

// The protected form of a text: the thread's ANSI code page, each string with its zero, a multi-string
// with one more zero.
LONG AnsiPayload(DWORD type, const void* data, DWORD length, std::vector<char>& payload)
{
    const auto* text = static_cast<const wchar_t*>(data);
    if (type == REG_SZ)
    {
        return AppendAnsi(std::wstring(text, wcsnlen(text, CharsWithin(length))), payload);
    }
    for (const std::wstring& s : SplitMultiString(text, length))
    {
        const LONG status = AppendAnsi(s, payload);
        if (status != ERROR_SUCCESS)
        {
            return status;
        }
    }
    payload.push_back('\0');
    return ERROR_SUCCESS;
}

LONG StoreProtected(HKEY key, LPCWSTR valueName, DWORD type, const void* data, DWORD length)
{
    if (data == nullptr || length == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<char> text;
    const void* payload = data;
    DWORD payloadLength = length;
    if (IsText(type))
    {
        const LONG status = AnsiPayload(type, data, length, text);
        if (status != ERROR_SUCCESS)
        {
            return status;
        }
        payload = text.data();
        payloadLength = static_cast<DWORD>(text.size());
    }
    std::vector<BYTE> container(static_cast<size_t>(payloadLength) +
                                Tessel::CObfuscatedRegKeyImpl::kHeaderSize);
    const LONG status =
        ProtectBlob(payload, payloadLength, type, container.data(), static_cast<DWORD>(container.size()));
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return ::RegSetValueExW(key, valueName, 0, REG_BINARY, container.data(),
                            static_cast<DWORD>(container.size()));
}

LONG StorePlain(HKEY key, LPCWSTR valueName, DWORD type, const void* data, DWORD length)
{
    if (IsText(type) && data != nullptr && length != 0)
    {
        const std::wstring text = PlainText(type, data, length);
        return ::RegSetValueExW(key, valueName, 0, type, reinterpret_cast<const BYTE*>(text.data()),
                                static_cast<DWORD>(text.size() * sizeof(wchar_t)));
    }
    return ::RegSetValueExW(key, valueName, 0, type, static_cast<const BYTE*>(data), length);
}

} // namespace

LONG ProtectBlob(const void* payload, DWORD length, DWORD type, void* out, DWORD outSize)
{
    return Tessel::CObfuscatedRegKeyImpl::WrapValue(payload, length, type, out, outSize);
}

LONG WriteValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD type, const void* data, DWORD length,
                DWORD flags)
{
    // Granting every user full access to a key is never done here: such a key lets any process change
    // what a privileged one reads.
    if (flags & (kGrantWhenCreated | kGrantAlways))
    {
        return ERROR_INVALID_PARAMETER;
    }
    Tessel::unique_hkey key;
    const LONG status =
        ::RegCreateKeyExW(root, subKey != nullptr ? subKey : L"", 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_ALL_ACCESS | ViewOf(flags), nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS)
    {
        return AsMoreData(status);
    }
    if (flags & kProtected)
    {
        return AsMoreData(StoreProtected(key.get(), valueName, type, data, length));
    }
    return AsMoreData(StorePlain(key.get(), valueName, type, data, length));
}

LONG DeleteValue(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD flags)
{
    Tessel::unique_hkey key;
    const LONG status = ::RegOpenKeyExW(root, subKey, 0, KEY_WRITE | ViewOf(flags), key.put());
    if (status != ERROR_SUCCESS)
    {
        return status;
    }
    return ::RegDeleteValueW(key.get(), valueName);
}

} // namespace ProtectedReg
