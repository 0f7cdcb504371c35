// The framework's lock: a critical section (re-entrant on the owning thread, so a module called under it
// may come back into the framework on the same thread).
#pragma once

#include <windows.h>

namespace OvSef
{

class COvLock
{
public:
    COvLock() { ::InitializeCriticalSection(&m_section); }
    virtual ~COvLock() { ::DeleteCriticalSection(&m_section); }
    COvLock(const COvLock&) = delete;
    COvLock& operator=(const COvLock&) = delete;

    void Enter() { ::EnterCriticalSection(&m_section); }
    void Leave() { ::LeaveCriticalSection(&m_section); }

private:
    CRITICAL_SECTION m_section;
};

class COvLockHolder
{
public:
    explicit COvLockHolder(COvLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~COvLockHolder() { m_lock.Leave(); }
    COvLockHolder(const COvLockHolder&) = delete;
    COvLockHolder& operator=(const COvLockHolder&) = delete;

private:
    COvLock& m_lock;
};

} // namespace OvSef
