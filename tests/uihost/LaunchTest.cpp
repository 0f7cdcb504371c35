// Starting the newer UI component's launcher: only when the component is on, only a signed launcher, with
// the caller's argument text as the launcher sees it.
#include "WardhallCommon/VellumHelper.h"

#include "core/UniqueHandle.h"

#include "TestSupport.h"
#include "UiHostTestSupport.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

namespace
{
size_t LinesIn(const std::wstring& path)
{
    const std::string text = uihosttest::FileBytes(path);
    size_t lines = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    {
        ++lines;
    }
    return lines;
}
} // namespace

// Two folders trade places under the launcher's install path again and again: "cur" holds the signed
// launcher one moment and, under the launcher's name, an unsigned program (the stand-in container, which
// writes a log of its own) the next. Whatever the timing of a start against the trades, the unsigned
// program never runs.
TEST_F(LaunchTest, AFolderSwappedDuringTheStartNeverRunsAnUnsignedLauncher)
{
    const std::wstring root = TempDir() + L"\\swap";
    const std::wstring cur = root + L"\\cur", alt = root + L"\\alt", spare = root + L"\\spare";
    for (const std::wstring& folder : {root, cur, alt})
    {
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    }
    ASSERT_TRUE(::CopyFileW((ovtest::BuildDir() + L"\\standins\\launcher\\Launch.exe").c_str(),
                            (cur + L"\\Launch.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(uihosttest::Layout(L"glasshouse-unsigned\\GlasshouseHost.exe").c_str(),
                            (alt + L"\\Launch.exe").c_str(), FALSE));
    const std::wstring decoyLog = TempDir() + L"\\decoy.log";
    const wchar_t* const decoyKey = L"Software\\Orvane\\Standins\\Glasshouse";
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_CURRENT_USER, decoyKey, L"LogFile", REG_SZ, decoyLog.c_str(),
                                static_cast<DWORD>((decoyLog.size() + 1) * sizeof(wchar_t))));
    const Tessel::unique_handle decoyExit(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"));
    ASSERT_TRUE(decoyExit);
    ::ResetEvent(decoyExit.get());
    Install(cur);

    std::atomic<bool> stop{false};
    std::atomic<int> trades{0};
    std::thread trader(
        [&]
        {
            while (!stop)
            {
                // A trade is whole (three renames through a spare name); one refused because someone
                // holds the folder is tried again.
                if (!::MoveFileExW(cur.c_str(), spare.c_str(), 0))
                {
                    ::Sleep(0);
                    continue;
                }
                while (!::MoveFileExW(alt.c_str(), cur.c_str(), 0))
                {
                    ::Sleep(0);
                }
                while (!::MoveFileExW(spare.c_str(), alt.c_str(), 0))
                {
                    ::Sleep(0);
                }
                ++trades;
            }
        });
    int started = 0;
    int attempts = 0;
    const ULONGLONG until = ::GetTickCount64() + 20000;
    for (; attempts < 200 && ::GetTickCount64() < until; ++attempts)
    {
        started += Launch(L"/race") == ERROR_SUCCESS ? 1 : 0;
    }
    stop = true;
    trader.join();
    // Every program started logs one line: the signed launcher in its log, the decoy in its own.
    for (int i = 0; i < 3000 && LinesIn(m_log) + LinesIn(decoyLog) < static_cast<size_t>(started); ++i)
    {
        ::Sleep(10);
    }
    const size_t signedRuns = LinesIn(m_log);
    const size_t unsignedRuns = LinesIn(decoyLog);
    ::SetEvent(decoyExit.get());
    EXPECT_TRUE(uihosttest::WaitForProcessesToEnd(L"Launch.exe", 30000));
    ::RegDeleteKeyW(HKEY_CURRENT_USER, decoyKey);
    std::printf("[          ] %d starts of %d attempts during %d trades: %zu signed, %zu unsigned\n", started,
                attempts, trades.load(), signedRuns, unsignedRuns);
    EXPECT_EQ(0u, unsignedRuns) << "an unsigned program ran under the launcher's name";
    EXPECT_GT(started, 0);
    EXPECT_GT(trades.load(), 0);
    EXPECT_EQ(static_cast<size_t>(started), signedRuns + unsignedRuns);
}
