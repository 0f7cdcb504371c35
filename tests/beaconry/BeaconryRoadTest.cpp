// Alerts through Beaconry.dll's exports on the stand-in bus: this signed test program raises alerts and
// its callback gets what the stand-in viewer sends; bad records; a bus library that cannot be bound;
// closing through the alert service and the name its reply must have.
#include "alertclient/OvAlert.h"

#include "AlertOutcome.h"
#include "BusTestSupport.h"
#include "RunProgram.h"
#include "TestSupport.h"
#include "core/UniqueHandle.h"
#include "message/JSONFormatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{

WCHAR* W(const wchar_t* text)
{
    return const_cast<WCHAR*>(text);
}

std::wstring BeaconryPath()
{
    return ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll";
}

using beaconrytest::Outcome;
using beaconrytest::Record;

using Viewer = bustest::ViewerProcess;

// The static members live for the whole suite, but gtest builds a new fixture object for each
// test, so m_actions and m_options start from their initial values every time.
class BeaconryOnTheBus : public ::testing::Test
{
protected:
    // The order matters: the hub is started before the host, and the client is made from the host.
    // TearDownTestSuite goes the other way, dropping the client before its host and the host
    // before the hub. Nothing is asserted here; SetUp checks the results.
    static void SetUpTestSuite()
    {
        s_library = ::LoadLibraryW(BeaconryPath().c_str());
        s_hub = new bustest::HubProcess();
        s_host = new bustest::BusHost();
        s_bus = s_host->makeClient();
    }
    static void TearDownTestSuite()
    {
        s_bus.reset();
        delete s_host;
        delete s_hub;
        ::FreeLibrary(s_library);
    }
    // Checked before each test, so a DLL that did not load or a host that did not come up stops
    // the test body from running on null or dead objects.
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_library);
        ASSERT_TRUE(s_host->ok());
    }

    template <typename Fn> static Fn Export(const char* name)
    {
        return reinterpret_cast<Fn>(::GetProcAddress(s_library, name));
    }

    // Sends a command to the hub as a bus request and blocks until its reply is received, so the
    // new behaviour is acknowledged before the next call. The asserts return from this function
    // only; the calling test carries on with the failure recorded.
    static void Control(const std::wstring& command)
    {
        std::shared_ptr<Kestro::Reply> reply;
        ASSERT_EQ(0u, s_bus->request(Kestro::Message::create(L"Busline.Hub.Control." + command, L"Test", L""),
                                     reply, 5000));
        ASSERT_EQ(Kestro::ReplyStatus::Received, reply->wait());
    }

    // Builds a valid record that tests then spoil or use as it is. Its action and option pointers
    // refer to the fixture's arrays, so the counts of 2 must match those arrays and the record
    // must not outlive the fixture.
    OVVIREL_ALERT_INFO Alert()
    {
        OVVIREL_ALERT_INFO info = {};
        info.pwszTypeID = W(L"Beaconry.Road");
        info.pwszLangID = W(L"1033");
        info.dwPriority = 2;
        info.wWidth = 400;
        info.pwszTitle = W(L"Road");
        info.pwszDefaultContent = W(L"Content");
        info.dwActionCount = 2;
        info.pActions = m_actions;
        info.dwDefaultActionID = 1;
        info.dwOptionCount = 2;
        info.pOptions = m_options;
        return info;
    }

    // Raises an alert through the export `api` (1, 2 or 3).
    DWORD Show(int api, const OVVIREL_ALERT_INFO* info, Outcome* outcome, DWORD* id)
    {
        // A null outcome means no callback at all, which the close test uses to raise an alert
        // without listening for its result.
        PFN_ZEVA_ALERT_CALLBACK callback = outcome ? &Record : nullptr;
        DWORD result = 0;
        switch (api)
        {
        case 2:
            result = Export<PFN_OvShowZEVAAlert2>("OvShowZEVAAlert2")(L"", info, callback, outcome, 0, id);
            break;
        case 3:
            result = Export<PFN_OvShowZEVAAlert3>("OvShowZEVAAlert3")(nullptr, info, callback, outcome, 0,
                                                                      nullptr, id);
            break;
        default:
            result = Export<PFN_OvShowZEVAAlert>("OvShowZEVAAlert")(info, callback, outcome, 0, id);
            break;
        }
        if (outcome)
        {
            // Raised only after the export has come back, so a callback made from inside the
            // export call would find it still false.
            outcome->returned = true;
        }
        return result;
    }

    // The option states here, 1 for id 0 and 0 for id 1001, are the ones the callback tests expect
    // to get back.
    OVVIREL_ALERT_ACTION m_actions[2] = {{1, W(L"Keep")}, {2, W(L"Remove")}};
    OVVIREL_ALERT_OPTION m_options[2] = {{0, W(L"Show again"), 1}, {1001, W(L"Remember"), 0}};
    static HMODULE s_library;
    static bustest::HubProcess* s_hub;
    static bustest::BusHost* s_host;
    static std::shared_ptr<Kestro::MessageBusClient> s_bus;
};

HMODULE BeaconryOnTheBus::s_library = nullptr;
bustest::HubProcess* BeaconryOnTheBus::s_hub = nullptr;
bustest::BusHost* BeaconryOnTheBus::s_host = nullptr;
std::shared_ptr<Kestro::MessageBusClient> BeaconryOnTheBus::s_bus;

// One row of the table: the mode the viewer is started in, the export that raises the alert, and
// the reason and action the callback must then report.
struct RoadCase
{
    const char* what;
    const wchar_t* viewerMode;
    int api;
    DWORD reason;
    DWORD action;
};

// gtest finds this overload through the type's namespace and prints the row's description in place
// of its raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os)
{
    *os << c.what;
}

class BeaconryRoad : public BeaconryOnTheBus, public ::testing::WithParamInterface<RoadCase>
{
};

TEST_P(BeaconryRoad, TheCallbackGetsTheViewersOutcomeOnABusThread)
{
    const RoadCase& c = GetParam();
    Viewer viewer(c.viewerMode);
    ASSERT_TRUE(viewer.WaitReady());
    OVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, Show(c.api, &info, &outcome, &id));
    ASSERT_NE(0u, id);
    // Waits up to ten seconds for the callback; without this the fields below could be read before
    // they are filled.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcome.arrived.get(), 10000));
    ::Sleep(200); // a second delivery would come within this
    // The callback comes on another thread, so the fields are read under the outcome's own lock.
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_TRUE(outcome.exportHadReturned);
    EXPECT_NE(::GetCurrentThreadId(), outcome.thread);
    EXPECT_EQ(id, outcome.instance);
    EXPECT_EQ(static_cast<DWORD>(VIREL_ALERT_CLOSED), outcome.type);
    EXPECT_EQ(c.reason, outcome.reason);
    EXPECT_EQ(c.action, outcome.action);
    // Ids and states exactly as Alert() sent them: the viewer's answer must carry the options back
    // in the same order.
    const std::vector<std::pair<DWORD, LONG>> options = {{0, 1}, {1001, 0}};
    EXPECT_EQ(options, outcome.options);
}

// Only the first row has an action chosen in the viewer, action 2. The other rows expect action 1,
// which is the dwDefaultActionID set by Alert(), and a failed show reports the same reason 2 as a
// dismissal.
INSTANTIATE_TEST_SUITE_P(Table, BeaconryRoad,
                         ::testing::Values(RoadCase{"an action with options", L"action:2", 1, 0, 2},
                                           RoadCase{"a time-out", L"timeout", 2, 1, 1},
                                           RoadCase{"a dismissal", L"dismiss", 3, 2, 1},
                                           RoadCase{"a viewer that failed to show", L"fail", 1, 2, 1}));

// A component raising alerts one after another: each show overlaps the clean-up of the one before it
// (its unsubscribe thread, its bus client and bus library going away).
TEST_F(BeaconryOnTheBus, AlertsRaisedBackToBackEachGetTheirOutcome)
{
    Viewer viewer(L"action:2");
    ASSERT_TRUE(viewer.WaitReady());
    constexpr int kAlerts = 25;
    // Each Outcome is held by pointer because the export is given its raw address; storing the
    // objects in the vector directly would move them when it grows.
    std::vector<std::unique_ptr<Outcome>> outcomes;
    for (int i = 0; i < kAlerts; ++i)
    {
        outcomes.push_back(std::make_unique<Outcome>());
        OVVIREL_ALERT_INFO info = Alert();
        DWORD id = 0;
        // Takes the three exports in turn: i = 0 uses 1, i = 1 uses 2, i = 2 uses 3, and i = 3 is
        // back at 1.
        ASSERT_EQ(0u, Show(1 + i % 3, &info, outcomes.back().get(), &id)) << "alert " << i;
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcomes.back()->arrived.get(), 10000))
            << "alert " << i;
    }
    ::Sleep(200);
    // Counted only after all alerts are done and a short pause has passed, so a late second
    // delivery to an earlier outcome shows up too.
    for (const auto& o : outcomes)
    {
        std::lock_guard<std::mutex> lock(o->lock);
        EXPECT_EQ(1, o->calls);
        EXPECT_EQ(2u, o->action);
    }
}

// 87 is ERROR_INVALID_PARAMETER. Each case spoils one thing in an otherwise valid record, so the
// refusal can come only from that change.
TEST_F(BeaconryOnTheBus, BadRecordsGet87AndNoCallback)
{
    OVVIREL_ALERT_OPTION undefined[1] = {{5, nullptr, 0}};
    const std::vector<std::pair<const char*, std::function<void(OVVIREL_ALERT_INFO&)>>> cases = {
        {"empty title", [](OVVIREL_ALERT_INFO& i) { i.pwszTitle = W(L""); }},
        {"width 0", [](OVVIREL_ALERT_INFO& i) { i.wWidth = 0; }},
        {"option 5 without text",
         [&](OVVIREL_ALERT_INFO& i)
         {
             i.dwOptionCount = 1;
             i.pOptions = undefined;
         }},
    };
    Outcome outcome;
    for (const auto& c : cases)
    {
        OVVIREL_ALERT_INFO info = Alert();
        c.second(info);
        // 77 is a marker: a refused record must leave the caller's id untouched, unlike the
        // suppressed and unconnected alerts, which set it to 0.
        DWORD id = 77;
        EXPECT_EQ(87u, Show(1, &info, &outcome, &id)) << c.first;
        EXPECT_EQ(77u, id) << c.first;
    }
    DWORD id = 77;
    EXPECT_EQ(87u, Show(3, nullptr, &outcome, &id));
    EXPECT_EQ(0, outcome.calls);
}

TEST_F(BeaconryOnTheBus, ASuppressedAlertGets75537AndNoCallback)
{
    // Makes the hub answer the next show as suppressed. The normal Queued answer is put back
    // before any result is checked, so later tests in the suite find the hub as usual.
    Control(L"ShowReply.Suppressed");
    OVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    const DWORD result = Show(2, &info, &outcome, &id);
    Control(L"ShowReply.Queued");
    EXPECT_EQ(OVERROR_ALERT_DISABLED, result);
    EXPECT_EQ(0u, id);
    // Here the time-out is the pass: no callback may come within 300 ms.
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(outcome.arrived.get(), 300));
}

TEST_F(BeaconryOnTheBus, ABusLibraryThatCannotConnectGivesEFail)
{
    // The variable belongs to the whole process, so its value is kept and put back right after the
    // show, before the checks. In between, the DLL is pointed at a pipe name that nobody serves.
    wchar_t pipe[MAX_PATH] = {};
    ::GetEnvironmentVariableW(L"BUSLINE_PIPE", pipe, MAX_PATH);
    ::SetEnvironmentVariableW(L"BUSLINE_PIPE", L"\\\\.\\pipe\\Orvane.Busline.nobody");
    OVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    const DWORD result = Show(1, &info, &outcome, &id);
    ::SetEnvironmentVariableW(L"BUSLINE_PIPE", pipe);
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), result);
    EXPECT_EQ(0u, id);
    EXPECT_EQ(0, outcome.calls);
}

// Closing reaches the alert service, which forwards it to the viewer's delete topic; only a reply named
// without the type id counts as closed.
TEST_F(BeaconryOnTheBus, CloseReachesTheAlertServiceAndNeedsTheUntypedReply)
{
    std::mutex lock;
    std::vector<std::pair<std::wstring, std::wstring>> deletes;
    // Each [.] matches a literal dot, and the final .+ asks for at least one character after it,
    // here the instance id.
    const std::wstring pattern = L"Alarmdesk[.]Viewer[.]Legacy[.]Delete[.].+";
    ASSERT_EQ(0u, s_bus->subscribeFilter(pattern,
                                         [&](std::shared_ptr<Kestro::Message> message)
                                         {
                                             std::lock_guard<std::mutex> guard(lock);
                                             deletes.emplace_back(message->getName(), message->getPayload());
                                             return 0u;
                                         }));
    OVVIREL_ALERT_INFO info = Alert();
    DWORD id = 0;
    ASSERT_EQ(0u, Show(1, &info, nullptr, &id));
    auto close = Export<PFN_OvCloseZEVAAlert>("OvCloseZEVAAlert");
    EXPECT_EQ(0u, close(id));
    // The delete message arrives on its own time after close() returns, so the list is polled up
    // to 200 times with 10 ms pauses, about two seconds.
    for (int i = 0; i < 200; ++i)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!deletes.empty())
        {
            break;
        }
        ::Sleep(10);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(1u, deletes.size());
        EXPECT_EQ(L"Alarmdesk.Viewer.Legacy.Delete." + std::to_wstring(id), deletes[0].first);
        // The instance id travels as a JSON string, not a number: id 12 must appear as "12".
        Kestro::JSONFormatter payload;
        ASSERT_TRUE(payload.parse(deletes[0].second));
        std::wstring instance;
        EXPECT_TRUE(payload.getString(L"instanceId", instance));
        EXPECT_EQ(std::to_wstring(id), instance);
    }
    // With the typed reply name the same close call must give ERROR_OUTOFMEMORY (14). The plain
    // reply is restored before the result is checked.
    Control(L"DeleteReply.Typed");
    const DWORD typed = close(id);
    Control(L"DeleteReply.Plain");
    EXPECT_EQ(static_cast<DWORD>(ERROR_OUTOFMEMORY), typed);
    // The handler holds references to the local lock and list, so the subscription must end before
    // they go out of scope.
    s_bus->unsubscribe(pattern);
}

// The caller program of the demo raises an alert through the exports and prints the outcome.
TEST_F(BeaconryOnTheBus, TheCallerProgramRaisesAnAlertAndPrintsItsOutcome)
{
    Viewer viewer(L"action:2");
    ASSERT_TRUE(viewer.WaitReady());
    std::string output;
    const DWORD code = RunProgram(
        L"\"" + ovtest::BuildDir() + L"\\standins\\alertcaller\\AlertCaller.exe\" --dll \"" + BeaconryPath() +
            L"\" show --actions 1:Keep,2:Remove --default 1 --options 1001:Mine:1 --wait 10000",
        output);
    EXPECT_EQ(0u, code) << output;
    const size_t shown = output.find("show result=0 instance=");
    ASSERT_NE(std::string::npos, shown) << output;
    // 23 is the length of "show result=0 instance=". If that text starts at 0 and the line ends at
    // 24, the length is 24 - 0 - 23 = 1, a one-digit id. The outcome line must then carry the same
    // id.
    const std::string instance = output.substr(shown + 23, output.find_first_of("\r\n", shown) - shown - 23);
    EXPECT_NE(std::string::npos, output.find("outcome instance=" + instance +
                                             " type=0 reason=0 action=2 link=0 options=1001:1 thread=other"))
        << output;
}

// The README's example caller, linked against the import library and signed with the test signer, raises
// its alert and prints the outcome its callback received: the action the viewer chose for the user.
TEST_F(BeaconryOnTheBus, TheReadmeExampleRaisesAnAlertAndPrintsItsOutcome)
{
    Viewer viewer(L"action:2");
    ASSERT_TRUE(viewer.WaitReady());
    std::string output;
    const DWORD code = RunProgram(
        L"\"" + ovtest::BuildDir() + L"\\tests\\beaconry\\example\\RaiseAlert.exe\" \"Hello from a test\"", output);
    EXPECT_EQ(0u, code) << output;
    const std::string returned = "OvShowZEVAAlert returned 0, instance ";
    const size_t shown = output.find(returned);
    ASSERT_NE(std::string::npos, shown) << output;
    const size_t from = shown + returned.size();
    // Cuts the id out up to the first CR or LF, so either line ending works.
    const std::string instance = output.substr(from, output.find_first_of("\r\n", from) - from);
    ASSERT_NE("0", instance) << output;
    EXPECT_NE(std::string::npos, output.find("alert " + instance + " closed: reason 0, action 2")) << output;
}

// A program raising alerts one after another: each show overlaps the clean-up of the one before it, and
// there the bus library goes away with the last alert's bus client (nothing else in that process holds it).
TEST_F(BeaconryOnTheBus, TheCallerProgramRaisesAlertsBackToBack)
{
    Viewer viewer(L"action:2");
    ASSERT_TRUE(viewer.WaitReady());
    std::string output;
    const DWORD code =
        RunProgram(L"\"" + ovtest::BuildDir() + L"\\standins\\alertcaller\\AlertCaller.exe\" --dll \"" +
                       BeaconryPath() + L"\" show --actions 1:Keep,2:Remove --count 20 --wait 10000",
                   output);
    EXPECT_EQ(0u, code) << output;
    size_t shown = 0;
    size_t answered = 0;
    // Restarting the search one character after each hit counts every line once, since the
    // searched text cannot overlap itself. Only the totals are compared, not which outcome belongs
    // to which alert.
    for (size_t at = output.find("show result=0 "); at != std::string::npos;
         at = output.find("show result=0 ", at + 1))
    {
        ++shown;
    }
    for (size_t at = output.find("type=0 reason=0 action=2 "); at != std::string::npos;
         at = output.find("type=0 reason=0 action=2 ", at + 1))
    {
        ++answered;
    }
    EXPECT_EQ(20u, shown) << output;
    EXPECT_EQ(20u, answered) << output;
}

// Every alert object makes the messaging client's facilitator; with the common service reachable (its
// stand-in registered, the caller in a COM apartment) the alert still goes out and comes back, and the
// facilitator, made with the alert object, asks the service nothing on the alert's road.
TEST_F(BeaconryOnTheBus, WithTheCommonServiceTheAlertAsksItNothing)
{
    const wchar_t classKey[] = L"Software\\Classes\\CLSID\\{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}";
    const std::wstring dll = ovtest::BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll";
    const std::wstring log = ovtest::BuildDir() + L"\\tests\\beaconry\\xjp-calls.txt";
    ::DeleteFileW(log.c_str());
    ::SetEnvironmentVariableW(L"XJP_STANDIN_LOG", log.c_str());
    const std::wstring server = std::wstring(classKey) + L"\\InprocServer32";
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), nullptr, REG_SZ, dll.c_str(),
                                static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))));
    // The size is in bytes and includes the terminator: four letters and a null make five
    // characters of two bytes, 10 in all.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10));
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Viewer viewer(L"action:2");
    ASSERT_TRUE(viewer.WaitReady());
    OVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 0;
    // EXPECT rather than ASSERT from here, so a failure still reaches the code below that leaves
    // COM and removes the registration and the log variable.
    EXPECT_EQ(0u, Show(1, &info, &outcome, &id));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcome.arrived.get(), 10000));
    // Only a successful CoInitializeEx, S_FALSE included, may be balanced by CoUninitialize.
    if (SUCCEEDED(com))
    {
        ::CoUninitialize();
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, classKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, classKey);
    ::SetEnvironmentVariableW(L"XJP_STANDIN_LOG", nullptr);
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(2u, outcome.action);
    // The stand-in logs one line a call: the alert object's facilitator made the service's client object,
    // and nothing was asked of it.
    std::ifstream calls(ovtest::Narrow(log).c_str());
    std::vector<std::string> lines;
    for (std::string line; std::getline(calls, line);)
    {
        lines.push_back(line);
    }
    // The old log was deleted at the start, so this one line can come only from this run.
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("\"method\":\"CreateInstance\""));
}

} // namespace
