// The outside service-stop server as the command program reaches it: its class, its interface
// (platcmd/OvServiceStop.h, generated) and the proxies this process marshals the calls with.
#pragma once

#include "platcmd/OvServiceStop.h"

#include <windows.h>

// {050813AE-50A9-44C9-8498-14DE61E60D23}
constexpr CLSID CLSID_OvServiceStop = {
    0x050813AE, 0x50A9, 0x44C9, {0x84, 0x98, 0x14, 0xDE, 0x61, 0xE6, 0x0D, 0x23}};

// For its lifetime, this process marshals the checked class-object interfaces and IOvServiceStop with
// proxies of its own, whatever the machine has registered. Needs COM on the thread.
class ServiceStopProxies
{
public:
    ServiceStopProxies();
    ~ServiceStopProxies();
    ServiceStopProxies(const ServiceStopProxies&) = delete;
    ServiceStopProxies& operator=(const ServiceStopProxies&) = delete;

private:
    DWORD m_classFactoryCookie = 0;
    DWORD m_serviceStopCookie = 0;
};
