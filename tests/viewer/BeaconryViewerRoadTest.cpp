// The alert road with the real viewer: this signed program raises alerts through Beaconry.dll's exports,
// the stand-in hub plays the alert service, Retroview.dll runs in the stand-in module host and shows each
// alert on the stand-in display server, which answers as the alert's title scripts it; the outcome comes
// back to the caller's callback.
#include "AlertOutcome.h"
#include "alertclient/OvAlert.h"
#include "ViewerTestSupport.h"

#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// The alert structures declare their text pointers as writable, so literals need this cast. It is
// valid only as long as nobody writes through the pointer.
WCHAR* W(const wchar_t* text)
{
    return const_cast<WCHAR*>(text);
}

using beaconrytest::Outcome;
using beaconrytest::Record;

// The hub, the host and the loaded library are static and shared by the tests of a suite. Each
// test therefore uses its own Outcome and its own alert id, and must not leave an alert open that
// a later test could trip over.
class RealViewerRoad : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The order counts: the display server registration and the hub are made before the host
        // starts. Teardown goes the other way, stopping the host first and unloading the library
        // last.
        s_registration = new viewertest::DisplayServerRegistration();
        s_hub = new bustest::HubProcess();
        s_host = new viewertest::HostProcess();
        // waitReady() runs only if the start succeeded. The result is kept in a flag and asserted
        // in SetUp(), so each test fails with the host's log instead of running against a host
        // that is not there.
        s_hostReady = s_host->start(L"road") && s_host->waitReady();
        s_library =
            ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    }
    static void TearDownTestSuite()
    {
        DWORD exitCode = 0;
        s_host->stop(exitCode);
        delete s_host;
        delete s_hub;
        delete s_registration;
        if (s_library != nullptr)
        {
            ::FreeLibrary(s_library);
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_registration->ok());
        ASSERT_TRUE(s_hostReady) << s_host->log();
        ASSERT_NE(nullptr, s_library);
    }

    // Raises one alert through the export and returns its status, 0 for success. The title doubles
    // as the display server's script. `outcome` is handed over as the callback's context, so it
    // has to stay alive until the callback has run; the tests wait for it before they return.
    DWORD Show(const wchar_t* title, Outcome* outcome, DWORD* id)
    {
        OVVIREL_ALERT_INFO info = {};
        info.pwszTypeID = W(L"Viewer.Road");
        info.pwszLangID = W(L"1033");
        info.dwPriority = 2;
        info.wWidth = 400;
        info.pwszTitle = W(title);
        info.pwszDefaultContent = W(L"Content");
        info.dwActionCount = 2;
        info.pActions = m_actions;
        info.dwDefaultActionID = 1;
        info.dwOptionCount = 2;
        info.pOptions = m_options;
        auto show = reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(s_library, "OvShowZEVAAlert"));
        return show(&info, &Record, outcome, 0, id);
    }

    // Option 0 starts selected and option 1001 does not. These states come back as {0, 1} and
    // {1001, 0} in the expected outcome.
    OVVIREL_ALERT_ACTION m_actions[2] = {{1, W(L"Keep")}, {2, W(L"Remove")}};
    OVVIREL_ALERT_OPTION m_options[2] = {{0, W(L"Show again"), 1}, {1001, W(L"Remember"), 0}};
    static viewertest::DisplayServerRegistration* s_registration;
    static bustest::HubProcess* s_hub;
    static viewertest::HostProcess* s_host;
    static bool s_hostReady;
    static HMODULE s_library;
};

viewertest::DisplayServerRegistration* RealViewerRoad::s_registration = nullptr;
bustest::HubProcess* RealViewerRoad::s_hub = nullptr;
viewertest::HostProcess* RealViewerRoad::s_host = nullptr;
bool RealViewerRoad::s_hostReady = false;
HMODULE RealViewerRoad::s_library = nullptr;

// The rows show the reasons: 0 for a chosen action, 1 for a timeout, 2 for a dismissal or a
// display failure. Where nobody chose an action, the callback gets the default action, 1.
struct RoadCase
{
    const wchar_t* title; // the stand-in display server's script
    DWORD reason;
    DWORD action;
};

// With this operator a failing case is listed by its title; without it the test library would
// print the struct's bytes.
std::ostream& operator<<(std::ostream& out, const RoadCase& c)
{
    return out << ::testing::PrintToString(std::wstring(c.title));
}

// This class is a suite of its own, so the inherited suite setup runs again for it, with a new hub
// and host, and the statics are filled a second time.
class RealViewerOutcomes : public RealViewerRoad, public ::testing::WithParamInterface<RoadCase>
{
};

TEST_P(RealViewerOutcomes, TheCallbackGetsTheDisplayServersOutcome)
{
    const RoadCase& c = GetParam();
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, Show(c.title, &outcome, &id));
    ASSERT_NE(0u, id);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcome.arrived.get(), 20000)) << s_host->log();
    // The fields are read under the outcome's lock, because the event tells that a call arrived
    // but does not keep another call from writing. Such a second call would show in `calls`.
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    EXPECT_EQ(id, outcome.instance);
    EXPECT_EQ(static_cast<DWORD>(VIREL_ALERT_CLOSED), outcome.type);
    EXPECT_EQ(c.reason, outcome.reason);
    EXPECT_EQ(c.action, outcome.action);
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{0, 1}, {1001, 0}}), outcome.options);
}

INSTANTIATE_TEST_SUITE_P(RealViewer, RealViewerOutcomes,
                         ::testing::Values(RoadCase{L"after action 2 0=1 1001=0", 0, 2},
                                           RoadCase{L"during action 2", 0, 2},
                                           RoadCase{L"after timeout", 1, 1}, RoadCase{L"after dismiss", 2, 1},
                                           RoadCase{L"fail", 2, 1}));

TEST_F(RealViewerRoad, TheCallerClosesItsAlert)
{
    Outcome outcome;
    DWORD id = 0;
    ASSERT_EQ(0u, Show(L"hold until closed", &outcome, &id));
    // The close may overtake the show on its way to the viewer; both go in order through the hub, so the
    // viewer has the alert by the time the delete arrives.
    auto close = reinterpret_cast<PFN_OvCloseZEVAAlert>(::GetProcAddress(s_library, "OvCloseZEVAAlert"));
    EXPECT_EQ(0u, close(id));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(outcome.arrived.get(), 20000)) << s_host->log();
    std::lock_guard<std::mutex> lock(outcome.lock);
    EXPECT_EQ(1, outcome.calls);
    // A close by the caller ends with reason 2, the same one a dismissal on the display gives.
    EXPECT_EQ(2u, outcome.reason);
}

TEST_F(RealViewerRoad, TwoCallersAnsweredInReverseOrderEachGetTheirOwnOutcome)
{
    Outcome first;
    Outcome second;
    DWORD firstId = 0;
    DWORD secondId = 0;
    ASSERT_EQ(0u, Show(L"hold road first", &first, &firstId));
    ASSERT_EQ(0u, Show(L"hold road second", &second, &secondId));
    // The answers reach alerts the display server holds; wait until both are shown there.
    for (int i = 0; i < 200 && viewertest::LastAlert().find(L"title=hold road second;") == std::wstring::npos;
         ++i)
    {
        ::Sleep(25);
    }
    // The loop above waits at most 200 times 25 ms, 5 seconds, and then goes on without a check of
    // its own. If the second alert never showed, the wait for its outcome below is what fails.
    viewertest::Answer(L"hold road second", L"action 2");
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(second.arrived.get(), 20000));
    // The zero timeout only looks at the event without waiting. An answer given to the wrong
    // caller would already have set the first event here, before the first alert is answered.
    EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(first.arrived.get(), 0));
    viewertest::Answer(L"hold road first", L"timeout");
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(first.arrived.get(), 20000));
    std::lock_guard<std::mutex> lockFirst(first.lock);
    std::lock_guard<std::mutex> lockSecond(second.lock);
    EXPECT_EQ(firstId, first.instance);
    EXPECT_EQ(1u, first.reason);
    EXPECT_EQ(secondId, second.instance);
    EXPECT_EQ(0u, second.reason);
    EXPECT_EQ(2u, second.action);
}

} // namespace
