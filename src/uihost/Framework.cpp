// Start-up, teardown and relaunch of the UI host framework, its process-wide state, the host callbacks,
// the API object and the module object.
#include "uihost/Framework.h"

#include "uihost/ComSecurity.h"
#include "uihost/FrameworkSeams.h"

#include "core/WinOSVersion.h"

#include "Logging/LogFacade.h"

#include <evntprov.h>
#include <evntrace.h>
#include <shellapi.h>

#include <cstdlib>

namespace OvSef
{

// Takes the UI host from its command line to its exit along one path, OVSEFPluginWinMain: gate the
// start, load the modules, initialise and run them, pump messages, then stop them in reverse.
// Process-wide objects sit behind accessors that build them on first use, and start-up code,
// callback table and API object share them. Modules call back through that table or that object,
// which mostly end in the same s_ functions. A callback that wants the process to end only records
// its wish and posts WM_CLOSE to the main window; teardown and a relaunch follow after the message
// loop has returned.
FrameworkState& State()
{
    static FrameworkState state;
    return state;
}

ModuleRegistry& Registry()
{
    static ModuleRegistry registry;
    return registry;
}

namespace
{
// Held through a pointer and not as a plain static, so that Teardown can destroy the manager at a
// chosen moment, while the registry it was built on still exists.
std::unique_ptr<OvEventManager>& ManagerSlot()
{
    static std::unique_ptr<OvEventManager> manager;
    return manager;
}
} // namespace

// Builds the manager when the slot is empty. A call made after DeleteEventManager would therefore
// build a new one, so nothing may use events once Teardown has passed that step.
OvEventManager& EventManager()
{
    auto& slot = ManagerSlot();
    if (!slot)
    {
        slot = std::make_unique<OvEventManager>(Registry());
    }
    return *slot;
}

void DeleteEventManager()
{
    ManagerSlot().reset();
}

// ---- module object -------------------------------------------------------------------------------------

OvSefModule::OvSefModule()
    : m_mainThread(::GetCurrentThreadId()), m_server(Tessel::ComServerModule::QuitThread(m_mainThread))
{
    ::InitializeCriticalSection(&m_gitLock);
}

// Frees the lock alone. The cached table pointer is dropped by Release(), which enters this lock
// and so must have run before.
OvSefModule::~OvSefModule()
{
    ::DeleteCriticalSection(&m_gitLock);
}

// Hands out the process's Global Interface Table, created on the first call and cached in m_git
// under the lock. The caller gets a reference of its own and must release it. A failed creation
// leaves m_git null, so the next call tries again; *out is null on such a failure.
HRESULT OvSefModule::GetGITPtr(IGlobalInterfaceTable** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    ::EnterCriticalSection(&m_gitLock);
    HRESULT hr = S_OK;
    if (m_git == nullptr)
    {
        hr = ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&m_git));
    }
    if (SUCCEEDED(hr))
    {
        // This reference is the caller's; the one from CoCreateInstance stays with the cache until
        // Release().
        m_git->AddRef();
        *out = m_git;
    }
    ::LeaveCriticalSection(&m_gitLock);
    return hr;
}

// Drops only the cached reference. Pointers already handed out keep their own, and a later
// GetGITPtr would create the table again.
void OvSefModule::Release()
{
    ::EnterCriticalSection(&m_gitLock);
    if (m_git != nullptr)
    {
        m_git->Release();
        m_git = nullptr;
    }
    ::LeaveCriticalSection(&m_gitLock);
}

OvSefModule& Module()
{
    // Made when the library loads (DllMain touches it), so the loading thread is the main thread.
    static OvSefModule module;
    return module;
}

// ---- host callbacks and API object ---------------------------------------------------------------------

namespace
{

HRESULT STDMETHODCALLTYPE s_RegisterModule(const wchar_t* name, int order, OVSEFModuleEntryPoints* module,
                                           void*)
{
    return Registry().Register(name, order, module);
}

HRESULT STDMETHODCALLTYPE s_LockModules()
{
    COvLockHolder hold(Registry().Lock());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE s_QueryModule(const wchar_t* name, void** out)
{
    return Registry().QueryModule(name, out);
}

HRESULT STDMETHODCALLTYPE s_RequestExit()
{
    ::PostMessageW(State().window, WM_CLOSE, 0, 0);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE s_BroadcastModules(int flag)
{
    Registry().Broadcast(flag);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE s_SetMainModule(OVSEFModuleEntryPoints* module)
{
    Registry().SetMainModule(module);
    return S_OK;
}

// Answers 0 as soon as one subkey other than TLX and KWB holds a UIDll value, otherwise 1, also
// when the parent key is missing. With subkeys ABC (no UIDll), TLX and XYZ (UIDll present), index
// 0 fails the value test, index 1 is skipped and index 2 returns 0.
int ComputeHasNoOtherAppUI()
{
    Tessel::unique_hkey info;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX\\Settings\\ApplicationInfo", 0, KEY_READ,
                        info.put()) != ERROR_SUCCESS)
    {
        return 1;
    }
    for (DWORD index = 0;; ++index)
    {
        wchar_t name[260] = {};
        // Reset on each turn, because RegEnumKeyExW overwrites it with the length of the name it
        // found.
        DWORD chars = ARRAYSIZE(name);
        if (::RegEnumKeyExW(info.get(), index, name, &chars, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
        {
            return 1;
        }
        if (_wcsicmp(name, L"TLX") == 0 || _wcsicmp(name, L"KWB") == 0)
        {
            continue;
        }
        Tessel::unique_hkey application;
        // With no type, data or size buffer the query only tests that the value exists; its
        // content plays no part.
        if (::RegOpenKeyExW(info.get(), name, 0, KEY_READ, application.put()) == ERROR_SUCCESS &&
            ::RegQueryValueExW(application.get(), L"UIDll", nullptr, nullptr, nullptr, nullptr) ==
                ERROR_SUCCESS)
        {
            return 0;
        }
    }
}

int STDMETHODCALLTYPE s_HasNoOtherAppUI()
{
    // Worked out once per process: a change to the registry after the first call is not seen until
    // the host starts again.
    static const int answer = ComputeHasNoOtherAppUI();
    return answer;
}

HWND STDMETHODCALLTYPE s_GetMainWindow()
{
    return State().window;
}

int STDMETHODCALLTYPE s_GetShowCmd()
{
    return State().showCommand;
}

HANDLE STDMETHODCALLTYPE s_AddEvent(const wchar_t* moduleName, HANDLE handle, void* context)
{
    return EventManager().addEvent(moduleName, handle, context);
}

DWORD STDMETHODCALLTYPE s_RemoveEvent(HANDLE handle)
{
    return EventManager().removeEvent(handle);
}

int STDMETHODCALLTYPE s_RequestRestart(int mode)
{
    FrameworkState& state = State();
    // Both fields are written before WM_CLOSE is posted, because OVSEFPluginWinMain reads them
    // once the message loop has ended.
    state.relaunchMode = mode;
    state.relaunchRequested = 1;
    ::PostMessageW(state.window, WM_CLOSE, 0, 0);
    return 0;
}

int STDMETHODCALLTYPE s_IsSimpleMode()
{
    return State().switches.simpleMode ? 1 : 0;
}

// Gives modules the host functions as a COM-style interface. It holds no state of its own and
// forwards to the functions behind the callback table, so both routes act on the same registry and
// event manager.
class SefApi final : public OVSEFApi
{
public:
    // The one instance is a static inside Api(), so there is nothing to free and the object stays
    // usable.
    void* STDMETHODCALLTYPE apiDestroy(unsigned int) override { return this; }
    HRESULT STDMETHODCALLTYPE RegisterModule(const wchar_t* name, int order,
                                             OVSEFModuleEntryPoints* module) override
    {
        return s_RegisterModule(name, order, module, nullptr);
    }
    HRESULT STDMETHODCALLTYPE Lock() override { return s_LockModules(); }
    HRESULT STDMETHODCALLTYPE Unlock() override { return s_LockModules(); }
    HRESULT STDMETHODCALLTYPE QueryModule(const wchar_t* name, void** out) override
    {
        return s_QueryModule(name, out);
    }
    HRESULT STDMETHODCALLTYPE RequestExit() override { return s_RequestExit(); }
    HWND STDMETHODCALLTYPE GetMainWindow() override { return s_GetMainWindow(); }
    int STDMETHODCALLTYPE GetShowCmd() override { return s_GetShowCmd(); }
    DWORD STDMETHODCALLTYPE getSecondCmdLine(wchar_t* buffer, DWORD chars) override
    {
        return ReadSecondCmdLine(buffer, chars);
    }
    HANDLE STDMETHODCALLTYPE addEvent(const wchar_t* moduleName, HANDLE handle, void* context) override
    {
        return s_AddEvent(moduleName, handle, context);
    }
    DWORD STDMETHODCALLTYPE removeEvent(HANDLE handle) override { return s_RemoveEvent(handle); }
};

} // namespace

OVSEFApi* Api()
{
    static SefApi api;
    return &api;
}

OVSEFHostCallbacks* HostCallbacks()
{
    // Filled by position, so the order must match the fields of OVSEFHostCallbacks. Several
    // entries share a signature, such as s_GetShowCmd and s_IsSimpleMode, and swapping those would
    // still compile. s_LockModules fills two neighbouring slots.
    static OVSEFHostCallbacks table = {
        s_RegisterModule,   s_LockModules,   s_LockModules,     s_QueryModule,   s_RequestExit,
        s_BroadcastModules, s_SetMainModule, s_HasNoOtherAppUI, s_GetMainWindow, s_GetShowCmd,
        s_AddEvent,         s_RemoveEvent,   s_RequestRestart,  s_IsSimpleMode};
    return &table;
}

// ---- trace events around start-up ----------------------------------------------------------------------

namespace
{

// {DB0DDF6C-DCF7-4DAA-A8ED-BA23C7A341C8}
const GUID kTraceProvider = {0xdb0ddf6c, 0xdcf7, 0x4daa, {0xa8, 0xed, 0xba, 0x23, 0xc7, 0xa3, 0x41, 0xc8}};

struct Trace
{
    REGHANDLE handle = 0;
    // Atomic because ETW calls TraceEnable on a thread of its choosing while TraceWrite reads the
    // flag.
    std::atomic<bool> enabled{false};
};

Trace& TraceState()
{
    static Trace trace;
    return trace;
}

void NTAPI TraceEnable(LPCGUID, ULONG control, UCHAR level, ULONGLONG, ULONGLONG, PEVENT_FILTER_DESCRIPTOR,
                       PVOID)
{
    // Both events are level 4 with no keyword: a session selects them by level alone.
    TraceState().enabled = control == EVENT_CONTROL_CODE_ENABLE_PROVIDER && (level == 0 || level >= 4);
}

void TraceRegister()
{
    ::EventRegister(&kTraceProvider, TraceEnable, nullptr, &TraceState().handle);
}

void TraceWrite(USHORT id, UCHAR opcode)
{
    Trace& trace = TraceState();
    // A zero handle means that registration failed or has been undone, so start-up can call this
    // without checking TraceRegister.
    if (trace.handle == 0 || !trace.enabled)
    {
        return;
    }
    EVENT_DESCRIPTOR descriptor = {};
    descriptor.Id = id;
    descriptor.Level = 4;
    descriptor.Opcode = opcode;
    descriptor.Task = 1;
    ::EventWrite(trace.handle, &descriptor, 0, nullptr);
}

void TraceUnregister()
{
    Trace& trace = TraceState();
    if (trace.handle != 0)
    {
        ::EventUnregister(trace.handle);
        trace.handle = 0;
    }
}

void s_InvalidParameterHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t)
{
    ::OutputDebugStringW(L"Ov invalid parameter handler\n");
}

// Modules that were initialised, in the order they were, for stopping them on an early exit.
struct Started
{
    // A module is added only after its moduleInitialize succeeded, so one that failed is not
    // stopped.
    std::vector<OVSEFModuleEntryPoints*> modules;
    void StopAll(HINSTANCE instance)
    {
        // Backwards, so that a module is stopped before those initialised ahead of it, on which it
        // may rely.
        for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        {
            (*it)->moduleStop(instance);
        }
        modules.clear();
    }
};

// Common end of a start that does not reach the message loop. It gives back the tray icon, the
// instance mutex and the trace registration but stops no modules: the caller must have done that
// first. Its 0 sets such a start apart from a full run, which returns 1.
int EarlyExit(const wchar_t* why)
{
    FrameworkState& state = State();
    OV_LOG_FAIL(L"start-up stopped: %s", why);
    if (state.trayShown)
    {
        HideTrayIcon();
    }
    state.instanceMutex.reset();
    TraceUnregister();
    return 0;
}

void Teardown(HINSTANCE instance)
{
    OV_LOG_FAIL(L"Entering s_Teardown");
    // A copy, so a module that changes the registry while it stops cannot upset the iterators.
    const std::vector<ModuleRecord> list = Registry().RunList();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
    {
        if (it->module != nullptr)
        {
            it->module->moduleStop(instance);
        }
    }
    // The main module is stopped after the whole run list, so it is still there while the others
    // shut down.
    if (OVSEFModuleEntryPoints* main = Registry().MainModule())
    {
        main->moduleStop(instance);
    }
    // Comes after the last moduleStop, so modules can still remove their events while they stop.
    DeleteEventManager();
    OV_LOG_FAIL(L"Exiting s_Teardown");
}

void RelaunchInMode(int mode)
{
    const wchar_t* parameters = mode == 1   ? L"/simplemode /platui"
                                : mode == 2 ? L"/fullmode /platui"
                                            : nullptr;
    // Modes other than 1 and 2 have no command line, so the host then just ends without a
    // relaunch.
    if (parameters == nullptr)
    {
        return;
    }
    wchar_t self[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(nullptr, self, ARRAYSIZE(self));
    // GetModuleFileNameW returns the buffer size when the path is cut off, so a full buffer counts
    // as a failure and no truncated path is launched.
    if (chars == 0 || chars >= ARRAYSIZE(self))
    {
        OV_LOG_FAIL(L"the host program's path could not be read for the relaunch");
        return;
    }
    ::ShellExecuteW(nullptr, L"open", self, parameters, nullptr, SW_SHOWNORMAL);
}

// The loop and the teardown, in a COM apartment of their own (nested in start-up's).
void RunHost()
{
    const HRESULT com = ::CoInitialize(nullptr);
    // One failure is tolerated: the thread already has another apartment type and the .NET runtime
    // shim is loaded. COM is usable then, so the loop runs anyway.
    if (FAILED(com) && !(com == RPC_E_CHANGED_MODE && ::GetModuleHandleW(L"mscoree.dll") != nullptr))
    {
        OV_LOG_FAIL(L"CoInitialize for the message loop failed: 0x%08x", static_cast<unsigned>(com));
        return;
    }
    RunMessageLoop(EventManager(), ShouldExit);
    Teardown(State().instance);
    // Only a successful CoInitialize, S_FALSE included, adds a count that must be given back.
    if (SUCCEEDED(com))
    {
        ::CoUninitialize();
    }
}

} // namespace

int OVSEFPluginWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand)
{
    FrameworkState& state = State();
    state.instance = instance;
    state.showCommand = static_cast<WORD>(showCommand);
    _set_invalid_parameter_handler(s_InvalidParameterHandler);
    ETWLogging::InitLogging(nullptr, L"PLATFORM", state.library, nullptr, 0);
    OV_LOG_TRACE(L"Starting up single exe framework");
    OV_LOG_TRACE(L"Register with ETW");
    TraceRegister();
    TraceWrite(0, 1);

    state.trayIdentity = Tessel::GetOSId() >= 8;
    ParseCommandLine(::GetCommandLineW(), state.switches);

    // Only Stop ends the start. NotBuilt lets it go on, and so it does for the delayed start
    // below.
    if (FirstRunGates(state.switches) == GateAnswer::Stop)
    {
        return EarlyExit(L"first-run gate");
    }
    if (CheckIfOkToRun() == 0)
    {
        HandOverToRunningInstance();
        return EarlyExit(L"another instance owns the session");
    }
    RegisterWindowClass(instance);
    if (CreateMainWindow(instance, SW_HIDE) == 0)
    {
        return EarlyExit(L"no hidden window");
    }
    if (state.switches.runKey && WaitForTimer() == GateAnswer::Stop)
    {
        return EarlyExit(L"delayed start ended by WM_QUIT or a failed wait");
    }
    // Not fatal: the start goes on with whatever modules did register.
    if (FAILED(LoadModules()))
    {
        OV_LOG_FAIL(L"Load Modules failed");
    }
    Registry().BuildModuleList();

    if (FAILED(::CoInitialize(nullptr)))
    {
        return EarlyExit(L"CoInitialize failed");
    }
    // COM settles the security of a process at first need, so this comes straight after
    // CoInitialize and ahead of every moduleInitialize.
    InitializeComSecurity();
    // Called for its side effect: the manager exists, built on this thread, before the first
    // module is initialised.
    EventManager();

    Started started;
    for (const ModuleRecord& record : Registry().RunList())
    {
        if (record.module == nullptr)
        {
            continue;
        }
        if (FAILED(record.module->moduleInitialize(instance, Api())))
        {
            started.StopAll(instance);
            return EarlyExit(L"moduleInitialize failed");
        }
        started.modules.push_back(record.module);
    }
    OVSEFModuleEntryPoints* main = Registry().MainModule();
    if (main != nullptr)
    {
        if (FAILED(main->moduleInitialize(instance, Api())))
        {
            // The main module's own initialisation failed, so only the run list is stopped.
            started.StopAll(instance);
            return EarlyExit(L"moduleInitialize of the main module failed");
        }
    }
    if (FAILED(Registry().CallRun(instance, Api())))
    {
        // The run list was stopped by the roll-back; the main module was initialised too.
        OV_LOG_FAIL(L"s_CallRun failed");
        if (main != nullptr)
        {
            main->moduleStop(instance);
        }
        return EarlyExit(L"s_CallRun failed");
    }
    if (main != nullptr && FAILED(main->moduleRun(instance, Api())))
    {
        // By now everything has been initialised and run, so the full Teardown replaces StopAll.
        Teardown(instance);
        return EarlyExit(L"moduleRun of the main module failed");
    }

    // The second build asks again every module that declined the first one (or registered since), also
    // when a deferred second start is served: such a module must be listed before that start reaches the
    // modules.
    Registry().BuildModuleList();
    if (state.deferredSecond)
    {
        // Cleared first, so the deferred start is served once.
        state.deferredSecond = false;
        SecondInstanceInitialize(instance);
    }
    else
    {
        TriggerCmdHandler(nullptr);
    }
    ::PostMessageW(state.window, kMsgStartPolling, 0, 0);
    TraceWrite(1, 2);

    RunHost();

    HideTrayIcon();
    // Released before the relaunch, so the new process does not meet this one's mutex and take it
    // for a running instance.
    state.instanceMutex.reset();
    if (state.relaunchRequested != 0)
    {
        RelaunchInMode(state.relaunchMode);
    }
    TraceUnregister();
    return 1;
}

} // namespace OvSef
