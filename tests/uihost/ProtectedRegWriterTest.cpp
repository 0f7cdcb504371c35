// The protected registry writer: containers the core reader reads back byte for byte, plain texts kept
// whole and within the caller's length, refused grant flags, views, roots and deletion.
#include "uihost/helpers/ProtectedRegWriter.h"

#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"
#include "vectors/ProtectedVectors.h"

#include "TestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{

// Looks the name up in the shared table and returns a reference into it, so nothing is copied. An
// unknown name records a non-fatal failure and hands back the first entry: the caller still gets a
// valid reference, and the test goes on to compare against the wrong container while already
// marked as failed.
const vectors::ContainerVector& Vector(const char* name)
{
    for (const auto& v : vectors::kContainers)
    {
        if (std::strcmp(v.name, name) == 0)
        {
            return v;
        }
    }
    ADD_FAILURE() << "no vector " << name;
    return vectors::kContainers.front();
}

class ProtectedRegWriterTest : public ovtest::ScratchTest
{
protected:
    // Hands the result code back unchecked, since some tests expect a refusal. The target is the
    // test's scratch key unless the root is replaced.
    LONG Write(const wchar_t* name, DWORD type, const void* data, DWORD length, DWORD flags = 0,
               HKEY root = HKEY_CURRENT_USER)
    {
        return ProtectedReg::WriteValue(root, ScratchKeyPath().c_str(), name, type, data, length, flags);
    }
    // The value as stored, whatever its type.
    Bytes Stored(const wchar_t* name, DWORD* type = nullptr, HKEY root = HKEY_CURRENT_USER, REGSAM view = 0)
    {
        Tessel::unique_hkey key;
        // The view flag goes into the access mask, which is how one path can be read from the
        // 32-bit or the 64-bit registry. A key that cannot be opened gives an empty result and
        // leaves the caller's type as it was.
        if (::RegOpenKeyExW(root, ScratchKeyPath().c_str(), 0, KEY_QUERY_VALUE | view, key.put()) !=
            ERROR_SUCCESS)
        {
            return {};
        }
        // A value longer than 4096 bytes makes the query fail and so reads as empty. An empty
        // result therefore stands for a missing key, a missing value, a failed read or a value of
        // zero length.
        Bytes data(4096);
        DWORD size = static_cast<DWORD>(data.size());
        DWORD stored = 0;
        if (::RegQueryValueExW(key.get(), name, nullptr, &stored, data.data(), &size) != ERROR_SUCCESS)
        {
            return {};
        }
        data.resize(size);
        if (type != nullptr)
        {
            *type = stored;
        }
        return data;
    }
    // Takes the length from the string object, so embedded and trailing zeros count and no
    // terminator is added: L"abc\0"s becomes 8 bytes, L"abc"s only 6.
    static Bytes WideBytes(const std::wstring& text)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        return Bytes(p, p + text.size() * sizeof(wchar_t));
    }
};

} // namespace

TEST_F(ProtectedRegWriterTest, ProtectedDwordAndTextReadBackThroughTheCoreReaderByteForByte)
{
    const DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, Write(L"dw", REG_DWORD, &one, sizeof(one), ProtectedReg::kProtected));
    // The caller's length may run past the terminator: the payload is the text and one zero.
    const wchar_t abc[8] = L"abc";
    // The length passed is 16 bytes, eight wide characters, of which four are the text and its
    // terminator. The payload holds them as single bytes, so it is 4 bytes long and the container
    // is 36 bytes, the same as for the DWORD.
    ASSERT_EQ(ERROR_SUCCESS, Write(L"sz", REG_SZ, abc, sizeof(abc), ProtectedReg::kProtected));

    DWORD type = 0;
    const Bytes dw = Stored(L"dw", &type);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(Vector("dword_value_key").container, dw);
    // Fatal, because the byte checks below index into the container and must not run on a shorter
    // one.
    ASSERT_EQ(36u, dw.size());
    EXPECT_EQ(4u, dw[8]);  // payload length
    EXPECT_EQ(4u, dw[12]); // REG_DWORD
    const Bytes sz = Stored(L"sz", &type);
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(Vector("abc_sz_value_key").container, sz);
    EXPECT_EQ(36u, sz.size());

    DWORD value = 0;
    // In: the size of the buffer. Out: the bytes delivered. It is set again before the second
    // read, which would otherwise be offered only 4 bytes.
    DWORD length = sizeof(value);
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"dw",
                                                     &type, &value, &length, ProtectedReg::kProtected));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(1u, value);
    EXPECT_EQ(4u, length);
    wchar_t text[16] = {};
    length = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"sz",
                                                     &type, text, &length, ProtectedReg::kProtected));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_STREQ(L"abc", text);
    // The text comes back as wide characters: three letters and the zero, 2 bytes each.
    EXPECT_EQ(8u, length);
}

TEST_F(ProtectedRegWriterTest, AnyChangedByteFailsTheReadersDigest)
{
    const DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, Write(L"dw", REG_DWORD, &one, sizeof(one), ProtectedReg::kProtected));
    const Bytes container = Stored(L"dw");
    ASSERT_EQ(36u, container.size());
    // Offsets 8 and 12 are the payload length and the type seen in the first test; the others are
    // spread over the rest of the 36 bytes.
    for (size_t at : {size_t{0}, size_t{8}, size_t{12}, size_t{20}, size_t{33}})
    {
        Bytes changed = container;
        // Flipping the lowest bit guarantees a different byte: the length at offset 8 goes from 4
        // to 5. Each round starts from a fresh copy, so exactly one byte differs from the good
        // container.
        changed[at] ^= 0x01;
        // Stored directly through the registry call, because the writer would build a new,
        // matching container around the data.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"changed", REG_BINARY,
                                    changed.data(), static_cast<DWORD>(changed.size())));
        DWORD value = 0;
        DWORD length = sizeof(value);
        EXPECT_NE(ERROR_SUCCESS,
                  ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"changed", nullptr,
                                          &value, &length, ProtectedReg::kProtected))
            << "byte " << at;
    }
}

TEST_F(ProtectedRegWriterTest, ProtectedMultiStringAndTextOutsideTheCodePage)
{
    // Eight characters are written out and the compiler adds a ninth, the zero that closes the
    // list, so sizeof gives 18 bytes.
    const wchar_t multi[] = L"one\0two\0";
    ASSERT_EQ(ERROR_SUCCESS, Write(L"multi", REG_MULTI_SZ, multi, sizeof(multi), ProtectedReg::kProtected));
    EXPECT_EQ(Vector("multi_value_key").container, Stored(L"multi"));
    // The thread's code page has no CJK letter: it is stored as the code page's replacement character.
    const wchar_t mixed[] = L"ab\u4e2d";
    // Holds only while the thread's code page lacks this letter. The conversion loses it for good,
    // and the reader can return no more than the question mark.
    ASSERT_EQ(ERROR_SUCCESS, Write(L"mixed", REG_SZ, mixed, sizeof(mixed), ProtectedReg::kProtected));
    wchar_t text[16] = {};
    DWORD length = sizeof(text);
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"mixed",
                                                     nullptr, text, &length, ProtectedReg::kProtected));
    EXPECT_STREQ(L"ab?", text);
    // Nothing to protect is a caller's error, and nothing is stored.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Write(L"empty", REG_BINARY, nullptr, 4, ProtectedReg::kProtected));
    // The reverse of the call above: a valid pointer with no length. Either one missing is enough
    // for the refusal.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, Write(L"empty", REG_BINARY, multi, 0, ProtectedReg::kProtected));
    EXPECT_TRUE(Stored(L"empty").empty());
}

TEST_F(ProtectedRegWriterTest, PlainTextsAreStoredWholeAndNeverPastTheCallersLength)
{
    struct Case
    {
        const wchar_t* name;
        DWORD type;
        // Built from literals with the s suffix, which keeps embedded zeros. It may be longer than
        // the length passed, so that characters past the limit would show up if they were stored.
        std::wstring given; // the caller's buffer
        DWORD length;       // the caller's length in bytes
        std::wstring stored;
    };
    using namespace std::string_literals;
    // Lengths are bytes, two for each character. "longer" passes 10 characters and is cut after
    // its first zero. "odd" passes 7 bytes, three whole characters and a half one that is dropped.
    // "wide" keeps letters that the protected form would replace. "multi" ends at its double zero,
    // with "junk" outside the 18 bytes. "multicut" ends after "one\0tw" and gains both closing
    // zeros. "multiearly" opens with an empty string, which ends the list at once and leaves a
    // single zero.
    const Case cases[] = {
        {L"longer", REG_SZ, L"abc\0zzzzzz"s, 20, L"abc\0"s},
        // No terminator within the length: the text ends where the length does.
        {L"cut", REG_SZ, L"abcXYZ"s, 6, L"abc\0"s},
        {L"odd", REG_SZ, L"abcXYZ"s, 7, L"abc\0"s},
        {L"wide", REG_SZ, L"caf\u00e9 \u4e2d\u6587\0"s, 16, L"caf\u00e9 \u4e2d\u6587\0"s},
        {L"multi", REG_MULTI_SZ, L"one\0tw\u00f6\0\0junk"s, 18, L"one\0tw\u00f6\0\0"s},
        {L"multicut", REG_MULTI_SZ, L"one\0twoXYZ"s, 12, L"one\0tw\0\0"s},
        {L"multiearly", REG_MULTI_SZ, L"\0one\0\0"s, 12, L"\0"s},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(ERROR_SUCCESS, Write(c.name, c.type, c.given.data(), c.length)) << ovtest::Narrow(c.name);
        DWORD type = 0;
        EXPECT_EQ(WideBytes(c.stored), Stored(c.name, &type)) << ovtest::Narrow(c.name);
        EXPECT_EQ(c.type, type) << ovtest::Narrow(c.name);
    }
    // Other types are stored exactly as given.
    const DWORD number = 0x01020304;
    ASSERT_EQ(ERROR_SUCCESS, Write(L"dw", REG_DWORD, &number, sizeof(number)));
    DWORD type = 0;
    // The DWORD 0x01020304 lies in memory with its lowest byte first.
    EXPECT_EQ(Bytes({4, 3, 2, 1}), Stored(L"dw", &type));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    // What the core reader reads of a plain value written here.
    wchar_t text[16] = {};
    DWORD length = sizeof(text);
    // This value was given without a terminator, so a clean "abc" shows that the zero added by the
    // writer reached the registry.
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"cut",
                                                     &type, text, &length, 0));
    EXPECT_STREQ(L"abc", text);
}

TEST_F(ProtectedRegWriterTest, GrantFlagsAreRefusedBeforeAnythingIsTouched)
{
    const DWORD one = 1;
    // The last two combinations show that a grant flag is refused even next to a flag that is
    // accepted elsewhere.
    for (DWORD flags : {ProtectedReg::kGrantWhenCreated, ProtectedReg::kGrantAlways,
                        ProtectedReg::kGrantWhenCreated | ProtectedReg::kProtected,
                        ProtectedReg::kGrantAlways | ProtectedReg::kView64})
    {
        EXPECT_EQ(ERROR_INVALID_PARAMETER, Write(L"dw", REG_DWORD, &one, sizeof(one), flags)) << flags;
        Tessel::unique_hkey key;
        // A successful write creates the scratch key, as the other tests rely on. The key must
        // still be absent here, so nothing in this test may write to it before the loop.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND,
                  ::RegOpenKeyExW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), 0, KEY_READ, key.put()))
            << "the key was created for flags " << flags;
    }
}

TEST_F(ProtectedRegWriterTest, ViewsRootsAndDeletion)
{
    const DWORD one = 1;
    const DWORD two = 2;
    // 8 wins over 16: the 32-bit view.
    ASSERT_EQ(ERROR_SUCCESS, Write(L"v", REG_DWORD, &one, sizeof(one),
                                   ProtectedReg::kView32 | ProtectedReg::kView64, HKEY_LOCAL_MACHINE));
    // A different number goes into each view, so a write that landed in the wrong one would show
    // in the reads below.
    ASSERT_EQ(ERROR_SUCCESS,
              Write(L"v", REG_DWORD, &two, sizeof(two), ProtectedReg::kView64, HKEY_LOCAL_MACHINE));
    EXPECT_EQ(Bytes({1, 0, 0, 0}), Stored(L"v", nullptr, HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY));
    EXPECT_EQ(Bytes({2, 0, 0, 0}), Stored(L"v", nullptr, HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY));
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::DeleteValue(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), L"v",
                                                       ProtectedReg::kView32));
    EXPECT_TRUE(Stored(L"v", nullptr, HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY).empty());
    // Deleting from the 32-bit view must leave its 64-bit twin alone.
    EXPECT_EQ(Bytes({2, 0, 0, 0}), Stored(L"v", nullptr, HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY));

    // No sub-key: the root itself; no name: its default value.
    Tessel::unique_hkey key(ScratchKey());
    // Borrowed from the owner above, which has to stay alive until the last call of the test.
    HKEY scratch = key.get();
    // Ten bytes are the four letters and the terminator, which is why the expected text below is
    // built with a length of 5.
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::WriteValue(scratch, nullptr, nullptr, REG_SZ, L"dflt", 10, 0));
    // An empty sub-key name is taken like a null one: the value lands in the root key itself.
    ASSERT_EQ(ERROR_SUCCESS, ProtectedReg::WriteValue(scratch, L"", L"n", REG_DWORD, &one, sizeof(one), 0));
    EXPECT_EQ(WideBytes(std::wstring(L"dflt", 5)), Stored(L""));
    EXPECT_EQ(Bytes({1, 0, 0, 0}), Stored(L"n"));
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::DeleteValue(scratch, nullptr, L"n", 0));
    EXPECT_TRUE(Stored(L"n").empty());
    // Deleting twice is not a success: the second call reports the missing value, and a missing
    // key gives the same code.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ProtectedReg::DeleteValue(scratch, nullptr, L"n", 0));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ProtectedReg::DeleteValue(scratch, L"missing", L"n", 0));
}
