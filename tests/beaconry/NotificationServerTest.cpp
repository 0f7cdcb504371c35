// Information notifications through the display server's class, served out of process by the stand-in COM
// server: the export creates it through the checked class object and gets the server's E_NOTIMPL, so a
// valid request reaches the server and still ends with 14 and no id.
#include "alertclient/OvAlert.h"
#include "TestSupport.h"

#include "core/TrustedModule.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{132DB361-34A1-43A3-9ECC-5BE245730365}";
const wchar_t kCallsKey[] = L"Software\\Orvane\\Standins\\ClassServer";

DWORD NotificationCalls()
{
    DWORD calls = 0;
    DWORD size = sizeof(calls);
    ::RegGetValueW(HKEY_CURRENT_USER, kCallsKey, L"NotificationCalls", RRF_RT_REG_DWORD, nullptr, &calls,
                   &size);
    return calls;
}

class NotificationServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_library =
            ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
        ASSERT_NE(nullptr, m_library) << ::GetLastError();
        const std::wstring server =
            L"\"" + ovtest::BuildDir() + L"\\standins\\ovclassserver\\OvClassServer.exe\"";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(
                      HKEY_LOCAL_MACHINE, (std::wstring(kServerKey) + L"\\LocalServer32").c_str(), nullptr,
                      REG_SZ, server.c_str(), static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))));
        // This apartment gets the interfaces' proxies from the signed proxy library, as a client of the
        // display server gets them from the display server's library.
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        m_comStarted = true;
        m_proxies = TrustedLoadLibraryEx((ovtest::BuildDir() + L"\\tests\\trust\\ovalertps.dll").c_str(), 0);
        ASSERT_NE(nullptr, m_proxies);
        auto serve = reinterpret_cast<HRESULT(WINAPI*)(DWORD*)>(
            ::GetProcAddress(m_proxies, "OvAlertPSRegisterInProcess"));
        ASSERT_NE(nullptr, serve);
        ASSERT_EQ(S_OK, serve(&m_proxyCookie));
    }
    void TearDown() override
    {
        if (m_proxyCookie != 0)
        {
            ::CoRevokeClassObject(m_proxyCookie);
        }
        if (m_comStarted)
        {
            ::CoUninitialize();
        }
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerKey);
        if (m_library != nullptr)
        {
            ::FreeLibrary(m_library);
        }
    }
    template <typename Fn> Fn Export(const char* name)
    {
        return reinterpret_cast<Fn>(::GetProcAddress(m_library, name));
    }

    HMODULE m_library = nullptr;
    HMODULE m_proxies = nullptr;
    DWORD m_proxyCookie = 0;
    bool m_comStarted = false;
};

TEST_F(NotificationServerTest, TheDisplayServerIsReachedAndItsAnswerGives14)
{
    OVVIREL_ALERT_ACTION actions[1] = {{1, const_cast<WCHAR*>(L"OK")}};
    VISTULE_NOTIFICATION_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(L"Test.Notification");
    info.pwszNotificationNotes = const_cast<WCHAR*>(L"Notes");
    info.dwActionCount = 1;
    info.dwDefaultActionID = 1;
    info.pActions = actions;

    const DWORD before = NotificationCalls();
    DWORD id = 77;
    EXPECT_EQ(static_cast<DWORD>(ERROR_OUTOFMEMORY),
              Export<PFN_OvShowVistuleNotification>("OvShowVistuleNotification")(&info, L"verify.dll", &id));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(before + 1, NotificationCalls()) << "the request did not reach the display server";

    EXPECT_EQ(static_cast<DWORD>(ERROR_OUTOFMEMORY),
              Export<PFN_OvCloseVistuleNotification>("OvCloseVistuleNotification")(3));
    EXPECT_EQ(before + 2, NotificationCalls()) << "the close did not reach the display server";
}

} // namespace
