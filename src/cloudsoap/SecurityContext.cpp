// The verification token: time fields, identity fields, digest, suffix, PBKDF2 key and vector, AES-256-CBC
// through CryptoAPI and base64. Every secret copy made here is wiped before it is released.
#include "cloudsoap/SecurityContext.h"

#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include <bcrypt.h>
#include <wincrypt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace Crypto
{

namespace
{
// Returns the system's text for an error code as UTF-8, so that it can travel inside a narrow
// exception message. A code without system text gives a numeric fallback, for example "Unknown
// error 0xE0001234", and a failed conversion gives an empty string.
std::string SystemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    // IGNORE_INSERTS is needed because no arguments are passed: a message containing %1 would
    // otherwise make the call read inserts that do not exist. With ALLOCATE_BUFFER the text
    // parameter receives a pointer, hence the cast, and the holder below takes over that buffer.
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    Tessel::unique_hlocal holder(text);
    char buffer[64];
    if (length == 0 || text == nullptr)
    {
        std::snprintf(buffer, sizeof(buffer), "Unknown error 0x%0lX", static_cast<unsigned long>(code));
        return buffer;
    }
    std::wstring wide(text, length);
    // System messages end in a line break, which would split the one-line error text.
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r'))
    {
        wide.pop_back();
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr,
                                           0, nullptr, nullptr);
    std::string narrow(size > 0 ? size : 0, '\0');
    if (size > 0)
    {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), static_cast<int>(wide.size()), &narrow[0], size,
                              nullptr, nullptr);
    }
    return narrow;
}

// Builds the exception text from the failing step and its code: step "CryptImportKey" with code 5
// gives "CryptImportKey, LastError = 0x5: " followed by the system's message for 5.
std::string ErrorText(const char* step, DWORD lastError)
{
    char code[32];
    std::snprintf(code, sizeof(code), "0x%lx", static_cast<unsigned long>(lastError));
    return std::string(step) + ", LastError = " + code + ": " + SystemMessage(lastError);
}
} // namespace

Error::Error(const char* step, DWORD lastError) : std::runtime_error(ErrorText(step, lastError)) {}

// Undoes the UTF-8 conversion made by SystemMessage, so localised system text comes back intact.
// The length is passed explicitly, so no terminator is counted in the result; a failed conversion
// gives an empty string.
std::wstring Error::WideMessage() const
{
    const std::string text = what();
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(size > 0 ? size : 0, L'\0');
    if (size > 0)
    {
        ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &wide[0], size);
    }
    return wide;
}

namespace
{
// These traits tell the handle wrapper which value means "no handle" and how to close one.
// CryptoAPI handles are integers, so the empty value is 0 rather than a null pointer.
struct ProviderTraits
{
    using type = HCRYPTPROV;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptReleaseContext(h, 0); }
};
struct HashTraits
{
    using type = HCRYPTHASH;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptDestroyHash(h); }
};
struct KeyTraits
{
    using type = HCRYPTKEY;
    static type invalid() noexcept { return 0; }
    static void close(type h) noexcept { ::CryptDestroyKey(h); }
};
} // namespace

// A verification context of the default AES provider.
class Provider
{
public:
    // Opens the context without a named key container, since the keys used here are imported or
    // derived and not stored. A second attempt is made only after NTE_BAD_KEYSET; for another
    // error the condition stops early, so the exception still reports the first call's code.
    Provider()
    {
        if (!::CryptAcquireContextW(m_handle.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
        {
            const DWORD error = ::GetLastError();
            if (error != static_cast<DWORD>(NTE_BAD_KEYSET) ||
                !::CryptAcquireContextW(m_handle.put(), nullptr, nullptr, PROV_RSA_AES,
                                        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET))
            {
                throw Error("CryptAcquireContext", ::GetLastError());
            }
        }
    }
    HCRYPTPROV get() const { return m_handle.get(); }

private:
    Tessel::unique_any<ProviderTraits> m_handle;
};

using unique_hash = Tessel::unique_any<HashTraits>;
using unique_key = Tessel::unique_any<KeyTraits>;

} // namespace Crypto

namespace Skycall
{

SYSTEMTIME Clock::LocalTime()
{
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    return now;
}

bool RandomSource::Fill(unsigned char* bytes, ULONG count)
{
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, count, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// Formats both texts from one SYSTEMTIME, so the date put in the context and the time that goes
// into the digest describe the same instant. For 5 March 2024, 13:07:09 and 45 ms they are
// "2024-03-05T13:07:09.045000" and "20240305T13:07:09.045Z"; the first pads milliseconds to six
// digits with literal zeros.
RequestTimestamps FormatRequestTimestamps(const SYSTEMTIME& t)
{
    // The 24-hour clock in both: a 12-hour hour without its marker would make 01:00 and 13:00 the same.
    RequestTimestamps stamps;
    stamps.requestDate = Tessel::FormatWide(L"%04d-%02d-%02dT%02d:%02d:%02d.%03d000", t.wYear, t.wMonth,
                                            t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    stamps.hashTime = Tessel::FormatWide(L"%04d%02d%02dT%02d:%02d:%02d.%03dZ", t.wYear, t.wMonth, t.wDay,
                                         t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    return stamps;
}

// The size goes in as the buffer's capacity and comes back as the name's length without the
// terminator. Failure gives an empty name, which GetHostIPv4Address treats as having no address.
std::wstring GetMachineName()
{
    wchar_t name[260] = {};
    DWORD size = 260;
    if (!::GetComputerNameW(name, &size))
    {
        return {};
    }
    return std::wstring(name, size);
}

// Resolves the machine's own name and returns the first IPv4 address that converts to text. Every
// failure gives an empty string instead of an exception, and the token is then computed with an
// empty address field.
std::wstring GetHostIPv4Address(const std::shared_ptr<Tessel::WinSock2API>& winsock)
{
    Tessel::WinSock2Session session(winsock);
    if (session.Startup(2, 2) != 0)
    {
        return {};
    }
    const std::wstring name = GetMachineName();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    ADDRINFOW* list = nullptr;
    if (name.empty() || session.API().GetAddrInfoW(name.c_str(), nullptr, &hints, &list) != 0 ||
        list == nullptr)
    {
        return {};
    }
    std::wstring address;
    for (ADDRINFOW* entry = list; entry != nullptr; entry = entry->ai_next)
    {
        // AF_UNSPEC lets the resolver return IPv6 entries too, so they are skipped here.
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr)
        {
            continue;
        }
        wchar_t text[46] = {};
        DWORD length = 46;
        // No service name was given to the resolver, so the port is zero and the text is the bare
        // dotted address with no ":port" behind it.
        if (session.API().WSAAddressToStringW(entry->ai_addr, static_cast<DWORD>(entry->ai_addrlen), nullptr,
                                              text, &length) == 0 &&
            text[0] != L'\0')
        {
            text[45] = L'\0';
            address = text;
            break;
        }
    }
    // The loop leaves by break rather than return so that the list is released here; the address
    // is already a copy of its own.
    session.API().FreeAddrInfoW(list);
    return address;
}

// Makes the token's suffix: a 15-bit random number, zero-padded to six digits, so it runs from
// "000000" to "032767". Bytes 0x34 and 0xD2 combine to 0xD234, the mask leaves 0x5234, and the
// result is "021044".
std::string RandomDigits(RandomSource& random)
{
    unsigned char bytes[2] = {};
    if (!random.Fill(bytes, sizeof(bytes)))
    {
        throw Crypto::Error("BCryptGenRandom", ::GetLastError());
    }
    const unsigned value =
        (static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8)) & 0x7FFFu;
    char text[8];
    std::snprintf(text, sizeof(text), "%06u", value);
    return text;
}

namespace
{
std::string ToCodePage(UINT codePage, const std::wstring& text)
{
    // WideCharToMultiByte rejects a length of zero, so without this return an empty field would
    // throw instead of converting to an empty string.
    if (text.empty())
    {
        return {};
    }
    const int size = ::WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
    if (size <= 0)
    {
        throw Crypto::Error("WideCharToMultiByte", ::GetLastError());
    }
    std::string out(size, '\0');
    ::WideCharToMultiByte(codePage, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr,
                          nullptr);
    return out;
}

// Zeroes a fixed buffer of key material when it goes out of scope, whichever way.
template <size_t N> struct WipedBytes
{
    unsigned char bytes[N] = {};
    // SecureZeroMemory is used because the compiler may drop an ordinary memset on a buffer that
    // is about to go out of scope.
    ~WipedBytes() { SecureZeroMemory(bytes, sizeof(bytes)); }
};

// Wipes a secret string on every way out.
struct WipedString
{
    std::string text;
    ~WipedString() { WipeString(text); }
};
} // namespace

// Returns the digest as 64 uppercase hexadecimal characters. The case matters, because this text
// itself, not the raw digest, becomes part of the encrypted plaintext.
std::string Sha256Hex(const std::string& data)
{
    // Declared before the hash so that it is destroyed after it: a hash must be closed while its
    // provider context is still open.
    Crypto::Provider provider;
    Crypto::unique_hash hash;
    if (!::CryptCreateHash(provider.get(), CALG_SHA_256, 0, 0, hash.put()))
    {
        throw Crypto::Error("CryptCreateHash", ::GetLastError());
    }
    if (!::CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size()), 0))
    {
        throw Crypto::Error("CryptHashData", ::GetLastError());
    }
    DWORD size = 0;
    DWORD sizeLength = sizeof(size);
    // The reported size is checked against the 64-byte buffer below before it is used as its
    // capacity and as the loop's bound.
    if (!::CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &sizeLength, 0) ||
        size == 0 || size > 64)
    {
        throw Crypto::Error("CryptGetHashParam", ::GetLastError());
    }
    unsigned char value[64] = {};
    if (!::CryptGetHashParam(hash.get(), HP_HASHVAL, value, &size, 0))
    {
        throw Crypto::Error("CryptGetHashParam", ::GetLastError());
    }
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (DWORD i = 0; i < size; ++i)
    {
        // High half first: byte 0x3C gives digit 3, then digit 12, which is "3C".
        hex += kDigits[value[i] >> 4];
        hex += kDigits[value[i] & 15];
    }
    return hex;
}

// PBKDF2 with HMAC-SHA1, filling exactly outLength bytes. Hash, iteration count and salt all
// determine the output, so changing one of them changes every derived key and vector.
void Rfc2898DeriveBytes(const std::string& password, const unsigned char* salt, size_t saltLength,
                        unsigned iterations, unsigned char* out, size_t outLength)
{
    // libcrypto would register its clean-up with the C runtime's process-wide exit list, which outlives
    // this library once a caller frees it; the library cleans up when it is unloaded instead.
    static std::once_flag initialised;
    // Has to run before any other libcrypto call in this function, since the library otherwise
    // initialises itself with its default options on first use. call_once also covers concurrent
    // first callers.
    std::call_once(initialised, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                          static_cast<int>(saltLength), static_cast<int>(iterations), EVP_sha1(),
                          static_cast<int>(outLength), out) != 1)
    {
        // libcrypto does not report through the Windows last error, so a fixed code is given
        // instead of a stale one.
        throw Crypto::Error("Rfc2898DeriveBytes", ERROR_INVALID_DATA);
    }
}

// Encrypts with AES-256 in CBC mode, the provider's default mode, and returns the padded
// ciphertext without the vector in front.
std::vector<unsigned char> Aes256CbcEncrypt(const unsigned char key[32], const unsigned char iv[16],
                                            const std::string& plaintext)
{
    // PLAINTEXTKEYBLOB: the blob header, the key length and the key (44 bytes).
    struct KeyBlob
    {
        BLOBHEADER header;
        DWORD length;
        BYTE key[32];
    };
    static_assert(sizeof(KeyBlob) == 44, "the plaintext key blob is 44 bytes");
    KeyBlob blob{};
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.aiKeyAlg = CALG_AES_256;
    blob.length = 32;
    std::memcpy(blob.key, key, 32);

    Crypto::Provider provider;
    Crypto::unique_key handle;
    const BOOL imported = ::CryptImportKey(provider.get(), reinterpret_cast<const BYTE*>(&blob), sizeof(blob),
                                           0, 0, handle.put());
    // The import's error is saved at once, because the blob holding the raw key is wiped before
    // the result is examined, on success and on failure alike.
    const DWORD importError = ::GetLastError();
    SecureZeroMemory(&blob, sizeof(blob));
    if (!imported)
    {
        throw Crypto::Error("CryptImportKey", importError);
    }
    // A newly imported key starts with an all-zero vector, so this must come before the
    // encryption. The call takes no length and reads one block, 16 bytes.
    if (!::CryptSetKeyParam(handle.get(), KP_IV, iv, 0))
    {
        throw Crypto::Error("CryptSetKeyParam", ::GetLastError());
    }
    // Room for the padding, which adds 1 to 16 bytes: 70 bytes of plaintext need (70 / 16 + 1) *
    // 16 = 80, and 64 also need 80, because a full last block gets a whole block of padding.
    // CryptEncrypt works in place, so a smaller buffer would make it fail.
    std::vector<unsigned char> buffer((plaintext.size() / 16 + 1) * 16, 0);
    std::memcpy(buffer.data(), plaintext.data(), plaintext.size());
    DWORD length = static_cast<DWORD>(plaintext.size());
    // TRUE marks the final block and makes the provider add the padding. The length goes in as the
    // plaintext's size and comes out as the ciphertext's.
    if (!::CryptEncrypt(handle.get(), 0, TRUE, 0, buffer.data(), &length, static_cast<DWORD>(buffer.size())))
    {
        throw Crypto::Error("CryptEncrypt", ::GetLastError());
    }
    buffer.resize(length);
    return buffer;
}

std::wstring Base64Encode(const std::vector<unsigned char>& bytes)
{
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    DWORD size = 0;
    // The first call only measures, and its size includes the terminator; the second returns the
    // length without it, hence the resize and the trimming below.
    if (!::CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, nullptr, &size))
    {
        throw Crypto::Error("CryptBinaryToString", ::GetLastError());
    }
    std::wstring text(size, L'\0');
    if (!::CryptBinaryToStringW(bytes.data(), static_cast<DWORD>(bytes.size()), flags, &text[0], &size))
    {
        throw Crypto::Error("CryptBinaryToString", ::GetLastError());
    }
    text.resize(size);
    while (!text.empty() && (text.back() == L'\0' || text.back() == L'\r' || text.back() == L'\n'))
    {
        text.pop_back();
    }
    return text;
}

// Computes the token purely from its inputs, without clock, network or random source, so equal
// inputs give equal tokens under the same code page. The plaintext is the 64-character digest
// followed by the suffix; with six digits that is 70 bytes, 80 after encryption and 108 characters
// in base64.
std::wstring ComputeTokenFrom(const TokenInputs& inputs)
{
    constexpr size_t kSaltBytes = 12;
    // The fields are joined in this order with no separators, so a reordered or differently
    // formatted field changes the digest.
    WipedString hashInput{ToCodePage(CP_UTF8, inputs.machineName + inputs.hashTime + inputs.ipAddress +
                                                  inputs.appKey + inputs.credential + inputs.operation +
                                                  inputs.operationElement)};
    // Key and credential are converted with the thread's ANSI code page, unlike the UTF-8 digest
    // input. For text outside ASCII the two give different bytes, so the code pages cannot be
    // swapped without changing the token.
    WipedString key{ToCodePage(CP_THREAD_ACP, inputs.appKey)};
    WipedString credential{ToCodePage(CP_THREAD_ACP, inputs.credential)};
    // Counts converted bytes, not characters, and guards the 12-byte copy below.
    if (key.text.size() < kSaltBytes)
    {
        // The salt is the key's first 12 bytes: a shorter key has no salt to give.
        throw Crypto::Error(std::string("Rfc2898DeriveBytes: the application key is shorter than ") +
                            std::to_string(kSaltBytes) + " bytes");
    }
    WipedString plaintext{Sha256Hex(hashInput.text) + inputs.suffix};
    WipedBytes<kSaltBytes> salt;
    std::memcpy(salt.bytes, key.text.data(), kSaltBytes);
    WipedBytes<32> cipherKey;
    WipedBytes<16> iv;
    // The cipher key comes from the application key and the vector from the credential, both with
    // the same salt and 1000 iterations. Neither depends on the request; the time and the suffix
    // enter through the plaintext.
    Rfc2898DeriveBytes(key.text, salt.bytes, kSaltBytes, 1000, cipherKey.bytes, sizeof(cipherKey.bytes));
    Rfc2898DeriveBytes(credential.text, salt.bytes, kSaltBytes, 1000, iv.bytes, sizeof(iv.bytes));
    return Base64Encode(Aes256CbcEncrypt(cipherKey.bytes, iv.bytes, plaintext.text));
}

// Gathers the machine, time and random inputs, computes the token and returns the context as XML.
// Address, machine name and request date are written to the context first, so they stay changed if
// the computation throws, while VerificationToken is assigned only on success.
std::wstring ComputeVerificationToken(SecurityContext& context, const std::wstring& operationElement,
                                      const TokenSources& sources)
{
    Clock systemClock;
    RandomSource systemRandom;
    const RequestTimestamps stamps =
        FormatRequestTimestamps(sources.clock ? sources.clock->LocalTime() : systemClock.LocalTime());
    context.IPAddress = GetHostIPv4Address(sources.winsock);
    context.MachineName = GetMachineName();
    context.RequestDate = stamps.requestDate;

    TokenInputs inputs;
    inputs.machineName = context.MachineName;
    inputs.hashTime = stamps.hashTime;
    inputs.ipAddress = context.IPAddress;
    inputs.appKey = context.AppKey;
    inputs.credential = context.Credential;
    inputs.operation = context.Operation;
    inputs.operationElement = operationElement;
    inputs.suffix = RandomDigits(sources.random ? *sources.random : systemRandom);
    try
    {
        context.VerificationToken = ComputeTokenFrom(inputs);
    }
    catch (...)
    {
        WipeString(inputs.appKey);
        WipeString(inputs.credential);
        // Rethrows the original exception, so the caller still sees which step failed.
        throw;
    }
    WipeString(inputs.appKey);
    WipeString(inputs.credential);
    return context.ToXml();
}

} // namespace Skycall
