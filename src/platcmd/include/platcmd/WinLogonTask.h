// The logon task that starts the UI host program at every logon: `RegisterWinLogonTask` gathers its values,
// `CreateWinLogonTaskHelper` replaces the task through the Task Scheduler 2.0.
#pragma once

#include "platcmd/TaskScheduler.h"

#include <windows.h>
#include <objbase.h>

// Initialises COM for the multithreaded apartment once and balances it only when that succeeded.
class CComInitGuard
{
public:
    CComInitGuard() : m_result(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~CComInitGuard()
    {
        if (SUCCEEDED(m_result))
        {
            ::CoUninitialize();
        }
    }
    CComInitGuard(const CComInitGuard&) = delete;
    CComInitGuard& operator=(const CComInitGuard&) = delete;

    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result;
};

constexpr const wchar_t* kWinLogonTaskName = L"OrvaneLogon";
// The longest delay a logon trigger takes here: one second less than a day.
constexpr DWORD kMaxWinLogonTaskDelay = 86399;
// Who may read and change the per-user task: SYSTEM and Administrators fully, signed-in users read and run.
constexpr const wchar_t* kPerUserTaskSddl = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;AU)";

// Deletes any task `taskName` in the root folder and registers the new one (create or update). S_OK when
// registered; E_INVALIDARG for a delay of 86400 s or more (before any scheduler call); E_FAIL when the
// per-user form cannot name the user; otherwise the result of the failing call, logged. `scheduler` null:
// the default layer.
HRESULT CreateWinLogonTaskHelper(const wchar_t* taskName, const wchar_t* programPath,
                                 const wchar_t* arguments, DWORD delaySeconds, BOOL perUser,
                                 const wchar_t* description, TaskSchedulerAPI* scheduler = nullptr);

// Where RegisterWinLogonTask reads and finds things. The defaults are the installed suite's.
struct WinLogonTaskPlaces
{
    // The settings key under HKLM that the partner overlay is built over ("winlogon_task_wait").
    const wchar_t* settingsKey = L"SOFTWARE\\Orvane\\Platform\\Settings";
    // The platform's common-files folder, as GetPlatformCommonFilesDir gives it.
    LONG (*platformCommonFilesDir)(wchar_t* out, DWORD count, bool trailingBackslash) = nullptr;
    // The folder of loctext.dll; null: the running program's folder.
    const wchar_t* programFolder = nullptr;
    // Null: the default Task Scheduler layer.
    TaskSchedulerAPI* scheduler = nullptr;
};

// Registers the group form of the logon task with "/platui /runkey" (runKey) or "/platui". Returns the
// helper's result, or the error of a platform folder that cannot be found (then no task is registered).
HRESULT RegisterWinLogonTask(BOOL runKey);
HRESULT RegisterWinLogonTask(BOOL runKey, const WinLogonTaskPlaces& places);
