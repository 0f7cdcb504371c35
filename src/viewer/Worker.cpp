// The viewer's worker thread: tasks are taken one per wake-up message and run with no lock held, and COM
// calls into the apartment are dispatched between them and during their outgoing calls.
#include "viewer/Worker.h"

#include "core/UniqueHandle.h"

#include "Logging/LogFacade.h"

#include <exception>
#include <system_error>

namespace Platform
{

Worker::Worker() = default;

Worker::~Worker()
{
    try
    {
        stop();
    }
    catch (const std::exception& e)
    {
        // Only the worker thread itself can get here (a task that destroyed its own worker): let it go
        // rather than end the process.
        OV_LOG_FAIL(L"Worker destroyed on its own thread: %hs", e.what());
        if (m_thread.joinable())
        {
            m_thread.detach();
        }
    }
}

bool Worker::start()
{
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.joinable())
        {
            OV_LOG_FAIL(L"The worker thread is already running.");
            return false;
        }
    }
    Tessel::unique_handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ready)
    {
        OV_LOG_FAIL(L"Failed to create the worker's start event. GLE: %lu.", ::GetLastError());
        return false;
    }
    std::thread thread;
    try
    {
        thread = std::thread(&Worker::run, this, ready.get());
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"Failed to start the worker thread: %hs", e.what());
        return false;
    }
    // The thread signals once its queue exists or it has given up; it cannot end without signalling.
    ::WaitForSingleObject(ready.get(), INFINITE);
    bool apartment = false;
    DWORD threadId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thread = std::move(thread);
        apartment = m_apartment;
        threadId = m_threadId;
        queued = m_tasks.size();
    }
    if (!apartment)
    {
        m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threadId = 0;
        return false;
    }
    // Tasks posted while the worker was stopped had no thread to wake.
    for (size_t i = 0; i < queued; ++i)
    {
        ::PostThreadMessageW(threadId, kRunTask, 0, 0);
    }
    return true;
}

void Worker::post(std::function<void()> task)
{
    DWORD threadId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        threadId = m_threadId;
    }
    if (threadId != 0 && !::PostThreadMessageW(threadId, kRunTask, 0, 0))
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to wake the worker thread. GLE: %lu.", ::GetLastError());
    }
}

void Worker::stop()
{
    DWORD threadId = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable())
        {
            return;
        }
        if (m_thread.get_id() == std::this_thread::get_id())
        {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        }
        threadId = m_threadId;
    }
    ::PostThreadMessageW(threadId, kStop, 0, 0);
    m_thread.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threadId = 0;
}

bool Worker::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_thread.joinable();
}

size_t Worker::pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}

void Worker::run(HANDLE ready)
{
    const HRESULT hr = ::CoInitialize(nullptr);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"Failed to initialize COM library in worker thread. Error: %lu",
                    static_cast<unsigned long>(hr));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_apartment = false;
        }
        ::SetEvent(ready);
        return;
    }
    // Makes the thread's message queue before anyone is told the thread exists.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_apartment = true;
        m_threadId = ::GetCurrentThreadId();
    }
    ::SetEvent(ready);
    for (;;)
    {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0)
        {
            break;
        }
        if (got == -1)
        {
            OV_LOG_FAIL(L"Error getting Windows message. GLE: %lu.", ::GetLastError());
            break;
        }
        if (msg.hwnd == nullptr && msg.message == kRunTask)
        {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_tasks.empty())
                {
                    continue;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            // No lock while the task runs: it may post, and COM may dispatch calls that post.
            try
            {
                task();
            }
            catch (const std::exception& e)
            {
                OV_LOG_FAIL(L"A worker task failed: %hs", e.what());
            }
            catch (...)
            {
                OV_LOG_FAIL(L"A worker task failed with an unknown exception.");
            }
            continue;
        }
        if (msg.hwnd == nullptr && msg.message == kStop)
        {
            OV_LOG_TRACE(L"Stop message issued. Stopping worker thread.");
            break;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::CoUninitialize();
}

} // namespace Platform
