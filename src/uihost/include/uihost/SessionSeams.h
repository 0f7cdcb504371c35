// The machine facts and waits the session services depend on, each behind a small interface: a default
// that asks Windows, and a replacement that tests hand in (SetSessionSeams) to describe a machine or to
// see which waits were asked for. Nothing here shortens a wait in production.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

namespace OvSef
{

// Sleeps and timed waits: the first-run close delay, the volatile-root retries, the stop bound of a polling
// thread, the polling intervals and the one-second processor samples.
class WaitApi
{
public:
    virtual ~WaitApi() = default;
    virtual void Sleep(DWORD ms);
    // WaitForSingleObject's answer.
    virtual DWORD WaitOne(HANDLE handle, DWORD ms);
};

// The time of the last input in this session and the tick count it is compared with.
class LastInputApi
{
public:
    virtual ~LastInputApi() = default;
    // False when the system offers no last-input time.
    virtual bool LastInputTick(DWORD* tick);
    virtual ULONGLONG TickCount();
};

class PowerApi
{
public:
    virtual ~PowerApi() = default;
    // False when the function is missing or fails.
    virtual bool PowerStatus(SYSTEM_POWER_STATUS* status);
};

// Machine-wide processor times, 100 ns units; the kernel time includes the idle time.
class CpuTimesApi
{
public:
    virtual ~CpuTimesApi() = default;
    virtual bool SystemTimes(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user);
};

class ConsoleSessionApi
{
public:
    virtual ~ConsoleSessionApi() = default;
    // 0 when the function is not available.
    virtual DWORD ActiveConsoleSessionId();
};

class FullScreenApi
{
public:
    virtual ~FullScreenApi() = default;
    // 1 when the foreground window counts as full screen; reports whether a screen saver runs.
    virtual int IsFullScreenForeground(BOOL* screenSaverRunning);
};

// The shell's app visibility on the primary monitor: 1 when the object cannot be made (as under Wine), 3 when
// the launcher is visible, else the monitor's MONITOR_APP_VISIBILITY value.
class AppVisibilityApi
{
public:
    virtual ~AppVisibilityApi() = default;
    virtual int OnPrimaryMonitor();
};

class OsIdApi
{
public:
    virtual ~OsIdApi() = default;
    // The Windows version id of this process (Tessel's ordinals: 10 Windows 8.1, 11 Windows 10).
    virtual uint32_t OsId();
};

// kernel32's OOBEComplete, which only Windows 10 and later have.
class OobeCompleteApi
{
public:
    enum class Answer
    {
        Missing, // the function is not there
        Failed,  // the call reported failure
        Answered,
    };
    virtual ~OobeCompleteApi() = default;
    virtual Answer Query(BOOL* complete);
};

// The signature check of a program the session services start (the first-run popup's container). A test
// double sees the moment between the check and the start, which is where a swapped file would slip in.
class ProgramTrustApi
{
public:
    virtual ~ProgramTrustApi() = default;
    // ValidateTrustedFile's answer: 0 for the maker's program.
    virtual DWORD Validate(const wchar_t* path);
};

struct SessionSeams
{
    std::shared_ptr<WaitApi> wait;
    std::shared_ptr<LastInputApi> lastInput;
    std::shared_ptr<PowerApi> power;
    std::shared_ptr<CpuTimesApi> cpuTimes;
    std::shared_ptr<ConsoleSessionApi> console;
    std::shared_ptr<FullScreenApi> fullScreen;
    std::shared_ptr<AppVisibilityApi> appVisibility;
    std::shared_ptr<OsIdApi> osId;
    std::shared_ptr<OobeCompleteApi> oobeComplete;
    std::shared_ptr<ProgramTrustApi> trust;
};

// The process's seams (a copy: threads keep what they started with).
SessionSeams CurrentSeams();
// Replaces the given seams; an empty member keeps (or, with `reset`, restores) the default.
void SetSessionSeams(const SessionSeams& seams);
void ResetSessionSeams();

} // namespace OvSef
