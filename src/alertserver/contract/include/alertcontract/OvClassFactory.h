// The display server's class object: answers only the checked creation interface IOvClassFactory (and
// IExternalConnection), and disconnects itself from remote clients when the last strong connection ends.
#pragma once

#include "alertcontract/OvAlertLib.h"
#include "core/ComObject.h"

#include <functional>

namespace Alarmdesk
{

// Makes one instance of a served class (no outer object is ever passed by the class object).
using ObjectCreator = std::function<HRESULT(IUnknown* outer, REFIID iid, void** out)>;
// Raise and lower the server module's lock count; each strong outside connection holds one lock.
using ModuleLockFunction = std::function<LONG()>;

class COvClassFactory final : public Tessel::ComObject<IOvClassFactory, IExternalConnection>
{
public:
    // Makes a class object for `creator` and asks it for `iid`; the object goes again when that fails.
    static HRESULT Create(ObjectCreator creator, ModuleLockFunction lockModule,
                          ModuleLockFunction unlockModule, REFIID iid, void** out);

    COvClassFactory(ObjectCreator creator, ModuleLockFunction lockModule, ModuleLockFunction unlockModule);

    // IOvClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, IUnknown** out) override;
    // IExternalConnection
    DWORD STDMETHODCALLTYPE AddConnection(DWORD kind, DWORD reserved) override;
    DWORD STDMETHODCALLTYPE ReleaseConnection(DWORD kind, DWORD reserved, BOOL lastReleaseCloses) override;

    LONG Connections() const { return m_connections; }

private:
    ~COvClassFactory() override = default;

    volatile LONG m_connections = 0;
    ObjectCreator m_creator;
    ModuleLockFunction m_lockModule;
    ModuleLockFunction m_unlockModule;
};

} // namespace Alarmdesk
