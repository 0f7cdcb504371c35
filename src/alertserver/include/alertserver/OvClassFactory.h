// The display server's class object: answers only the checked creation interface IOvClassFactory (and
// IExternalConnection), and disconnects itself from remote clients when the last strong connection ends.
#pragma once

#include "alertserver/OvAlertLib.h"

namespace Alarmdesk
{

// Makes one instance of a served class (no outer object is ever passed by the class object).
using ObjectCreator = HRESULT (*)(IUnknown* outer, REFIID iid, void** out);
// Raise and lower the server module's lock count; each strong outside connection holds one lock.
using ModuleLockFunction = LONG (*)();

class COvClassFactory final : public IOvClassFactory, public IExternalConnection
{
public:
    // Makes a class object for `creator` and asks it for `iid`; the object is deleted when that fails.
    static HRESULT Create(ObjectCreator creator, ModuleLockFunction lockModule,
                          ModuleLockFunction unlockModule, REFIID iid, void** out);

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // IOvClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, IUnknown** out) override;
    // IExternalConnection
    DWORD STDMETHODCALLTYPE AddConnection(DWORD kind, DWORD reserved) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD kind, DWORD reserved, BOOL lastReleaseCloses) override;

    LONG Connections() const { return m_connections; }

private:
    COvClassFactory(ObjectCreator creator, ModuleLockFunction lockModule, ModuleLockFunction unlockModule);
    ~COvClassFactory();

    volatile LONG m_refs = 0;
    CRITICAL_SECTION m_lock{};
    bool m_lockInitialised = false;
    volatile LONG m_connections = 0;
    ObjectCreator m_creator;
    ModuleLockFunction m_lockModule;
    ModuleLockFunction m_unlockModule;
};

} // namespace Alarmdesk
