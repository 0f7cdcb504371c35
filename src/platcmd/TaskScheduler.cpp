// The default Task Scheduler layer: the system's own COM security set-up and scheduler class.
#include "platcmd/TaskScheduler.h"

HRESULT TaskSchedulerAPI::InitializeSecurity()
{
    return ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}

HRESULT TaskSchedulerAPI::CreateService(ITaskService** service)
{
    return ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                              reinterpret_cast<void**>(service));
}

TaskSchedulerAPI& TaskSchedulerAPI::Default()
{
    static TaskSchedulerAPI* const api = new TaskSchedulerAPI();
    return *api;
}
