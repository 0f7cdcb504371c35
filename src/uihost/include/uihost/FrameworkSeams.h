// The steps of start-up, the loop and the window that the session services provide: the delayed start and
// tray icon (DelayedStart.cpp), shutdown requests (Shutdown.cpp), mode polling (ModePolling.cpp) and the
// first-run gates (FirstRun.cpp).
#pragma once

#include <windows.h>

namespace OvSef
{

enum class GateAnswer
{
    Pass,
    Stop,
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
