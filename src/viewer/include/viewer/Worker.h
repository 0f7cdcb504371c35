// The viewer's own thread: a single-threaded COM apartment with a message loop, so the display server's
// calls into the viewer's callback objects arrive on it; other threads hand it work as tasks.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace Platform
{

class Worker
{
public:
    static constexpr UINT kRunTask = WM_USER + 1;
    static constexpr UINT kStop = WM_USER + 2;

    Worker();
    // Stops the thread; tasks still queued are destroyed without running.
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread and returns once its message queue exists (so no wake-up is lost); tasks posted
    // while the worker was stopped are then woken for. False, and nothing started, when the worker is
    // already running or its thread cannot be made; false as well when the thread could not enter its
    // apartment (it has ended then, and queued tasks wait for a later start).
    bool start();
    // Queues the task and wakes the thread; never waits for the task. A task posted while the worker is
    // stopped runs after the next start.
    virtual void post(std::function<void()> task);
    // Asks the thread to end and waits for it. Throws std::system_error when called on the worker thread.
    void stop();

    bool running() const;
    // Tasks queued and not yet taken.
    size_t pending() const;

private:
    void run(HANDLE ready);

    mutable std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;
    std::thread m_thread;
    DWORD m_threadId = 0; // set before start returns, guarded by m_mutex afterwards
    bool m_apartment = false;
};

} // namespace Platform
