// The popup's parts in this process: placement and zoom through the desktop seam (every taskbar edge,
// right-to-left languages, 96 and 144 dpi), a real popup window hosting the stand-in browser control, the
// browser library's binding and its failures, the page-address rule and the resource-address handler.
#include "AlarmdeskRoadTest.h"
#include "TestSupport.h"

#include "alertserver/AlertWindow.h"
#include "alertserver/BrowserBinding.h"

#include <gtest/gtest.h>
#include <shellapi.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

using namespace Alarmdesk;
using alarmdesktest::LibraryScript;

namespace
{

// A desktop of 1920 x 1080 with a taskbar on `edge` (9999: the shell does not answer).
class FakeDesktop final : public DisplayEnvironment
{
public:
    // The thickness is the width of a taskbar at the left or right and the height of one at the
    // top or bottom. Locale 1033 is English (United States), a left-to-right language.
    FakeDesktop(UINT edge, LONG thickness, int dpi = 96, LCID locale = 1033)
        : m_edge(edge), m_thickness(thickness), m_dpi(dpi), m_locale(locale)
    {
    }
    bool DesktopRect(RECT* rect) override
    {
        *rect = {0, 0, m_width, m_height};
        return true;
    }
    // The caller presets both outputs; the failing case leaves them untouched, as a shell that
    // does not answer would.
    void TaskbarPosition(UINT* edge, RECT* rect) override
    {
        if (m_edge == 9999)
        {
            return; // the call failed: the preset edge stays
        }
        *edge = m_edge;
        switch (m_edge)
        {
        case ABE_LEFT:
            *rect = {0, 0, m_thickness, m_height};
            break;
        case ABE_TOP:
            *rect = {0, 0, m_width, m_thickness};
            break;
        case ABE_RIGHT:
            *rect = {m_width - m_thickness, 0, m_width, m_height};
            break;
        // ABE_BOTTOM comes here.
        default:
            *rect = {0, m_height - m_thickness, m_width, m_height};
            break;
        }
    }
    int ScreenDpi() override { return m_dpi; }
    LCID MappedLocale() override { return m_locale; }
    int AppVisibility() override { return 1; }
    // As MonitorFromWindow with MONITOR_DEFAULTTONEAREST: the monitor the window overlaps most, else the
    // one closest to it. Without monitors of its own: one monitor, the desktop less its taskbar.
    bool NearestMonitorWorkArea(HWND window, RECT* work) override
    {
        if (!m_monitorAnswers)
        {
            return false;
        }
        if (m_monitors.empty())
        {
            bool ok = false;
            // ComputeWorkArea calls back into DesktopRect and TaskbarPosition of this object, so
            // changed screen sizes and the chosen edge count here too.
            ComputeWorkArea(*this, work, &ok);
            return ok;
        }
        RECT rect = {};
        if (!::GetWindowRect(window, &rect))
        {
            return false;
        }
        // Not null after the loop: the empty list was dealt with above, and the first monitor is
        // taken whatever its overlap.
        const Monitor* best = nullptr;
        LONGLONG bestOverlap = 0;
        LONGLONG bestDistance = 0;
        for (const Monitor& monitor : m_monitors)
        {
            RECT overlap = {};
            // IntersectRect returns zero when the rectangles share no area. The LONGLONG on the
            // first factor makes the whole product 64 bits wide.
            const LONGLONG area =
                ::IntersectRect(&overlap, &rect, &monitor.bounds)
                    ? LONGLONG{overlap.right - overlap.left} * (overlap.bottom - overlap.top)
                    : 0;
            // The horizontal gap, 0 where the two ranges overlap. A popup whose left edge is at
            // 2000 is 80 from a monitor ending at 1920 and 848 from one ending at 1152. The
            // literal is 0L because the list needs one type, that of a LONG.
            const LONGLONG dx =
                std::max({0L, monitor.bounds.left - rect.right, rect.left - monitor.bounds.right});
            const LONGLONG dy =
                std::max({0L, monitor.bounds.top - rect.bottom, rect.top - monitor.bounds.bottom});
            // The squared distance orders the monitors just as the distance would, so no root is
            // taken.
            const LONGLONG distance = dx * dx + dy * dy;
            // A larger overlap wins; distance decides only while no monitor seen so far overlaps
            // the window. On a tie the earlier monitor stays.
            if (best == nullptr || area > bestOverlap ||
                (area == 0 && bestOverlap == 0 && distance < bestDistance))
            {
                best = &monitor;
                bestOverlap = area;
                bestDistance = distance;
            }
        }
        *work = best->work;
        return true;
    }

    // The bounds decide which monitor is chosen; the work area is what the caller gets.
    struct Monitor
    {
        RECT bounds;
        RECT work;
    };
    // The tests change these public fields after construction: a smaller screen, a list of
    // monitors, or a monitor query that fails.
    LONG m_width = 1920;
    LONG m_height = 1080;
    std::vector<Monitor> m_monitors;
    bool m_monitorAnswers = true;

private:
    UINT m_edge;
    LONG m_thickness;
    int m_dpi;
    LCID m_locale;
};

struct PlacementCase
{
    const char* what;
    UINT edge;
    LONG thickness;
    LCID locale;
    bool centred;
    int width;
    RECT work;
    POINT at;
};

TEST(PopupPlacement, PriorityEdgeAndLanguageDecideWhereThePopupGoes)
{
    // The position assumes a height of 700. At the bottom right, x is 1920 - 400 = 1520 and y is
    // 1040 - 700 = 340; centred, they are (1920 - 400) / 2 = 760 and (1040 - 700) / 2 = 170.
    // Right-to-left languages use the left edge of the work area, so 60 beside a left taskbar.
    // Locales 1025 and 10241 share a primary language, yet only 1025 counts as right-to-left.
    // Without a taskbar answer, 60 comes off both the right and the bottom.
    const std::vector<PlacementCase> cases = {
        {"priority 1 centred", ABE_BOTTOM, 40, 1033, true, 400, {0, 0, 1920, 1040}, {760, 170}},
        {"bottom-right", ABE_BOTTOM, 40, 1033, false, 400, {0, 0, 1920, 1040}, {1520, 340}},
        {"right-to-left Hebrew at the left", ABE_BOTTOM, 40, 1037, false, 400, {0, 0, 1920, 1040}, {0, 340}},
        {"10241 is not right-to-left", ABE_BOTTOM, 40, 10241, false, 400, {0, 0, 1920, 1040}, {1520, 340}},
        {"taskbar left, right-to-left", ABE_LEFT, 60, 1025, false, 400, {60, 0, 1920, 1080}, {60, 380}},
        {"taskbar top", ABE_TOP, 30, 1033, false, 300, {0, 30, 1920, 1080}, {1620, 380}},
        {"taskbar right", ABE_RIGHT, 50, 1033, false, 300, {0, 0, 1870, 1080}, {1570, 380}},
        {"no taskbar answer", 9999, 0, 1033, false, 300, {0, 0, 1860, 1020}, {1560, 320}},
    };
    for (const PlacementCase& c : cases)
    {
        FakeDesktop desktop(c.edge, c.thickness, 96, c.locale);
        RECT work = {};
        // Starts false, so the test passes only if ComputeWorkArea reports success itself.
        bool ok = false;
        ComputeWorkArea(desktop, &work, &ok);
        EXPECT_TRUE(ok) << c.what;
        EXPECT_EQ(c.work.left, work.left) << c.what;
        EXPECT_EQ(c.work.top, work.top) << c.what;
        EXPECT_EQ(c.work.right, work.right) << c.what;
        EXPECT_EQ(c.work.bottom, work.bottom) << c.what;
        const POINT at = AlertWindowPosition(work, c.width, c.centred, c.locale);
        EXPECT_EQ(c.at.x, at.x) << c.what;
        EXPECT_EQ(c.at.y, at.y) << c.what;
    }
}

TEST(PopupPlacement, TheZoomFitsThePageToTheDpiUnlessTheWorkAreaIsTooSmall)
{
    struct ZoomCase
    {
        double scale;
        LONG x;
        LONG y;
        UINT percent;
        UINT width;
        UINT height;
    };
    // The page is designed for 360 x 500. At 1.5 it needs 540 x 750; a work area only 600 high
    // limits it to 600 / 500 = 120 percent. A width of 500 allows 500 / 360 = 1.388, cut down to
    // 138 percent, and the width 360 * 1.38 = 496.8 is rounded to 497. The percentage is thus cut
    // while the size is rounded.
    for (const ZoomCase& c : std::vector<ZoomCase>{{1.0, 1920, 1040, 100, 360, 500},
                                                   {1.5, 1920, 1040, 150, 540, 750},
                                                   {1.5, 1280, 600, 120, 432, 600},
                                                   {1.5, 500, 1040, 138, 497, 690}})
    {
        const ZoomFit fit = ComputeZoom(c.scale, c.x, c.y, 360, 500);
        EXPECT_EQ(c.percent, fit.percent) << c.scale << " " << c.x << "x" << c.y;
        EXPECT_EQ(c.width, fit.width) << c.scale << " " << c.x << "x" << c.y;
        EXPECT_EQ(c.height, fit.height) << c.scale << " " << c.x << "x" << c.y;
    }
}

// Makes `count` child windows of `parent` on this thread; the ones made.
std::vector<HWND> MakeChildren(HWND parent, size_t count)
{
    std::vector<HWND> made;
    for (size_t i = 0; i < count; ++i)
    {
        // BUTTON is a system class, so nothing has to be registered first.
        HWND child =
            ::CreateWindowExW(0, L"BUTTON", L"b", WS_CHILD, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
        // A refused window shows up as a null handle; it is left out, so the size of the result
        // tells how many got through.
        if (child != nullptr)
        {
            made.push_back(child);
        }
    }
    return made;
}

TEST(PopupWindowBudget, WindowsBeyondTheBoundAreRefusedAndOnesThatWentMakeRoom)
{
    // A new thread starts without windows, so the count begins from a known state and windows of
    // other tests play no part. An ASSERT that fails in here leaves only the lambda; the join
    // below still runs.
    std::thread thread(
        []
        {
            std::vector<HWND> made;
            HWND parent = nullptr;
            {
                // Created before the popup, so the popup itself takes one of the 10 places and at
                // most 9 children can follow.
                PopupWindowBudget budget(10, 77);
                ASSERT_TRUE(budget.Installed());
                parent = ::CreateWindowExW(0, L"STATIC", L"popup", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                           nullptr, nullptr);
                ASSERT_NE(nullptr, parent);
                made = MakeChildren(parent, 20);
                // The popup counts with its children (and so may a window the system makes for the thread).
                EXPECT_LE(made.size(), 9u);
                EXPECT_GE(made.size(), 7u);
                const size_t refused = budget.Refused();
                // Every one of the 20 attempts was either made or refused, so the two numbers must
                // add up to 20.
                EXPECT_EQ(20u - made.size(), refused);
                // A window that went makes room for one more, and no more than one.
                ::DestroyWindow(made.back());
                made.pop_back();
                // One place is free: of the three attempts one succeeds and two are refused, which
                // the next check finds in the counter.
                EXPECT_EQ(1u, MakeChildren(parent, 3).size());
                EXPECT_EQ(refused + 2, budget.Refused());
            }
            // The bound ends with the budget.
            EXPECT_EQ(20u, MakeChildren(parent, 20).size());
            ::DestroyWindow(parent);
        });
    thread.join();
}

std::wstring StandinDir()
{
    // The build's own copy of the control, which these tests load into their own process. Its
    // script and transcript lie in the same folder, apart from those of the installed layout.
    return ovtest::BuildDir() + L"\\standins\\browsercontrol";
}

TEST(BrowserBinding, OnlyATrustedLibraryWithEveryExportAndASuccessfulInitIsBound)
{
    // Its destructor deletes the script file even when an assertion ends the test early, so a
    // scripted failure cannot reach the next test.
    LibraryScript script(StandinDir());
    BrowserLibrary library;
    const std::wstring good = StandinDir() + L"\\DuDuzuv2.dll";
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, BindBrowserLibrary((StandinDir() + L"\\noex\\DuDuzuv2.dll").c_str(), 6,
                                                       TlxBrwNfHandler, nullptr, library))
        << "a library without OvGetBrwObject2Ex is refused although it is never called";
    EXPECT_EQ(nullptr, library.getObject);
    // The test asks only for some error here, not for a particular code.
    EXPECT_NE(0u, BindBrowserLibrary((StandinDir() + L"\\unsigned\\DuDuzuv2.dll").c_str(), 6, TlxBrwNfHandler,
                                     nullptr, library));
    EXPECT_FALSE(library.module);

    script.Set(L"library", L"InitResult", L"31");
    // The library's own initialisation result comes back unchanged as the error.
    EXPECT_EQ(31u, BindBrowserLibrary(good.c_str(), 6, TlxBrwNfHandler, nullptr, library));
    EXPECT_FALSE(library.module) << "a failing OvBrwInit leaves nothing bound";

    script.Set(L"library", L"InitResult", L"0");
    // The same BrowserLibrary object is used again after three failures, which works only if each
    // of them left it empty.
    ASSERT_EQ(0u, BindBrowserLibrary(good.c_str(), 6, TlxBrwNfHandler, nullptr, library));
    EXPECT_NE(nullptr, library.getObject);
    EXPECT_TRUE(library.initialised);
    library.Reset();
    EXPECT_FALSE(library.module);
}

// A popup hosting the stand-in control, on this thread.
class PopupWindow : public ::testing::Test
{
protected:
    // A failed assertion here keeps the test body from running, so the tests can rely on
    // m_library.getObject.
    void SetUp() override
    {
        ASSERT_EQ(0u, BindBrowserLibrary((StandinDir() + L"\\DuDuzuv2.dll").c_str(), 6, TlxBrwNfHandler,
                                         nullptr, m_library));
    }
    // Returns a window that is created but not yet shown. The caller owns one reference and gives
    // it back with Release; when Create fails, that reference is released here and the result is
    // null. The width holds only until ResizeWindow is called with the page's size.
    CShellMainWnd* Make(std::shared_ptr<DisplayEnvironment> desktop, int width, bool centred)
    {
        ShellWindowOptions options;
        options.width = width;
        options.centred = centred;
        // The window makes its control through a function inside the loaded library, so m_library
        // must stay bound while a window exists. As a member of the fixture it outlives the test
        // body.
        options.factory = m_library.getObject;
        auto* shell = new CShellMainWnd(std::move(desktop), std::move(options));
        if (!shell->Create(::GetModuleHandleW(nullptr)))
        {
            shell->Release();
            return nullptr;
        }
        return shell;
    }
    // Waits in slices of at most 50 ms, so the end time is checked even when no message arrives. A
    // quit message taken by this loop is simply lost, which is why the tests look for one only
    // after their last pumping.
    static void PumpFor(DWORD ms)
    {
        const ULONGLONG end = ::GetTickCount64() + ms;
        while (::GetTickCount64() < end)
        {
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
    }
    // The popup lives on this thread, so waiting without pumping would keep it from being shown.
    // The result is the state at the end, not whether the time ran out.
    static bool PumpUntilVisible(HWND window, DWORD ms)
    {
        const ULONGLONG end = ::GetTickCount64() + ms;
        while (!::IsWindowVisible(window) && ::GetTickCount64() < end)
        {
            PumpFor(50);
        }
        return ::IsWindowVisible(window) != FALSE;
    }

    BrowserLibrary m_library;
};

TEST_F(PopupWindow, ATopmostToolWindowThatNeverActivatesIsZoomedPlacedAndShownAfterItsPageAskedForASize)
{
    struct Case
    {
        const char* what;
        UINT edge;
        int dpi;
        LCID locale;
        bool centred;
        RECT expected; // left, top, right, bottom
    };
    // The edges follow from the page's 360 x 500: 1920 - 360 = 1560 and 1040 - 500 = 540. At 144
    // dpi the page is 540 x 750, giving 1380 and 290. Taskbars at the other edges are 60 thick, so
    // the bottom is 1080 and the top 580, and a right taskbar ends the popup at 1860. Centred, the
    // corner is at (1920 - 360) / 2 = 780 and (1040 - 500) / 2 = 270.
    const std::vector<Case> cases = {
        {"96 dpi bottom-right", ABE_BOTTOM, 96, 1033, false, {1560, 540, 1920, 1040}},
        {"144 dpi zoomed to 150", ABE_BOTTOM, 144, 1033, false, {1380, 290, 1920, 1040}},
        {"right-to-left", ABE_BOTTOM, 96, 1037, false, {0, 540, 360, 1040}},
        {"taskbar left", ABE_LEFT, 96, 1025, false, {60, 580, 420, 1080}},
        {"taskbar top", ABE_TOP, 96, 1033, false, {1560, 580, 1920, 1080}},
        {"taskbar right", ABE_RIGHT, 96, 1033, false, {1500, 580, 1860, 1080}},
        {"centred", ABE_BOTTOM, 96, 1033, true, {780, 270, 1140, 770}},
    };
    // Taken before the first popup exists; each case compares against it to see whether its popup
    // took the activation.
    const HWND foreground = ::GetForegroundWindow();
    for (const Case& c : cases)
    {
        auto desktop = std::make_shared<FakeDesktop>(c.edge, c.edge == ABE_BOTTOM ? 40 : 60, c.dpi, c.locale);
        // Made 400 wide, so the expected width of 360 can only come from the size asked for below.
        CShellMainWnd* shell = Make(desktop, 400, c.centred);
        ASSERT_NE(nullptr, shell) << c.what;
        const HWND window = shell->Window();
        EXPECT_EQ(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE,
                  ::GetWindowLongW(window, GWL_EXSTYLE) &
                      (WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE))
            << c.what;
        EXPECT_FALSE(::IsWindowVisible(window)) << c.what;
        EXPECT_EQ(0u, shell->ResizeWindow(360, 500));
        // ResizeWindow stores the size and returns; the popup appears later, while messages are
        // pumped.
        EXPECT_FALSE(::IsWindowVisible(window)) << c.what << ": shown before the zoom";
        ASSERT_TRUE(PumpUntilVisible(window, 5000)) << c.what;
        RECT rect = {};
        ::GetWindowRect(window, &rect);
        EXPECT_EQ(c.expected.left, rect.left) << c.what;
        EXPECT_EQ(c.expected.top, rect.top) << c.what;
        EXPECT_EQ(c.expected.right, rect.right) << c.what;
        EXPECT_EQ(c.expected.bottom, rect.bottom) << c.what;
        EXPECT_EQ(foreground, ::GetForegroundWindow()) << c.what << ": the popup took the foreground";
        // A close the server did not allow leaves it; an allowed one ends it and the thread's loop.
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        ::SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
        // Both a plain WM_CLOSE and the system menu's close have been sent by now, and SendMessage
        // returns only once they are handled, so no pumping is needed before this check.
        EXPECT_TRUE(::IsWindowVisible(window)) << c.what << ": closed on a neighbour's word";
        shell->AllowClose();
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_FALSE(::IsWindow(window));
        MSG quit;
        // Also takes the quit out of the queue, so it is not left over for the next case.
        EXPECT_TRUE(::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
            << "the window thread's loop ends";
        shell->Release();
    }
}

TEST_F(PopupWindow, ACentredPopupIsCentredOnTheWorkAreaOfTheMonitorItIsOn)
{
    // The primary monitor at the left, a smaller second one at its right, each with its taskbar as the
    // case gives it; the popup is where the user left it when the page asks for its size.
    const RECT primary = {0, 0, 1152, 1080};
    // 768 wide and 864 high, starting where the primary ends.
    const RECT second = {1152, 0, 1920, 864};
    struct Case
    {
        const char* what;
        RECT primaryWork;
        RECT secondWork;
        POINT start;
        int dpi;
        RECT expected;
    };
    // Each corner is the start of the work area plus half the space left over. With the taskbar at
    // the left that is 1212 + (708 - 360) / 2 = 1386 and (864 - 500) / 2 = 182; at the top, y is
    // 30 + (834 - 500) / 2 = 197. The popup starting at 1000 has 152 of its 400 pixels on the
    // primary, so the second wins. In the last case the page is 540 x 750 in a work area 664 high:
    // (664 - 750) / 2 is -43, and y is kept at 0.
    const std::vector<Case> cases = {
        {"on the primary, its taskbar at the bottom",
         {0, 0, 1152, 1040},
         second,
         {100, 100},
         96,
         {396, 270, 756, 770}},
        {"on the second, its taskbar at the bottom",
         primary,
         {1152, 0, 1920, 824},
         {1300, 100},
         96,
         {1356, 162, 1716, 662}},
        {"on the second, its taskbar at the left",
         primary,
         {1212, 0, 1920, 864},
         {1300, 100},
         96,
         {1386, 182, 1746, 682}},
        {"on the second, its taskbar at the top",
         primary,
         {1152, 30, 1920, 864},
         {1300, 100},
         96,
         {1356, 197, 1716, 697}},
        {"on the second, its taskbar at the right",
         primary,
         {1152, 0, 1870, 864},
         {1300, 100},
         96,
         {1331, 182, 1691, 682}},
        {"mostly on the second",
         {0, 0, 1152, 1040},
         {1152, 0, 1920, 824},
         {1000, 100},
         96,
         {1356, 162, 1716, 662}},
        {"off every monitor, nearest the second",
         {0, 0, 1152, 1040},
         {1152, 0, 1920, 824},
         {2000, 100},
         96,
         {1356, 162, 1716, 662}},
        {"zoomed taller than the second's work area: kept inside it from the top",
         primary,
         {1152, 0, 1920, 664},
         {1300, 100},
         144,
         {1266, 0, 1806, 750}},
    };
    for (const Case& c : cases)
    {
        auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40, c.dpi);
        // The monitors decide only where the popup is centred. The zoom still comes from the whole
        // 1920 x 1080 desktop, so the last case keeps 150 percent although its monitor is too low
        // for it.
        desktop->m_monitors = {{primary, c.primaryWork}, {second, c.secondWork}};
        CShellMainWnd* shell = Make(desktop, 400, true);
        ASSERT_NE(nullptr, shell) << c.what;
        const HWND window = shell->Window();
        ::SetWindowPos(window, nullptr, c.start.x, c.start.y, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // Comes after the move, because the monitor is chosen from where the window is at that
        // time.
        EXPECT_EQ(0u, shell->ResizeWindow(360, 500));
        ASSERT_TRUE(PumpUntilVisible(window, 5000)) << c.what;
        RECT rect = {};
        ::GetWindowRect(window, &rect);
        EXPECT_EQ(c.expected.left, rect.left) << c.what;
        EXPECT_EQ(c.expected.top, rect.top) << c.what;
        EXPECT_EQ(c.expected.right, rect.right) << c.what;
        EXPECT_EQ(c.expected.bottom, rect.bottom) << c.what;
        shell->AllowClose();
        ::SendMessageW(window, WM_CLOSE, 0, 0);
        // Removes the quit message the closed window posted, so the next case starts with a queue
        // free of it.
        MSG quit;
        ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        shell->Release();
    }

    // No monitor information: the popup stays where it was rather than going to the primary desktop.
    auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40);
    desktop->m_monitorAnswers = false;
    CShellMainWnd* shell = Make(desktop, 400, true);
    ASSERT_NE(nullptr, shell);
    ::SetWindowPos(shell->Window(), nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(0u, shell->ResizeWindow(360, 500));
    ASSERT_TRUE(PumpUntilVisible(shell->Window(), 5000));
    RECT rect = {};
    ::GetWindowRect(shell->Window(), &rect);
    // Exactly the position set above: the size was applied, but the popup did not move.
    EXPECT_EQ(300, rect.left);
    EXPECT_EQ(200, rect.top);

    // Windows' answer on this machine's single screen: the work area of the primary monitor.
    RECT monitorWork = {};
    // From here on the real desktop answers instead of the fake one, compared with what the system
    // reports for the primary monitor.
    ASSERT_TRUE(DefaultDisplayEnvironment()->NearestMonitorWorkArea(shell->Window(), &monitorWork));
    RECT primaryWork = {};
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &primaryWork, 0));
    EXPECT_TRUE(::EqualRect(&primaryWork, &monitorWork) != FALSE);
    shell->AllowClose();
    ::SendMessageW(shell->Window(), WM_CLOSE, 0, 0);
    MSG quit;
    ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    shell->Release();
}

TEST_F(PopupWindow, TheZoomFittingThePageToTheDpiReachesTheControlsBrowser)
{
    struct Case
    {
        const char* what;
        LONG screenWidth;
        LONG screenHeight;
        int dpi;
        const wchar_t* actualZoom; // the browser's own step; empty: it applies what it is asked
        const char* zoomLine;      // the zoom the control was asked for; null: never asked
        LONG applied;              // what the control answers when asked for its zoom
        LONG width;
        LONG height;
    };
    // The taskbar takes 40 from each height. On 1024 x 480, 440 / 500 gives 88 percent, and 360 *
    // 0.88 = 316.8 rounds to 317. On 1280 x 640 the fit is 600 / 500 = 120 percent, but the
    // browser answers 125, so the window becomes 450 x 625: its size follows the answer, not the
    // request. At 100 percent the control is not asked to zoom.
    const std::vector<Case> cases = {
        {"96 dpi, the page fits at 100", 1920, 1080, 96, L"", nullptr, 100, 360, 500},
        {"144 dpi", 1920, 1080, 144, L"", "browser OpticalZoom 150 -> 150", 150, 540, 750},
        {"96 dpi on a screen too low for the page", 1024, 480, 96, L"", "browser OpticalZoom 88 -> 88", 88,
         317, 440},
        {"144 dpi, the browser applies its own step", 1280, 640, 144, L"125",
         "browser OpticalZoom 120 -> 125", 125, 450, 625},
    };
    const std::wstring transcript = StandinDir() + L"\\duduzu-transcript.txt";
    for (const Case& c : cases)
    {
        // Written before the window is made, so the control finds its zoom step there. The script
        // goes away at the end of each case, and the transcript is deleted below so that its lines
        // belong to this case alone.
        LibraryScript script(StandinDir());
        script.Set(L"library", L"ActualZoom", c.actualZoom);
        ::DeleteFileW(transcript.c_str());
        auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40, c.dpi);
        desktop->m_width = c.screenWidth;
        desktop->m_height = c.screenHeight;
        CShellMainWnd* shell = Make(desktop, 400, false);
        ASSERT_NE(nullptr, shell) << c.what;
        EXPECT_EQ(0u, shell->ResizeWindow(360, 500));
        ASSERT_TRUE(PumpUntilVisible(shell->Window(), 5000)) << c.what;

        std::vector<std::string> zoomLines;
        for (const std::string& line : alarmdesktest::Transcript(transcript))
        {
            // 19 is the length of "browser OpticalZoom"; other lines of the transcript are
            // ignored.
            if (line.compare(0, 19, "browser OpticalZoom") == 0)
            {
                zoomLines.push_back(line);
            }
        }
        // Compares whole lists, so a second zoom request fails the case just as a missing one
        // does.
        EXPECT_EQ(c.zoomLine == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.zoomLine},
                  zoomLines)
            << c.what;
        RECT rect = {};
        ::GetWindowRect(shell->Window(), &rect);
        EXPECT_EQ(c.width, rect.right - rect.left) << c.what << ": sized from the zoom the browser applied";
        EXPECT_EQ(c.height, rect.bottom - rect.top) << c.what;

        // The query form answers the zoom in force.
        Microsoft::WRL::ComPtr<IWebBrowser2> browser;
        ASSERT_EQ(S_OK, shell->Control()->GetWebBrowser(browser.GetAddressOf())) << c.what;
        VARIANT applied;
        ::VariantInit(&applied);
        // A null input turns the command into a question; the zoom comes back in the output
        // variant.
        EXPECT_EQ(S_OK,
                  browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &applied))
            << c.what;
        EXPECT_EQ(VT_I4, V_VT(&applied)) << c.what;
        EXPECT_EQ(c.applied, V_I4(&applied)) << c.what;
        // What the display never calls is not pretended.
        EXPECT_EQ(E_NOTIMPL, browser->GoHome()) << c.what;
        VARIANT out;
        ::VariantInit(&out);
        EXPECT_EQ(OLECMDERR_E_NOTSUPPORTED,
                  browser->ExecWB(OLECMDID_PRINT, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out))
            << c.what;
        // Gives up the test's reference to the browser before its window is closed.
        browser.Reset();

        shell->AllowClose();
        ::SendMessageW(shell->Window(), WM_CLOSE, 0, 0);
        MSG quit;
        ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        shell->Release();
    }
}

TEST_F(PopupWindow, TheControlsBrowserRefusesAZoomOutsideItsBounds)
{
    auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40);
    CShellMainWnd* shell = Make(desktop, 400, false);
    ASSERT_NE(nullptr, shell);
    Microsoft::WRL::ComPtr<IWebBrowser2> browser;
    ASSERT_EQ(S_OK, shell->Control()->GetWebBrowser(browser.GetAddressOf()));
    struct Case
    {
        VARTYPE type;
        LONG value;
        HRESULT result;
    };
    // The bounds 10 and 1000 are themselves allowed, and 9 and 1001 fall just outside. The string
    // row is refused for its type, though its text "150" would be in range. The check after the
    // loop expects the value of the last row, so a new row belongs before it.
    for (const Case& c : std::vector<Case>{{VT_I4, 9, E_INVALIDARG},
                                           {VT_I4, 1001, E_INVALIDARG},
                                           {VT_BSTR, 0, E_INVALIDARG},
                                           {VT_I4, 10, S_OK},
                                           {VT_I4, 1000, S_OK}})
    {
        VARIANT in;
        ::VariantInit(&in);
        V_VT(&in) = c.type;
        if (c.type == VT_I4)
        {
            V_I4(&in) = c.value;
        }
        else
        {
            // The row's number is unused here; VariantClear below frees the string.
            V_BSTR(&in) = ::SysAllocString(L"150");
        }
        VARIANT out;
        ::VariantInit(&out);
        EXPECT_EQ(c.result, browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &in, &out))
            << c.type << " " << c.value;
        if (c.result == S_OK)
        {
            EXPECT_EQ(c.value, V_I4(&out));
        }
        ::VariantClear(&in);
        ::VariantClear(&out);
    }
    VARIANT now;
    ::VariantInit(&now);
    EXPECT_EQ(S_OK, browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &now));
    EXPECT_EQ(1000, V_I4(&now)) << "a refused zoom leaves the last one in force";
    // With neither an input nor a place for the answer, the command has nothing to do.
    EXPECT_EQ(E_POINTER,
              browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, nullptr));
    browser.Reset();
    ::DestroyWindow(shell->Window());
    // DestroyWindow sends no WM_CLOSE, so this test needs no AllowClose; the quit message is still
    // cleared from the queue.
    MSG quit;
    ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    shell->Release();
}

TEST_F(PopupWindow, ASizeUnderFiftyIsAppliedButNeverShowsThePopup)
{
    auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40);
    CShellMainWnd* shell = Make(desktop, 400, false);
    ASSERT_NE(nullptr, shell);
    // A width of 40 is under the limit of 50 while the height of 300 is not, so one small side is
    // enough to keep the popup hidden.
    EXPECT_EQ(0u, shell->ResizeWindow(40, 300));
    RECT rect = {};
    ::GetWindowRect(shell->Window(), &rect);
    EXPECT_EQ(40, rect.right - rect.left);
    // 1920 - 40. The rectangle was read without any pumping, so size and place were applied inside
    // ResizeWindow.
    EXPECT_EQ(1880, rect.left) << "moved to its corner";
    // Long enough for a delayed show to happen if one had been started.
    PumpFor(1500);
    EXPECT_FALSE(::IsWindowVisible(shell->Window()));
    // The small size was not kept as the page's design size, so there is nothing to compute a zoom
    // from and the call fails with 4054.
    EXPECT_EQ(4054u, shell->ZoomAndResize(shell->Window(), shell->Control())) << "no design size";
    ::DestroyWindow(shell->Window());
    MSG quit;
    ::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    shell->Release();
}

TEST_F(PopupWindow, NoControlObjectMakesTheWindowFail)
{
    LibraryScript script(StandinDir());
    script.Set(L"library", L"CreateObject", L"no");
    auto desktop = std::make_shared<FakeDesktop>(ABE_BOTTOM, 40);
    // The library binds normally in SetUp but is scripted to hand out no control. Create then
    // fails, and Make releases the window object and returns null.
    EXPECT_EQ(nullptr, Make(desktop, 400, false));
}

// The page-address rule and the handler, with the platform folder set to `folder` for the test.
class AddressRules : public ::testing::Test
{
protected:
    // Remembers the machine-wide install folder, because the tests overwrite it for the whole
    // machine and not just for this process.
    void SetUp() override
    {
        wchar_t previous[MAX_PATH] = {};
        // A size in bytes, not characters, with room left for a terminator in the zeroed array.
        DWORD bytes = sizeof(previous) - sizeof(wchar_t);
        m_had = ::RegGetValueW(HKEY_LOCAL_MACHINE, kPlatform, L"Install Dir", RRF_RT_REG_SZ, nullptr,
                               previous, &bytes) == ERROR_SUCCESS;
        m_previous = previous;
    }
    void TearDown() override
    {
        // Puts the old folder back, or deletes the value when there was none, so that a machine
        // without it does not keep an empty one. It also runs after a failed assertion.
        if (m_had)
        {
            SetPlatform(m_previous);
        }
        else
        {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kPlatform, L"Install Dir");
        }
    }
    static void SetPlatform(const std::wstring& folder)
    {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kPlatform, L"Install Dir", REG_SZ, folder.c_str(),
                          static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    }

    static constexpr const wchar_t* kPlatform = L"SOFTWARE\\Orvane\\Platform";
    bool m_had = false;
    std::wstring m_previous;
};

TEST_F(AddressRules, OnlyASignedSuiteLibraryAddressIsOpened)
{
    const std::wstring folder = StandinDir();
    SetPlatform(folder);
    // Signed like the accepted library, but outside the platform folder: the signature alone is
    // not enough.
    const std::wstring outside = ovtest::BuildDir() + L"\\standins\\alertplugin\\signed\\AlertPlugin.dll";
    struct Case
    {
        const char* what;
        std::wstring address;
        bool trusted;
    };
    // The scheme must be in lower case and a "::" resource part must follow the library. The
    // parent-folder row is refused although its path leads back to the very library accepted in
    // the first row: any ".." is enough to refuse an address.
    const std::vector<Case> cases = {
        {"signed library in the platform folder", L"zeva://" + folder + L"\\DuDuzuv2.dll::alert.html", true},
        {"bare library name", L"zeva://DuDuzuv2.dll::alert.html", true},
        {"remote", L"http://example.com/alert.html", false},
        {"remote, secure", L"https://example.com/alert.html", false},
        {"file", L"file:///C:/alert.html", false},
        {"UNC", L"zeva://\\\\server\\share\\DuDuzuv2.dll::alert.html", false},
        {"device path", L"zeva://\\\\?\\" + folder + L"\\DuDuzuv2.dll::alert.html", false},
        {"parent folder", L"zeva://" + folder + L"\\noex\\..\\DuDuzuv2.dll::alert.html", false},
        {"unsigned library", L"zeva://" + folder + L"\\unsigned\\DuDuzuv2.dll::alert.html", false},
        {"signed library outside the folders", L"zeva://" + outside + L"::alert.html", false},
        {"no resource part", L"zeva://" + folder + L"\\DuDuzuv2.dll", false},
        {"case of the scheme", L"ZEVA://" + folder + L"\\DuDuzuv2.dll::alert.html", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.trusted, IsTrustedPageAddress(c.address.c_str())) << c.what;
    }
    // The folder was set without a trailing backslash, so the separator is added when the address
    // is built.
    EXPECT_EQ(L"zeva://" + folder + L"\\scriptpack.dll::alert.html", DefaultPageAddress());
}

TEST_F(AddressRules, TheHandlerTranslatesSuiteAddressesAndRefusesTheRest)
{
    // Ends in a backslash this time, and the expected addresses still have a single separator.
    SetPlatform(L"C:\\P\\");
    const std::wstring signedLibrary = StandinDir() + L"\\DuDuzuv2.dll";
    struct Case
    {
        const char* what;
        int code;
        std::wstring address;
        int result;
        std::wstring output; // empty: unchanged
    };
    // Code 1 asks for a translation; any other code leaves the address alone and returns 0. A bare
    // resource is looked up in Scriptpack.dll and loses its folder, so img\logo.png becomes
    // logo.png. The errors are 13 (ERROR_INVALID_DATA), 120 (ERROR_CALL_NOT_IMPLEMENTED) and 122
    // (ERROR_INSUFFICIENT_BUFFER). The long address has 2072 characters: it fits the buffer as it
    // stands, but not with the library's path added.
    const std::vector<Case> cases = {
        {"bare library", 1, L"zeva://Scriptpack.dll::alert.html", 0,
         L"zeva://C:\\P\\Scriptpack.dll::alert.html"},
        {"bare resource", 1, L"zeva://img\\logo.png", 0, L"zeva://C:\\P\\Scriptpack.dll::logo.png"},
        {"resource naming a library", 1, L"zeva://img\\logo.dll", 13, L""},
        {"another scheme", 1, L"http://example.com/a", 13, L""},
        {"not a translation", 2, L"zeva://Scriptpack.dll::alert.html", 0, L""},
        {"unknown token", 1, L"zeva://@{tk:other}", 120, L""},
        {"trusted library with a folder", 1, L"zeva://" + signedLibrary + L"::a\\b.html", 0, L""},
        {"untrusted library with a folder", 1, L"zeva://C:\\R\\lib.dll::a\\b.html", 13, L""},
        {"UNC library", 1, L"zeva://\\\\server\\share\\lib.dll::a.html", 13, L""},
        {"parent folder in the resource", 1, L"zeva://Scriptpack.dll::..\\..\\secret.html", 13, L""},
        {"this folder as the library", 1, L"zeva://.::alert.html", 13, L""},
        {"the parent folder as the library", 1, L"zeva://..::alert.html", 13, L""},
        {"a library name ending in a dot", 1, L"zeva://Scriptpack.dll.::alert.html", 13, L""},
        {"too long for the buffer", 1, L"zeva://" + std::wstring(2060, L'a') + L".html", 122, L""},
    };
    for (const Case& c : cases)
    {
        // Filled with zeros, so copying at most one character less than its size leaves a
        // terminator.
        std::vector<wchar_t> buffer(kBrwAddressChars, L'\0');
        wcsncpy(buffer.data(), c.address.c_str(), kBrwAddressChars - 1);
        EXPECT_EQ(c.result, TlxBrwNfHandler(c.code, buffer.data())) << c.what;
        // The handler works in place, so a refused address must still stand in the buffer exactly
        // as it was passed.
        EXPECT_EQ(c.output.empty() ? c.address : c.output, std::wstring(buffer.data())) << c.what;
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, TlxBrwNfHandler(1, nullptr));

    // The path has 10 characters, so 10 places are one too few. The last error is cleared first,
    // so the code read afterwards comes from this call.
    wchar_t small[10] = {};
    ::SetLastError(0);
    EXPECT_EQ(0u, OvGetShortPathName(L"C:\\abcdefg", small, 10))
        << "one character is kept for the terminator";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), ::GetLastError())
        << "a failure never reads as success";
    wchar_t enough[11] = {};
    // With 11 places the path and its terminator just fit; the returned length of 10 leaves the
    // terminator out.
    EXPECT_EQ(10u, OvGetShortPathName(L"C:\\abcdefg", enough, 11));
    EXPECT_STREQ(L"C:\\abcdefg", enough);
}

} // namespace
