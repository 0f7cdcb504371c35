// Intrusive reference-counted base: a 32-bit count changed with interlocked operations; the object deletes
// itself through its virtual destructor when a release brings the count to zero.
#pragma once

#include <windows.h>

class COvRefCount
{
public:
    COvRefCount() = default;
    COvRefCount(const COvRefCount&) = delete;
    COvRefCount& operator=(const COvRefCount&) = delete;

    LONG AddRef() noexcept { return ::InterlockedIncrement(&m_refCount); }

    LONG Release() noexcept
    {
        const LONG count = ::InterlockedDecrement(&m_refCount);
        if (count == 0)
        {
            delete this;
        }
        return count;
    }

    LONG RefCount() const noexcept { return m_refCount; }

protected:
    // Only Release deletes: a reference-counted object is never destroyed by its holder directly.
    virtual ~COvRefCount() = default;

private:
    // A new object starts with the one reference its creator holds.
    volatile LONG m_refCount = 1;
};
