// Registry override and partner customization: a value comes from the highest-priority hive that has it.
#include "WardhallCommon/OvPartnerCustomizationCommon.h"
#include "WardhallCommon/OvRegistryOverride.h"
#include "core/ObfuscatedRegKey.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Keys opened with this flag are in the 64-bit registry view even from a 32-bit process, so the
// writing helpers and ReadDword meet at the same key.
const REGSAM kView64 = KEY_WOW64_64KEY;

// Creates missing parent keys on the way. A failed ASSERT here leaves only this helper: the test
// is marked as failed but its body runs on.
void WriteDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value)
{
    Tessel::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView64,
                                               nullptr, key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), name, 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

void WriteString(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text)
{
    Tessel::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kView64,
                                               nullptr, key.put(), nullptr));
    // The size is in bytes and includes the terminator: "short" is stored as (5 + 1) * 2 = 12
    // bytes.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

void DeleteValue(HKEY root, const std::wstring& path, const wchar_t* name)
{
    ::RegDeleteKeyValueW(root, path.c_str(), name);
}

// Reads a DWORD through the stack; -1 when no hive answers.
long long ReadDword(WardhallCommon::OvRegistryOverride& stack, const wchar_t* subKey, const wchar_t* name)
{
    // The key is opened anew on each call, so one stack can be read again after the registry has
    // changed. When no hive has the subkey, the open itself fails.
    if (FAILED(stack.OpenKey(subKey, KEY_READ | kView64)))
    {
        return -1;
    }
    DWORD value = 0;
    DWORD type = 0;
    DWORD length = sizeof(value);
    // The wide return type keeps -1 apart from every DWORD: a stored 0xFFFFFFFF comes back as
    // 4294967295.
    return SUCCEEDED(stack.ReadValue(name, &type, &value, &length, 0)) ? static_cast<long long>(value) : -1;
}

// Reduces the hives to path and priority in the order the stack holds them, so a comparison checks
// their order as well.
std::vector<std::pair<std::wstring, int32_t>> Hives(const WardhallCommon::OvRegistryOverride& stack)
{
    std::vector<std::pair<std::wstring, int32_t>> hives;
    for (const auto& hive : stack.GetHives())
    {
        hives.emplace_back(hive.path.Get(), hive.priority);
    }
    return hives;
}

// The product root lives under the scratch key in HKLM; the active-package values are the product's own
// and are put back afterwards.
class PartnerCustomization : public ovtest::ScratchTest
{
protected:
    // The root path is built from the scratch key's path, so that key comes first. The packages
    // are saved before a test can change them.
    void SetUp() override
    {
        ScratchKey(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS | kView64);
        m_root = ScratchKeyPath() + L"\\TLX";
        SavePackages();
    }
    // Runs even when an ASSERT ended the test body, so the product's own values are put back after
    // a failed test too.
    void TearDown() override
    {
        RestorePackages();
        ovtest::ScratchTest::TearDown();
    }

    const std::wstring& Root() const { return m_root; }

    // Sets both values on every call; a null removes that value. No package setting from an
    // earlier call or from the machine is left in play.
    void SetActivePackages(const wchar_t* ui, const wchar_t* any)
    {
        for (auto value : {std::make_pair(L"activeuipackages", ui), std::make_pair(L"activepackages", any)})
        {
            if (value.second != nullptr)
            {
                WriteString(HKEY_LOCAL_MACHINE, kPackages, value.first, value.second);
            }
            else
            {
                DeleteValue(HKEY_LOCAL_MACHINE, kPackages, value.first);
            }
        }
    }

private:
    static constexpr const wchar_t* kPackages = L"SOFTWARE\\Orvane\\TLX\\Packages";
    // What a package value held before the test; `present` tells an absent value from an empty
    // text.
    struct Saved
    {
        const wchar_t* name;
        bool present = false;
        std::wstring text;
    };

    void SavePackages()
    {
        for (auto& saved : m_saved)
        {
            wchar_t text[256] = {};
            // One character is held back from the size, so the zeroed buffer stays terminated
            // whatever is read: 510 of its 512 bytes are offered.
            DWORD bytes = sizeof(text) - sizeof(wchar_t);
            saved.present =
                ::RegGetValueW(HKEY_LOCAL_MACHINE, kPackages, saved.name,
                               RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, text, &bytes) == ERROR_SUCCESS;
            saved.text = text;
        }
    }
    void RestorePackages()
    {
        for (const auto& saved : m_saved)
        {
            if (saved.present)
            {
                WriteString(HKEY_LOCAL_MACHINE, kPackages, saved.name, saved.text);
            }
            else
            {
                // The value did not exist before the test, so putting things back means removing
                // it.
                DeleteValue(HKEY_LOCAL_MACHINE, kPackages, saved.name);
            }
        }
    }

    std::wstring m_root;
    Saved m_saved[2] = {{L"activeuipackages"}, {L"activepackages"}};
};

// Each hive stores its own priority as the value, except the base, which has priority 0 and stores
// 1. The number read therefore tells which hive answered.
TEST_F(PartnerCustomization, HighestPriorityPackageAnswers)
{
    SetActivePackages(nullptr, nullptr);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\Settings\\Alerts", L"AlertActionId", 1);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\Partner", L"priority", 10);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\Partner\\Settings\\Alerts", L"AlertActionId", 10);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\overrides\\Carrier", L"priority", 5);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\overrides\\Carrier\\Settings\\Alerts", L"AlertActionId", 5);

    WardhallCommon::OvPartnerCustomizationBase customization;
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    EXPECT_EQ(10, ReadDword(customization, L"Alerts", L"AlertActionId"));
    // GetLastHive names the hive that answered the latest read, so it has to be checked before the
    // next one.
    EXPECT_EQ(10, customization.GetLastHive().priority);

    // Taking away the winning value each time makes the answer fall from 10 to 5, then 1, then
    // nothing. The hives stay as Initialize found them; only the values go.
    DeleteValue(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\Partner\\Settings\\Alerts", L"AlertActionId");
    EXPECT_EQ(5, ReadDword(customization, L"Alerts", L"AlertActionId"));
    DeleteValue(HKEY_LOCAL_MACHINE, Root() + L"\\overrides\\Carrier\\Settings\\Alerts", L"AlertActionId");
    EXPECT_EQ(1, ReadDword(customization, L"Alerts", L"AlertActionId"));
    EXPECT_EQ(0, customization.GetLastHive().priority);
    DeleteValue(HKEY_LOCAL_MACHINE, Root() + L"\\Settings\\Alerts", L"AlertActionId");
    EXPECT_EQ(-1, ReadDword(customization, L"Alerts", L"AlertActionId"));
}

// The numbered settings keys store their own number, so the value read shows which package is
// active. The same object is initialised again after each change, because the active packages are
// picked up there.
TEST_F(PartnerCustomization, ActivePackageOverridesTheBaseButNotAHigherPlugin)
{
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\Settings\\Alerts", L"AlertActionId", 1);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\Settings4\\Alerts", L"AlertActionId", 4);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\Settings2\\Alerts", L"AlertActionId", 2);

    WardhallCommon::OvPartnerCustomizationBase customization;
    // A list of packages counts as none.
    SetActivePackages(L"2;3", nullptr);
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    // Settings2 exists, yet the base answers, so the list was not taken as package 2.
    EXPECT_EQ(1, ReadDword(customization, L"Alerts", L"AlertActionId"));

    SetActivePackages(nullptr, L"4");
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    EXPECT_EQ(4, ReadDword(customization, L"Alerts", L"AlertActionId"));
    // The active package's hive ranks at 1, just above the base at 0, so a plug-in with a higher
    // priority still wins.
    EXPECT_EQ(1, customization.GetLastHive().priority);

    // With both values set, the user interface package is preferred: 2 is read and not 4.
    SetActivePackages(L"2", L"4");
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    EXPECT_EQ(2, ReadDword(customization, L"Alerts", L"AlertActionId"));

    // Priority 3 beats the active package's 1, although package 2 is still set and has the value.
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\Partner", L"priority", 3);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\Partner\\Settings\\Alerts", L"AlertActionId", 30);
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    EXPECT_EQ(30, ReadDword(customization, L"Alerts", L"AlertActionId"));

    // A package number whose settings key is missing adds no hive.
    SetActivePackages(L"7", nullptr);
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    // The two are the base and the plug-in. The count also shows that a repeated Initialize
    // replaces the earlier hives instead of adding to them.
    EXPECT_EQ(2u, customization.GetHives().size());
}

// The names put a package without a priority ahead of a valid one in both folders, so a search
// that stopped at the first unusable package would lose B_Partner or D_Carrier.
TEST_F(PartnerCustomization, PackageWithoutPriorityIsSkippedAndLaterOnesAdded)
{
    SetActivePackages(nullptr, nullptr);
    // Writing a value below Settings creates the package key with settings but no priority value,
    // which is the case to be skipped.
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\A_NoPriority\\Settings", L"x", 1);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\plugins\\B_Partner", L"priority", 7);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\overrides\\C_NoPriority\\Settings", L"x", 1);
    WriteDword(HKEY_LOCAL_MACHINE, Root() + L"\\overrides\\D_Carrier", L"priority", 2);

    WardhallCommon::OvPartnerCustomizationBase customization;
    ASSERT_EQ(S_OK, customization.Initialize(Root().c_str()));
    const std::wstring root = Root();
    // The order is base, plug-ins, overrides and not by priority, as 7 stands before 2. B_Partner
    // and D_Carrier are listed though no Settings key was written for them, unlike an active
    // package, which needs its key.
    const std::vector<std::pair<std::wstring, int32_t>> expected = {
        {root + L"\\Settings\\", 0},
        {root + L"\\plugins\\B_Partner\\Settings\\", 7},
        {root + L"\\overrides\\D_Carrier\\Settings\\", 2},
    };
    EXPECT_EQ(expected, Hives(customization));

    // The same root written with its settings ending gives the same hives.
    WardhallCommon::OvPartnerCustomizationBase withEnding;
    ASSERT_EQ(S_OK, withEnding.Initialize((Root() + L"\\Settings\\").c_str()));
    EXPECT_EQ(expected, Hives(withEnding));
}

// A stack of two hives in the current user's registry, at priorities 0 and 9. Neither hive's key
// is written here: adding a hive succeeds before a test has put anything in it.
class RegistryOverride : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        ScratchKey();
        m_low = ScratchKeyPath() + L"\\Low";
        m_high = ScratchKeyPath() + L"\\High";
        // The last argument is the hive's flags; with 0 the hive would be left out of reads, as
        // HiveWithoutFlagsIsNotRead shows.
        ASSERT_EQ(S_OK, m_stack.AddHive(HKEY_CURRENT_USER, m_low.c_str(), 0, 1));
        ASSERT_EQ(S_OK, m_stack.AddHive(HKEY_CURRENT_USER, m_high.c_str(), 9, 1));
    }
    std::wstring m_low;
    std::wstring m_high;
    WardhallCommon::OvRegistryOverride m_stack;
};

TEST_F(RegistryOverride, ReadBeforeOpenIsAHandleError)
{
    DWORD value = 0;
    DWORD length = sizeof(value);
    EXPECT_EQ(E_HANDLE, m_stack.ReadValue(L"v", nullptr, &value, &length, 0));
    // No hive has this subkey, so the open fails and leaves the stack unopened: the read after it
    // reports a handle error again, not a missing value.
    EXPECT_EQ(E_FAIL, m_stack.OpenKey(L"Nowhere", KEY_READ));
    EXPECT_EQ(E_HANDLE, m_stack.ReadValue(L"v", nullptr, &value, &length, 0));
}

// Both hives hold the subkey with different values, so 9 proves that the higher one was opened for
// each spelling. If a form reached only the lower hive, 1 would come back.
TEST_F(RegistryOverride, SubKeyInAnyFormOpensTheSameKeys)
{
    WriteDword(HKEY_CURRENT_USER, m_low + L"\\A\\B", L"v", 1);
    WriteDword(HKEY_CURRENT_USER, m_high + L"\\A\\B", L"v", 9);
    for (const wchar_t* subKey : {L"A\\B", L"\\\\A\\\\B", L"A\\\\\\B\\", L"\\A\\B\\"})
    {
        EXPECT_EQ(9, ReadDword(m_stack, subKey, L"v")) << ovtest::Narrow(subKey);
    }
}

TEST_F(RegistryOverride, HiveWithoutFlagsIsNotRead)
{
    const std::wstring off = ScratchKeyPath() + L"\\Off";
    // At priority 50 this hive would win over the other two if it were asked, so only its zero
    // flags can explain the answer 1.
    ASSERT_EQ(S_OK, m_stack.AddHive(HKEY_CURRENT_USER, off.c_str(), 50, 0));
    WriteDword(HKEY_CURRENT_USER, off + L"\\K", L"v", 50);
    WriteDword(HKEY_CURRENT_USER, m_low + L"\\K", L"v", 1);
    EXPECT_EQ(1, ReadDword(m_stack, L"K", L"v"));
}

TEST_F(RegistryOverride, EveryHiveIsAskedWithTheCallersBufferSize)
{
    // The higher hive's text does not fit; its reported size must not become the next hive's buffer size.
    WriteString(HKEY_CURRENT_USER, m_high + L"\\K", L"Name", std::wstring(200, L'x'));
    WriteString(HKEY_CURRENT_USER, m_low + L"\\K", L"Name", L"short");
    ASSERT_EQ(S_OK, m_stack.OpenKey(L"K", KEY_READ));
    // The guard lies right behind the small text buffer and is long enough to take the whole
    // overrun: the higher hive's text needs 201 * 2 = 402 bytes, while text and guard together
    // have 616. A wrong size thus shows up as changed guard characters.
    struct
    {
        wchar_t text[8];
        wchar_t guard[300];
    } buffer = {};
    std::fill(std::begin(buffer.guard), std::end(buffer.guard), L'G');
    // 16 bytes are offered. The higher hive's 402 do not fit, so the read moves on to the lower
    // hive, whose "short" needs 12.
    DWORD length = sizeof(buffer.text);
    DWORD type = 0;
    ASSERT_EQ(S_OK, m_stack.ReadValue(L"Name", &type, buffer.text, &length, 0));
    EXPECT_STREQ(L"short", buffer.text);
    EXPECT_EQ(std::wstring(300, L'G'), std::wstring(buffer.guard, 300));
}

TEST_F(RegistryOverride, ProtectedValuesAreReadWithFlagOne)
{
    Tessel::CObfuscatedRegKey key;
    // The higher hive gets a value written through the protecting key class and the lower one a
    // plain value, so the flagged read has both kinds before it.
    ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_CURRENT_USER, (m_high + L"\\K").c_str()));
    const DWORD secret = 77;
    ASSERT_EQ(ERROR_SUCCESS, key.SetValue(L"v", REG_DWORD, &secret, sizeof(secret)));
    WriteDword(HKEY_CURRENT_USER, m_low + L"\\K", L"v", 1);
    ASSERT_EQ(S_OK, m_stack.OpenKey(L"K", KEY_READ));
    DWORD value = 0;
    DWORD type = 0;
    DWORD length = sizeof(value);
    ASSERT_EQ(S_OK, m_stack.ReadValue(L"v", &type, &value, &length, 1));
    EXPECT_EQ(77u, value);
    // The type reported is the one given to SetValue.
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    EXPECT_EQ(9, m_stack.GetLastHive().priority);
    // A plain value is no protected container: with the protected one gone, no hive answers.
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteValueW(key.GetHKEY(), L"v"));
    // The length is both input and output, so it is set again before the buffer is reused.
    length = sizeof(value);
    // The keys are still open from before, so the result is E_FAIL for a value no hive gave, not
    // the E_HANDLE of an unopened stack.
    EXPECT_EQ(E_FAIL, m_stack.ReadValue(L"v", &type, &value, &length, 1));
}
} // namespace
