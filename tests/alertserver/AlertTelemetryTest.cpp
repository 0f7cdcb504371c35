// The alert telemetry events as the analytics stand-in records them: names, dimensions and values of the
// "shown", "dismissed" and "qtv_alert_action" events for clients with and without telemetry texts, the
// duration from the clock seam, and a queued alert's close.
#include "alertserver/AlarmdeskModule.h"
#include "alertserver/AlertTelemetry.h"
#include "message/JSONFormatter.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>

using namespace Alarmdesk;

namespace
{

const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{E782BE15-9936-4A7F-8DF9-9AB95D229DF1}";
const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
// kGuid as the events print it: 32 upper-case hex digits in field order, without braces or dashes.
// The two constants must be changed together.
const wchar_t kGuidText[] = L"00112233445566778899AABBCCDDEEFF";

using Record = std::map<std::wstring, std::wstring>;

// An item over a record the test keeps; it never frees the record.
struct Item
{
    Item(const wchar_t* typeId, const wchar_t* appId, std::optional<std::wstring> category = std::nullopt,
         std::optional<std::wstring> description = std::nullopt,
         std::optional<std::wstring> telemetry = std::nullopt)
    {
        // The record's text pointers are not const, hence the casts. Only the pointers are stored,
        // so the texts must outlive the Item; the tests pass literals.
        info.pwszTypeID = const_cast<wchar_t*>(typeId);
        info.pwszAppID = const_cast<wchar_t*>(appId);
        // A default action that must not leak into the events: a close without a record is
        // expected to say "Alert Action ID Empty", not 2.
        info.dwDefaultActionID = 2;
        item.pAlertInfo = &info;
        item.category = std::move(category);
        item.description = std::move(description);
        item.telemetry = std::move(telemetry);
    }
    // The item is destroyed after this body has run, so its pointer to the embedded info is
    // cleared first. That pointer leads into this very object, so an Item has to stay where it was
    // built.
    ~Item() { item.pAlertInfo = nullptr; }
    tagOVVIREL_ALERT_INFO info = {};
    ALERT_MGR_ITEM item;
};

// A close record of the page: reason 0 and the chosen action.
struct Chosen
{
    explicit Chosen(DWORD action)
    {
        // The result's other fields keep their zeroes, which is where reason 0 comes from.
        result.dwSelectedActionID = action;
        record.eCallbackType = VIREL_ALERT_CLOSED;
        // The record points into this same object, so a Chosen must outlive the SendClosed call
        // that gets its record.
        record.Info.pAlertResult = &result;
    }
    tagOVVIREL_ALERT_RESULT result = {};
    tagOVVIREL_CALLBACK record = {};
};

class AlertTelemetryTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        m_log = TempDir() + L"\\records.txt";
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", m_log.c_str());
        const std::wstring dll = ovtest::BuildDir() + L"\\standins\\analytics\\AnalyticsStandin.dll";
        const std::wstring key = std::wstring(kServerKey) + L"\\InprocServer32";
        // A null value name sets the key's default value, where COM looks for the path of an
        // in-process server. The size is in bytes and includes the terminating null.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                                    static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))));
        // The 10 is the size in bytes of "Both": four characters and the null, two bytes each.
        // Another threading model needs another size.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10));
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so the registry results go
    // unchecked: the keys may not be there.
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kServerKey);
        ::SetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", nullptr);
        ovtest::ScratchTest::TearDown();
    }

    // Telemetry over a clock the test moves and a GUID source that gives kGuid (or fails).
    CAlertTelemetry Make()
    {
        // Both lambdas hold `this` and read the members when they are called, so changing m_now or
        // m_guidResult after Make() still takes effect. The returned object must not be used after
        // the fixture is gone.
        return CAlertTelemetry([this] { return m_now; },
                               [this](GUID* guid)
                               {
                                   // A failing source still writes something, which must not be taken.
                                   *guid = SUCCEEDED(m_guidResult) ? kGuid : GUID{0xFFFFFFFF, 0, 0, {}};
                                   return m_guidResult;
                               });
    }

    // Every record the stand-in received, as name -> value (the SDK's own dimensions left out).
    std::vector<Record> Records() const
    {
        // The file is read from its start on each call, so the result holds all records since the
        // log was last deleted, in the order written. A log that does not exist gives an empty
        // list, which the size checks in the tests then report.
        std::vector<Record> out;
        std::ifstream in(ovtest::Narrow(m_log).c_str());
        std::string line;
        while (std::getline(in, line))
        {
            // The first conversion only measures. As the byte count is passed explicitly, n
            // includes no terminating null and the string gets exactly the converted characters.
            const int n =
                ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
            std::wstring text(static_cast<size_t>(n), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), &text[0], n);
            Kestro::JSONFormatter f;
            EXPECT_TRUE(f.parse(text)) << line;
            Record record;
            // A dimension that getString does not find is left out of the map. Comparing a whole
            // Record therefore also proves absence, as with Duration.Seconds in a "shown" event,
            // but only for the names in this list. A new dimension has to be added here before a
            // test can see it.
            for (const wchar_t* name :
                 {L"UniqueIdentifier", L"Event.Category", L"Event.Action", L"Event.Label", L"Trigger",
                  L"Sub.Category", L"GUID", L"Session.Id", L"App.Id", L"Duration.Seconds", L"Desired",
                  L"Interactive", L"UserInitiated", L"Alert.Id", L"Alert.Action.Id", L"Alert.State"})
            {
                std::wstring value;
                if (f.getString(name, value))
                {
                    record[name] = value;
                }
            }
            out.push_back(record);
        }
        return out;
    }

    // The clock in seconds: moving it by 12 must give "12.000000" as Duration.Seconds. Only
    // differences matter, so the start value is arbitrary.
    int64_t m_now = 1000;
    HRESULT m_guidResult = S_OK;
    std::wstring m_log;
};

} // namespace

// One shown alert that closes gives three records in a fixed order: "shown" from SendShown, then
// "qtv_alert_action" and "dismissed", both from SendClosed. The other tests index the records by
// this order.
TEST_F(AlertTelemetryTest, AClientWithoutTelemetryTextsGivesUnknownNamesAndEmptyValues)
{
    CAlertTelemetry telemetry = Make();
    Item alert(L"T_Scan", L"ABC.App"); // no IOvAlertCallback2: no category, description or JSON
    ASSERT_EQ(0u, telemetry.SendShown(&alert.item));
    telemetry.SendClosed(kReasonTimedOut, alert.item, nullptr, true);
    const std::vector<Record> records = Records();
    ASSERT_EQ(3u, records.size());
    // Without a category the name gets "unknown" in its place, and the type and application ids
    // stay out of GUID, Trigger and App.Id although the item has both. With no session in a JSON
    // text, the generated GUID serves as Session.Id.
    EXPECT_EQ((Record{{L"UniqueIdentifier", L"qtv_alert_unknown_shown"},
                      {L"Event.Category", L"Alerts"},
                      {L"Event.Action", L"Shown"},
                      {L"Event.Label", L""},
                      {L"Trigger", L""},
                      {L"Sub.Category", L""},
                      {L"GUID", L""},
                      {L"Session.Id", kGuidText},
                      {L"App.Id", L""},
                      {L"Desired", L"true"},
                      {L"Interactive", L"true"},
                      {L"UserInitiated", L"false"}}),
              records[0]);
    // This event does use the type id, as label and as Alert.Id. Alert.State is the close reason
    // as a number, here 1 for the time-out.
    EXPECT_EQ((Record{{L"UniqueIdentifier", L"qtv_alert_action"},
                      {L"Event.Category", L"Alerts"},
                      {L"Event.Action", L"Alert Timed out"},
                      {L"Event.Label", L"T_Scan"},
                      {L"Alert.Id", L"T_Scan"},
                      {L"Alert.Action.Id", L"Alert Action ID Empty"},
                      {L"Alert.State", L"1"}}),
              records[1]);
    // The trigger joins a word for the reason with the action: "Time out" and, as no record was
    // passed, "Alert Action ID Empty". The clock has not moved since SendShown, so the duration is
    // zero.
    EXPECT_EQ((Record{{L"UniqueIdentifier", L"qtv_alert_unknown_dismissed"},
                      {L"Event.Category", L"Alerts"},
                      {L"Event.Action", L"Dismissed"},
                      {L"Event.Label", L""},
                      {L"Trigger", L"Time out Alert Action ID Empty"},
                      {L"Sub.Category", L""},
                      {L"GUID", L""},
                      {L"Session.Id", kGuidText},
                      {L"App.Id", L""},
                      {L"Duration.Seconds", L"0.000000"},
                      {L"Desired", L"true"},
                      {L"Interactive", L"true"},
                      {L"UserInitiated", L"true"}}),
              records[2]);
}

TEST_F(AlertTelemetryTest, TheTelemetryJsonGivesTheSessionAndTheActionLabel)
{
    CAlertTelemetry telemetry = Make();
    Item alert(L"T_Scan", L"ABC.App", std::wstring(L"scan"), std::wstring(L"Scan now"),
               std::wstring(LR"({"telemetry":{"sessionid":"s1","actions":{"3":"Scan","4":5}}})"));
    telemetry.SendShown(&alert.item);
    // Moved between the two calls, so the dismissal must report the 12 seconds from SendShown to
    // SendClosed.
    m_now += 12;
    const Chosen scan(3);
    telemetry.SendClosed(kReasonAction, alert.item, &scan.record, true);
    const std::vector<Record> records = Records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(L"qtv_alert_scan_shown", records[0].at(L"UniqueIdentifier"));
    EXPECT_EQ(L"Scan now", records[0].at(L"Event.Label"));
    // With a category present the application id is reported, in lower case: "ABC.App" becomes
    // "abc.app".
    EXPECT_EQ(L"abc.app", records[0].at(L"Trigger"));
    EXPECT_EQ(L"abc.app", records[0].at(L"App.Id"));
    EXPECT_EQ(L"scan", records[0].at(L"Sub.Category"));
    EXPECT_EQ(L"T_Scan", records[0].at(L"GUID"));
    EXPECT_EQ(L"s1", records[0].at(L"Session.Id"));
    EXPECT_EQ(L"Alert Clicked", records[1].at(L"Event.Action"));
    EXPECT_EQ(L"3", records[1].at(L"Alert.Action.Id"));
    EXPECT_EQ(L"0", records[1].at(L"Alert.State"));
    EXPECT_EQ(L"qtv_alert_scan_dismissed", records[2].at(L"UniqueIdentifier"));
    // Action 3 is looked up as the key "3" under "actions", which gives "Scan". The action event
    // above still carries the bare id.
    EXPECT_EQ(L"Clicked Scan", records[2].at(L"Trigger"));
    EXPECT_EQ(L"s1", records[2].at(L"Session.Id"));
    EXPECT_EQ(L"12.000000", records[2].at(L"Duration.Seconds"));

    // An action whose label is not a text is labelled by its id.
    const Chosen other(4);
    // The JSON has the number 5 under "4", not a text, so the id itself follows "Clicked". The
    // last record is the dismissal; the action event before it has no Trigger, and at() would
    // throw there.
    telemetry.SendClosed(kReasonAction, alert.item, &other.record, true);
    EXPECT_EQ(L"Clicked 4", Records().back().at(L"Trigger"));
}

TEST_F(AlertTelemetryTest, MalformedOrForeignJsonCountsAsMissing)
{
    struct Case
    {
        const wchar_t* json;
        const wchar_t* session;
    };
    // In order: a syntax error, an array at the top, a text where the telemetry object belongs,
    // members of the wrong type, and an empty session id. In each case the session falls back to
    // the generated GUID and the label to the action's id.
    const Case cases[] = {
        {L"{not json", kGuidText},
        {LR"(["telemetry"])", kGuidText},
        {LR"({"telemetry":"s1"})", kGuidText},
        {LR"({"telemetry":{"sessionid":7,"actions":[1]}})", kGuidText},
        {LR"({"telemetry":{"sessionid":""}})", kGuidText},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ovtest::Narrow(c.json));
        ::DeleteFileW(m_log.c_str());
        // A new object and a deleted log for each case, so neither a session nor a record of the
        // case before can satisfy the checks.
        CAlertTelemetry telemetry = Make();
        Item alert(L"T_Scan", L"app", std::wstring(L"scan"), std::wstring(L"d"), std::wstring(c.json));
        telemetry.SendShown(&alert.item);
        const Chosen scan(3);
        telemetry.SendClosed(kReasonAction, alert.item, &scan.record, true);
        const std::vector<Record> records = Records();
        ASSERT_EQ(3u, records.size());
        EXPECT_EQ(c.session, records[0].at(L"Session.Id"));
        EXPECT_EQ(L"Clicked 3", records[2].at(L"Trigger"));
    }
}

TEST_F(AlertTelemetryTest, EveryReasonHasItsActionStateAndFallbacks)
{
    struct Case
    {
        DWORD reason;
        const wchar_t* typeId;
        const wchar_t* action;
        const wchar_t* label;
        const wchar_t* trigger;
    };
    // Reason 7 stands for a value outside the known ones: it gets "EventAction Empty" and
    // "Unknown", yet Alert.State still reports 7. An empty type id is replaced by "EventLabel
    // Empty", in the label and in Alert.Id alike.
    const Case cases[] = {
        {kReasonAborted, L"T_1", L"Alert Aborted", L"T_1", L"Closed Alert Action ID Empty"},
        {7, L"T_1", L"EventAction Empty", L"T_1", L"Unknown Alert Action ID Empty"},
        {kReasonTimedOut, L"", L"Alert Timed out", L"EventLabel Empty", L"Time out Alert Action ID Empty"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.reason);
        ::DeleteFileW(m_log.c_str());
        CAlertTelemetry telemetry = Make();
        Item alert(c.typeId, L"app", std::wstring(L"cat"));
        telemetry.SendClosed(c.reason, alert.item, nullptr, true);
        const std::vector<Record> records = Records();
        // Nothing was shown before, so there are only the action event and the dismissal:
        // SendClosed writes both even without an earlier SendShown.
        ASSERT_EQ(2u, records.size());
        EXPECT_EQ(c.action, records[0].at(L"Event.Action"));
        EXPECT_EQ(c.label, records[0].at(L"Event.Label"));
        EXPECT_EQ(c.label, records[0].at(L"Alert.Id"));
        EXPECT_EQ(std::to_wstring(c.reason), records[0].at(L"Alert.State"));
        EXPECT_EQ(c.trigger, records[1].at(L"Trigger"));
    }
}

TEST_F(AlertTelemetryTest, AQueuedAlertClosedReportsItsCloseButNoOtherPopupsDismissal)
{
    CAlertTelemetry telemetry = Make();
    Item shown(L"T_Shown", L"app", std::wstring(L"shown"));
    Item queued(L"T_Queued", L"app", std::wstring(L"queued"));
    telemetry.SendShown(&shown.item);
    // The last argument says whether the closed alert is the displayed one. With false only the
    // action event is added, so one "shown" and one action make two records.
    telemetry.SendClosed(kReasonAborted, queued.item, nullptr, false);
    std::vector<Record> records = Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(L"qtv_alert_action", records[1].at(L"UniqueIdentifier"));
    EXPECT_EQ(L"T_Queued", records[1].at(L"Alert.Id"));
    EXPECT_EQ(L"2", records[1].at(L"Alert.State"));
    // The displayed alert's own close still dismisses its popup.
    m_now += 3;
    // Two more records make four. The duration counts from this alert's SendShown, so the queued
    // alert's close in between must not have reset the start time. The "shown" in the expected
    // name is the item's category.
    telemetry.SendClosed(kReasonTimedOut, shown.item, nullptr, true);
    records = Records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(L"qtv_alert_shown_dismissed", records[3].at(L"UniqueIdentifier"));
    EXPECT_EQ(L"3.000000", records[3].at(L"Duration.Seconds"));
}

TEST_F(AlertTelemetryTest, AGuidThatCannotBeMadeKeepsThePreviousOne)
{
    CAlertTelemetry telemetry = Make();
    Item alert(L"T_1", L"app", std::wstring(L"cat"));
    telemetry.SendShown(&alert.item);
    EXPECT_EQ(kGuidText, telemetry.EventGuid());
    // From here the source fails and writes a GUID beginning with FFFFFFFF; neither EventGuid()
    // nor the next event may show it.
    m_guidResult = E_FAIL;
    telemetry.SendShown(&alert.item);
    EXPECT_EQ(kGuidText, telemetry.EventGuid());
    EXPECT_EQ(kGuidText, Records().back().at(L"Session.Id"));
}
