// The state behind RtMUIHelper, shared between the object and its session monitor thread.
#pragma once

#include "core/UniqueHandle.h"
#include "core/WorkerThread.h"
#include "localization/RtMuiHelper.h"

#include <windows.h>

#include <memory>
#include <mutex>

class SessionChangeNotifier;

struct RtMUIHelper::State
{
    State(std::shared_ptr<RtMuiSystemAPI> systemApi, std::unique_ptr<Lexpick> lexpick);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    DWORD GetMappedLocale();
    void UpdateMappedLocale();
    void OnSessionChange(DWORD eventCode, DWORD session);
    // The session monitor's first task: waits for terminal services (or `stop`), then makes the
    // session-change window, which lives on the monitor thread until EndMonitoring, its last task.
    void BeginMonitoring(HANDLE stop);
    void EndMonitoring();

    // Re-entrant for its owner thread; guards mapped locale, session, stale and the client.
    class Lock
    {
    public:
        explicit Lock(State& state) : m_section(state.lock) { ::EnterCriticalSection(&m_section); }
        ~Lock() { ::LeaveCriticalSection(&m_section); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        CRITICAL_SECTION& m_section;
    };

    // Start and stop take this lock, never `lock`: a stop must not wait behind an update in progress.
    std::mutex monitorLock;
    std::shared_ptr<Tessel::WorkerThread> monitor;
    std::unique_ptr<SessionChangeNotifier> notifier; // only touched on the monitor thread
    DWORD mappedLocale = 0;
    DWORD session = 0;
    std::shared_ptr<RtMuiSystemAPI> api;
    std::unique_ptr<Lexpick> client;
    bool interactive = true;
    bool stale = true;
    CRITICAL_SECTION lock;
};
