// The display server as a module of the UI host: its alert items and priority queue, the module object
// with its module thread (class objects, COM calls) and queue thread (hidden window, display, callbacks),
// the hidden-window messages every outcome arrives as, and the popup it shows the current alert in.
#pragma once

#include "alertserver/AlarmdeskAutomation.h"
#include "alertcontract/AlertRecords.h"
#include "alertserver/AlertServer.h"
#include "alertserver/AlertTelemetry.h"
#include "alertserver/AlertWindow.h"
#include "alertserver/BrowserBinding.h"
#include "alertserver/MetroToastImp.h"
#include "alertcontract/OvAlertLib.h"
#include "core/ComServerModule.h"
#include "core/UniqueHandle.h"
#include "core/WorkerThread.h"
#include "uihost/OvSefContract.h"

#include <windows.h>
#include <objidl.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Alarmdesk
{

// Hidden-window messages. wParam carries the reason (1124) in its low 32 bits and, for every message,
// the id of the alert it belongs to in its high 32 bits: a message for an alert that is no longer the one
// it names is dropped, so an answer to one alert can never close the next. lParam carries no pointer and no
// value of its own: it is the token under which the server keeps what the message stands for (its outcome
// record, the queued item it closes, the link id), so a message that the server did not post itself, or
// posted once and already took, matches nothing and is dropped.
constexpr UINT OVALERT_MGR_MSG_CLOSE_ALERT = 1124;
constexpr UINT OVALERT_MGR_MSG_LINK_CLICKED = 1125;
constexpr UINT OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT = 1126;

// The hidden window's class, registered by the module and made by the queue thread.
constexpr const wchar_t* kHiddenWindowClass = L"90E4A62F-EDC2-458E-A6BC-1D7903E60926";
// How long the module thread waits for the queue thread's start, clean-up and end, each.
constexpr DWORD kQueueStopBoundMs = 20000;

constexpr DWORD kNoAlert = 0xFFFFFFFF;
// The queue's bounds when the provider key has none: alerts waiting in all, and waiting for one client
// (plug-in id). A refused alert gets ALARMDESK_E_QUEUE_FULL.
constexpr DWORD kDefaultMaxQueued = 256;
constexpr DWORD kDefaultMaxQueuedPerClient = 64;
constexpr HRESULT ALARMDESK_E_QUEUE_FULL = static_cast<HRESULT>(0x80040301);
// What a new alert gets once the hidden window is gone: no outcome could reach the server any more.
constexpr HRESULT ALARMDESK_E_NO_WINDOW = HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
// An alert refused because a popup's window thread no longer ends (stuck, for instance, in a COM call that
// cannot return): no popup can be shown until it does.
constexpr HRESULT ALARMDESK_E_DISPLAY_STUCK = static_cast<HRESULT>(0x80040302);
// The most UTF-16 units an alert may carry in all its texts together (what the alert client lets through
// to the bus), and the most each text a client gives beside it may hold.
constexpr size_t kMaxAlertUnits = 1u << 20;
constexpr DWORD kReasonAction = 0;
constexpr DWORD kReasonTimedOut = 1;
constexpr DWORD kReasonAborted = 2;

// Timers of the hidden window: the popup of the displayed alert must have become visible; an alert with a
// finite time-out is closed as timed out after it and a grace period, whatever its page does. Each acts
// only while armed and once its due time has come (a WM_TIMER can be posted by any program).
constexpr UINT_PTR kVisibleTimer = 1;
constexpr UINT_PTR kBackstopTimer = 2;

// The COM boundary of the server's exports and objects: an exception becomes an HRESULT.
template <typename Call> HRESULT ComBoundary(Call call)
{
    try
    {
        return call();
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    catch (...)
    {
        return E_UNEXPECTED;
    }
}

inline WPARAM MakeAlertWParam(DWORD alertId, DWORD low)
{
    return (static_cast<WPARAM>(alertId) << 32) | low;
}
inline DWORD AlertIdOf(WPARAM wParam)
{
    return static_cast<DWORD>(static_cast<unsigned long long>(wParam) >> 32);
}
inline DWORD LowOf(WPARAM wParam)
{
    return static_cast<DWORD>(wParam & 0xFFFFFFFFu);
}

// One queued or displayed alert: the server's deep copy of the record and what the client gave with it.
// Destroying it frees the copy and revokes the client's callback from the global interface table.
struct ALERT_MGR_ITEM
{
    ALERT_MGR_ITEM() = default;
    ~ALERT_MGR_ITEM();
    ALERT_MGR_ITEM(const ALERT_MGR_ITEM&) = delete;
    ALERT_MGR_ITEM& operator=(const ALERT_MGR_ITEM&) = delete;

    // Same user-visible content: title, default content, details and up to four action texts.
    bool HasSameContent(const ALERT_MGR_ITEM& other) const;

    tagOVVIREL_ALERT_INFO* pAlertInfo = nullptr;
    DWORD dwTimeOut = 0xFFFFFFFF;
    DWORD dwCookie = 0;
    DWORD dwAlertID = 0;
    std::wstring pluginId;
    std::optional<std::wstring> category;
    std::optional<std::wstring> description;
    std::optional<std::wstring> telemetry;
    Microsoft::WRL::ComPtr<IGlobalInterfaceTable> git; // set with the cookie
    std::atomic<bool> closed{false};                   // its one closed callback has been made

    // The client's callback object as a proxy of the multithreaded apartment, where every call into the
    // client is made: taken out once, by the first call (each time was a round trip into the client), from
    // what the module thread marshalled (or from the global interface table by the cookie), and released on
    // a thread of that apartment of its own.
    Microsoft::WRL::ComPtr<IOvAlertCallback> Client();
    void KeepClient(const Microsoft::WRL::ComPtr<IOvAlertCallback>& client);
    // On a thread of the client proxy's apartment: later calls go through the client's second interface,
    // whose connection its texts have opened already (under Wine each interface of a proxy has a connection
    // of its own, and opening one costs a pipe, a thread in the client and a round trip).
    void PreferClient(const Microsoft::WRL::ComPtr<IOvAlertCallback2>& client);
    // The module thread's marshalling of the client's callback. A normal marshalling of a proxy hands on
    // references the proxy holds, so it makes no call into the client, where a registration in the global
    // interface table (a table-strong marshalling) asks the client for a reference of its own.
    void SetMarshalledClient(const Microsoft::WRL::ComPtr<IStream>& stream);
    // Whether the client gave a callback object.
    bool HasClient() const { return m_hasClient || dwCookie != 0; }
    // Client(), taken out first when not yet (on a thread of the multithreaded apartment).
    HRESULT TakeClient(Microsoft::WRL::ComPtr<IOvAlertCallback>* client);

private:
    std::mutex m_clientLock;
    Microsoft::WRL::ComPtr<IOvAlertCallback> m_client;
    Microsoft::WRL::ComPtr<IStream> m_marshalled; // until taken out
    std::atomic<bool> m_hasClient{false};
};

using AlertItemPtr = std::shared_ptr<ALERT_MGR_ITEM>;

// One call into a client on a thread of its own (AlarmdeskQueue.cpp).
struct ClientCall;

// What an automation removal posts with OVALERT_MGR_MSG_AUTOMATION_CLOSE_ALERT: the unlinked queued item
// (null for the displayed alert) and the action to report.
struct ALERT_MGR_AUTOMATION_CLOSE_ITEM
{
    AlertItemPtr item;
    DWORD actionId = 0;
};

// What one private message of the hidden window stands for, kept by the server until the window takes it:
// a close's record (reason 0) or the queued item it closes, an automation close, or a link id.
struct PostedOutcome
{
    unique_callback_record record;
    AlertItemPtr item;
    DWORD actionId = 0;
    DWORD linkId = 0;
};

// Alerts waiting for display, front first: ascending priority, arrival order within one priority.
class ALERT_QUEUE_CLASS
{
public:
    // False for a null item or one whose content duplicates a queued one.
    bool Insert(const AlertItemPtr& item);
    AlertItemPtr PopFront();
    size_t Count() const;
    // Unlinks the first item with `alertId`; null when none.
    AlertItemPtr Remove(DWORD alertId);
    std::vector<AlertItemPtr> Clear();
    std::vector<DWORD> Ids() const;
    std::vector<AlertItemPtr> Items() const;
    // Whether any queued item has the same content as `item` (queued item on the left).
    bool HasDuplicateOf(const ALERT_MGR_ITEM& item) const;
    // How many queued items came with `pluginId`.
    size_t CountFor(const std::wstring& pluginId) const;
    std::recursive_mutex& Lock() const { return m_lock; }

private:
    mutable std::recursive_mutex m_lock;
    std::list<AlertItemPtr> m_items;
};

// The module's start-up steps that fail only when Windows refuses them: registering the hidden window's
// class, starting the module and queue threads, registering the class objects. The default does them;
// tests hand in a double to see each failure handled and logged.
class ModuleStartup
{
public:
    enum class Thread
    {
        Module,
        Queue
    };
    virtual ~ModuleStartup() = default;
    virtual ATOM RegisterWindowClass(const WNDCLASSEXW& windowClass)
    {
        return ::RegisterClassExW(&windowClass);
    }
    virtual bool StartThread(Thread, Tessel::WorkerThread& thread) { return thread.Start(); }
    // The queue thread's hidden window, a message-only window: nothing outside the process lists it.
    virtual HWND CreateHiddenWindow(const wchar_t* windowClass, HINSTANCE instance)
    {
        return ::CreateWindowExW(0, windowClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, HWND_MESSAGE, nullptr, instance, nullptr);
    }
    virtual HRESULT RegisterClassObjects(Tessel::ComServerModule& server,
                                         const Tessel::ComServerModule::ClassEntry* entries, size_t count)
    {
        return server.RegisterClassObjects(entries, count);
    }
};

class CAlarmdeskModule final : public OVSEFModuleDefaults, public AlertServer
{
public:
    CAlarmdeskModule();
    ~CAlarmdeskModule();

    static CAlarmdeskModule& Instance();

    // Module slots.
    HRESULT STDMETHODCALLTYPE moduleInitialize(HINSTANCE instance, OVSEFApi* api) override;
    HRESULT STDMETHODCALLTYPE moduleRun(HINSTANCE instance, OVSEFApi* api) override;
    HRESULT STDMETHODCALLTYPE moduleStop(HINSTANCE instance) override;
    HRESULT STDMETHODCALLTYPE moduleBroadcastClear() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleBroadcastSet() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleQueryObject(void**) override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleSecondInstance(HINSTANCE, OVSEFApi*) override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleHandleEvent(HANDLE, void*, DWORD) override { return 0; }
    DWORD STDMETHODCALLTYPE moduleShouldLoad() override { return 1; }

    static const CLSID* getClassIds();

    // The start-up steps; null restores the default.
    void SetStartup(std::shared_ptr<ModuleStartup> startup)
    {
        m_startup = startup ? std::move(startup) : std::make_shared<ModuleStartup>();
    }

    // What the popup asks of the desktop; the default calls Windows.
    void SetDisplayEnvironment(std::shared_ptr<DisplayEnvironment> environment)
    {
        m_environment = std::move(environment);
    }

    // Module thread: the COM objects' side.
    HRESULT ShowAlert(const wchar_t* pluginId, tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback,
                      DWORD timeout, DWORD* alertId) override;
    void CloseAlert(DWORD alertId) override;
    DWORD nextAlertId() { return ++m_lastAlertId; }

    // Posts `message` to the hidden window; false (nothing posted) while there is none. The private messages
    // (1124 to 1126) go through PostOwned: a close names no record in lParam (0), a link its link id; an
    // lParam that would have to be trusted as a pointer is refused.
    bool PostToHiddenWindow(UINT message, WPARAM wParam, LPARAM lParam);
    // The one post of a private message: `outcome` is kept under a fresh token that the message carries,
    // and is the window's once it takes the message; when the post fails it is freed here (false).
    bool PostOwned(UINT message, DWORD alertId, DWORD low, std::unique_ptr<PostedOutcome> outcome);
    // A close of `alertId` with `reason`; reason 0 carries the page's record.
    bool PostClose(DWORD alertId, DWORD reason, unique_callback_record record = nullptr) override;
    bool PostLink(DWORD alertId, DWORD linkId) override;
    // Waits for any of `handles` while dispatching this thread's messages (a WM_QUIT among them is dropped,
    // logged); 0xFFFFFFFF for bad arguments.
    static DWORD Wait(const HANDLE* handles, DWORD count, DWORD timeoutMs);
    // The hidden window; null before the queue thread made it and after it is gone.
    HWND HiddenWindow();
    // Has the queue thread look whether the hidden window is gone without the server's clean-up.
    void WatchHiddenWindow();

    // Where the time of the last answer went, for benchmarks: when the provider key's DWORD
    // "RecordHopTimes" is 1 at start, the server writes the performance-counter value of each hop of an
    // answer into the section "Local\\Alarmdesk.HopTimes.<process id>" (four 64-bit values in this order).
    enum class Hop
    {
        Answer, // the page's answer is posted (popup's window thread)
        Queue,  // it arrives on the queue thread
        Helper, // the call helper thread takes the client's callback
        Client, // the call into the client starts
        Count
    };
    void RecordHop(Hop hop);

    // Builds a close or link record: 0, 87 or 14.
    static DWORD FillCallbackInfo(const ALERT_MGR_ITEM* item, OVVIREL_CALLBACK_TYPE type, DWORD reason,
                                  DWORD actionId, tagOVVIREL_CALLBACK** out);
    static void FreeCallbackInfo(tagOVVIREL_CALLBACK* record);
    // A close record of `reason` with `actionId` and no options; null when memory runs out.
    static tagOVVIREL_CALLBACK* NewCloseRecord(DWORD reason, DWORD actionId);

    // Automation (module thread). The queue callback: "AlertQueued" is called on it for each new alert.
    void SetQueueCallback(IDispatch* callback) override;
    IDispatch* QueueCallback() const { return m_queueCallback.Get(); }
    // The queued items, front first (a snapshot under the queue lock).
    std::vector<AlertItemPtr> QueuedItems() const override;
    // The displayed item (null when none) once no show step is running: 0, or 1460 when the show step did
    // not end within its bound.
    DWORD DisplayedItem(AlertItemPtr* item) override;
    // Closes a queued or the displayed alert as aborted (`useDefault`) or with `actionId`: 0, 13 no such
    // alert, 14 no memory, 1460 the show step did not end in time (nothing posted).
    DWORD RemoveForAutomation(DWORD alertId, bool useDefault, DWORD actionId) override;
    AutomationCallerCheck& CallerCheck() override { return *m_callerCheck; }
    void SetCallerCheck(std::shared_ptr<AutomationCallerCheck> check)
    {
        m_callerCheck = check ? std::move(check) : std::make_shared<AutomationCallerCheck>();
    }

    // Server lock count (objects and strong connections).
    Tessel::ComServerModule& Server() override { return m_server; }
    DWORD CurrentId() const override;
    AlertItemPtr CurrentItem() const override { return Current(); }
    std::wstring CurrentPluginId() const;

    // Page objects and the page's address translation (window and queue threads).
    // The page's objects: 1 the alert page object, 2 the platform object (elevated helpers only for a
    // trusted page).
    HRESULT GetDispatch(DWORD type, IDispatch** out, bool trustedPage);
    LONG ResizeAlertWindow(const VARIANT& width, const VARIANT& height, const VARIANT& unused) override;
    bool PreTranslateAlertMessage(MSG* message);
    int ProcessCobrandedResource(const wchar_t* source, wchar_t* buffer, DWORD size) override;
    DWORD ProcessTokenLogoExtension(const wchar_t* token, const wchar_t* source, wchar_t* buffer,
                                    DWORD size) override;
    // The popup of the displayed alert; null when none.
    Microsoft::WRL::ComPtr<CShellMainWnd> ShellWindow();
    size_t QueuedCount() const { return m_queue ? m_queue->Count() : 0; }
    IGlobalInterfaceTable* Git() const override { return m_git.Get(); }
    DWORD CallbackBoundMs() const { return m_callbackBoundMs; }
    HINSTANCE Module() const { return m_instance; }
    // The alert telemetry state: the popup's window thread sends "shown" through it.
    CAlertTelemetry& Telemetry() { return m_telemetry; }
    // The toast builder: the show step offers it the alert when the plug-in asks for a toast.
    MetroToastImp& Toast() { return m_toast; }

private:
    static LRESULT CALLBACK HiddenWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static void DispatchWaiting();

    // Module thread.
    void PreMessageLoop();
    void Shutdown();
    HRESULT _initialize();
    void _uninitialize();
    void KeepInterfacesRegistered();
    HRESULT RegisterClassObjects();
    bool InitOvBrowser();
    void ReleaseBrowser();

    // Queue thread.
    bool QueueThreadStart();
    void ShowItem();
    void CleanupQueue();
    // Frees what a close found pending at clean-up carries, aborting the queued alert it holds.
    void DropPendingPosts();
    // Takes every outcome still posted; the items they hold, to be aborted.
    std::vector<AlertItemPtr> TakePendingPosts();
    // Starts the one aborted callback of `item` (unless it was closed already) and adds it to `calls`.
    void StartAbort(const AlertItemPtr& item, std::vector<std::shared_ptr<ClientCall>>* calls);
    // Waits for every call in `calls` until `deadline` (GetTickCount64), logging each that is late.
    void WaitForClientCalls(const std::vector<std::shared_ptr<ClientCall>>& calls, ULONGLONG deadline,
                            const wchar_t* what);
    // What the server itself posted as (message, wParam) under the token lParam, taken out; null (logged)
    // for a message it did not post or already took.
    std::unique_ptr<PostedOutcome> TakePosted(UINT message, WPARAM wParam, LPARAM lParam);
    // Reads the texts a client gives beside its alert (IOvAlertCallback2) inside its ShowAlert call, on a
    // thread of its own and bounded like a callback; each text is bounded in length. The module thread
    // waits without dispatching: a close dispatched in the middle of ShowAlert would wait on a client
    // that is itself inside this call, and a nested ShowAlert would hold the one beneath it.
    void ReadClientTexts(const AlertItemPtr& item, IOvAlertCallback* callback);
    // Runs `body` with the client's callback object of `item` on a thread of its own and waits at most
    // the callback bound: 0 with the call's HRESULT in *result, ERROR_TIMEOUT, or why it could not start.
    DWORD CallClient(const AlertItemPtr& item, std::function<HRESULT(IOvAlertCallback*)> body,
                     const wchar_t* threadName, HRESULT* result, bool answer = false);
    // Starts such a call without waiting; null when it could not start.
    std::shared_ptr<ClientCall> StartClientCall(const AlertItemPtr& item,
                                                std::function<HRESULT(IOvAlertCallback*)> body,
                                                const wchar_t* threadName, bool answer = false);
    void OpenHopSection();
    void ReadQueueBounds();
    // S_OK while the queue takes one more alert of `pluginId`, else ALARMDESK_E_QUEUE_FULL (logged).
    HRESULT CheckQueueBounds(const std::wstring& pluginId) const;
    void HandleClose(WPARAM wParam, LPARAM lParam);
    void HandleLink(WPARAM wParam, LPARAM lParam);
    void HandleAutomationClose(WPARAM wParam, LPARAM lParam);
    void NotifyAlertQueued(const ALERT_MGR_ITEM& item);
    DWORD WaitForShowing();
    void CloseItem(DWORD reason, const AlertItemPtr& item, const tagOVVIREL_CALLBACK* record);
    DWORD Callback(OVVIREL_CALLBACK_TYPE type, DWORD value, const AlertItemPtr& item,
                   const tagOVVIREL_CALLBACK* record);
    void AbortItem(const AlertItemPtr& item);
    AlertItemPtr Current() const;
    void RequestShow();
    void GetOEMPath();
    DWORD _ShowAlertWindow(WORD width, bool centred, const wchar_t* typeId);
    DWORD _InternalShowAlertWindow(WORD width, bool centred, const wchar_t* typeId);
    DWORD _CloseAlertWindow();
    DWORD _InternalCloseAlertWindow();
    DWORD CloseAlertWindowLocked();
    // The close of the popup in two steps, so that its client is called back while it goes: asks it to
    // close (false when there is none open), then waits for its thread to end.
    bool AskAlertWindowToClose();
    void AwaitAlertWindowClosed();
    // Under the popup lock: posts the close the popup's own window accepts (ERROR_INVALID_HANDLE when
    // there is no window), and waits a bounded time for its thread, which is told to end if it stays.
    DWORD PostCloseLocked();
    void AwaitWindowThreadLocked();
    void WaitForWindowThread(DWORD ms);
    // Tells a window thread that brought no popup of its own to end, without waiting for it.
    void AbandonWindowThread();
    // Whether a window thread that did not end when told to still runs; one that has ended meanwhile is
    // reaped and the display serves again.
    bool DisplayStillStuck();
    void ShowToastIfAsked(const ALERT_MGR_ITEM& item);
    void ArmPopupTimers(const ALERT_MGR_ITEM& item);
    void DisarmPopupTimers();
    void HandleTimer(UINT_PTR id);
    // A hidden window gone without the server's clean-up: ends the shown and the queued alerts once each
    // and makes ShowAlert refuse new ones.
    void EndIfHiddenWindowLost();

    // Window thread.
    HRESULT _RunAlertWnd(const std::wstring& typeId, DWORD alertId);
    std::wstring ChoosePageAddress(const std::wstring& typeId, bool* trusted);

    HINSTANCE m_instance = nullptr;
    DWORD m_lastAlertId = 0;
    Tessel::ComServerModule m_server;
    Microsoft::WRL::ComPtr<IGlobalInterfaceTable> m_git;
    std::unique_ptr<ALERT_QUEUE_CLASS> m_queue;
    Tessel::unique_handle m_showingEvent;
    bool m_initialised = false;
    bool m_classRegistered = false;

    // The current item and its id: replaced by the queue thread under the queue's lock, so a close that
    // tests the id and unlinks from the queue in one locked step can never miss an item in between.
    AlertItemPtr m_current;
    DWORD m_currentId = kNoAlert;

    // The browser-control library (module thread) and the popup (window thread).
    BrowserLibrary m_browser;
    std::shared_ptr<DisplayEnvironment> m_environment;
    // The window lock: starting and ending a window thread. Recursive: a close that arrives while this thread
    // waits for a popup to come up is handled inside that wait.
    std::recursive_mutex m_popupLock;
    std::mutex m_shellLock; // guards the shell window pointer, never held while calling it
    Microsoft::WRL::ComPtr<CShellMainWnd> m_shellWindow;
    // The popup's window thread: one task runs the popup and its message loop and then sets
    // m_windowDone; the thread is reaped once that is set.
    std::unique_ptr<Tessel::WorkerThread> m_windowThread;
    DWORD m_windowThreadId = 0;
    Tessel::unique_handle m_windowDone;
    Tessel::unique_handle m_alertWindowEvent;
    bool m_alertOpen = false;
    WORD m_popupWidth = 0;
    bool m_centred = false;
    mutable std::mutex m_pluginLock;
    std::wstring m_currentPluginId;
    std::wstring m_oemResourcePath;
    std::wstring m_cssResourcePath;
    DWORD m_timedAlertId = kNoAlert;
    // Queue thread: when each popup timer is due (GetTickCount64); 0 while not armed.
    ULONGLONG m_visibleDue = 0;
    ULONGLONG m_backstopDue = 0;
    std::atomic<bool> m_hiddenWindowLost{false};
    DWORD m_visibleBoundMs = 20000;
    DWORD m_timeoutGraceMs = 10000;
    std::unique_ptr<Tessel::WorkerThread> m_moduleThread;
    std::unique_ptr<Tessel::WorkerThread> m_queueThread;
    HWND m_hiddenWindow = nullptr;
    std::mutex m_windowLock;
    DWORD m_callbackBoundMs = 30000;
    DWORD m_maxQueued = kDefaultMaxQueued;
    DWORD m_maxQueuedPerClient = kDefaultMaxQueuedPerClient;
    // Whether the server asked the running popup to close: a popup that goes away otherwise ends its alert.
    std::atomic<bool> m_popupCloseAsked{false};
    // A window thread did not end when told to: until it does, held alerts are aborted and new ones refused.
    std::atomic<bool> m_displayStuck{false};
    DWORD m_shownAlertId = kNoAlert; // queue thread: the alert the popup being opened shows
    // The outcomes posted to the hidden window and not yet taken, by token.
    struct Posted
    {
        UINT message;
        WPARAM wParam;
        std::unique_ptr<PostedOutcome> outcome;
    };
    std::mutex m_postedLock;
    std::map<ULONGLONG, Posted> m_posted;
    CO_MTA_USAGE_COOKIE m_mtaUsage = nullptr;
    // Callback objects (proxies in the module thread's apartment) of clients that did not answer a call
    // within the bound, one reference each, deliberately never released: such a client's apartment may
    // answer nothing any more, and the last release of a proxy calls into it to drop its references, which
    // would hold the module thread, and every client's call dispatched while it waits, without bound.
    std::vector<IOvAlertCallback*> m_unansweringClients;
    // Threads that make the calls into clients, kept while idle; one whose call never returns is left to it.
    struct CallHelper
    {
        std::unique_ptr<Tessel::WorkerThread> worker;
    };
    std::mutex m_helperLock;
    std::vector<std::shared_ptr<CallHelper>> m_idleHelpers;
    // The hop times' section and its view (mapped for the life of the process); null unless asked for.
    Tessel::unique_handle m_hopSection;
    LONGLONG* m_hops = nullptr;
    CAlertTelemetry m_telemetry;
    ServerToastSink m_toastSink{*this};
    MetroToastImp m_toast{nullptr, &m_toastSink};
    Microsoft::WRL::ComPtr<IDispatch> m_queueCallback; // module thread only
    std::shared_ptr<AutomationCallerCheck> m_callerCheck = std::make_shared<AutomationCallerCheck>();
    std::shared_ptr<ModuleStartup> m_startup = std::make_shared<ModuleStartup>();
};

} // namespace Alarmdesk
