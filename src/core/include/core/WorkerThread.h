// A thread of our own that outlives the call starting it: it keeps its module loaded while it runs, runs
// posted tasks in order with no lock held, optionally as a COM single-threaded apartment pumping messages
// while idle (windows, APCs, calls into the apartment), and is stopped within a bound.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

namespace Tessel
{

enum class WorkerApartment
{
    None,          // no COM set up by the worker
    SingleThreaded // CoInitializeEx(COINIT_APARTMENTTHREADED) for the thread's life; implies pumping
};

struct WorkerOptions
{
    const wchar_t* name = L"worker"; // in log lines; must outlive the worker (a literal)
    WorkerApartment apartment = WorkerApartment::None;
    // Dispatch the thread's messages while idle and between tasks; WM_QUIT asks the worker to stop.
    bool pumpMessages = false;
    // Whether a WM_QUIT in the thread's queue stops a pumping worker. Any program on the desktop can post
    // one to a thread or its windows: a worker that must not end on a neighbour's word sets false, drops
    // each WM_QUIT (logged) and ends only through Stop.
    bool quitStops = true;
    // Address space reserved for the thread's stack (pages are committed only as it grows). 0: 256 KB for a
    // worker that runs plain tasks, 1 MB for one that pumps (window procedures and COM calls nest there).
    SIZE_T stackReserve = 0;
};

class WorkerThread
{
public:
    static constexpr DWORD kDefaultStopMs = 5000;

    explicit WorkerThread(WorkerOptions options = {});
    // Stop(kDefaultStopMs), unless a stop already timed out: a thread that does not end keeps what it uses
    // and ends on its own later.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread, pinning the module that holds this code until the thread ends. Tasks posted
    // before run first. False (logged) when the thread cannot be made; calling it twice is a no-op.
    bool Start();
    // Queues `task`; tasks run one at a time in posting order, with no lock of the worker held, so a task
    // may post more. A task that throws is logged and the worker goes on. False once a stop was asked for.
    bool Post(std::function<void()> task);
    // Asks the thread to end once the tasks posted so far have run, and waits up to `timeoutMs`. True when
    // it ended (or never started: its tasks are then dropped, logged); false, logged, when it is still
    // running (it keeps its state; a later Stop may wait again) or when called from the worker itself.
    bool Stop(DWORD timeoutMs = kDefaultStopMs);

    bool IsRunning() const;
    DWORD ThreadId() const;
    // Signalled from the moment a stop is asked for: a task that waits for something else waits on it too.
    HANDLE StopEvent() const;

    // Runs `task` once on a thread of its own that keeps this module loaded until it ends; no one waits
    // for it. False (logged) when the thread cannot be made: the task is then dropped unrun.
    static bool RunDetached(std::function<void()> task, const wchar_t* name = L"detached worker");

    struct State;

private:
    std::shared_ptr<State> m_state;
    bool m_stopTimedOut = false; // the destructor then lets the thread go without waiting again
};

} // namespace Tessel
