// The trust list file trusted.js: parsing, signature check, loading under the file lock, replacement,
// and extraction from a cabinet through the system's FDI.
#include "core/TrustList.h"

#include "core/SecureLoading.h"
#include "core/TrustPolicyConfig.h"
#include "core/UniqueHandle.h"

#include <wincrypt.h>
#include <fdi.h>
#include <objbase.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Reads a signed policy text, checks it against one pinned certificate and installs newer copies
// of it. Bytes are read once under a file lock, then the signature is verified, the sections are
// parsed and the result is moved into the object, so a list that fails a check leaves the members
// as they were. An update is first loaded into a separate candidate object, then written beside
// the current file, swapped in and loaded again from disk. Methods ending in Locked, and
// ReplaceWithBytes in its own way, rest on m_lock: the former expect it held exclusively, the
// latter takes it itself.
const BYTE kTrustListSigner[] = OV_TRUST_LIST_SIGNER_THUMBPRINT;

const char kSigBegin[] = "// SIG // Begin signature block";
const char kSigEnd[] = "// SIG // End signature block";
// The trailing space is part of the prefix. A block line with nothing after it loses that space in
// Trim, no longer matches, and makes the signature check fail.
const char kSigPrefix[] = "// SIG // ";

std::string Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
    {
        return {};
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // Text shorter than the prefix compares unequal, so no length check is needed first.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Splits at line feeds and drops one carriage return before each, so both line ending styles give
// the same lines. Blank lines are kept, but a final line feed adds no extra one: "a\r\n\r\nb\n"
// gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Turns pairs of hex digits of either case into bytes, so "4aF0" becomes 0x4A, 0xF0. Empty text
// succeeds with no bytes. After a bad digit the output holds the bytes decoded so far, so callers
// must drop it on failure.
bool DecodeHex(const std::string& hex, std::vector<BYTE>& out)
{
    if (hex.size() % 2 != 0)
    {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j)
        {
            const char c = hex[j];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else
                return false;
            value = value * 16 + digit;
        }
        out.push_back(static_cast<BYTE>(value));
    }
    return true;
}

bool ParseVersion(const std::string& text, DWORD& version)
{
    // Ten digits are enough for any DWORD and cannot overflow the 64-bit sum, so the range check
    // can wait until after the loop: 4294967295 passes and 4294967296 is refused. Leading zeros
    // count towards the ten.
    if (text.empty() || text.size() > 10)
    {
        return false;
    }
    unsigned long long value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
        {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 0xFFFFFFFFull)
    {
        return false;
    }
    version = static_cast<DWORD>(value);
    return true;
}

// Each byte of the file is one character.
std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    wide.reserve(text.size());
    // The loop variable is unsigned so that bytes from 0x80 up are not sign-extended: 0xE9 becomes
    // 0x00E9 and not 0xFFE9.
    for (unsigned char c : text)
    {
        wide.push_back(static_cast<wchar_t>(c));
    }
    return wide;
}

// Reads the whole file under a whole-file lock of the given kind, opened with every sharing mode so that
// writers are held off by the lock and not by the open.
bool ReadLockedFile(const std::wstring& path, std::string& bytes)
{
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return false;
    }
    OVERLAPPED whole{};
    // Flags of 0 ask for a shared lock and wait for it: readers do not block each other, while the
    // exclusive lock in ReplaceWithBytes makes them wait until it is released.
    if (!::LockFileEx(file.get(), 0, 0, MAXDWORD, MAXDWORD, &whole))
    {
        return false;
    }
    LARGE_INTEGER size{};
    // The size limit also keeps the length within the DWORD that ReadFile takes.
    bool ok = ::GetFileSizeEx(file.get(), &size) != FALSE && size.QuadPart < 16 * 1024 * 1024;
    if (ok)
    {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        // An empty file succeeds without a read. A read that returns fewer bytes than the size
        // just taken counts as a failure, so callers never work on a cut-off list.
        ok = bytes.empty() ||
             (::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) &&
              read == bytes.size());
    }
    OVERLAPPED unlock{};
    ::UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &unlock);
    return ok;
}

} // namespace

// Sorts the lines into sections by the last [name] header seen. Lines before the first header are
// ignored, and a repeated header adds to the section it already has. A header with blank or no
// text between the brackets fails the parse.
bool ParseTrustListText(const std::string& text, TrustListSections& sections)
{
    std::vector<std::string>* current = nullptr;
    for (const std::string& raw : SplitLines(text))
    {
        const std::string line = Trim(raw);
        if (line.empty() || StartsWith(line, "/*") || StartsWith(line, "//") || StartsWith(line, "*/"))
        {
            continue;
        }
        if (line.size() > 1 && line.front() == '[' && line.back() == ']')
        {
            const std::string name = Trim(line.substr(1, line.size() - 2));
            if (name.empty())
            {
                return false;
            }
            // The lookup creates the section even when no value follows. LoadFromBytesLocked
            // relies on this to tell an empty section from an absent one.
            current = &sections[name];
            continue;
        }
        if (current != nullptr)
        {
            current->push_back(line);
        }
    }
    return true;
}

// Accepts the bytes only if the trailing block holds a PKCS #7 message that has one signer,
// carries exactly the text before the block, and is signed with the certificate whose SHA-1
// thumbprint is pinned. Acceptance rests on that thumbprint: no certificate chain is built here.
bool VerifyTrustListSignature(const std::string& bytes, const BYTE* pinnedSha1, DWORD pinnedSize)
{
    // The block starts on its own line; the signed content is every byte before that line.
    size_t begin = std::string::npos;
    for (size_t at = bytes.find(kSigBegin); at != std::string::npos; at = bytes.find(kSigBegin, at + 1))
    {
        // A marker in the middle of a line is passed over, so the search goes on until one follows
        // a line feed or opens the file.
        if (at == 0 || bytes[at - 1] == '\n')
        {
            begin = at;
            break;
        }
    }
    if (begin == std::string::npos)
    {
        return false;
    }
    const std::string content = bytes.substr(0, begin);
    std::string base64;
    bool ended = false;
    const std::vector<std::string> lines = SplitLines(bytes.substr(begin));
    for (size_t i = 1; i < lines.size(); ++i)
    {
        const std::string line = Trim(lines[i]);
        // This must come before the prefix test: the end marker itself starts with the prefix, and
        // its words would otherwise be added to the base64 text.
        if (line == kSigEnd)
        {
            // The signature covers only what precedes the block: anything after it would be unsigned
            // policy, so only blank lines may follow.
            for (size_t j = i + 1; j < lines.size(); ++j)
            {
                if (!Trim(lines[j]).empty())
                {
                    return false;
                }
            }
            ended = true;
            break;
        }
        if (!StartsWith(line, kSigPrefix))
        {
            return false;
        }
        base64 += line.substr(std::strlen(kSigPrefix));
    }
    if (!ended || base64.empty())
    {
        return false;
    }
    DWORD derSize = 0;
    // The first call has no buffer and only yields the decoded size; the second decodes and sets
    // derSize to the bytes really written.
    if (!::CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                                nullptr, &derSize, nullptr, nullptr))
    {
        return false;
    }
    std::vector<BYTE> der(derSize);
    if (!::CryptStringToBinaryA(base64.c_str(), static_cast<DWORD>(base64.size()), CRYPT_STRING_BASE64,
                                der.data(), &derSize, nullptr, nullptr))
    {
        return false;
    }

    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    std::unique_ptr<void, decltype(&::CryptMsgClose)> msg(
        ::CryptMsgOpenToDecode(encoding, 0, 0, 0, nullptr, nullptr), &::CryptMsgClose);
    // TRUE marks this as the final piece, since the whole message is passed at once.
    if (!msg || !::CryptMsgUpdate(msg.get(), der.data(), derSize, TRUE))
    {
        return false;
    }
    DWORD type = 0;
    DWORD size = sizeof(type);
    if (!::CryptMsgGetParam(msg.get(), CMSG_TYPE_PARAM, 0, &type, &size) || type != CMSG_SIGNED)
    {
        return false;
    }
    DWORD signers = 0;
    size = sizeof(signers);
    // With exactly one signer, index 0 in the calls below can only mean that signer.
    if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) || signers != 1)
    {
        return false;
    }
    // The message carries the content itself; it must be exactly the text before the block.
    size = 0;
    // Comparing the sizes first keeps the memcmp below within both buffers.
    if (!::CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, nullptr, &size) || size != content.size())
    {
        return false;
    }
    std::vector<BYTE> signedContent(size);
    if (!::CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, signedContent.data(), &size) ||
        std::memcmp(signedContent.data(), content.data(), content.size()) != 0)
    {
        return false;
    }
    // Without signed attributes the signature covers the content's own hash.
    size = 0;
    if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size))
    {
        return false;
    }
    std::vector<BYTE> infoBytes(size);
    if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, infoBytes.data(), &size))
    {
        return false;
    }
    // The structure's issuer, serial and other pointers lead into infoBytes, so that buffer must
    // live as long as info and the search values copied from it.
    const auto* info = reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBytes.data());
    if (info->AuthAttrs.cAttr != 0)
    {
        return false;
    }
    // Opens the certificates carried inside the message as a store. It is declared after msg and
    // is therefore closed before it.
    std::unique_ptr<void, void (*)(HCERTSTORE)> store(
        ::CertOpenStore(CERT_STORE_PROV_MSG, encoding, 0, 0, msg.get()),
        [](HCERTSTORE s) { ::CertCloseStore(s, 0); });
    if (!store)
    {
        return false;
    }
    // CERT_FIND_SUBJECT_CERT matches on issuer and serial number, which is why only these two
    // fields are filled in.
    CERT_INFO wanted{};
    wanted.Issuer = info->Issuer;
    wanted.SerialNumber = info->SerialNumber;
    PCCERT_CONTEXT cert =
        ::CertFindCertificateInStore(store.get(), encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    if (cert == nullptr)
    {
        return false;
    }
    BYTE hash[20];
    DWORD hashSize = sizeof(hash);
    // The thumbprint must match before the signature is checked with that certificate's key.
    // Without the comparison, a message signed by any certificate it carries would pass.
    bool ok = ::CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &hashSize) &&
              hashSize == 20 && pinnedSize == 20 && std::memcmp(hash, pinnedSha1, 20) == 0 &&
              ::CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo);
    ::CertFreeCertificateContext(cert);
    return ok;
}

CTrustList::CTrustList(const wchar_t* path) : m_path(path != nullptr ? path : DefaultPath()) {}

CTrustList::~CTrustList()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    ResetLocked();
}

// The shared list is built on the first call, and C++ makes that construction happen once even
// when threads race. It starts unloaded, so a caller still has to call Load.
CTrustList& CTrustList::Default()
{
    static CTrustList list;
    return list;
}

std::wstring CTrustList::DefaultPath()
{
    wchar_t windows[MAX_PATH] = {};
    const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
    // Keeps only the drive root of the Windows folder: "D:\Windows" gives "D:\". If the call
    // fails, drive C is assumed.
    std::wstring root = length >= 3 ? std::wstring(windows, 3) : std::wstring(L"C:\\");
    return root + L"Program Files\\Common Files\\Orvane\\Platform\\Core\\trusted.js";
}

bool CTrustList::IsLoaded()
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_loaded;
}

// Gives 0 when nothing is loaded. The lock covers only the read, so another thread may change the
// list right after.
DWORD CTrustList::Version()
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    return m_version;
}

bool CTrustList::Load()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    return LoadLocked();
}

// The old list is dropped first, so a failed reload leaves nothing loaded instead of the earlier
// contents.
bool CTrustList::Reload()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    ResetLocked();
    return LoadLocked();
}

void CTrustList::Reset()
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    ResetLocked();
}

void CTrustList::ResetLocked()
{
    // The pointer arrays are cleared before the strings and bytes they point into, so they never
    // hold dangling entries. Pointers handed out earlier end their life here too.
    m_names.clear();
    m_thumbprints.clear();
    m_serials.clear();
    m_wideValues.clear();
    m_thumbprintBytes.clear();
    m_sections.clear();
    m_version = 0;
    m_trustsNothing = false;
    m_loaded = false;
}

bool CTrustList::LoadLocked()
{
    // A loaded list is not read again; picking up a changed file takes Reload, or a Reset before
    // Load.
    if (m_loaded)
    {
        return true;
    }
    if (::GetFileAttributesW(m_path.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        return false;
    }
    std::string bytes;
    if (!ReadLockedFile(m_path, bytes))
    {
        return false;
    }
    return LoadFromBytesLocked(bytes);
}

// Checks everything on local values and only then fills the members. The caller must hold m_lock
// exclusively and the members must be empty, because the pointer arrays are appended to and not
// replaced.
bool CTrustList::LoadFromBytesLocked(const std::string& bytes)
{
    if (!VerifyTrustListSignature(bytes, kTrustListSigner, sizeof(kTrustListSigner)))
    {
        return false;
    }
    TrustListSections sections;
    // The signature block can stay in the text, because its lines start with "//" and are skipped
    // as comments.
    if (!ParseTrustListText(bytes, sections))
    {
        return false;
    }
    const auto ver = sections.find("VER");
    DWORD version = 0;
    // The version section must hold exactly one value; a missing, empty or repeated version
    // refuses the whole list.
    if (ver == sections.end() || ver->second.size() != 1 || !ParseVersion(ver->second[0], version))
    {
        return false;
    }
    // A section that is present but empty names nothing to accept: such a list accepts nothing, where an
    // absent section leaves that part of the check open.
    const auto org = sections.find("ORG");
    const auto sha = sections.find("SHA");
    const bool trustsNothing =
        (org != sections.end() && org->second.empty()) || (sha != sections.end() && sha->second.empty());
    std::vector<std::vector<BYTE>> thumbprints;
    if (sha != sections.end())
    {
        for (const std::string& value : sha->second)
        {
            std::vector<BYTE> decoded;
            if (!DecodeHex(value, decoded))
            {
                return false;
            }
            thumbprints.push_back(std::move(decoded));
        }
    }
    // Names and serials share one vector, names first, and nameCount marks where the serials
    // begin.
    std::vector<std::wstring> wide;
    size_t nameCount = 0;
    if (org != sections.end())
    {
        for (const std::string& value : org->second)
        {
            wide.push_back(Widen(value));
        }
        nameCount = org->second.size();
    }
    if (const auto ser = sections.find("SER"); ser != sections.end())
    {
        for (const std::string& value : ser->second)
        {
            wide.push_back(Widen(value));
        }
    }
    // Everything checked: take it over and point the arrays into it.
    m_sections = std::move(sections);
    m_wideValues = std::move(wide);
    m_thumbprintBytes = std::move(thumbprints);
    m_version = version;
    m_trustsNothing = trustsNothing;
    // Two names and one serial give three strings with nameCount 2: indexes 0 and 1 go to m_names,
    // 2 to m_serials. The pointers stay valid only while m_wideValues is left unchanged.
    for (size_t i = 0; i < m_wideValues.size(); ++i)
    {
        (i < nameCount ? m_names : m_serials).push_back(m_wideValues[i].c_str());
    }
    // The null entry ends the array for readers that walk it. An array without values stays empty
    // and gets no terminator, so its size is 0 or at least 2.
    if (!m_names.empty())
    {
        m_names.push_back(nullptr);
    }
    if (!m_serials.empty())
    {
        m_serials.push_back(nullptr);
    }
    // Thumbprints carry their own length and so need no end marker.
    for (const auto& bytesOfOne : m_thumbprintBytes)
    {
        m_thumbprints.push_back({bytesOfOne.data(), static_cast<DWORD>(bytesOfOne.size())});
    }
    m_loaded = true;
    return true;
}

// Installs a candidate only if it passes the full check and is newer than both the loaded list and
// the built-in policy. The bytes checked are the bytes written, so a later change to the candidate
// file has no effect.
bool CTrustList::UpdateFromFile(const wchar_t* candidatePath)
{
    if (candidatePath == nullptr || *candidatePath == L'\0')
    {
        return false;
    }
    std::string bytes;
    if (!ReadLockedFile(candidatePath, bytes))
    {
        return false;
    }
    CTrustList candidate(candidatePath);
    {
        // The inner block gives this lock back before Version() takes the same mutex; a
        // shared_mutex must not be locked twice by one thread.
        std::unique_lock<std::shared_mutex> lock(candidate.m_lock);
        if (!candidate.LoadFromBytesLocked(bytes))
        {
            return false;
        }
    }
    const DWORD version = candidate.Version();
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        // An equal version is refused as well: with 7 loaded, a 7 is turned down and an 8 goes on.
        // When nothing is loaded, only the built-in version below sets a limit.
        if (m_loaded && m_version >= version)
        {
            return false;
        }
    }
    // A list no newer than the built-in policy never replaces anything.
    if (version <= OV_BUILTIN_POLICY_VERSION)
    {
        return false;
    }
    // ReplaceWithBytes locks m_lock exclusively, so the shared lock above has to be gone by now.
    return ReplaceWithBytes(bytes);
}

// Installs a list of any version that passes the signature and content checks; unlike
// UpdateFromFile it compares no version numbers.
bool CTrustList::ReplaceWith(const wchar_t* source)
{
    if (source == nullptr || *source == L'\0')
    {
        return false;
    }
    std::string bytes;
    if (!ReadLockedFile(source, bytes))
    {
        return false;
    }
    CTrustList candidate(source);
    std::unique_lock<std::shared_mutex> lock(candidate.m_lock);
    if (!candidate.LoadFromBytesLocked(bytes))
    {
        return false;
    }
    return ReplaceWithBytes(bytes);
}

// Writes bytes that the caller has already verified to a new file, swaps it in and reloads. It
// takes m_lock itself, so it must be called without it.
bool CTrustList::ReplaceWithBytes(const std::string& bytes)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    // Other processes read under a shared lock of the whole file; hold them off while it changes.
    Tessel::unique_hfile current(::CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    OVERLAPPED whole{};
    // There may be no current file yet, as on a first install; then nothing is locked and the work
    // goes on.
    const bool locked =
        current && ::LockFileEx(current.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole);
    // Each way out from here on calls this. On success it runs before LoadLocked, which takes its
    // own lock on the file.
    auto unlock = [&]()
    {
        if (locked)
        {
            OVERLAPPED region{};
            ::UnlockFileEx(current.get(), 0, MAXDWORD, MAXDWORD, &region);
        }
        current.reset();
    };

    const size_t slash = m_path.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : m_path.substr(0, slash);
    const int created = ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    // A folder that is already there is the usual case and counts as success.
    if (created != ERROR_SUCCESS && created != ERROR_ALREADY_EXISTS && created != ERROR_FILE_EXISTS)
    {
        unlock();
        return false;
    }
    // The copy gets a name nobody can predict and is created new: a file or link planted in the folder
    // is never opened, let alone written through.
    GUID unique{};
    wchar_t uniqueText[40] = {};
    // A GUID in text form takes 38 characters and a terminator, so 40 are enough.
    if (FAILED(::CoCreateGuid(&unique)) || ::StringFromGUID2(unique, uniqueText, 40) == 0)
    {
        unlock();
        return false;
    }
    // The copy lies in the target's own folder, so the swap stays on one volume.
    const std::wstring temp = folder + L"\\trusted." + uniqueText + L".tmp";
    {
        Tessel::unique_hfile out(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr));
        if (!out)
        {
            unlock();
            return false;
        }
        DWORD written = 0;
        // A short write counts as a failure, so a cut-off list never reaches the swap.
        if (!::WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size())
        {
            // The file was opened without sharing, so it has to be closed before it can be
            // deleted.
            out.reset();
            ::DeleteFileW(temp.c_str());
            unlock();
            return false;
        }
    }
    const bool exists = ::GetFileAttributesW(m_path.c_str()) != INVALID_FILE_ATTRIBUTES;
    // ReplaceFileW needs an existing target, so a first install is a plain move. That move has no
    // replace flag and fails if a file has appeared there in the meantime.
    const bool replaced = exists ? ::ReplaceFileW(m_path.c_str(), temp.c_str(), nullptr,
                                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != FALSE
                                 : ::MoveFileExW(temp.c_str(), m_path.c_str(), 0) != FALSE;
    // When the swap fails, the copy is kept and Windows is asked to move it into place at the next
    // restart. The result is still false, since the current file has not changed.
    if (!replaced)
    {
        ::MoveFileExW(temp.c_str(), m_path.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
        unlock();
        return false;
    }
    unlock();
    ::GlobalAddAtomW(OV_TRUST_LIST_RELOAD_ATOM);
    // Reads the new file back from disk. If that fails, the old list is gone from memory and the
    // method returns false although the file was replaced.
    ResetLocked();
    return LoadLocked();
}

// ---- Extraction from a cabinet ----

namespace
{

using PFN_FDICREATE = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD, PFNWRITE, PFNCLOSE, PFNSEEK, int,
                                        PERF);
using PFN_FDICOPY = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY, PFNFDIDECRYPT, void*);
using PFN_FDIDESTROY = BOOL(DIAMONDAPI*)(HFDI);

void* DIAMONDAPI FdiAlloc(ULONG size)
{
    return std::malloc(size);
}
void DIAMONDAPI FdiFree(void* block)
{
    std::free(block);
}
INT_PTR DIAMONDAPI FdiOpen(char* name, int flags, int mode)
{
    // Binary mode is added because text mode would translate line endings and damage the cabinet
    // data.
    return ::_open(name, flags | _O_BINARY, mode);
}
UINT DIAMONDAPI FdiRead(INT_PTR file, void* buffer, UINT size)
{
    // A failed _read returns -1, which the cast turns into the largest UINT, the value FDI takes
    // as an error. FdiWrite works the same way.
    return static_cast<UINT>(::_read(static_cast<int>(file), buffer, size));
}
UINT DIAMONDAPI FdiWrite(INT_PTR file, void* buffer, UINT size)
{
    return static_cast<UINT>(::_write(static_cast<int>(file), buffer, size));
}
int DIAMONDAPI FdiClose(INT_PTR file)
{
    return ::_close(static_cast<int>(file));
}
LONG DIAMONDAPI FdiSeek(INT_PTR file, LONG offset, int origin)
{
    return ::_lseek(static_cast<int>(file), offset, origin);
}

// Passed through FDICopy to FdiNotify. A non-empty path means the output file was created; written
// turns true only once it has been closed without error.
struct ExtractState
{
    std::string extracted; // ANSI path of the written trusted.js copy
    bool written = false;
};

// FDI calls this for each step of the copy. For a file to be copied, 0 skips it, -1 stops the
// extraction, and another value is the handle to write to.
INT_PTR DIAMONDAPI FdiNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION notification)
{
    auto* state = static_cast<ExtractState*>(notification->pv);
    switch (type)
    {
    case fdintCOPY_FILE:
    {
        // Compares the whole stored name without regard to case and takes only the first match.
        // The name from the cabinet is never used to build the output path.
        if (notification->psz1 == nullptr || ::lstrcmpiA(notification->psz1, "trusted.js") != 0 ||
            !state->extracted.empty())
        {
            return 0; // skip
        }
        char folder[MAX_PATH] = {};
        char name[MAX_PATH] = {};
        if (::GetTempPathA(MAX_PATH, folder) == 0 || ::GetTempFileNameA(folder, "trustedjs", 0, name) == 0)
        {
            return -1;
        }
        ::DeleteFileA(name); // the placeholder the naming call made
        std::string path = name;
        const size_t dot = path.find_last_of('.');
        // The naming call yields a .tmp name, and only its extension is changed: "tru1A2B.tmp"
        // becomes "tru1A2B.js".
        path = (dot == std::string::npos ? path : path.substr(0, dot)) + ".js";
        const int file =
            ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (file == -1)
        {
            return -1;
        }
        state->extracted = path;
        return file;
    }
    case fdintCLOSE_FILE_INFO:
    {
        // FDI leaves closing the output file to this callback, and a failed close can mean lost
        // data, so it decides whether the copy counts as written.
        state->written = ::_close(static_cast<int>(notification->hf)) == 0;
        ::SetFileAttributesA(state->extracted.c_str(), notification->attribs & 0x27);
        return TRUE;
    }
    default:
        return 0;
    }
}

} // namespace

// Pulls trusted.js out of a cabinet into the temp folder and offers it to the list through
// UpdateFromFile, so signature and version rules apply as for any other candidate. Returns true
// only if the list was replaced and loaded.
bool ExtractTrustList(const wchar_t* cabinet, CTrustList* list)
{
    if (cabinet == nullptr || *cabinet == L'\0')
    {
        return false;
    }
    Tessel::unique_hmodule library(Tessel::LoadSystemLibrary(L"cabinet.dll"));
    if (!library)
    {
        return false;
    }
    auto create = reinterpret_cast<PFN_FDICREATE>(::GetProcAddress(library.get(), "FDICreate"));
    auto copy = reinterpret_cast<PFN_FDICOPY>(::GetProcAddress(library.get(), "FDICopy"));
    auto destroy = reinterpret_cast<PFN_FDIDESTROY>(::GetProcAddress(library.get(), "FDIDestroy"));
    if (create == nullptr || copy == nullptr || destroy == nullptr)
    {
        return false;
    }
    char ansi[MAX_PATH] = {};
    // FDI takes narrow strings, so the path is converted first. A path that does not fit the
    // buffer gives 0 and ends the call.
    if (::WideCharToMultiByte(CP_THREAD_ACP, 0, cabinet, -1, ansi, MAX_PATH, nullptr, nullptr) == 0)
    {
        return false;
    }
    std::string full = ansi;
    const size_t slash = full.find_last_of('\\');
    std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
    // FDI joins folder and name as they are, so the folder keeps its backslash: "C:\tmp\a.cab"
    // gives "C:\tmp\" and "a.cab".
    std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    if (name.size() >= MAX_PATH || folder.size() >= MAX_PATH)
    {
        return false;
    }

    ERF error{};
    ExtractState state;
    HFDI context =
        create(FdiAlloc, FdiFree, FdiOpen, FdiRead, FdiWrite, FdiClose, FdiSeek, cpuUNKNOWN, &error);
    if (context == nullptr)
    {
        return false;
    }
    // What follows is decided by the state the callback filled in, not by the result of this call.
    copy(context, &name[0], &folder[0], 0, FdiNotify, nullptr, &state);
    destroy(context);

    bool applied = false;
    // Whatever becomes of the update, the temporary copy is deleted. Its attributes are reset
    // first, because DeleteFileA refuses a read-only file.
    if (!state.extracted.empty() && ::GetFileAttributesA(state.extracted.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        if (state.written)
        {
            wchar_t wide[MAX_PATH] = {};
            if (::MultiByteToWideChar(CP_THREAD_ACP, 0, state.extracted.c_str(), -1, wide, MAX_PATH) != 0)
            {
                applied = (list != nullptr ? *list : CTrustList::Default()).UpdateFromFile(wide);
            }
        }
        ::SetFileAttributesA(state.extracted.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileA(state.extracted.c_str());
    }
    return applied;
}
