// Velocity, gaming and toast display modes over tables of their inputs, and against real windows.
#include "Platform/DisplayModes.h"

#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace Beaconry;

namespace
{

struct VelocityCase
{
    bool instance;
    bool delayed;
    uint16_t expected;
};

class VelocityMode : public ::testing::TestWithParam<VelocityCase>
{
};

TEST_P(VelocityMode, FollowsTheUiHostMutexes)
{
    const VelocityCase& c = GetParam();
    Tessel::unique_handle instance(c.instance ? ::CreateMutexW(nullptr, FALSE, OV_UIHOST_INSTANCE_MUTEX)
                                              : nullptr);
    Tessel::unique_handle delayed(c.delayed ? ::CreateMutexW(nullptr, FALSE, OV_UIHOST_DELAYED_START_MUTEX)
                                            : nullptr);
    EXPECT_EQ(c.expected, GetVelocityMode());
}

INSTANTIATE_TEST_SUITE_P(Table, VelocityMode,
                         ::testing::Values(VelocityCase{false, false, 0}, VelocityCase{true, false, 2},
                                           VelocityCase{true, true, 1}, VelocityCase{false, true, 0}));

// A described desktop: windows by fake handle, a 1000x1000 primary monitor unless told otherwise.
struct FakeWindow
{
    RECT rect;
    RECT client;
    bool hasClient = true;
    bool visible = true;
    DWORD exStyle = 0;
    int owner = 0;
    std::wstring image = L"game.exe";
};

class FakeDesktop : public AlertModeSystemAPI
{
public:
    std::map<int, FakeWindow> windows;
    int foreground = 1;
    RECT monitor = {0, 0, 1000, 1000};
    bool screenSaver = false;
    std::vector<std::wstring> debugTexts;

    static HWND H(int id) { return reinterpret_cast<HWND>(static_cast<intptr_t>(id)); }
    const FakeWindow* W(HWND h)
    {
        auto it = windows.find(static_cast<int>(reinterpret_cast<intptr_t>(h)));
        return it == windows.end() ? nullptr : &it->second;
    }

    HWND GetForegroundWindow() override { return foreground ? H(foreground) : nullptr; }
    std::wstring GetWindowProcessImage(HWND w) override { return W(w) ? W(w)->image : L""; }
    bool IsWindowVisible(HWND w) override { return W(w) && W(w)->visible; }
    bool GetWindowRect(HWND w, RECT* r) override
    {
        if (!W(w))
        {
            return false;
        }
        *r = W(w)->rect;
        return true;
    }
    RECT GetMonitorRect(HWND) override { return monitor; }
    SIZE GetScreenSize() override { return {800, 600}; }
    HWND GetOwner(HWND w) override { return W(w) && W(w)->owner ? H(W(w)->owner) : nullptr; }
    bool GetClientRect(HWND w, RECT* r) override
    {
        if (!W(w) || !W(w)->hasClient)
        {
            return false;
        }
        *r = W(w)->client;
        return true;
    }
    DWORD GetExStyle(HWND w) override { return W(w) ? W(w)->exStyle : 0; }
    bool IsScreenSaverRunning() override { return screenSaver; }
    void OutputDebugText(const wchar_t* text) override { debugTexts.push_back(text); }
};

const RECT kCover = {0, 0, 1000, 1000};
const RECT kSmall = {100, 100, 500, 400};

struct GamingCase
{
    const char* name;
    std::map<int, FakeWindow> windows;
    int foreground;
    RECT monitor;
    bool screenSaver;
    int fullScreen; // IsFullScreenForeground
    bool gaming;
    bool debugText;
};

FakeWindow Win(RECT rect, RECT client, int owner = 0)
{
    FakeWindow w;
    w.rect = rect;
    w.client = client;
    w.owner = owner;
    return w;
}

FakeWindow With(FakeWindow w, void (*change)(FakeWindow&))
{
    change(w);
    return w;
}

class GamingMode : public ::testing::TestWithParam<GamingCase>
{
};

TEST_P(GamingMode, JudgesTheForegroundWindow)
{
    const GamingCase& c = GetParam();
    auto desktop = std::make_shared<FakeDesktop>();
    desktop->windows = c.windows;
    desktop->foreground = c.foreground;
    desktop->monitor = c.monitor;
    desktop->screenSaver = c.screenSaver;
    AlertModeSelector selector(desktop);
    BOOL saver = 7;
    EXPECT_EQ(c.fullScreen, selector.IsFullScreenForeground(&saver)) << c.name;
    const bool shell = c.windows.count(c.foreground) && c.windows.at(c.foreground).image == L"EXPLORER.EXE";
    if (c.foreground && !shell)
    {
        EXPECT_EQ(c.screenSaver ? TRUE : FALSE, saver) << c.name;
    }
    else
    {
        EXPECT_EQ(7, saver) << c.name << ": no foreground window, or the shell, leaves the flag untouched";
    }
    EXPECT_EQ(c.gaming, selector.IsGamingMode()) << c.name;
    EXPECT_EQ(c.debugText, !desktop->debugTexts.empty()) << c.name;
    if (c.debugText && !desktop->debugTexts.empty())
    {
        EXPECT_EQ(L"Fullscreen margin on Windows Consumer Preview 0.1-0.2", desktop->debugTexts[0]);
    }
}

const RECT kMon = {0, 0, 1000, 1000};
const RECT kNoMonitor = {0, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Table, GamingMode,
    ::testing::Values(
        GamingCase{"exact cover", {{1, Win(kCover, kCover)}}, 1, kMon, false, 1, true, false},
        GamingCase{"client 0.1% smaller", {{1, Win(kCover, {0, 0, 1000, 999})}}, 1, kMon, false, 1, true, true},
        GamingCase{"client 0.3% smaller", {{1, Win(kCover, {0, 0, 1000, 997})}}, 1, kMon, false, 0, false, false},
        GamingCase{"screen saver running", {{1, Win(kCover, kCover)}}, 1, kMon, true, 1, false, false},
        GamingCase{"no foreground window", {}, 0, kMon, false, 0, false, false},
        GamingCase{"shell in front",
                   {{1, With(Win(kCover, kCover), [](FakeWindow& w) { w.image = L"EXPLORER.EXE"; })}},
                   1, kMon, false, 0, false, false},
        GamingCase{"hidden window",
                   {{1, With(Win(kCover, kCover), [](FakeWindow& w) { w.visible = false; })}},
                   1, kMon, false, 0, false, false},
        GamingCase{"empty client, topmost",
                   {{1, With(Win(kCover, {0, 0, 0, 0}), [](FakeWindow& w) { w.exStyle = WS_EX_TOPMOST; })}},
                   1, kMon, false, 1, true, false},
        GamingCase{"empty client, not topmost", {{1, Win(kCover, {0, 0, 0, 0})}}, 1, kMon, false, 0, false, false},
        GamingCase{"client unreadable, topmost",
                   {{1, With(Win(kCover, kCover),
                             [](FakeWindow& w) {
                                 w.hasClient = false;
                                 w.exStyle = WS_EX_TOPMOST;
                             })}},
                   1, kMon, false, 1, true, false},
        GamingCase{"small window", {{1, Win(kSmall, kSmall)}}, 1, kMon, false, 0, false, false},
        GamingCase{"small window, covering owner",
                   {{1, Win(kSmall, kSmall, 2)}, {2, Win(kCover, kCover)}}, 1, kMon, false, 1, true, false},
        GamingCase{"third owner covers",
                   {{1, Win(kSmall, kSmall, 2)},
                    {2, Win(kSmall, kSmall, 3)},
                    {3, Win(kSmall, kSmall, 4)},
                    {4, Win(kCover, kCover)}},
                   1, kMon, false, 1, true, false},
        GamingCase{"fourth owner is too far",
                   {{1, Win(kSmall, kSmall, 2)},
                    {2, Win(kSmall, kSmall, 3)},
                    {3, Win(kSmall, kSmall, 4)},
                    {4, Win(kSmall, kSmall, 5)},
                    {5, Win(kCover, kCover)}},
                   1, kMon, false, 0, false, false},
        GamingCase{"monitor unknown: screen size counts",
                   {{1, Win({0, 0, 800, 600}, {0, 0, 800, 600})}}, 1, kNoMonitor, false, 1, true, false},
        GamingCase{"one edge short", {{1, Win({0, 0, 1000, 998}, {0, 0, 1000, 998})}}, 1, kMon, false, 0, false,
                   false}));

// The application-visibility object as a table: creation result, launcher, monitor visibility.
struct ToastCase
{
    HRESULT create;
    BOOL launcher;
    int32_t monitorMode;
    int32_t expected;
};

class FakeVisibility : public AppVisibilityAPI
{
public:
    explicit FakeVisibility(ToastCase c) : m_case(c) {}
    HRESULT Create(std::unique_ptr<Instance>* instance) override
    {
        if (FAILED(m_case.create))
        {
            return m_case.create;
        }
        instance->reset(new Answers(m_case));
        return S_OK;
    }

private:
    class Answers : public Instance
    {
    public:
        explicit Answers(ToastCase c) : m_case(c) {}
        HRESULT IsLauncherVisible(BOOL* visible) override
        {
            *visible = m_case.launcher;
            return S_OK;
        }
        HRESULT GetAppVisibilityOnMonitor(HMONITOR, int32_t* mode) override
        {
            *mode = m_case.monitorMode;
            return S_OK;
        }
        ToastCase m_case;
    };
    ToastCase m_case;
};

class ToastDisplayMode : public ::testing::TestWithParam<ToastCase>
{
};

TEST_P(ToastDisplayMode, ComesFromTheVisibilityObject)
{
    EXPECT_EQ(GetParam().expected, getCurrentDisplayMode(std::make_shared<FakeVisibility>(GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Table, ToastDisplayMode,
                         ::testing::Values(ToastCase{S_OK, TRUE, 2, 3}, ToastCase{S_OK, FALSE, 1, 1},
                                           ToastCase{S_OK, FALSE, 2, 2}, ToastCase{S_OK, FALSE, 0, 0},
                                           ToastCase{REGDB_E_CLASSNOTREG, FALSE, 2, REGDB_E_CLASSNOTREG}));

TEST(ProcessEntry, FindsThisProcessAndNotAMissingOne)
{
    PROCESSENTRY32W entry = {};
    ASSERT_TRUE(FindProcessEntry(::GetCurrentProcessId(), &entry));
    EXPECT_EQ(::GetCurrentProcessId(), entry.th32ProcessID);
    EXPECT_NE(nullptr, std::wcsstr(entry.szExeFile, L"alertclient_tests"));
    EXPECT_FALSE(FindProcessEntry(0xFFFFFFF0u, &entry));
}

// Real windows on the (virtual) screen: a popup covering the primary monitor, a small one it owns.
class RealWindows : public ::testing::Test
{
protected:
    static LRESULT CALLBACK Proc(HWND w, UINT m, WPARAM wp, LPARAM lp)
    {
        return ::DefWindowProcW(w, m, wp, lp);
    }
    void SetUp() override
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OvDisplayModeTest";
        ::RegisterClassW(&wc);
    }
    void TearDown() override
    {
        for (HWND w : m_windows)
        {
            ::DestroyWindow(w);
        }
    }
    HWND Make(RECT r, HWND owner)
    {
        HWND w = ::CreateWindowExW(0, L"OvDisplayModeTest", L"t", WS_POPUP, r.left, r.top, r.right - r.left,
                                   r.bottom - r.top, owner, nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ::ShowWindow(w, SW_SHOWNA);
        m_windows.insert(m_windows.begin(), w);
        return w;
    }
    std::vector<HWND> m_windows;
};

TEST_F(RealWindows, CoveringPopupIsFullScreenAndSoIsWhatItOwns)
{
    MONITORINFO info = {};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info));
    HWND cover = Make(info.rcMonitor, nullptr);
    HWND small = Make({10, 10, 210, 110}, cover);
    HWND alone = Make({10, 10, 210, 110}, nullptr);
    ASSERT_TRUE(cover && small && alone);
    AlertModeSelector selector;
    EXPECT_EQ(1, selector.IsFullScreenWindow(cover, 0));
    EXPECT_EQ(1, selector.IsFullScreenWindow(small, 0));
    EXPECT_EQ(0, selector.IsFullScreenWindow(alone, 0));
    EXPECT_EQ(0, selector.IsFullScreenWindow(cover, 4));
}

} // namespace
