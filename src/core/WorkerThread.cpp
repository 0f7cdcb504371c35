// The worker thread: its queue, its loop (plain, or pumping messages in an apartment), its module pin and
// its bounded stop.
#include "core/WorkerThread.h"

#include "core/FailureReport.h"
#include "core/UniqueHandle.h"

#include <objbase.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace Tessel
{

// Runs posted tasks one at a time, in order, on a thread of its own that may also pump window
// messages. The State is shared between the WorkerThread object and the thread, so it outlives
// whichever ends first. Start launches WorkerMain, which enters Loop; Post appends to the queue
// and signals `wake`; Stop sets `stopping`, and the loop ends once the queue is empty. Tasks may
// be posted before Start, but none are accepted after a stop was requested. The thread also holds
// a reference on its module, so the code stays loaded until it exits.
struct WorkerThread::State
{
    explicit State(const WorkerOptions& options) : options(options) {}

    // Read without the lock from both sides, which works because nothing changes it after
    // construction.
    WorkerOptions options;
    std::mutex lock; // guards the fields below; never held while a task runs
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    unique_handle thread;
    DWORD threadId = 0;
    unique_handle wake{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};     // auto-reset: a post or a stop
    unique_handle stopEvent{::CreateEventW(nullptr, TRUE, FALSE, nullptr)}; // manual: a stop was asked for

    // A single-threaded apartment pumps even when pumpMessages is off, because COM delivers calls
    // from other threads to it through window messages.
    bool Pumps() const
    {
        return options.pumpMessages || options.apartment == WorkerApartment::SingleThreaded;
    }

    void RequestStop()
    {
        {
            // The flag is set before the events, so a loop woken by `wake` finds it in Next.
            std::lock_guard<std::mutex> guard(lock);
            stopping = true;
        }
        ::SetEvent(stopEvent.get());
        ::SetEvent(wake.get());
    }

    // The next task, or an empty function when the queue is empty; `done` when it is empty and stopping.
    std::function<void()> Next(bool& done)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Both conditions are needed: a stop lets tasks already queued run first. With two tasks
        // queued, the calls return the first, the second, and then an empty function with `done`
        // set.
        done = tasks.empty() && stopping;
        if (tasks.empty())
        {
            return {};
        }
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        return task;
    }

    // An exception that left the thread function would end the process, so it is logged here and
    // the loop goes on to the next task.
    void RunTask(std::function<void()>& task)
    {
        try
        {
            task();
        }
        catch (const std::exception& e)
        {
            OV_REPORT(OV_LOG_ERROR, L"A task of %s failed with an exception: %hs", options.name, e.what());
        }
        catch (...)
        {
            OV_REPORT(OV_LOG_ERROR, L"A task of %s failed with an exception.", options.name);
        }
    }

    // Dispatches what is in the thread's message queue; false when WM_QUIT came and stops this worker.
    bool PumpMessages()
    {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            // PeekMessageW returns WM_QUIT like any other message, so it has to be recognised
            // here; dispatching it would do nothing.
            if (message.message == WM_QUIT)
            {
                if (options.quitStops)
                {
                    return false;
                }
                OV_REPORT(OV_LOG_WARNING, L"%s dropped a WM_QUIT: it ends only when stopped.", options.name);
                continue;
            }
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        return true;
    }

    // Alternates between draining the queue and waiting. `wake` is auto-reset, so three posts made
    // during one task leave a single signal; none is lost, because the loop waits only after Next
    // has found the queue empty.
    void Loop()
    {
        for (;;)
        {
            bool done = false;
            std::function<void()> task = Next(done);
            if (task)
            {
                RunTask(task);
                task = nullptr; // whatever the task holds goes here, on this thread, without a lock
                // Messages are pumped after each task too, so a long queue cannot keep the windows
                // of this thread waiting until it is drained.
                if (Pumps() && !PumpMessages())
                {
                    // After a WM_QUIT the loop does not return at once: tasks still queued run,
                    // and Next then reports `done`.
                    RequestStop();
                }
                continue;
            }
            if (done)
            {
                return;
            }
            const HANDLE wakeHandle = wake.get();
            // The waits are alertable so that APCs queued to this thread can run.
            // MWMO_INPUTAVAILABLE makes the wait return for messages that an earlier peek has seen
            // but left in the queue, which would otherwise not wake it.
            const DWORD wait = Pumps() ? ::MsgWaitForMultipleObjectsEx(1, &wakeHandle, INFINITE, QS_ALLINPUT,
                                                                       MWMO_ALERTABLE | MWMO_INPUTAVAILABLE)
                                       : ::WaitForSingleObjectEx(wakeHandle, INFINITE, TRUE);
            // With one handle, WAIT_OBJECT_0 means `wake` and WAIT_OBJECT_0 + 1 means messages. A
            // wake needs no branch, since the next pass looks at the queue anyway.
            if (wait == WAIT_OBJECT_0 + 1 && Pumps() && !PumpMessages())
            {
                RequestStop();
            }
            else if (wait == WAIT_FAILED)
            {
                OV_REPORT(OV_LOG_ERROR, L"%s could not wait (%u); it ends.", options.name, ::GetLastError());
                // Stopping comes before dropping, so that no Post can add a task after the queue
                // was emptied.
                RequestStop();
                DropTasks();
                return;
            }
            // WAIT_IO_COMPLETION: APCs queued to the thread ran; look again.
        }
    }

    void DropTasks()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> guard(lock);
            // The swap moves the tasks out so that they are destroyed after the lock is released.
            // A destructor that calls Post would otherwise block on a mutex its own thread holds.
            dropped.swap(tasks);
        }
        if (!dropped.empty())
        {
            OV_REPORT(OV_LOG_WARNING, L"%s dropped %u tasks that never ran.", options.name,
                      static_cast<unsigned>(dropped.size()));
        }
    }
};

namespace
{

// What CreateThread's single pointer carries to the new thread. Launch owns it until the thread
// exists, then WorkerMain does.
struct ThreadStart
{
    std::shared_ptr<WorkerThread::State> state;
    HMODULE pin = nullptr;
};

DWORD WINAPI WorkerMain(void* parameter)
{
    // Kept outside the block because it is needed after the ThreadStart has been deleted.
    HMODULE pin = nullptr;
    {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
        pin = start->pin;
        const std::shared_ptr<WorkerThread::State> state = std::move(start->state);
        start.reset();
        bool comStarted = false;
        if (state->options.apartment == WorkerApartment::SingleThreaded)
        {
            const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // S_FALSE counts as success as well and must also be balanced by CoUninitialize; a
            // failed call must not be.
            comStarted = SUCCEEDED(hr);
            if (!comStarted)
            {
                OV_REPORT(OV_LOG_ERROR, L"%s could not enter its apartment (0x%08X).", state->options.name,
                          static_cast<unsigned>(hr));
            }
        }
        if (state->Pumps())
        {
            MSG message;
            ::PeekMessageW(&message, nullptr, 0, 0,
                           PM_NOREMOVE); // the queue exists before anyone posts to it
        }
        state->Loop();
        if (comStarted)
        {
            ::CoUninitialize();
        }
    } // the thread's share of the state goes before the module may go
    ::FreeLibraryAndExitThread(pin, 0);
    // Not reached, since FreeLibraryAndExitThread does not return. For the same reason no
    // destructor of this function would run after it, hence the inner block.
    return 0;
}

// Pins the module that holds this copy of the worker; null (logged) when it cannot.
HMODULE PinThisModule(const wchar_t* name)
{
    HMODULE module = nullptr;
    // The address flag finds the module from a function inside it, so this works in a DLL as well
    // as in the executable. The call raises the module's reference count, which WorkerMain gives
    // back on exit.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&WorkerMain),
                              &module))
    {
        OV_REPORT(OV_LOG_ERROR, L"%s could not pin its module (%u).", name, ::GetLastError());
        return nullptr;
    }
    return module;
}

// An explicit stackReserve wins; otherwise a pumping worker gets 1 MiB, because window procedures
// and COM calls run on its stack, and a plain one 256 KiB.
SIZE_T StackReserve(const WorkerOptions& options)
{
    constexpr SIZE_T kPlain = 256 * 1024;
    constexpr SIZE_T kPumping = 1024 * 1024;
    if (options.stackReserve != 0)
    {
        return options.stackReserve;
    }
    return options.pumpMessages || options.apartment == WorkerApartment::SingleThreaded ? kPumping : kPlain;
}

// Starts the thread of `state`; its handle and id are stored there. False, logged, on failure.
bool Launch(const std::shared_ptr<WorkerThread::State>& state)
{
    if (!state->wake || !state->stopEvent)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s has no events (%u).", state->options.name, ::GetLastError());
        return false;
    }
    // Taken before the thread is created, so there is no moment when the thread runs without its
    // module being held.
    unique_hmodule pin(PinThisModule(state->options.name));
    if (!pin)
    {
        return false;
    }
    std::unique_ptr<ThreadStart> start(new (std::nothrow) ThreadStart{state, pin.get()});
    if (!start)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s could not be started: out of memory.", state->options.name);
        return false;
    }
    DWORD threadId = 0;
    HANDLE thread = ::CreateThread(nullptr, StackReserve(state->options), &WorkerMain, start.get(),
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
    if (thread == nullptr)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s could not be started (%u).", state->options.name, ::GetLastError());
        return false;
    }
    start.release(); // the thread's now, with the pin
    pin.release();
    // The new thread may already be running here. Both callers hold the state's lock, so it cannot
    // take a task before its handle and id are stored.
    state->thread.reset(thread);
    state->threadId = threadId;
    return true;
}

} // namespace

WorkerThread::WorkerThread(WorkerOptions options) : m_state(std::make_shared<State>(options)) {}

WorkerThread::~WorkerThread()
{
    // A Stop has already waited its full time in vain, so the destructor only repeats the request.
    // The thread's own share keeps the State alive until it ends.
    if (m_stopTimedOut)
    {
        m_state->RequestStop();
        return;
    }
    Stop(kDefaultStopMs);
}

bool WorkerThread::Start()
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // The handle stays set after the thread has ended, so one object launches at most one thread;
    // IsRunning tells whether it still lives.
    if (m_state->thread)
    {
        return true;
    }
    if (m_state->stopping)
    {
        return false;
    }
    return Launch(m_state);
}

// True means queued, not run: a task can still be dropped if the worker is never started or its
// wait fails.
bool WorkerThread::Post(std::function<void()> task)
{
    if (!task)
    {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->stopping)
        {
            return false;
        }
        try
        {
            m_state->tasks.push_back(std::move(task));
        }
        catch (const std::bad_alloc&)
        {
            OV_REPORT(OV_LOG_ERROR, L"%s could not queue a task: out of memory.", m_state->options.name);
            return false;
        }
    }
    ::SetEvent(m_state->wake.get());
    return true;
}

bool WorkerThread::Stop(DWORD timeoutMs)
{
    m_state->RequestStop();
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        thread = m_state->thread.get();
        threadId = m_state->threadId;
    }
    // Never started: nobody will run the queue, so it is emptied here. `stopping` stays set, and a
    // later Start returns false.
    if (thread == nullptr)
    {
        m_state->DropTasks();
        return true;
    }
    // Waiting here would make the thread wait for its own end, up to the full timeout.
    if (threadId == ::GetCurrentThreadId())
    {
        OV_REPORT(OV_LOG_ERROR, L"%s was asked to stop by its own task: it ends after that task.",
                  m_state->options.name);
        return false;
    }
    const DWORD wait = ::WaitForSingleObject(thread, timeoutMs);
    // Set anew by each wait, so a later Stop that succeeds clears the flag and the destructor
    // takes its normal path.
    m_stopTimedOut = wait != WAIT_OBJECT_0;
    if (m_stopTimedOut)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s (thread %u) did not end within %u ms (%u).", m_state->options.name,
                  threadId, timeoutMs, wait);
        return false;
    }
    return true;
}

bool WorkerThread::IsRunning() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    // A thread handle becomes signalled when the thread ends, so a zero wait that times out means
    // it is still running.
    return m_state->thread && ::WaitForSingleObject(m_state->thread.get(), 0) == WAIT_TIMEOUT;
}

DWORD WorkerThread::ThreadId() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->threadId;
}

// Manual-reset, so it stays signalled once a stop is requested, and a long task can poll it or
// wait on it to finish early. The State keeps ownership of the handle.
HANDLE WorkerThread::StopEvent() const
{
    return m_state->stopEvent.get();
}

// Runs one task without a WorkerThread object: after the return, the thread holds the only share
// of the State. True means that the thread was started, not that the task has finished.
bool WorkerThread::RunDetached(std::function<void()> task, const wchar_t* name)
{
    if (!task)
    {
        return false;
    }
    WorkerOptions options;
    options.name = name;
    std::shared_ptr<State> state;
    try
    {
        state = std::make_shared<State>(options);
        state->tasks.push_back(std::move(task));
    }
    catch (const std::bad_alloc&)
    {
        OV_REPORT(OV_LOG_ERROR, L"%s could not be started: out of memory.", name);
        return false;
    }
    state->stopping = true; // the one task, then the end
    // Declared after `state`, so it is released before this function gives up its share of the
    // mutex's owner.
    std::lock_guard<std::mutex> guard(state->lock);
    if (!Launch(state))
    {
        state->tasks.clear();
        return false;
    }
    return true;
}

} // namespace Tessel
