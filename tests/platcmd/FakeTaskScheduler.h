// The in-process double of the Task Scheduler: fake service, folder, definition, registration
// information, principal, settings, idle settings, actions, exec action, triggers, logon trigger and
// registered task. Every call is recorded in order with its values, and step N can be made to fail.
#pragma once

#include "platcmd/TaskScheduler.h"

#include <windows.h>

#include <string>
#include <vector>

struct TaskCallLog
{
    // "Interface::Method(value, value, ...)" per call, in order.
    std::vector<std::wstring> calls;
    // The 1-based step that answers `failWith`; 0: none fails.
    size_t failAt = 0;
    HRESULT failWith = E_FAIL;

    HRESULT Step(std::wstring call)
    {
        calls.push_back(std::move(call));
        return calls.size() == failAt ? failWith : S_OK;
    }
};

// Fake scheduler objects alive now, in this process.
long FakeTaskObjectsAlive();

class FakeTaskScheduler final : public TaskSchedulerAPI
{
public:
    explicit FakeTaskScheduler(TaskCallLog& log) : m_log(log) {}
    HRESULT InitializeSecurity() override;
    HRESULT CreateService(ITaskService** service) override;

private:
    TaskCallLog& m_log;
};
