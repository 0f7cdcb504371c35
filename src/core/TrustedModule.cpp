// Trusted-module validation: the outside trust library first, then the system's own signer check against
// the built-in policy or the trust list; and the load and COM creation that it guards.
#include "core/TrustedModule.h"

#include "core/FormatString.h"
#include "core/RegKey.h"
#include "core/SecureLoading.h"
#include "core/TrustList.h"
#include "core/TrustPolicyConfig.h"
#include "core/UniqueHandle.h"

#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
#include <mssip.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace
{

const wchar_t* const kBuiltInSignerNames[] = {OV_BUILTIN_SIGNER_NAMES nullptr};
const BYTE kBuiltInRoots[][20] = {OV_BUILTIN_ROOT_THUMBPRINTS};
const wchar_t* const kBuiltInBlockedSerials[] = {OV_BUILTIN_BLOCKED_SERIALS nullptr};

struct BuiltInThumbprintList
{
    TrustThumbprint entries[sizeof(kBuiltInRoots) / sizeof(kBuiltInRoots[0])];
};

const TrustThumbprint* BuiltInThumbprints()
{
    // Local statics rather than std::call_once here and below: the checks run on callers' threads, and
    // call_once's per-thread bookkeeping leaves a record of the runtime behind every such thread.
    static const BuiltInThumbprintList list = []
    {
        BuiltInThumbprintList made;
        for (size_t i = 0; i < sizeof(kBuiltInRoots) / sizeof(kBuiltInRoots[0]); ++i)
        {
            made.entries[i] = {kBuiltInRoots[i], 20};
        }
        return made;
    }();
    return list.entries;
}

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Integrity of the file open as `handle` against its signature (hash and primary signature), read through
// that handle; `name` only helps to tell the kind of file. Under this platform it does not decide trust in
// the root, which the signer check below does.
LONG VerifyFileIntegrity(HANDLE handle, const wchar_t* name, DWORD providerFlags)
{
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = name;
    file.hFile = handle;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = providerFlags;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

// An embedded signature larger than this is no signature of ours.
constexpr DWORD kMaxSignatureBytes = 4u * 1024 * 1024;

// The embedded signature of the file open as `file`, read through that handle (never by name, which may
// lead to another file by now), as a message and its certificate store.
bool SignatureOf(HANDLE file, const wchar_t* name, HCERTSTORE& store, HCRYPTMSG& msg)
{
    LARGE_INTEGER start{};
    if (!::SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    {
        return false;
    }
    GUID subject{};
    if (!::CryptSIPRetrieveSubjectGuid(name, file, &subject))
    {
        return false;
    }
    SIP_SUBJECTINFO info{};
    info.cbSize = sizeof(info);
    info.pgSubjectType = &subject;
    info.hFile = file;
    info.pwsFileName = name;
    DWORD encoding = 0;
    DWORD size = 0;
    if (!::CryptSIPGetSignedDataMsg(&info, &encoding, 0, &size, nullptr) || size == 0 ||
        size > kMaxSignatureBytes)
    {
        return false;
    }
    std::vector<BYTE> bytes(size);
    if (!::CryptSIPGetSignedDataMsg(&info, &encoding, 0, &size, bytes.data()) || size > bytes.size())
    {
        return false;
    }
    CERT_BLOB blob{size, bytes.data()};
    DWORD queryEncoding = 0, content = 0, format = 0;
    return ::CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                              CERT_QUERY_FORMAT_FLAG_BINARY, 0, &queryEncoding, &content, &format, &store,
                              &msg, nullptr) != FALSE;
}

std::wstring SerialHex(const CRYPT_INTEGER_BLOB& serial)
{
    std::wstring hex;
    for (DWORD i = serial.cbData; i > 0; --i)
    {
        hex += Tessel::FormatWide(L"%02x", serial.pbData[i - 1]);
    }
    return hex;
}

bool ListContainsNoCase(const wchar_t* const* list, const wchar_t* value)
{
    for (; list != nullptr && *list != nullptr; ++list)
    {
        if (_wcsicmp(*list, value) == 0)
        {
            return true;
        }
    }
    return false;
}

std::unique_ptr<BYTE[]> GetSignerInfo(HCRYPTMSG msg, DWORD index)
{
    DWORD size = 0;
    if (!::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, nullptr, &size))
    {
        return nullptr;
    }
    std::unique_ptr<BYTE[]> info(new BYTE[size]);
    if (!::CryptMsgGetParam(msg, CMSG_SIGNER_INFO_PARAM, index, info.get(), &size))
    {
        return nullptr;
    }
    return info;
}

// The signing time of a signer information's authenticated attributes, when it carries a UTCTime.
bool SigningTimeOf(const CMSG_SIGNER_INFO& info, FILETIME& time, bool& found)
{
    found = false;
    for (DWORD i = 0; i < info.AuthAttrs.cAttr; ++i)
    {
        const CRYPT_ATTRIBUTE& attr = info.AuthAttrs.rgAttr[i];
        if (std::strcmp(attr.pszObjId, szOID_RSA_signingTime) != 0 || attr.cValue == 0)
        {
            continue;
        }
        const CRYPT_ATTR_BLOB& value = attr.rgValue[0];
        if (value.cbData != 15 || value.pbData[0] != 0x17)
        {
            return true; // not a UTCTime: no time
        }
        auto two = [&](int at) { return (value.pbData[at] - '0') * 10 + (value.pbData[at + 1] - '0'); };
        for (int at = 2; at < 14; ++at)
        {
            if (value.pbData[at] < '0' || value.pbData[at] > '9')
            {
                return false;
            }
        }
        SYSTEMTIME st{};
        const int year = two(2);
        st.wYear = static_cast<WORD>(year < 70 ? 2000 + year : 1900 + year);
        st.wMonth = static_cast<WORD>(two(4));
        st.wDay = static_cast<WORD>(two(6));
        st.wHour = static_cast<WORD>(two(8));
        st.wMinute = static_cast<WORD>(two(10));
        st.wSecond = static_cast<WORD>(two(12));
        if (!::SystemTimeToFileTime(&st, &time))
        {
            return false;
        }
        found = true;
        return true;
    }
    return true;
}

// The time of the first counter-signature (PKCS #9 or RFC 3161); false when one cannot be decoded.
bool CounterSignatureTime(const CMSG_SIGNER_INFO& signer, FILETIME& time, bool& found)
{
    found = false;
    for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i)
    {
        const CRYPT_ATTRIBUTE& attr = signer.UnauthAttrs.rgAttr[i];
        if (attr.cValue == 0)
        {
            continue;
        }
        if (std::strcmp(attr.pszObjId, szOID_RSA_counterSign) == 0)
        {
            CMSG_SIGNER_INFO* counter = nullptr;
            DWORD size = 0;
            if (!::CryptDecodeObjectEx(kEncoding, PKCS7_SIGNER_INFO, attr.rgValue[0].pbData,
                                       attr.rgValue[0].cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &counter,
                                       &size))
            {
                return false;
            }
            const bool ok = SigningTimeOf(*counter, time, found);
            ::LocalFree(counter);
            return ok;
        }
        if (std::strcmp(attr.pszObjId, "1.3.6.1.4.1.311.3.3.1") == 0)
        {
            std::unique_ptr<void, decltype(&::CryptMsgClose)> msg(
                ::CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr), &::CryptMsgClose);
            if (!msg || !::CryptMsgUpdate(msg.get(), attr.rgValue[0].pbData, attr.rgValue[0].cbData, TRUE))
            {
                return false;
            }
            auto info = GetSignerInfo(msg.get(), 0);
            if (!info)
            {
                return false;
            }
            return SigningTimeOf(*reinterpret_cast<CMSG_SIGNER_INFO*>(info.get()), time, found);
        }
    }
    return true;
}

bool RootMatches(PCCERT_CHAIN_CONTEXT chain, const TrustThumbprint* thumbprints, DWORD count)
{
    if (thumbprints == nullptr || count == 0)
    {
        return true;
    }
    auto matchOne = [&](PCCERT_CHAIN_CONTEXT context)
    {
        for (DWORD c = 0; c < context->cChain; ++c)
        {
            const CERT_SIMPLE_CHAIN* simple = context->rgpChain[c];
            if (simple->cElement == 0)
            {
                continue;
            }
            PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
            BYTE hash[64];
            DWORD size = sizeof(hash);
            if (!::CertGetCertificateContextProperty(root, CERT_SHA1_HASH_PROP_ID, hash, &size))
            {
                continue;
            }
            for (DWORD t = 0; t < count; ++t)
            {
                if (thumbprints[t].size == size && std::memcmp(thumbprints[t].data, hash, size) == 0)
                {
                    return true;
                }
            }
        }
        return false;
    };
    if (matchOne(chain))
    {
        return true;
    }
    for (DWORD i = 0; i < chain->cLowerQualityChainContext; ++i)
    {
        if (matchOne(chain->rgpLowerQualityChainContext[i]))
        {
            return true;
        }
    }
    return false;
}

// The Authenticode time-stamp policy; where the platform cannot evaluate it at all (the call itself
// fails), the Authenticode policy over the same chain decides.
bool ChainPolicyPasses(PCCERT_CHAIN_CONTEXT chain)
{
    CERT_CHAIN_POLICY_PARA para{};
    para.cbSize = sizeof(para);
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    if (::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE_TS, chain, &para, &status))
    {
        return status.dwError == 0;
    }
    status = {};
    status.cbSize = sizeof(status);
    return ::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, chain, &para, &status) &&
           status.dwError == 0;
}

bool SignerPasses(HCRYPTMSG msg, HCERTSTORE store, DWORD index, const wchar_t* const* names,
                  const TrustThumbprint* thumbprints, DWORD count, const wchar_t* const* serials)
{
    auto infoBytes = GetSignerInfo(msg, index);
    if (!infoBytes)
    {
        return false;
    }
    const auto& info = *reinterpret_cast<const CMSG_SIGNER_INFO*>(infoBytes.get());
    if (ListContainsNoCase(serials, SerialHex(info.SerialNumber).c_str()))
    {
        return false;
    }
    CERT_INFO wanted{};
    wanted.Issuer = info.Issuer;
    wanted.SerialNumber = info.SerialNumber;
    std::unique_ptr<const CERT_CONTEXT, decltype(&::CertFreeCertificateContext)> cert(
        ::CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr),
        &::CertFreeCertificateContext);
    if (!cert)
    {
        return false;
    }
    wchar_t name[512] = {};
    ::CertGetNameStringW(cert.get(), CERT_NAME_FRIENDLY_DISPLAY_TYPE, 0, nullptr, name, 512);
    if (names != nullptr && (name[0] == L'\0' || !ListContainsNoCase(names, name)))
    {
        return false;
    }
    // Every signer's own signature must hold, not only the primary one that the integrity check covers.
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA verify{};
    verify.cbSize = sizeof(verify);
    verify.dwSignerIndex = index;
    verify.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    verify.pvSigner = const_cast<CERT_CONTEXT*>(cert.get());
    if (!::CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &verify))
    {
        return false;
    }
    FILETIME signingTime{};
    bool timed = false;
    if (!CounterSignatureTime(info, signingTime, timed))
    {
        return false;
    }
    LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_CODE_SIGNING)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!::CertGetCertificateChain(
            nullptr, cert.get(), timed ? &signingTime : nullptr, store, &para,
            CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS, nullptr, &chain))
    {
        return false;
    }
    const bool ok = chain->TrustStatus.dwErrorStatus == 0 && RootMatches(chain, thumbprints, count) &&
                    ChainPolicyPasses(chain);
    ::CertFreeCertificateChain(chain);
    return ok;
}

bool HasCabExtension(const wchar_t* path)
{
    const size_t length = std::wcslen(path);
    return length >= 4 && _wcsicmp(path + length - 4, L".cab") == 0;
}

// Holds a file open against writes, deletion and renaming until the guarded action is done.
Tessel::unique_hfile HoldFile(const wchar_t* path)
{
    return Tessel::unique_hfile(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

DWORD ReadKtvVersion(Tessel::CRegKey& key)
{
    wchar_t text[64] = {};
    DWORD chars = 64;
    unsigned long major = 0;
    unsigned long minor = 0;
    if (key.QueryStringValue(L"system_core_version", text, &chars) == ERROR_SUCCESS &&
        std::swscanf(text, L"%lu.%lu", &major, &minor) == 2 && major >= 15 && minor >= 4)
    {
        return major * 100 + minor;
    }
    return 1504;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

bool CTrustValidator::CheckSignature(const wchar_t* path, const wchar_t* const* names,
                                     const TrustThumbprint* thumbprints, DWORD thumbprintCount,
                                     const wchar_t* const* blockedSerials)
{
    if (path == nullptr || *path == L'\0')
    {
        return false;
    }
    // Open once; everything below reads through this one handle.
    const CTrustVerdictCache::Candidate file = CTrustVerdictCache::Open(path);
    return file.file &&
           CheckSignatureOf(file.file.get(), path, names, thumbprints, thumbprintCount, blockedSerials);
}

bool CTrustValidator::CheckSignatureOf(HANDLE file, const wchar_t* name, const wchar_t* const* names,
                                       const TrustThumbprint* thumbprints, DWORD thumbprintCount,
                                       const wchar_t* const* blockedSerials)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    HCERTSTORE storeHandle = nullptr;
    HCRYPTMSG msgHandle = nullptr;
    if (!SignatureOf(file, name, storeHandle, msgHandle))
    {
        return false;
    }
    std::unique_ptr<void, void (*)(HCERTSTORE)> store(storeHandle,
                                                      [](HCERTSTORE s) { ::CertCloseStore(s, 0); });
    std::unique_ptr<void, decltype(&::CryptMsgClose)> msg(msgHandle, &::CryptMsgClose);
    // The file's bytes must match what was signed: the same file, through the same handle.
    if (VerifyFileIntegrity(file, name, WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL) != 0)
    {
        return false;
    }
    DWORD signers = 0;
    DWORD size = sizeof(signers);
    if (!::CryptMsgGetParam(msg.get(), CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size))
    {
        return false;
    }
    for (DWORD i = 0; i < signers; ++i)
    {
        if (SignerPasses(msg.get(), store.get(), i, names, thumbprints, thumbprintCount, blockedSerials))
        {
            return true;
        }
    }
    return false;
}

bool CTrustValidator::CheckBuiltInSignature(const wchar_t* path)
{
    return CheckSignature(path, kBuiltInSignerNames, BuiltInThumbprints(),
                          sizeof(kBuiltInRoots) / sizeof(kBuiltInRoots[0]), kBuiltInBlockedSerials);
}

bool CTrustValidator::CheckBuiltInSignatureOf(HANDLE file, const wchar_t* name)
{
    return CheckSignatureOf(file, name, kBuiltInSignerNames, BuiltInThumbprints(),
                            sizeof(kBuiltInRoots) / sizeof(kBuiltInRoots[0]), kBuiltInBlockedSerials);
}

CTrustValidator& CTrustValidator::Instance()
{
    static CTrustValidator* const instance = new CTrustValidator(CTrustList::Default());
    return *instance;
}

CTrustValidator::CTrustValidator(CTrustList& list) : m_list(list)
{
    Tessel::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, OV_KERNWOOD_KEY, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS)
    {
        return;
    }
    m_ktvVersion = ReadKtvVersion(key);
    void* ktv = nullptr;
    if (NotComDllGetInterface(L"ovxktva.dll", "KtvValidationControl2", &ktv, nullptr) != 0)
    {
        ktv = nullptr;
        if (NotComDllGetInterface(L"ovxktva.dll", "KtvValidationControl", &ktv, nullptr) != 0)
        {
            ktv = nullptr;
        }
    }
    m_ktv = static_cast<KtvValidationControl*>(ktv);
}

DWORD CTrustValidator::KtvCheck(const wchar_t* path) const
{
    if (m_ktv == nullptr)
    {
        return ERROR_ACCESS_DENIED;
    }
    const bool newer = m_ktvVersion >= 1505;
    KtvValidationResult result{};
    m_ktv->ValidateFile(path, newer ? 0x200 : 4, &result);
    const bool trusted = (result.status & 0x2) != 0 && (result.verdict & (newer ? 0x8 : 0x1)) != 0;
    return trusted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool CTrustValidator::CheckWithList(const wchar_t* path, HANDLE file)
{
    return m_list.WithPolicy(
        [&](DWORD version, const wchar_t* const* names, const TrustThumbprint* thumbprints, DWORD count,
            const wchar_t* const* serials)
        {
            // A list no newer than the built-in policy never stands in for it.
            return version > OV_BUILTIN_POLICY_VERSION &&
                   CheckSignatureOf(file, path, names, thumbprints, count, serials);
        });
}

bool CTrustValidator::PolicyCheck(const wchar_t* path, HANDLE file)
{
    const bool usable = m_list.IsLoaded() && m_list.Version() > OV_BUILTIN_POLICY_VERSION;
    if (usable)
    {
        if (CheckWithList(path, file))
        {
            return true;
        }
    }
    else
    {
        if (CheckBuiltInSignatureOf(file, path))
        {
            return true;
        }
        if (!m_list.IsLoaded())
        {
            return m_list.Load() && CheckWithList(path, file);
        }
    }
    // Another process replaced the list: read it again once before refusing.
    if (::GlobalFindAtomW(OV_TRUST_LIST_RELOAD_ATOM) != 0 && m_list.Reload())
    {
        return CheckWithList(path, file);
    }
    return false;
}

DWORD CTrustValidator::ValidateFile(const wchar_t* path, HANDLE opened)
{
    if (path == nullptr || *path == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Taken before the check: a list that changes during it makes the verdict one of an old generation,
    // which is then not kept.
    const DWORD generation = m_list.Generation();
    if (m_verdicts.IsTrusted(path, generation, opened))
    {
        return ERROR_SUCCESS;
    }
    // Opened once, before the check: the bytes checked are the bytes of this file, and its pass is kept.
    const bool given = opened != nullptr && opened != INVALID_HANDLE_VALUE;
    CTrustVerdictCache::Candidate candidate =
        given ? CTrustVerdictCache::OpenFrom(opened) : CTrustVerdictCache::Open(path);
    return Decide(path, std::move(candidate), generation);
}

DWORD CTrustValidator::ValidateImage(const wchar_t* path, HMODULE module)
{
    if (path == nullptr || *path == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    const DWORD generation = m_list.Generation();
    if (m_verdicts.ProvesImage(path, generation, module))
    {
        return ERROR_SUCCESS;
    }
    // The file at the recorded path must be the file the image was mapped from: a loaded library's file
    // may be renamed aside and another file put under its name, which says nothing about the code that
    // runs.
    CTrustVerdictCache::Candidate candidate = CTrustVerdictCache::Open(path);
    if (!CTrustVerdictCache::IsImageOf(module, candidate))
    {
        return ERROR_ACCESS_DENIED;
    }
    return Decide(path, std::move(candidate), generation);
}

DWORD CTrustValidator::Decide(const wchar_t* path, CTrustVerdictCache::Candidate candidate, DWORD generation)
{
    if (!candidate.file)
    {
        // Nothing to read the bytes through (missing, or not a file): nothing can pass.
        ++m_fullChecks;
        return ERROR_ACCESS_DENIED;
    }
    const DWORD verdict = CheckFile(path, candidate);
    if (verdict == ERROR_SUCCESS)
    {
        m_verdicts.Keep(path, std::move(candidate), generation);
    }
    return verdict;
}

DWORD CTrustValidator::CheckFile(const wchar_t* path, const CTrustVerdictCache::Candidate& candidate)
{
    ++m_fullChecks;
    // The outside library takes a path: its answer counts for the file held here only when the path led
    // to that file both before it answered (the file was opened by the path) and after.
    if (KtvCheck(path) == ERROR_SUCCESS && CTrustVerdictCache::PathLeadsTo(path, candidate.identity))
    {
        return ERROR_SUCCESS;
    }
    bool trusted = PolicyCheck(path, candidate.file.get());
    if (!trusted && HasCabExtension(path) && ExtractTrustList(path, &m_list))
    {
        trusted = PolicyCheck(path, candidate.file.get());
    }
    return trusted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// ---------------------------------------------------------------------------------------------------------

DWORD ValidateTrustedFile(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    return CTrustValidator::Instance().ValidateFile(path);
}

namespace
{

// The module holding `address`, with a reference that keeps it mapped, and its recorded path. 0, or 5
// when no module holds the address or its name cannot be read.
DWORD ModuleAtAddress(ULONG_PTR address, Tessel::unique_hmodule& module, wchar_t (&path)[MAX_PATH])
{
    path[0] = L'\0';
    // Asked of the loader, which answers under its own lock: walking this process's module list from
    // outside (the process-query way) races with libraries loaded or unloaded by other threads meanwhile
    // and then misses modules that stay loaded, refusing a trusted caller now and then.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(address),
                              module.put()))
    {
        return ERROR_ACCESS_DENIED;
    }
    const DWORD length = ::GetModuleFileNameW(module.get(), path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
    {
        path[0] = L'\0';
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// Holds every folder on the way to `path` (below its drive root) against renaming and deletion, so that
// the path leads to the same file from the check until the load. A folder that cannot be held is passed
// over: the loaded image is proven against the checked file in any case.
std::vector<Tessel::unique_hfile> HoldFoldersOnTheWay(const std::wstring& path)
{
    std::vector<Tessel::unique_hfile> held;
    for (size_t at = path.find_first_of(L"\\/", 3); at != std::wstring::npos;
         at = path.find_first_of(L"\\/", at + 1))
    {
        const std::wstring folder = path.substr(0, at);
        // Read access, so that the sharing mode counts; no delete sharing, so that no one renames it.
        Tessel::unique_hfile handle(::CreateFileW(folder.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (handle)
        {
            held.push_back(std::move(handle));
        }
    }
    return held;
}

// Loads `path` and makes sure the image the loader mapped is the checked file `checked`, proven by the
// memory manager from the mappings themselves. Anything else is let go again and refused with
// kErrorNotTheImageChecked: the path led elsewhere by the time the loader opened it, or the loader answered
// with a module it already had under a name it takes for the same (its own case rules, which cover every
// script, or a system library's name). Names are never compared here: two spellings that the loader
// takes for one name may be two files to the file system, and the other one may be anything.
HMODULE LoadCheckedFile(const wchar_t* path, DWORD flags, CTrustVerdictCache::Candidate& checked)
{
    Tessel::unique_hmodule module(Tessel::LoadLibraryAbsolute(path, nullptr, flags));
    if (!module)
    {
        return nullptr;
    }
    if (CTrustVerdictCache::IsImageOf(module.get(), checked))
    {
        return module.release();
    }
    module.reset();
    ::SetLastError(kErrorNotTheImageChecked);
    return nullptr;
}

} // namespace

DWORD GetModulePathFromAddress(ULONG_PTR address, wchar_t (&path)[MAX_PATH])
{
    if (address == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    Tessel::unique_hmodule module;
    return ModuleAtAddress(address, module, path);
}

DWORD OvValidateAddress(ULONG_PTR address)
{
    wchar_t path[MAX_PATH] = {};
    // The module stays referenced through the check: the image proven is the image that holds the address.
    Tessel::unique_hmodule module;
    if (address != 0)
    {
        ModuleAtAddress(address, module, path);
    }
    if (path[0] == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    return CTrustValidator::Instance().ValidateImage(path, module.get());
}

HMODULE TrustedLoadLibraryEx(const wchar_t* path, DWORD flags)
{
    if (path == nullptr || *path == L'\0' || !Tessel::IsAbsoluteLibraryPath(path))
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Held from before the check until after the load: the folders on the way, and the file itself.
    const std::vector<Tessel::unique_hfile> folders = HoldFoldersOnTheWay(path);
    Tessel::unique_hfile held = HoldFile(path);
    if (!held)
    {
        const DWORD error = ::GetLastError();
        ::SetLastError(error != 0 ? error : ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    const DWORD result = CTrustValidator::Instance().ValidateFile(path, held.get());
    if (result != ERROR_SUCCESS)
    {
        ::SetLastError(result);
        return nullptr;
    }
    // The pass was for the held file (checked now, or kept from before for the same file).
    CTrustVerdictCache::Candidate checked;
    checked.file = std::move(held);
    return LoadCheckedFile(path, flags, checked);
}

// The checked class-object interfaces: IUnknown and CreateInstance(riid, out), never an outer object.
// Declared with external linkage: for a type only this file could derive from, the compiler may assume
// no implementation exists and turn the call through it into garbage.
namespace TrustedCreation
{

struct OvClassFactoryShape
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** out) = 0;
};

const IID kIID_IOvClassFactory = {
    0xFD542581, 0x722E, 0x45BE, {0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF, 0x03}};
const IID kIID_IOvClassFactory_PreComponentization = {
    0x6058502E, 0x6069, 0x43F4, {0xB7, 0x33, 0x12, 0x86, 0x49, 0xA2, 0x0B, 0xD5}};

} // namespace TrustedCreation

HRESULT TrustedCoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out,
                                DWORD validate)
{
    if (validate == 0)
    {
        return ::CoCreateInstance(clsid, outer, context, iid, out);
    }
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    TrustedCreation::OvClassFactoryShape* factory = nullptr;
    HRESULT hr = ::CoGetClassObject(clsid, context, nullptr, TrustedCreation::kIID_IOvClassFactory,
                                    reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
    {
        hr = ::CoGetClassObject(clsid, context, nullptr,
                                TrustedCreation::kIID_IOvClassFactory_PreComponentization,
                                reinterpret_cast<void**>(&factory));
        if (FAILED(hr))
        {
            return hr;
        }
    }
    // The code behind the class object (for a local server, its proxy) must come from the maker.
    void* const* vtable = *reinterpret_cast<void* const* const*>(factory);
    if (OvValidateAddress(reinterpret_cast<ULONG_PTR>(vtable[0])) != ERROR_SUCCESS)
    {
        factory->Release();
        return E_ACCESSDENIED;
    }
    hr = factory->CreateInstance(iid, out);
    factory->Release();
    return hr;
}

DWORD NotComDllGetInterface(const wchar_t* library, const char* interfaceName, void** out, HMODULE)
{
    if (library == nullptr || out == nullptr || std::wcslen(library) >= MAX_PATH)
    {
        return ERROR_INVALID_PARAMETER;
    }
    *out = nullptr;
    std::wstring path = library;
    const size_t length = path.size();
    const bool relative = length > 2 && path[0] != L'\\' && path[1] != L':';
    if (relative)
    {
        // Only the folder the system-core component names; never the current or the program's folder.
        Tessel::CRegKey key;
        std::wstring folder;
        if (key.Open(HKEY_LOCAL_MACHINE, OV_KERNWOOD_KEY, KEY_READ | KEY_WOW64_32KEY) != ERROR_SUCCESS ||
            key.QueryStringValueStd(L"szInstallDir64", folder) != ERROR_SUCCESS || folder.empty() ||
            folder.size() > 262)
        {
            return ERROR_FILE_NOT_FOUND;
        }
        if (folder.back() != L'\\')
        {
            folder += L'\\';
        }
        path = folder + path;
    }
    if (!Tessel::IsAbsoluteLibraryPath(path.c_str()))
    {
        return ERROR_INVALID_PARAMETER;
    }
    const std::vector<Tessel::unique_hfile> folders = HoldFoldersOnTheWay(path);
    CTrustVerdictCache::Candidate held;
    held.file = HoldFile(path.c_str());
    if (!held.file)
    {
        return ::GetLastError() != 0 ? ::GetLastError() : ERROR_FILE_NOT_FOUND;
    }
    // Verified and checked through the held handle, and the loaded image proven to be that file.
    LONG verdict = VerifyFileIntegrity(held.file.get(), path.c_str(),
                                       WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL);
    const bool accepted = verdict == 0 || verdict == static_cast<LONG>(CRYPT_E_SECURITY_SETTINGS) ||
                          verdict == static_cast<LONG>(CERT_E_EXPIRED) ||
                          verdict == static_cast<LONG>(CERT_E_REVOCATION_FAILURE);
    if (accepted && !CTrustValidator::CheckBuiltInSignatureOf(held.file.get(), path.c_str()))
    {
        verdict = static_cast<LONG>(TRUST_E_SUBJECT_NOT_TRUSTED);
    }
    else if (accepted)
    {
        verdict = 0;
    }
    if (verdict != 0)
    {
        wchar_t program[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, program, MAX_PATH);
        ::OutputDebugStringW(
            Tessel::FormatWide(L"NotComDllGetInterface: %s loading %s, WinVerifyTrust failed with %08x\n",
                               program, path.c_str(), static_cast<unsigned>(verdict))
                .c_str());
        return static_cast<DWORD>(verdict);
    }
    Tessel::unique_hmodule module(LoadCheckedFile(path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH, held));
    if (!module)
    {
        const DWORD error = ::GetLastError();
        return error != 0 ? error : ERROR_FILE_NOT_FOUND;
    }
    auto entry = reinterpret_cast<PFN_NOTCOM_DLL_GET_INTERFACE>(
        ::GetProcAddress(module.get(), "NotComDllGetInterface"));
    if (entry == nullptr)
    {
        return ::GetLastError();
    }
    return entry(interfaceName, out);
}
