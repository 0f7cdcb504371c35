// The display server's class object (IOvClassFactory with IExternalConnection).
#include "alertserver/OvClassFactory.h"

#include <new>

namespace Alarmdesk
{

// A reference-counted class object that makes instances through a creator function it is given and
// holds a module lock for each strong external connection. Create is the way to a finished object:
// it constructs, initialises the critical section, then asks for the wanted interface.
// AddConnection and ReleaseConnection must be paired, as each strong call locks or unlocks the
// module once.
COvClassFactory::COvClassFactory(ObjectCreator creator, ModuleLockFunction lockModule,
                                 ModuleLockFunction unlockModule)
    : m_creator(creator), m_lockModule(lockModule), m_unlockModule(unlockModule)
{
}

COvClassFactory::~COvClassFactory()
{
    // Create also deletes an object whose critical section failed to initialise; the flag keeps
    // that one from being deleted here.
    if (m_lockInitialised)
    {
        ::DeleteCriticalSection(&m_lock);
    }
}

HRESULT COvClassFactory::Create(ObjectCreator creator, ModuleLockFunction lockModule,
                                ModuleLockFunction unlockModule, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    auto* object = new (std::nothrow) COvClassFactory(creator, lockModule, unlockModule);
    if (object == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    if (!::InitializeCriticalSectionEx(&object->m_lock, 0, 0))
    {
        const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
        delete object;
        return hr;
    }
    object->m_lockInitialised = true;
    // A successful query takes the caller's reference. A refused one took none, so the object is
    // deleted directly and not through Release.
    const HRESULT hr = object->QueryInterface(iid, out);
    if (FAILED(hr))
    {
        delete object;
    }
    return hr;
}

HRESULT COvClassFactory::QueryInterface(REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // Only the checked interface: plain creation (IClassFactory) and the older interface are refused.
    if (iid == IID_IUnknown || iid == IID_IOvClassFactory)
    {
        *out = static_cast<IOvClassFactory*>(this);
    }
    else if (iid == IID_IExternalConnection)
    {
        *out = static_cast<IExternalConnection*>(this);
    }
    else
    {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG COvClassFactory::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_refs));
}

ULONG COvClassFactory::Release()
{
    const LONG refs = ::InterlockedDecrement(&m_refs);
    if (refs == 0)
    {
        delete this;
    }
    // The count comes from the local copy, because the object may already be gone at this point.
    return static_cast<ULONG>(refs);
}

HRESULT COvClassFactory::CreateInstance(REFIID iid, IUnknown** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    return m_creator(nullptr, iid, reinterpret_cast<void**>(out));
}

DWORD COvClassFactory::AddConnection(DWORD kind, DWORD)
{
    // Only strong connections count; others return 0 and leave the module lock alone.
    if ((kind & EXTCONN_STRONG) == 0)
    {
        return 0;
    }
    const LONG count = ::InterlockedIncrement(&m_connections);
    if (m_lockModule != nullptr)
    {
        m_lockModule();
    }
    return static_cast<DWORD>(count);
}

DWORD COvClassFactory::ReleaseConnection(DWORD kind, DWORD, BOOL lastReleaseCloses)
{
    if ((kind & EXTCONN_STRONG) == 0)
    {
        return 0;
    }
    // With two strong connections the counts returned are 1 and then 0, and only the second
    // release can disconnect the remaining clients. The module is unlocked after that, so it stays
    // locked while CoDisconnectObject runs.
    const LONG count = ::InterlockedDecrement(&m_connections);
    if (count == 0 && lastReleaseCloses == 1)
    {
        ::CoDisconnectObject(static_cast<IOvClassFactory*>(this), 0);
    }
    if (m_unlockModule != nullptr)
    {
        m_unlockModule();
    }
    return static_cast<DWORD>(count);
}

} // namespace Alarmdesk
