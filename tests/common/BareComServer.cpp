// bare_com_server.exe: the trivial COM local server that benchmarks hold their out-of-process COM calls
// against. One class whose object answers IDispatch and does nothing, served from a single-threaded
// apartment with a message loop (as the display server's host serves its classes); the program ends two
// seconds after its last object and lock have gone.
#include "BareComClass.h"

#include "core/ComObject.h"
#include "core/ComServerModule.h"

#include <windows.h>
#include <oaidl.h>

#include <atomic>

namespace
{

std::atomic<ULONGLONG> g_lastUse{0};

void Touch()
{
    g_lastUse = ::GetTickCount64();
}

Tessel::ComServerModule g_module(Touch);

// Every call returns at once: what is measured is COM's own way there and back.
class BareObject final : public Tessel::ComObject<IDispatch>
{
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info != nullptr)
        {
            *info = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }

private:
    Tessel::ComServerLock m_lock{g_module};
};

class BareFactory final : public Tessel::ComObject<IClassFactory>
{
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        Touch();
        if (out != nullptr)
        {
            *out = nullptr;
        }
        return outer != nullptr ? CLASS_E_NOAGGREGATION : Tessel::MakeComObjectFor<BareObject>(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return g_module.LockServer(lock); }
};

} // namespace

int wmain()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    {
        return 1;
    }
    Touch();
    int result = 0;
    {
        const Microsoft::WRL::ComPtr<BareFactory> factory = Tessel::MakeComObject<BareFactory>();
        const Tessel::ComServerModule::ClassEntry entries[] = {{ovbench::kBareComClass, factory.Get()}};
        if (!factory || FAILED(g_module.RegisterClassObjects(entries)))
        {
            result = 2;
        }
        // Checked every quarter second: unused for two seconds, the server ends.
        const UINT_PTR timer = ::SetTimer(nullptr, 0, 250, nullptr);
        MSG message;
        while (result == 0 && ::GetMessageW(&message, nullptr, 0, 0) > 0)
        {
            if (message.message == WM_TIMER && g_module.LockCount() == 0 &&
                ::GetTickCount64() - g_lastUse >= 2000)
            {
                break;
            }
            ::DispatchMessageW(&message);
        }
        ::KillTimer(nullptr, timer);
        g_module.RevokeClassObjects();
    }
    ::CoUninitialize();
    return result;
}
