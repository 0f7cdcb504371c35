// Text conversions, status texts, cache blocks and the messaging installation's registry places.
#include "PmqCommon/Utilities.h"

#include "Common/OvException.h"
#include "Common/XJPClientAPI.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/JSONFormatter.h"
#include "core/ComHolders.h"

#include <algorithm>
#include <climits>
#include <new>
#include <cwctype>

namespace Messaging
{
namespace Utilities
{

namespace
{
// Both paths are opened under HKEY_LOCAL_MACHINE. The cache path ends in a backslash because an
// application id is appended to it directly: "abc" gives Software\Orvane\PMQ\Cache\abc.
const wchar_t kPmqKey[] = L"Software\\Orvane\\PMQ";
const wchar_t kCacheKey[] = L"Software\\Orvane\\PMQ\\Cache\\";
constexpr uint32_t kNoCacheObject = 12; // the cache object cannot be created
constexpr DWORD kSmallValueBytes = 260; // at most 129 characters and the terminator

// The system's own description of a Windows error, without the trailing line break.
std::wstring ErrorText(DWORD error)
{
    wchar_t* text = nullptr;
    // The flags make the system allocate the text, so it is copied into `out` before LocalFree.
    // IGNORE_INSERTS is needed because no arguments are passed for placeholders such as %1. When
    // no description exists, n is 0 and the text becomes, for instance, "error 1234".
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring out = n ? std::wstring(text, n) : L"error " + std::to_wstring(error);
    ::LocalFree(text);
    while (!out.empty() && std::iswspace(out.back()))
    {
        out.pop_back();
    }
    return out;
}

// Logs a failed conversion. Callers pass GetLastError() straight after the failing call, before
// another API call can replace it. The logged line number is the one in here, so `method` is what
// tells the callers apart.
void ReportConversion(const wchar_t* method, DWORD error)
{
    std::wstring message = L"Failed to convert received message.";
    if (error == ERROR_NO_UNICODE_TRANSLATION)
    {
        message = L"Failed to convert received message. Error " + ErrorText(error);
    }
    LogException(L"Utilities", method, __LINE__, L"12000008", L"Error", message);
}

// Strict UTF-8 to UTF-16 in two passes: the first call only counts the units, the second fills a
// string of that size. MB_ERR_INVALID_CHARS makes malformed bytes fail instead of turning into
// replacement characters. On false the reason is in GetLastError() and `out` must not be used.
bool ToWide(const char* data, size_t size, std::wstring& out)
{
    out.clear();
    // MultiByteToWideChar treats a zero length as an error, so empty input has to succeed here.
    if (size == 0)
    {
        return true;
    }
    // The API takes its length as an int; a larger size would be cut by the cast below.
    if (size > INT_MAX)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data, static_cast<int>(size), nullptr, 0);
    if (n <= 0)
    {
        return false;
    }
    // The length was passed explicitly, so n counts no terminator: the bytes C3 A9 give n = 1 and
    // a string of exactly one unit.
    out.resize(static_cast<size_t>(n));
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, data, static_cast<int>(size), &out[0], n) ==
           n;
}

// The text up to its first NUL within `bytes` bytes (the buffer holds at least two zero bytes more).
std::wstring TextOf(const std::vector<wchar_t>& buffer, DWORD bytes)
{
    // Registry sizes are in bytes and may be odd: 9 bytes count as 4 whole characters. The
    // buffer's own size caps the scan should the reported size be larger.
    const size_t chars = std::min<size_t>(bytes / sizeof(wchar_t), buffer.size());
    size_t length = 0;
    while (length < chars && buffer[length] != L'\0')
    {
        ++length;
    }
    return std::wstring(buffer.data(), length);
}

// An application id names one key below the cache key, never a path.
bool IsKeyName(const std::wstring& appId)
{
    // A backslash would reach a deeper key, and an embedded NUL would cut the path short once it
    // is passed as c_str(). An empty id would address the cache key itself.
    return !appId.empty() && appId.find(L'\\') == std::wstring::npos &&
           appId.find(L'\0') == std::wstring::npos;
}

// Reads a short REG_SZ value with a single call into a fixed buffer. `out` is assigned only on
// success, so a caller's default survives a missing value or one of another type.
LONG ReadSmallText(Kestro::OvRegAPI& registry, const std::wstring& key, const wchar_t* name,
                   std::wstring& out)
{
    // 260 bytes are 130 characters, and the buffer has 131. Only the 260 are offered to the read,
    // so the last element stays zero even if the value fills the rest without a terminator.
    std::vector<wchar_t> buffer(kSmallValueBytes / sizeof(wchar_t) + 1, L'\0'); // one spare terminator
    DWORD size = kSmallValueBytes;
    DWORD type = 0;
    const LONG result =
        registry.RegReadValue(HKEY_LOCAL_MACHINE, key.c_str(), name, &type, buffer.data(), &size, 0);
    if (result != ERROR_SUCCESS)
    {
        return result;
    }
    // A number or bytes under a text's name is no text: read as one, it would go out as whatever its
    // bytes happen to spell.
    if (type != REG_SZ)
    {
        return ERROR_UNSUPPORTED_TYPE;
    }
    out = TextOf(buffer, size);
    return ERROR_SUCCESS;
}
} // namespace

// Appends the converted text to `out`, while an empty list clears it. On failure `out` keeps what
// it held. Too many pieces are refused before any joining and without a log entry.
int JoinToWide(std::wstring& out, const std::vector<std::string>& pieces)
{
    if (pieces.empty())
    {
        out.clear();
        return kStatusSuccess;
    }
    if (pieces.size() > kMaxJoinPieces)
    {
        return kStatusJoinFailed;
    }
    // The pieces are cut from one body wherever a read ended, so a character may span two of them:
    // convert the joined bytes, not each piece.
    std::string joined;
    // With "é" split as C3 | A9, each piece alone is invalid UTF-8; joined, they convert to one
    // character.
    for (const auto& piece : pieces)
    {
        joined += piece;
    }
    std::wstring text;
    if (!ToWide(joined.data(), joined.size(), text))
    {
        ReportConversion(L"Messaging::Utilities::JoinToWide", ::GetLastError());
        return kStatusJoinFailed;
    }
    out += text;
    return kStatusSuccess;
}

std::wstring GetPolicyStatusText(int code)
{
    switch (code)
    {
    case 2201:
        return L"GetPolicySettings() has invalid input";
    case 2202:
        return L"XJP GetPolicyItem has empty result";
    case 2203:
        return L"XJP GetPolicyItem Failed";
    default:
        return L"Unknown failure";
    }
}

// Lower-case hexadecimal without "0x" or leading zeros. Digits are taken from the low end and
// inserted in front: 0x1F yields "f", then "1f". The loop tests at its end so that 0 gives "0" and
// not an empty string.
std::wstring HResultToString(uint32_t value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    do
    {
        out.insert(out.begin(), digits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Strict UTF-16 to UTF-8. An unpaired surrogate fails the whole text because of
// WC_ERR_INVALID_CHARS. Empty input and failure both return an empty string; only failure is
// logged.
std::string convertFromWide(const std::wstring& text)
{
    if (text.empty())
    {
        return {};
    }
    if (text.size() <= INT_MAX)
    {
        const int size = static_cast<int>(text.size());
        const int n = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                            nullptr, nullptr);
        if (n > 0)
        {
            std::string out(static_cast<size_t>(n), '\0');
            if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, &out[0], n, nullptr,
                                      nullptr) == n)
            {
                return out;
            }
        }
    }
    else
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
    }
    ReportConversion(L"Messaging::Utilities::convertFromWide", ::GetLastError());
    return {};
}

// For callers that must tell a failure from empty text: it reports through its result and logs
// nothing, unlike convertToWide.
bool TryConvertToWide(const std::string& text, std::wstring& out)
{
    return ToWide(text.data(), text.size(), out);
}

std::wstring convertToWide(const std::string& text)
{
    std::wstring out;
    if (!ToWide(text.data(), text.size(), out))
    {
        ReportConversion(L"Messaging::Utilities::convertToWide", ::GetLastError());
        return {};
    }
    return out;
}

Utf8Map convertMapFromWide(const TextMap& map)
{
    Utf8Map out(8);
    out.max_load_factor(1.0f);
    for (const auto& entry : map)
    {
        std::string value = convertFromWide(entry.second);
        std::string key = convertFromWide(entry.first);
        // A key that cannot be converted becomes the empty string, so several such keys share one
        // entry, and the one met first in the iteration keeps it.
        out.emplace(std::move(key), std::move(value)); // the first of two keys with the same text stays
    }
    return out;
}

// Returns the cached block for an application and name. `data` is assigned only on success. COM
// failures come back as codes, but a failed string allocation throws std::bad_alloc, which also
// passes through GetLastCadenceCallStatus.
uint32_t GetXJPLocalCacheData(const std::wstring& appId, const std::wstring& cacheName, std::wstring& data)
{
    Kestro::XJPGenericCacheObjectAPI cache;
    HRESULT hr = cache.InitObject();
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"XJPGenericCacheObjectAPI::InitObject() failed %0x", static_cast<unsigned>(hr));
        return kNoCacheObject;
    }
    Tessel::unique_bstr id(appId);
    Tessel::unique_bstr name(cacheName);
    if (!id.get() || !name.get())
    {
        throw std::bad_alloc();
    }
    Tessel::unique_bstr block;
    hr = cache.GetData(id.get(), name.get(), block.put());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"XJPGenericCacheObjectAPI::GetData failed %0x", static_cast<unsigned>(hr));
        return ERROR_INTERNAL_ERROR;
    }
    data = block.str();
    return ERROR_SUCCESS;
}

// Reads one boolean from the application's cached JSON block. Errors from the cache read are
// handed on unchanged, and *status is written only when ERROR_SUCCESS is returned.
uint32_t GetLastCadenceCallStatus(const std::wstring& appId, bool* status)
{
    if (appId.empty())
    {
        OV_LOG_FAIL(L"GetLastCadenceCallStatus appID is empty");
        return ERROR_INVALID_PARAMETER;
    }
    if (status == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring block;
    const uint32_t read = GetXJPLocalCacheData(appId, L"local.pagerun", block);
    if (read != ERROR_SUCCESS)
    {
        return read;
    }
    Orvane::JSONFormatter json;
    // A block that is not JSON at all holds no flag (30 below); JSON that is not an object is malformed.
    if (!json.parse(block) && json.lastParseResult() == Kestro::JSONParseResult::NotObject)
    {
        OV_LOG_FAIL(L"Json parse failed");
        return ERROR_INVALID_DATA;
    }
    // getBool fills a local, so a failed lookup leaves the caller's *status as it was.
    bool flag = false;
    if (!json.getBool(L"last_cadencecall_status", flag))
    {
        OV_LOG_FAIL(L"Unable to get the value of LAST_CADENCE_STATUS_REG_VALUE");
        return ERROR_READ_FAULT;
    }
    *status = flag;
    OV_LOG(OV_LOG_INFORMATION, L"GetLastCadenceCallStatus value read as %ld", static_cast<long>(flag));
    return ERROR_SUCCESS;
}

// Asks for the size first, then reads into a buffer made to fit, since a path may exceed the
// small-value limit. Only REG_SZ is accepted, so an expandable string is refused. On false `out`
// is empty.
bool GetPmqInstallDir(std::wstring& out)
{
    out.clear();
    Kestro::OvRegAPI registry;
    DWORD size = 0;
    DWORD type = 0;
    if (registry.RegReadValue(HKEY_LOCAL_MACHINE, kPmqKey, L"Install Dir", &type, nullptr, &size, 0) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
    {
        return false;
    }
    // Two zero bytes beyond what the value holds: a value stored without its terminator still ends.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    // The type is checked again because the value may change between the two reads. `size` still
    // excludes the spare characters: for 20 bytes the buffer has 12 elements, of which 10 are
    // offered.
    if (registry.RegReadValue(HKEY_LOCAL_MACHINE, kPmqKey, L"Install Dir", &type, buffer.data(), &size, 0) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
    {
        return false;
    }
    out = TextOf(buffer, size);
    return !out.empty();
}

PmqRegistry::PmqRegistry(std::shared_ptr<Kestro::OvRegAPI> registry) : m_registry(std::move(registry)) {}

std::wstring PmqRegistry::GetInstallDir()
{
    std::wstring folder;
    // The result can be ignored because the function clears its output first: failure gives an
    // empty folder. This read uses its own registry object, not m_registry.
    GetPmqInstallDir(folder);
    return folder;
}

LONG PmqRegistry::UpdateLastSync(const std::wstring& appId, const std::wstring& value)
{
    // Stores the text up to its first NUL, so a value that begins with one counts as empty and is
    // refused.
    const size_t length = value.find(L'\0') == std::wstring::npos ? value.size() : value.find(L'\0');
    if (!IsKeyName(appId) || length == 0 || !m_registry)
    {
        return ERROR_INVALID_PARAMETER;
    }
    const std::wstring key = kCacheKey + appId;
    // The size is in bytes and includes the terminator: "abc" is written as (3 + 1) * 2 = 8 bytes.
    const LONG result =
        m_registry->RegWriteValue(HKEY_LOCAL_MACHINE, key.c_str(), L"lastsync", REG_SZ, value.c_str(),
                                  static_cast<DWORD>((length + 1) * sizeof(wchar_t)), 0);
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to write cache last sync for appid %s with value %s", appId.c_str(),
                    value.c_str());
    }
    return result;
}

// ERROR_SUCCESS means only that the arguments were usable. When the value cannot be read, that is
// logged and `out` keeps the caller's text, so set it to a known default before the call.
LONG PmqRegistry::GetLastSync(const std::wstring& appId, std::wstring& out)
{
    if (!IsKeyName(appId) || !m_registry)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring value;
    if (ReadSmallText(*m_registry, kCacheKey + appId, L"lastsync", value) == ERROR_SUCCESS)
    {
        out = value;
    }
    else
    {
        OV_LOG_FAIL(L"Unable to read PMQ last sync from registry");
    }
    return ERROR_SUCCESS;
}

// Falls back to "0.0" when there is no registry object or the read fails. A value that exists but
// is empty is returned as empty.
std::wstring PmqRegistry::GetPMQVersion()
{
    std::wstring version;
    const LONG result =
        m_registry ? ReadSmallText(*m_registry, kPmqKey, L"Version", version) : ERROR_INVALID_HANDLE;
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to read PMQ version from registry, error %ld", result);
        return L"0.0";
    }
    return version;
}

} // namespace Utilities
} // namespace Messaging
