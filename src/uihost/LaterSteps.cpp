// The steps that later work builds (see FrameworkSeams.h): each logs that it is not built and answers
// what keeps the process safe and honest.
#include "uihost/FrameworkSeams.h"

#include "Logging/LogFacade.h"

namespace OvSef
{

namespace
{
void NotBuilt(const wchar_t* step)
{
    OV_LOG(OV_LOG_WARNING, L"%s is not built in this version; the step is skipped", step);
}
} // namespace

BOOL ShouldExit()
{
    NotBuilt(L"ShouldExit (the request is declined)");
    return FALSE;
}

void KillUIInstance()
{
    NotBuilt(L"s_KillUIInstance");
}

GateAnswer FirstRunGates(const Switches&)
{
    NotBuilt(L"the first-run gates");
    return GateAnswer::NotBuilt;
}

GateAnswer WaitForTimer()
{
    NotBuilt(L"the delayed start");
    return GateAnswer::NotBuilt;
}

void HideTrayIcon()
{
    NotBuilt(L"HideTrayIcon");
}

HANDLE StartPollingThread(int, HANDLE)
{
    NotBuilt(L"StartPollingThread");
    return nullptr;
}

void StopPollingThread(int, HANDLE, HANDLE) {}

bool IsRestartPending()
{
    NotBuilt(L"IsRestartPending (taken as no restart pending)");
    return false;
}

} // namespace OvSef
