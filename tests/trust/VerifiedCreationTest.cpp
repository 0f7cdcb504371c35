// Verified COM creation against the stand-in local server (three kinds of class object), with the proxies
// served by a signed library or, in a second process, by an unsigned copy; and the outside trust library.
#include "TestSupport.h"

#include "alertcontract/OvAlertLib.h"
#include "core/TrustList.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "ovclassserver/ClassServerIds.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace
{

using RegisterProxies = HRESULT(WINAPI*)(DWORD*);

std::wstring ClsidText(const GUID& clsid)
{
    wchar_t text[64] = {};
    ::StringFromGUID2(clsid, text, 64);
    return text;
}

const GUID* const kServerClasses[] = {&ClassServer::CLSID_Checked, &ClassServer::CLSID_PreComponentization,
                                      &ClassServer::CLSID_Plain};

// Serves the proxies from the library at `path` to this apartment; the cookie of the proxy class object.
DWORD ServeProxiesFrom(HMODULE library)
{
    auto registerProxies =
        reinterpret_cast<RegisterProxies>(::GetProcAddress(library, "OvAlertPSRegisterInProcess"));
    DWORD cookie = 0;
    EXPECT_NE(nullptr, registerProxies);
    if (registerProxies != nullptr)
    {
        EXPECT_EQ(S_OK, registerProxies(&cookie));
    }
    return cookie;
}

// An alert with two actions, three options and a five-letter title: the server answers 2305.
tagOVVIREL_ALERT_INFO SampleAlert(tagOVVIREL_ALERT_ACTION (&actions)[2],
                                  tagOVVIREL_ALERT_OPTION (&options)[3])
{
    actions[0] = {1, const_cast<wchar_t*>(L"Fix")};
    actions[1] = {2, nullptr};
    options[0] = {2, const_cast<wchar_t*>(L"Two"), 1};
    options[1] = {0, nullptr, 0};
    options[2] = {5, const_cast<wchar_t*>(L"Five"), 1};
    tagOVVIREL_ALERT_INFO info{};
    info.pwszTitle = const_cast<wchar_t*>(L"Hello");
    info.dwPriority = 1;
    info.dwActionCount = 2;
    info.pActions = actions;
    info.dwOptionCount = 3;
    info.pOptions = options;
    return info;
}

class VerifiedCreationTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const std::wstring server =
            L"\"" + ovtest::BuildDir() + L"\\standins\\ovclassserver\\OvClassServer.exe\"";
        for (const GUID* clsid : kServerClasses)
        {
            const std::wstring key = L"Software\\Classes\\CLSID\\" + ClsidText(*clsid) + L"\\LocalServer32";
            ASSERT_EQ(ERROR_SUCCESS,
                      ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, server.c_str(),
                                        static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))));
        }
        // Start the server once for the whole suite (it stays up while in use); the start time is printed so
        // that a slow activation stays visible in the run's output.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        const ULONGLONG start = ::GetTickCount64();
        IUnknown* factory = nullptr;
        const HRESULT hr = ::CoGetClassObject(ClassServer::CLSID_Plain, CLSCTX_LOCAL_SERVER, nullptr,
                                              IID_IClassFactory, reinterpret_cast<void**>(&factory));
        std::printf("server start: 0x%08lx after %llu ms\n", static_cast<unsigned long>(hr),
                    ::GetTickCount64() - start);
        if (factory != nullptr)
        {
            factory->Release();
        }
        ::CoUninitialize();
        ASSERT_EQ(S_OK, hr) << "the stand-in server did not start";
    }
    static void TearDownTestSuite()
    {
        for (const GUID* clsid : kServerClasses)
        {
            ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\CLSID\\" + ClsidText(*clsid)).c_str());
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        static HMODULE proxies =
            TrustedLoadLibraryEx((ovtest::BuildDir() + L"\\tests\\trust\\ovalertps.dll").c_str(), 0);
        ASSERT_NE(nullptr, proxies);
        m_cookie = ServeProxiesFrom(proxies);
    }
    void TearDown() override
    {
        ::CoRevokeClassObject(m_cookie);
        ::CoUninitialize();
    }
    DWORD m_cookie = 0;
};

} // namespace

TEST_F(VerifiedCreationTest, CreatesThroughEitherCheckedFactoryOutOfProcess)
{
    for (const GUID* clsid : {&ClassServer::CLSID_Checked, &ClassServer::CLSID_PreComponentization})
    {
        IOvAlarmdesk* desk = nullptr;
        ASSERT_EQ(S_OK, TrustedCoCreateInstance(*clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk,
                                                reinterpret_cast<void**>(&desk), 1))
            << ovtest::Narrow(ClsidText(*clsid));
        tagOVVIREL_ALERT_ACTION actions[2];
        tagOVVIREL_ALERT_OPTION options[3];
        tagOVVIREL_ALERT_INFO info = SampleAlert(actions, options);
        DWORD id = 0;
        EXPECT_EQ(S_OK, desk->ShowAlert(&info, nullptr, 1000, &id));
        EXPECT_EQ(2305u, id); // the record arrived whole in the server's process
        desk->Release();
    }
}

TEST_F(VerifiedCreationTest, ClassObjectWithNeitherInterfaceIsNotUsed)
{
    IUnknown* object = nullptr;
    const HRESULT hr = TrustedCoCreateInstance(ClassServer::CLSID_Plain, nullptr, CLSCTX_LOCAL_SERVER,
                                               IID_IUnknown, reinterpret_cast<void**>(&object), 1);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(nullptr, object);
    IUnknown* direct = nullptr;
    EXPECT_EQ(hr,
              ::CoGetClassObject(ClassServer::CLSID_Plain, CLSCTX_LOCAL_SERVER, nullptr,
                                 IID_IOvClassFactory_PreComponentization, reinterpret_cast<void**>(&direct)));

    // Without validation it is plain creation: the plain class works, the checked one refuses IClassFactory.
    ASSERT_EQ(S_OK, TrustedCoCreateInstance(ClassServer::CLSID_Plain, nullptr, CLSCTX_LOCAL_SERVER,
                                            IID_IUnknown, reinterpret_cast<void**>(&object), 0));
    object->Release();
    object = nullptr;
    EXPECT_TRUE(FAILED(TrustedCoCreateInstance(ClassServer::CLSID_Checked, nullptr, CLSCTX_LOCAL_SERVER,
                                               IID_IUnknown, reinterpret_cast<void**>(&object), 0)));
    EXPECT_EQ(CLASS_E_NOAGGREGATION,
              TrustedCoCreateInstance(ClassServer::CLSID_Checked, reinterpret_cast<IUnknown*>(&direct),
                                      CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object),
                                      1));
    EXPECT_EQ(E_POINTER, TrustedCoCreateInstance(ClassServer::CLSID_Checked, nullptr, CLSCTX_LOCAL_SERVER,
                                                 IID_IUnknown, nullptr, 1));
}

// In a second process, whose proxies come from an unsigned copy of the proxy library.
TEST_F(VerifiedCreationTest, UntrustedProxyModuleIsRefused)
{
    Tessel::unique_handle child = ovtest::StartThisProgram(L"ProxyChild.*", L"OV_TRUST_CHILD_PROXY", L"1");
    ASSERT_TRUE(child);
    const DWORD exitCode = ovtest::ExitCodeOf(child.get(), 60000);
    EXPECT_EQ(0u, exitCode) << "the second process did not refuse the untrusted proxy";
}

TEST(ProxyChild, RefusesClassObjectBehindUntrustedProxy)
{
    if (::GetEnvironmentVariableW(L"OV_TRUST_CHILD_PROXY", nullptr, 0) == 0)
    {
        GTEST_SKIP() << "run by UntrustedProxyModuleIsRefused";
    }
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const std::wstring unsignedCopy = ovtest::BuildDir() + L"\\tests\\trust\\unsigned\\ovalertps.dll";
    HMODULE proxies = ::LoadLibraryExW(unsignedCopy.c_str(), nullptr, 0); // unchecked on purpose
    ASSERT_NE(nullptr, proxies);
    const DWORD cookie = ServeProxiesFrom(proxies);
    // The class object itself is reachable: only its untrusted proxy stops the creation.
    IUnknown* factory = nullptr;
    ASSERT_EQ(S_OK, ::CoGetClassObject(ClassServer::CLSID_Checked, CLSCTX_LOCAL_SERVER, nullptr,
                                       IID_IOvClassFactory, reinterpret_cast<void**>(&factory)));
    factory->Release();
    IOvAlarmdesk* desk = nullptr;
    EXPECT_EQ(E_ACCESSDENIED,
              TrustedCoCreateInstance(ClassServer::CLSID_Checked, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IOvAlarmdesk, reinterpret_cast<void**>(&desk), 1));
    EXPECT_EQ(nullptr, desk);
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
}

// ---- The outside trust library ----

namespace
{

class KtvTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, OV_KERNWOOD_KEY, 0, nullptr, 0,
                                    KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &m_key, nullptr));
        SetFolder(ovtest::BuildDir() + L"\\standins\\ovxktva");
    }
    void TearDown() override
    {
        ::RegCloseKey(m_key);
        ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, OV_KERNWOOD_KEY, KEY_WOW64_32KEY, 0);
        ovtest::ScratchTest::TearDown();
    }
    void SetValue(const wchar_t* name, const wchar_t* text)
    {
        if (text == nullptr)
        {
            ::RegDeleteValueW(m_key, name);
            return;
        }
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                                  static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))));
    }
    void SetFolder(const std::wstring& folder) { SetValue(L"szInstallDir64", folder.c_str()); }
    static void Answer(const std::wstring& path, DWORD status, DWORD verdict)
    {
        auto answer = reinterpret_cast<void(WINAPI*)(const wchar_t*, DWORD, DWORD)>(
            ::GetProcAddress(::GetModuleHandleW(L"ovxktva.dll"), "KtvStandInAnswer"));
        ASSERT_NE(nullptr, answer);
        answer(path.c_str(), status, verdict);
    }
    static DWORD LastFlags()
    {
        auto flags = reinterpret_cast<DWORD(WINAPI*)()>(
            ::GetProcAddress(::GetModuleHandleW(L"ovxktva.dll"), "KtvStandInLastFlags"));
        return flags != nullptr ? flags() : 0xFFFFFFFF;
    }
    HKEY m_key = nullptr;
};

} // namespace

TEST_F(KtvTest, ItsAnswerDecidesFirstByTheRequestedVersion)
{
    const std::wstring file = ovtest::BuildDir() + L"\\tests\\trust\\samples\\unsigned.dll";
    struct Case
    {
        const wchar_t* coreVersion;
        DWORD ktvVersion;
        DWORD status;
        DWORD verdict;
        DWORD flags;
        DWORD expected;
    };
    const Case cases[] = {
        {L"15.4", 1504, 0x2, 0x1, 4, ERROR_SUCCESS}, // trusted though unsigned: the signer check is not asked
        {nullptr, 1504, 0x2, 0x1, 4, ERROR_SUCCESS},
        {L"16.2", 1504, 0x2, 0x8, 4, ERROR_ACCESS_DENIED}, // minor below 4 keeps 1504, which reads bit 0x1
        {L"15.10", 1510, 0x2, 0x8, 0x200, ERROR_SUCCESS},
        {L"15.10", 1510, 0x2, 0x1, 0x200, ERROR_ACCESS_DENIED},
        {L"15.4", 1504, 0x0, 0x1, 4, ERROR_ACCESS_DENIED}, // the check did not run
    };
    for (const Case& c : cases)
    {
        SetValue(L"system_core_version", c.coreVersion);
        CTrustList list((TempDir() + L"\\trusted.js").c_str());
        CTrustValidator validator(list);
        ASSERT_TRUE(validator.HasKtvInterface());
        EXPECT_EQ(c.ktvVersion, validator.KtvVersion());
        Answer(file, c.status, c.verdict);
        EXPECT_EQ(c.expected, validator.ValidateFile(file.c_str()))
            << ovtest::Narrow(c.coreVersion ? c.coreVersion : L"-");
        EXPECT_EQ(c.flags, LastFlags());
    }
}

TEST_F(KtvTest, LoadedOnlyFromItsFolderAndOnlyWhenItsSignaturePasses)
{
    // A changed copy in the registry's folder: refused before it is loaded.
    const std::wstring folder = TempDir() + L"\\core";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring copy = folder + L"\\ovxktva.dll";
    ASSERT_TRUE(
        ::CopyFileW((ovtest::BuildDir() + L"\\standins\\ovxktva\\ovxktva.dll").c_str(), copy.c_str(), FALSE));
    {
        std::fstream patch(copy.c_str(), std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(1100);
        patch.put('\xcc');
    }
    SetFolder(folder);
    CTrustList list((TempDir() + L"\\trusted.js").c_str());
    {
        CTrustValidator validator(list);
        EXPECT_FALSE(validator.HasKtvInterface());
        EXPECT_EQ(nullptr, ::GetModuleHandleW(copy.c_str()));
    }
    // No folder named: never the current directory, even when the library sits there.
    SetValue(L"szInstallDir64", nullptr);
    wchar_t previous[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ::SetCurrentDirectoryW((ovtest::BuildDir() + L"\\standins\\ovxktva").c_str());
    CTrustValidator validator(list);
    ::SetCurrentDirectoryW(previous);
    EXPECT_FALSE(validator.HasKtvInterface());
    void* out = nullptr;
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              NotComDllGetInterface(std::wstring(300, L'a').c_str(), "KtvValidationControl", &out, nullptr));
}
