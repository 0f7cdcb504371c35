// The newer-UI switch: installed by "Install Dir", switched by "Enabled_Override", else "Enabled".
#include "WardhallCommon/VellumHelper.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class Vellum : public ovtest::ScratchTest
{
protected:
    void SetString(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(ScratchKey(), name, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
    }
    void SetDword(const wchar_t* name, DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(ScratchKey(), name, 0, REG_DWORD,
                                                  reinterpret_cast<const BYTE*>(&value), 4));
    }
    bool Enabled()
    {
        return WardhallCommon::VellumHelper::IsEnabled(HKEY_CURRENT_USER, ScratchKeyPath().c_str());
    }
};

TEST_F(Vellum, InstallDirWithoutTrailingBackslash)
{
    SetString(L"Install Dir", L"C:\\Program Files\\Orvane\\Vellum\\");
    std::wstring folder = L"stale";
    EXPECT_EQ(
        0u, WardhallCommon::VellumHelper::GetInstallDir(folder, HKEY_CURRENT_USER, ScratchKeyPath().c_str()));
    EXPECT_EQ(L"C:\\Program Files\\Orvane\\Vellum", folder);
    EXPECT_TRUE(WardhallCommon::VellumHelper::IsInstalled(HKEY_CURRENT_USER, ScratchKeyPath().c_str()));
}

TEST_F(Vellum, NotInstalledWithoutKeyValueOrWithWrongType)
{
    std::wstring folder = L"stale";
    const std::wstring missingKey = ScratchKeyPath() + L"\\Missing";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
              WardhallCommon::VellumHelper::GetInstallDir(folder, HKEY_CURRENT_USER, missingKey.c_str()));
    EXPECT_TRUE(folder.empty());
    EXPECT_FALSE(WardhallCommon::VellumHelper::IsEnabled(HKEY_CURRENT_USER, missingKey.c_str()));

    SetDword(L"Enabled", 1);
    EXPECT_EQ(
        static_cast<DWORD>(ERROR_FILE_NOT_FOUND),
        WardhallCommon::VellumHelper::GetInstallDir(folder, HKEY_CURRENT_USER, ScratchKeyPath().c_str()));
    EXPECT_FALSE(Enabled());

    SetString(L"Install Dir", L"%ProgramFiles%\\Vellum", REG_EXPAND_SZ);
    EXPECT_EQ(
        static_cast<DWORD>(ERROR_INVALID_DATA),
        WardhallCommon::VellumHelper::GetInstallDir(folder, HKEY_CURRENT_USER, ScratchKeyPath().c_str()));
    EXPECT_FALSE(Enabled());
}

struct SwitchCase
{
    const char* label;
    int enabledOverride; // -1 missing, -2 written as a string
    int enabled;         // -1 missing
    bool expected;
};

class VellumSwitch : public Vellum, public ::testing::WithParamInterface<SwitchCase>
{
};

TEST_P(VellumSwitch, OnOrOff)
{
    SetString(L"Install Dir", L"C:\\Vellum");
    const SwitchCase& c = GetParam();
    if (c.enabledOverride == -2)
    {
        SetString(L"Enabled_Override", L"0");
    }
    else if (c.enabledOverride >= 0)
    {
        SetDword(L"Enabled_Override", static_cast<DWORD>(c.enabledOverride));
    }
    if (c.enabled >= 0)
    {
        SetDword(L"Enabled", static_cast<DWORD>(c.enabled));
    }
    EXPECT_EQ(c.expected, Enabled());
}

const SwitchCase kSwitches[] = {
    {"OverrideOffWins", 0, 1, false},
    {"OverrideOnWins", 1, 0, true},
    {"OverrideStringThenEnabledOff", -2, 0, false},
    {"OverrideStringThenEnabledOn", -2, 1, true},
    {"OnlyEnabledOff", -1, 0, false},
    {"BothMissingIsOn", -1, -1, true},
};

INSTANTIATE_TEST_SUITE_P(Table, VellumSwitch, ::testing::ValuesIn(kSwitches),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.label; });
} // namespace
