// The pipeline's record rules, action copies and time-outs, over tables of records and inputs.
#include "alertclient/AlertInfoCopies.h"
#include "alertclient/AlertTimeouts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace Beaconry;

namespace
{

WCHAR* W(const wchar_t* text)
{
    return const_cast<WCHAR*>(text);
}

struct RecordCase
{
    const char* what;
    std::function<void(tagOVVIREL_ALERT_INFO&)> change;
    bool valid;
};

class AlertRecordRules : public ::testing::TestWithParam<RecordCase>
{
protected:
    tagOVVIREL_ALERT_ACTION actions[2] = {{1, W(L"OK")}, {2, W(L"Cancel")}};
    tagOVVIREL_ALERT_OPTION options[3] = {{0, nullptr, 1}, {17, W(L""), 0}, {1001, W(L"Mine"), 0}};
};

TEST_P(AlertRecordRules, DecideWhetherTheRecordIsShown)
{
    tagOVVIREL_ALERT_INFO info = {};
    info.pwszLangID = W(L"1033");
    info.dwPriority = 2;
    info.wWidth = 400;
    info.pwszTitle = W(L"Title");
    info.pwszDefaultContent = W(L"Content");
    info.dwActionCount = 2;
    info.pActions = actions;
    info.dwDefaultActionID = 2;
    info.dwOptionCount = 3;
    info.pOptions = options;
    GetParam().change(info);
    EXPECT_EQ(GetParam().valid, ValidateAlertInfo(&info)) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlertRecordRules,
    ::testing::Values(
        RecordCase{"complete", [](tagOVVIREL_ALERT_INFO&) {}, true},
        RecordCase{"no type id", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = nullptr; }, true},
        RecordCase{"unknown default action", [](tagOVVIREL_ALERT_INFO& i) { i.dwDefaultActionID = 9; }, true},
        RecordCase{"no actions",
                   [](tagOVVIREL_ALERT_INFO& i)
                   {
                       i.dwActionCount = 0;
                       i.pActions = nullptr;
                   },
                   true},
        RecordCase{"no language", [](tagOVVIREL_ALERT_INFO& i) { i.pwszLangID = W(L""); }, false},
        RecordCase{"width 0", [](tagOVVIREL_ALERT_INFO& i) { i.wWidth = 0; }, false},
        RecordCase{"priority 1", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 1; }, true},
        RecordCase{"priority 3", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 3; }, true},
        RecordCase{"priority 0", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 0; }, false},
        RecordCase{"priority 4", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 4; }, false},
        RecordCase{"no title", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTitle = nullptr; }, false},
        RecordCase{"no content", [](tagOVVIREL_ALERT_INFO& i) { i.pwszDefaultContent = W(L""); }, false},
        RecordCase{"count without actions", [](tagOVVIREL_ALERT_INFO& i) { i.pActions = nullptr; }, false},
        RecordCase{"blank action", [](tagOVVIREL_ALERT_INFO& i) { i.pActions[1].pwszDisplay = W(L""); },
                   false},
        RecordCase{"count without options", [](tagOVVIREL_ALERT_INFO& i) { i.pOptions = nullptr; }, false},
        RecordCase{"own option without text",
                   [](tagOVVIREL_ALERT_INFO& i) { i.pOptions[2].pwszDisplay = nullptr; }, false},
        RecordCase{"predefined option 5 without text",
                   [](tagOVVIREL_ALERT_INFO& i) {
                       i.pOptions[1] = {5, nullptr, 0};
                   },
                   false}));

TEST(AlertActionCopies, KeepIdsAndDuplicateTexts)
{
    tagOVVIREL_ALERT_ACTION actions[2] = {{4, W(L"Scan")}, {7, nullptr}};
    VirelActions copy;
    ASSERT_EQ(0u, ConvertZevaActionsToVirel(2, actions, &copy.count, &copy.items));
    ASSERT_EQ(2u, copy.count);
    EXPECT_EQ(4u, copy.items[0].dwID);
    EXPECT_STREQ(L"Scan", copy.items[0].pwszDisplay);
    EXPECT_NE(actions[0].pwszDisplay, copy.items[0].pwszDisplay);
    EXPECT_EQ(7u, copy.items[1].dwID);
    EXPECT_EQ(nullptr, copy.items[1].pwszDisplay);

    VirelActions none;
    EXPECT_EQ(0u, ConvertZevaActionsToVirel(0, actions, &none.count, &none.items));
    EXPECT_EQ(0u, none.count);
    EXPECT_EQ(nullptr, none.items);
    DWORD count = 0;
    EXPECT_EQ(87u, ConvertZevaActionsToVirel(2, actions, &count, nullptr));
}

struct TimeoutCase
{
    DWORD priority;
    DWORD callerMs;
    LONG readResult;
    DWORD configuredSeconds;
    DWORD contentMs;
    DWORD envelopeSeconds;
};

class AlertTimeouts : public ::testing::TestWithParam<TimeoutCase>
{
};

TEST_P(AlertTimeouts, NeverWrapAndKeepNoneAsNone)
{
    const TimeoutCase& c = GetParam();
    const DWORD ms = AlertTimeoutMs(c.priority, c.callerMs,
                                    [&](DWORD& seconds)
                                    {
                                        seconds = c.configuredSeconds;
                                        return c.readResult;
                                    });
    EXPECT_EQ(c.contentMs, ms);
    EXPECT_EQ(c.envelopeSeconds, EnvelopeTimeoutSeconds(ms));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlertTimeouts,
    ::testing::Values(TimeoutCase{1, 5000, 0, 0, 0xFFFFFFFF, 4294967295u},       // priority 1: none
                      TimeoutCase{2, 0, ERROR_FILE_NOT_FOUND, 99, 15000, 15},    // default 15 s
                      TimeoutCase{2, 1500, 0, 0, 1500, 1},                       // rounded down
                      TimeoutCase{3, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 4294967295u}, // caller's none
                      TimeoutCase{2, 0xFFFFFFFF, 0, 0, 0xFFFFFFFF, 4294967295u}, // on every priority
                      TimeoutCase{2, 0, 0, 30, 30000, 30},                       // configured
                      TimeoutCase{3, 0, 0, 4294968, 0xFFFFFFFF, 4294967295u},    // would wrap
                      TimeoutCase{2, 0, 0, 4294967, 4294967000u, 4294967}));     // largest that fits

} // namespace
