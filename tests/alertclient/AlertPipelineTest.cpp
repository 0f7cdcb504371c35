// The show pipeline over the stand-in bus and alert service, with the stand-in plug-in: what the alert
// service receives, the alerts answered on the caller's thread, suppressed and failed shows, and one
// outcome brought back by the stand-in viewer.
#include "alertclient/OvAlertHelper.h"

#include "AlertOutcome.h"
#include "BusTestSupport.h"
#include "TestSupport.h"
#include "core/UniqueHandle.h"
#include "message/JSONFormatter.h"
#include "wrappers/ModuleStatus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Beaconry;

namespace
{

using Kestro::JSONFormatter;

const wchar_t kPluginId[] = L"OvPipelinePlugin";
// Both Script overloads write here, and TearDown deletes the whole key so that one test's plug-in
// answers do not reach the next.
const wchar_t kScriptKey[] = L"Software\\Orvane\\Standins\\AlertPlugin";
const wchar_t kGamingKey[] = L"SOFTWARE\\Orvane\\TLX\\Settings\\AlertsInGamingMode";
// Alert() puts this in the record and ConfigureGamingAction uses it as the name of the registry
// subkey. If the two differed, the configured action would belong to another alert type.
const wchar_t kTypeId[] = L"Pipeline.Alert";

// The alert records hold non-const WCHAR pointers, so the const of the literals has to be cast
// away. Nothing may write through the result, because changing a string literal is undefined
// behaviour.
WCHAR* W(const wchar_t* text)
{
    return const_cast<WCHAR*>(text);
}

// The real bus client, with every subscription and request noted; a subscription can be made to fail.
class RecordingBus : public Kestro::MessageBus
{
public:
    explicit RecordingBus(std::shared_ptr<Kestro::MessageBus> inner) : m_inner(std::move(inner)) {}

    // Returns the names that still have at least one subscription. unsubscribe erases a name when
    // its count reaches 0, so an empty result means that everything subscribed through subscribe()
    // was taken away again.
    std::vector<std::wstring> Active()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::wstring> names;
        for (const auto& entry : m_active)
        {
            names.push_back(entry.first);
        }
        return names;
    }
    // Counts attempts, not successes: the counter rises before the failure check. With
    // FailSubscription(2), two attempts give 2 here while only the first one ever reached
    // m_active.
    int Subscribed()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_subscribed;
    }
    // Holds the names passed to request() in call order, including a request that then throws. The
    // other request variants are forwarded without being noted.
    std::vector<std::wstring> Requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }
    // The number is 1-based, because the counter is raised before it is compared, so the default 0
    // never matches. Set it before the show starts, since this write does not take the lock.
    void FailSubscription(int number) { m_failAt = number; }
    void ThrowOnShowRequest() { m_throwOnShow = true; }

    uint32_t publish(std::shared_ptr<Kestro::Message> m) override { return m_inner->publish(m); }
    uint32_t publishEx(std::shared_ptr<Kestro::Message> m) override { return m_inner->publishEx(m); }
    uint32_t requestWithCallback(std::shared_ptr<Kestro::Message> m, Kestro::ReplyCallback c,
                                 uint64_t t) override
    {
        return m_inner->requestWithCallback(m, c, t);
    }
    uint32_t request(std::shared_ptr<Kestro::Message> m, std::shared_ptr<Kestro::Reply>& r,
                     uint64_t t) override
    {
        {
            // The inner block releases the lock before the request goes out, so a slow or throwing
            // request never holds up Active() or Requests().
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.push_back(m->getName());
        }
        // 21 is the length of the prefix including its last dot. "Alarmdesk.Alert.GetId" does not
        // match it, so the request for the instance id still succeeds and the exception comes only
        // at the show itself.
        if (m_throwOnShow && m->getName().compare(0, 21, L"Alarmdesk.Alert.Show.") == 0)
        {
            throw std::runtime_error("request failed inside the bus client");
        }
        return m_inner->request(m, r, t);
    }
    uint32_t requestWithCallbackEx(std::shared_ptr<Kestro::Message> m, Kestro::ReplyCallback c,
                                   uint64_t t) override
    {
        return m_inner->requestWithCallbackEx(m, c, t);
    }
    uint32_t requestEx(std::shared_ptr<Kestro::Message> m, std::shared_ptr<Kestro::Reply>& r,
                       uint64_t t) override
    {
        return m_inner->requestEx(m, r, t);
    }
    uint32_t subscribe(const std::wstring& name, const std::wstring&, Kestro::MessageHandler h) override
    {
        // The second argument is dropped and the call goes through the two-argument form, so it is
        // counted and can be made to fail like any other, and is recorded under its name alone.
        return subscribe(name, h);
    }
    uint32_t subscribe(const std::wstring& name, Kestro::MessageHandler handler) override
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // A subscription chosen to fail returns before the inner client is asked, so it leaves
            // nothing on the real bus and nothing in m_active.
            if (++m_subscribed == m_failAt)
            {
                return Kestro::MODULE_STATUS_UNSUCCESSFUL;
            }
        }
        const uint32_t status = m_inner->subscribe(name, handler);
        if (status == Kestro::MODULE_STATUS_SUCCESS)
        {
            // The lock is taken again only after the inner call has returned, and only a
            // successful subscription is recorded. The same name subscribed twice has the count 2
            // and needs two unsubscribes.
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_active[name];
        }
        return status;
    }
    // The session and filter variants below go straight to the inner client. Subscribed() and
    // Active() do not see them, so a pipeline that moved to one of them would make the checks on
    // those counts meaningless.
    uint32_t subscribeSession(const std::wstring& n, const std::wstring& a, Kestro::MessageHandler h) override
    {
        return m_inner->subscribeSession(n, a, h);
    }
    uint32_t subscribeSession(const std::wstring& n, Kestro::MessageHandler h) override
    {
        return m_inner->subscribeSession(n, h);
    }
    uint32_t subscribeFilter(const std::wstring& p, const std::wstring& a, Kestro::MessageHandler h) override
    {
        return m_inner->subscribeFilter(p, a, h);
    }
    uint32_t subscribeFilter(const std::wstring& p, Kestro::MessageHandler h) override
    {
        return m_inner->subscribeFilter(p, h);
    }
    uint32_t subscribeFilterSession(const std::wstring& p, const std::wstring& a,
                                    Kestro::MessageHandler h) override
    {
        return m_inner->subscribeFilterSession(p, a, h);
    }
    uint32_t subscribeFilterSession(const std::wstring& p, Kestro::MessageHandler h) override
    {
        return m_inner->subscribeFilterSession(p, h);
    }
    uint32_t unsubscribe(const std::wstring& alias) override
    {
        const uint32_t status = m_inner->unsubscribe(alias);
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_active.find(alias);
        // The count goes down whatever status the inner client returned, so Active() shows what
        // the caller asked to remove, not what the bus confirmed. A name that was never recorded
        // is left alone.
        if (it != m_active.end() && --it->second == 0)
        {
            m_active.erase(it);
        }
        return status;
    }

private:
    std::shared_ptr<Kestro::MessageBus> m_inner;
    std::mutex m_lock;
    // Maps a subscribed name to the number of its live subscriptions. An entry with the count 0 is
    // never kept.
    std::map<std::wstring, int> m_active;
    std::vector<std::wstring> m_requests;
    int m_subscribed = 0;
    int m_failAt = 0;
    // Atomic because request() reads it outside the lock.
    std::atomic<bool> m_throwOnShow{false};
};

// A desktop whose foreground window is a full-screen game, or that has no foreground window at all.
class Desktop : public AlertModeSystemAPI
{
public:
    bool game = false;
    // The handle 1 is only a non-null value. The overrides below ignore the handle they are given,
    // so no real window is needed.
    HWND GetForegroundWindow() override { return game ? reinterpret_cast<HWND>(1) : nullptr; }
    std::wstring GetWindowProcessImage(HWND) override { return L"game.exe"; }
    bool IsWindowVisible(HWND) override { return true; }
    // The window, client, monitor and screen sizes are all 800 by 600. They must stay equal,
    // because a window that covers its whole monitor is what makes this desktop look full-screen.
    bool GetWindowRect(HWND, RECT* r) override
    {
        *r = {0, 0, 800, 600};
        return true;
    }
    RECT GetMonitorRect(HWND) override { return {0, 0, 800, 600}; }
    SIZE GetScreenSize() override { return {800, 600}; }
    HWND GetOwner(HWND) override { return nullptr; }
    bool GetClientRect(HWND, RECT* r) override
    {
        *r = {0, 0, 800, 600};
        return true;
    }
    DWORD GetExStyle(HWND) override { return 0; }
    bool IsScreenSaverRunning() override { return false; }
    void OutputDebugText(const wchar_t*) override {}
};

using beaconrytest::Outcome;
using beaconrytest::Record;

using Viewer = bustest::ViewerProcess;

// The hub, the two bus hosts and the control client live for a whole suite, while the registry
// values are written and removed for each test. The parameterised fixtures derived from this one
// are suites of their own, so gtest runs the suite set-up and tear-down again for each of them and
// the static members are filled anew.
class AlertPipeline : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_hub = new bustest::HubProcess();
        s_pipelineHost = new bustest::BusHost();
        // The pipeline's clients come from one host and the test's own client from another, so a
        // show has to travel over the bus to be seen here.
        s_testHost = new bustest::BusHost();
        s_control = s_testHost->makeClient();
        // Stands in for the viewer: every show the alert service forwards is kept here.
        s_control->subscribeFilter(L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+",
                                   [](std::shared_ptr<Kestro::Message> message)
                                   {
                                       // The handler is called by the bus while a test may be
                                       // reading the list, hence the lock.
                                       std::lock_guard<std::mutex> lock(s_showsLock);
                                       s_shows.push_back(message->getPayload());
                                       return 0u;
                                   });
    }
    static void TearDownTestSuite()
    {
        // Undoes the set-up in reverse: first the subscription, then the client, then the hosts,
        // and the hub last.
        s_control->unsubscribe(L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+");
        s_control.reset();
        delete s_testHost;
        delete s_pipelineHost;
        delete s_hub;
    }

    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so
        // registry values written before the failure are removed as well.
        ASSERT_TRUE(s_pipelineHost->ok() && s_testHost->ok());
        const std::wstring key = std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + kPluginId;
        const std::wstring path = ovtest::BuildDir() + L"\\standins\\alertplugin\\signed\\AlertPlugin.dll";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"dll_path", REG_SZ, path.c_str(),
                                    static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
        const std::wstring texts = ovtest::BuildDir() + L"\\standins\\alerttexts";
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir", REG_SZ,
                                    texts.c_str(), static_cast<DWORD>((texts.size() + 1) * sizeof(wchar_t))));
        // The hub outlives a single test, so an answer such as "Suppressed" set by an earlier test
        // would still hold. Each test therefore starts again from "Queued".
        ShowReply(L"Queued");
        std::lock_guard<std::mutex> lock(s_showsLock);
        // Shows kept from earlier tests would otherwise satisfy Shows(1) at once and hand the test
        // the wrong alert.
        s_shows.clear();
    }

public:
    // Public, unlike the rest of the fixture's helpers, because the case tables and PartnerTexts
    // call it from outside the class. The literal numbers in the tables pick this overload by an
    // ordinary integer conversion.
    static void Script(const wchar_t* name, DWORD value)
    {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kScriptKey, name, REG_DWORD, &value, sizeof(value));
    }
    static void Script(const wchar_t* name, const std::wstring& value)
    {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kScriptKey, name, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    static void ConfigureGamingAction(DWORD action)
    {
        // The action is stored per alert type, in a subkey that RegSetKeyValueW creates when it is
        // absent. TearDown removes the parent key with all its subkeys.
        const std::wstring key = std::wstring(kGamingKey) + L"\\" + kTypeId;
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"AlertActionId", REG_DWORD, &action,
                          sizeof(action));
    }

protected:
    // The plug-in, script and gaming keys are deleted as trees, but "Install Dir" only as a single
    // value, which leaves the rest of the Platform key in place.
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScriptKey);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                         (std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + kPluginId).c_str());
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kGamingKey);
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir");
    }

    // Sets how the hub answers the shows that follow. It waits for the reply, so the control
    // message has been handled before the test goes on. A failed assertion leaves only this
    // function; the caller carries on with the failure recorded.
    static void ShowReply(const wchar_t* kind)
    {
        std::shared_ptr<Kestro::Reply> reply;
        auto message =
            Kestro::Message::create(std::wstring(L"Busline.Hub.Control.ShowReply.") + kind, L"Test", L"");
        ASSERT_EQ(0u, s_control->request(message, reply, 5000));
        ASSERT_EQ(Kestro::ReplyStatus::Received, reply->wait());
    }
    // The shows forwarded so far, waiting up to `ms` for at least `count`.
    static std::vector<std::wstring> Shows(size_t count, DWORD ms = 5000)
    {
        // The deadline is fixed once, so the waits in the loop add up to about `ms` however often
        // it polls.
        const ULONGLONG end = ::GetTickCount64() + ms;
        for (;;)
        {
            {
                std::lock_guard<std::mutex> lock(s_showsLock);
                // Returns as soon as `count` shows are there, or whatever has arrived when the
                // time is up. Shows(1, 300).empty() therefore waits the full 300 ms before it
                // confirms that nothing came. The copy is made under the lock, and the sleep
                // happens outside it so that the handler can add to the list.
                if (s_shows.size() >= count || ::GetTickCount64() >= end)
                {
                    return s_shows;
                }
            }
            ::Sleep(10);
        }
    }

    // Builds a valid record that each test then changes in one respect. It has no options, and its
    // default action 2 is the second entry of m_actions. The record only points to its texts and
    // actions, so it must not outlive the fixture.
    tagOVVIREL_ALERT_INFO Alert()
    {
        tagOVVIREL_ALERT_INFO info = {};
        info.pwszTypeID = W(kTypeId);
        info.pwszTypeDescription = W(L"Pipeline alert");
        info.pwszLangID = W(L"1033");
        info.dwPriority = 2;
        info.wWidth = 420;
        info.pwszTitle = W(L"Threat found");
        info.pwszAppID = W(L"PipelineTest");
        info.pwszDefaultContent = W(L"Something happened.");
        info.pwszDetailsContent = W(L"Details.");
        info.dwActionCount = 2;
        info.pActions = m_actions;
        info.dwDefaultActionID = 2;
        return info;
    }

    std::shared_ptr<RecordingBus> NewBus()
    {
        // A new recorder for each call keeps the counts of one show apart from those of another,
        // while the underlying clients share the pipeline's host.
        return std::make_shared<RecordingBus>(s_pipelineHost->makeClient());
    }

    // Runs one show with a helper of its own and returns its result. The helper is gone when this
    // returns, so a test that waits for a later outcome passes its own bus and keeps that bus, the
    // outcome and `id` alive until the callback has run.
    DWORD Show(const tagOVVIREL_ALERT_INFO* info, Outcome* outcome, DWORD timeoutMs, DWORD* id,
               std::shared_ptr<RecordingBus> bus = nullptr, bool retail = false, bool game = false)
    {
        AlertPipelineEnvironment environment;
        environment.retailDemoMode = [retail] { return retail; };
        auto desktop = std::make_shared<Desktop>();
        desktop->game = game;
        environment.desktop = desktop;
        // Answers as if no time-out were configured and leaves the value untouched, so a caller's
        // time-out of 0 leads to the built-in 15 seconds whatever the machine's settings are.
        environment.timeoutSeconds = [](DWORD&) { return static_cast<LONG>(ERROR_FILE_NOT_FOUND); };
        environment.uiHostInstanceMutex = UiHostMutex(L"instance");
        environment.uiHostDelayedStartMutex = UiHostMutex(L"delayed");
        CAlertHelper helper(bus ? bus : NewBus(), nullptr, environment);
        helper.SetTelemetry(L"telemetry-text");
        if (outcome)
        {
            // Set before the show, because an alert answered on the caller's thread runs the
            // callback before ShowZEVAAlert returns. It lets the outcome note what `id` held at
            // the moment of the callback.
            outcome->outId = id;
        }
        return helper.ShowZEVAAlert(kPluginId, info, outcome ? &Record : nullptr, outcome, timeoutMs, id, 0);
    }

    // The UI host these shows ask about: mutexes of this test process, not the machine's UI host.
    static std::wstring UiHostMutex(const wchar_t* which)
    {
        // The process id keeps test processes that run at the same time apart. In process 1234,
        // for example, "delayed" gives "ovtest.uihost.delayed.1234". Tests that create these
        // mutexes must take the names from here.
        return L"ovtest.uihost." + std::wstring(which) + L"." + std::to_wstring(::GetCurrentProcessId());
    }

    // Belongs to the fixture object and not to Alert(), because the record returned there keeps a
    // pointer to it.
    tagOVVIREL_ALERT_ACTION m_actions[2] = {{1, W(L"Ignore")}, {2, W(L"Remove")}};
    // SetUpTestSuite creates this and the two hosts below with new, and TearDownTestSuite deletes
    // them.
    static bustest::HubProcess* s_hub;
    static bustest::BusHost* s_pipelineHost;
    static bustest::BusHost* s_testHost;
    static std::shared_ptr<Kestro::MessageBusClient> s_control;
    // Guards s_shows, which the bus handler fills while the test thread reads and clears it.
    static std::mutex s_showsLock;
    static std::vector<std::wstring> s_shows;
};

bustest::HubProcess* AlertPipeline::s_hub = nullptr;
bustest::BusHost* AlertPipeline::s_pipelineHost = nullptr;
bustest::BusHost* AlertPipeline::s_testHost = nullptr;
std::shared_ptr<Kestro::MessageBusClient> AlertPipeline::s_control;
std::mutex AlertPipeline::s_showsLock;
std::vector<std::wstring> AlertPipeline::s_shows;

// The envelope and the content the alert service received for one queued alert.
struct Sent
{
    JSONFormatter envelope;
    // The "context" object inside the envelope. The actions and options below are read from this
    // object, not from the envelope.
    JSONFormatter content;
    std::vector<JSONFormatter> actions;
    std::vector<JSONFormatter> options;
};

// Reads one outcome message as the viewer would send it. Its payload is a string that is itself
// JSON, so it needs a second parse. EXPECT is used because ASSERT is not allowed in a function
// that returns a value; after a failure the caller goes on with what was decoded so far.
ZRN::CallbackInfo Decode(const JSONFormatter& message, const std::wstring& expectedTopic)
{
    std::wstring name;
    std::wstring payload;
    ZRN::CallbackInfo info;
    EXPECT_TRUE(message.getString(L"messagename", name));
    EXPECT_EQ(expectedTopic, name);
    EXPECT_TRUE(message.getString(L"payload", payload));
    EXPECT_TRUE(ZRN::CallbackInfo::FromJson(payload, info));
    return info;
}

struct ContentCase
{
    const char* what;
    // Changes the prepared record and may fill the option list. It leaves the option count and
    // pointer alone, because the test sets both afterwards.
    std::function<void(tagOVVIREL_ALERT_INFO&, std::vector<tagOVVIREL_ALERT_OPTION>&)> change;
    DWORD callerTimeoutMs;
    std::function<void()> script; // the plug-in's answers
    std::function<void(const Sent&)> check;
};

// gtest finds this by overload and names the case by its text. Without it a failure would print
// the bytes of the structure.
void PrintTo(const ContentCase& c, std::ostream* os)
{
    *os << c.what;
}

class AlertContent : public AlertPipeline, public ::testing::WithParamInterface<ContentCase>
{
};

TEST_P(AlertContent, ReachesTheAlertServiceCompleted)
{
    const ContentCase& c = GetParam();
    // Comes before the show, so that the plug-in's answers are in the registry when the pipeline
    // asks for them.
    c.script();
    std::vector<tagOVVIREL_ALERT_OPTION> options;
    tagOVVIREL_ALERT_INFO info = Alert();
    c.change(info, options);
    info.dwOptionCount = static_cast<DWORD>(options.size());
    // Taken only after the change has run, since filling the vector can move its storage and leave
    // an earlier pointer dangling.
    info.pOptions = options.empty() ? nullptr : options.data();
    DWORD id = 77;
    // No outcome is passed, so the callback is null and nothing has to stay alive after the show.
    // Only what was sent is under test here.
    ASSERT_EQ(0u, Show(&info, nullptr, c.callerTimeoutMs, &id)) << c.what;
    EXPECT_NE(0u, id);
    const auto shows = Shows(1);
    ASSERT_EQ(1u, shows.size()) << c.what;
    Sent sent;
    ASSERT_TRUE(sent.envelope.parse(shows[0]));
    ASSERT_TRUE(sent.envelope.getObject(L"context", sent.content));
    std::wstring instance;
    EXPECT_TRUE(sent.envelope.getString(L"instanceId", instance));
    EXPECT_EQ(std::to_wstring(id), instance);
    // The results of these two reads are not checked, because a record may have no options. Cases
    // that rely on an array assert its size before they index into it.
    sent.content.getObjectArray(L"actions", sent.actions);
    sent.content.getObjectArray(L"options", sent.options);
    // Every outcome the viewer may send names this instance's result topic.
    const std::wstring topic = L"LegacyViewer.Result." + std::to_wstring(id);
    std::vector<JSONFormatter> timeouts;
    std::vector<JSONFormatter> dismissals;
    ASSERT_TRUE(sent.content.getObjectArray(L"timeoutactions", timeouts));
    ASSERT_TRUE(sent.content.getObjectArray(L"dismissalactions", dismissals));
    ASSERT_EQ(1u, timeouts.size());
    ASSERT_EQ(1u, dismissals.size());
    // The outcome's reason tells how the alert ended: 1 for a time-out, 2 for a dismissal and 0,
    // checked in the loop below, for a chosen action.
    EXPECT_EQ(1u, Decode(timeouts[0], topic).reason);
    EXPECT_EQ(2u, Decode(dismissals[0], topic).reason);
    for (const JSONFormatter& action : sent.actions)
    {
        JSONFormatter message;
        std::wstring actionId;
        ASSERT_TRUE(action.getObject(L"defaultmessage", message));
        ASSERT_TRUE(action.getString(L"id", actionId));
        const ZRN::CallbackInfo chosen = Decode(message, topic);
        EXPECT_EQ(0u, chosen.reason);
        // Each button's prepared answer must carry that button's own id, so a mix-up between
        // actions shows here even when all the texts are right.
        EXPECT_EQ(actionId, std::to_wstring(chosen.selectedActionID));
        EXPECT_EQ(32u, chosen.token.size());
    }
    c.check(sent);
}

// Returns 0 for an absent key, but fails the test and names the key, so an absent number cannot
// pass for a real 0. String and Bool do the same with an empty text and false.
uint32_t UInt(const JSONFormatter& json, const wchar_t* key)
{
    uint32_t value = 0;
    EXPECT_TRUE(json.getUInt(key, value)) << ovtest::Narrow(key);
    return value;
}

std::wstring String(const JSONFormatter& json, const wchar_t* key)
{
    std::wstring value;
    EXPECT_TRUE(json.getString(key, value)) << ovtest::Narrow(key);
    return value;
}

bool Bool(const JSONFormatter& json, const wchar_t* key)
{
    bool value = false;
    EXPECT_TRUE(json.getBool(key, value)) << ovtest::Narrow(key);
    return value;
}

// A real function and not an empty std::function, because calling an empty one throws
// std::bad_function_call. The same goes for NoScript.
void NoChange(tagOVVIREL_ALERT_INFO&, std::vector<tagOVVIREL_ALERT_OPTION>&) {}
void NoScript() {}
void PartnerTexts()
{
    AlertPipeline::Script(L"OEMResourcePath", ovtest::BuildDir() + L"\\standins\\alerttexts\\OemTexts.dll");
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlertContent,
    ::testing::Values(
        ContentCase{"the record's texts and the envelope", NoChange, 20000, NoScript,
                    [](const Sent& s)
                    {
                        EXPECT_EQ(L"Pipeline.Alert", String(s.envelope, L"id"));
                        EXPECT_EQ(L"QTV", String(s.envelope, L"product"));
                        EXPECT_EQ(L"P2", String(s.envelope, L"priority"));
                        std::vector<std::wstring> viewers;
                        EXPECT_TRUE(s.envelope.getStringArray(L"preferredViewer", viewers));
                        EXPECT_EQ(std::vector<std::wstring>{L"Legacy"}, viewers);
                        EXPECT_EQ(L"Threat found", String(s.content, L"title"));
                        EXPECT_EQ(L"Something happened.", String(s.content, L"shortdescription"));
                        EXPECT_EQ(L"Details.", String(s.content, L"longdescription"));
                        // The text has to be present and empty. An absent key would also read as
                        // empty, but String reports that as a failure.
                        EXPECT_EQ(L"", String(s.content, L"recommendedtext"));
                        EXPECT_EQ(L"OvPipelinePlugin", String(s.content, L"plugin"));
                        EXPECT_EQ(L"telemetry-text", String(s.content, L"telemetry"));
                        EXPECT_EQ(L"Pipeline alert", String(s.content, L"typedescription"));
                        EXPECT_EQ(420u, UInt(s.content, L"width"));
                        EXPECT_FALSE(Bool(s.content, L"legacy"));
                        EXPECT_FALSE(Bool(s.content, L"SuppressAlertByDefault"));
                        // The content carries the time-out in milliseconds and the envelope in
                        // whole seconds, so the caller's 20000 becomes 20 there.
                        EXPECT_EQ(20000u, UInt(s.content, L"timeout"));
                        EXPECT_EQ(20u, UInt(s.envelope, L"timeout"));
                    }},
        ContentCase{"priority 1 never times out", [](tagOVVIREL_ALERT_INFO& i, auto&) { i.dwPriority = 1; },
                    5000, NoScript,
                    [](const Sent& s)
                    {
                        // The largest 32-bit value means no time-out. It replaces the caller's
                        // 5000 and goes into both fields unchanged, so the envelope's value is not
                        // divided by 1000.
                        EXPECT_EQ(4294967295u, UInt(s.content, L"timeout"));
                        EXPECT_EQ(4294967295u, UInt(s.envelope, L"timeout"));
                    }},
        ContentCase{"time-out 0 takes the default 15 s", NoChange, 0, NoScript,
                    [](const Sent& s)
                    {
                        EXPECT_EQ(15000u, UInt(s.content, L"timeout"));
                        EXPECT_EQ(15u, UInt(s.envelope, L"timeout"));
                    }},
        ContentCase{"1500 ms is 1 s in the envelope", NoChange, 1500, NoScript,
                    [](const Sent& s)
                    {
                        EXPECT_EQ(1500u, UInt(s.content, L"timeout"));
                        // Whole seconds are rounded down: 1500 / 1000 gives 1, while the content
                        // keeps the exact 1500.
                        EXPECT_EQ(1u, UInt(s.envelope, L"timeout"));
                    }},
        ContentCase{"the caller's none on priority 3",
                    [](tagOVVIREL_ALERT_INFO& i, auto&) { i.dwPriority = 3; }, 4294967295u, NoScript,
                    [](const Sent& s)
                    {
                        EXPECT_EQ(4294967295u, UInt(s.content, L"timeout"));
                        EXPECT_EQ(4294967295u, UInt(s.envelope, L"timeout"));
                    }},
        ContentCase{"no actions: one action 0 with the partner's text, the default",
                    [](tagOVVIREL_ALERT_INFO& i, auto&)
                    {
                        // The record's default action id stays 2, which matches nothing once the
                        // actions are gone. The one action put in their place still has to be
                        // marked as the default.
                        i.dwActionCount = 0;
                        i.pActions = nullptr;
                    },
                    0, PartnerTexts,
                    [](const Sent& s)
                    {
                        ASSERT_EQ(1u, s.actions.size());
                        EXPECT_EQ(L"0", String(s.actions[0], L"id"));
                        EXPECT_EQ(L"Partner OK", String(s.actions[0], L"text"));
                        EXPECT_TRUE(Bool(s.actions[0], L"default"));
                    }},
        ContentCase{"an unknown default action makes the first one the default",
                    [](tagOVVIREL_ALERT_INFO& i, auto&) { i.dwDefaultActionID = 9; }, 0, NoScript,
                    [](const Sent& s)
                    {
                        ASSERT_EQ(2u, s.actions.size());
                        EXPECT_EQ(L"1", String(s.actions[0], L"id"));
                        // The record asks for action 9 but offers only 1 and 2, so the first takes
                        // over. Without a fallback no button would be the default.
                        EXPECT_TRUE(Bool(s.actions[0], L"default"));
                        EXPECT_FALSE(Bool(s.actions[1], L"default"));
                        std::vector<JSONFormatter> timeouts;
                        s.content.getObjectArray(L"timeoutactions", timeouts);
                        std::wstring payload;
                        timeouts[0].getString(L"payload", payload);
                        ZRN::CallbackInfo info;
                        ASSERT_TRUE(ZRN::CallbackInfo::FromJson(payload, info));
                        // The time-out's prepared answer carries the default action, so the
                        // replacement has to reach it as well: 1 here, not the unknown 9.
                        EXPECT_EQ(1u, info.selectedActionID);
                    }},
        ContentCase{"option 0 without text takes the platform's text",
                    [](tagOVVIREL_ALERT_INFO&, std::vector<tagOVVIREL_ALERT_OPTION>& o) {
                        // Each entry gives the id, the text and the selected state. Option 0 has
                        // no text of its own and starts selected; option 1001 brings its own text
                        // and starts unselected.
                        o = {{0, nullptr, 1}, {1001, W(L"Mine"), 0}};
                    },
                    0, NoScript,
                    [](const Sent& s)
                    {
                        ASSERT_EQ(2u, s.options.size());
                        EXPECT_EQ(L"0", String(s.options[0], L"id"));
                        EXPECT_EQ(L"Show this alert next time", String(s.options[0], L"text"));
                        EXPECT_TRUE(Bool(s.options[0], L"selected"));
                        EXPECT_EQ(L"Mine", String(s.options[1], L"text"));
                        EXPECT_FALSE(Bool(s.options[1], L"selected"));
                        // The outcome records carry the options' ids and states.
                        std::vector<JSONFormatter> dismissals;
                        s.content.getObjectArray(L"dismissalactions", dismissals);
                        std::wstring payload;
                        dismissals[0].getString(L"payload", payload);
                        ZRN::CallbackInfo info;
                        ASSERT_TRUE(ZRN::CallbackInfo::FromJson(payload, info));
                        ASSERT_EQ(2u, info.options.size());
                        EXPECT_EQ(0u, info.options[0].id);
                        EXPECT_TRUE(info.options[0].selected);
                        EXPECT_EQ(1001u, info.options[1].id);
                        EXPECT_FALSE(info.options[1].selected);
                    }},
        ContentCase{"the plug-in's width", NoChange, 0, [] { AlertPipeline::Script(L"Width", 640); },
                    [](const Sent& s) { EXPECT_EQ(640u, UInt(s.content, L"width")); }},
        ContentCase{"a null type id is carried as empty",
                    [](tagOVVIREL_ALERT_INFO& i, auto&) { i.pwszTypeID = nullptr; }, 0, NoScript,
                    [](const Sent& s) { EXPECT_EQ(L"", String(s.envelope, L"id")); }}));

// Covers two refusals: option 5 without a text, which unlike option 0 has no text to fall back on,
// and a null record. 87 is ERROR_INVALID_PARAMETER. The id keeps its 77, which shows that it was
// not written at all.
TEST_F(AlertPipeline, APredefinedOptionWithoutTextIsRefusedWith87)
{
    tagOVVIREL_ALERT_OPTION options[1] = {{5, nullptr, 0}};
    tagOVVIREL_ALERT_INFO info = Alert();
    info.dwOptionCount = 1;
    info.pOptions = options;
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    EXPECT_EQ(87u, Show(&info, &outcome, 0, &id, bus));
    EXPECT_EQ(87u, Show(nullptr, &outcome, 0, &id, bus));
    EXPECT_EQ(77u, id);
    EXPECT_EQ(0, outcome.calls);
    EXPECT_TRUE(bus->Requests().empty());
}

// Alerts that the viewer could never show (a priority outside 1-3, a type id the road cannot carry) or
// that the bus's bounded reader could never take (a content text of a million characters, ten thousand
// actions) are refused before any request, instead of returning 0 with an instance id that never gets an
// outcome.
TEST_F(AlertPipeline, AnAlertTheViewerCannotTakeIsRefusedWith87BeforeAnythingIsSent)
{
    // This text, the long type id and the action list are declared outside the table because the
    // records only point to them, so they must live until the last show has returned.
    const std::wstring huge(1000000, L'x');
    // One character over the limit of 200, so the case tests the boundary itself.
    const std::wstring longTypeId(201, L'a');
    std::vector<tagOVVIREL_ALERT_ACTION> many(10000);
    for (size_t i = 0; i < many.size(); ++i)
    {
        many[i] = {static_cast<DWORD>(i + 1), W(L"An action with a text")};
    }
    const struct
    {
        const char* what;
        std::function<void(tagOVVIREL_ALERT_INFO&)> change;
    } cases[] = {
        {"priority 0", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 0; }},
        {"priority 4", [](tagOVVIREL_ALERT_INFO& i) { i.dwPriority = 4; }},
        {"a million-character content (carried as short and as default text)",
         [&](tagOVVIREL_ALERT_INFO& i) { i.pwszDefaultContent = W(huge.c_str()); }},
        {"ten thousand actions",
         [&](tagOVVIREL_ALERT_INFO& i)
         {
             i.dwActionCount = static_cast<DWORD>(many.size());
             i.pActions = many.data();
             i.dwDefaultActionID = 1;
         }},
        // Type ids the viewer would drop: the caller would wait for an outcome that never comes.
        {"a type id with a space", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(L"My Alert"); }},
        {"a type id with an empty segment", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(L"My..Alert"); }},
        {"a type id ending in a dot", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(L"My.Alert."); }},
        {"a type id with a topic marker", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(L"My.Shown"); }},
        {"a type id with a non-ASCII letter", [](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(L"My.Al\u00e9rt"); }},
        {"a type id over 200 characters",
         [&](tagOVVIREL_ALERT_INFO& i) { i.pwszTypeID = W(longTypeId.c_str()); }},
    };
    for (const auto& c : cases)
    {
        // The record, outcome and bus are made anew for each case, so neither a changed field nor
        // a recorded request carries over to the next.
        tagOVVIREL_ALERT_INFO info = Alert();
        c.change(info);
        Outcome outcome;
        DWORD id = 77;
        auto bus = NewBus();
        EXPECT_EQ(87u, Show(&info, &outcome, 0, &id, bus)) << c.what;
        // Either value is accepted: 77 means the id was left alone and 0 that it was cleared. Any
        // other value would look like an instance that could still report an outcome.
        EXPECT_TRUE(id == 77u || id == 0u) << c.what << ": no instance id handed out";
        EXPECT_TRUE(bus->Requests().empty()) << c.what;
        EXPECT_EQ(0, bus->Subscribed()) << c.what;
        EXPECT_EQ(0, outcome.calls) << c.what;
    }
    // Checked once after the loop, because the list collects shows from all the cases. A single
    // wait of 300 ms covers the whole table.
    EXPECT_TRUE(Shows(1, 300).empty());
}

// Alerts the pipeline answers itself: on the caller's thread, before the show returns, without the bus.
struct AnsweredCase
{
    const char* what;
    std::function<void()> script; // plug-in answers and registry
    bool retail;
    bool game;
    DWORD priority;
    // Adds option 0 and option 1001 to the record. Without it the alert has no options, and the
    // option checks are skipped.
    bool visibilityOption;
    DWORD result;
    // Whether the callback runs at all. The reason and action below are compared only when it
    // does, so the rows without a callback give them as 0.
    bool called;
    DWORD reason;
    DWORD action;
};

void PrintTo(const AnsweredCase& c, std::ostream* os)
{
    *os << c.what;
}

class AnsweredAlert : public AlertPipeline, public ::testing::WithParamInterface<AnsweredCase>
{
};

TEST_P(AnsweredAlert, GetsItsAnswerOnTheCallersThread)
{
    const AnsweredCase& c = GetParam();
    c.script();
    tagOVVIREL_ALERT_OPTION options[2] = {{0, W(L"Show again"), 1}, {1001, W(L"Mine"), 0}};
    tagOVVIREL_ALERT_INFO info = Alert();
    info.dwPriority = c.priority;
    if (c.visibilityOption)
    {
        info.dwOptionCount = 2;
        info.pOptions = options;
    }
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    EXPECT_EQ(c.result, Show(&info, &outcome, 0, &id, bus, c.retail, c.game)) << c.what;
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(c.called ? 1 : 0, outcome.calls) << c.what;
    EXPECT_TRUE(bus->Requests().empty()) << c.what;
    EXPECT_EQ(0, bus->Subscribed()) << c.what;
    if (c.called)
    {
        // The same thread id shows that the callback ran inside the show call and not later on a
        // bus thread.
        EXPECT_EQ(::GetCurrentThreadId(), outcome.thread);
        // No id was requested for an alert that is answered here, so the callback sees instance 0.
        EXPECT_EQ(0u, outcome.instance);
        EXPECT_EQ(0u, outcome.type);
        EXPECT_EQ(c.reason, outcome.reason) << c.what;
        EXPECT_EQ(c.action, outcome.action) << c.what;
        if (c.visibilityOption)
        {
            // With nobody to change them, the options come back in the states the record gave
            // them: 0 selected and 1001 not.
            const std::vector<std::pair<DWORD, LONG>> expected = {{0, 1}, {1001, 0}};
            EXPECT_EQ(expected, outcome.options);
            EXPECT_EQ((std::vector<std::wstring>{L"Show again", L"Mine"}), outcome.optionTexts);
        }
    }
}

// E_FAIL is a signed HRESULT while the show returns a DWORD. The cast gives both sides of the
// comparison the same unsigned type.
const DWORD kEFail = static_cast<DWORD>(E_FAIL);

// After the script, each row gives retail, game, priority, options, result, called, reason and
// action. A row with "true, false, 2, true, 75537, true, 2, 2" is a retail demo at priority 2
// whose callback gets reason 2 and the record's default action 2. With a gaming action of 1
// configured, that 1 takes the default's place.
INSTANTIATE_TEST_SUITE_P(
    Table, AnsweredAlert,
    ::testing::Values(
        AnsweredCase{"hidden with the plug-in's code",
                     []
                     {
                         // The plug-in's code becomes the result only when HiddenUseCode is set as
                         // well. The callback is not run for a hidden alert.
                         AlertPipeline::Script(L"Hidden", 1);
                         AlertPipeline::Script(L"HiddenUseCode", 1);
                         AlertPipeline::Script(L"HiddenCode", 4321);
                     },
                     false, false, 2, true, 4321, false, 0, 0},
        AnsweredCase{"hidden with the plug-in's code 0, which would read as queued",
                     []
                     {
                         AlertPipeline::Script(L"Hidden", 1);
                         AlertPipeline::Script(L"HiddenUseCode", 1);
                         // A result of 0 tells the caller that an outcome will follow. For a
                         // hidden alert none does, so the plug-in's 0 is replaced by 75537.
                         AlertPipeline::Script(L"HiddenCode", 0);
                     },
                     false, false, 2, true, 75537, false, 0, 0},
        AnsweredCase{"hidden without a code", [] { AlertPipeline::Script(L"Hidden", 1); }, false, false, 2,
                     true, 75537, false, 0, 0},
        AnsweredCase{"not visible", [] { AlertPipeline::Script(L"Visible", 0); }, false, false, 2, true,
                     75537, true, 0, 2},
        AnsweredCase{"retail demo", [] {}, true, false, 2, true, 75537, true, 2, 2},
        AnsweredCase{"retail demo with a gaming action", [] { AlertPipeline::ConfigureGamingAction(1); },
                     true, false, 2, true, 75537, true, 2, 1},
        AnsweredCase{"gaming with a configured action", [] { AlertPipeline::ConfigureGamingAction(1); },
                     false, true, 2, false, 75538, true, 0, 1},
        AnsweredCase{"gaming with option 0 on priority 1", [] { AlertPipeline::ConfigureGamingAction(1); },
                     false, true, 1, true, 75538, true, 0, 1},
        AnsweredCase{"gaming without a configured action", [] {}, false, true, 2, false, kEFail, false, 0,
                     0}));

// The counterpart of the table's priority 1 row: there option 0 lets gaming mode answer the alert
// with 75538, here the option is absent and the alert goes to the viewer. No gaming action is
// configured either, which at priority 2 would end in E_FAIL.
TEST_F(AlertPipeline, APriority1AlertWithoutOption0IsShownEvenInGamingMode)
{
    tagOVVIREL_ALERT_INFO info = Alert();
    info.dwPriority = 1;
    DWORD id = 0;
    EXPECT_EQ(0u, Show(&info, nullptr, 0, &id, nullptr, false, true));
    EXPECT_NE(0u, id);
    EXPECT_EQ(1u, Shows(1).size());
}

// While the UI host is in its delayed start the show ends first, without the bus; its normal run does not.
TEST_F(AlertPipeline, VelocityModeEndsTheShowWith75539BeforeTheBus)
{
    // The names must be the ones Show puts into the environment. Both mutexes are created unowned,
    // so what the pipeline can find is that they exist.
    Tessel::unique_handle instance(::CreateMutexW(nullptr, FALSE, UiHostMutex(L"instance").c_str()));
    Tessel::unique_handle delayed(::CreateMutexW(nullptr, FALSE, UiHostMutex(L"delayed").c_str()));
    ASSERT_TRUE(instance && delayed);
    tagOVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    EXPECT_EQ(75539u, Show(&info, &outcome, 0, &id, bus));
    EXPECT_EQ(77u, id);
    EXPECT_EQ(0, outcome.calls);
    EXPECT_TRUE(bus->Requests().empty());
    EXPECT_EQ(0, bus->Subscribed());
    // Closing the only handle destroys the mutex. The instance mutex remains, which is the UI
    // host's normal run, so the second show is queued and gets an id.
    delayed.reset();
    EXPECT_EQ(0u, Show(&info, nullptr, 0, &id, NewBus()));
    EXPECT_NE(77u, id);
}

TEST_F(AlertPipeline, ASuppressedAlertGets75537AndLeavesNoSubscription)
{
    // Has to come after SetUp, which sets the answer to "Queued". The next test's SetUp puts that
    // back.
    ShowReply(L"Suppressed");
    tagOVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    EXPECT_EQ(75537u, Show(&info, &outcome, 0, &id, bus));
    // The id was 77 before the call and is 0 after it, so the caller is not left with an instance
    // that will never report back.
    EXPECT_EQ(0u, id);
    // Both subscriptions are made before the hub's answer is known, so that no outcome can slip
    // past. A suppressed alert therefore has to remove them again.
    EXPECT_EQ(2, bus->Subscribed());
    EXPECT_TRUE(bus->Active().empty());
    EXPECT_EQ(0, outcome.calls);
    EXPECT_TRUE(Shows(1, 300).empty());
}

TEST_F(AlertPipeline, AFailedSubscriptionGivesEFailWithoutARequestOrSubscription)
{
    tagOVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    // Failing the second subscription leaves the first in place, which is the state that has to be
    // undone. Failing the first would leave nothing to clean up.
    bus->FailSubscription(2);
    EXPECT_EQ(kEFail, Show(&info, &outcome, 0, &id, bus));
    EXPECT_EQ(0u, id);
    EXPECT_TRUE(bus->Active().empty());
    // The instance id is fetched before subscribing, since the result topic contains it. That one
    // request is expected; a show request must not follow.
    EXPECT_EQ(std::vector<std::wstring>{L"Alarmdesk.Alert.GetId"}, bus->Requests());
    EXPECT_EQ(0, outcome.calls);
}

// An exception after the subscriptions were made still takes them away on its way out.
TEST_F(AlertPipeline, AnExceptionDuringTheShowRequestLeavesNoSubscription)
{
    tagOVVIREL_ALERT_INFO info = Alert();
    Outcome outcome;
    DWORD id = 77;
    auto bus = NewBus();
    bus->ThrowOnShowRequest();
    EXPECT_THROW(Show(&info, &outcome, 0, &id, bus), std::runtime_error);
    EXPECT_EQ(0u, id);
    // Shows that both subscriptions had been made when the exception came. Without this check the
    // empty list below could also mean that the show never got that far.
    EXPECT_EQ(2, bus->Subscribed());
    EXPECT_TRUE(bus->Active().empty());
    EXPECT_EQ(0, outcome.calls);
}

// The road through the pipeline: the stand-in viewer picks action 2; the callback gets it with the
// options' states on a bus thread, once, after the instance id was handed back.
TEST_F(AlertPipeline, AQueuedAlertsOutcomeComesBackOnABusThread)
{
    Viewer viewer(L"action:2");
    // The viewer has to be ready before the show starts, or the alert could be forwarded while
    // nobody is there to answer it.
    ASSERT_TRUE(viewer.WaitReady());
    tagOVVIREL_ALERT_OPTION options[2] = {{0, nullptr, 1}, {1001, W(L"Mine"), 0}};
    tagOVVIREL_ALERT_INFO info = Alert();
    info.dwOptionCount = 2;
    info.pOptions = options;
    Outcome outcome;
    DWORD id = 0;
    auto bus = NewBus();
    ASSERT_EQ(0u, Show(&info, &outcome, 0, &id, bus));
    ASSERT_NE(0u, id);
    // The outcome lives on this stack frame while the callback writes to it from another thread,
    // so the test waits here before it reads anything.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcome.arrived.get(), 10000));
    // The subscriptions go once the outcome was delivered.
    for (int i = 0; i < 200 && !bus->Active().empty(); ++i)
    {
        ::Sleep(10);
    }
    // The loop above polls up to 200 times with 10 ms between, so about 2 seconds. The removal
    // happens after the callback, and checking right after the event could come too early.
    EXPECT_TRUE(bus->Active().empty());
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(id, outcome.instance);
    // The callback noted what `id` held when it ran. If the outcome could overtake the show's own
    // return value, this would be the initial 0.
    EXPECT_EQ(id, outcome.outIdSeen);
    EXPECT_NE(::GetCurrentThreadId(), outcome.thread);
    EXPECT_EQ(0u, outcome.reason);
    EXPECT_EQ(2u, outcome.action);
    const std::vector<std::pair<DWORD, LONG>> expected = {{0, 1}, {1001, 0}};
    EXPECT_EQ(expected, outcome.options);
}

} // namespace
