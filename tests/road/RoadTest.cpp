// The whole road of an alert: this signed program raises alerts through Beaconry.dll's exports, the
// stand-in hub plays the alert service, Retroview.dll in the stand-in module host shows them on the real
// display server (COM starts the UI host program, Panekit.dll loads Alarmdesk.dll), the stand-in page
// answers in a real popup (or a real click does), and the outcome comes back to each caller's callback.
#include "RoadSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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
        s_road = std::make_unique<Road>();
        s_started = s_road->start();
    }
    static void TearDownTestSuite() { s_road.reset(); }
    void SetUp() override { ASSERT_EQ("", s_started); }

    static Road& road() { return *s_road; }

    // Waits for the caller's callback; then nothing else for it may come while the next alert's road runs.
    static bool Arrived(Outcome& outcome, DWORD ms = kOutcomeMs)
    {
        return ::WaitForSingleObject(outcome.arrived.get(), ms) == WAIT_OBJECT_0;
    }

    // Raises one alert that the page answers at once with action 1 and waits for its callback: true when
    // it came with that action.
    static bool AnsweredAlert(const std::wstring& title)
    {
        alarmdesktest::ScriptAnswer(title, L"action", 1);
        CallerAlert alert(title);
        Outcome outcome;
        DWORD id = 0;
        if (road().show(alert, &outcome, &id) != 0 || !Arrived(outcome))
        {
            return false;
        }
        std::lock_guard<std::mutex> lock(outcome.lock);
        return outcome.calls == 1 && outcome.instance == id && outcome.reason == 0 && outcome.action == 1;
    }

    static std::unique_ptr<Road> s_road;
    static std::string s_started;
};

std::unique_ptr<Road> WholeRoad::s_road;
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
    ASSERT_TRUE(AnsweredAlert(L"Road after hidden")) << road().host().log();
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(0, outcome.calls);
    const std::wstring shown = alarmdesktest::DisplayList(L"Shown").substr(shownBefore);
    EXPECT_EQ(1, std::count(shown.begin(), shown.end(), L',')) << ovtest::Narrow(shown);
}

TEST_F(WholeRoad, AQueueOfThreeIsShownOneAtATimeInPriorityOrder)
{
    alarmdesktest::ScriptAnswer(L"Road queue hold", L"click");
    for (const wchar_t* title : {L"Road queue P3", L"Road queue P2", L"Road queue P1"})
    {
        alarmdesktest::ScriptAnswer(title, L"action", 1);
    }
    const size_t shownBefore = alarmdesktest::DisplayList(L"Shown").size();
    CallerAlert hold(L"Road queue hold", 3);
    Outcome holding;
    DWORD holdId = 0;
    ASSERT_EQ(0u, road().show(hold, &holding, &holdId));
    ASSERT_NE(nullptr, alarmdesktest::VisiblePopup(20000)) << road().host().log();

    CallerAlert p3(L"Road queue P3", 3);
    CallerAlert p2(L"Road queue P2", 2);
    CallerAlert p1(L"Road queue P1", 1);
    Outcome outcomes[3];
    DWORD ids[3] = {};
    const CallerAlert* alerts[3] = {&p3, &p2, &p1};
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(0u, road().show(*alerts[i], &outcomes[i], &ids[i]));
    }
    // All three wait in the display server's queue behind the held alert.
    for (DWORD id : ids)
    {
        ASSERT_TRUE(road().observer().waitFor(L"Alarmdesk.Alert.Road.Alert.Shown." + std::to_wstring(id)))
            << road().host().log();
    }
    for (Outcome& o : outcomes)
    {
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(o.arrived.get(), 0)) << "shown beside the held alert";
    }
    ASSERT_EQ(0u, road().close(holdId));
    ASSERT_TRUE(Arrived(holding));
    for (Outcome& o : outcomes)
    {
        ASSERT_TRUE(Arrived(o)) << road().host().log();
    }
    // Priority 1 first, then 2, then 3; each answered alone, after the one before it ended.
    const int holdOrder = holding.order;
    EXPECT_EQ(holdOrder + 1, outcomes[2].order);
    EXPECT_EQ(holdOrder + 2, outcomes[1].order);
    EXPECT_EQ(holdOrder + 3, outcomes[0].order);
    for (Outcome& o : outcomes)
    {
        EXPECT_EQ(0u, o.reason);
        EXPECT_EQ(1u, o.action);
    }
    // The page read them in that order: the display server's ids are given in arrival order.
    std::wstring shown = alarmdesktest::DisplayList(L"Shown").substr(shownBefore);
    std::vector<long> order;
    for (size_t at = 0; at < shown.size();)
    {
        const size_t comma = shown.find(L',', at);
        order.push_back(std::stol(shown.substr(at, comma - at)));
        at = comma + 1;
    }
    ASSERT_EQ(4u, order.size()) << ovtest::Narrow(shown);
    EXPECT_EQ((std::vector<long>{order[0], order[0] + 3, order[0] + 2, order[0] + 1}), order)
        << ovtest::Narrow(shown);
}

TEST_F(WholeRoad, EachCallersCallbackReceivesExactlyItsOwnOutcome)
{
    struct Own
    {
        const wchar_t* title;
        const wchar_t* answer;
        DWORD action;
        const wchar_t* options; // what the page answers for them
        DWORD reason;
        std::vector<std::pair<DWORD, LONG>> expected; // the caller's own option states, which come back
    };
    const Own owns[] = {
        {L"Road own fix", L"action", 1, L"7:1,9:0", 0, {{7, 1}, {9, 0}}},
        {L"Road own ignore", L"action", 2, L"7:0,9:0", 0, {{7, 0}, {9, 0}}},
        {L"Road own timeout", L"timeout", 0, L"", 1, {{7, 1}, {9, 1}}},
    };
    std::vector<std::unique_ptr<CallerAlert>> alerts;
    Outcome outcomes[3];
    DWORD ids[3] = {};
    for (int i = 0; i < 3; ++i)
    {
        alarmdesktest::ScriptAnswer(owns[i].title, owns[i].answer, owns[i].action, owns[i].options);
        alerts.push_back(std::make_unique<CallerAlert>(owns[i].title));
        // Each caller gives option states of its own; they come back to it as it gave them.
        alerts[i]->options[0].bSelected = owns[i].expected[0].second;
        alerts[i]->options[1].bSelected = owns[i].expected[1].second;
    }
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_EQ(0u, road().show(*alerts[i], &outcomes[i], &ids[i]));
    }
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(Arrived(outcomes[i])) << i << road().host().log();
    }
    // Anything late or crossed would arrive while another alert's road runs.
    ASSERT_TRUE(AnsweredAlert(L"Road own probe")) << road().host().log();
    for (int i = 0; i < 3; ++i)
    {
        std::lock_guard<std::mutex> lock(outcomes[i].lock);
        EXPECT_EQ(1, outcomes[i].calls) << i;
        EXPECT_EQ(ids[i], outcomes[i].instance) << i;
        EXPECT_EQ(owns[i].reason, outcomes[i].reason) << i;
        EXPECT_EQ(owns[i].reason == 0 ? owns[i].action : 2u, outcomes[i].action) << i;
        EXPECT_EQ(owns[i].expected, outcomes[i].options) << i;
    }
}

// The viewer's process dies while its alert is on the screen: the alert service ends the alert, so the
// caller gets a dismissal (or its time-out) instead of waiting for ever; a new module host takes over.
TEST_F(WholeRoad, KillingTheModuleHostMidAlertLeavesTheCallerWithADismissalNotAHang)
{
    alarmdesktest::ScriptAnswer(L"Road orphan", L"click");
    CallerAlert alert(L"Road orphan");
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, road().show(alert, &outcome, &id, 4000));
    ASSERT_NE(nullptr, alarmdesktest::VisiblePopup(20000)) << road().host().log();
    ASSERT_TRUE(road().observer().waitFor(L"Alarmdesk.Alert.Road.Alert.Shown." + std::to_wstring(id)));

    ASSERT_TRUE(road().replaceHost()) << road().host().log();
    ASSERT_TRUE(Arrived(outcome)) << "the caller was left waiting";
    {
        std::lock_guard<std::mutex> lock(outcome.lock);
        EXPECT_EQ(1, outcome.calls);
        EXPECT_EQ(id, outcome.instance);
        EXPECT_EQ(static_cast<DWORD>(VIREL_ALERT_CLOSED), outcome.type);
        EXPECT_TRUE(outcome.reason == 2 || outcome.reason == 1) << outcome.reason;
    }
    EXPECT_TRUE(road().observer().seen(L"Alarmdesk.Alert.Road.Alert.Failed." + std::to_wstring(id)));
    // The orphaned popup goes with its time-out; the road works again through the new host.
    ASSERT_TRUE(WaitNoPopup(20000));
    ASSERT_TRUE(AnsweredAlert(L"Road after orphan")) << road().host().log();
    EXPECT_EQ(1, outcome.calls) << "the orphaned alert was answered twice";
}

// Three hundred alerts, one after another, the page answering each at once, all shown by one UI host: the
// module host's maps hold nothing once each alert has ended, and its handles do not grow with the alerts.
// Its private bytes are sampled and printed: under Wine the heap takes and gives back segments of
// megabytes at times, and even the medians of the two halves of a run have differed by 4 MB, so no bound
// is asserted on them.
TEST_F(WholeRoad, ThreeHundredAlertsLeaveNoGrowthInTheModuleHost)
{
    constexpr int kWarmUp = 20;
    constexpr int kAlerts = 300;
    // An allowance for what a process's handle table does on its own, far below one per alert.
    constexpr DWORD kHandleSlack = 20;
    constexpr int kSampleEvery = 10;
    std::vector<double> samples;
    // Each alert has a title of its own (the display server refuses an alert that repeats the shown one);
    // the page's default answers them all.
    alarmdesktest::ScriptAnswer(L"default", L"action", 1, L"7:1,9:1");
    const size_t linesBefore = Road::MapLines().size();
    Footprint start;
    for (int i = 0; i < kWarmUp + kAlerts; ++i)
    {
        if (i == kWarmUp)
        {
            start = FootprintOf(road().host());
        }
        CallerAlert alert(L"Road soak " + std::to_wstring(i));
        Outcome outcome;
        DWORD id = 0;
        ASSERT_EQ(0u, road().show(alert, &outcome, &id)) << i;
        ASSERT_TRUE(Arrived(outcome)) << i << road().host().log();
        ASSERT_EQ(0u, outcome.reason) << i;
        if (i >= kWarmUp && (i - kWarmUp) % kSampleEvery == kSampleEvery - 1)
        {
            samples.push_back(static_cast<double>(road().host().privateBytes()));
        }
    }
    const Footprint end = FootprintOf(road().host());
    alarmdesktest::ScriptAnswer(L"default", L"click");
    std::printf("module host: %lu -> %lu handles, %llu -> %llu private bytes over %d alerts\n",
                static_cast<unsigned long>(start.handles), static_cast<unsigned long>(end.handles),
                static_cast<unsigned long long>(start.privateBytes),
                static_cast<unsigned long long>(end.privateBytes), kAlerts);
    auto median = [](std::vector<double> values)
    {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const size_t half = samples.size() / 2;
    const double first = median(std::vector<double>(samples.begin(), samples.begin() + half));
    const double second = median(std::vector<double>(samples.begin() + half, samples.end()));
    std::printf("module host private bytes, median of each half: %.0f -> %.0f\n", first, second);
    EXPECT_GT(first, 0.0) << "the module host told no private bytes";
    EXPECT_GT(start.handles, 0u);
    EXPECT_LE(end.handles, start.handles + kHandleSlack);

    // One line per ended alert, each with every map empty again: nothing stays behind per alert.
    const std::vector<std::wstring> lines = Road::MapLines();
    ASSERT_EQ(linesBefore + kWarmUp + kAlerts, lines.size());
    for (size_t i = linesBefore; i < lines.size(); ++i)
    {
        ASSERT_NE(std::wstring::npos, lines[i].find(L"maps: keys 0, alerts 0, routed keys 0."))
            << ovtest::Narrow(lines[i]);
    }
}

} // namespace
