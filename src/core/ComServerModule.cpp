// Class-object registration and the server lock count of an out-of-process COM server.
#include "core/ComServerModule.h"

#include <new>
#include <utility>

namespace Tessel
{

// Registers a batch of class objects with COM on an all-or-nothing basis, keeps their cookies
// until they are revoked, and counts server locks so that the callback given here runs when the
// count falls from 1 to 0. A batch registered as suspended takes no activation requests until
// ResumeClassObjects, so a server can finish its setup first. Destruction revokes whatever is
// still registered. The lock count changes by interlocked operations, while the cookie list has no
// lock of its own.
ComServerModule::ComServerModule(std::function<void()> onLastLock) : m_onLastLock(std::move(onLastLock)) {}

ComServerModule::~ComServerModule()
{
    RevokeClassObjects();
}

HRESULT ComServerModule::RegisterClassObjects(const ClassEntry* entries, size_t count, bool suspended)
{
    if (entries == nullptr && count != 0)
    {
        return E_POINTER;
    }
    const DWORD flags = REGCLS_MULTIPLEUSE | (suspended ? REGCLS_SUSPENDED : 0);
    std::vector<DWORD> added;
    try
    {
        added.reserve(count);
        // Both reservations come before the first registration, so no later push_back or insert
        // can throw and lose the cookie of a live class object.
        m_cookies.reserve(m_cookies.size() + count);
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    for (size_t i = 0; i < count; ++i)
    {
        HRESULT hr = entries[i].classObject != nullptr ? S_OK : E_POINTER;
        DWORD cookie = 0;
        if (SUCCEEDED(hr))
        {
            hr = ::CoRegisterClassObject(entries[i].clsid, entries[i].classObject, CLSCTX_LOCAL_SERVER, flags,
                                         &cookie);
        }
        if (FAILED(hr))
        {
            for (DWORD done : added)
            {
                ::CoRevokeClassObject(done);
            }
            return hr;
        }
        added.push_back(cookie);
    }
    m_cookies.insert(m_cookies.end(), added.begin(), added.end()); // capacity reserved above
    return S_OK;
}

HRESULT ComServerModule::ResumeClassObjects()
{
    return ::CoResumeClassObjects();
}

HRESULT ComServerModule::RevokeClassObjects()
{
    HRESULT first = S_OK;
    for (DWORD cookie : m_cookies)
    {
        const HRESULT hr = ::CoRevokeClassObject(cookie);
        if (FAILED(hr) && SUCCEEDED(first))
        {
            first = hr;
        }
    }
    // The list is emptied even when a revoke failed, so a second call, such as the destructor's,
    // finds nothing to do.
    m_cookies.clear();
    return first;
}

LONG ComServerModule::Lock()
{
    return ::InterlockedIncrement(&m_locks);
}

LONG ComServerModule::Unlock()
{
    LONG current = m_locks;
    for (;;)
    {
        if (current <= 0)
        {
            return -1;
        }
        // The count drops only if it still equals current. With two threads at 2, one stores 1;
        // the other sees 1, retries, stores 0 and alone runs the callback.
        const LONG seen = ::InterlockedCompareExchange(&m_locks, current - 1, current);
        if (seen == current)
        {
            break;
        }
        current = seen;
    }
    if (current == 1 && m_onLastLock)
    {
        m_onLastLock();
    }
    return current - 1;
}

HRESULT ComServerModule::LockServer(BOOL lock)
{
    if (lock)
    {
        Lock();
    }
    else if (Unlock() < 0)
    {
        return E_UNEXPECTED;
    }
    return S_OK;
}

std::function<void()> ComServerModule::QuitThread(DWORD threadId)
{
    return [threadId] { ::PostThreadMessageW(threadId, WM_QUIT, 0, 0); };
}

} // namespace Tessel
