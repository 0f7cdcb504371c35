// Protected values: the stream cipher, MD5 and the OVRG container against independently computed vectors,
// and the protected registry key over real registry values.
#include "core/Md5.h"
#include "core/ObfuscatedRegKey.h"
#include "core/ProtectedKeys.h"
#include "core/StreamCipher.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"
#include "vectors/ProtectedVectors.h"

#include <cstring>
#include <string>
#include <vector>

using Tessel::CObfuscatedRegKey;
using Tessel::CObfuscatedRegKeyImpl;
using Tessel::CStreamCipher;
using Tessel::Md5;
using Bytes = std::vector<uint8_t>;

namespace
{

// Keys go to the cipher and the container functions as a pointer plus an explicit int length.
// strlen stops at the first zero byte, so a key passed through here must not contain one.
int Len(const char* key)
{
    return static_cast<int>(std::strlen(key));
}

// A container is a 32-byte header followed by the enciphered payload, so the output is sized up
// front: 5 payload bytes need 37. If wrapping fails, EXPECT records it and the buffer is still
// returned.
Bytes Wrap(const char* key, DWORD type, const Bytes& plain)
{
    Bytes out(plain.size() + 32);
    EXPECT_EQ(ERROR_SUCCESS, CObfuscatedRegKeyImpl::WrapValueWithKey(
                                 key, Len(key), plain.data(), static_cast<DWORD>(plain.size()), type,
                                 out.data(), static_cast<DWORD>(out.size())));
    return out;
}

// Puts a fresh digest into a container whose header a test changed on purpose.
void Redigest(Bytes& container)
{
    // The digest sits at offsets 16 to 31 inside the data it covers, so it counts as zeros while
    // it is computed. Hashing with the old digest in place would give a value that the unwrap
    // refuses.
    std::memset(&container[16], 0, 16);
    unsigned char digest[16];
    // ASSERT leaves this helper, not the test that called it; the test is marked failed but goes
    // on.
    ASSERT_EQ(0, Md5::Digest(container.data(), container.size(), digest, 16));
    std::memcpy(&container[16], digest, 16);
}

// The size of `plain` on entry is the capacity offered to the unwrap. A null `plain` offers no
// buffer and a length of 0, which checks the container without asking for its payload.
LONG UnwrapWithKey(const char* key, const Bytes& container, DWORD* type, Bytes* plain)
{
    DWORD length = plain != nullptr ? static_cast<DWORD>(plain->size()) : 0;
    const LONG status = CObfuscatedRegKeyImpl::UnwrapValueWithKey(
        key, Len(key), container.data(), static_cast<DWORD>(container.size()), type,
        plain != nullptr ? plain->data() : nullptr, &length);
    // Shrinking happens after success and not otherwise, so a caller can compare its whole
    // pre-filled buffer after a refusal.
    if (plain != nullptr && status == ERROR_SUCCESS)
    {
        plain->resize(length);
    }
    return status;
}

// Gives the virtual table index of a member function, or -1 when it is not virtual. In the Itanium
// C++ ABI the first word of a virtual member pointer is 1 plus the slot's byte offset: with 8-byte
// pointers, 17 becomes (17 - 1) / 8 = 2. A non-virtual function has an even address there.
template <typename M> long Slot(M member)
{
    ptrdiff_t raw = 0;
    std::memcpy(&raw, &member, sizeof(raw));
    return (raw & 1) ? static_cast<long>((raw - 1) / static_cast<ptrdiff_t>(sizeof(void*))) : -1;
}

} // namespace

TEST(StreamCipher, KeyScheduleAndKeystreamMatchKnownAnswers)
{
    for (const auto& v : vectors::kKeystreams)
    {
        CStreamCipher cipher(v.key, Len(v.key));
        // The constructor cannot report whether it took the key, so the schedule is run again here
        // for its result, 1 on success. The bytes compared below are drawn after this call.
        ASSERT_EQ(1, cipher.ScheduleKey(v.key, Len(v.key)));
        Bytes stream;
        for (size_t k = 0; k < v.stream.size(); ++k)
        {
            stream.push_back(cipher.NextByte());
        }
        EXPECT_EQ(v.stream, stream) << v.key;
    }
}

TEST(StreamCipher, EnciphersToKnownAnswersAndDeciphersBack)
{
    for (const auto& v : vectors::kCiphers)
    {
        // The 0xCC fill makes output bytes that the cipher fails to write show up as a mismatch.
        Bytes out(v.plain.size(), 0xCC);
        CStreamCipher encipher(v.key, Len(v.key), v.rounds);
        ASSERT_EQ(1, encipher.Encipher(v.plain.data(), out.data(), static_cast<unsigned>(v.plain.size())));
        EXPECT_EQ(v.cipher, out) << v.key << " rounds " << v.rounds;

        Bytes back = v.cipher; // in place
        // Deciphering gets an object of its own with the same key and rounds, so no state left
        // over from enciphering can influence the way back. Input and output are the same buffer,
        // so each byte must be read before it is overwritten.
        CStreamCipher decipher(v.key, Len(v.key), v.rounds);
        ASSERT_EQ(1, decipher.Decipher(back.data(), back.data(), static_cast<unsigned>(back.size())));
        EXPECT_EQ(v.plain, back) << v.key << " rounds " << v.rounds;
    }
}

TEST(StreamCipher, RefusesBadArgumentsAndFallsBackToTheDefaultKey)
{
    CStreamCipher cipher("k", 1);
    unsigned char in[4] = {1, 2, 3, 4};
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(0, cipher.Encipher(nullptr, out, 4));
    EXPECT_EQ(0, cipher.Encipher(in, nullptr, 4));
    EXPECT_EQ(0, cipher.Encipher(in, out, 0));
    EXPECT_EQ(0, cipher.Decipher(in, out, 0));
    // The refused calls must not touch the output: the four nines set above are still there.
    EXPECT_EQ(0, std::memcmp(out, "\x09\x09\x09\x09", 4));
    // An explicit schedule refuses a null key or a zero length with 0, whereas the constructor
    // calls below replace such a key with the default one.
    EXPECT_EQ(0, cipher.ScheduleKey(nullptr, 5));
    EXPECT_EQ(0, cipher.ScheduleKey("k", 0));

    // A rounds value below 1 counts as 1; no key (or a bad length) means the build's default key.
    Bytes a(8), b(8), c(8);
    CStreamCipher(nullptr, 0, 0).Encipher("defaults", a.data(), 8);
    CStreamCipher("ignored", -3, 1).Encipher("defaults", b.data(), 8);
    // The length 38 is passed by hand and has to agree with the length that the fallback uses for
    // the default key, or this output would differ from the other two.
    CStreamCipher(Tessel::ProtectedKeys::kDefaultKey, 38, 1).Encipher("defaults", c.data(), 8);
    EXPECT_EQ(c, a);
    EXPECT_EQ(c, b);
}

TEST(Md5, DigestsMatchKnownAnswersAndRefuseBadArguments)
{
    for (const auto& v : vectors::kDigests)
    {
        unsigned char digest[16] = {};
        // Digest and Compare return 0 for success and -1 for a refusal or mismatch, the reverse of
        // the cipher's 1 and 0.
        ASSERT_EQ(0, Md5::Digest(v.text, std::strlen(v.text), digest, 16));
        EXPECT_EQ(v.digest, Bytes(digest, digest + 16)) << v.text;
        EXPECT_EQ(0, Md5::Compare(v.text, std::strlen(v.text), v.digest.data(), 16));
    }
    unsigned char digest[16];
    // A length of 0 is refused although MD5 itself defines a digest for empty input, so a vector
    // with an empty text would fail the loop above.
    EXPECT_EQ(-1, Md5::Digest("a", 0, digest, 16));
    EXPECT_EQ(-1, Md5::Digest(nullptr, 1, digest, 16));
    // The output must have room for the full 16 bytes; 15 is refused.
    EXPECT_EQ(-1, Md5::Digest("a", 1, digest, 15));
    Bytes wrong = vectors::kDigests[0].digest;
    // One flipped bit in the last byte checks that the comparison runs to the end. This needs the
    // first vector to be the digest of "a", because otherwise the mismatch would come from the
    // text.
    wrong[15] ^= 1;
    EXPECT_EQ(-1, Md5::Compare("a", 1, wrong.data(), 16));
}

TEST(ProtectedContainer, WrapsToKnownAnswersAndUnwrapsBack)
{
    for (const auto& v : vectors::kContainers)
    {
        // Both directions are compared with the stored vector and not just with each other, so
        // matching mistakes in wrapping and unwrapping cannot cancel out.
        EXPECT_EQ(v.container, Wrap(v.key, v.type, v.plain)) << v.name;
        DWORD type = 0;
        // The buffer has exactly the payload's size, so a full fit must be accepted without spare
        // room.
        Bytes plain(v.plain.size());
        ASSERT_EQ(ERROR_SUCCESS, UnwrapWithKey(v.key, v.container, &type, &plain)) << v.name;
        EXPECT_EQ(v.type, type) << v.name;
        EXPECT_EQ(v.plain, plain) << v.name;
    }
}

TEST(ProtectedContainer, BuildValueKeyIsTheConfiguredOne)
{
    // WrapValue takes no key and uses the one built in. The stored container was made under the
    // default value key, so the comparison makes sense only while the build still has that key.
    if (std::strcmp(Tessel::ProtectedKeys::kValueKey, vectors::kDefaultValueKey) != 0)
    {
        GTEST_SKIP() << "this build sets its own value key";
    }
    // The index and the literal length 4 below both depend on the order of the vector table;
    // moving its entries means changing them here.
    const auto& v = vectors::kContainers[2]; // a DWORD under the default value key
    Bytes out(v.container.size());
    ASSERT_EQ(ERROR_SUCCESS, CObfuscatedRegKeyImpl::WrapValue(v.plain.data(), 4, v.type, out.data(),
                                                              static_cast<DWORD>(out.size())));
    EXPECT_EQ(v.container, out);
}

TEST(ProtectedContainer, EverySingleByteChangeIsRefused)
{
    const auto& v = vectors::kContainers[1];
    for (size_t at = 0; at < v.container.size(); ++at)
    {
        Bytes damaged = v.container;
        // XOR with a nonzero constant changes the byte whatever its value, so each pass damages
        // exactly one position. The loop runs through signature, header fields, digest and payload
        // alike.
        damaged[at] ^= 0x40;
        Bytes plain(64, 0xEE);
        DWORD type = 0xEEEE;
        EXPECT_EQ(ERROR_INVALID_DATA, UnwrapWithKey(v.key, damaged, &type, &plain)) << "byte " << at;
        // The type must not be handed out before the container has been accepted, so the marker
        // value survives.
        EXPECT_EQ(0xEEEEu, type) << "byte " << at;
        EXPECT_EQ(Bytes(64, 0xEE), plain) << "nothing is deciphered from a damaged container";
    }
}

TEST(ProtectedContainer, HeaderRulesAndBufferSizes)
{
    const char* key = vectors::kTestKey;
    const Bytes plain = {1, 2, 3, 4, 5};
    // These 5 bytes give a container of 32 + 5 = 37, which is the size written out in the direct
    // calls below.
    const Bytes good = Wrap(key, REG_BINARY, plain);

    // At 31 bytes the data is one short of a complete header, so it is refused before the payload
    // matters.
    Bytes shortOne(good.begin(), good.begin() + 31);
    EXPECT_EQ(ERROR_INVALID_DATA, UnwrapWithKey(key, shortOne, nullptr, nullptr));

    Bytes version2 = good;
    // Offset 4 may hold 2 as well as 1. The digest is renewed after the change, so this result
    // depends on the version rule and not on a digest mismatch.
    version2[4] = 2;
    Redigest(version2);
    Bytes out(5);
    EXPECT_EQ(ERROR_SUCCESS, UnwrapWithKey(key, version2, nullptr, &out));
    EXPECT_EQ(plain, out);

    Bytes longer = good; // length field disagrees with the size
    // Offset 8 is the low byte of the payload length. It now claims 6 while 37 - 32 leaves 5; with
    // a correct digest, the disagreement itself is what gets refused.
    longer[8] = 6;
    Redigest(longer);
    EXPECT_EQ(ERROR_INVALID_DATA, UnwrapWithKey(key, longer, nullptr, nullptr));
    Bytes foreign = good;
    // The first four bytes must be the signature OVRG, even when the digest is right.
    std::memcpy(foreign.data(), "OVRH", 4);
    Redigest(foreign);
    EXPECT_EQ(ERROR_INVALID_DATA, UnwrapWithKey(key, foreign, nullptr, nullptr));

    // With room for 4 of 5 bytes the call fails and returns the needed size in `length`, so a
    // caller can allocate and try again.
    DWORD length = 4;
    Bytes small(4);
    EXPECT_EQ(ERROR_MORE_DATA, CObfuscatedRegKeyImpl::UnwrapValueWithKey(key, Len(key), good.data(), 37,
                                                                         nullptr, small.data(), &length));
    EXPECT_EQ(5u, length);
    // A null buffer turns the call into a size query: it succeeds and reports both length and
    // type.
    length = 0;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, CObfuscatedRegKeyImpl::UnwrapValueWithKey(key, Len(key), good.data(), 37, &type,
                                                                       nullptr, &length));
    EXPECT_EQ(5u, length);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);

    // One byte less than the 37 needed for header and payload.
    Bytes tooSmall(36);
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER,
              CObfuscatedRegKeyImpl::WrapValue(plain.data(), 5, REG_BINARY, tooSmall.data(), 36));
    // The 32 bytes are enough for a header with nothing after it, so the refusal is not about
    // space. It matches the cipher, which returns 0 for a zero length.
    Bytes empty(32);
    EXPECT_EQ(ERROR_ENCRYPTION_FAILED,
              CObfuscatedRegKeyImpl::WrapValue(plain.data(), 0, REG_BINARY, empty.data(), 32));

    // A well-formed container with no payload cannot be deciphered.
    Bytes hollow(32, 0);
    std::memcpy(hollow.data(), "OVRG", 4);
    // The header is filled by hand: version at 4, type at 12, and the length at 8 left zero. Zero
    // agrees with the total size of 32, so the header passes its checks and the failure comes from
    // the deciphering step.
    hollow[4] = 1;
    hollow[12] = REG_DWORD;
    Redigest(hollow);
    Bytes buffer(4);
    EXPECT_EQ(ERROR_DECRYPTION_FAILED, UnwrapWithKey(key, hollow, nullptr, &buffer));
}

TEST(ProtectedContainer, ImplementationOverridesKeepTheRawSlots)
{
    // The destructor takes slots 0 and 1, so the raw read and write are 2 and 3. Typed methods
    // that call these two through the table then reach the overrides, which read and write
    // containers.
    EXPECT_EQ(2, Slot(&CObfuscatedRegKeyImpl::QueryValue));
    EXPECT_EQ(3, Slot(&CObfuscatedRegKeyImpl::SetValue));
    // Equal sizes mean that the protected front adds no data members that enlarge the plain one.
    EXPECT_EQ(sizeof(Tessel::CRegKey), sizeof(CObfuscatedRegKey));
}

namespace
{

// Tests write through the protected key class and look at the same scratch key with plain registry
// calls. Open and Raw share the 64-bit view as default; a test that passes another view to one
// must pass it to the other.
class ProtectedKeyTest : public ovtest::ScratchTest
{
protected:
    void Open(CObfuscatedRegKey& key, REGSAM view = KEY_WOW64_64KEY)
    {
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), nullptr,
                                            REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | view));
    }
    // The stored REG_BINARY bytes of a value.
    Bytes Raw(const wchar_t* name, REGSAM view = KEY_WOW64_64KEY)
    {
        Tessel::unique_hkey key;
        EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), 0,
                                                 KEY_READ | view, key.put()));
        DWORD type = 0;
        // The first query, with a null buffer, asks for the size, and the second fetches the data.
        // A missing value is reported by the second call's check.
        DWORD size = 0;
        ::RegQueryValueExW(key.get(), name, nullptr, &type, nullptr, &size);
        Bytes out(size);
        EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.get(), name, nullptr, &type, out.data(), &size));
        // In the registry a protected value has type REG_BINARY whatever was written; its real
        // type is kept in the container header.
        EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
        return out;
    }
    // Goes round the key class, so a test can store bytes or a registry type that the class itself
    // would not produce.
    void PutRaw(HKEY key, const wchar_t* name, DWORD type, const Bytes& bytes)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())));
    }
    // The deciphered payload of a stored value, with the build's value key.
    Bytes Payload(const Bytes& container, DWORD* type = nullptr)
    {
        // The payload is 32 bytes smaller than its container, so a buffer of the container's size
        // is large enough; the reported length then trims it.
        Bytes plain(container.size());
        DWORD length = static_cast<DWORD>(plain.size());
        EXPECT_EQ(ERROR_SUCCESS,
                  CObfuscatedRegKeyImpl::UnwrapValue(container.data(), static_cast<DWORD>(container.size()),
                                                     type, plain.data(), &length));
        plain.resize(length);
        return plain;
    }
};

class ProtectedKeyViewTest : public ProtectedKeyTest, public ::testing::WithParamInterface<REGSAM>
{
};

} // namespace

TEST_P(ProtectedKeyViewTest, TypedValuesRoundTripAsContainers)
{
    const REGSAM view = GetParam();
    CObfuscatedRegKey key;
    Open(key, view);
    const GUID guid = {0xa1b2c3d4, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    const BYTE blob[] = {0xff, 0, 0x10};
    ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Logging Mechanism", 1));
    ASSERT_EQ(ERROR_SUCCESS, key.SetQWORDValue(L"qw", 0x1122334455667788ULL));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"sz", L"\u00e9"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"expand", L"%WINDIR%", REG_EXPAND_SZ));
    // The literal's implicit terminator supplies the second closing zero. The text is c, a, f, é,
    // 0, x, 0, 0, which is why 8 characters and 16 bytes are expected when it is read back.
    ASSERT_EQ(ERROR_SUCCESS, key.SetMultiStringValue(L"multi", L"caf\u00e9\0x\0"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"bin", blob, sizeof(blob)));
    ASSERT_EQ(ERROR_SUCCESS, key.SetGUIDValue(L"guid", guid));

    DWORD dw = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(L"Logging Mechanism", dw));
    EXPECT_EQ(1u, dw);
    ULONGLONG qw = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryQWORDValue(L"qw", qw));
    EXPECT_EQ(0x1122334455667788ULL, qw);
    std::wstring text;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"sz", text));
    EXPECT_EQ(L"\u00e9", text);
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"expand", text));
    EXPECT_EQ(L"%WINDIR%", text);
    wchar_t multi[16];
    DWORD chars = 16;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryMultiStringValue(L"multi", multi, &chars));
    EXPECT_EQ(8u, chars);
    EXPECT_EQ(0, std::memcmp(L"caf\u00e9\0x\0", multi, 16));
    BYTE readBlob[3] = {};
    DWORD bytes = 3;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryBinaryValue(L"bin", readBlob, &bytes));
    EXPECT_EQ(0, std::memcmp(blob, readBlob, 3));
    GUID readGuid = {};
    EXPECT_EQ(ERROR_SUCCESS, key.QueryGUIDValue(L"guid", readGuid));
    EXPECT_TRUE(::IsEqualGUID(guid, readGuid));

    // What the registry holds: containers in the chosen view, strings as UTF-8, REG_EXPAND_SZ unconverted.
    DWORD type = 0;
    const Bytes sz = Raw(L"sz", view);
    // "é" takes two bytes in UTF-8 and the terminator one, so the container is 32 + 3 bytes.
    EXPECT_EQ(35u, sz.size());
    EXPECT_EQ((Bytes{0xC3, 0xA9, 0x00}), Payload(sz, &type));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    const Bytes expand = Payload(Raw(L"expand", view), &type);
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    // Eight characters and a terminator in UTF-16 make 18 bytes; a payload converted to UTF-8
    // would have been 9.
    EXPECT_EQ(0, std::memcmp(L"%WINDIR%", expand.data(), 18));
    EXPECT_EQ(18u, expand.size());
    EXPECT_EQ((Bytes{'c', 'a', 'f', 0xC3, 0xA9, 0, 'x', 0, 0}), Payload(Raw(L"multi", view), &type));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);

    // The scratch key itself may be absent in the other view, or be there without the value.
    // Either way the status is ERROR_FILE_NOT_FOUND, so one check covers both.
    Tessel::unique_hkey other;
    LONG status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), 0,
                                  KEY_READ | (view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY),
                                  other.put());
    if (status == ERROR_SUCCESS)
    {
        status = ::RegQueryValueExW(other.get(), L"sz", nullptr, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, status) << "the value leaked into the other view";
}

INSTANTIATE_TEST_SUITE_P(Views, ProtectedKeyViewTest,
                         ::testing::Values(static_cast<REGSAM>(KEY_WOW64_32KEY),
                                           static_cast<REGSAM>(KEY_WOW64_64KEY)),
                         [](const auto& info)
                         { return info.param == KEY_WOW64_32KEY ? "View32" : "View64"; });

TEST_F(ProtectedKeyTest, DamagedForeignOrPlainValuesReadAs13)
{
    CObfuscatedRegKey key;
    Open(key);
    ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"good", 42));
    // A DWORD container is 32 + 4 = 36 bytes. Offset 34, changed below, is the third payload byte,
    // 31 bytes fall short of the header, and one appended byte contradicts the stored length.
    Bytes container = Raw(L"good");
    Bytes flipped = container;
    flipped[34] ^= 1;
    Bytes truncated(container.begin(), container.begin() + 31);
    Bytes padded = container;
    padded.push_back(0);
    PutRaw(key.GetHKEY(), L"flipped", REG_BINARY, flipped);
    PutRaw(key.GetHKEY(), L"truncated", REG_BINARY, truncated);
    PutRaw(key.GetHKEY(), L"padded", REG_BINARY, padded);
    PutRaw(key.GetHKEY(), L"plain", REG_DWORD, {42, 0, 0, 0});
    PutRaw(key.GetHKEY(), L"sz-typed", REG_SZ, container); // right bytes, wrong registry type
    // This container is intact but carries REG_SZ inside, so it is the typed read that refuses it
    // and not the container check.
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"text", L"42"));

    for (const wchar_t* name : {L"flipped", L"truncated", L"padded", L"plain", L"sz-typed", L"text"})
    {
        // The result variable starts at 7 and must still hold it, since a failed read leaves the
        // caller's default alone.
        DWORD value = 7;
        EXPECT_EQ(ERROR_INVALID_DATA, key.QueryDWORDValue(name, value)) << ovtest::Narrow(name);
        EXPECT_EQ(7u, value) << ovtest::Narrow(name);
    }
    DWORD value = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(L"good", value));
    EXPECT_EQ(42u, value);
    // A missing value keeps its own error, so callers can tell "not set" from "damaged".
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.QueryDWORDValue(L"missing", value));
}

TEST_F(ProtectedKeyTest, ReadsReportSizesAndRefuseSmallBuffers)
{
    CObfuscatedRegKey key;
    Open(key);
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"sz", L"\u00e9"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetMultiStringValue(L"multi", L"abc\0de\0"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"bin", "12345678", 8));

    DWORD type = 0;
    DWORD bytes = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryValue(L"sz", &type, nullptr, &bytes));
    // Sizes are those of the converted text: "é" and its terminator are 4 bytes in UTF-16,
    // although the payload stores 3.
    EXPECT_EQ(4u, bytes);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    wchar_t one[1] = {L'x'};
    bytes = 2;
    EXPECT_EQ(ERROR_MORE_DATA, key.QueryValue(L"sz", &type, one, &bytes));
    EXPECT_EQ(4u, bytes);
    type = 0;
    // Asking for the type alone is allowed. Passing neither type, buffer nor size asks for nothing
    // and is refused below.
    EXPECT_EQ(ERROR_SUCCESS, key.QueryValue(L"bin", &type, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.QueryValue(L"bin", nullptr, nullptr, nullptr));
    char small[4];
    bytes = 4;
    EXPECT_EQ(ERROR_MORE_DATA, key.QueryValue(L"bin", &type, small, &bytes));
    EXPECT_EQ(8u, bytes);

    bytes = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryValue(L"multi", &type, nullptr, &bytes));
    // a, b, c, 0, d, e, 0, 0 are 8 characters, hence 16 bytes.
    EXPECT_EQ(16u, bytes);
    wchar_t multi[6];
    // The pattern makes it visible that a buffer of 12 bytes, too small for 16, is cleared and not
    // left with part of the text.
    std::memset(multi, 0x55, sizeof(multi));
    bytes = sizeof(multi);
    EXPECT_EQ(ERROR_MORE_DATA, key.QueryValue(L"multi", &type, multi, &bytes));
    EXPECT_EQ(16u, bytes);
    EXPECT_EQ(0, std::memcmp(multi, std::wstring(6, L'\0').data(), sizeof(multi))) << "zero-filled";

    // Empty or null data is refused on writing; a container without payload could not be
    // deciphered later.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.SetValue(L"none", REG_BINARY, "x", 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, key.SetValue(L"none", REG_BINARY, nullptr, 1));
}

// The key class stores text as UTF-8; containers from writers that use the ANSI code page (1252 here)
// agree with it only on ASCII: their "é" (0xE9 alone) is not UTF-8 and reads back as U+FFFD.
TEST_F(ProtectedKeyTest, TextIsUtf8SoAnsiWrittenTextOnlyAgreesOnAscii)
{
    // The expected texts assume code page 1252, so the test stops here on a system set up with
    // another one.
    ASSERT_EQ(1252u, ::GetACP());
    CObfuscatedRegKey key;
    Open(key);
    // make_pair turns the name literals into plain pointers, which gives both entries the same
    // type although the names differ in length; the braced list needs that.
    for (const auto& entry : {std::make_pair(L"ansi", Bytes{'c', 'a', 'f', 0xE9, 0}),
                              std::make_pair(L"ascii", Bytes{'c', 'a', 'f', 'e', 0})})
    {
        Bytes container(entry.second.size() + 32);
        // Wrapping the bytes directly bypasses the key class's conversion to UTF-8, so 0xE9 is
        // stored as it stands, under the build's value key that the class reads with.
        ASSERT_EQ(ERROR_SUCCESS, CObfuscatedRegKeyImpl::WrapValue(
                                     entry.second.data(), static_cast<DWORD>(entry.second.size()), REG_SZ,
                                     container.data(), static_cast<DWORD>(container.size())));
        PutRaw(key.GetHKEY(), entry.first, REG_BINARY, container);
    }
    std::wstring text;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"ascii", text));
    EXPECT_EQ(L"cafe", text);
    // A byte that is not UTF-8 does not make the read fail; the single bad byte comes back as one
    // replacement character.
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"ansi", text));
    EXPECT_EQ(L"caf\uFFFD", text);
}
