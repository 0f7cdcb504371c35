// The Windows side of the session services' seams and the process's current set.
#include "uihost/SessionSeams.h"

#include "Platform/DisplayModes.h"
#include "uihost/helpers/WtsapiLoader.h"

#include "core/TrustedModule.h"
#include "core/WinOSVersion.h"

#include <mutex>

namespace OvSef
{

// Puts Windows calls behind small replaceable objects and keeps the process's current set of them.
// Callers take a copy through CurrentSeams and call through it, as KillUIInstanceWith does for its
// waits. SetSessionSeams swaps single members and ResetSessionSeams restores the Windows versions,
// both under the same lock as the copy. Several objects look their function up at run time and
// report its absence through their return value.
void WaitApi::Sleep(DWORD ms)
{
    ::Sleep(ms);
}

// The wait result is passed on unchanged; KillUIInstanceWith ends the old process only on
// WAIT_TIMEOUT.
DWORD WaitApi::WaitOne(HANDLE handle, DWORD ms)
{
    return ::WaitForSingleObject(handle, ms);
}

bool LastInputApi::LastInputTick(DWORD* tick)
{
    // GetModuleHandleW takes no reference on the library, so there is nothing to free here.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    auto get = user32 != nullptr ? reinterpret_cast<decltype(&::GetLastInputInfo)>(
                                       reinterpret_cast<void*>(::GetProcAddress(user32, "GetLastInputInfo")))
                                 : nullptr;
    // The size field must be filled in before the call, or GetLastInputInfo fails.
    LASTINPUTINFO info = {sizeof(info), 0};
    if (get == nullptr || !get(&info))
    {
        return false;
    }
    *tick = info.dwTime;
    return true;
}

// This count has 64 bits while LastInputTick gives 32, which wrap after about 49.7 days. A
// difference between them must be taken in 32 bits: 0x100000010 against 0xFFFFFFF0 then gives 32
// ms.
ULONGLONG LastInputApi::TickCount()
{
    return ::GetTickCount64();
}

// A missing function and a failed call both give false; the status is meaningful only on true.
bool PowerApi::PowerStatus(SYSTEM_POWER_STATUS* status)
{
    HMODULE kernel = ::GetModuleHandleW(L"Kernel32.dll");
    auto get = kernel != nullptr
                   ? reinterpret_cast<decltype(&::GetSystemPowerStatus)>(
                         reinterpret_cast<void*>(::GetProcAddress(kernel, "GetSystemPowerStatus")))
                   : nullptr;
    return get != nullptr && get(status);
}

// The three totals are cumulative, so a load figure needs the difference of two samples. Kernel
// time includes idle time: with growths of kernel 80, user 20 and idle 70, the total is 100 and
// the busy part 30.
bool CpuTimesApi::SystemTimes(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user)
{
    HMODULE kernel32 = ::GetModuleHandleW(L"Kernel32.dll");
    auto get = kernel32 != nullptr ? reinterpret_cast<decltype(&::GetSystemTimes)>(reinterpret_cast<void*>(
                                         ::GetProcAddress(kernel32, "GetSystemTimes")))
                                   : nullptr;
    FILETIME times[3] = {};
    if (get == nullptr || !get(&times[0], &times[1], &times[2]))
    {
        return false;
    }
    // The high half is widened before the shift, or its bits would be lost: high 1 and low 5 give
    // 4294967301.
    auto value = [](const FILETIME& t)
    { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    *idle = value(times[0]);
    *kernel = value(times[1]);
    *user = value(times[2]);
    return true;
}

DWORD ConsoleSessionApi::ActiveConsoleSessionId()
{
    CWtsapiLoader wts;
    // Session 0 is the answer when the loader or the function is unavailable.
    if (!wts.Load() || wts.pWTSGetActiveConsoleSessionId == nullptr)
    {
        return 0;
    }
    return wts.pWTSGetActiveConsoleSessionId();
}

int FullScreenApi::IsFullScreenForeground(BOOL* screenSaverRunning)
{
    Beaconry::AlertModeSelector selector;
    return selector.IsFullScreenForeground(screenSaverRunning);
}

int AppVisibilityApi::OnPrimaryMonitor()
{
    std::unique_ptr<Beaconry::AppVisibilityAPI::Instance> instance;
    if (FAILED(Beaconry::MakeAppVisibilityAPI()->Create(&instance)) || !instance)
    {
        return 1;
    }
    BOOL launcher = FALSE;
    // A visible launcher takes precedence over the monitor's mode. If this query fails, the
    // monitor is still asked.
    if (SUCCEEDED(instance->IsLauncherVisible(&launcher)) && launcher)
    {
        return 3;
    }
    int32_t mode = 0;
    // A null window lies on no monitor, so the flag makes this return the primary one.
    HMONITOR primary = ::MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY);
    if (FAILED(instance->GetAppVisibilityOnMonitor(primary, &mode)))
    {
        return 0;
    }
    return mode;
}

uint32_t OsIdApi::OsId()
{
    // The version Windows reports to this process. The kernel file's own version (Tessel::GetOSId) gives the
    // same ordinal on Windows, but not where a compatibility layer reports another version per program.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto get = ntdll != nullptr ? reinterpret_cast<RtlGetVersionFn>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                                : nullptr;
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    // RtlGetVersion returns an NTSTATUS, where zero means success.
    if (get == nullptr || get(&version) != 0)
    {
        return Tessel::GetOSId();
    }
    const DWORD major = version.dwMajorVersion;
    const DWORD minor = version.dwMinorVersion;
    // Later systems that still report major version 10, such as Windows 11, also map to
    // OSId_Win10. Version 6.1 gives OSId_Win7, and anything below 6 falls through to
    // Tessel::GetOSId.
    if (major >= 10)
    {
        return Tessel::OSId_Win10;
    }
    if (major == 6)
    {
        return minor >= 3   ? Tessel::OSId_Win81
               : minor == 2 ? Tessel::OSId_Win8
               : minor == 1 ? Tessel::OSId_Win7
                            : Tessel::OSId_Vista;
    }
    return Tessel::GetOSId();
}

// Keeps a system without the function apart from a call that failed; the output counts only with
// Answered.
OobeCompleteApi::Answer OobeCompleteApi::Query(BOOL* complete)
{
    using OobeCompleteFn = BOOL(WINAPI*)(BOOL*);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto get = kernel != nullptr ? reinterpret_cast<OobeCompleteFn>(
                                       reinterpret_cast<void*>(::GetProcAddress(kernel, "OOBEComplete")))
                                 : nullptr;
    if (get == nullptr)
    {
        return Answer::Missing;
    }
    return get(complete) ? Answer::Answered : Answer::Failed;
}

DWORD ProgramTrustApi::Validate(const wchar_t* path)
{
    return ValidateTrustedFile(path);
}

namespace
{

std::mutex& SeamsLock()
{
    static std::mutex lock;
    return lock;
}

SessionSeams Defaults()
{
    // The initialisers follow the member order of SessionSeams. A new seam needs an entry here and
    // a Take line in SetSessionSeams, or replacements for it are ignored.
    return SessionSeams{std::make_shared<WaitApi>(),           std::make_shared<LastInputApi>(),
                        std::make_shared<PowerApi>(),          std::make_shared<CpuTimesApi>(),
                        std::make_shared<ConsoleSessionApi>(), std::make_shared<FullScreenApi>(),
                        std::make_shared<AppVisibilityApi>(),  std::make_shared<OsIdApi>(),
                        std::make_shared<OobeCompleteApi>(),   std::make_shared<ProgramTrustApi>()};
}

// Hands out a reference to the shared set, so callers must hold SeamsLock while they use it.
SessionSeams& Current()
{
    static SessionSeams seams = Defaults();
    return seams;
}

template <typename T> void Take(std::shared_ptr<T>& into, const std::shared_ptr<T>& from)
{
    // An empty pointer means "keep the present one": a set with only wait filled in leaves the
    // other nine seams alone.
    if (from)
    {
        into = from;
    }
}

} // namespace

SessionSeams CurrentSeams()
{
    std::lock_guard<std::mutex> lock(SeamsLock());
    // The copy is made before the lock is released, and it shares ownership, so its objects
    // outlive a later replacement or reset.
    return Current();
}

void SetSessionSeams(const SessionSeams& seams)
{
    std::lock_guard<std::mutex> lock(SeamsLock());
    SessionSeams& current = Current();
    Take(current.wait, seams.wait);
    Take(current.lastInput, seams.lastInput);
    Take(current.power, seams.power);
    Take(current.cpuTimes, seams.cpuTimes);
    Take(current.console, seams.console);
    Take(current.fullScreen, seams.fullScreen);
    Take(current.appVisibility, seams.appVisibility);
    Take(current.osId, seams.osId);
    Take(current.oobeComplete, seams.oobeComplete);
    Take(current.trust, seams.trust);
}

void ResetSessionSeams()
{
    std::lock_guard<std::mutex> lock(SeamsLock());
    Current() = Defaults();
}

} // namespace OvSef
