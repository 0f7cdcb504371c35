// Registry key class: slot order, typed values in both views, key management, deletion and access grants.
#include "core/AdvapiLoader.h"
#include "core/RegKey.h"
#include "core/UniqueHandle.h"

#include "LogRecorder.h"
#include "TestSupport.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <string>
#include <vector>

using Tessel::CRegKey;
using Tessel::internal::CRegKeyImpl;

namespace
{

// Index of a virtual function in its class's table, from the Itanium C++ ABI member-pointer encoding
// (1 + byte offset of the slot). The GCC destructor takes slots 0 and 1.
template <typename M> long Slot(M member)
{
    static_assert(sizeof(M) == 2 * sizeof(void*), "Itanium member pointer expected");
    // The first of the two words holds the slot and the second adjusts `this`, so copying one word
    // is enough. With 8-byte pointers, 17 gives slot (17 - 1) / 8 = 2.
    ptrdiff_t raw = 0;
    std::memcpy(&raw, &member, sizeof(raw));
    if ((raw & 1) == 0)
    {
        return -1; // not virtual
    }
    return static_cast<long>((raw - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

// Raw look at a value, bypassing the class under test.
struct RawValue
{
    // Result of the last registry call made. Type and bytes mean something only when this is
    // ERROR_SUCCESS.
    LONG status = 0;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// With `view` 0 the open uses the process's own view. That finds what OpenScratch writes by
// default, in the 64-bit view, because a 64-bit process starts there.
RawValue ReadRaw(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view = 0)
{
    RawValue out;
    Tessel::unique_hkey key;
    // A missing key and a missing value both end as ERROR_FILE_NOT_FOUND, so callers can test for
    // absence without caring which it was.
    out.status = ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put());
    if (out.status != ERROR_SUCCESS)
    {
        return out;
    }
    DWORD size = 0;
    out.status = ::RegQueryValueExW(key.get(), name, nullptr, &out.type, nullptr, &size);
    if (out.status == ERROR_SUCCESS)
    {
        out.bytes.resize(size);
        out.status = ::RegQueryValueExW(key.get(), name, nullptr, &out.type, out.bytes.data(), &size);
        // Trims the buffer to the size that the second call returned.
        out.bytes.resize(size);
    }
    return out;
}

// Type and byte count go in as given, with no check that they suit each other, which lets tests
// store malformed values.
void WriteRaw(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size)
{
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size));
}

bool KeyExists(HKEY root, const std::wstring& path, REGSAM view)
{
    Tessel::unique_hkey key;
    // This really asks whether the key can be opened for reading: one that denies access counts as
    // absent too.
    return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

// Any cheap query on the handle fails once it is closed. Windows may reuse handle values, so ask
// before opening something else that could receive the same one.
bool HandleIsOpen(HKEY key)
{
    DWORD subKeys = 0;
    return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Denies everything to everyone on `path` (an empty DACL): such a key cannot be opened for writing.
void LockKey(HKEY root, const std::wstring& path)
{
    Tessel::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, key.put()));
    SECURITY_DESCRIPTOR sd;
    // The ACL structure is just the header, so a list of this size has no room for entries.
    // Present but empty means nobody is granted anything, while a null DACL means no restriction
    // at all.
    ACL acl;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::InitializeAcl(&acl, sizeof(acl), ACL_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE);
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &sd));
}

// Gives `path` a null DACL again so that tear-down can remove it.
void UnlockKey(HKEY root, const std::wstring& path)
{
    Tessel::unique_hkey key;
    // This open works even under the empty DACL because Windows grants an object's owner WRITE_DAC
    // implicitly. A failure is passed over, since a key that is already gone needs no unlocking.
    if (::RegOpenKeyExW(root, path.c_str(), 0, WRITE_DAC, key.put()) != ERROR_SUCCESS)
    {
        return;
    }
    SECURITY_DESCRIPTOR sd;
    ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    ::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, &sd);
}

// True when the key's DACL has an inheritable allow entry for Everyone with full rights.
bool EveryoneHasFullAccess(HKEY root, const std::wstring& path)
{
    Tessel::unique_hkey key;
    // A key that cannot be opened gives false, the same answer as one without the entry.
    if (::RegOpenKeyExW(root, path.c_str(), 0, READ_CONTROL, key.put()) != ERROR_SUCCESS)
    {
        return false;
    }
    // The first call has no buffer and is expected to fail; it is made for the size it stores.
    DWORD size = 0;
    ::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> sd(size);
    if (::RegGetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd.data(), &size) != ERROR_SUCCESS)
    {
        return false;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A null DACL also gives false: it has no entries, and an entry is what is being looked for.
    if (!::GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted) || !present || dacl == nullptr)
    {
        return false;
    }
    // S-1-1-0 is the well-known SID of Everyone. The converted SID is allocated by the system and
    // must be released with LocalFree after the loop.
    PSID everyone = nullptr;
    ::ConvertStringSidToSidW(L"S-1-1-0", &everyone);
    bool found = false;
    for (DWORD i = 0; i < dacl->AceCount && !found; ++i)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        // Other entry types are skipped because the cast assumes the layout of an allow entry.
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&ace)) ||
            ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
        {
            continue;
        }
        // Full rights may be stored as the generic bit or as the registry rights it maps to.
        // KEY_ALL_ACCESS consists of several bits, so the masked value must equal it; a nonzero
        // test would accept partial rights.
        const bool full = (ace->Mask & GENERIC_ALL) != 0 || (ace->Mask & KEY_ALL_ACCESS) == KEY_ALL_ACCESS;
        const bool inherits = (ace->Header.AceFlags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE)) ==
                              (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
        // SidStart is the first word of a SID stored inside the entry itself, so its address
        // serves as the SID pointer.
        found = full && inherits && ::EqualSid(&ace->SidStart, everyone);
    }
    ::LocalFree(everyone);
    return found;
}

class RegKeyTest : public ovtest::ScratchTest
{
protected:
    // The scratch key under HKLM in the given view, held by a fresh implementation.
    std::shared_ptr<CRegKeyImpl> OpenScratch(REGSAM view = KEY_WOW64_64KEY)
    {
        auto impl = std::make_shared<CRegKeyImpl>();
        ::RegCloseKey(ScratchKey(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | view));
        // Opens the key that the ScratchKey call has just provided. The handle from that call is
        // closed at once, so the implementation holds the one handle that a test has to think
        // about.
        EXPECT_EQ(ERROR_SUCCESS,
                  impl->Open(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), KEY_ALL_ACCESS | view));
        return impl;
    }
    // `name` may hold several levels, such as a\\b\\c.
    std::wstring Sub(const wchar_t* name) { return ScratchKeyPath() + L"\\" + name; }
};

} // namespace

TEST(RegKeySlots, ImplementationAndFrontKeepTheirSlotOrder)
{
    // The position in this list is the expected slot minus 2, so the order of the entries is the
    // check itself. QueryValue at index 0 belongs in slot 2 and GetDeleteOnClose at index 30 in
    // slot 32.
    const std::vector<std::pair<const char*, long>> impl = {
        {"QueryValue", Slot(&CRegKeyImpl::QueryValue)},
        {"SetValue", Slot(&CRegKeyImpl::SetValue)},
        {"SetGUIDValue", Slot(&CRegKeyImpl::SetGUIDValue)},
        {"SetBinaryValue", Slot(&CRegKeyImpl::SetBinaryValue)},
        {"SetDWORDValue", Slot(&CRegKeyImpl::SetDWORDValue)},
        {"SetQWORDValue", Slot(&CRegKeyImpl::SetQWORDValue)},
        {"SetStringValue", Slot(&CRegKeyImpl::SetStringValue)},
        {"SetMultiStringValue", Slot(&CRegKeyImpl::SetMultiStringValue)},
        {"QueryGUIDValue", Slot(&CRegKeyImpl::QueryGUIDValue)},
        {"QueryBinaryValue", Slot(&CRegKeyImpl::QueryBinaryValue)},
        {"QueryDWORDValue", Slot(&CRegKeyImpl::QueryDWORDValue)},
        {"QueryQWORDValue", Slot(&CRegKeyImpl::QueryQWORDValue)},
        {"QueryStringValueStd", Slot(&CRegKeyImpl::QueryStringValueStd)},
        {"QueryStringValue", Slot(&CRegKeyImpl::QueryStringValue)},
        {"QueryMultiStringValue", Slot(&CRegKeyImpl::QueryMultiStringValue)},
        {"GetKeySecurity", Slot(&CRegKeyImpl::GetKeySecurity)},
        {"SetKeySecurity", Slot(&CRegKeyImpl::SetKeySecurity)},
        {"Create", Slot(&CRegKeyImpl::Create)},
        {"Open", Slot(&CRegKeyImpl::Open)},
        {"Close", Slot(&CRegKeyImpl::Close)},
        {"Flush", Slot(&CRegKeyImpl::Flush)},
        {"Detach", Slot(&CRegKeyImpl::Detach)},
        {"Attach", Slot(&CRegKeyImpl::Attach)},
        {"EnumKey", Slot(&CRegKeyImpl::EnumKey)},
        {"NotifyChangeKeyValue", Slot(&CRegKeyImpl::NotifyChangeKeyValue)},
        {"DeleteSubKey", Slot(&CRegKeyImpl::DeleteSubKey)},
        {"RecurseDeleteKey", Slot(&CRegKeyImpl::RecurseDeleteKey)},
        {"DeleteValue", Slot(&CRegKeyImpl::DeleteValue)},
        {"GrantEveryoneFullAccess", Slot(&CRegKeyImpl::GrantEveryoneFullAccess)},
        {"SetDeleteOnClose", Slot(&CRegKeyImpl::SetDeleteOnClose)},
        {"GetDeleteOnClose", Slot(&CRegKeyImpl::GetDeleteOnClose)},
    };
    // A virtual method inserted in the middle moves those behind it, so the first name reported
    // shows where the order changed.
    for (size_t i = 0; i < impl.size(); ++i)
    {
        EXPECT_EQ(static_cast<long>(i + 2), impl[i].second) << impl[i].first;
    }
    // The front has no Close, Detach or Attach among its virtual functions, so the two tables part
    // after Open: Flush is slot 21 here and 22 in the implementation.
    const std::vector<std::pair<const char*, long>> front = {
        {"QueryValue", Slot(&CRegKey::QueryValue)},
        {"SetValue", Slot(&CRegKey::SetValue)},
        {"SetGUIDValue", Slot(&CRegKey::SetGUIDValue)},
        {"SetBinaryValue", Slot(&CRegKey::SetBinaryValue)},
        {"SetDWORDValue", Slot(&CRegKey::SetDWORDValue)},
        {"SetQWORDValue", Slot(&CRegKey::SetQWORDValue)},
        {"SetStringValue", Slot(&CRegKey::SetStringValue)},
        {"SetMultiStringValue", Slot(&CRegKey::SetMultiStringValue)},
        {"QueryGUIDValue", Slot(&CRegKey::QueryGUIDValue)},
        {"QueryBinaryValue", Slot(&CRegKey::QueryBinaryValue)},
        {"QueryDWORDValue", Slot(&CRegKey::QueryDWORDValue)},
        {"QueryQWORDValue", Slot(&CRegKey::QueryQWORDValue)},
        {"QueryStringValueStd", Slot(&CRegKey::QueryStringValueStd)},
        {"QueryStringValue", Slot(&CRegKey::QueryStringValue)},
        {"QueryMultiStringValue", Slot(&CRegKey::QueryMultiStringValue)},
        {"GetKeySecurity", Slot(&CRegKey::GetKeySecurity)},
        {"SetKeySecurity", Slot(&CRegKey::SetKeySecurity)},
        {"Create", Slot(&CRegKey::Create)},
        {"Open", Slot(&CRegKey::Open)},
        {"Flush", Slot(&CRegKey::Flush)},
        {"EnumKey", Slot(&CRegKey::EnumKey)},
        {"NotifyChangeKeyValue", Slot(&CRegKey::NotifyChangeKeyValue)},
        {"DeleteSubKey", Slot(&CRegKey::DeleteSubKey)},
        {"RecurseDeleteKey", Slot(&CRegKey::RecurseDeleteKey)},
        {"DeleteValue", Slot(&CRegKey::DeleteValue)},
        {"GrantEveryoneFullAccess", Slot(&CRegKey::GrantEveryoneFullAccess)},
    };
    for (size_t i = 0; i < front.size(); ++i)
    {
        EXPECT_EQ(static_cast<long>(i + 2), front[i].second) << front[i].first;
    }
    // Closing through the front is not virtual and takes up no slot.
    EXPECT_EQ(-1, Slot(&CRegKey::CloseHandle));
}

class RegKeyViewTest : public RegKeyTest, public ::testing::WithParamInterface<REGSAM>
{
};

// Every typed write reads back through its typed read, lands in the chosen view only, with the stored
// type and size the registry API gives it.
TEST_P(RegKeyViewTest, TypedValuesRoundTripInTheChosenView)
{
    const REGSAM view = GetParam();
    const REGSAM other = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    CRegKey key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              key.Create(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS | view, nullptr, &disposition));
    // A newly created key starts without values, so whatever is found below was written by this
    // test.
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);

    const GUID guid = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    const BYTE blob[] = {0, 1, 2, 0xfe, 0xff};
    ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"dw", 0xdeadbeef));
    ASSERT_EQ(ERROR_SUCCESS, key.SetQWORDValue(L"qw", 0x0123456789abcdefULL));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"sz", L"text"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetStringValue(L"expand", L"%TEMP%\\x", REG_EXPAND_SZ));
    // a, 0, b, c, 0 and the literal's own terminator make 6 characters, or 12 bytes.
    ASSERT_EQ(ERROR_SUCCESS, key.SetMultiStringValue(L"multi", L"a\0bc\0"));
    ASSERT_EQ(ERROR_SUCCESS, key.SetBinaryValue(L"bin", blob, sizeof(blob)));
    ASSERT_EQ(ERROR_SUCCESS, key.SetGUIDValue(L"guid", guid));

    struct Expect
    {
        const wchar_t* name;
        DWORD type;
        DWORD size;
    };
    // String sizes count the terminator at two bytes a character: "text" is 5 * 2 = 10, and the
    // expandable text is 9 * 2 = 18. A GUID is stored as braced text of 38 characters, so 39 * 2 =
    // 78.
    for (const Expect& e :
         {Expect{L"dw", REG_DWORD, 4}, Expect{L"qw", REG_QWORD, 8}, Expect{L"sz", REG_SZ, 10},
          Expect{L"expand", REG_EXPAND_SZ, 18}, Expect{L"multi", REG_MULTI_SZ, 12},
          Expect{L"bin", REG_BINARY, 5}, Expect{L"guid", REG_SZ, 78}})
    {
        const RawValue raw = ReadRaw(HKEY_LOCAL_MACHINE, ScratchKeyPath(), e.name, view);
        EXPECT_EQ(ERROR_SUCCESS, raw.status) << ovtest::Narrow(e.name);
        EXPECT_EQ(e.type, raw.type) << ovtest::Narrow(e.name);
        EXPECT_EQ(e.size, raw.bytes.size()) << ovtest::Narrow(e.name);
        // The scratch key may not exist in the other view at all; ReadRaw reports that with the
        // same status as a missing value.
        EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(HKEY_LOCAL_MACHINE, ScratchKeyPath(), e.name, other).status)
            << ovtest::Narrow(e.name) << " leaked into the other view";
    }

    DWORD dw = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryDWORDValue(L"dw", dw));
    EXPECT_EQ(0xdeadbeefu, dw);
    ULONGLONG qw = 0;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryQWORDValue(L"qw", qw));
    EXPECT_EQ(0x0123456789abcdefULL, qw);
    std::wstring text;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"sz", text));
    EXPECT_EQ(L"text", text);
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"expand", text));
    EXPECT_EQ(L"%TEMP%\\x", text);
    wchar_t multi[16] = {};
    // On entry the count is the buffer's capacity in characters; on return it is the length with
    // both terminators.
    DWORD chars = 16;
    EXPECT_EQ(ERROR_SUCCESS, key.QueryMultiStringValue(L"multi", multi, &chars));
    EXPECT_EQ(6u, chars);
    EXPECT_EQ(0, std::memcmp(L"a\0bc\0", multi, 12));
    BYTE readBlob[8] = {};
    DWORD bytes = sizeof(readBlob);
    EXPECT_EQ(ERROR_SUCCESS, key.QueryBinaryValue(L"bin", readBlob, &bytes));
    EXPECT_EQ(sizeof(blob), bytes);
    EXPECT_EQ(0, std::memcmp(blob, readBlob, sizeof(blob)));
    GUID readGuid = {};
    EXPECT_EQ(ERROR_SUCCESS, key.QueryGUIDValue(L"guid", readGuid));
    EXPECT_TRUE(::IsEqualGUID(guid, readGuid));
    EXPECT_EQ(ERROR_SUCCESS, key.QueryStringValueStd(L"guid", text));
    // Reading the GUID as text shows its stored form: braces, hyphens and upper-case digits.
    EXPECT_EQ(L"{12345678-9ABC-DEF0-0123-456789ABCDEF}", text);
}

// Deletions use the view of the open: the same path in the other view survives.
TEST_P(RegKeyViewTest, RecurseDeleteRemovesTheTreeInTheOpenViewOnly)
{
    const REGSAM view = GetParam();
    const REGSAM other = view == KEY_WOW64_32KEY ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    // The same tree is built in both views, so a deletion that ignores the view would show up as a
    // loss in the other one.
    for (REGSAM v : {view, other})
    {
        Tessel::unique_hkey leaf;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(L"a\\b\\c").c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS | v, nullptr, leaf.put(), nullptr));
    }
    Tessel::unique_hkey sibling;
    // A second sub-key under a makes the recursion handle siblings. Deleting a key shifts the
    // indexes of those left, so plain counting upwards while deleting would skip one.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(L"a\\b2").c_str(), 0, nullptr, 0,
                                               KEY_ALL_ACCESS | view, nullptr, sibling.put(), nullptr));
    // Closed before the deletion, because Windows keeps a deleted key around until its last handle
    // is closed.
    sibling.reset();
    auto impl = OpenScratch(view);
    EXPECT_EQ(ERROR_SUCCESS, impl->RecurseDeleteKey(L"a"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a"), view));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a\\b\\c"), other));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, impl->RecurseDeleteKey(L"a"));

    auto otherImpl = OpenScratch(other);
    // DeleteSubKey accepts a path of several levels but removes only the last key on it; the
    // parent a\\b stays.
    EXPECT_EQ(ERROR_SUCCESS, otherImpl->DeleteSubKey(L"a\\b\\c"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a\\b\\c"), other));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a\\b"), other));
}

INSTANTIATE_TEST_SUITE_P(Views, RegKeyViewTest,
                         ::testing::Values(static_cast<REGSAM>(KEY_WOW64_32KEY),
                                           static_cast<REGSAM>(KEY_WOW64_64KEY)),
                         [](const auto& info)
                         { return info.param == KEY_WOW64_32KEY ? "View32" : "View64"; });

TEST_F(RegKeyTest, WritesStoreTheDocumentedSizesAndRefuseEmptyData)
{
    auto impl = OpenScratch();
    // An empty text is a valid value: its terminator alone is stored, which makes 2 bytes.
    EXPECT_EQ(ERROR_SUCCESS, impl->SetStringValue(L"empty", L""));
    EXPECT_EQ(2u, ReadRaw(HKEY_LOCAL_MACHINE, ScratchKeyPath(), L"empty").bytes.size());
    // Null text is refused as invalid data, while missing or empty raw data counts as an invalid
    // parameter. The reads at the end confirm that none of the refused calls left a value behind.
    EXPECT_EQ(ERROR_INVALID_DATA, impl->SetStringValue(L"null", nullptr));
    EXPECT_EQ(ERROR_INVALID_DATA, impl->SetMultiStringValue(L"null", nullptr));
    const BYTE one = 1;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, impl->SetBinaryValue(L"bin", &one, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, impl->SetValue(L"bin", REG_BINARY, nullptr, 1));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(HKEY_LOCAL_MACHINE, ScratchKeyPath(), L"null").status);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadRaw(HKEY_LOCAL_MACHINE, ScratchKeyPath(), L"bin").status);
}

TEST_F(RegKeyTest, TypedReadsRefuseOtherTypesAndMissingKeys)
{
    auto impl = OpenScratch();
    // 18 characters and a terminator make 38 bytes, far more than a DWORD. The wrong type must
    // still be reported as ERROR_INVALID_DATA and not as a buffer that is too small.
    WriteRaw(impl->GetHKEY(), L"sz", REG_SZ, L"a long enough text", 38);
    const DWORD big = 0x01020304;
    // A big-endian DWORD has the same 4 bytes in size, so the type is the one thing that can give
    // it away.
    WriteRaw(impl->GetHKEY(), L"be", REG_DWORD_BIG_ENDIAN, &big, 4);
    WriteRaw(impl->GetHKEY(), L"dw", REG_DWORD, &big, 4);
    DWORD dw = 7;
    ULONGLONG qw = 7;
    BYTE buffer[64];
    DWORD bytes = sizeof(buffer);
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryDWORDValue(L"sz", dw));
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryDWORDValue(L"be", dw));
    // Neither refusal wrote to the output; it still holds its initial value.
    EXPECT_EQ(7u, dw);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, impl->QueryDWORDValue(L"missing", dw));
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryQWORDValue(L"dw", qw));
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryBinaryValue(L"dw", buffer, &bytes));
    std::wstring text;
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryStringValueStd(L"dw", text));

    // An object that never opened anything. The raw query answers ERROR_INVALID_HANDLE, whereas
    // the typed and managing methods answer ERROR_INVALID_PARAMETER; callers can rely on that
    // difference.
    CRegKeyImpl none;
    // The count is both input and output, so it is set again before reuse.
    bytes = sizeof(buffer);
    DWORD type = 0;
    EXPECT_EQ(ERROR_INVALID_HANDLE, none.QueryValue(L"dw", &type, buffer, &bytes));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.QueryDWORDValue(L"dw", dw));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.QueryQWORDValue(L"dw", qw));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.QueryBinaryValue(L"dw", buffer, &bytes));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.QueryStringValueStd(L"sz", text));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.Flush());
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.DeleteValue(L"dw"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.DeleteSubKey(L"x"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.RecurseDeleteKey(L"x"));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, none.GrantEveryoneFullAccess(true));
    // This object does hold a key, so the refusal comes from the null name.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, impl->DeleteValue(nullptr));
}

TEST_F(RegKeyTest, StringReadsReportSizesAndRefuseBadlyTerminatedText)
{
    auto impl = OpenScratch();
    ASSERT_EQ(ERROR_SUCCESS, impl->SetStringValue(L"sz", L"hello"));
    const wchar_t noTerminator[] = {L'a', L'b', L'c', L'd'}; // the registry adds none when the next is not 0
    // 6 bytes cover a, b and c; the d that follows in memory is not a terminator.
    WriteRaw(impl->GetHKEY(), L"unterminated", REG_SZ, noTerminator, 6);
    // 5 bytes are not a whole number of two-byte characters.
    WriteRaw(impl->GetHKEY(), L"odd", REG_SZ, "a\0b\0\0", 5);
    WriteRaw(impl->GetHKEY(), L"zero", REG_SZ, L"", 0);

    wchar_t small[3] = {L'x', L'x', L'x'};
    DWORD chars = 3;
    // Three characters cannot hold the six needed. On this failure the count becomes 0 and not the
    // required size; the size comes from the call with a null buffer below.
    EXPECT_EQ(ERROR_MORE_DATA, impl->QueryStringValue(L"sz", small, &chars));
    EXPECT_EQ(0u, chars);
    chars = 0;
    EXPECT_EQ(ERROR_SUCCESS, impl->QueryStringValue(L"sz", nullptr, &chars));
    EXPECT_EQ(6u, chars);
    wchar_t buffer[16];
    chars = 16;
    EXPECT_EQ(ERROR_SUCCESS, impl->QueryStringValue(L"sz", buffer, &chars));
    EXPECT_EQ(6u, chars);
    EXPECT_STREQ(L"hello", buffer);

    for (const wchar_t* name : {L"unterminated", L"odd"})
    {
        chars = 16;
        EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryStringValue(name, buffer, &chars)) << ovtest::Narrow(name);
        EXPECT_EQ(0u, chars);
    }
    std::wstring text = L"old";
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryStringValueStd(L"unterminated", text));
    // A value of no bytes at all reads as an empty text and replaces the old content, in contrast
    // to text that lacks its terminator.
    EXPECT_EQ(ERROR_SUCCESS, impl->QueryStringValueStd(L"zero", text));
    EXPECT_EQ(L"", text);
    // The marker shows that the read writes a terminator even though the value has no data.
    buffer[0] = L'x';
    chars = 16;
    EXPECT_EQ(ERROR_SUCCESS, impl->QueryStringValue(L"zero", buffer, &chars));
    EXPECT_EQ(L'\0', buffer[0]);
}

TEST_F(RegKeyTest, MultiStringReadsCheckBufferAndTermination)
{
    auto impl = OpenScratch();
    ASSERT_EQ(ERROR_SUCCESS, impl->SetMultiStringValue(L"multi", L"one\0two\0"));
    // Eight bytes hold "one" and one zero; the second zero that ends the list is absent.
    WriteRaw(impl->GetHKEY(), L"single", REG_MULTI_SZ, L"one", 8); // one terminator only
    wchar_t buffer[32];
    // Room for one character gets a different error from room for 4, which is merely too little
    // for the 9 characters stored.
    DWORD chars = 1;
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, impl->QueryMultiStringValue(L"multi", buffer, &chars));
    chars = 32;
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryMultiStringValue(L"single", buffer, &chars));
    chars = 4;
    EXPECT_EQ(ERROR_MORE_DATA, impl->QueryMultiStringValue(L"multi", buffer, &chars));
    EXPECT_EQ(0u, chars);
    chars = 0;
    EXPECT_EQ(ERROR_SUCCESS, impl->QueryMultiStringValue(L"multi", nullptr, &chars));
    // o, n, e, 0, t, w, o, 0, 0: both closing zeros are counted.
    EXPECT_EQ(9u, chars);
    ASSERT_EQ(ERROR_SUCCESS, impl->SetStringValue(L"sz", L"one"));
    chars = 32;
    EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryMultiStringValue(L"sz", buffer, &chars));
}

TEST_F(RegKeyTest, GuidReadsNeedBracedText)
{
    auto impl = OpenScratch();
    ASSERT_EQ(ERROR_SUCCESS, impl->SetStringValue(L"bare", L"12345678-9ABC-DEF0-0123-456789ABCDEF"));
    ASSERT_EQ(ERROR_SUCCESS, impl->SetStringValue(L"junk", L"{not a guid}"));
    for (const wchar_t* name : {L"bare", L"junk"})
    {
        GUID guid;
        // The pattern shows that a failed parse clears the GUID to zeros. DWORD reads behave
        // differently and leave the caller's value in place.
        std::memset(&guid, 0xab, sizeof(guid));
        EXPECT_EQ(ERROR_INVALID_DATA, impl->QueryGUIDValue(name, guid)) << ovtest::Narrow(name);
        EXPECT_TRUE(::IsEqualGUID(GUID{}, guid)) << ovtest::Narrow(name);
    }
    GUID guid;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, impl->QueryGUIDValue(L"missing", guid));
}

TEST_F(RegKeyTest, OpeningAnotherKeyClosesTheFirstAndHonoursDeleteOnClose)
{
    auto impl = OpenScratch();
    CRegKeyImpl first;
    ASSERT_EQ(ERROR_SUCCESS, first.Create(impl->GetHKEY(), L"first", nullptr, 0, KEY_ALL_ACCESS));
    // The parent is the handle this object already holds, so the old key may be closed only after
    // the child has been opened from it.
    ASSERT_EQ(ERROR_SUCCESS, first.Create(first.GetHKEY(), L"child", nullptr, 0, KEY_ALL_ACCESS));
    // Moving back to the parent closes the child without deleting it, because the flag is still
    // off.
    ASSERT_EQ(ERROR_SUCCESS, first.Open(impl->GetHKEY(), L"first", KEY_ALL_ACCESS));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"first\\child"), 0));
    first.SetDeleteOnClose(true);
    EXPECT_TRUE(first.GetDeleteOnClose());
    // Switching to another key closes the held one, and with the flag set that removes the tree
    // below it. The flag belongs to the key just closed and starts off again for the new one, so
    // "second" is not deleted in its turn.
    ASSERT_EQ(ERROR_SUCCESS, first.Create(impl->GetHKEY(), L"second", nullptr, 0, KEY_ALL_ACCESS));
    EXPECT_FALSE(first.GetDeleteOnClose());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"first\\child"), 0));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"second"), 0));
}

TEST_F(RegKeyTest, FailedCreateKeepsTheHeldKeyAndReportsNoDisposition)
{
    auto impl = OpenScratch(KEY_WOW64_32KEY);
    const HKEY held = impl->GetHKEY();
    DWORD disposition = 77;
    // The null root makes the creation fail. The disposition is reset from 77 to 0, so a caller
    // cannot take an old value for a result.
    EXPECT_NE(ERROR_SUCCESS, impl->Create(nullptr, L"x", nullptr, 0, KEY_ALL_ACCESS, nullptr, &disposition));
    EXPECT_EQ(0u, disposition);
    // Handle and view bits stay as they were, and the write at the end shows that the kept handle
    // still works.
    EXPECT_EQ(held, impl->GetHKEY());
    EXPECT_EQ(static_cast<DWORD>(KEY_WOW64_32KEY), impl->GetViewBits());
    EXPECT_EQ(ERROR_SUCCESS, impl->SetDWORDValue(L"still", 1));
}

TEST_F(RegKeyTest, AttachClosesTheEarlierHandleAndDetachLeavesItOpen)
{
    // Two separate handles to one key, so closing one leaves the other open.
    HKEY a = ScratchKey(HKEY_LOCAL_MACHINE);
    HKEY b = ScratchKey(HKEY_LOCAL_MACHINE);
    {
        CRegKeyImpl impl;
        impl.Attach(a);
        // A bare handle does not tell which view it was opened in, so the view bits are 0 after
        // attaching.
        EXPECT_EQ(0u, impl.GetViewBits());
        impl.Attach(b);
        EXPECT_FALSE(HandleIsOpen(a)) << "the earlier handle leaked";
        EXPECT_EQ(b, impl.GetHKEY());
        // Attaching normally closes the held handle first; doing so here would close the very
        // handle being attached.
        impl.Attach(b); // the same handle again stays held
        EXPECT_TRUE(HandleIsOpen(b));
        // Detach hands ownership back to the caller. The destructor at the end of this scope must
        // then leave the handle alone, and the test closes it itself.
        EXPECT_EQ(b, impl.Detach());
        EXPECT_EQ(nullptr, impl.GetHKEY());
    }
    EXPECT_TRUE(HandleIsOpen(b));
    ::RegCloseKey(b);
}

TEST_F(RegKeyTest, FrontSharesItsImplementationAndClosesOnDestruction)
{
    auto impl = OpenScratch();
    {
        // The front shares this implementation instead of copying it, so Create through the front
        // also moves the key that `impl` holds.
        CRegKey front(impl);
        // The parent handle belongs to the object that is being switched, as it does in the next
        // line.
        ASSERT_EQ(ERROR_SUCCESS, front.Create(impl->GetHKEY(), L"temp", nullptr, 0, KEY_ALL_ACCESS));
        ASSERT_EQ(ERROR_SUCCESS, front.Create(front.GetHKEY(), L"inner", nullptr, 0, KEY_ALL_ACCESS));
        ASSERT_EQ(ERROR_SUCCESS, front.Open(HKEY_LOCAL_MACHINE, Sub(L"temp").c_str(), KEY_ALL_ACCESS));
        // Set on the implementation, but acted on when the front goes out of scope and closes the
        // shared key.
        impl->SetDeleteOnClose(true);
        EXPECT_EQ(impl->GetHKEY(), front.GetHKEY());
    }
    // The implementation outlives the front, yet its key is closed: destroying a front closes the
    // key even when others still share the implementation.
    EXPECT_EQ(nullptr, impl->GetHKEY());
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"temp\\inner"), 0));

    // A front built from null can still open a key.
    CRegKey empty(nullptr);
    EXPECT_EQ(ERROR_SUCCESS, empty.Open(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str(), KEY_READ));
    // Between detach and attach the test owns the handle; attaching gives it back to the front,
    // which closes it below.
    HKEY held = empty.DetachHandle();
    EXPECT_EQ(nullptr, empty.GetHKEY());
    empty.AttachHandle(held);
    EXPECT_EQ(held, empty.GetHKEY());
    EXPECT_EQ(ERROR_SUCCESS, empty.CloseHandle());
}

TEST_F(RegKeyTest, EnumAndNotifyWorkOnTheHeldKey)
{
    auto impl = OpenScratch();
    CRegKeyImpl child;
    ASSERT_EQ(ERROR_SUCCESS, child.Create(impl->GetHKEY(), L"kid", nullptr, 0, KEY_ALL_ACCESS));
    wchar_t name[32] = {};
    // The count is the capacity on entry and is overwritten with the name's length, so it is set
    // to 32 again before the second call.
    DWORD chars = 32;
    FILETIME written = {};
    EXPECT_EQ(ERROR_SUCCESS, impl->EnumKey(0, name, &chars, &written));
    EXPECT_STREQ(L"kid", name);
    chars = 32;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, impl->EnumKey(1, name, &chars));

    // Manual reset and initially unsignalled, so the zero wait below cannot use up a signal that
    // the later wait needs.
    Tessel::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Registered before the write, since a change made earlier would not be reported. The last
    // argument makes the call return at once and signal the event later.
    ASSERT_EQ(ERROR_SUCCESS,
              impl->NotifyChangeKeyValue(FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event.get(), 0));
    ASSERT_EQ(ERROR_SUCCESS, impl->SetDWORDValue(L"poke", 1));
    // The wait ends as soon as the event is signalled; 5 seconds is just the limit for a slow
    // system.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event.get(), 5000));
}

TEST_F(RegKeyTest, RecurseDeleteStopsAtASubKeyThatCannotBeOpened)
{
    auto impl = OpenScratch();
    Tessel::unique_hkey leaf;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(L"a\\locked\\c").c_str(), 0, nullptr,
                                               0, KEY_ALL_ACCESS, nullptr, leaf.put(), nullptr));
    // The handle to the leaf is closed before locking, so it cannot delay the later deletion.
    leaf.reset();
    LockKey(HKEY_LOCAL_MACHINE, Sub(L"a\\locked"));
    // The locked key sits in the middle of the tree, so the recursion cannot get to its child. The
    // error comes back to the caller and the top key is kept.
    EXPECT_EQ(ERROR_ACCESS_DENIED, impl->RecurseDeleteKey(L"a"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a"), 0));
    // Access must be restored before the second attempt, which then removes what the first one
    // left.
    UnlockKey(HKEY_LOCAL_MACHINE, Sub(L"a\\locked"));
    EXPECT_EQ(ERROR_SUCCESS, impl->RecurseDeleteKey(L"a"));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, Sub(L"a"), 0));
}

// The operation keeps its slot but grants nothing: an open key, flat or recursive, is refused with 5
// and neither it nor its sub-keys gain an entry for the world group.
TEST_F(RegKeyTest, GrantEveryoneFullAccessIsRefused)
{
    auto impl = OpenScratch();
    for (const wchar_t* path : {L"flat\\kid", L"deep\\kid\\grandkid"})
    {
        Tessel::unique_hkey key;
        // Creating a nested path also creates the keys in between, so this one call provides flat
        // as well as flat\\kid.
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, Sub(path).c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    }
    const struct
    {
        const wchar_t* path;
        bool recursive;
    } cases[] = {{L"flat", false}, {L"deep", true}};
    // Recording starts before the calls below, so that their messages are captured.
    ovtest::LogRecorder log;
    for (const auto& c : cases)
    {
        CRegKeyImpl key;
        ASSERT_EQ(ERROR_SUCCESS, key.Open(impl->GetHKEY(), c.path, KEY_ALL_ACCESS));
        EXPECT_EQ(ERROR_ACCESS_DENIED, key.GrantEveryoneFullAccess(c.recursive)) << ovtest::Narrow(c.path);
        // The same refusal is expected when the call goes through the front.
        CRegKey wrapper(std::make_shared<CRegKeyImpl>());
        ASSERT_EQ(ERROR_SUCCESS, wrapper.Open(impl->GetHKEY(), c.path, KEY_ALL_ACCESS));
        EXPECT_EQ(ERROR_ACCESS_DENIED, wrapper.GrantEveryoneFullAccess(c.recursive));
    }
    // Two cases, refused once directly and once through the front, give 2 * 2 = 4 entries.
    EXPECT_EQ(4u, log.Count(4, L"Refused to grant everyone full access"));
    // Sub-keys are checked too, since a recursive call or an inheritable entry would reach them.
    for (const wchar_t* path : {L"flat", L"flat\\kid", L"deep", L"deep\\kid", L"deep\\kid\\grandkid"})
    {
        EXPECT_FALSE(EveryoneHasFullAccess(HKEY_LOCAL_MACHINE, Sub(path))) << ovtest::Narrow(path);
    }
}

TEST(AdvapiLoader, BindsTheWholeTableOnlyWhenEnabled)
{
    Tessel::AdvapiLoader enabled(true);
    EXPECT_TRUE(enabled.Load());
    // Loading again after success must report success as well.
    EXPECT_TRUE(enabled.Load());
    EXPECT_NE(nullptr, enabled.pSetEntriesInAclW);
    EXPECT_NE(nullptr, enabled.pSetSecurityDescriptorControl);
    EXPECT_NE(nullptr, enabled.pQueryServiceStatusEx);

    // A disabled loader refuses to load and leaves its function pointers null, so code that uses
    // them has to check the result of Load first.
    Tessel::AdvapiLoader disabled(false);
    EXPECT_FALSE(disabled.Load());
    EXPECT_EQ(nullptr, disabled.pRegGetKeySecurity);

    Tessel::AdvapiLoader platform;
    EXPECT_TRUE(platform.IsEnabled()); // Wine reports the NT platform
}
