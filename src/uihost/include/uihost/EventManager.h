// The kernel handles the main thread's message loop waits on besides window messages: the handles-changed
// event, the shutdown-trigger key's notification event and the handles modules added, each signal handed
// to the module that added it.
#pragma once

#include "core/UniqueHandle.h"
#include "uihost/ModuleRegistry.h"
#include "uihost/OvLock.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace OvSef
{

// Opens the shutdown-trigger key and registers a change notification on it: 0 with both set, or with
// neither when the key could not be had; else the error. A key whose notification could not be registered
// is closed and not handed back, so nothing is closed twice.
DWORD GetRegistryKeyandNotifyEvent(Tessel::unique_hkey& key, Tessel::unique_handle& event);

// Arms the trigger: fills key and event, or leaves them empty when it cannot.
using TriggerArmer = std::function<void(Tessel::unique_hkey& key, Tessel::unique_handle& event)>;
// Up to five tries of GetRegistryKeyandNotifyEvent, a second apart.
void ArmShutdownTrigger(Tessel::unique_hkey& key, Tessel::unique_handle& event);

class OvEventManager
{
public:
    // MsgWaitForMultipleObjectsEx takes fewer than MAXIMUM_WAIT_OBJECTS handles.
    static constexpr size_t kMaxHandles = MAXIMUM_WAIT_OBJECTS - 1;
    static constexpr DWORD kTriggerIndex = 1;

    OvEventManager(ModuleDirectory& modules, TriggerArmer armer = ArmShutdownTrigger);
    ~OvEventManager();
    OvEventManager(const OvEventManager&) = delete;
    OvEventManager& operator=(const OvEventManager&) = delete;

    // The handle on success; null for a module that is not listed, a null handle or a full wait list.
    HANDLE addEvent(const wchar_t* moduleName, HANDLE handle, void* context);
    // 0, 1 when the handle was never added, or the error of signalling the change.
    DWORD removeEvent(HANDLE handle);
    // Calls the module that added `handle` (found at `index` of a snapshot) without the lock held.
    HRESULT handleEvent(DWORD index, HANDLE handle);
    // Snapshot of the wait list: [changed, trigger (or a stand-in that never fires), module handles...].
    std::vector<HANDLE> getEvents();
    DWORD getNumEvents();
    // Closes the trigger key and event and arms them again, under the lock.
    void restart();
    // 0 the last change was an addition, 1 a removal.
    DWORD state();
    bool triggerArmed();

private:
    struct Record
    {
        std::wstring module;
        HANDLE handle;
        void* context;
    };

    ModuleDirectory& m_modules;
    TriggerArmer m_armer;
    COvLock m_lock;
    DWORD m_state = 0;
    Tessel::unique_handle m_changed;
    Tessel::unique_hkey m_triggerKey;
    Tessel::unique_handle m_triggerEvent;
    // Takes the trigger's place in the wait list while it is not armed, so the loop runs on without it.
    Tessel::unique_handle m_neverSignalled;
    std::vector<Record> m_records;
};

} // namespace OvSef
