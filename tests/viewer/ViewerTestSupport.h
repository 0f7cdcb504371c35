// Helpers of the viewer's road tests: the stand-in display server registered as the display server,
// a bus observer that collects every message, and alert requests as the alert client library writes them.
#pragma once

#include "alertcontract/AlertPayloads.h"
#include "BusTestSupport.h"
#include "message/MessageBusClient.h"

#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace viewertest
{

// Registers OvClassServer.exe as CoOvAlarmdesk's local server and the signed proxy library for the
// interfaces (as the display server's registration does in an installed suite); both undone at the end.
class DisplayServerRegistration
{
public:
    DisplayServerRegistration();
    ~DisplayServerRegistration();
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
    HMODULE m_proxies = nullptr;
};

// A bus client on a handle of its own that records every message it sees.
class Observer
{
public:
    explicit Observer(bustest::BusHost& host);
    ~Observer();

    struct Seen
    {
        std::wstring name;
        std::wstring payload;
        double arrived = 0; // microseconds on the performance counter, as the handler took it
    };
    // Waits until a message of that name has arrived (or `ms` passed); its payload through `payload`.
    bool waitFor(const std::wstring& name, DWORD ms = 15000, std::wstring* payload = nullptr);
    bool seen(const std::wstring& name);
    // Position of the first message of that name, -1 when none.
    int indexOf(const std::wstring& name);
    // When the first message of that name arrived (microseconds on the performance counter), -1 when none.
    double arrivedAt(const std::wstring& name);
    // Sends a request and returns the reply's name (empty on failure, with the status in `status`).
    std::wstring request(const std::wstring& name, const std::wstring& payload, uint32_t* status = nullptr);
    Kestro::MessageBusClient& client() { return *m_client; }

private:
    std::shared_ptr<Kestro::MessageBusClient> m_client;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Seen> m_seen;
};

struct AlertMessages
{
    bool timeout = true;      // the content names a time-out message
    bool dismissal = true;    // and a dismissal message
    std::wstring resultTopic; // empty: "LegacyViewer.Result." + key
};

// A show request payload for `key`, its content titled `title` (the stand-in server's script), with
// actions 12 "Fix" (default) and 13 "Skip", options 5 (selected) and 6, and outcome messages whose
// payloads name the outcome ("action12", "action13", "timeout", "dismissal").
std::wstring AlertRequest(const std::wstring& key, const std::wstring& title,
                          const AlertMessages& messages = {}, const std::wstring& actionId = L"12");

// The same around a content of the caller's own.
std::wstring AlertRequest(const std::wstring& key, const ZRN::LegacyAlertContent& content);

// Answers a held alert of the stand-in server, as the user would.
void Answer(const std::wstring& title, const std::wstring& outcome);

// What the stand-in server last received ("LastAlert").
std::wstring LastAlert();

std::wstring RetroviewPath();

// Retroview.dll in the stand-in module host (modulehost.exe) on the test's hub, its output in a file.
class HostProcess
{
public:
    HostProcess() = default;
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    bool start(const std::wstring& tag);
    // True once the module is started; false when the host ended first or `ms` passed.
    bool waitReady(DWORD ms = 30000);
    // Sets the stop event and waits for the host to end.
    bool stop(DWORD& exitCode, DWORD ms = 30000);
    // Ends the host at once, as a crash would, and waits for it to be gone.
    void kill();
    HANDLE process() const { return m_process.hProcess; }
    // The host's private bytes as it reads them itself (0 when it did not answer within `ms`).
    unsigned long long privateBytes(DWORD ms = 10000);
    std::string log() const;

private:
    PROCESS_INFORMATION m_process = {};
    HANDLE m_stop = nullptr;
    HANDLE m_ready = nullptr;
    HANDLE m_footprint = nullptr;
    std::wstring m_output;
};

} // namespace viewertest
