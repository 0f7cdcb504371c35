// The life of a stand-in COM local server around its class objects: COM, the checked class-object
// interfaces' stubs served by the program itself, the classes registered together, serving until unused
// for a while, everything revoked.
#pragma once

#include "alertcontract/OvAlertLibProxy.h"
#include "core/ComServerModule.h"

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <vector>

namespace ClassServer
{

struct ServedClass
{
    CLSID clsid;
    Microsoft::WRL::ComPtr<IUnknown> classObject;
};

// `makeClasses(std::vector<ServedClass>&)` returns an HRESULT. Serves until `module` holds no lock and
// `lastUse` (GetTickCount64) is `idleMs` old. 0 after serving; 1 no COM, 2 no stubs, 3 no class objects,
// 4 not registered.
template <typename MakeClasses>
int ServeUntilIdle(Tessel::ComServerModule& module, const std::atomic<ULONGLONG>& lastUse, ULONGLONG idleMs,
                   MakeClasses makeClasses)
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        return 1;
    }
    DWORD proxyCookie = 0;
    int result = FAILED(OvAlertLibProxyRegisterInProcess(&proxyCookie)) ? 2 : 0;
    std::vector<ServedClass> classes;
    if (result == 0 && FAILED(makeClasses(classes)))
    {
        result = 3;
    }
    std::vector<Tessel::ComServerModule::ClassEntry> entries;
    for (const ServedClass& served : classes)
    {
        entries.push_back({served.clsid, served.classObject.Get()});
    }
    // Registered suspended, opened at once: a client never finds only some of the classes.
    if (result == 0 && (FAILED(module.RegisterClassObjects(entries.data(), entries.size(), true)) ||
                        FAILED(module.ResumeClassObjects())))
    {
        result = 4;
    }
    // The test run waits for a server it started (it holds the run's output open): end once unused.
    while (result == 0 && (module.LockCount() > 0 || ::GetTickCount64() - lastUse < idleMs))
    {
        ::Sleep(250);
    }
    module.RevokeClassObjects();
    classes.clear();
    if (proxyCookie != 0)
    {
        ::CoRevokeClassObject(proxyCookie);
    }
    ::CoUninitialize();
    return result;
}

} // namespace ClassServer
