// The display server's class object (IOvClassFactory with IExternalConnection).
#include "alertcontract/OvClassFactory.h"

namespace Alarmdesk
{

COvClassFactory::COvClassFactory(ObjectCreator creator, ModuleLockFunction lockModule,
                                 ModuleLockFunction unlockModule)
    : m_creator(creator), m_lockModule(lockModule), m_unlockModule(unlockModule)
{
}

HRESULT COvClassFactory::Create(ObjectCreator creator, ModuleLockFunction lockModule,
                                ModuleLockFunction unlockModule, REFIID iid, void** out)
{
    return Tessel::MakeComObjectFor<COvClassFactory>(iid, out, creator, lockModule, unlockModule);
}

HRESULT COvClassFactory::CreateInstance(REFIID iid, IUnknown** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    // The creator gets no outer object, and since the out pointer was cleared first, a creator
    // that fails without writing it leaves the caller with null.
    return m_creator(nullptr, iid, reinterpret_cast<void**>(out));
}

DWORD COvClassFactory::AddConnection(DWORD kind, DWORD)
{
    // The kind is a bit mask; a connection without the strong bit is not counted and takes no
    // module lock.
    if ((kind & EXTCONN_STRONG) == 0)
    {
        return 0;
    }
    const LONG count = ::InterlockedIncrement(&m_connections);
    // An empty std::function throws when called, so a missing lock function is skipped.
    if (m_lockModule != nullptr)
    {
        m_lockModule();
    }
    return static_cast<DWORD>(count);
}

DWORD COvClassFactory::ReleaseConnection(DWORD kind, DWORD, BOOL lastReleaseCloses)
{
    // Must filter exactly as AddConnection does, or the count and the module locks drift apart.
    if ((kind & EXTCONN_STRONG) == 0)
    {
        return 0;
    }
    const LONG count = ::InterlockedDecrement(&m_connections);
    // With two strong connections the releases give 1, then 0, and only the second can disconnect.
    if (count == 0 && lastReleaseCloses == 1)
    {
        ::CoDisconnectObject(static_cast<IOvClassFactory*>(this), 0);
    }
    // Unlocking comes last, so this connection's module lock is still held during the disconnect.
    if (m_unlockModule != nullptr)
    {
        m_unlockModule();
    }
    return static_cast<DWORD>(count);
}

} // namespace Alarmdesk
