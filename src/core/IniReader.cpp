// INI readers: the whole file parsed once into memory; protected entries (a "_"-prefixed header line of
// 36 bytes and a data line, both hexadecimal) decoded after loading and written through the profile API.
#include "core/IniReader.h"

#include "core/FormatString.h"
#include "core/Md5.h"
#include "core/NoFollowFile.h"
#include "core/ProtectedKeys.h"
#include "core/StreamCipher.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <vector>

namespace Tessel
{
namespace
{
constexpr size_t kHeaderBytes = 36;
// 36 * 2 + 2 = 74. SetCachedValue compares the text length with this to recognise a header line.
constexpr size_t kHeaderChars = 74; // 36 bytes and the profile writer's checksum byte, in hexadecimal
// In hexadecimal these bytes are 4F 56 52 47, the eight characters SetCachedValue looks for at the
// start of a header line.
const unsigned char kMagic[4] = {'O', 'V', 'R', 'G'};
// Settings files hold a few hundred bytes; anything far larger is refused rather than read whole.
constexpr uint64_t kMaxFileBytes = 1024 * 1024;

// Goes to the file as raw memory, so the order and size of the fields are the file format: 4 + 4 *
// 4 + 16 = 36 bytes without padding. Changing a field makes entries already written unreadable.
struct ProtectedHeader
{
    unsigned char magic[4];
    uint32_t version;
    uint32_t length;
    // REG_SZ or REG_DWORD; DecodePendingHeaders leaves an entry of another type as it was read.
    uint32_t type;
    // WriteProtected stores 1; a header with 0 here is ignored on load.
    uint32_t marker;
    // Taken over the enciphered bytes, so damage is found before anything is deciphered.
    unsigned char digest[16];
};
static_assert(sizeof(ProtectedHeader) == kHeaderBytes, "the protected entry header is 36 bytes");

// The payload cipher under the INI key (one round, a fresh cipher per payload) and the payload digest.
namespace IniCipher
{
bool Encipher(const unsigned char* in, unsigned char* out, size_t length)
{
    CStreamCipher cipher(ProtectedKeys::kIniKey, static_cast<int>(ProtectedKeys::kKeyLength), 1);
    return cipher.Encipher(in, out, static_cast<unsigned int>(length)) == 1;
}
bool Decipher(const unsigned char* in, unsigned char* out, size_t length)
{
    CStreamCipher cipher(ProtectedKeys::kIniKey, static_cast<int>(ProtectedKeys::kKeyLength), 1);
    return cipher.Decipher(in, out, static_cast<unsigned int>(length)) == 1;
}
bool Digest(const unsigned char* data, size_t length, unsigned char* digest)
{
    // Md5::Digest refuses an empty input, so a zero length gives false here.
    return Md5::Digest(data, length, digest, Md5::kDigestSize) == 0;
}
} // namespace IniCipher

std::wstring Trim(const std::wstring& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::iswspace(text[begin]))
    {
        ++begin;
    }
    while (end > begin && std::iswspace(text[end - 1]))
    {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Converts in two calls: the first only measures, the second fills the string. The length excludes
// any terminator, and a failed measurement gives an empty string.
std::wstring FromAnsi(const char* bytes, int length)
{
    if (length <= 0)
    {
        return std::wstring();
    }
    const int chars = MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, length, nullptr, 0);
    std::wstring out(static_cast<size_t>(chars > 0 ? chars : 0), L'\0');
    if (chars > 0)
    {
        MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, length, &out[0], chars);
    }
    return out;
}

// With -1 as the input length the measured size includes the terminating zero, so a result of 1
// means empty text and 0 a failure; both return an empty string. The terminator is cut off again
// after converting, so "abc" measures 4 and returns 3 bytes.
std::string ToAnsi(const wchar_t* text)
{
    const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
    {
        return std::string();
    }
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);
    return out;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
    {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f')
    {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F')
    {
        return c - L'A' + 10;
    }
    return -1;
}

// Two hexadecimal characters per byte, stopping early at the end of the text or at a non-digit.
size_t ParseHex(const std::wstring& text, unsigned char* out, size_t count)
{
    // Returns the number of whole bytes written, which callers compare with the count they need.
    // "4F5" with count 2 gives 0x4F and returns 1, because the last digit has no partner.
    size_t done = 0;
    for (; done < count && done * 2 + 1 < text.size(); ++done)
    {
        const int high = HexDigit(text[done * 2]);
        const int low = HexDigit(text[done * 2 + 1]);
        if (high < 0 || low < 0)
        {
            break;
        }
        out[done] = static_cast<unsigned char>(high * 16 + low);
    }
    return done;
}

// Checks the digest and length of an enciphered payload, then deciphers it. 0, 13 or 6001.
uint32_t Unprotect(const ProtectedHeader& header, const unsigned char* payload, size_t length,
                   std::vector<unsigned char>& plain)
{
    unsigned char digest[16] = {};
    // The empty case is tested first, and the digest must match before the cipher runs. The length
    // in the header has to equal the number of bytes actually parsed, so a shortened data line is
    // refused.
    if (length == 0 || !IniCipher::Digest(payload, length, digest) ||
        std::memcmp(digest, header.digest, 16) != 0 || length != header.length ||
        std::memcmp(header.magic, kMagic, 4) != 0)
    {
        return ERROR_INVALID_DATA;
    }
    // Sized before deciphering because the cipher writes straight into this buffer; its content
    // counts only when the result is ERROR_SUCCESS.
    plain.assign(length, 0);
    if (!IniCipher::Decipher(payload, plain.data(), length))
    {
        return 6001;
    }
    return ERROR_SUCCESS;
}
} // namespace

// ---- CBaseIniReader ----

bool CBaseIniReader::Load(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
    {
        return false;
    }
    m_path = path;
    // Lines before the first section header belong to the section with the empty name, not to the
    // last section of an earlier load.
    m_section.clear();
    DWORD error = ERROR_SUCCESS;
    uint64_t size = 0;
    unique_hfile file = OpenFileNoFollow(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, error, &size);
    if (!file)
    {
        // A missing file also returns false but keeps m_path, so that a later write can create it.
        // Other failures clear the path, and MayWrite then turns writes down.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        {
            m_path.clear();
        }
        return false;
    }
    if (size > kMaxFileBytes)
    {
        m_path.clear(); // neither read nor written: not a settings file this reader wrote
        return false;
    }
    std::string content;
    char chunk[4096];
    DWORD read = 0;
    // Bounded again while reading: the file may grow after its size was taken.
    while (content.size() <= kMaxFileBytes && ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) &&
           read != 0)
    {
        content.append(chunk, read);
    }
    // The loop can pass the limit by at most one chunk before it stops, and that excess is what
    // shows here that the file was too long.
    if (content.size() > kMaxFileBytes)
    {
        m_path.clear();
        return false;
    }
    // Text mode: "\r\n" reads as "\n" and Ctrl-Z ends the file.
    const size_t eof = content.find('\x1A');
    if (eof != std::string::npos)
    {
        content.resize(eof);
    }
    std::string text;
    text.reserve(content.size());
    for (size_t i = 0; i < content.size(); ++i)
    {
        if (!(content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n'))
        {
            text.push_back(content[i]);
        }
    }
    // Whole lines, whatever their length: a long value written by WriteString must read back.
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        // Moves past the newline, so at advances by at least one character in every pass, even on
        // an empty line. A last line without a newline ends at the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        ParseLine(line.c_str());
        at = end;
    }
    return true;
}

// Runs once per line and depends on m_section from the lines before it, so lines must arrive in
// file order. Blank lines, lines starting with ';' and lines without '=' are dropped.
void CBaseIniReader::ParseLine(const char* line)
{
    if (line == nullptr)
    {
        return;
    }
    const std::wstring text = Trim(FromAnsi(line, static_cast<int>(std::strlen(line))));
    if (text.empty() || text[0] == L';')
    {
        return;
    }
    if (text.front() == L'[' && text.back() == L']' && text.size() >= 2)
    {
        const std::wstring name = Trim(text.substr(1, text.size() - 2));
        // An empty name such as "[ ]" is ignored, and the entries after it stay in the section
        // before it.
        if (!name.empty())
        {
            m_section = name;
        }
        return;
    }
    // Only the first '=' separates: "a = b=c" gives the key "a" and the value "b=c".
    const size_t equals = text.find(L'=');
    if (equals == std::wstring::npos)
    {
        return;
    }
    const std::wstring key = Trim(text.substr(0, equals));
    const std::wstring value = Trim(text.substr(equals + 1));
    // Passing false keeps the first of several equal keys in a section.
    SetCachedValue(m_section.c_str(), key.c_str(), value.c_str(), false);
}

// Joins section and key into one "section.key" name, the form the ByKey methods take; null parts
// count as empty.
bool CBaseIniReader::GetInt(const wchar_t* section, const wchar_t* key, int& value)
{
    const std::wstring name = std::wstring(section ? section : L"") + L"." + (key ? key : L"");
    return GetIntByKey(name.c_str(), value);
}

bool CBaseIniReader::GetString(const wchar_t* section, const wchar_t* key, std::wstring& value)
{
    const std::wstring name = std::wstring(section ? section : L"") + L"." + (key ? key : L"");
    return GetStringByKey(name.c_str(), value);
}

// Asked again for each write, since the profile API takes a path and the file there may have
// changed since loading. A missing file passes, so the first write can create it; a missing folder
// does not.
bool CBaseIniReader::MayWrite() const
{
    return !m_path.empty() && IsAbsentOrPlainFile(m_path.c_str());
}

// The cache follows only after the file was written, so a failed write leaves the old value
// readable.
bool CBaseIniReader::WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value)
{
    if (!MayWrite() || !WritePrivateProfileStringW(section, key, value, m_path.c_str()))
    {
        return false;
    }
    return SetCachedValue(section, key, value, true);
}

bool CBaseIniReader::WriteInt(const wchar_t* section, const wchar_t* key, int value)
{
    const std::wstring text = FormatWide(L"%d", value);
    return WriteString(section, key, text.c_str());
}

// ---- CObfuscatedIniReader ----

CObfuscatedIniReader::~CObfuscatedIniReader()
{
    m_pendingHeaders.clear();
    m_sections.clear();
}

bool CObfuscatedIniReader::Load(const wchar_t* path)
{
    // Both maps must be emptied before the base class parses: SetCachedValue keeps an existing
    // value while loading, so entries of an earlier file would win over the new ones.
    m_pendingHeaders.clear();
    m_sections.clear();
    const bool loaded = CBaseIniReader::Load(path);
    // Has to wait until all lines are read, because a header line stands before its data line when
    // WriteProtected created both. After a failed load there is nothing pending and this does
    // nothing.
    DecodePendingHeaders();
    return loaded;
}

bool CObfuscatedIniReader::SetCachedValue(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                          bool overwrite)
{
    const std::wstring sectionName = section ? section : L"";
    const std::wstring keyName = key ? key : L"";
    const std::wstring text = value ? value : L"";
    auto found = m_sections.find(sectionName);
    // While loading, the first value of a key stays; with overwrite set the newer one replaces it.
    if (found != m_sections.end() && !overwrite && found->second.count(keyName) != 0)
    {
        return false;
    }
    if (!keyName.empty() && keyName[0] == L'_' && text.size() == kHeaderChars &&
        text.compare(0, 8, L"4F565247") == 0)
    {
        // Stored under the data line's name without the underscore: "_Port" in section "Net"
        // becomes "Net.Port", which Find can look up directly. The header itself is not cached,
        // hence the false.
        m_pendingHeaders[sectionName + L"." + keyName.substr(1)] = text;
        return false;
    }
    m_sections[sectionName][keyName] = Entry{text, false, REG_SZ};
    return true;
}

// Splits at the first dot, so "Net.a.b" means the key "a.b" in section "Net". The returned pointer
// refers to the map's own entry, which lets DecodePendingHeaders replace it in place; null means
// not found.
CObfuscatedIniReader::Entry* CObfuscatedIniReader::Find(const std::wstring& name)
{
    const size_t dot = name.find(L'.');
    const std::wstring section = dot == std::wstring::npos ? std::wstring() : name.substr(0, dot);
    const std::wstring key = dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
    auto found = m_sections.find(section);
    if (found == m_sections.end())
    {
        return nullptr;
    }
    auto entry = found->second.find(key);
    return entry == found->second.end() ? nullptr : &entry->second;
}

// An entry whose header or payload fails a check keeps its hexadecimal text and stays unprotected,
// while the others are still decoded. The map is emptied at the end, so a header is used once.
void CObfuscatedIniReader::DecodePendingHeaders()
{
    for (const auto& pending : m_pendingHeaders)
    {
        Entry* entry = Find(pending.first);
        if (entry == nullptr)
        {
            continue;
        }
        ProtectedHeader header{};
        // Reads the first 72 characters and leaves the checksum pair. The header starts zeroed, so
        // fields after a bad digit are 0.
        ParseHex(pending.second, reinterpret_cast<unsigned char*>(&header), kHeaderBytes);
        if (std::memcmp(header.magic, kMagic, 4) != 0 || header.version != 1 || header.marker == 0)
        {
            continue;
        }
        std::vector<unsigned char> plain;
        if (header.type == REG_SZ)
        {
            // The data line holds two characters per byte plus two for the checksum. Five bytes
            // make 12 characters, and (12 - 1) / 2 = 5 in integer division drops the checksum
            // pair.
            const size_t length = entry->text.empty() ? 0 : (entry->text.size() - 1) / 2;
            std::vector<unsigned char> payload(length);
            if (ParseHex(entry->text, payload.data(), length) != length ||
                Unprotect(header, payload.data(), length, plain) != ERROR_SUCCESS)
            {
                continue;
            }
            // A zero-padded payload ends at its first zero: the text never carries a U+0000.
            const size_t textLength =
                static_cast<size_t>(std::find(plain.begin(), plain.end(), 0) - plain.begin());
            *entry =
                Entry{FromAnsi(reinterpret_cast<const char*>(plain.data()), static_cast<int>(textLength)),
                      true, REG_SZ};
        }
        else if (header.type == REG_DWORD)
        {
            unsigned char payload[4] = {};
            // The first 8 of the 10 characters written for a number; Unprotect also requires the
            // header's length to be 4.
            if (ParseHex(entry->text, payload, 4) != 4 ||
                Unprotect(header, payload, 4, plain) != ERROR_SUCCESS)
            {
                continue;
            }
            int32_t number = 0;
            std::memcpy(&number, plain.data(), 4);
            *entry = Entry{FormatWide(L"%d", number), true, REG_DWORD};
        }
    }
    m_pendingHeaders.clear();
}

bool CObfuscatedIniReader::GetStringByKey(const wchar_t* name, std::wstring& value)
{
    Entry* entry = Find(name ? name : L"");
    // With m_protectedOnly set, an entry that was not decoded or written as protected is reported
    // as missing. GetIntByKey goes through here and follows the same rule.
    if (entry == nullptr || (m_protectedOnly && !entry->isProtected))
    {
        return false;
    }
    value = entry->text;
    return true;
}

// Numbers are cached as decimal text, so both entry types are parsed the same way. "12px" gives
// 12, and text without leading digits gives 0 with true; false means only that the entry was not
// available.
bool CObfuscatedIniReader::GetIntByKey(const wchar_t* name, int& value)
{
    std::wstring text;
    if (!GetStringByKey(name, text))
    {
        return false;
    }
    size_t at = 0;
    while (at < text.size() && std::iswspace(text[at]))
    {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-'))
    {
        negative = text[at] == L'-';
        ++at;
    }
    // Digits up to the first other character; out-of-range numbers stop at the int limits.
    int64_t number = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at)
    {
        // Capping at 2^32 in each step keeps the next multiplication far inside 64 bits and still
        // lies beyond both int limits. "99999999999" stays at 4294967296 and ends as 2147483647,
        // with a minus sign as -2147483648.
        number = std::min<int64_t>(number * 10 + (text[at] - L'0'), int64_t(1) << 32);
    }
    number = negative ? -number : number;
    value = static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, number)));
    return true;
}

bool CObfuscatedIniReader::GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries)
{
    auto found = m_sections.find(section ? section : L"");
    if (found == m_sections.end())
    {
        return false;
    }
    for (const auto& entry : found->second)
    {
        // Adds to the caller's map without clearing it; equal keys are overwritten.
        entries[entry.first] = entry.second.text;
    }
    return true;
}

bool CObfuscatedIniReader::WriteProtected(const wchar_t* section, const wchar_t* key,
                                          const unsigned char* payload, uint32_t length, uint32_t type,
                                          const std::wstring& cachedText)
{
    // An empty payload cannot be digested, so writing an empty string returns false and leaves
    // file and cache alone.
    if (m_path.empty() || length == 0)
    {
        return false;
    }
    std::vector<unsigned char> enciphered(length);
    ProtectedHeader header{};
    std::memcpy(header.magic, kMagic, 4);
    header.version = 1;
    header.length = length;
    header.type = type;
    header.marker = 1;
    // Encipher first, then digest the result: Unprotect checks in the opposite order.
    if (!IniCipher::Encipher(payload, enciphered.data(), length) ||
        !IniCipher::Digest(enciphered.data(), length, header.digest))
    {
        return false;
    }
    if (!MayWrite())
    {
        return false;
    }
    const std::wstring headerKey = std::wstring(L"_") + key;
    // The profile API writes both blocks as hexadecimal with a checksum byte appended, which turns
    // the 36-byte header into the 74 characters SetCachedValue expects. The underscore ties the
    // header to its key.
    if (!WritePrivateProfileStructW(section, headerKey.c_str(), &header, sizeof(header), m_path.c_str()) ||
        !WritePrivateProfileStructW(section, key, enciphered.data(), length, m_path.c_str()))
    {
        return false;
    }
    // Caches the readable text, the same form DecodePendingHeaders produces, so reads need no
    // decoding.
    m_sections[section][key] = Entry{cachedText, true, type};
    return true;
}

bool CObfuscatedIniReader::WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value)
{
    if (m_path.empty() || section == nullptr || key == nullptr || value == nullptr)
    {
        return false;
    }
    // The payload is the value's bytes in the thread's code page, all of them (also for multi-byte pages).
    const std::string bytes = ToAnsi(value);
    return WriteProtected(section, key, reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<uint32_t>(bytes.size()), REG_SZ, value);
}

bool CObfuscatedIniReader::WriteInt(const wchar_t* section, const wchar_t* key, int value)
{
    if (m_path.empty() || section == nullptr || key == nullptr)
    {
        return false;
    }
    unsigned char bytes[4];
    // Copied in memory order, just as DecodePendingHeaders copies the four bytes back.
    std::memcpy(bytes, &value, 4);
    return WriteProtected(section, key, bytes, 4, REG_DWORD, FormatWide(L"%d", value));
}

} // namespace Tessel
