// Machine-wide DWORD writes directly or through the stand-in elevated helper, the helper's creation
// through the verified class-object creation (refused behind an unsigned proxy, in a second process), and
// the replacement's removal of "uipid" with and without administrator rights.
#include "uihost/helpers/ClassObjectCreation.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/RegistryDword.h"

#include "alertcontract/OvAlertLib.h"
#include "alertcontract/OvAlertLibProxy.h"
#include "core/ComHolders.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"

#include "SessionFakes.h"
#include "TestSupport.h"
#include "UiHostTestSupport.h"
#include "uihost/SessionServices.h"

#include <wrl/client.h>

#include <string>

namespace
{

using Microsoft::WRL::ComPtr;
using RegisterProxies = HRESULT(WINAPI*)(DWORD*);
using RegisterServer = HRESULT(WINAPI*)();

using namespace uihosttest::keys;

const wchar_t* const kHelperScript = L"Software\\Orvane\\Standins\\ElevatedHelper";

std::wstring ClsidText(const GUID& clsid)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(clsid, text, 64);
    return text;
}

std::wstring ClassKey()
{
    return L"Software\\Classes\\CLSID\\" + ClsidText(CLSID_OvAdminPrivilegeOperationHelper);
}

HRESULT CallProxyLibrary(const char* entry)
{
    Tessel::unique_hmodule library(TrustedLoadLibraryEx(
        (ovtest::BuildDir() + L"\\standins\\elevatedhelper\\OvElevHelperPS.dll").c_str(), 0));
    if (!library)
    {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    auto call = reinterpret_cast<RegisterServer>(::GetProcAddress(library.get(), entry));
    return call != nullptr ? call() : E_NOINTERFACE;
}

void Script(const wchar_t* key, const wchar_t* name, DWORD value)
{
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_CURRENT_USER, key, name, REG_DWORD, &value, sizeof(value)));
}

class ElevatedHelperTest : public ovtest::ScratchTest
{
protected:
    static void SetUpTestSuite()
    {
        const std::wstring server =
            L"\"" + ovtest::BuildDir() + L"\\standins\\elevatedhelper\\OvElevHelper.exe\"";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (ClassKey() + L"\\LocalServer32").c_str(), nullptr,
                                    REG_SZ, server.c_str(),
                                    static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))));
        ASSERT_EQ(S_OK, CallProxyLibrary("DllRegisterServer"));
    }
    static void TearDownTestSuite()
    {
        CallProxyLibrary("DllUnregisterServer");
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ClassKey().c_str());
        // The server ends 10 s after its last object. Until then a later test's host would reach it through
        // its registered class object although the class is no longer registered.
        EXPECT_TRUE(uihosttest::WaitForProcessesToEnd(L"OvElevHelper.exe", 30000));
    }
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // The class-factory interface's proxies from this (signed) program.
        ASSERT_EQ(S_OK, OvAlertLibProxyRegisterInProcess(&m_cookie));
    }
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kOvUtilScript);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kHelperScript);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSequence);
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, L"uishTaskWaitTime");
        ::CoRevokeClassObject(m_cookie);
        ::CoUninitialize();
        ovtest::ScratchTest::TearDown();
    }
    DWORD Set(COvUtil* util, const wchar_t* name, DWORD value)
    {
        return SetRegistryDWORDValue(util, HKEY_CURRENT_USER, ScratchKeyPath().c_str(), name, value,
                                     CLSID_OvAdminPrivilegeOperationHelper);
    }
    DWORD Stored(const wchar_t* name)
    {
        DWORD value = 0xDEADBEEF;
        DWORD size = sizeof(value);
        ::RegGetValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), name, RRF_RT_REG_DWORD, nullptr, &value,
                       &size);
        return value;
    }
    DWORD m_cookie = 0;
};

// ---- "uipid" of a replacement

// The stand-in container runs until the test lets it go: an old instance of "our program" when the
// replacement is told that this is its own image.
std::wstring OldInstanceProgram()
{
    return uihosttest::Layout(L"glasshouse\\GlasshouseHost.exe");
}

bool ReadUiPid(DWORD* pid)
{
    DWORD bytes = sizeof(*pid);
    return ::RegGetValueW(HKEY_LOCAL_MACHINE, OvSef::UiPidKey().c_str(), L"uipid", RRF_RT_REG_DWORD, nullptr,
                          pid, &bytes) == ERROR_SUCCESS;
}

// Old instances of "our program" for a replacement: they run until the test lets them go or this ends.
class OldInstances
{
public:
    // Their command lines go to a log in `folder`.
    explicit OldInstances(const std::wstring& folder)
        : m_exit(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"))
    {
        ::ResetEvent(m_exit.get());
        uihosttest::SetText(HKEY_CURRENT_USER, kGlasshouseScript, L"LogFile", folder + L"\\glasshouse.log");
        uihosttest::SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uishTaskWaitTime", 1);
    }
    ~OldInstances()
    {
        uihosttest::LetContainersGo(m_exit.get());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kGlasshouseScript);
    }
    OldInstances(const OldInstances&) = delete;
    OldInstances& operator=(const OldInstances&) = delete;

    // One more; with `recorded` its id becomes the session's "uipid".
    Tessel::unique_handle Start(bool recorded)
    {
        DWORD pid = 0;
        Tessel::unique_handle old = uihosttest::StartProgram(OldInstanceProgram(), &pid);
        if (recorded)
        {
            uihosttest::SetDword(HKEY_LOCAL_MACHINE, OvSef::UiPidKey().c_str(), L"uipid", pid);
        }
        return old;
    }
    // Lets every running one end.
    void LetGo() { ::SetEvent(m_exit.get()); }

private:
    Tessel::unique_handle m_exit;
};

} // namespace

TEST_F(ElevatedHelperTest, WithoutAdministratorRightsTheElevatedHelperWrites)
{
    Script(kOvUtilScript, L"IsNTAdmin", 0);
    COvUtil util;
    ASSERT_EQ(0u, util.Initialize());
    ASSERT_EQ(0u, Set(&util, L"uipid", 1234));
    EXPECT_EQ(1234u, Stored(L"uipid"));
    // The helper's refusal comes back as it is.
    Script(kHelperScript, L"SetRegistryValueResult", static_cast<DWORD>(E_ACCESSDENIED));
    EXPECT_EQ(static_cast<DWORD>(E_ACCESSDENIED), Set(&util, L"uipid", 5));
    EXPECT_EQ(1234u, Stored(L"uipid"));
}

TEST_F(ElevatedHelperTest, AnAdministratorOrAnUnboundLibraryWritesDirectly)
{
    // A helper that would fail shows that it is not asked.
    Script(kHelperScript, L"SetRegistryValueResult", static_cast<DWORD>(E_FAIL));
    Script(kOvUtilScript, L"IsNTAdmin", 1);
    COvUtil util;
    ASSERT_EQ(0u, util.Initialize());
    EXPECT_EQ(0u, Set(&util, L"uishDecline", 1));
    EXPECT_EQ(1u, Stored(L"uishDecline"));
    COvUtil unbound;
    EXPECT_EQ(0u, Set(&unbound, L"uishDecline", 0));
    EXPECT_EQ(0u, Stored(L"uishDecline"));
    EXPECT_EQ(0u, Set(nullptr, L"other", 7));
    EXPECT_EQ(7u, Stored(L"other"));
}

TEST_F(ElevatedHelperTest, ClassObjectCreationIsTheVerifiedOne)
{
    ComPtr<IOvAdminPrivilegeOperationHelper> helper;
    ASSERT_EQ(S_OK, CreateInstanceByOvClassFactory(CLSID_OvAdminPrivilegeOperationHelper, nullptr,
                                                   CLSCTX_LOCAL_SERVER, IID_IOvAdminPrivilegeOperationHelper,
                                                   reinterpret_cast<void**>(helper.GetAddressOf())));
    EXPECT_EQ(E_NOTIMPL, helper->Reserved1());
    Tessel::unique_bstr path((ScratchKeyPath() + L"\\created").c_str());
    EXPECT_EQ(S_OK, helper->CreateKey(reinterpret_cast<LONG_PTR>(HKEY_CURRENT_USER), path.get(), 1));
    Tessel::unique_hkey created;
    EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, path.get(), 0, KEY_READ, created.put()));
    // A root that is not a predefined key is refused by the helper.
    EXPECT_EQ(E_INVALIDARG, helper->CreateKey(0x1234, path.get(), 1));

    // Plain creation is not answered by the helper's class object.
    ComPtr<IUnknown> plain;
    EXPECT_TRUE(FAILED(::CoCreateInstance(CLSID_OvAdminPrivilegeOperationHelper, nullptr, CLSCTX_LOCAL_SERVER,
                                          IID_IUnknown, reinterpret_cast<void**>(plain.GetAddressOf()))));
    EXPECT_EQ(E_POINTER, CreateInstanceByOvClassFactory(CLSID_OvAdminPrivilegeOperationHelper, nullptr,
                                                        CLSCTX_LOCAL_SERVER, IID_IUnknown, nullptr));
    const CLSID unknown = {0x6c1f0f6a, 0x2b7e, 0x4d0e, {0x9a, 0x51, 0x3e, 0x1c, 0x77, 0x20, 0x41, 0xff}};
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CreateInstanceByOvClassFactory(unknown, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                             reinterpret_cast<void**>(&none)));
    EXPECT_EQ(nullptr, none);
}

// In a second process, whose class-factory proxies come from an unsigned library.
TEST_F(ElevatedHelperTest, HelperBehindAnUntrustedProxyIsRefused)
{
    Tessel::unique_handle child =
        ovtest::StartThisProgram(L"ElevatedHelperChild.*", L"OV_UIHOST_CHILD_PROXY", L"1");
    ASSERT_TRUE(child);
    const DWORD exitCode = ovtest::ExitCodeOf(child.get(), 60000);
    EXPECT_EQ(0u, exitCode) << "the second process did not refuse the helper behind an untrusted proxy";
}

TEST(ElevatedHelperChild, RefusedBehindAnUntrustedProxy)
{
    if (::GetEnvironmentVariableW(L"OV_UIHOST_CHILD_PROXY", nullptr, 0) == 0)
    {
        GTEST_SKIP() << "run by HelperBehindAnUntrustedProxyIsRefused";
    }
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const std::wstring unsignedCopy = ovtest::BuildDir() + L"\\tests\\trust\\unsigned\\ovalertps.dll";
    HMODULE proxies = ::LoadLibraryExW(unsignedCopy.c_str(), nullptr, 0); // unchecked on purpose
    ASSERT_NE(nullptr, proxies);
    auto registerProxies =
        reinterpret_cast<RegisterProxies>(::GetProcAddress(proxies, "OvAlertPSRegisterInProcess"));
    ASSERT_NE(nullptr, registerProxies);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, registerProxies(&cookie));
    ComPtr<IOvAdminPrivilegeOperationHelper> helper;
    EXPECT_EQ(E_ACCESSDENIED,
              CreateInstanceByOvClassFactory(CLSID_OvAdminPrivilegeOperationHelper, nullptr,
                                             CLSCTX_LOCAL_SERVER, IID_IOvAdminPrivilegeOperationHelper,
                                             reinterpret_cast<void**>(helper.GetAddressOf())));
    EXPECT_EQ(nullptr, helper.Get());
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
}

// An administrator deletes the value; without the rights it was written through the elevated helper, which
// cannot delete, so it is set to 0 there. A later replacement takes 0 for no instance: it neither waits
// for nor ends any process.
TEST_F(ElevatedHelperTest, AReplacementRemovesUiPidTheWayItWasWritten)
{
    uihosttest::SeamsGuard guard;
    OldInstances instances(TempDir());
    const struct
    {
        DWORD isAdmin;
        bool deleted;
    } cases[] = {{1, true}, {0, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.isAdmin ? "administrator" : "no administrator rights");
        Script(kOvUtilScript, L"IsNTAdmin", c.isAdmin);
        COvUtil util;
        ASSERT_EQ(0u, util.Initialize());
        auto wait = std::make_shared<uihosttest::CappedWait>(INFINITE);
        OvSef::SetSessionSeams({wait});
        Tessel::unique_handle old = instances.Start(true);
        ASSERT_TRUE(old);

        OvSef::KillUIInstanceWith(util, OldInstanceProgram().c_str());

        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(old.get(), 0));
        EXPECT_TRUE(wait->AskedFor(1000));
        DWORD pid = 0xDEADBEEF;
        EXPECT_EQ(!c.deleted, ReadUiPid(&pid));
        if (!c.deleted)
        {
            EXPECT_EQ(0u, pid);
            // The next replacement finds 0 beside a running instance of the same program.
            Tessel::unique_handle other = instances.Start(false);
            ASSERT_TRUE(other);
            auto nextWait = std::make_shared<uihosttest::CappedWait>(INFINITE);
            OvSef::SetSessionSeams({nextWait});
            OvSef::KillUIInstanceWith(util, OldInstanceProgram().c_str());
            EXPECT_TRUE(nextWait->Asked().empty());
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(other.get(), 0));
            EXPECT_TRUE(ReadUiPid(&pid));
            EXPECT_EQ(0u, pid);
            instances.LetGo();
            EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(other.get(), 20000));
        }
    }
}

// Without administrator rights nothing goes around the helper: when it refuses, the id stays as written.
TEST_F(ElevatedHelperTest, WithoutAdministratorRightsOnlyTheHelperChangesUiPid)
{
    OldInstances instances(TempDir());
    Script(kOvUtilScript, L"IsNTAdmin", 0);
    Script(kHelperScript, L"SetRegistryValueResult", static_cast<DWORD>(E_ACCESSDENIED));
    COvUtil util;
    ASSERT_EQ(0u, util.Initialize());
    Tessel::unique_handle old = instances.Start(true);
    ASSERT_TRUE(old);
    const DWORD oldPid = ::GetProcessId(old.get());
    // The program named is not the old instance's: it is left alone and only the id is at stake.
    OvSef::KillUIInstanceWith(util, uihosttest::HostProgram().c_str());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(old.get(), 0));
    DWORD pid = 0;
    EXPECT_TRUE(ReadUiPid(&pid));
    EXPECT_EQ(oldPid, pid);
}

// A shutdown answer that records the id and then cannot start the replacement takes it back through the
// helper too.
TEST_F(ElevatedHelperTest, ADeclinedReplacementLeavesNoUiPidWithoutAdministratorRights)
{
    uihosttest::SetDword(HKEY_LOCAL_MACHINE, kSequence, L"uishType", 0);
    Script(kOvUtilScript, L"IsNTAdmin", 0);
    Script(kOvUtilScript, L"IdleMode", 1);
    COvUtil util;
    ASSERT_EQ(0u, util.Initialize());
    EXPECT_FALSE(OvSef::ShouldExitWith(util, (TempDir() + L"\\Missing.exe").c_str()));
    DWORD pid = 0xDEADBEEF;
    EXPECT_TRUE(ReadUiPid(&pid));
    EXPECT_EQ(0u, pid);
    DWORD decline = 0;
    DWORD bytes = sizeof(decline);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, kSequence, L"uishDecline", RRF_RT_REG_DWORD,
                                            nullptr, &decline, &bytes));
    EXPECT_EQ(1u, decline);
}
