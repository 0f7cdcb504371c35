// The whole road of an alert: this signed program raises alerts through Beaconry.dll's exports, the
// stand-in hub plays the alert service, Retroview.dll in the stand-in module host shows them on the real
// display server (COM starts the UI host program, Panekit.dll loads Alarmdesk.dll), the stand-in page
// answers in a real popup (or a real click does), and the outcome comes back to each caller's callback.
#include "RoadSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace roadtest;

namespace
{

constexpr DWORD kOutcomeMs = 30000;

class WholeRoad : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_road = new Road();
        s_started = s_road->start();
    }
    static void TearDownTestSuite()
    {
        delete s_road;
        s_road = nullptr;
    }
    void SetUp() override { ASSERT_EQ("", s_started); }

    static Road& road() { return *s_road; }

    // Waits for the caller's callback; then nothing else for it may come while the next alert's road runs.
    static bool Arrived(Outcome& outcome, DWORD ms = kOutcomeMs)
    {
        return ::WaitForSingleObject(outcome.arrived.get(), ms) == WAIT_OBJECT_0;
    }

    static Road* s_road;
    static std::string s_started;
};

Road* WholeRoad::s_road = nullptr;
std::string WholeRoad::s_started;

std::wstring Number(LONG value)
{
    return std::to_wstring(value);
}

TEST_F(WholeRoad, ARealClickOnTheDrawnButtonWithOneOptionTickedReachesTheCallersCallback)
{
    alarmdesktest::ScriptAnswer(L"Road click", L"click"); // the page waits for the user
    CallerAlert alert(L"Road click");
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, road().show(alert, &outcome, &id));
    ASSERT_NE(0u, id);
    const HWND popup = alarmdesktest::VisiblePopup(20000);
    ASSERT_NE(nullptr, popup) << road().host().log();
    for (const wchar_t* text : {L"Road click", L"Details", L"Remember", L"Tell me more", L"Fix", L"Ignore"})
    {
        EXPECT_NE(nullptr, alarmdesktest::PopupChild(popup, text)) << ovtest::Narrow(text);
    }
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(outcome.arrived.get(), 0)) << "answered before the click";

    // The user ticks "Remember", then presses "Fix".
    const HWND box = alarmdesktest::PopupChild(popup, L"Remember");
    const POINT boxAt = alarmdesktest::CentreOf(box);
    ASSERT_TRUE(
        alarmdesktest::Xdotool(L"mousemove " + Number(boxAt.x) + L" " + Number(boxAt.y) + L" click 1"));
    LRESULT ticked = BST_UNCHECKED;
    for (int i = 0; i < 100 && ticked != BST_CHECKED; ++i)
    {
        ::Sleep(50);
        ticked = ::SendMessageW(box, BM_GETCHECK, 0, 0);
    }
    EXPECT_EQ(BST_CHECKED, ticked) << "the click did not tick the option";
    const POINT button = alarmdesktest::CentreOf(alarmdesktest::PopupChild(popup, L"Fix"));
    ASSERT_TRUE(
        alarmdesktest::Xdotool(L"mousemove " + Number(button.x) + L" " + Number(button.y) + L" click 1"));
    ASSERT_TRUE(Arrived(outcome)) << road().host().log();
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(id, outcome.instance);
    EXPECT_EQ(static_cast<DWORD>(VIREL_ALERT_CLOSED), outcome.type);
    EXPECT_EQ(0u, outcome.reason) << "the user chose an action";
    EXPECT_EQ(1u, outcome.action);
    // The outcome records travel in the alert's content, written by the caller's library for each outcome
    // before the alert was shown: the options come back as the caller gave them, whatever was ticked.
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{7, 0}, {9, 1}}), outcome.options);
    EXPECT_TRUE(outcome.exportHadReturned);
}

// What the caller's callback gets when the alert is not answered by a click: the page's time-out, and a
// close by the caller through OvCloseZEVAAlert. The options come back as the caller gave them.
struct Unanswered
{
    const char* what;
    DWORD timeoutMs; // the export's time-out
    bool closeByCaller;
    DWORD reason;
};

void PrintTo(const Unanswered& c, std::ostream* out)
{
    *out << c.what;
}

class WholeRoadUnanswered : public WholeRoad, public ::testing::WithParamInterface<Unanswered>
{
};

TEST_P(WholeRoadUnanswered, TheCallbackGetsTheReasonWithTheDefaultActionAndTheGivenOptions)
{
    const Unanswered& c = GetParam();
    const std::wstring title = L"Road " + std::wstring(c.what, c.what + strlen(c.what));
    alarmdesktest::ScriptAnswer(title, L"click");
    CallerAlert alert(title);
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, road().show(alert, &outcome, &id, c.timeoutMs));
    ASSERT_NE(nullptr, alarmdesktest::VisiblePopup(20000)) << road().host().log();
    if (c.closeByCaller)
    {
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(outcome.arrived.get(), 0));
        EXPECT_EQ(0u, road().close(id));
    }
    ASSERT_TRUE(Arrived(outcome)) << road().host().log();
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(id, outcome.instance);
    EXPECT_EQ(static_cast<DWORD>(VIREL_ALERT_CLOSED), outcome.type);
    EXPECT_EQ(c.reason, outcome.reason);
    EXPECT_EQ(2u, outcome.action) << "the default action";
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{7, 0}, {9, 1}}), outcome.options);
}

INSTANTIATE_TEST_SUITE_P(Road, WholeRoadUnanswered,
                         ::testing::Values(Unanswered{"time-out", 1500, false, 1},
                                           Unanswered{"closed by the caller", 60000, true, 2}),
                         [](const ::testing::TestParamInfo<Unanswered>& info)
                         { return info.param.closeByCaller ? "ClosedByTheCaller" : "TimedOut"; });

// The caller's plug-in hides the alert: the export says so (75537) and nothing goes down the road, so no
// popup is shown and no callback ever comes.
TEST_F(WholeRoad, AnAlertThePluginHidesNeverReachesTheScreenAndGetsNoCallback)
{
    const wchar_t* kPlugin = L"RoadPlugin";
    alarmdesktest::RegisterPlugin(kPlugin, L"signed");
    const DWORD one = 1;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, alarmdesktest::kPluginScriptKey, L"Hidden", REG_DWORD, &one,
                      sizeof(one));
    alarmdesktest::ScriptAnswer(L"Road hidden", L"action", 1);
    const size_t shownBefore = alarmdesktest::DisplayList(L"Shown").size();
    CallerAlert alert(L"Road hidden");
    Outcome outcome;
    DWORD id = 0;
    const DWORD result = road().show(alert, &outcome, &id, 60000, kPlugin);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, alarmdesktest::kPluginScriptKey);
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                     (std::wstring(L"SOFTWARE\\Orvane\\Platform\\PlatformAlerts\\") + kPlugin).c_str());
    EXPECT_EQ(75537u, result);

    // The next alert goes the whole road; the hidden one was neither displayed before it nor answered.
    alarmdesktest::ScriptAnswer(L"Road after hidden", L"action", 1);
    CallerAlert next(L"Road after hidden");
    Outcome after;
    DWORD nextId = 0;
    ASSERT_EQ(0u, road().show(next, &after, &nextId));
    ASSERT_TRUE(Arrived(after)) << road().host().log();
    EXPECT_EQ(0u, after.reason);
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(0, outcome.calls);
    const std::wstring shown = alarmdesktest::DisplayList(L"Shown").substr(shownBefore);
    EXPECT_EQ(1, std::count(shown.begin(), shown.end(), L',')) << ovtest::Narrow(shown);
}

} // namespace
