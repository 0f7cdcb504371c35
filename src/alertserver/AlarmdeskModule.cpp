// The display server's module: the module thread that serves the class objects and takes every COM call
// (ShowAlert, CloseAlert, the automation's questions), and the UI host's start and stop of it and of the
// queue thread (AlarmdeskQueue.cpp).
#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/AlertRecords.h"
#include "alertcontract/OvClassFactory.h"
#include "alertserver/PluginHelpers.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/InterfaceKeeper.h"
#include "core/TrustedModule.h"

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <new>

namespace Alarmdesk
{

HRESULT CreateAlarmdeskObject(AlertServer& server, IUnknown* outer, REFIID iid,
                              void** out); // AlarmdeskObject.cpp
// Objects of both classes that serve no client and hold no lock on the server.
HRESULT CreateAlarmdeskKeeper(AlertServer& server, IUnknown** out);           // AlarmdeskObject.cpp
HRESULT CreateAlarmdeskAutomationKeeper(AlertServer& server, IUnknown** out); // AlarmdeskAutomation.cpp

namespace
{

constexpr const wchar_t* kProviderKey = L"Software\\Orvane\\Platform\\PlatformMgrs\\Alarmdesk";
constexpr DWORD kStopBoundMs = 30000;
constexpr DWORD kShowingWaitMs = 5000;
constexpr DWORD kMinCallbackBoundMs = 100;
constexpr DWORD kMaxCallbackBoundMs = 600000;
constexpr DWORD kWakeMask = 0x1CFF;

const CLSID kClassIds[] = {
    {0x132DB361, 0x34A1, 0x43A3, {0x9E, 0xCC, 0x5B, 0xE2, 0x45, 0x73, 0x03, 0x65}}, // CoOvAlarmdesk
    {0x45F5697C, 0x8C8C, 0x4FDF, {0x99, 0x4E, 0xC4, 0x52, 0x37, 0x29, 0x92, 0xE0}}, // CoAlarmdeskAutomation
    GUID_NULL};

// A DWORD of the provider key, bounded; `fallback` when absent.
DWORD ReadBoundedValue(const wchar_t* name, DWORD fallback, DWORD low, DWORD high)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kProviderKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
    {
        return fallback;
    }
    return std::min(std::max(value, low), high);
}

// The time a client may take in its callback before the queue goes on without it: the DWORD
// "CallbackTimeoutMs" of the provider key, bounded; 30 s when absent.
DWORD ReadCallbackBound()
{
    return ReadBoundedValue(L"CallbackTimeoutMs", 30000, kMinCallbackBoundMs, kMaxCallbackBoundMs);
}

// Units of a client's text, bounded: kMaxAlertUnits + 1 stands for "too long".
size_t Units(const wchar_t* text)
{
    return text == nullptr ? 0 : wcsnlen(text, kMaxAlertUnits + 1) + 1;
}

// Whether the alert's texts fit the bound together; an array a count names must be there.
bool AlertFitsBound(const tagOVVIREL_ALERT_INFO& info)
{
    size_t units = 0;
    for (const wchar_t* text :
         {info.pwszTypeID, info.pwszTypeDescription, info.pwszLangID, info.pwszTitle, info.pwszAppID,
          info.pwszDetailsContent, info.pwszDefaultContent, info.pwszRecommendedText, info.pwszDetailLinkText,
          info.pwszDetailLinkContext})
    {
        units += Units(text);
        if (units > kMaxAlertUnits)
        {
            return false;
        }
    }
    if (info.dwActionCount > kMaxAlertUnits || info.dwOptionCount > kMaxAlertUnits)
    {
        return false;
    }
    for (DWORD i = 0; info.pActions != nullptr && i < info.dwActionCount; ++i)
    {
        units += 1 + Units(info.pActions[i].pwszDisplay);
        if (units > kMaxAlertUnits)
        {
            return false;
        }
    }
    for (DWORD i = 0; info.pOptions != nullptr && i < info.dwOptionCount; ++i)
    {
        units += 1 + Units(info.pOptions[i].pwszDisplay);
        if (units > kMaxAlertUnits)
        {
            return false;
        }
    }
    return true;
}

} // namespace

CAlarmdeskModule::CAlarmdeskModule() = default;

CAlarmdeskModule::~CAlarmdeskModule() = default;

CAlarmdeskModule& CAlarmdeskModule::Instance()
{
    static CAlarmdeskModule module;
    return module;
}

const CLSID* CAlarmdeskModule::getClassIds()
{
    return kClassIds;
}

HRESULT STDMETHODCALLTYPE CAlarmdeskModule::moduleInitialize(HINSTANCE instance, OVSEFApi*)
{
    m_instance = instance;
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = HiddenWndProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kHiddenWindowClass;
    if (m_startup->RegisterWindowClass(windowClass) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    {
        OV_LOG_FAIL(L"Failed to register hidden window class");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CAlarmdeskModule::moduleRun(HINSTANCE, OVSEFApi*)
{
    try
    {
        m_callbackBoundMs = ReadCallbackBound();
        m_visibleBoundMs = ReadBoundedValue(L"PopupVisibleTimeoutMs", 20000, 1000, 600000);
        m_timeoutGraceMs = ReadBoundedValue(L"TimeoutGraceMs", 10000, 0, 600000);
        ReadQueueBounds();
        if (m_hops == nullptr && ReadBoundedValue(L"RecordHopTimes", 0, 0, 1) == 1)
        {
            OpenHopSection();
        }
        Tessel::WorkerOptions options;
        options.name = L"Alarmdesk module thread";
        options.apartment = Tessel::WorkerApartment::SingleThreaded;
        options.pumpMessages = true;
        // Ends through moduleStop alone: a quit any program can post to it must not stop the server.
        options.quitStops = false;
        m_moduleThread = std::make_unique<Tessel::WorkerThread>(options);
        if (!m_startup->StartThread(ModuleStartup::Thread::Module, *m_moduleThread) ||
            !m_moduleThread->Post([this] { PreMessageLoop(); }))
        {
            m_moduleThread.reset();
            OV_LOG_FAIL(L"Couldn't start module run thread");
            return E_FAIL;
        }
        return S_OK;
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"Couldn't start module run thread: %hs", e.what());
        m_moduleThread.reset();
        return E_FAIL;
    }
}

HRESULT STDMETHODCALLTYPE CAlarmdeskModule::moduleStop(HINSTANCE)
{
    if (!m_moduleThread || !m_moduleThread->IsRunning())
    {
        OV_LOG_FAIL(L"Failed to get therad id");
        return 0;
    }
    if (!m_moduleThread->Post([this] { Shutdown(); }))
    {
        OV_LOG_FAIL(L"The module thread no longer takes tasks; it is stopped as it is");
    }
    if (!m_moduleThread->Stop(kStopBoundMs))
    {
        OV_LOG_FAIL(L"The module thread did not end within %u ms; the host goes on", kStopBoundMs);
        return 0;
    }
    m_moduleThread.reset();
    return 0;
}

void CAlarmdeskModule::PreMessageLoop()
{
    OV_LOG_TRACE(L"Enter STA");
    KeepInterfacesRegistered();
    HRESULT hr = RegisterClassObjects();
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"Failed to register the class objects. ErrorCode: %x", static_cast<unsigned>(hr));
    }
    hr = _initialize();
    // Callbacks run on threads of the multi-threaded apartment; keeping it alive in between saves each one
    // setting it up again and reconnecting to its client.
    if (SUCCEEDED(hr) && m_mtaUsage == nullptr && FAILED(::CoIncrementMTAUsage(&m_mtaUsage)))
    {
        m_mtaUsage = nullptr;
        OV_LOG(OV_LOG_WARNING,
               L"The multi-threaded apartment could not be kept alive; callbacks set it up each time");
    }
    if (SUCCEEDED(hr) && !InitOvBrowser())
    {
        OV_LOG_FAIL(L"Failed to initialize browser control.");
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr))
    {
        Tessel::WorkerOptions options;
        options.name = L"Alarmdesk queue thread";
        options.apartment = Tessel::WorkerApartment::SingleThreaded;
        options.pumpMessages = true;
        // Its hidden window can be found and posted to by any program: a quit there must not end the
        // thread every outcome arrives on. It ends through the server's own stop.
        options.quitStops = false;
        m_queueThread = std::make_unique<Tessel::WorkerThread>(options);
        Tessel::unique_handle started(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        auto windowMade = std::make_shared<std::atomic<bool>>(false);
        HANDLE signal = started.get();
        if (!started || !m_startup->StartThread(ModuleStartup::Thread::Queue, *m_queueThread) ||
            !m_queueThread->Post(
                [this, signal, windowMade]
                {
                    windowMade->store(QueueThreadStart());
                    ::SetEvent(signal);
                }))
        {
            OV_LOG_FAIL(L"Failed to start alert queue thread");
            m_queueThread.reset();
            hr = E_FAIL;
        }
        // Classes served without a window to show their alerts in would take alerts and never show them.
        else if (Wait(&signal, 1, kQueueStopBoundMs) != WAIT_OBJECT_0 || !windowMade->load())
        {
            hr = E_FAIL;
        }
        if (m_queueThread && FAILED(hr) && ::WaitForSingleObject(signal, 0) != WAIT_OBJECT_0)
        {
            // The start task still holds the event: it goes with the task.
            started.release();
        }
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"PreMessageLoop failed. ErrorCode: %x", static_cast<unsigned>(hr));
        Shutdown();
        return;
    }
    OV_LOG(OV_LOG_INFORMATION, L"The display server is serving its classes");
}

void CAlarmdeskModule::KeepInterfacesRegistered()
{
    // Every client takes its own object, calls it and lets it go, and each release of the last object
    // serving an interface would unregister that interface on the module thread, in a wait that Wine can
    // leave for ever (see Tessel::KeepInterfacesRegistered). Every interface a client can reach stays
    // registered instead. Before the classes are served, so that no client's release ever comes first.
    static const IID kDeskInterfaces[] = {IID_IUnknown, IID_IOvAlarmdesk, IID_IOvAlarmdesk2,
                                          IID_IOvNotificationMgr};
    static const IID kAutomationInterfaces[] = {IID_IAlarmdeskAutomation, IID_IDispatch};
    AlertServer& server = *this;
    HRESULT hr = Tessel::KeepInterfacesRegistered([&server](IUnknown** out)
                                                  { return CreateAlarmdeskKeeper(server, out); },
                                                  kDeskInterfaces, std::size(kDeskInterfaces));
    if (SUCCEEDED(hr))
    {
        hr = Tessel::KeepInterfacesRegistered([&server](IUnknown** out)
                                              { return CreateAlarmdeskAutomationKeeper(server, out); },
                                              kAutomationInterfaces, std::size(kAutomationInterfaces));
    }
    if (FAILED(hr))
    {
        OV_LOG(OV_LOG_WARNING,
               L"The served interfaces could not be kept registered (%x); a client's release "
               L"may unregister them",
               static_cast<unsigned>(hr));
    }
}

HRESULT CAlarmdeskModule::RegisterClassObjects()
{
    std::vector<Microsoft::WRL::ComPtr<IUnknown>> factories;
    std::vector<Tessel::ComServerModule::ClassEntry> entries;
    for (const CLSID* clsid = kClassIds; *clsid != GUID_NULL; ++clsid)
    {
        Microsoft::WRL::ComPtr<IUnknown> factory;
        AlertServer& server = *this;
        ObjectCreator creator =
            *clsid == kClassIds[0]
                ? ObjectCreator([&server](IUnknown* outer, REFIID iid, void** out)
                                { return CreateAlarmdeskObject(server, outer, iid, out); })
                : ObjectCreator([&server](IUnknown* outer, REFIID iid, void** out)
                                { return CreateAlarmdeskAutomation(server, outer, iid, out); });
        const HRESULT hr = COvClassFactory::Create(
            std::move(creator), [this] { return m_server.Lock(); }, [this] { return m_server.Unlock(); },
            IID_IUnknown, reinterpret_cast<void**>(factory.GetAddressOf()));
        if (FAILED(hr))
        {
            return hr;
        }
        entries.push_back({*clsid, factory.Get()});
        factories.push_back(factory);
    }
    const HRESULT hr = m_startup->RegisterClassObjects(m_server, entries.data(), entries.size());
    m_classRegistered = SUCCEEDED(hr);
    return hr;
}

HRESULT CAlarmdeskModule::_initialize()
{
    if (m_initialised)
    {
        OV_LOG_TRACE(L"Already initialised");
        return S_OK;
    }
    HRESULT hr =
        ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IGlobalInterfaceTable,
                           reinterpret_cast<void**>(m_git.ReleaseAndGetAddressOf()));
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"Failed to create IGlobalInterfaceTable. ErrorCode: %x", static_cast<unsigned>(hr));
        _uninitialize();
        return hr;
    }
    m_queue.reset(new (std::nothrow) ALERT_QUEUE_CLASS());
    if (!m_queue)
    {
        OV_LOG_FAIL(L"Failed to create ALERT_QUEUE_CLASS object. ErrorCode: %x", E_OUTOFMEMORY);
        _uninitialize();
        return E_OUTOFMEMORY;
    }
    m_showingEvent.reset(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    if (!m_showingEvent)
    {
        const DWORD error = ::GetLastError();
        OV_LOG_FAIL(L"Could not create the Alert showing event. Error: %d", error);
        _uninitialize();
        return HRESULT_FROM_WIN32(error);
    }
    m_initialised = true;
    return S_OK;
}

void CAlarmdeskModule::_uninitialize()
{
    m_git.Reset();
    m_queue.reset();
    m_showingEvent.reset();
    m_initialised = false;
}

void CAlarmdeskModule::Shutdown()
{
    // The queue thread aborts the current and every queued alert through their callbacks; the module
    // thread keeps dispatching meanwhile, so a client calling in from its callback is served.
    if (m_queueThread)
    {
        Tessel::unique_handle cleaned(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        HANDLE signal = cleaned.get();
        if (cleaned && m_queueThread->Post(
                           [this, signal]
                           {
                               CleanupQueue();
                               ::SetEvent(signal);
                           }))
        {
            const DWORD wait = Wait(&signal, 1, kQueueStopBoundMs);
            if (wait != WAIT_OBJECT_0)
            {
                OV_LOG_FAIL(L"The alert queue thread did not clean up within %u ms (%u)", kQueueStopBoundMs,
                            wait);
            }
        }
        if (m_queueThread->Stop(kQueueStopBoundMs))
        {
            m_queueThread.reset();
        }
        else
        {
            // It keeps what it uses and ends on its own; the event it may still set goes with it.
            OV_LOG_FAIL(L"The alert queue thread did not end; it is left to end on its own");
            m_queueThread.release();
            cleaned.release();
        }
    }
    ReleaseBrowser();
    std::vector<std::shared_ptr<CallHelper>> helpers;
    {
        std::lock_guard<std::mutex> guard(m_helperLock);
        helpers.swap(m_idleHelpers);
    }
    for (const std::shared_ptr<CallHelper>& helper : helpers)
    {
        if (!helper->worker->Stop(kQueueStopBoundMs))
        {
            // Its call never returned: it keeps what it uses and ends on its own.
            helper->worker.release();
        }
    }
    // The automation queue callback belongs to the module thread and ends with it.
    m_queueCallback.Reset();
    // The multithreaded apartment stays for the life of the process. Releasing it while proxies of clients
    // live there (alerts still being released on their own threads) makes Wine disconnect them while it
    // holds its apartment lock, and a client in this very process (served by a thread that needs that lock
    // to find its apartment) then never answers: the stop, and every thread entering an apartment, hang.
    m_mtaUsage = nullptr;
    if (m_classRegistered)
    {
        m_server.RevokeClassObjects();
        m_classRegistered = false;
    }
    _uninitialize();
}

HRESULT CAlarmdeskModule::CheckQueueBounds(const std::wstring& pluginId) const
{
    std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
    if (m_queue->Count() >= m_maxQueued)
    {
        OV_LOG_FAIL(L"The queue holds %u alerts, its bound", static_cast<unsigned>(m_queue->Count()));
        return ALARMDESK_E_QUEUE_FULL;
    }
    if (m_queue->CountFor(pluginId) >= m_maxQueuedPerClient)
    {
        OV_LOG_FAIL(L"The queue holds %u alerts of %s, the bound of one client", m_maxQueuedPerClient,
                    pluginId.c_str());
        return ALARMDESK_E_QUEUE_FULL;
    }
    return S_OK;
}

void CAlarmdeskModule::OpenHopSection()
{
    const std::wstring name = L"Local\\Alarmdesk.HopTimes." + std::to_wstring(::GetCurrentProcessId());
    constexpr DWORD kBytes = sizeof(LONGLONG) * static_cast<DWORD>(Hop::Count);
    m_hopSection.reset(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBytes, name.c_str()));
    if (m_hopSection)
    {
        m_hops = static_cast<LONGLONG*>(::MapViewOfFile(m_hopSection.get(), FILE_MAP_WRITE, 0, 0, kBytes));
    }
    if (m_hops == nullptr)
    {
        OV_LOG(OV_LOG_WARNING, L"The hop times could not be recorded (%u)", ::GetLastError());
        m_hopSection.reset();
    }
}

void CAlarmdeskModule::RecordHop(Hop hop)
{
    if (m_hops != nullptr)
    {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        ::InterlockedExchange64(&m_hops[static_cast<size_t>(hop)], now.QuadPart);
    }
}

// The queue's bounds: the DWORDs "MaxQueuedAlerts" (all clients) and "MaxQueuedAlertsPerClient" (one
// plug-in id) of the provider key, each from 1 to 100000.
void CAlarmdeskModule::ReadQueueBounds()
{
    m_maxQueued = ReadBoundedValue(L"MaxQueuedAlerts", kDefaultMaxQueued, 1, 100000);
    m_maxQueuedPerClient =
        ReadBoundedValue(L"MaxQueuedAlertsPerClient", kDefaultMaxQueuedPerClient, 1, 100000);
}

// Dispatches the calling thread's waiting messages. A WM_QUIT is dropped: the module and queue threads end
// only through their own stop, never on a quit that any program can post to them.
void CAlarmdeskModule::DispatchWaiting()
{
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
    {
        if (message.message == WM_QUIT)
        {
            OV_LOG(OV_LOG_WARNING, L"A quit posted to a thread of the display server is dropped");
            continue;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

DWORD CAlarmdeskModule::Wait(const HANDLE* handles, DWORD count, DWORD timeoutMs)
{
    if (handles == nullptr || count < 1 || count > 63)
    {
        return 0xFFFFFFFF;
    }
    const ULONGLONG start = ::GetTickCount64();
    for (;;)
    {
        DWORD remaining = timeoutMs;
        if (timeoutMs != INFINITE)
        {
            const ULONGLONG spent = ::GetTickCount64() - start;
            remaining = spent >= timeoutMs ? 0 : static_cast<DWORD>(timeoutMs - spent);
        }
        const DWORD result = ::MsgWaitForMultipleObjects(count, handles, FALSE, remaining, kWakeMask);
        if (result != WAIT_OBJECT_0 + count)
        {
            if (result < WAIT_OBJECT_0 + count)
            {
                DispatchWaiting();
            }
            return result;
        }
        DispatchWaiting();
    }
}

// Module thread: the COM objects' side ----------------------------------------------------------------

void CAlarmdeskModule::CloseAlert(DWORD alertId)
{
    OV_LOG_TRACE(L"Enter CloseAlert()");
    if (!m_queue)
    {
        return;
    }
    AlertItemPtr queued;
    bool isCurrent = false;
    {
        // The current id and the queue are looked at in one locked step: an item the queue thread is
        // taking out is either still queued or already current here, never neither.
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        if (m_currentId != kNoAlert && alertId == m_currentId)
        {
            isCurrent = true;
        }
        else
        {
            queued = m_queue->Remove(alertId);
        }
    }
    if (isCurrent)
    {
        // Let a show step that is displaying this alert finish first, but never wait unbounded here.
        HANDLE showing = m_showingEvent.get();
        Wait(&showing, 1, kShowingWaitMs);
        if (!PostClose(alertId, kReasonAborted))
        {
            OV_LOG_FAIL(L"The close of the displayed alert %u could not be posted", alertId);
        }
    }
    else if (queued)
    {
        auto outcome = std::make_unique<PostedOutcome>();
        outcome->item = queued;
        if (!PostOwned(OVALERT_MGR_MSG_CLOSE_ALERT, alertId, kReasonAborted, std::move(outcome)))
        {
            OV_LOG_FAIL(L"The close of alert %u could not be posted; it is aborted here", alertId);
            AbortItem(queued);
        }
    }
    else
    {
        OV_LOG(OV_LOG_WARNING, L"There is no matched item to be closed");
    }
    OV_LOG_TRACE(L"Leave CloseAlert()");
}

void CAlarmdeskModule::SetQueueCallback(IDispatch* callback)
{
    if (callback != m_queueCallback.Get())
    {
        m_queueCallback = callback;
    }
}

std::vector<AlertItemPtr> CAlarmdeskModule::QueuedItems() const
{
    if (!m_queue)
    {
        return {};
    }
    return m_queue->Items();
}

DWORD CAlarmdeskModule::WaitForShowing()
{
    HANDLE showing = m_showingEvent.get();
    if (showing == nullptr)
    {
        return 0;
    }
    const DWORD wait = Wait(&showing, 1, kShowingWaitMs);
    if (wait == WAIT_OBJECT_0)
    {
        return 0;
    }
    OV_LOG_FAIL(L"The show step did not end within %u ms (%u)", kShowingWaitMs, wait);
    return ERROR_TIMEOUT;
}

DWORD CAlarmdeskModule::DisplayedItem(AlertItemPtr* item)
{
    item->reset();
    AlertItemPtr current = Current();
    if (current)
    {
        const DWORD status = WaitForShowing();
        if (status != 0)
        {
            return status;
        }
    }
    *item = std::move(current);
    return 0;
}

DWORD CAlarmdeskModule::RemoveForAutomation(DWORD alertId, bool useDefault, DWORD actionId)
{
    if (!m_queue)
    {
        OV_LOG(OV_LOG_WARNING, L"There is no matched item to be closed");
        return ERROR_INVALID_DATA;
    }
    AlertItemPtr queued;
    bool isCurrent = false;
    {
        // As for CloseAlert: the current id and the queue in one locked step.
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        if (m_currentId != kNoAlert && alertId == m_currentId)
        {
            isCurrent = true;
        }
        else
        {
            queued = m_queue->Remove(alertId);
        }
    }
    if (!isCurrent && !queued)
    {
        OV_LOG(OV_LOG_WARNING, L"There is no matched item to be closed");
        return ERROR_INVALID_DATA;
    }
    if (isCurrent)
    {
        const DWORD status = WaitForShowing();
        if (status != 0)
        {
            return status;
        }
    }
    if (useDefault)
    {
        if (isCurrent)
        {
            if (!PostClose(alertId, kReasonAborted))
            {
                OV_LOG_FAIL(L"The close of the displayed alert %u could not be posted", alertId);
            }
            return 0;
        }
        auto outcome = std::make_unique<PostedOutcome>();
        outcome->item = queued;
        if (!PostOwned(OVALERT_MGR_MSG_CLOSE_ALERT, alertId, kReasonAborted, std::move(outcome)))
        {
            OV_LOG_FAIL(L"The close of alert %u could not be posted; it is aborted here", alertId);
            AbortItem(queued);
        }
        return 0;
    }
    auto record = std::make_unique<PostedOutcome>();
    record->item = queued;
    record->actionId = actionId;
    if (!PostOwned(OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT, alertId, kReasonAction, std::move(record)))
    {
        OV_LOG_FAIL(L"The automation close of alert %u could not be posted", alertId);
        // An unlinked item is closed here, aborted, so that its client still hears of it once.
        AbortItem(queued);
    }
    return 0;
}

void CAlarmdeskModule::NotifyAlertQueued(const ALERT_MGR_ITEM& item)
{
    const Microsoft::WRL::ComPtr<IDispatch> callback = m_queueCallback;
    if (!callback)
    {
        return;
    }
    VARIANT values[kAlertValueCount];
    if (makeAlertVariants(&item, values) != 0)
    {
        OV_LOG_FAIL(L"The values of alert %u could not be built for AlertQueued", item.dwAlertID);
        return;
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"AlertQueued")};
    HRESULT hr = callback->GetIDsOfNames(IID_NULL, names, 1, 1024, &id);
    if (SUCCEEDED(hr))
    {
        // Positional arguments go last first.
        VARIANT reversed[kAlertValueCount];
        for (size_t i = 0; i < kAlertValueCount; ++i)
        {
            reversed[i] = values[kAlertValueCount - 1 - i];
        }
        DISPPARAMS params = {reversed, nullptr, static_cast<UINT>(kAlertValueCount), 0};
        hr = callback->Invoke(id, IID_NULL, 1024, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
    }
    if (FAILED(hr))
    {
        OV_LOG(OV_LOG_WARNING, L"AlertQueued for alert %u failed (%x)", item.dwAlertID,
               static_cast<unsigned>(hr));
    }
    for (VARIANT& value : values)
    {
        ::VariantClear(&value);
    }
}

void CAlarmdeskModule::ReadClientTexts(const AlertItemPtr& item, IOvAlertCallback* callback)
{
    // What the reading thread fills in; a client that answers late writes here, never into the item.
    struct Texts
    {
        std::optional<std::wstring> category;
        std::optional<std::wstring> description;
        std::optional<std::wstring> telemetry;
        HRESULT asked = E_FAIL;
    };
    auto texts = std::make_shared<Texts>();
    // Only a proxy has client security: an object without it lives in this very apartment (a caller in
    // this process, on the module thread), whose calls from any other thread would wait for this one.
    Microsoft::WRL::ComPtr<IClientSecurity> proxy;
    const bool remote = SUCCEEDED(
        callback->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(proxy.GetAddressOf())));
    const auto body = [texts, item, remote](IOvAlertCallback* client)
    {
        Microsoft::WRL::ComPtr<IOvAlertCallback2> second;
        texts->asked =
            client->QueryInterface(IID_IOvAlertCallback2, reinterpret_cast<void**>(second.GetAddressOf()));
        if (FAILED(texts->asked))
        {
            return S_OK;
        }
        if (remote)
        {
            // The call helper's proxy: the alert's callbacks go through this interface too.
            item->PreferClient(second);
        }
        auto read = [&](HRESULT (STDMETHODCALLTYPE IOvAlertCallback2::*get)(BSTR*),
                        const wchar_t* what) -> std::optional<std::wstring>
        {
            Tessel::unique_bstr text;
            const HRESULT got = (second.Get()->*get)(text.put());
            if (FAILED(got) || text.get() == nullptr || text.length() > kMaxAlertUnits)
            {
                OV_LOG_FAIL(L"Failed to duplicate %s", what);
                return std::nullopt;
            }
            return text.str();
        };
        texts->category = read(&IOvAlertCallback2::get_Category, L"category");
        texts->description = read(&IOvAlertCallback2::get_Description, L"description");
        texts->telemetry = read(&IOvAlertCallback2::get_Telemetry, L"telemetry");
        return S_OK;
    };
    HRESULT result = E_FAIL;
    DWORD status = 0;
    if (!remote)
    {
        result = body(callback);
    }
    else
    {
        status = CallClient(item, body, L"Alarmdesk client texts", &result);
    }
    if (status == ERROR_TIMEOUT)
    {
        OV_LOG_FAIL(L"The client %s did not give the texts of its alert within %u ms; the alert goes on "
                    L"without them",
                    item->pluginId.c_str(), m_callbackBoundMs);
        // This apartment's proxy of its callback outlives the call: its stub's release must not be the last
        // one, which would wait in this thread on a client that may never answer again.
        callback->AddRef();
        m_unansweringClients.push_back(callback);
        return;
    }
    if (status != 0 || FAILED(result) || FAILED(texts->asked))
    {
        const HRESULT why = status != 0 ? HRESULT_FROM_WIN32(status) : FAILED(result) ? result : texts->asked;
        OV_LOG_FAIL(L"Failed to get IOvAlertCallback2 interface. Error: %x", static_cast<unsigned>(why));
        return;
    }
    item->category = std::move(texts->category);
    item->description = std::move(texts->description);
    item->telemetry = std::move(texts->telemetry);
}

HRESULT CAlarmdeskModule::ShowAlert(const wchar_t* pluginId, tagOVVIREL_ALERT_INFO* info,
                                    IOvAlertCallback* callback, DWORD timeout, DWORD* alertId)
{
    OV_LOG_TRACE(L"Enter ShowAlert()");
    if (pluginId == nullptr || *pluginId == L'\0')
    {
        OV_LOG_FAIL(L"The plugin ID is NULL or empty");
        return E_INVALIDARG;
    }
    if (info == nullptr || alertId == nullptr)
    {
        OV_LOG_FAIL(L"The passed in arguments are invalid");
        return E_INVALIDARG;
    }
    *alertId = 0;
    if (!m_queue)
    {
        return E_UNEXPECTED;
    }
    if (m_hiddenWindowLost)
    {
        OV_LOG_FAIL(L"The hidden window is gone; the alert of %s is refused", pluginId);
        return ALARMDESK_E_NO_WINDOW;
    }
    if (m_displayStuck && m_windowDone && ::WaitForSingleObject(m_windowDone.get(), 0) != WAIT_OBJECT_0)
    {
        OV_LOG_FAIL(L"A popup's window thread does not end; the alert is refused");
        return ALARMDESK_E_DISPLAY_STUCK;
    }
    if (!AlertFitsBound(*info))
    {
        OV_LOG_FAIL(L"The alert's texts exceed %u units; it is refused",
                    static_cast<unsigned>(kMaxAlertUnits));
        return E_INVALIDARG;
    }
    auto item = std::make_shared<ALERT_MGR_ITEM>();
    item->dwTimeOut = timeout;
    AdminTest* admin = DefaultAdminTest();
    item->pAlertInfo = copyAlertInfo(info, admin);
    if (item->pAlertInfo == nullptr)
    {
        OV_LOG_FAIL(L"Failed to duplicate pAlertInfo");
        return E_OUTOFMEMORY;
    }
    item->pluginId = pluginId;
    // The bounds first: a refused alert costs no call into its client.
    const HRESULT bounded = CheckQueueBounds(item->pluginId);
    if (FAILED(bounded))
    {
        item->dwAlertID = nextAlertId();
        *alertId = item->dwAlertID;
        OV_LOG_FAIL(L"Alert %u is refused", item->dwAlertID);
        return bounded;
    }
    if (callback != nullptr)
    {
        // For the calls of the multithreaded apartment; see SetMarshalledClient.
        Microsoft::WRL::ComPtr<IStream> stream;
        HRESULT hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.GetAddressOf());
        if (SUCCEEDED(hr))
        {
            hr = ::CoMarshalInterface(stream.Get(), IID_IOvAlertCallback, callback, MSHCTX_INPROC, nullptr,
                                      MSHLFLAGS_NORMAL);
        }
        const LARGE_INTEGER origin = {};
        if (SUCCEEDED(hr))
        {
            hr = stream->Seek(origin, STREAM_SEEK_SET, nullptr);
        }
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"Failed to register callback interface. Error: %x", static_cast<unsigned>(hr));
            return hr;
        }
        item->SetMarshalledClient(stream);
        ReadClientTexts(item, callback);
    }
    // The id is taken before the duplicate test: a refused alert consumes one, and its caller sees it.
    item->dwAlertID = nextAlertId();
    *alertId = item->dwAlertID;
    HRESULT hr = S_OK;
    {
        std::lock_guard<std::recursive_mutex> guard(m_queue->Lock());
        if (m_hiddenWindowLost)
        {
            OV_LOG_FAIL(L"The hidden window is gone; alert %u is refused", item->dwAlertID);
            hr = ALARMDESK_E_NO_WINDOW;
        }
        else if (m_current && m_current->HasSameContent(*item))
        {
            OV_LOG_FAIL(L"An item with identical user-visible content is currently being displayed.");
            hr = E_INVALIDARG;
        }
        else if (FAILED(hr = CheckQueueBounds(item->pluginId)))
        {
            OV_LOG_FAIL(L"Alert %u is refused", item->dwAlertID);
        }
        else if (!m_queue->Insert(item))
        {
            OV_LOG_FAIL(L"An item with identical user-visible content already exists in the queue.");
            hr = E_INVALIDARG;
        }
    }
    if (SUCCEEDED(hr))
    {
        RequestShow();
        NotifyAlertQueued(*item);
    }
    OV_LOG_TRACE(L"Leave ShowAlert(). ErrorCode: %x", static_cast<unsigned>(hr));
    return hr;
}

} // namespace Alarmdesk
