// Test doubles of the session services' seams: waits that can be cut short and recorded, and machine facts
// a test describes.
#pragma once

#include "uihost/SessionSeams.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace uihosttest
{

// Waits at most `cap` ms (a wait on a signalled handle still answers at once) and records what was asked.
class CappedWait : public OvSef::WaitApi
{
public:
    explicit CappedWait(DWORD cap) : m_cap(cap) {}
    void Sleep(DWORD ms) override
    {
        Record(ms);
        ::Sleep(ms < m_cap ? ms : m_cap);
    }
    DWORD WaitOne(HANDLE handle, DWORD ms) override
    {
        Record(ms);
        const DWORD result = ::WaitForSingleObject(handle, ms < m_cap ? ms : m_cap);
        return result;
    }
    std::vector<DWORD> Asked()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_asked;
    }
    bool AskedFor(DWORD ms)
    {
        for (DWORD asked : Asked())
        {
            if (asked == ms)
            {
                return true;
            }
        }
        return false;
    }

private:
    void Record(DWORD ms)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_asked.push_back(ms);
    }
    DWORD m_cap;
    std::mutex m_lock;
    std::vector<DWORD> m_asked;
};

class FakeInput : public OvSef::LastInputApi
{
public:
    std::atomic<DWORD> idleMs{0};
    bool LastInputTick(DWORD* tick) override
    {
        *tick = 1000000 - idleMs.load();
        return true;
    }
    ULONGLONG TickCount() override { return 1000000; }
};

// Each read adds 1000 units of total time, of which the next listed usage (in percent) was busy; the last
// usage repeats. `flat` keeps the totals unchanged.
class FakeCpu : public OvSef::CpuTimesApi
{
public:
    std::vector<unsigned> usage{0};
    bool flat = false;
    HANDLE onRead = nullptr; // set on every read
    bool SystemTimes(ULONGLONG* idle, ULONGLONG* kernel, ULONGLONG* user) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!flat)
        {
            const unsigned busy = usage[m_reads < usage.size() ? m_reads : usage.size() - 1];
            m_total += 1000;
            m_idle += 1000 - busy * 10;
            ++m_reads;
        }
        *idle = m_idle;
        *kernel = m_total; // the kernel time holds the idle time
        *user = 0;
        if (onRead != nullptr)
        {
            ::SetEvent(onRead);
        }
        return true;
    }
    size_t Reads()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reads;
    }

private:
    std::mutex m_lock;
    size_t m_reads = 0;
    ULONGLONG m_total = 5000;
    ULONGLONG m_idle = 2000;
};

class FakePower : public OvSef::PowerApi
{
public:
    std::atomic<int> calls{0};
    std::atomic<bool> onBattery{true};
    bool PowerStatus(SYSTEM_POWER_STATUS* status) override
    {
        ++calls;
        status->ACLineStatus = onBattery ? 0 : 1;
        return true;
    }
};

class FakeConsole : public OvSef::ConsoleSessionApi
{
public:
    std::atomic<DWORD> session{0};
    DWORD ActiveConsoleSessionId() override { return session; }
};

class FakeFullScreen : public OvSef::FullScreenApi
{
public:
    std::atomic<int> fullScreen{1};
    std::atomic<BOOL> screenSaver{FALSE};
    int IsFullScreenForeground(BOOL* saver) override
    {
        *saver = screenSaver;
        return fullScreen;
    }
};

class FakeVisibility : public OvSef::AppVisibilityApi
{
public:
    std::atomic<int> answer{1};
    int OnPrimaryMonitor() override { return answer; }
};

class FakeOsId : public OvSef::OsIdApi
{
public:
    explicit FakeOsId(uint32_t id) : m_id(id) {}
    uint32_t OsId() override { return m_id; }

private:
    uint32_t m_id;
};

class FakeOobe : public OvSef::OobeCompleteApi
{
public:
    FakeOobe(Answer answer, BOOL complete) : m_answer(answer), m_complete(complete) {}
    Answer Query(BOOL* complete) override
    {
        *complete = m_complete;
        return m_answer;
    }

private:
    Answer m_answer;
    BOOL m_complete;
};

// Restores the default seams when the test ends.
struct SeamsGuard
{
    ~SeamsGuard() { OvSef::ResetSessionSeams(); }
};

} // namespace uihosttest
