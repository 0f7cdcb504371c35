// The viewer's own thread: a single-threaded COM apartment that pumps its messages, so the display
// server's calls into the viewer's callback objects arrive on it; other threads hand it work as tasks.
// Built on the core library's worker thread; a stopped worker can be started again.
#pragma once

#include "core/WorkerThread.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace Platform
{

class Worker
{
public:
    Worker();
    // Stops the thread; tasks still queued while it was stopped are destroyed without running.
    virtual ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts a thread; tasks posted while the worker was stopped run first, in order. False when the
    // worker is already running or no thread can be made (the tasks then stay queued).
    bool start();
    // Queues the task; never waits for it. A task posted while the worker is stopped runs after the next
    // start. Tasks run one at a time, with no lock held; one that throws is logged and the worker goes on.
    virtual void post(std::function<void()> task);
    // Lets the tasks posted so far run and waits for the thread to end. Throws std::system_error when
    // called on the worker thread itself.
    void stop();

    bool running() const;
    // Tasks held while the worker is stopped.
    size_t pending() const;

private:
    mutable std::mutex m_mutex;
    std::unique_ptr<Tessel::WorkerThread> m_thread; // present while running
    std::deque<std::function<void()>> m_held;       // posted while stopped
};

} // namespace Platform
