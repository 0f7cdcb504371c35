// The Task Scheduler 2.0 as the logon-task registration reaches it: `ILogonTrigger` (which MinGW's headers
// lack) and `TaskSchedulerAPI`, the small layer through which COM security is set up and the task service
// is created, so that tests can hand in a service of their own.
#pragma once

#include <windows.h>
#include <taskschd.h>

// The logon trigger of the Task Scheduler 2.0 (TASK_TRIGGER_LOGON): a trigger with a delay and a user.
MIDL_INTERFACE("72DADE38-FAE4-4b3e-BAF4-5D009AF02B1C")
ILogonTrigger : public ITrigger
{
public:
    virtual HRESULT STDMETHODCALLTYPE get_Delay(BSTR * delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_Delay(BSTR delay) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_UserId(BSTR * user) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_UserId(BSTR user) = 0;
};
__CRT_UUID_DECL(ILogonTrigger, 0x72dade38, 0xfae4, 0x4b3e, 0xba, 0xf4, 0x5d, 0x00, 0x9a, 0xf0, 0x2b, 0x1c)

class TaskSchedulerAPI
{
public:
    virtual ~TaskSchedulerAPI() = default;

    // The process's COM security, as a client of the scheduler needs it: packet privacy, impersonation.
    // RPC_E_TOO_LATE (security already set) is the caller's to accept.
    virtual HRESULT InitializeSecurity();
    // The task service, by default the in-process class of the system's scheduler.
    virtual HRESULT CreateService(ITaskService** service);

    // The default layer (one per process, never destroyed).
    static TaskSchedulerAPI& Default();
};
