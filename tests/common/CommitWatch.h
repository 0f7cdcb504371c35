// How far this process's private commit rises above where it stood while a call runs: a thread samples
// it every millisecond, so a peak that is freed again before the call returns is still seen.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstddef>
#include <thread>

namespace ovtest
{

class CommitWatch
{
public:
    CommitWatch() : m_base(Now()), m_peak(m_base)
    {
        m_thread = std::thread(
            [this]
            {
                while (!m_stop.load())
                {
                    Sample();
                    ::Sleep(1);
                }
            });
    }
    CommitWatch(const CommitWatch&) = delete;
    CommitWatch& operator=(const CommitWatch&) = delete;
    ~CommitWatch() { Stop(); }

    // Bytes of the highest sample above the starting point.
    size_t Stop()
    {
        if (m_thread.joinable())
        {
            m_stop = true;
            m_thread.join();
            Sample();
        }
        return m_peak > m_base ? m_peak - m_base : 0;
    }

private:
    static size_t Now()
    {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof(counters);
        return ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))
                   ? counters.PagefileUsage
                   : 0;
    }
    void Sample()
    {
        const size_t now = Now();
        if (now > m_peak)
        {
            m_peak = now;
        }
    }

    size_t m_base;
    size_t m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace ovtest
