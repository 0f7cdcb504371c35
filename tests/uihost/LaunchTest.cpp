// Starting the newer UI component's launcher: only when the component is on, only a signed launcher, with
// the caller's argument text as the launcher sees it.
#include "WardhallCommon/VellumHelper.h"

#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <fstream>
#include <sstream>
#include <string>

namespace
{

class LaunchTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        m_log = TempDir() + L"\\launch.log";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, kLauncherKey, L"LogFile", REG_SZ, m_log.c_str(),
                                    static_cast<DWORD>((m_log.size() + 1) * sizeof(wchar_t))));
        m_logged.reset(::CreateEventW(nullptr, FALSE, FALSE, L"OvStandinLauncherLogged"));
        ASSERT_TRUE(m_logged);
    }
    void TearDown() override
    {
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kLauncherKey);
        ovtest::ScratchTest::TearDown();
    }
    void Install(const std::wstring& folder)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"Install Dir", REG_SZ,
                                    folder.c_str(),
                                    static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    }
    DWORD Launch(const wchar_t* arguments)
    {
        return WardhallCommon::VellumHelper::Launch(arguments, HKEY_CURRENT_USER, ScratchKeyPath().c_str());
    }
    // The lines the launcher wrote, once it has written the expected number.
    std::string Logged(int starts)
    {
        for (int i = 0; i < starts; ++i)
        {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_logged.get(), 30000))
                << "the launcher did not log";
        }
        std::ifstream file(m_log.c_str(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static constexpr const wchar_t* kLauncherKey = L"Software\\Orvane\\Standins\\Launcher";
    std::wstring m_log;
    Tessel::unique_handle m_logged;
};

} // namespace

TEST_F(LaunchTest, StartsTheSignedLauncherWithTheArgumentText)
{
    Install(ovtest::BuildDir() + L"\\standins\\launcher");
    ASSERT_EQ(0u, Launch(L"/update_installing /source=desktopicon"));
    ASSERT_EQ(0u, Launch(nullptr));
    const std::string lines = Logged(2);
    EXPECT_NE(std::string::npos, lines.find("[/update_installing /source=desktopicon]\r\n")) << lines;
    EXPECT_NE(std::string::npos, lines.find("[]\r\n")) << lines;
}

TEST_F(LaunchTest, NothingStartsWhenTheComponentIsOffOrTheLauncherUntrusted)
{
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), Launch(L"/x")); // not installed
    Install(ovtest::BuildDir() + L"\\standins\\launcher");
    const DWORD off = 0;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"Enabled",
                                               REG_DWORD, &off, sizeof(off)));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_SUPPORTED), Launch(L"/x"));
    ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"Enabled"));

    Install(ovtest::BuildDir() + L"\\standins\\launcher\\unsigned");
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Launch(L"/x"));
    Install(TempDir());
    EXPECT_NE(static_cast<DWORD>(ERROR_SUCCESS), Launch(L"/x")); // no launcher there
    Install(L"relative\\folder");
    EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), Launch(L"/x"));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_logged.get(), 0));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(m_log.c_str()));
}
