// Registry access of the messaging client: keys created on write, protected values, the messaging
// installation's places and their bounds.
#include "Common/OvRegAPI.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/Utilities.h"
#include "core/ObfuscatedRegKey.h"

#include <gtest/gtest.h>

#include <memory>

using Messaging::Utilities::PmqRegistry;

namespace
{
// Relative to HKEY_LOCAL_MACHINE, the hive SetRaw writes to. Per-application values lie below it,
// under Cache and the application id.
const wchar_t kPmq[] = L"Software\\Orvane\\PMQ";

// The key sits in the machine hive, which outlives a test, so it is removed on both sides of each
// one: a value left by a run that broke off cannot be read as this test's own.
class Registry : public ovtest::ScratchTest
{
protected:
    void SetUp() override { ovtest::RemovePmqKey(); }
    void TearDown() override
    {
        ovtest::RemovePmqKey();
        ScratchTest::TearDown();
    }
    // Writes with the Win32 call and not with the client's own writer, so a test picks the type
    // and the exact byte count, even one that cuts off the terminator. The size is in bytes. A
    // failed ASSERT here returns from this helper, not from the test that called it.
    static void SetRaw(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, type, data, size), ERROR_SUCCESS);
    }
};
} // namespace

TEST_F(Registry, WriteCreatesAMissingKeyAndProtectedValuesReadBack)
{
    Kestro::OvRegAPI reg;
    // Two levels below the scratch key, so the write has to create a path and not just the last
    // key.
    const std::wstring sub = ScratchKeyPath() + L"\\deeper\\still";
    const DWORD value = 0x12345678;
    ASSERT_EQ(
        reg.RegWriteValue(HKEY_CURRENT_USER, sub.c_str(), L"plain", REG_DWORD, &value, sizeof(value), 0),
        ERROR_SUCCESS);
    ASSERT_EQ(reg.RegWriteValue(HKEY_CURRENT_USER, sub.c_str(), L"secret", REG_DWORD, &value, sizeof(value),
                                Kestro::OvRegAPI::kProtected),
              ERROR_SUCCESS);
    DWORD type = 0, read = 0, size = sizeof(read);
    EXPECT_EQ(reg.RegReadValue(HKEY_CURRENT_USER, sub.c_str(), L"plain", &type, &read, &size, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(read, value);
    // Both values hold 0x12345678, so a leftover from the plain read would hide a protected read
    // that wrote nothing.
    read = 0;
    EXPECT_EQ(reg.RegReadValue(HKEY_CURRENT_USER, sub.c_str(), L"secret", &type, &read, &size,
                               Kestro::OvRegAPI::kProtected),
              ERROR_SUCCESS);
    // The reader gets the original type back, although the registry itself holds the value as
    // REG_BINARY.
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(read, value);
    // The protected value is a container on disk, not the plain number.
    DWORD rawType = 0;
    DWORD rawSize = 0;
    ASSERT_EQ(
        ::RegGetValueW(HKEY_CURRENT_USER, sub.c_str(), L"secret", RRF_RT_ANY, &rawType, nullptr, &rawSize),
        ERROR_SUCCESS);
    EXPECT_EQ(rawType, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(rawSize, Tessel::CObfuscatedRegKeyImpl::kHeaderSize + sizeof(DWORD));
    // Reading a missing key gives the open error.
    EXPECT_EQ(reg.RegReadValue(HKEY_CURRENT_USER, (ScratchKeyPath() + L"\\none").c_str(), L"x", &type, &read,
                               &size, 0),
              ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, InstallDirIsReadWithinItsBytesEvenWithoutATerminator)
{
    // The preset shows that a failed read empties the caller's text, unlike GetLastSync, which
    // leaves it alone.
    std::wstring dir = L"kept";
    EXPECT_FALSE(Messaging::Utilities::GetPmqInstallDir(dir));
    EXPECT_EQ(dir, L"");
    // Stored without its terminator: the read ends at the value's last byte.
    const wchar_t text[] = L"C:\\PMQ";
    // Six characters are 12 bytes; the array's seventh, its terminator, is left out.
    SetRaw(kPmq, L"Install Dir", REG_SZ, text, 6 * sizeof(wchar_t));
    EXPECT_TRUE(Messaging::Utilities::GetPmqInstallDir(dir));
    EXPECT_EQ(dir, L"C:\\PMQ");
    PmqRegistry registry(std::make_shared<Kestro::OvRegAPI>());
    EXPECT_EQ(registry.GetInstallDir(), L"C:\\PMQ");
    // Two bytes hold just the terminator: the value exists, but an empty directory counts as a
    // failure.
    SetRaw(kPmq, L"Install Dir", REG_SZ, L"", sizeof(wchar_t));
    EXPECT_FALSE(Messaging::Utilities::GetPmqInstallDir(dir));
    EXPECT_EQ(dir, L"");
}

TEST_F(Registry, LastSyncPerApplicationAndItsRefusals)
{
    PmqRegistry registry(std::make_shared<Kestro::OvRegAPI>());
    std::wstring sync = L"0";
    // A missing value still returns 0, so the caller learns of it by the preset that did not
    // change.
    EXPECT_EQ(registry.GetLastSync(L"app-1", sync), 0);
    EXPECT_EQ(sync, L"0"); // missing: the caller's preset stays
    EXPECT_EQ(registry.UpdateLastSync(L"app-1", L""), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(registry.UpdateLastSync(L"", L"5"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(registry.UpdateLastSync(L"app-1", L"1700000000"), ERROR_SUCCESS);
    EXPECT_EQ(registry.GetLastSync(L"app-1", sync), 0);
    EXPECT_EQ(sync, L"1700000000");
    // An application id names one key: a path in it would reach other keys.
    EXPECT_EQ(registry.UpdateLastSync(L"..\\..\\Elsewhere", L"1"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(registry.GetLastSync(L"app\\1", sync), ERROR_INVALID_PARAMETER);
    // The open has to fail, which shows that the refused update left no such key behind. A failed
    // open yields no handle, so there is nothing to close.
    HKEY probe = nullptr;
    EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Orvane\\PMQ\\Elsewhere", 0, KEY_READ, &probe),
              ERROR_SUCCESS);
    // 130 characters and the terminator do not fit in the 260-byte read: unreadable, preset kept.
    const std::wstring tooLong(130, L'9');
    // 131 characters of two bytes are 262 bytes, two more than the read takes.
    SetRaw(L"Software\\Orvane\\PMQ\\Cache\\app-2", L"lastsync", REG_SZ, tooLong.c_str(),
           static_cast<DWORD>((tooLong.size() + 1) * sizeof(wchar_t)));
    sync = L"0";
    EXPECT_EQ(registry.GetLastSync(L"app-2", sync), 0);
    EXPECT_EQ(sync, L"0");
}

TEST_F(Registry, VersionDefaultsAndStaysWithinWhatWasRead)
{
    PmqRegistry registry(std::make_shared<Kestro::OvRegAPI>());
    EXPECT_EQ(registry.GetPMQVersion(), L"0.0");
    SetRaw(kPmq, L"Version", REG_SZ, L"3.2", 4 * sizeof(wchar_t));
    EXPECT_EQ(registry.GetPMQVersion(), L"3.2");
    // Stored without a terminator: the text ends with the value's bytes, nothing beyond them is taken.
    const std::wstring full(129, L'7');
    // 129 characters of two bytes are 258, so the stored value lacks the terminator that c_str()
    // has.
    SetRaw(kPmq, L"Version", REG_SZ, full.c_str(), 258);
    EXPECT_EQ(registry.GetPMQVersion(), full);
    const std::wstring tooLong(131, L'7');
    // 262 bytes exceed the read, and the result is the default, not a shortened version.
    SetRaw(kPmq, L"Version", REG_SZ, tooLong.c_str(), 262);
    EXPECT_EQ(registry.GetPMQVersion(), L"0.0");
}

TEST_F(Registry, ValuesOfAnotherTypeCountAsMissing)
{
    PmqRegistry registry(std::make_shared<Kestro::OvRegAPI>());
    const DWORD number = 0x00390031; // the bytes of the text "19"
    const wchar_t expandable[] = L"%TEMP%";
    // Sizes are in bytes. "C:\PMQ" takes 7 characters with its terminator and 8 as a multi-string,
    // whose list ends with a further null.
    struct Case
    {
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {REG_DWORD, &number, sizeof(number)},
        {REG_BINARY, L"C:\\PMQ", 7 * sizeof(wchar_t)},
        {REG_EXPAND_SZ, expandable, sizeof(expandable)},
        {REG_MULTI_SZ, L"C:\\PMQ\0", 8 * sizeof(wchar_t)},
    };
    // Each row is stored under three values, as each reader reports a missing one in its own way:
    // an empty directory, the kept preset, and "0.0".
    for (const Case& c : cases)
    {
        SetRaw(kPmq, L"Install Dir", c.type, c.data, c.size);
        std::wstring dir = L"kept";
        EXPECT_FALSE(Messaging::Utilities::GetPmqInstallDir(dir)) << c.type;
        EXPECT_EQ(dir, L"") << c.type;
        EXPECT_EQ(registry.GetInstallDir(), L"") << c.type;

        SetRaw(L"Software\\Orvane\\PMQ\\Cache\\app-3", L"lastsync", c.type, c.data, c.size);
        std::wstring sync = L"0";
        EXPECT_EQ(registry.GetLastSync(L"app-3", sync), 0);
        EXPECT_EQ(sync, L"0") << c.type; // missing: the caller's preset stays

        SetRaw(kPmq, L"Version", c.type, c.data, c.size);
        EXPECT_EQ(registry.GetPMQVersion(), L"0.0") << c.type;
    }
}
