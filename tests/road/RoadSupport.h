// What the whole road's tests and benchmark share: every process of an alert's road started in order
// (display server registered in its installed layout, hub, module host with Retroview.dll, Beaconry.dll
// loaded in this signed program), the caller's alert record and a callback that records its outcome.
#pragma once

// The display server's generated header first: Beaconry's public header then takes its records from it.
#include "AlarmdeskRoadTest.h"
#include "alertclient/OvAlert.h"

#include "AlertOutcome.h"
#include "BusTestSupport.h"
#include "ViewerTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace roadtest
{

// An alert as a suite component raises it: actions 1 "Fix" and 2 "Ignore" (the default), options 7
// "Remember" (clear) and 9 "Tell me more" (ticked). The texts are the caller's.
struct CallerAlert
{
    explicit CallerAlert(const std::wstring& title, DWORD priority = 2);
    CallerAlert(const CallerAlert&) = delete;
    CallerAlert& operator=(const CallerAlert&) = delete;

    std::wstring title;
    OVVIREL_ALERT_INFO info = {};
    OVVIREL_ALERT_ACTION actions[2];
    OVVIREL_ALERT_OPTION options[2];
};

// A caller's outcome, with the position in which it arrived among all outcomes of the run. Outcomes are
// known to the callback only while they live: a test that gave up waiting for an alert frees its outcome,
// and a callback that comes later finds it gone and records nothing.
struct Outcome : beaconrytest::Outcome
{
    Outcome();
    // Waits for a callback under way to finish: it signals the arrival while it still writes.
    ~Outcome();
    Outcome(const Outcome&) = delete;
    Outcome& operator=(const Outcome&) = delete;
    int order = 0;
};

// The processes of the road, started by start() and ended, with every setting undone, by the destructor.
class Road
{
public:
    Road() = default;
    ~Road();
    Road(const Road&) = delete;
    Road& operator=(const Road&) = delete;

    // Empty when everything came up; else what did not.
    std::string start();

    // OvShowZEVAAlert (OvShowZEVAAlert2 when `plugin` is given) with the recording callback; the export's
    // result. `timeoutMs` 0 takes the configured time-out.
    DWORD show(const CallerAlert& alert, Outcome* outcome, DWORD* id, DWORD timeoutMs = 60000,
               const wchar_t* plugin = nullptr);
    DWORD close(DWORD id);

    viewertest::HostProcess& host() { return *m_host; }
    // Kills the module host (as a crash would) and starts a fresh one; true once the new one is ready.
    bool replaceHost();
    // A bus client of this program's own on the road's hub.
    viewertest::Observer& observer() { return *m_observer; }

    // The module host's log lines in which Retroview tells its map sizes as an alert ends, oldest first.
    static std::vector<std::wstring> MapLines();

private:
    std::unique_ptr<alarmdesktest::InstallFolder> m_install;
    bool m_registered = false;
    bool m_mechanismSet = false;
    bool m_hadMechanism = false;
    DWORD m_mechanism = 0;
    std::unique_ptr<bustest::HubProcess> m_hub;
    std::unique_ptr<bustest::BusHost> m_bus;
    std::unique_ptr<viewertest::Observer> m_observer;
    std::unique_ptr<viewertest::HostProcess> m_host;
    int m_hosts = 0;
    HMODULE m_beaconry = nullptr;
};

// How far each outcome's arrival came in the run (Outcome::order).
int OutcomesSoFar();

// The module host's private bytes and open handles.
struct Footprint
{
    SIZE_T privateBytes = 0;
    DWORD handles = 0;
};
Footprint FootprintOf(viewertest::HostProcess& host);

// Waits until no popup of the display server is left (at most `ms`).
bool WaitNoPopup(DWORD ms);

} // namespace roadtest
