// The proxies the command program marshals the service-stop calls with.
#include "platcmd/ServiceStop.h"

#include "platcmd/ServiceStopProxy.h"

#include "Logging/LogFacade.h"
#include "alertcontract/OvAlertLibProxy.h"

ServiceStopProxies::ServiceStopProxies()
{
    // A failure leaves the machine's registered proxies to answer, if it has any.
    const HRESULT factories = OvAlertLibProxyRegisterInProcess(&m_classFactoryCookie);
    const HRESULT stopper = ServiceStopProxyRegisterInProcess(&m_serviceStopCookie);
    if (FAILED(factories) || FAILED(stopper))
    {
        OV_LOG_FAIL(L"Proxies not served by this program, hr = 0x%x, 0x%x", static_cast<unsigned>(factories),
                    static_cast<unsigned>(stopper));
    }
}

ServiceStopProxies::~ServiceStopProxies()
{
    for (const DWORD cookie : {m_serviceStopCookie, m_classFactoryCookie})
    {
        if (cookie != 0)
        {
            ::CoRevokeClassObject(cookie);
        }
    }
}
