// The state behind RtMUIHelper, shared between the object and its session monitor thread.
#pragma once

#include "core/UniqueHandle.h"
#include "localization/RtMuiHelper.h"

#include <windows.h>

#include <memory>
#include <mutex>

struct RtMUIHelper::State
{
    State(std::shared_ptr<RtMuiSystemAPI> systemApi, std::unique_ptr<Lexpick> lexpick);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    DWORD GetMappedLocale();
    void UpdateMappedLocale();
    void OnSessionChange(DWORD eventCode, DWORD session);
    DWORD NotificationThread();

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
    Tessel::unique_handle monitorThread;
    DWORD monitorThreadId = 0;
    Tessel::unique_handle stopEvent;
    DWORD mappedLocale = 0;
    DWORD session = 0;
    std::shared_ptr<RtMuiSystemAPI> api;
    std::unique_ptr<Lexpick> client;
    bool interactive = true;
    bool stale = true;
    CRITICAL_SECTION lock;
};
