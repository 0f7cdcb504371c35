// The display server's toasts through the platform double: template, texts, logo and expiration of the
// toast shown, and the event table: which toast events close which alert with which reason and action.
#include "alertserver/AlarmdeskModule.h"
#include "alertserver/MetroToastImp.h"
#include "toastdouble/ToastDouble.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace Alarmdesk;
using namespace OvWinRT;

namespace
{

constexpr DWORD kAlertId = 41;
// A click action with this value makes the click inert: the toast event then closes nothing.
constexpr DWORD kInert = 0xFFFFFFFF;

// A close as the queue thread would receive it.
struct Posted
{
    // The two record fields stay 0 when the close came without a record, so hasRecord tells a
    // missing record from one with reason 0.
    DWORD alertId;
    DWORD reason;
    bool hasRecord;
    DWORD recordReason;
    DWORD recordAction;
};

// Plays the queue's side for the toasts: `displayed` is the alert that events are checked against,
// and each accepted close is kept in `posts`. The record is owned by the parameter and freed on
// return, so its values are copied out.
class RecordingSink final : public ToastAlertSink
{
public:
    DWORD DisplayedAlertId() override { return displayed; }
    bool PostClose(DWORD alertId, DWORD reason, Alarmdesk::unique_callback_record record) override
    {
        Posted posted = {alertId, reason, record != nullptr, 0, 0};
        if (record != nullptr)
        {
            posted.recordReason = record->Info.pAlertResult->dwReason;
            posted.recordAction = record->Info.pAlertResult->dwSelectedActionID;
            EXPECT_EQ(0u, record->Info.pAlertResult->dwOptionCount);
        }
        posts.push_back(posted);
        return true;
    }
    DWORD displayed = kAlertId;
    std::vector<Posted> posts;
};

class MetroToastTest : public ::testing::Test
{
protected:
    // By default a dismissal counts as action 4 and a click as action 5. The parameters are not in
    // DisplayToast's order: the template comes last there but third here, so that the tests can
    // leave out the rest.
    HRESULT Show(const wchar_t* heading, const wchar_t* text, DWORD templateType, DWORD dismissAction = 4,
                 DWORD dismissReason = 0, DWORD clickAction = 5, const wchar_t* logo = L"Orvane.png")
    {
        return toasts.DisplayToast(kAlertId, heading, text, logo, dismissAction, dismissReason, clickAction,
                                   templateType);
    }
    // The size check does not stop the test, but at(0) throws when nothing was shown. The
    // reference points into the list and is dead once `shown` is cleared.
    const toastdouble::ShownToast& Only() const
    {
        EXPECT_EQ(1u, runtime->record->shown.size());
        return runtime->record->shown.at(0);
    }

    // Declared before `toasts`, as is the sink: members are built in this order, and the
    // initialiser of `toasts` uses both.
    std::shared_ptr<toastdouble::FakeToastRuntime> runtime =
        std::make_shared<toastdouble::FakeToastRuntime>();
    RecordingSink sink;
    MetroToastImp toasts{runtime, &sink};
};

// The time in the unit the expiration uses, 100 ns steps, put together from the two 32-bit halves.
INT64 FileTimeNow()
{
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<INT64>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

} // namespace

TEST_F(MetroToastTest, TheToastCarriesTemplateTextsLogoAppIdAndExpiration)
{
    const INT64 before = FileTimeNow();
    ASSERT_EQ(S_OK, Show(L"Threat found", L"Scan now", 1));
    const INT64 after = FileTimeNow();
    const toastdouble::ShownToast& shown = Only();
    EXPECT_EQ(L"Orvane.OvAgent", shown.appId);
    EXPECT_EQ(L"ToastImageAndText02", shown.templateName);
    EXPECT_EQ((std::vector<std::wstring>{L"Threat found", L"Scan now"}), shown.texts);
    // The toast is given a bare file name but must carry a full path, which _wfullpath makes from
    // the current directory; the file need not exist.
    wchar_t full[MAX_PATH] = {};
    ASSERT_NE(nullptr, ::_wfullpath(full, L"Orvane.png", MAX_PATH));
    EXPECT_EQ(std::wstring(L"file:///") + full, shown.imageSrc);
    ASSERT_TRUE(shown.expiration.has_value());
    // 70000000 steps of 100 ns are 7 seconds. The toast reads the clock somewhere between `before`
    // and `after`, so the expiration is checked as a range.
    EXPECT_GE(*shown.expiration, before + 70000000);
    EXPECT_LE(*shown.expiration, after + 70000000);
}

TEST_F(MetroToastTest, TemplatesAndTextsFitWhatTheTemplateHolds)
{
    // A template number above 7 takes template 0, which holds one text: only the heading is shown.
    ASSERT_EQ(S_OK, Show(L"Heading", L"Text", 9));
    EXPECT_EQ(L"ToastImageAndText01", Only().templateName);
    EXPECT_EQ((std::vector<std::wstring>{L"Heading"}), Only().texts);
    // Only a text: it goes into the first element.
    runtime->record->shown.clear();
    ASSERT_EQ(S_OK, Show(L"", L"Text only", 1));
    // Template 1 has two text elements; the unused second one is expected to stay empty.
    EXPECT_EQ((std::vector<std::wstring>{L"Text only", L""}), Only().texts);
}

TEST_F(MetroToastTest, NoTextsOrNoLogoShowNoToast)
{
    // An empty heading and a null text both count as no text. The next call has texts but an empty
    // logo name, which gives "file not found".
    EXPECT_EQ(E_INVALIDARG, Show(L"", nullptr, 1));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Show(L"Heading", L"Text", 1, 4, 0, 5, L""));
    EXPECT_TRUE(runtime->record->shown.empty());
}

TEST_F(MetroToastTest, AFailingStepIsReturnedAndAFailingExpirationOnlyDropsIt)
{
    // The expiration is optional: whether its value cannot be made or cannot be set, the toast
    // still appears, only without one.
    runtime->record->failures.propertyValues = REGDB_E_CLASSNOTREG;
    ASSERT_EQ(S_OK, Show(L"Heading", L"Text", 1));
    EXPECT_FALSE(Only().expiration.has_value());
    runtime->record->shown.clear();
    runtime->record->failures.propertyValues = S_OK;
    runtime->record->failures.putExpiration = E_NOTIMPL;
    ASSERT_EQ(S_OK, Show(L"Heading", L"Text", 1));
    EXPECT_FALSE(Only().expiration.has_value());

    runtime->record->shown.clear();
    // Without the dismissal handler the toast could not close its alert, so this failure is
    // returned and nothing is shown. Each failure is taken back before the next is set, so that
    // one step fails at a time.
    runtime->record->failures.addDismissed = E_FAIL;
    EXPECT_EQ(E_FAIL, Show(L"Heading", L"Text", 1));
    runtime->record->failures.addDismissed = S_OK;
    runtime->record->failures.managerFactory = REGDB_E_CLASSNOTREG;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, Show(L"Heading", L"Text", 1));
    EXPECT_TRUE(runtime->record->shown.empty());
}

TEST_F(MetroToastTest, ToastEventsCloseTheirOwnAlertOnly)
{
    enum Event
    {
        Click,
        Dismiss,
        Fail
    };
    struct Case
    {
        const char* what;
        DWORD clickAction;
        DWORD dismissReason;
        Event event;
        DWORD displayed;
        std::vector<Posted> expected;
    };
    // The expected closes list alert id, reason, whether there is a record, and the record's
    // reason and action. A click gives {41, 0, true, 0, 5}. A dismissal with reason 0 is a chosen
    // action and carries a record with action 4; with reason 1 it is a time-out without a record.
    // When the displayed alert is no longer 41, nothing may be posted.
    const Case cases[] = {
        {"inert click", kInert, 0, Click, kAlertId, {}},
        {"click", 5, 0, Click, kAlertId, {{kAlertId, 0, true, 0, 5}}},
        {"dismissal counted as action 4", 5, 0, Dismiss, kAlertId, {{kAlertId, 0, true, 0, 4}}},
        {"dismissal as a time-out", 5, 1, Dismiss, kAlertId, {{kAlertId, 1, false, 0, 0}}},
        {"failure as a time-out", 5, 1, Fail, kAlertId, {{kAlertId, 1, false, 0, 0}}},
        {"click after the alert closed", 5, 0, Click, kNoAlert, {}},
        {"late dismissal while the next alert shows", 5, 1, Dismiss, kAlertId + 1, {}},
        {"late click while the next alert shows", 5, 0, Click, kAlertId + 1, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        runtime->record->shown.clear();
        sink.posts.clear();
        sink.displayed = kAlertId;
        ASSERT_EQ(S_OK, Show(L"Heading", L"Text", 1, 4, c.dismissReason, c.clickAction));
        // Changed only after the toast is up, as when its alert closes or the next one takes over
        // before the event arrives.
        sink.displayed = c.displayed;
        const toastdouble::ShownToast& shown = Only();
        switch (c.event)
        {
        case Click:
            EXPECT_EQ(S_OK, shown.Activate());
            break;
        case Dismiss:
            EXPECT_EQ(S_OK, shown.Dismiss(ToastDismissalReason_TimedOut));
            break;
        case Fail:
            EXPECT_EQ(S_OK, shown.Fail(E_FAIL));
            break;
        }
        // Ends the test on a mismatch, since the loop below indexes both lists. An ignored event
        // still has to answer S_OK, checked above.
        ASSERT_EQ(c.expected.size(), sink.posts.size());
        for (size_t i = 0; i < c.expected.size(); ++i)
        {
            EXPECT_EQ(c.expected[i].alertId, sink.posts[i].alertId);
            EXPECT_EQ(c.expected[i].reason, sink.posts[i].reason);
            EXPECT_EQ(c.expected[i].hasRecord, sink.posts[i].hasRecord);
            EXPECT_EQ(c.expected[i].recordReason, sink.posts[i].recordReason);
            EXPECT_EQ(c.expected[i].recordAction, sink.posts[i].recordAction);
        }
    }
}

TEST_F(MetroToastTest, AnUnreadableDismissalReasonStillClosesAndIsReturned)
{
    ASSERT_EQ(S_OK, Show(L"Heading", L"Text", 1, 4, 0));
    // The second argument makes reading the reason fail. The handler passes that error on, but the
    // alert is closed first, with dismiss action 4 as usual.
    EXPECT_EQ(E_UNEXPECTED, Only().Dismiss(ToastDismissalReason_UserCanceled, E_UNEXPECTED));
    ASSERT_EQ(1u, sink.posts.size());
    EXPECT_EQ(4u, sink.posts[0].recordAction);
}

TEST_F(MetroToastTest, AnEarlierToastKeepsItsOwnAlertWhenTheNextIsShown)
{
    ASSERT_EQ(S_OK, Show(L"First", L"Text", 1));
    // A copy, not a reference: showing the second toast grows the list and may move its elements.
    // Only() also has to be called now, while there is just one toast.
    const toastdouble::ShownToast first = Only();
    // Called directly because Show() always uses kAlertId, and this toast needs the next id.
    ASSERT_EQ(S_OK, toasts.DisplayToast(kAlertId + 1, L"Second", L"Text", L"Orvane.png", 4, 0, 5, 1));
    sink.displayed = kAlertId + 1;
    // The first toast's handler was replaced in the builder but lives on with its toast.
    EXPECT_EQ(S_OK, first.Activate());
    // The first toast still carries id 41 while 42 is displayed, so its click is dropped instead
    // of closing the second alert.
    EXPECT_TRUE(sink.posts.empty());
    EXPECT_EQ(S_OK, runtime->record->shown.at(1).Activate());
    ASSERT_EQ(1u, sink.posts.size());
    EXPECT_EQ(kAlertId + 1, sink.posts[0].alertId);
}
