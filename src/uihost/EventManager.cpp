// The event manager and the arming of the shutdown-trigger key.
#include "uihost/EventManager.h"

#include "uihost/helpers/OvUtil.h"
#include "uihost/helpers/RegistryDword.h"

#include "Logging/LogFacade.h"

namespace OvSef
{

namespace
{
// The event manager supplies the handles for a wait loop and routes a signalled one back to the
// module that registered it. The list starts with two fixed slots, the change event and the
// shutdown trigger, and the modules' handles follow in the order they were added. Adding or
// removing a handle sets the change event, which tells the waiter to fetch the list again. The
// trigger is a registry notification armed at construction and again on restart. One lock guards
// the records, but module handlers run outside it.
constexpr const wchar_t* kTriggerKey = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence\\trigger";

// The key comes into being with its first value, written as every machine-wide value of the framework is.
DWORD CreateShutdownTriggerKey()
{
    COvUtil ovUtil;
    ovUtil.Initialize();
    return SetRegistryDWORDValue(&ovUtil, kTriggerKey, L"shCount", 0);
}
} // namespace

// Old handles are dropped first, so a failure never leaves a stale pair. The return value is
// nonzero only when the event could not be created; a key that cannot be opened also gives 0, so
// callers test the event, as ArmShutdownTrigger does.
DWORD GetRegistryKeyandNotifyEvent(Tessel::unique_hkey& key, Tessel::unique_handle& event)
{
    key.reset();
    event.reset();
    LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTriggerKey, 0, KEY_NOTIFY, key.put());
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"open REGKEY_UI_SHUTDOWN_TRIGGER key failed! Error Code:%d. Create it.", result);
        result = static_cast<LONG>(CreateShutdownTriggerKey());
        if (result == ERROR_SUCCESS)
        {
            // Creating the key yields only a result code, so it is opened again for the notify
            // right that the registration needs.
            result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTriggerKey, 0, KEY_NOTIFY, key.put());
        }
        if (result != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"Create REGKEY_UI_SHUTDOWN_TRIGGER key failed or open the key failed. Error:%d",
                        result);
            key.reset();
            return 0;
        }
    }
    event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event)
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"Create event failed for key failed. Error code:%d", error);
        key.reset();
        return error;
    }
    // Watches the values of this key but not its subkeys, and returns at once. A registration
    // reports one change and is then used up, so restart has to arm it anew. The key must stay
    // open meanwhile, as closing it ends the notification.
    result = ::RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE);
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"RegNotifyChangeKeyValue failed. Error:%d", result);
        // The key goes; the event stays (it will never fire) and is closed once, by its holder.
        key.reset();
    }
    OV_LOG_TRACE(L"GetRegistryKeyandNotifyEvent() return %d", 0);
    return 0;
}

void ArmShutdownTrigger(Tessel::unique_hkey& key, Tessel::unique_handle& event)
{
    // Up to five tries, a second apart, so a call that never succeeds blocks for about five
    // seconds.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        GetRegistryKeyandNotifyEvent(key, event);
        if (event)
        {
            return;
        }
        ::Sleep(1000);
    }
}

OvEventManager::OvEventManager(ModuleDirectory& modules, TriggerArmer armer)
    : m_modules(modules), m_armer(std::move(armer)),
      m_neverSignalled(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
    m_armer(m_triggerKey, m_triggerEvent);
    if (!m_triggerEvent)
    {
        // Waiting on a null handle would fail every wait and end the process right after start-up.
        OV_LOG_FAIL(L"the shutdown trigger could not be armed; running without it");
    }
    // Auto-reset: several changes made before the waiter wakes merge into one signal, so it has to
    // reread the whole list and not expect one wake-up per change.
    m_changed.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!m_changed)
    {
        OV_LOG_FAIL(L"failed to create add event %ld", ::GetLastError());
    }
}

OvEventManager::~OvEventManager()
{
    COvLockHolder hold(m_lock);
    // Module handles belong to the modules: only the records go.
    m_records.clear();
}

// The returned handle doubles as the cookie for removeEvent; null means refused.
HANDLE OvEventManager::addEvent(const wchar_t* moduleName, HANDLE handle, void* context)
{
    COvLockHolder hold(m_lock);
    if (moduleName == nullptr || handle == nullptr)
    {
        OV_LOG_FAIL(L"cannot add event for module %s", moduleName ? moduleName : L"(null)");
        return nullptr;
    }
    // The agent's name is accepted without being listed, because handleEvent maps it to the main
    // module.
    if (m_modules.FindListed(moduleName) == nullptr && wcscmp(moduleName, OVSEF_AGENT_MODULE_NAME) != 0)
    {
        OV_LOG_FAIL(L"cannot add event for module %s", moduleName);
        return nullptr;
    }
    // Counts the two fixed slots and runs before the insertion, so the full list never exceeds
    // kMaxHandles.
    if (2 + m_records.size() >= kMaxHandles)
    {
        OV_LOG_FAIL(L"cannot add event for module %s: the wait list is full (%u handles)", moduleName,
                    static_cast<unsigned>(kMaxHandles));
        return nullptr;
    }
    if (!m_changed)
    {
        OV_LOG_FAIL(L"cannot add event for module %s: no change event", moduleName);
        return nullptr;
    }
    m_records.push_back({moduleName, handle, context});
    // Records the kind of the latest change, 0 for an addition and 1 for a removal, which state()
    // reports.
    m_state = 0;
    if (!::SetEvent(m_changed.get()))
    {
        OV_LOG_FAIL(L"SetEvent failed with error %ld", ::GetLastError());
        return nullptr;
    }
    return handle;
}

DWORD OvEventManager::removeEvent(HANDLE handle)
{
    COvLockHolder hold(m_lock);
    // Takes out the first match only. Additions are not checked for duplicates, so a handle added
    // twice needs two removals.
    auto found = m_records.begin();
    while (found != m_records.end() && found->handle != handle)
    {
        ++found;
    }
    if (found == m_records.end())
    {
        OV_LOG_FAIL(L"cannot remove event with cookie 0x%p", handle);
        return 1;
    }
    m_records.erase(found);
    m_state = 1;
    if (!::SetEvent(m_changed.get()))
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"SetEvent failed with error %ld", error);
        return error;
    }
    return 0;
}

// The record is found by handle and not by index, since positions may have shifted after the
// caller took its list. The index is only passed on to the module.
HRESULT OvEventManager::handleEvent(DWORD index, HANDLE handle)
{
    OVSEFModuleEntryPoints* module = nullptr;
    void* context = nullptr;
    {
        COvLockHolder hold(m_lock);
        for (const Record& record : m_records)
        {
            if (record.handle != handle)
            {
                continue;
            }
            // Looked up anew for each event, so a module that has left the list gives E_FAIL and
            // not a call through an old pointer.
            module = m_modules.FindListed(record.module);
            if (module == nullptr && record.module == OVSEF_AGENT_MODULE_NAME)
            {
                module = m_modules.MainModule();
            }
            context = record.context;
            break;
        }
    }
    if (module == nullptr)
    {
        OV_LOG_FAIL(L"cannot handle event with index %d", index);
        return E_FAIL;
    }
    // Called without the lock: the module may add or remove handles, from this thread or another.
    return module->moduleHandleEvent(handle, context, index);
}

std::vector<HANDLE> OvEventManager::getEvents()
{
    COvLockHolder hold(m_lock);
    std::vector<HANDLE> handles;
    // A missing event is replaced by one that never fires, which keeps slots 0 and 1 in place and
    // the wait valid.
    handles.push_back(m_changed ? m_changed.get() : m_neverSignalled.get());
    handles.push_back(m_triggerEvent ? m_triggerEvent.get() : m_neverSignalled.get());
    for (const Record& record : m_records)
    {
        handles.push_back(record.handle);
    }
    return handles;
}

DWORD OvEventManager::getNumEvents()
{
    COvLockHolder hold(m_lock);
    return static_cast<DWORD>(2 + m_records.size());
}

void OvEventManager::restart()
{
    COvLockHolder hold(m_lock);
    // The trigger handle in lists handed out earlier is closed here, so the waiter must fetch the
    // list again after a restart.
    m_triggerKey.reset();
    m_triggerEvent.reset();
    // Runs under the lock, so other callers wait until arming ends, retries included.
    m_armer(m_triggerKey, m_triggerEvent);
    if (!m_triggerEvent)
    {
        OV_LOG_FAIL(L"the shutdown trigger could not be armed again; running without it");
    }
}

DWORD OvEventManager::state()
{
    COvLockHolder hold(m_lock);
    return m_state;
}

bool OvEventManager::triggerArmed()
{
    COvLockHolder hold(m_lock);
    // True means that the event exists; it also holds when the registration failed and the event
    // will never fire.
    return static_cast<bool>(m_triggerEvent);
}

} // namespace OvSef
