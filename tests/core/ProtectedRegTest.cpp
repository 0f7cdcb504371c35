// One-call registry reader: plain and protected values, views, ANSI decoding of protected text, and the
// platform common-files folder.
#include "core/ObfuscatedRegKey.h"
#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace
{

class ProtectedRegTest : public ovtest::ScratchTest
{
protected:
    // Opens the key on first use and keeps one handle for each view: index 0 for 64-bit, index 1
    // for 32-bit. A test that reads without storing anything has to call this first if it needs
    // the key to exist.
    HKEY Key(REGSAM view = KEY_WOW64_64KEY)
    {
        if (!m_keys[view == KEY_WOW64_32KEY])
        {
            m_keys[view == KEY_WOW64_32KEY].reset(ScratchKey(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | view));
        }
        return m_keys[view == KEY_WOW64_32KEY].get();
    }
    // ASSERT_EQ returns from the function it stands in, which is why this one is void. A failure
    // here ends Put but not the test that called it.
    void Put(const wchar_t* name, DWORD type, const void* data, DWORD size, REGSAM view = KEY_WOW64_64KEY)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(Key(view), name, 0, type, static_cast<const BYTE*>(data), size));
    }
    // A protected value as a writer with the given payload bytes stores it.
    void PutProtected(const wchar_t* name, DWORD type, const Bytes& payload)
    {
        // The container takes 32 bytes more than its payload, so a four-byte DWORD is stored as 36
        // bytes.
        Bytes container(payload.size() + 32);
        ASSERT_EQ(ERROR_SUCCESS, Tessel::CObfuscatedRegKeyImpl::WrapValue(
                                     payload.data(), static_cast<DWORD>(payload.size()), type,
                                     container.data(), static_cast<DWORD>(container.size())));
        Put(name, REG_BINARY, container.data(), static_cast<DWORD>(container.size()));
    }
    LONG Read(const wchar_t* name, DWORD flags, DWORD* type, void* data, DWORD* length)
    {
        return ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), name, type, data, length,
                                       flags);
    }
    // The buffer starts zeroed, so a failed read that writes nothing gives an empty string. A
    // caller that expects a failure passes its code, or the check inside reports the mismatch.
    std::wstring ReadText(const wchar_t* name, DWORD flags, LONG expected = ERROR_SUCCESS)
    {
        wchar_t text[64] = {};
        DWORD bytes = sizeof(text);
        DWORD type = 0;
        EXPECT_EQ(expected, Read(name, flags, &type, text, &bytes)) << ovtest::Narrow(name);
        return text;
    }

private:
    Tessel::unique_hkey m_keys[2];
};

} // namespace

TEST_F(ProtectedRegTest, PlainValuesComeBackWithWideText)
{
    // Sizes are in bytes and include the terminators. L"abc" is four characters, so 8 bytes. The
    // multi-string is a, b, 0, c, 0 plus the literal's own 0: six characters, 12 bytes.
    Put(L"sz", REG_SZ, L"abc", 8);
    Put(L"expand", REG_EXPAND_SZ, L"%A%", 8);
    Put(L"multi", REG_MULTI_SZ, L"ab\0c\0", 12);
    const DWORD number = 0x01020304;
    Put(L"dw", REG_DWORD, &number, 4);

    wchar_t text[50] = {};
    DWORD bytes = 100;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"sz", 0, &type, text, &bytes));
    EXPECT_EQ(8u, bytes);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
    EXPECT_STREQ(L"abc", text);
    // With no buffer the call succeeds and only reports the size needed.
    bytes = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"sz", 0, &type, nullptr, &bytes));
    EXPECT_EQ(8u, bytes);
    // Six bytes hold the three letters but not the terminator, so the read fails and gives the
    // full 8 bytes for a retry.
    bytes = 6;
    EXPECT_EQ(ERROR_MORE_DATA, Read(L"sz", 0, &type, text, &bytes));
    EXPECT_EQ(8u, bytes);

    DWORD dw = 0;
    bytes = 4;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"dw", 0, &type, &dw, &bytes));
    EXPECT_EQ(number, dw);
    EXPECT_EQ(4u, bytes);

    // The filler makes sure that the terminator found below was written by the reader and is not
    // left over from a zeroed buffer.
    std::memset(text, 0x55, sizeof(text));
    bytes = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS, Read(L"expand", 0, &type, text, &bytes));
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), type);
    EXPECT_EQ(8u, bytes);
    EXPECT_STREQ(L"%A%", text) << "REG_EXPAND_SZ comes back in UTF-16, as REG_SZ does";

    std::memset(text, 0x55, sizeof(text));
    bytes = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS, Read(L"multi", 0, &type, text, &bytes));
    EXPECT_EQ(12u, bytes);
    // A string comparison would stop at the first zero and miss the second string.
    EXPECT_EQ(0, std::memcmp(L"ab\0c\0", text, 12));

    EXPECT_EQ(ERROR_FILE_NOT_FOUND, Read(L"missing", 0, &type, text, &bytes));
    // The length is both input and output, so it is set again before the next call.
    bytes = sizeof(text);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND,
              ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, L"Software\\OvTests\\no such key", L"sz", &type,
                                      text, &bytes, 0));
}

// Plain text is read as the registry holds it, in UTF-16: characters outside the ANSI code page (1252 under
// the test locale) come back intact, not as '?'.
TEST_F(ProtectedRegTest, PlainTextBeyondTheAnsiCodePageComesBackWhole)
{
    // The two Chinese characters have no place in code page 1252, while é has one. The path has
    // nine characters, so with its terminator it takes 20 bytes.
    const std::wstring path = L"C:\\\u4e2d\u6587\\\u00e9t\u00e9";
    const DWORD pathBytes = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    Put(L"sz", REG_SZ, path.c_str(), pathBytes);
    Put(L"expand", REG_EXPAND_SZ, path.c_str(), pathBytes);
    // The literal adds the last zero itself, so sizeof gives the whole list: six characters, 12
    // bytes.
    const wchar_t multi[] = L"\u4e2d\0\u00e9b\0";
    Put(L"multi", REG_MULTI_SZ, multi, sizeof(multi));
    // Stored without its terminator: the text ends where the data does.
    Put(L"bare", REG_SZ, L"\u6587\u00e9", 4);

    for (const wchar_t* name : {L"sz", L"expand"})
    {
        wchar_t text[64] = {};
        DWORD bytes = sizeof(text);
        DWORD type = 0;
        ASSERT_EQ(ERROR_SUCCESS, Read(name, 0, &type, text, &bytes)) << ovtest::Narrow(name);
        EXPECT_EQ(path, std::wstring(text)) << ovtest::Narrow(name);
        EXPECT_EQ(pathBytes, bytes) << ovtest::Narrow(name);
        bytes = 0;
        EXPECT_EQ(ERROR_SUCCESS, Read(name, 0, &type, nullptr, &bytes));
        EXPECT_EQ(pathBytes, bytes);
        // Eight bytes are too few for the 20 needed, and the reader must report the full size, not
        // the part that fits.
        wchar_t small[4] = {};
        bytes = sizeof(small);
        EXPECT_EQ(ERROR_MORE_DATA, Read(name, 0, &type, small, &bytes));
        EXPECT_EQ(pathBytes, bytes);
    }
    wchar_t text[16];
    std::memset(text, 0x55, sizeof(text));
    DWORD bytes = sizeof(text);
    DWORD type = 0;
    ASSERT_EQ(ERROR_SUCCESS, Read(L"multi", 0, &type, text, &bytes));
    EXPECT_EQ(static_cast<DWORD>(REG_MULTI_SZ), type);
    EXPECT_EQ(sizeof(multi), bytes);
    EXPECT_EQ(0, std::memcmp(multi, text, sizeof(multi)));
    EXPECT_EQ(L"\u6587\u00e9", ReadText(L"bare", 0));
    bytes = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"bare", 0, &type, nullptr, &bytes));
    // Four bytes are stored, but the size reported is 6, because it includes the terminator that
    // the reader adds.
    EXPECT_EQ(6u, bytes);
}

// Another writer changes the value's type between the reader's two reads: the read must fail, never
// answer success with an empty text (a length equal to the buffer and nothing in it).
TEST_F(ProtectedRegTest, TypeChangedBetweenTheTwoReadsIsReportedAsAFailure)
{
    const DWORD number = 7;
    Put(L"flip", REG_SZ, L"abc", 8);
    std::atomic<bool> stop{false};
    // The handle is fetched before the thread starts, so the writer never calls into the fixture.
    HKEY key = Key();
    std::thread writer(
        [&]
        {
            // Even rounds store the number and odd rounds store the text, so the value changes
            // both type and size on every write.
            for (int i = 0; !stop; ++i)
            {
                if (i % 2 == 0)
                {
                    ::RegSetValueExW(key, L"flip", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
                }
                else
                {
                    ::RegSetValueExW(key, L"flip", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"abc"), 8);
                }
            }
        });
    int changed = 0;
    for (int i = 0; i < 3000; ++i)
    {
        wchar_t text[50] = {};
        DWORD bytes = sizeof(text);
        DWORD type = 0;
        const LONG result = Read(L"flip", 0, &type, text, &bytes);
        // This is the one failure allowed here: the reader noticed that the value changed under
        // it. It is counted, and any other error ends the test.
        if (result == ERROR_INVALID_DATA)
        {
            ++changed;
            continue;
        }
        ASSERT_EQ(ERROR_SUCCESS, result) << i;
        // A successful read must match one of the two writes as a whole: REG_SZ with 8 bytes and
        // "abc", or REG_DWORD with 4 bytes and 7. A type from one write with a length or data from
        // the other fails.
        if (type == REG_SZ)
        {
            ASSERT_EQ(8u, bytes) << i;
            ASSERT_STREQ(L"abc", text) << i;
        }
        else
        {
            ASSERT_EQ(static_cast<DWORD>(REG_DWORD), type) << i;
            ASSERT_EQ(4u, bytes) << i;
            DWORD read = 0;
            std::memcpy(&read, text, 4);
            ASSERT_EQ(number, read) << i;
        }
    }
    // The flag has to be set before the join, or the writer would loop on and the join would not
    // return.
    stop = true;
    writer.join();
    // How often the change falls between the two reads depends on timing, so the count is printed
    // and not checked.
    std::printf("type changes caught between the two reads: %d of 3000\n", changed);
}

TEST_F(ProtectedRegTest, ProtectedValuesNeedTheFlagAndAValidContainer)
{
    (void)Key(); // creates the scratch key
    Tessel::CObfuscatedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Informational", 30));
    // These are the bytes of 30 in little-endian order, the same number as above but stored
    // without a container.
    Put(L"plain", REG_DWORD, "\x1e\0\0\0", 4);

    DWORD value = 0;
    DWORD bytes = 4;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"Informational", ProtectedReg::kProtected, &type, &value, &bytes));
    EXPECT_EQ(30u, value);
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);

    Bytes raw(64);
    bytes = static_cast<DWORD>(raw.size());
    // Without the flag the type is REG_BINARY and the size is 36: the 32 bytes added by the
    // container plus the four of the number.
    EXPECT_EQ(ERROR_SUCCESS, Read(L"Informational", 0, &type, raw.data(), &bytes));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), type);
    EXPECT_EQ(36u, bytes);
    EXPECT_EQ(0, std::memcmp("OVRG", raw.data(), 4)) << "without the flag the container comes back as stored";

    bytes = 4;
    // A plain value read with the flag is an error. The reader does not fall back to returning it
    // as it is.
    EXPECT_EQ(ERROR_INVALID_DATA, Read(L"plain", ProtectedReg::kProtected, &type, &value, &bytes));
    raw.resize(36);
    // One flipped bit in a container of the right size must be enough for the read to be refused.
    raw[20] ^= 0x01;
    Put(L"damaged", REG_BINARY, raw.data(), 36);
    bytes = 4;
    EXPECT_EQ(ERROR_INVALID_DATA, Read(L"damaged", ProtectedReg::kProtected, &type, &value, &bytes));
    // A buffer without a length is refused, since the reader could not tell how much fits.
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              Read(L"Informational", ProtectedReg::kProtected, nullptr, &value, nullptr));
    // With neither buffer nor length the call is valid and gives only the type. It is zeroed
    // first, so the value checked must come from this call.
    type = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"Informational", ProtectedReg::kProtected, &type, nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
}

TEST_F(ProtectedRegTest, ViewFlagsChooseTheRegistryView)
{
    // The same name holds a different number in each view, so the number read shows which view was
    // opened. With both flags set, the 32-bit view wins.
    const DWORD in32 = 32, in64 = 64;
    Put(L"which", REG_DWORD, &in32, 4, KEY_WOW64_32KEY);
    Put(L"which", REG_DWORD, &in64, 4, KEY_WOW64_64KEY);
    struct Case
    {
        DWORD flags;
        DWORD expected;
    };
    for (const Case& c : {Case{ProtectedReg::kView32, 32}, Case{ProtectedReg::kView64, 64},
                          Case{ProtectedReg::kView32 | ProtectedReg::kView64, 32}})
    {
        DWORD value = 0;
        DWORD bytes = 4;
        EXPECT_EQ(ERROR_SUCCESS, Read(L"which", c.flags, nullptr, &value, &bytes)) << c.flags;
        EXPECT_EQ(c.expected, value) << c.flags;
    }
}

TEST_F(ProtectedRegTest, NullSubKeyReadsUnderTheGivenRoot)
{
    Put(L"direct", REG_SZ, L"here", 10);
    wchar_t text[8] = {};
    DWORD bytes = sizeof(text);
    // Here the root is the scratch key itself. A null subkey and an empty one must both read the
    // value directly under it.
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(Key(), nullptr, L"direct", nullptr, text, &bytes, 0));
    EXPECT_STREQ(L"here", text);
    bytes = sizeof(text);
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::ReadValue(Key(), L"", L"direct", nullptr, text, &bytes, 0));
}

// Protected text is decoded from the ANSI code page (1252 under the test locale), the protected key class
// encodes UTF-8: an "é" written by one reads back differently through the other. Plain values are
// converted by the registry and read back intact.
TEST_F(ProtectedRegTest, ProtectedTextIsAnsiAndDiffersFromTheKeyClassBeyondAscii)
{
    // The expected texts below hold only for code page 1252, so the test stops at once under
    // another one.
    ASSERT_EQ(1252u, ::GetACP());
    // The payload bytes are stored as given, so the terminators have to be written out: one for
    // the string, two at the end of the list.
    PutProtected(L"ansi", REG_SZ, {'c', 'a', 'f', 0xE9, 0});
    PutProtected(L"ansi-multi", REG_MULTI_SZ, {0xE9, 0, 'b', 0, 0});
    Tessel::CObfuscatedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), KEY_ALL_ACCESS));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"utf8", L"caf\u00e9"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"ascii", L"cafe"));
    Put(L"plain", REG_SZ, L"caf\u00e9", 10);

    EXPECT_EQ(L"caf\u00e9", ReadText(L"ansi", ProtectedReg::kProtected));
    // The key class stores é as the UTF-8 bytes C3 A9. Read as code page 1252, these become two
    // characters, Ã and ©.
    EXPECT_EQ(L"caf\u00c3\u00a9", ReadText(L"utf8", ProtectedReg::kProtected));
    // ASCII characters have the same bytes in both encodings, so such text passes unchanged
    // between the two classes.
    EXPECT_EQ(L"cafe", ReadText(L"ascii", ProtectedReg::kProtected));
    EXPECT_EQ(L"caf\u00e9", ReadText(L"plain", 0));
    std::wstring viaKeyClass;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"utf8", viaKeyClass));
    EXPECT_EQ(L"caf\u00e9", viaKeyClass);

    wchar_t multi[8];
    DWORD bytes = sizeof(multi);
    EXPECT_EQ(ERROR_SUCCESS, Read(L"ansi-multi", ProtectedReg::kProtected, nullptr, multi, &bytes));
    // The five payload bytes become five wide characters, so the size reported is that of the
    // decoded text, 10 bytes, and not that of the stored payload.
    EXPECT_EQ(10u, bytes);
    EXPECT_EQ(0, std::memcmp(L"\u00e9\0b\0", multi, 10));
    bytes = 0;
    EXPECT_EQ(ERROR_SUCCESS, Read(L"ansi", ProtectedReg::kProtected, nullptr, nullptr, &bytes));
    EXPECT_EQ(10u, bytes);
    // Two characters, 4 bytes, can't hold the 10 bytes of the decoded text.
    wchar_t small[2];
    bytes = sizeof(small);
    EXPECT_EQ(ERROR_MORE_DATA, Read(L"ansi", ProtectedReg::kProtected, nullptr, small, &bytes));
    EXPECT_EQ(10u, bytes);
}

TEST(ProtectedRegConversions, SizesAndShortBuffers)
{
    DWORD size = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ProtectedReg::NarrowToWide(CP_THREAD_ACP, nullptr, nullptr, &size));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ProtectedReg::WideToNarrow(CP_THREAD_ACP, L"x", nullptr, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::WideToNarrow(CP_THREAD_ACP, L"caf\u00e9", nullptr, &size));
    // The string conversions count characters with the terminator: c, a, f, é and 0 make 5, as é
    // is a single byte in this code page.
    EXPECT_EQ(5u, size);
    char narrow[5];
    // There is room for the letters but not for the terminator. The failed call sets size to 5,
    // and the next call relies on that instead of setting it again.
    size = 4;
    EXPECT_EQ(ERROR_MORE_DATA, ProtectedReg::WideToNarrow(CP_THREAD_ACP, L"caf\u00e9", narrow, &size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::WideToNarrow(CP_THREAD_ACP, L"caf\u00e9", narrow, &size));
    EXPECT_STREQ("caf\xe9", narrow);
    wchar_t wide[5];
    // The count is 5 for a buffer of 10 bytes, so the wide side is measured in characters too.
    size = 5;
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::NarrowToWide(CP_THREAD_ACP, "caf\xe9", wide, &size));
    EXPECT_EQ(5u, size);
    EXPECT_STREQ(L"caf\u00e9", wide);

    EXPECT_EQ(ERROR_INVALID_PARAMETER, ProtectedReg::MultiStringToWide("a\0", nullptr, nullptr));
    size = 0;
    // Unlike the two conversions above, this one measures its output in bytes: six characters give
    // 12.
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::MultiStringToWide("ab\0c\0", nullptr, &size));
    EXPECT_EQ(12u, size);
    wchar_t multi[5];
    std::memset(multi, 0x55, sizeof(multi));
    size = sizeof(multi); // 10 bytes: both strings fit, the final terminator does not
    EXPECT_EQ(ERROR_MORE_DATA, ProtectedReg::MultiStringToWide("ab\0c\0", multi, &size));
    EXPECT_EQ(12u, size);
    // After the failure the whole buffer is zero, not half filled, so a caller that ignores the
    // error finds an empty list.
    EXPECT_EQ(0, std::memcmp(std::wstring(5, L'\0').data(), multi, sizeof(multi)));
    size = 0;
    // An empty list needs only its final terminator, so one wide character, 2 bytes, is reported.
    EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::MultiStringToWide("\0", nullptr, &size));
    EXPECT_EQ(2u, size);
}

TEST_F(ProtectedRegTest, CommonFilesFolderFromTheRegistryOrTheSystem)
{
    wchar_t common[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(
        ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, SHGFP_TYPE_CURRENT, common)));
    // Nothing has been stored in the scratch key yet, so the first two calls fall back to the
    // system's common files folder and add the platform subfolder.
    const wchar_t* path = ScratchKeyPath().c_str();
    wchar_t out[MAX_PATH];
    EXPECT_EQ(ERROR_SUCCESS,
              ProtectedReg::GetPlatformCommonFilesDirFrom(HKEY_LOCAL_MACHINE, path, out, MAX_PATH, true));
    EXPECT_EQ(std::wstring(common) + L"\\Orvane\\Platform\\", out);
    EXPECT_EQ(ERROR_SUCCESS,
              ProtectedReg::GetPlatformCommonFilesDirFrom(HKEY_LOCAL_MACHINE, path, out, MAX_PATH, false));
    EXPECT_EQ(std::wstring(common) + L"\\Orvane\\Platform", out);

    struct Case
    {
        const wchar_t* stored;
        bool trailing;
        const wchar_t* expected;
    };
    for (const Case& c : {Case{L"C:\\Suite\\Common\\", false, L"C:\\Suite\\Common"},
                          Case{L"C:\\Suite\\Common", true, L"C:\\Suite\\Common\\"},
                          Case{L"\"C:\\Quoted\\", true, L"C:\\Quoted\\"}})
    {
        // Each round overwrites the same value. The size counts two bytes per character and
        // includes the terminator.
        Put(L"CommonFiles Dir", REG_SZ, c.stored, static_cast<DWORD>((std::wcslen(c.stored) + 1) * 2));
        EXPECT_EQ(ERROR_SUCCESS, ProtectedReg::GetPlatformCommonFilesDirFrom(HKEY_LOCAL_MACHINE, path, out,
                                                                             MAX_PATH, c.trailing));
        EXPECT_STREQ(c.expected, out) << ovtest::Narrow(c.stored);
    }
    // The path left by the last case needs 11 characters with its terminator, and only 5 are
    // offered. The x shows that the function itself empties the buffer on failure, so no cut path
    // is left in it.
    out[0] = L'x';
    EXPECT_NE(ERROR_SUCCESS,
              ProtectedReg::GetPlatformCommonFilesDirFrom(HKEY_LOCAL_MACHINE, path, out, 5, true));
    EXPECT_EQ(L'\0', out[0]);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetPlatformCommonFilesDir(nullptr, MAX_PATH, true));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetPlatformCommonFilesDir(out, 0, true));
    EXPECT_EQ(ERROR_SUCCESS, GetPlatformCommonFilesDir(out, MAX_PATH, true));
    // The folder depends on the machine the test runs on, so only the requested trailing backslash
    // is checked.
    EXPECT_EQ(L'\\', out[std::wcslen(out) - 1]);
}
