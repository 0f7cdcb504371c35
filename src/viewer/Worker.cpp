// The viewer's worker thread over the core library's worker: a single-threaded apartment, restartable,
// holding tasks posted while it is stopped.
#include "viewer/Worker.h"

#include "Logging/LogFacade.h"

#include <system_error>

namespace Platform
{

namespace
{
Tessel::WorkerOptions Options()
{
    Tessel::WorkerOptions options;
    options.name = L"Retroview worker";
    options.apartment = Tessel::WorkerApartment::SingleThreaded;
    options.pumpMessages = true;
    return options;
}
} // namespace

Worker::Worker() = default;

Worker::~Worker()
{
    try
    {
        stop();
    }
    catch (const std::exception& e)
    {
        // Only a task destroying its own worker gets here; the thread then ends on its own.
        OV_LOG_FAIL(L"Worker destroyed on its own thread: %hs", e.what());
    }
}

bool Worker::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_thread)
    {
        OV_LOG_FAIL(L"The worker thread is already running.");
        return false;
    }
    auto thread = std::make_unique<Tessel::WorkerThread>(Options());
    // Tasks posted before the thread exists run first: the core worker queues them before it starts.
    for (auto& task : m_held)
    {
        thread->Post(task);
    }
    if (!thread->Start())
    {
        return false; // the held tasks went with the thread that never ran
    }
    m_held.clear();
    m_thread = std::move(thread);
    return true;
}

void Worker::post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread || !m_thread->Post(task))
    {
        m_held.push_back(std::move(task));
    }
}

void Worker::stop()
{
    std::unique_ptr<Tessel::WorkerThread> thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread)
        {
            return;
        }
        if (m_thread->ThreadId() == ::GetCurrentThreadId())
        {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        thread = std::move(m_thread);
    }
    // The tasks hold the module that owns this worker: the thread must be gone before the module goes, so
    // a stop that outlasts its bound (a display server that does not answer) keeps waiting.
    while (!thread->Stop())
    {
        OV_LOG(OV_LOG_WARNING, L"The worker thread is still busy; waiting for it.");
    }
}

bool Worker::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread != nullptr;
}

size_t Worker::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held.size();
}

} // namespace Platform
