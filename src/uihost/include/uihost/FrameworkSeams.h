// Steps of start-up, the loop and the window that belong to the delayed start and tray icon, shutdown
// requests, mode polling and the first-run gates, which this version does not build yet (LaterSteps.cpp).
// Each one says so in the log when it is reached and claims nothing: a gate that is not built answers
// NotBuilt and start-up goes on without it; a shutdown request is declined; no polling thread starts.
#pragma once

#include <windows.h>

namespace OvSef
{

enum class GateAnswer
{
    Pass,
    Stop,
    NotBuilt,
};

struct Switches;

// The loop's question on a trigger change: TRUE ends the loop.
BOOL ShouldExit();
// "shRequest": end the instance this process replaces.
void KillUIInstance();
// Windows' and the product's first run, the launch point (start-up steps 6 to 8).
GateAnswer FirstRunGates(const Switches& switches);
// "RunKey": the delayed start behind the tray icon.
GateAnswer WaitForTimer();
void HideTrayIcon();
// Mode-polling thread of `mode` (0, 1, 2) with its exit event; null when none was started.
HANDLE StartPollingThread(int mode, HANDLE exitEvent);
void StopPollingThread(int mode, HANDLE thread, HANDLE exitEvent);
// Whether a restart of the product is pending (a second start's "-Embedding" is then deferred).
bool IsRestartPending();

} // namespace OvSef
