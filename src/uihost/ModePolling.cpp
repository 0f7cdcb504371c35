// The mode-polling threads: full screen and Metro (mode 0), battery (mode 1) and idle (mode 2), each
// publishing its state as per-session named events while somebody registered interest under its key.
#include "uihost/Framework.h"
#include "uihost/SessionSeams.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/ClassObjectCreation.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/OvTLXPartnerCustomization.h"
#include "uihost/helpers/RegistryDword.h"
#include "uihost/helpers/WtsapiLoader.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "core/WorkerThread.h"

#include <wrl/client.h>

#include <future>
#include <mutex>

namespace OvSef
{

namespace
{

// Runs one polling loop per mode on a detached thread, which StartPollingThread launches and
// StopPollingThread ends through the exit event. PollMode creates its named events, waits for the
// volatile root key, has the interest key made, then loops: sleep until that key holds a value,
// sample the state, set or reset the mode event, signal the poll event, pause. The sampling
// functions ask the system through CurrentSeams(), and the loop's waits also watch the exit event.
// Between calls the CPU sampler keeps its totals in one process-wide object under its own mutex.
constexpr const wchar_t* kVolatileRoot = L"SOFTWARE\\Orvane\\Volatile";
constexpr const wchar_t* kSchedulerKey = L"SOFTWARE\\Orvane\\Platform\\Scheduler";
constexpr DWORD kRootRetryMs = 15000;
// Together with the 15000 ms pause this gives 240 x 15 s, about one hour of waiting for the root
// key.
constexpr int kRootRetries = 240;
// The longest StopPollingThread blocks its caller, in milliseconds; the thread may still be
// running after that.
constexpr DWORD kStopBoundMs = 7000;

// Totals of the previous CPU reading. Usage is the difference between two readings, so callers
// share this one baseline and each call measures the time since the last call, whoever made it.
struct Sampler
{
    std::mutex lock;
    ULONGLONG previousTotal = 0;
    ULONGLONG previousIdle = 0;
    // True until a first reading has been stored; without one there is nothing to subtract from.
    bool notPrimed = true;
};

Sampler& CpuSampler()
{
    static Sampler sampler;
    return sampler;
}

// Adds the session number, so sessions do not collide in the Global namespace: for session 2 the
// name ends in "_2".
std::wstring Named(const wchar_t* prefix, DWORD session)
{
    return std::wstring(prefix) + L"_" + std::to_wstring(session);
}

// A DWORD of the scheduler key (plain reader): the default unless it is there as a REG_DWORD.
DWORD SchedulerInterval(const wchar_t* name, const wchar_t* success, const wchar_t* failure)
{
    DWORD value = 30;
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    DWORD read = 0;
    const LONG result =
        ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, kSchedulerKey, name, &type, &read, &bytes, 0);
    // All three must hold. A value of another type or size is treated like a missing one and
    // leaves the default of 30.
    if (result == ERROR_SUCCESS && type == REG_DWORD && bytes == sizeof(read))
    {
        value = read;
        OV_LOG_TRACE(success, static_cast<int>(value));
    }
    else
    {
        // When the read itself worked but type or size was wrong, result is ERROR_SUCCESS, so
        // ERROR_INVALID_DATA is logged in its place.
        OV_LOG_FAIL(failure, static_cast<unsigned>(result != ERROR_SUCCESS ? result : ERROR_INVALID_DATA),
                    30);
    }
    return value;
}

// What counts as idle: period is the time without input in seconds, threshold the highest average
// CPU percentage still taken as quiet, samples the number of CPU readings in that average.
struct IdleSettings
{
    DWORD period = 600;
    DWORD threshold = 10;
    DWORD samples = 10;
};

IdleSettings ReadIdleSettings()
{
    IdleSettings settings;
    OvTLXPartnerCustomization overlay;
    // KEY_WOW64_64KEY selects the 64-bit registry view even for a 32-bit host. If the key cannot
    // be opened, open is false and the loop below logs and keeps every default.
    const bool open = SUCCEEDED(overlay.Initialize(kUiSettingsBase)) &&
                      SUCCEEDED(overlay.OpenKey(L"taskscheduler", KEY_READ | KEY_WOW64_64KEY));
    struct Item
    {
        const wchar_t* name;
        // Points into settings, so a successful read replaces the default in the struct that is
        // returned. The items are independent: one bad value does not affect the other two.
        DWORD* value;
        const wchar_t* success;
        const wchar_t* failure;
    } items[] = {
        {L"idlemode_period", &settings.period,
         L"Successfully read idle mode polling period value from the registry. Value: %d seconds",
         L"Could not read idle mode period from registry. Error: %x. Using default value %d"},
        {L"cpuusage_threshold", &settings.threshold,
         L"Successfully read CPU usage threshold value from the registry. Value: %d",
         L"Could not read CPU usage threshold from registry. Error: %x. Using default value %d"},
        {L"cpuusage_period", &settings.samples,
         L"Successfully read CPU usage period value from the registry. Value: %d",
         L"Could not read CPU usage period from registry. Error: %x. Using default value %d"},
    };
    for (const Item& item : items)
    {
        DWORD value = 0;
        DWORD type = 0;
        DWORD bytes = sizeof(value);
        if (open && SUCCEEDED(overlay.ReadValue(item.name, &type, &value, &bytes, 0)) && type == REG_DWORD &&
            bytes == sizeof(value))
        {
            *item.value = value;
            OV_LOG_TRACE(item.success, static_cast<int>(value));
        }
        else
        {
            OV_LOG_FAIL(item.failure, static_cast<unsigned>(E_FAIL), static_cast<int>(*item.value));
        }
    }
    return settings;
}

DWORD ValueCount(HKEY key)
{
    DWORD values = 0;
    if (::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                           nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    {
        // A key that cannot be queried counts as empty, which PollMode takes as nobody being
        // interested.
        return 0;
    }
    return values;
}

// The events are manual-reset, so a state that is on stays visible to every waiter until a later
// round resets it.
void Publish(HANDLE event, bool on)
{
    if (on)
    {
        ::SetEvent(event);
    }
    else
    {
        ::ResetEvent(event);
    }
}

// The interest key, made by the elevated helper (only a helper whose server is the maker's is used).
void CreateInterestKey(int mode, const wchar_t* path)
{
    Microsoft::WRL::ComPtr<IOvAdminPrivilegeOperationHelper> helper;
    // Failure here is only logged. PollMode opens the key itself afterwards, so a key that already
    // exists is enough for polling to go on.
    if (FAILED(TrustedCoCreateInstance(CLSID_OvAdminPrivilegeOperationHelper, nullptr, CLSCTX_ALL,
                                       IID_IOvAdminPrivilegeOperationHelper,
                                       reinterpret_cast<void**>(helper.GetAddressOf()), 1)))
    {
        OV_LOG_FAIL(L"Could not Create Surrogate Object -- (%d) Mode", mode);
        return;
    }
    OV_LOG_TRACE(L"Creating Registry Key -- (%d) Mode", mode);
    Tessel::unique_bstr keyPath(::SysAllocString(path));
    // SysAllocString returns null when memory runs out. HKEY_LOCAL_MACHINE is a predefined handle
    // with the same value in every process, so it can be passed to the helper as a number.
    if (keyPath.get() != nullptr &&
        SUCCEEDED(helper->CreateKey(reinterpret_cast<LONG_PTR>(HKEY_LOCAL_MACHINE), keyPath.get(), 1)))
    {
        OV_LOG_TRACE(L"Created Registry Key -- (%d) Mode", mode);
    }
}

enum class RootWait
{
    Found,
    Exit,
    Failed,
};

RootWait WaitForVolatileRoot(int mode, HANDLE exitEvent, WaitApi& wait)
{
    for (int attempt = 0; attempt < kRootRetries; ++attempt)
    {
        Tessel::unique_hkey root;
        const LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVolatileRoot, 0, KEY_READ, root.put());
        if (opened == ERROR_SUCCESS)
        {
            OV_LOG(OV_LOG_INFORMATION, L"*** Root volatile key found for (%d) mode", mode);
            return RootWait::Found;
        }
        // Only a missing key is worth waiting for. Another error, such as denied access, ends the
        // thread at once.
        if (opened != ERROR_FILE_NOT_FOUND)
        {
            OV_LOG_FAIL(L"Trying to open root volatile key for (%d) mode, it failed with error: %d", mode,
                        static_cast<int>(opened));
            return RootWait::Failed;
        }
        // Serves as the pause between attempts, cut short when the exit event is set.
        if (wait.WaitOne(exitEvent, kRootRetryMs) == WAIT_OBJECT_0)
        {
            OV_LOG(OV_LOG_INFORMATION, L"*** exit event set for (%d) mode", mode);
            return RootWait::Exit;
        }
        OV_LOG(OV_LOG_WARNING,
               L"Root volatile key cannot be found (maybe ovtlxsvc has not yet started). Trying again...");
    }
    // Reached when the attempts are used up. PollMode then carries on, and its own opening of the
    // interest key decides whether the thread ends.
    return RootWait::Found;
}

// The body of one polling thread, in its own multithreaded apartment.
void PollMode(int mode, HANDLE exitEvent)
{
    OV_LOG_TRACE(L"ModePollThreadProc called. Polling type:%d", mode);
    // Without an exit event the loop could not be told to stop, so it is not started.
    if (exitEvent == nullptr)
    {
        return;
    }
    const SessionSeams seams = CurrentSeams();
    CWtsapiLoader wts;
    if (!wts.Load())
    {
        OV_LOG_FAIL(L"There was error initializing the WTS API library");
        return;
    }
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
    {
        OV_LOG_FAIL(L"Cannot get my session ID. Error: %d", static_cast<int>(::GetLastError()));
        return;
    }
    // Asks anew on each call, because the console can pass to another session while the thread
    // runs. Mode 1 skips the test: battery power does not depend on who is at the console.
    auto consoleIsOurs = [&] { return seams.console->ActiveConsoleSessionId() == session; };
    if (mode != 1 && !consoleIsOurs())
    {
        OV_LOG_TRACE(L"Active Session = %u, Our Session = %u. Exiting",
                     seams.console->ActiveConsoleSessionId(), session);
        return;
    }
    const ModeEventNames names = ModeEventNamesFor(mode, session);
    Tessel::unique_handle metro;
    DWORD interval = 30;
    IdleSettings idle;
    if (mode == 0)
    {
        OV_LOG(OV_LOG_INFORMATION, L"Metro event name:%s", names.metro.c_str());
        metro.reset(::CreateEventW(nullptr, TRUE, FALSE, names.metro.c_str()));
        // Not fatal, unlike the two events below: the loop skips the Metro part and still
        // publishes full-screen state.
        if (!metro)
        {
            OV_LOG_FAIL(L"Cannot create the (%d) Mode event with name %s. Error: %u", mode,
                        names.metro.c_str(), ::GetLastError());
        }
        interval = SchedulerInterval(
            L"fullscrpollinterval",
            L"Successfully read fullscreen polling interval value from the registry. Value: %d seconds",
            L"Could not read full screen polling interval from registry. Error: %x. Using default value %d");
    }
    else if (mode == 1)
    {
        interval = SchedulerInterval(
            L"batterymodepollinterval",
            L"Successfully read battery mode polling interval value from the registry. Value: %d seconds",
            L"Could not read battery mode polling interval from registry. Error: %x. Using default value %d");
    }
    else
    {
        idle = ReadIdleSettings();
    }
    // Manual-reset and initially off. If the name already exists, CreateEventW opens that event
    // and leaves its current state alone.
    Tessel::unique_handle modeEvent(::CreateEventW(nullptr, TRUE, FALSE, names.mode.c_str()));
    if (!modeEvent)
    {
        OV_LOG_FAIL(L"Cannot create the (%d) Mode event with name %s. Error: %u", mode, names.mode.c_str(),
                    ::GetLastError());
        return;
    }
    Tessel::unique_handle pollDone(::CreateEventW(nullptr, TRUE, FALSE, names.pollDone.c_str()));
    if (!pollDone)
    {
        OV_LOG_FAIL(L"Cannot create the (%d) type poll event with name %s. Error: %u", mode,
                    names.pollDone.c_str(), ::GetLastError());
        return;
    }
    // Auto-reset and unnamed: a wake-up consumes the signal, so the next wait needs a new registry
    // change.
    Tessel::unique_handle changed(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!changed)
    {
        OV_LOG_FAIL(L"Cannot create the registry change event for (%d) mode. Error: %u", mode,
                    ::GetLastError());
        return;
    }
    switch (WaitForVolatileRoot(mode, exitEvent, *seams.wait))
    {
    case RootWait::Found:
        break;
    case RootWait::Exit:
    case RootWait::Failed:
        return;
    }
    const wchar_t* interestPath = InterestKeyFor(mode);
    // Must come after the root key was waited for, since the interest key lies beneath it, and
    // before the open below, which does not create anything.
    CreateInterestKey(mode, interestPath);
    Tessel::unique_hkey interest;
    const LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, interestPath, 0, KEY_READ, interest.put());
    if (opened != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Cannot create or open the key that will notify us of polling for (%d) mode. Error: %d",
                    mode, static_cast<int>(opened));
        return;
    }
    // One round per turn. The poll event is cleared at the top and set only after the state is
    // published, so a client that waits for it finds a state from a completed round.
    for (;;)
    {
        OV_LOG_TRACE(L"*** Entering while");
        ::ResetEvent(pollDone.get());
        if (mode != 1 && !consoleIsOurs())
        {
            return;
        }
        // Each value under the key stands for an interest. With none, the thread sleeps on the
        // registry instead of sampling; with at least one, it goes straight to the sampling.
        if (ValueCount(interest.get()) == 0)
        {
            OV_LOG_TRACE(L"*** before RegNotifyChangeKeyValue");
            // A notification fires once, so it is armed again on each pass through here. It covers
            // this key alone, not its subkeys.
            const LONG armed = ::RegNotifyChangeKeyValue(interest.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                                         changed.get(), TRUE);
            if (armed != ERROR_SUCCESS)
            {
                OV_LOG_FAIL(L"Unable to register for waiting on the key for idle mode. Error: %d",
                            static_cast<int>(armed));
                return;
            }
            // If both are set the lower index wins and the change is handled first; the exit event
            // is then seen at the next wait.
            const HANDLE handles[2] = {changed.get(), exitEvent};
            const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            if (woke == WAIT_OBJECT_0 + 1)
            {
                return;
            }
            if (woke != WAIT_OBJECT_0)
            {
                OV_LOG(OV_LOG_CRITICAL,
                       L"There was an error while waiting for the registry change or exit events to be set. "
                       L"Error: %u",
                       ::GetLastError());
                return;
            }
            // The change may have been a removal, so the count is read again before any sampling
            // is done.
            if (ValueCount(interest.get()) == 0)
            {
                OV_LOG_TRACE(L"*** Nobody is interested");
                continue;
            }
        }
        OV_LOG_TRACE(L"Somebody is interested. Get the state and set the (%d) Mode event", mode);
        if (mode == 0)
        {
            const bool gaming = OvIsGamingMode() != 0;
            OV_LOG_TRACE(gaming ? L"OvIsGamingMode returned true" : L"OvIsGamingMode returned false");
            Publish(modeEvent.get(), gaming);
            if (metro)
            {
                // Gaming mode needs the answer 1 and Metro the answer 2, so a single visibility
                // reading could not turn on both events.
                const bool visible = GetAppVisibilityOnPrimaryMonitor() == 2;
                OV_LOG_TRACE(visible ? L"IsMetroMode returned true" : L"IsMetroMode returned false");
                Publish(metro.get(), visible);
            }
        }
        else if (mode == 1)
        {
            Publish(modeEvent.get(), IsOnBatteryPower() != 0);
        }
        else
        {
            // May take many seconds, as it pauses after each CPU sample. It gets the exit event so
            // that a stop interrupts it, and on Stopped the thread leaves without publishing a
            // verdict.
            const IdleVerdict verdict =
                EvaluateIdleMode(idle.period, idle.threshold, idle.samples, exitEvent);
            if (verdict == IdleVerdict::Stopped)
            {
                return;
            }
            Publish(modeEvent.get(), verdict == IdleVerdict::Idle);
        }
        ::SetEvent(pollDone.get());
        // MAXDWORD / 1000 is 4294967. An interval of 30 gives 30000 ms, while 4294968 x 1000 would
        // wrap to 704 ms, so larger values become the longest finite wait, one below INFINITE.
        const DWORD pause = mode == 2 ? 30 : (interval > MAXDWORD / 1000 ? INFINITE - 1 : interval * 1000);
        if (seams.wait->WaitOne(exitEvent, pause) == WAIT_OBJECT_0)
        {
            return;
        }
        if (mode != 1 && !consoleIsOurs())
        {
            return;
        }
    }
}

} // namespace

// Clients find the events by these exact names, so they must not change. The middle name, for
// Metro, is filled for mode 0 only. Any mode other than 0 and 1 gets the idle set, in line with
// InterestKeyFor and PollMode.
ModeEventNames ModeEventNamesFor(int mode, DWORD session)
{
    switch (mode)
    {
    case 0:
        return {Named(L"Global\\{69497CE5-B2AC-4F97-88AF-C53766EC03E8}", session),
                Named(L"Global\\{7B39FED1-79F2-4583-AE28-61CA32009C3D}", session),
                Named(L"Global\\{E40E1E80-E687-417A-98C3-7468C3EF290A}", session)};
    case 1:
        return {Named(L"Global\\{84CB55F8-2566-46F7-9E32-6B60230E6908}", session), std::wstring(),
                Named(L"Global\\{7408F2BE-C40D-4B99-A027-289CB9B324D8}", session)};
    default:
        return {Named(L"Global\\{79C368A1-B4FD-4884-A09F-DDA5709D23F2}", session), std::wstring(),
                Named(L"Global\\{05F4E4CA-CB1D-4F7F-A3B6-AC5527AE299D}", session)};
    }
}

// All three paths lie below kVolatileRoot, which is why PollMode waits for that key first.
const wchar_t* InterestKeyFor(int mode)
{
    return mode == 0   ? L"SOFTWARE\\Orvane\\Volatile\\TLX\\MonitorFullScreen"
           : mode == 1 ? L"SOFTWARE\\Orvane\\Volatile\\TLX\\MonitorBatteryMode"
                       : L"SOFTWARE\\Orvane\\Volatile\\TLX\\MonitorIdleMode";
}

int GetAppVisibilityOnPrimaryMonitor()
{
    return CurrentSeams().appVisibility->OnPrimaryMonitor();
}

int OvIsGamingMode()
{
    BOOL screenSaver = FALSE;
    // A screen saver also fills the screen, so it is ruled out here. Any answer other than 1 from
    // the full-screen test counts as no.
    if (CurrentSeams().fullScreen->IsFullScreenForeground(&screenSaver) != 1 || screenSaver)
    {
        return 0;
    }
    return GetAppVisibilityOnPrimaryMonitor() == 1 ? 1 : 0;
}

int IsOnBatteryPower()
{
    SYSTEM_POWER_STATUS status = {};
    // Only a line status of 0, offline, means battery. A failed query and the unknown status 255
    // both give 0.
    return CurrentSeams().power->PowerStatus(&status) && status.ACLineStatus == 0 ? 1 : 0;
}

int IsUserIdleFor(DWORD ms)
{
    const std::shared_ptr<LastInputApi> input = CurrentSeams().lastInput;
    DWORD last = 0;
    if (!input->LastInputTick(&last))
    {
        return 0;
    }
    const DWORD now = static_cast<DWORD>(input->TickCount());
    // Unsigned subtraction survives the tick counter's wrap: last 0xFFFFFF00 and now 0x00000100
    // give 512 ms. The time must exceed ms; exactly ms is not yet idle.
    return now - last > ms ? 1 : 0;
}

// Kernel time as Windows reports it already includes idle time, so kernel plus user is the whole
// and idle is a part of it. On failure the outputs are left untouched.
int GetSystemTimesTotals(ULONGLONG* total, ULONGLONG* idle)
{
    ULONGLONG idleTime = 0;
    ULONGLONG kernel = 0;
    ULONGLONG user = 0;
    if (!CurrentSeams().cpuTimes->SystemTimes(&idleTime, &kernel, &user))
    {
        return 0;
    }
    *total = kernel + user;
    *idle = idleTime;
    return 1;
}

// Percentage of busy time since the previous call. The very first call stores a baseline and waits
// up to a second to have something to measure. A result of 0 can also mean a failed reading or a
// stop; only *stopped tells the stop apart. The lock is held throughout, the priming wait
// included.
unsigned GetCpuUsagePercent(HANDLE exitEvent, bool* stopped)
{
    *stopped = false;
    Sampler& sampler = CpuSampler();
    std::lock_guard<std::mutex> lock(sampler.lock);
    ULONGLONG total = 0;
    ULONGLONG idle = 0;
    if (sampler.notPrimed)
    {
        if (!GetSystemTimesTotals(&total, &idle))
        {
            return 0;
        }
        sampler.previousTotal = total;
        sampler.previousIdle = idle;
        // Set before the wait, so after an interrupted priming the next call measures from this
        // baseline and does not prime again.
        sampler.notPrimed = false;
        // The priming second waits on the exit event, so a stop does not wait for it.
        if (CurrentSeams().wait->WaitOne(exitEvent, 1000) == WAIT_OBJECT_0)
        {
            *stopped = true;
            return 0;
        }
    }
    if (!GetSystemTimesTotals(&total, &idle))
    {
        return 0;
    }
    unsigned usage = 0;
    const ULONGLONG spent = total - sampler.previousTotal;
    // Two readings within the same clock step can be equal; the test then avoids a division by
    // zero and leaves usage at 0.
    if (total != sampler.previousTotal)
    {
        const ULONGLONG idleSpent = idle - sampler.previousIdle;
        // With 1000 units spent and 800 of them idle, (1000 - 800) * 100 / 1000 gives 20 percent.
        // The first test keeps the unsigned subtraction from wrapping when idle time grew by more
        // than the total.
        usage = idleSpent >= spent ? 0u : static_cast<unsigned>((spent - idleSpent) * 100 / spent);
    }
    sampler.previousTotal = total;
    sampler.previousIdle = idle;
    return usage;
}

// Makes the next GetCpuUsagePercent prime again. It may block for about a second while another
// thread is priming under the lock.
void ResetCpuSampler()
{
    Sampler& sampler = CpuSampler();
    std::lock_guard<std::mutex> lock(sampler.lock);
    sampler.previousTotal = 0;
    sampler.previousIdle = 0;
    sampler.notPrimed = true;
}

// Tests input first because that is immediate; CPU sampling, which takes at least a second per
// sample, is done only when the user has been away long enough.
IdleVerdict EvaluateIdleMode(DWORD idleSeconds, DWORD threshold, DWORD samples, HANDLE exitEvent)
{
    // The default 600 becomes 600000 ms. Above 4294967 seconds the product would wrap, so it is
    // capped at MAXDWORD, which no tick difference can exceed: such a period is never reached.
    const DWORD ms = idleSeconds > MAXDWORD / 1000 ? MAXDWORD : idleSeconds * 1000;
    if (!IsUserIdleFor(ms))
    {
        return IdleVerdict::NotIdle;
    }
    OV_LOG_TRACE(L"Machine is idle for %ld, check CPU usage", static_cast<long>(ms));
    // No samples give no average: that is not a quiet processor.
    if (samples == 0)
    {
        return IdleVerdict::NotIdle;
    }
    const std::shared_ptr<WaitApi> wait = CurrentSeams().wait;
    ULONGLONG sum = 0;
    for (DWORD sample = 0; sample < samples; ++sample)
    {
        bool stopped = false;
        sum += GetCpuUsagePercent(exitEvent, &stopped);
        // The second between samples gives the next reading a span to measure, and a stop ends the
        // evaluation from either wait.
        if (stopped || wait->WaitOne(exitEvent, 1000) == WAIT_OBJECT_0)
        {
            return IdleVerdict::Stopped;
        }
    }
    // Rounds down, and a tie counts as idle: with 10 samples and a threshold of 10, a sum of 109
    // averages 10 and passes, while 110 averages 11 and does not.
    const ULONGLONG average = sum / samples;
    if (average > threshold)
    {
        return IdleVerdict::NotIdle;
    }
    OV_LOG_TRACE(L"CPU usage is %d percent with threshold of %d percent", static_cast<int>(average),
                 static_cast<int>(threshold));
    return IdleVerdict::Idle;
}

// Returns a handle that the caller owns and must close, or null when the thread was not launched
// or could not open itself. The exit event is used by the thread throughout, so it must stay open
// until the thread has ended.
HANDLE StartPollingThread(int mode, HANDLE exitEvent)
{
    if (exitEvent == nullptr)
    {
        return nullptr;
    }
    // The thread hands back a handle of its own, which is signalled when the thread has ended.
    auto started = std::make_shared<std::promise<HANDLE>>();
    std::future<HANDLE> handle = started->get_future();
    const bool launched = Tessel::WorkerThread::RunDetached(
        [mode, exitEvent, started]
        {
            // Done before polling starts, because the caller is blocked in handle.get() until the
            // value arrives. SYNCHRONIZE is all that waiting for the thread's end requires.
            started->set_value(::OpenThread(SYNCHRONIZE, FALSE, ::GetCurrentThreadId()));
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            PollMode(mode, exitEvent);
            if (SUCCEEDED(com))
            {
                ::CoUninitialize();
            }
        },
        L"mode polling");
    // Must return before handle.get(): with no thread to fulfil the promise, that call would never
    // come back.
    if (!launched)
    {
        OV_LOG_FAIL(L"There was an error creating the idle mode polling thread. Error: %d",
                    static_cast<int>(::GetLastError()));
        return nullptr;
    }
    return handle.get();
}

void StopPollingThread(int, HANDLE thread, HANDLE exitEvent)
{
    // A zero wait that times out means the thread is still running. One that has already ended
    // needs no signal, so the exit event is then left as it is.
    if (thread == nullptr || exitEvent == nullptr || ::WaitForSingleObject(thread, 0) != WAIT_TIMEOUT)
    {
        return;
    }
    ::SetEvent(exitEvent);
    // The result is not passed on, so a caller that must know whether the thread ended has to test
    // the handle itself. Closing both handles is left to the caller too.
    CurrentSeams().wait->WaitOne(thread, kStopBoundMs);
}

} // namespace OvSef
