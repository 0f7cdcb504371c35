// Retroview.dll through its exports, on the stand-in bus, against the stand-in display server: shows,
// deletes and outcomes as the alert service and the alert client library see them on the bus.
#include "ViewerTestSupport.h"

#include "TestSupport.h"
#include "message/ModuleFunctions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace
{

using viewertest::AlertMessages;
using viewertest::AlertRequest;

// Request names end in the alert's key, so a show for key 432101 goes out as
// Alarmdesk.Viewer.Legacy.Show.432101.
const std::wstring kShow = L"Alarmdesk.Viewer.Legacy.Show.";
const std::wstring kDelete = L"Alarmdesk.Viewer.Legacy.Delete.";
// Prefix of the messages about an alert the viewer knows; a verb and the key follow, as in
// .Shown.432101. For a key it does not know, the tests expect no_guid in the place of Test.Alert.
const std::wstring kAlert = L"Alarmdesk.Alert.Test.Alert";

// Joins the process id, a 0 and a counter that starts at 1: process 4321 gets 432101, then 432102.
// The tests share the counter, so no key is handed out twice in a run and a message about an
// earlier alert cannot match a later test's names.
std::wstring NewKey()
{
    static std::atomic<int> next{0};
    return std::to_wstring(::GetCurrentProcessId()) + L"0" + std::to_wstring(++next);
}

// Must give the same topic that AlertRequest falls back to when no resultTopic is set; otherwise
// waits for an outcome would time out.
std::wstring Result(const std::wstring& key)
{
    return L"LegacyViewer.Result." + key;
}

// Loads the viewer module once for a whole suite and gives each test a fresh Observer, so a test
// starts with an empty record of messages. The module and the observer sit on separate bus hosts,
// which means that what a test sees has travelled over the bus.
class ViewerOnTheBus : public ::testing::Test
{
protected:
    // GoogleTest calls this once per suite, so it runs for ViewerOnTheBus and again for
    // ViewerOutcomes, which uses the same static members. Failures are not reported here; they
    // leave s_started unset for SetUp to check.
    static void SetUpTestSuite()
    {
        s_registration = new viewertest::DisplayServerRegistration();
        s_hub = new bustest::HubProcess();
        s_moduleBus = new bustest::BusHost();
        s_observerBus = new bustest::BusHost();
        s_library = ::LoadLibraryW(viewertest::RetroviewPath().c_str());
        // A library that did not load gives a null function, which gives a null table, so one
        // check of s_table below covers every failure up to here.
        auto create = s_library ? reinterpret_cast<const Kestro::ModuleFunctionTable* (*)()>(
                                      ::GetProcAddress(s_library, "CreateObject"))
                                : nullptr;
        s_table = create ? create() : nullptr;
        if (s_table == nullptr || !s_moduleBus->ok())
        {
            return;
        }
        // The calls depend on each other: the handle from NewModule is what InitializeModuleV2
        // works on, and the module is started only when both have returned 0.
        if (s_table->NewModule(&s_module, L"RetroviewTests") == 0 &&
            s_table->InitializeModuleV2(s_module, L"Retroview", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                        s_moduleBus->handle(), s_moduleBus->table()) == 0)
        {
            s_started = s_table->StartModule(s_module) == 0;
        }
    }
    // Takes things down in the reverse order of their use: the module first, because it was given
    // the module bus's handle and table, then the bus hosts, then the hub. The DLL is freed last,
    // since the functions in s_table live in it.
    static void TearDownTestSuite()
    {
        if (s_table != nullptr && s_module != nullptr)
        {
            s_table->StopModule(s_module);
            s_table->UninitializeModule(s_module);
            s_table->DestroyModule(s_module);
        }
        s_module = nullptr;
        delete s_observerBus;
        delete s_moduleBus;
        delete s_hub;
        delete s_registration;
        if (s_library != nullptr)
        {
            ::FreeLibrary(s_library);
        }
    }
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use m_observer
    // without checking it.
    void SetUp() override
    {
        ASSERT_TRUE(s_registration->ok()) << "the stand-in display server could not be registered";
        ASSERT_TRUE(s_started) << "the viewer module did not start";
        m_observer = std::make_unique<viewertest::Observer>(*s_observerBus);
    }

    // Returns the name of the reply, or an empty string when none came, so comparing with the
    // expected name also catches a missing answer.
    std::wstring Show(const std::wstring& key, const std::wstring& title, const AlertMessages& messages = {})
    {
        return m_observer->request(kShow + key, AlertRequest(key, title, messages));
    }
    std::wstring Delete(const std::wstring& key) { return m_observer->request(kDelete + key, L""); }

    static viewertest::DisplayServerRegistration* s_registration;
    static bustest::HubProcess* s_hub;
    static bustest::BusHost* s_moduleBus;
    static bustest::BusHost* s_observerBus;
    static HMODULE s_library;
    static const Kestro::ModuleFunctionTable* s_table;
    static Kestro::ModuleHandleT s_module;
    static bool s_started;
    std::unique_ptr<viewertest::Observer> m_observer;
};

viewertest::DisplayServerRegistration* ViewerOnTheBus::s_registration = nullptr;
bustest::HubProcess* ViewerOnTheBus::s_hub = nullptr;
bustest::BusHost* ViewerOnTheBus::s_moduleBus = nullptr;
bustest::BusHost* ViewerOnTheBus::s_observerBus = nullptr;
HMODULE ViewerOnTheBus::s_library = nullptr;
const Kestro::ModuleFunctionTable* ViewerOnTheBus::s_table = nullptr;
Kestro::ModuleHandleT ViewerOnTheBus::s_module = nullptr;
bool ViewerOnTheBus::s_started = false;

// One row of the outcome table: what the server is told to do, which messages the content carries,
// and what must then appear on the bus.
struct OutcomeCase
{
    const wchar_t* script;  // the stand-in server's script (the alert's title)
    const wchar_t* payload; // the outcome message's payload, or empty when nothing may be published
    // These two flags decide whether the content gets timeoutactions and dismissalactions; the
    // messages of the two actions are there in any case.
    bool timeoutMessages;
    bool dismissalMessages;
};

// Lets GoogleTest name the failing case. Only the script is printed, so the two rows with "during
// timeout" look alike and differ only in their payload and flags.
std::ostream& operator<<(std::ostream& out, const OutcomeCase& c)
{
    return out << ::testing::PrintToString(std::wstring(c.script));
}

class ViewerOutcomes : public ViewerOnTheBus, public ::testing::WithParamInterface<OutcomeCase>
{
};

// Every reason, reported just after ShowAlert or while it is still in flight: the Shown reply, then
// ".Dismissed." and the outcome message the content names for that reason, and the key is forgotten.
TEST_P(ViewerOutcomes, PublishesTheOutcomeTheContentNames)
{
    const OutcomeCase& c = GetParam();
    const std::wstring key = NewKey();
    AlertMessages messages;
    messages.timeout = c.timeoutMessages;
    messages.dismissal = c.dismissalMessages;
    ASSERT_EQ(kAlert + L".Shown." + key, Show(key, c.script, messages));
    std::wstring payload;
    // A row with an empty payload has no message to wait for; the absence is checked at the end,
    // after the key is known to be forgotten.
    if (*c.payload != L'\0')
    {
        ASSERT_TRUE(m_observer->waitFor(Result(key), 15000, &payload)) << "no outcome published";
        EXPECT_EQ(c.payload, payload);
        const int dismissed = m_observer->indexOf(kAlert + L".Dismissed." + key);
        // indexOf gives -1 for a message that never came, and -1 would pass the order check below,
        // so presence is asserted first.
        ASSERT_GE(dismissed, 0);
        EXPECT_LT(dismissed, m_observer->indexOf(Result(key))) << "the Dismissed message comes first";
    }
    // Once the outcome is routed the key is gone: a late delete is answered as for an unknown key.
    // (Without a configured message nothing at all is published, not even ".Dismissed.".)
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // The delete doubles as a probe with three possible answers. The no_guid form means the
        // key is forgotten and ends the loop; Failed under the alert's own name means the outcome
        // is still being handled, so try again; Dismissed would mean the delete itself closed an
        // open alert, and fails the test. The pauses add up to 100 times 50 ms, about 5 seconds.
        const std::wstring reply = Delete(key);
        if (reply == L"Alarmdesk.Alert.<no_guid>.Failed." + key)
        {
            break;
        }
        ASSERT_EQ(kAlert + L".Failed." + key, reply) << "the alert was still open after its outcome";
        ::Sleep(50); // the server's report travels on its own thread
    }
    EXPECT_EQ(*c.payload != L'\0', m_observer->seen(kAlert + L".Dismissed." + key));
}

// The first seven rows have a message for their reason: "after action 13" leads to the Skip
// action, whose payload is action13. The last three lack it. In "during timeout" with the flags
// false and true, a dismissal message exists but must not be used in place of the timeout one.
INSTANTIATE_TEST_SUITE_P(Reasons, ViewerOutcomes,
                         ::testing::Values(OutcomeCase{L"after action 12 5=1 6=0", L"action12", true, true},
                                           OutcomeCase{L"after action 13", L"action13", true, true},
                                           OutcomeCase{L"after timeout", L"timeout", true, true},
                                           OutcomeCase{L"after dismiss", L"dismissal", true, true},
                                           OutcomeCase{L"during action 13 5=0", L"action13", true, true},
                                           OutcomeCase{L"during timeout", L"timeout", true, true},
                                           OutcomeCase{L"during dismiss", L"dismissal", true, true},
                                           OutcomeCase{L"during timeout", L"", false, true},
                                           OutcomeCase{L"during dismiss", L"", true, false},
                                           OutcomeCase{L"after timeout", L"", false, false}));

// The parts mirror what AlertRequest fills in: the option 5, Five, true becomes 5:Five:1, and
// default=12 comes from the Fix action's flag. "hold" keeps the alert open, so the test closes it
// with a delete at the end.
TEST_F(ViewerOnTheBus, TheDisplayServerGetsTheRecordAndTheCallbackTexts)
{
    const std::wstring key = NewKey();
    ASSERT_EQ(kAlert + L".Shown." + key, Show(key, L"hold record"));
    const std::wstring last = viewertest::LastAlert();
    for (const wchar_t* part :
         {L"type=Test.Alert;", L"typedescription=Blocked program;", L"lang=1033;", L"priority=2;",
          L"width=420;", L"title=hold record;", L"details=Details;", L"timeout=20000;",
          L"actions=12:Fix,13:Skip;", L"default=12;", L"options=5:Five:1,6:Six:0;", L"category=Firewall;",
          L"description=Market;", L"telemetry=Tele"})
    {
        EXPECT_NE(std::wstring::npos, last.find(part))
            << ovtest::Narrow(part) << " not in " << ovtest::Narrow(last);
    }
    EXPECT_EQ(kAlert + L".Dismissed." + key, Delete(key));
}

TEST_F(ViewerOnTheBus, DeleteClosesAHeldAlertAsAbortedAndRepeatedOrUnknownDeletesFail)
{
    const std::wstring key = NewKey();
    ASSERT_EQ(kAlert + L".Shown." + key, Show(key, L"hold delete"));
    EXPECT_EQ(kAlert + L".Dismissed." + key, Delete(key));
    // The delete is answered directly, but the outcome is a separate message that may come later,
    // hence the wait. A deleted alert uses the content's dismissal message.
    std::wstring payload;
    ASSERT_TRUE(m_observer->waitFor(Result(key), 15000, &payload));
    EXPECT_EQ(L"dismissal", payload);
    EXPECT_EQ(L"Alarmdesk.Alert.<no_guid>.Failed." + key, Delete(key));
    const std::wstring never = NewKey();
    EXPECT_EQ(L"Alarmdesk.Alert.<no_guid>.Failed." + never, Delete(never));
}

TEST_F(ViewerOnTheBus, AFailedShowIsAnsweredFailedAndLeavesNothingBehind)
{
    const std::wstring key = NewKey();
    EXPECT_EQ(kAlert + L".Failed." + key, Show(key, L"fail"));
    // The no_guid answer shows that the failed show left no entry under its key.
    EXPECT_EQ(L"Alarmdesk.Alert.<no_guid>.Failed." + key, Delete(key));

    // An action id that is not a number: nothing reaches the display server.
    const std::wstring before = viewertest::LastAlert();
    // The server's last record is read before and after; if this alert had reached the server, its
    // title "hold bad id" would have changed the record.
    const std::wstring bad = NewKey();
    EXPECT_EQ(kAlert + L".Failed." + bad,
              m_observer->request(kShow + bad, AlertRequest(bad, L"hold bad id", {}, L"abc")));
    EXPECT_EQ(before, viewertest::LastAlert());
}

// Action ids are read as leading digits; the last action flagged default is the default; of two actions
// with one id, both are shown and the first one's message answers the choice.
TEST_F(ViewerOnTheBus, ActionIdsDefaultsAndDuplicates)
{
    const std::wstring key = NewKey();
    ZRN::LegacyAlertContent content;
    content.title = L"after action 12";
    // The payload is the action's own text, so the outcome tells which of the two actions with id
    // 12 was used.
    auto action = [&](const wchar_t* id, const wchar_t* text, bool isDefault)
    {
        ZRN::LegacyAlertAction a;
        a.id = id;
        a.text = text;
        a.isDefault = isDefault;
        a.defaultmessage = {Result(key), text};
        return a;
    };
    // Here 12abc is read as 12, both First and Other are flagged default so the later one, 13,
    // wins, and Second repeats id 12. The script chooses 12, which must publish First.
    content.actions = {action(L"12abc", L"First", true), action(L"13", L"Other", true),
                       action(L"12", L"Second", false)};
    ASSERT_EQ(kAlert + L".Shown." + key,
              m_observer->request(kShow + key, viewertest::AlertRequest(key, content)));
    const std::wstring last = viewertest::LastAlert();
    EXPECT_NE(std::wstring::npos, last.find(L"actions=12:First,13:Other,12:Second;default=13;"))
        << ovtest::Narrow(last);
    std::wstring payload;
    ASSERT_TRUE(m_observer->waitFor(Result(key), 15000, &payload));
    EXPECT_EQ(L"First", payload);
}

TEST_F(ViewerOnTheBus, AnUnreadableRequestGetsNoReply)
{
    const std::wstring key = NewKey();
    uint32_t status = 0;
    std::shared_ptr<Kestro::Reply> reply;
    // Uses the client directly because Observer::request would wait 30 seconds and turn a missing
    // reply into an empty name. The request itself must go out, which the 0 shows; only the reply
    // has to stay away, and 1500 ms bounds the wait for it.
    ASSERT_EQ(0u, m_observer->client().request(
                      Kestro::Message::create(kShow + key, L"ViewerTests", L"{\"id\":1}"), reply, 1500));
    EXPECT_NE(Kestro::ReplyStatus::Received, reply->wait());
    (void)status;
    EXPECT_FALSE(m_observer->seen(kAlert + L".Shown." + key));
}

TEST_F(ViewerOnTheBus, TwoAlertsAnsweredInReverseOrderEachGetItsOwnOutcome)
{
    const std::wstring first = NewKey();
    const std::wstring second = NewKey();
    // The key in the title makes it unique, which lets Answer address one of the two alerts that
    // are open together.
    const std::wstring firstTitle = L"hold first " + first;
    const std::wstring secondTitle = L"hold second " + second;
    ASSERT_EQ(kAlert + L".Shown." + first, Show(first, firstTitle));
    ASSERT_EQ(kAlert + L".Shown." + second, Show(second, secondTitle));

    viewertest::Answer(secondTitle, L"action 13 5=1");
    std::wstring payload;
    ASSERT_TRUE(m_observer->waitFor(Result(second), 15000, &payload));
    EXPECT_EQ(L"action13", payload);
    // At this point only the second alert has been answered, so an outcome for the first would
    // mean the two were mixed up.
    EXPECT_FALSE(m_observer->seen(Result(first)));

    viewertest::Answer(firstTitle, L"timeout");
    ASSERT_TRUE(m_observer->waitFor(Result(first), 15000, &payload));
    EXPECT_EQ(L"timeout", payload);
    EXPECT_LT(m_observer->indexOf(Result(second)), m_observer->indexOf(Result(first)));
}

TEST_F(ViewerOnTheBus, ALinkClickKeepsTheAlertOpenUntilItsClose)
{
    const std::wstring key = NewKey();
    const std::wstring title = L"hold link " + key;
    ASSERT_EQ(kAlert + L".Shown." + key, Show(key, title));
    // Answer returns only after the server has taken the answer, so the link click is handled
    // before the action. If the click had closed the alert, action12 would not arrive.
    viewertest::Answer(title, L"link 3");
    viewertest::Answer(title, L"action 12");
    std::wstring payload;
    ASSERT_TRUE(m_observer->waitFor(Result(key), 15000, &payload));
    EXPECT_EQ(L"action12", payload);
}

TEST_F(ViewerOnTheBus, RefusesToPublishAnOutcomeOutsideTheResultTopics)
{
    const std::wstring key = NewKey();
    AlertMessages evil;
    // This topic replaces the usual LegacyViewer.Result prefix in every message of the content.
    // The alert is still shown and dismissed as normal; only the outcome message must stay off the
    // bus.
    evil.resultTopic = L"Busline.Hub.Control.Evil." + key;
    ASSERT_EQ(kAlert + L".Shown." + key, Show(key, L"during action 12", evil));
    ASSERT_TRUE(m_observer->waitFor(kAlert + L".Dismissed." + key));

    // A later alert's outcome, published after the refused one would have been, arrives; the refused
    // name never does.
    const std::wstring next = NewKey();
    // Absence cannot be waited for, so a second, ordinary alert serves as the marker: once its
    // outcome has arrived, the check for the refused name is meaningful.
    ASSERT_EQ(kAlert + L".Shown." + next, Show(next, L"during action 12"));
    ASSERT_TRUE(m_observer->waitFor(Result(next)));
    EXPECT_FALSE(m_observer->seen(evil.resultTopic));
}

} // namespace
