// Retail demo mode: before Windows 10 never; the registry's automation override; else Windows' answer.
#include "WardhallCommon/OvDetectRetailMode.h"
#include "core/ObfuscatedRegKey.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace
{
// Windows' answer, scripted; counts what it was asked.
class ScriptedRetailInfo : public Tessel::RetailInfoAPI
{
public:
    // With these defaults Windows answers successfully that demo mode is off, so a test sets just
    // what differs.
    HRESULT activation = S_OK;
    HRESULT query = S_OK;
    bool demoMode = false;
    int activations = 0;
    int queries = 0;

    HRESULT ActivateStatics() override
    {
        ++activations;
        return activation;
    }
    HRESULT IsDemoModeEnabled(bool& enabled) override
    {
        ++queries;
        // A failed query yields false even when demoMode is true, so a scripted answer cannot leak
        // through a failure.
        enabled = SUCCEEDED(query) && demoMode;
        return query;
    }
};

class RetailMode : public ovtest::ScratchTest
{
protected:
    void SetUp() override { ScratchKey(HKEY_LOCAL_MACHINE); }

    void SetAutomation(DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(ScratchKey(HKEY_LOCAL_MACHINE), L"AutomationModeCheck", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    }
    void SetRetailProtected(DWORD value)
    {
        Tessel::CObfuscatedRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str()));
        ASSERT_EQ(ERROR_SUCCESS, key.SetValue(L"RetailModeInAutomation", REG_DWORD, &value, sizeof(value)));
    }
    void SetRetailPlain(DWORD value)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetValueExW(ScratchKey(HKEY_LOCAL_MACHINE), L"RetailModeInAutomation", 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    }
    // Each call passes the same m_windows, so its counters add up over several calls within one
    // test.
    bool Detect(uint32_t osId = Tessel::OSId_Win10)
    {
        return WardhallCommon::checkForRetailDemoMode(m_windows, osId, HKEY_LOCAL_MACHINE,
                                                      ScratchKeyPath().c_str());
    }

    // gtest builds a new fixture for each test, so the counters start at 0.
    ScriptedRetailInfo m_windows;
};

TEST_F(RetailMode, AutomationOverrideDecidesWithoutAskingWindows)
{
    SetAutomation(1);
    SetRetailProtected(1);
    // Windows is scripted to say the opposite of the override both times, so the result shows
    // which of the two decided.
    m_windows.demoMode = false;
    EXPECT_TRUE(Detect());
    SetRetailProtected(0);
    m_windows.demoMode = true;
    EXPECT_FALSE(Detect());
    EXPECT_EQ(0, m_windows.activations);

    // Starts as true so that the false below must have been written by the call. The return value
    // tells whether the override decided, the argument what it decided.
    bool retail = true;
    EXPECT_TRUE(
        WardhallCommon::checkRetailModeInAutomation(retail, HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str()));
    EXPECT_FALSE(retail);
}

TEST_F(RetailMode, BeforeWindows10NeitherOverrideNorWindowsIsAsked)
{
    // These settings would give true on Windows 10, so the false results come from the OS id
    // alone. An unknown id counts as too old.
    SetAutomation(1);
    SetRetailProtected(1);
    m_windows.demoMode = true;
    EXPECT_FALSE(Detect(Tessel::OSId_Win81));
    EXPECT_FALSE(Detect(Tessel::OSId_Unknown));
    EXPECT_EQ(0, m_windows.activations);
}

struct UndecidedCase
{
    const char* label;
    int automation; // -1: missing
    int retail;     // -1: missing; values are protected unless plain is set
    bool plain;
};

class RetailModeUndecided : public RetailMode, public ::testing::WithParamInterface<UndecidedCase>
{
};

TEST_P(RetailModeUndecided, WindowsDecides)
{
    const UndecidedCase& c = GetParam();
    if (c.automation >= 0)
    {
        SetAutomation(static_cast<DWORD>(c.automation));
    }
    if (c.retail >= 0)
    {
        if (c.plain)
        {
            SetRetailPlain(static_cast<DWORD>(c.retail));
        }
        else
        {
            SetRetailProtected(static_cast<DWORD>(c.retail));
        }
    }
    // A false return means undecided, which is separate from an override that decides for "not
    // retail".
    bool retail = false;
    EXPECT_FALSE(
        WardhallCommon::checkRetailModeInAutomation(retail, HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str()));

    // Both answers are tried, so a fixed result cannot pass. Two queries for two calls also show
    // that the answer is not cached.
    m_windows.demoMode = true;
    EXPECT_TRUE(Detect());
    m_windows.demoMode = false;
    EXPECT_FALSE(Detect());
    EXPECT_EQ(2, m_windows.queries);
}

// Only automation 1 with a protected 0 or 1 decides. Automation 2 or retail 2 is ignored, and the
// last row has deciding numbers, 1 and 1, but stored plainly.
const UndecidedCase kUndecided[] = {
    {"NoValues", -1, -1, false},           {"AutomationOff", 0, 1, false},
    {"AutomationOtherValue", 2, 1, false}, {"UndefinedRetailValue", 1, 2, false},
    {"RetailMissing", 1, -1, false},       {"RetailNotProtected", 1, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Table, RetailModeUndecided, ::testing::ValuesIn(kUndecided),
                         [](const ::testing::TestParamInfo<UndecidedCase>& info)
                         { return info.param.label; });

TEST_F(RetailMode, FailuresOfWindowsMeanNotRetail)
{
    m_windows.demoMode = true;
    m_windows.activation = REGDB_E_CLASSNOTREG;
    EXPECT_FALSE(Detect());
    // After a failed activation the query must not be made; the single query counted below belongs
    // to the second call.
    EXPECT_EQ(0, m_windows.queries);
    m_windows.activation = S_OK;
    m_windows.query = E_FAIL;
    EXPECT_FALSE(Detect());
    EXPECT_EQ(1, m_windows.queries);
}

TEST_F(RetailMode, DefaultLayerWithoutTheRuntimeClassMeansNotRetail)
{
    // No override values are written, so the decision reaches this layer.
    Tessel::RetailInfoAPI windows;
    EXPECT_FALSE(WardhallCommon::checkForRetailDemoMode(windows, Tessel::OSId_Win10, HKEY_LOCAL_MACHINE,
                                                        ScratchKeyPath().c_str()));
}
} // namespace
