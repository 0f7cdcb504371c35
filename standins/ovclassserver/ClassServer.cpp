// Stand-in COM local server: three class objects (the display server's own IOvClassFactory class object,
// one answering only the older checked interface, one a plain IClassFactory) that make an IOvAlarmdesk object
// whose ShowAlert copies the record it receives and answers with its shape, so a client sees records cross
// processes. The display server's class object is also registered as the display server's own class, whose
// notification manager answers E_NOTIMPL as the real one does, noting each call under
// HKCU\Software\Orvane\Standins\ClassServer ("NotificationCalls") for the tests. Ends after 10 s unused.
// The display server's own class (CoOvAlarmdesk) plays the display server for alerts as a test scripts it
// through each alert's title (DisplayScript.h).
#include "alertserver/AlertRecords.h"
#include "alertserver/OvAlertLib.h"
#include "alertserver/OvAlertLibProxy.h"
#include "alertserver/OvClassFactory.h"
#include "ovclassserver/ClassServerIds.h"
#include "DisplayScript.h"

#include <windows.h>

#include <atomic>
#include <new>

namespace
{

std::atomic<long> g_objects{0};
std::atomic<ULONGLONG> g_lastUse{0};

void Touch()
{
    g_lastUse = ::GetTickCount64();
}

// Counts a notification call where a test in another process can see it.
void NoteNotificationCall()
{
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\ClassServer", 0, nullptr, 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    {
        return;
    }
    DWORD calls = 0;
    DWORD size = sizeof(calls);
    ::RegQueryValueExW(key, L"NotificationCalls", nullptr, nullptr, reinterpret_cast<BYTE*>(&calls), &size);
    ++calls;
    ::RegSetValueExW(key, L"NotificationCalls", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&calls),
                     sizeof(calls));
    ::RegCloseKey(key);
}

class AlertObject final : public IOvAlarmdesk, public IOvNotificationMgr
{
public:
    // A scripted object plays the display server for alerts; the others answer with the record's shape.
    explicit AlertObject(bool scripted) : m_scripted(scripted) { ++g_objects; }
    ~AlertObject() { --g_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IOvAlarmdesk)
        {
            *out = static_cast<IOvAlarmdesk*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == IID_IOvNotificationMgr)
        {
            *out = static_cast<IOvNotificationMgr*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG refs = --m_refs;
        if (refs == 0)
        {
            Touch();
            delete this;
        }
        return refs;
    }
    // Answers 1000 * actions + 100 * options + title length, from its own deep copy of the record.
    HRESULT STDMETHODCALLTYPE ShowAlert(tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback,
                                        DWORD timeout, DWORD* id) override
    {
        Touch();
        if (info == nullptr || id == nullptr)
        {
            return E_POINTER;
        }
        if (m_scripted)
        {
            return DisplayScript::Show(info, callback, timeout, id);
        }
        tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(info, nullptr);
        if (copy == nullptr)
        {
            return E_OUTOFMEMORY;
        }
        *id = copy->dwActionCount * 1000 + copy->dwOptionCount * 100 +
              (copy->pwszTitle != nullptr ? static_cast<DWORD>(lstrlenW(copy->pwszTitle)) : 0);
        Alarmdesk::freeAlertInfo(copy);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CloseAlert(DWORD id) override
    {
        Touch();
        return m_scripted ? DisplayScript::Close(id) : S_OK;
    }
    // The display server has no information notifications: both answer E_NOTIMPL, touching no argument.
    HRESULT STDMETHODCALLTYPE ShowVistuleNotification(tagVISTULE_NOTIFICATION_INFO*, WCHAR*, DWORD*) override
    {
        Touch();
        NoteNotificationCall();
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CloseVistuleNotification(DWORD) override
    {
        Touch();
        NoteNotificationCall();
        return E_NOTIMPL;
    }

private:
    std::atomic<ULONG> m_refs{1};
    bool m_scripted;
};

HRESULT MakeObject(REFIID iid, void** out, bool scripted = false)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    AlertObject* object = new (std::nothrow) AlertObject(scripted);
    if (object == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// The display server's own class object serves the checked class.
HRESULT CreateForClassObject(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr ? CLASS_E_NOAGGREGATION : MakeObject(iid, out);
}
// The display server's class itself.
HRESULT CreateDisplayObject(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr ? CLASS_E_NOAGGREGATION : MakeObject(iid, out, true);
}
std::atomic<LONG> g_moduleLocks{0};
LONG LockModule()
{
    Touch();
    return ++g_moduleLocks;
}
LONG UnlockModule()
{
    Touch();
    return --g_moduleLocks;
}

enum class Kind
{
    PreComponentization,
    Plain
};

// One class object that answers, besides IUnknown, exactly the creation interface of its kind. The older
// checked interface shares IOvClassFactory's slot layout: CreateInstance(riid, out).
class ClassObject final : public IOvClassFactory, public IClassFactory
{
public:
    explicit ClassObject(Kind kind) : m_kind(kind) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid == IID_IUnknown)
        {
            *out = m_kind == Kind::Plain ? static_cast<IUnknown*>(static_cast<IClassFactory*>(this))
                                         : static_cast<IUnknown*>(static_cast<IOvClassFactory*>(this));
        }
        else if (iid == IID_IOvClassFactory_PreComponentization && m_kind == Kind::PreComponentization)
        {
            *out = static_cast<IOvClassFactory*>(this);
        }
        else if (iid == IID_IClassFactory && m_kind == Kind::Plain)
        {
            *out = static_cast<IClassFactory*>(this);
        }
        if (*out == nullptr)
        {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    // IOvClassFactory (and the older interface, same slot)
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, IUnknown** out) override
    {
        Touch();
        return MakeObject(iid, reinterpret_cast<void**>(out));
    }
    // IClassFactory
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        Touch();
        if (outer != nullptr)
        {
            return CLASS_E_NOAGGREGATION;
        }
        return MakeObject(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override
    {
        Touch();
        return S_OK;
    }

private:
    Kind m_kind;
};

} // namespace

int main()
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        return 1;
    }
    DWORD proxyCookie = 0;
    if (FAILED(OvAlertLibProxyRegisterInProcess(&proxyCookie)))
    {
        ::CoUninitialize();
        return 2;
    }
    IUnknown* checked = nullptr;
    if (FAILED(Alarmdesk::COvClassFactory::Create(CreateForClassObject, LockModule, UnlockModule,
                                                  IID_IUnknown, reinterpret_cast<void**>(&checked))))
    {
        ::CoUninitialize();
        return 3;
    }
    IUnknown* display = nullptr;
    if (FAILED(Alarmdesk::COvClassFactory::Create(CreateDisplayObject, LockModule, UnlockModule, IID_IUnknown,
                                                  reinterpret_cast<void**>(&display))))
    {
        checked->Release();
        ::CoUninitialize();
        return 3;
    }
    DisplayScript::StartAnswering();
    static ClassObject older(Kind::PreComponentization);
    static ClassObject plain(Kind::Plain);
    struct Registration
    {
        const GUID& clsid;
        IUnknown* object;
        DWORD cookie;
    } registrations[] = {
        {ClassServer::CLSID_Checked, checked, 0},
        {CLSID_CoOvAlarmdesk, display, 0},
        {ClassServer::CLSID_PreComponentization, static_cast<IOvClassFactory*>(&older), 0},
        {ClassServer::CLSID_Plain, static_cast<IClassFactory*>(&plain), 0},
    };
    Touch();
    bool registered = true;
    for (auto& r : registrations)
    {
        registered = registered && SUCCEEDED(::CoRegisterClassObject(r.clsid, r.object, CLSCTX_LOCAL_SERVER,
                                                                     REGCLS_MULTIPLEUSE, &r.cookie));
    }
    // Stay up across the tests that use the server; end once unused for a while (the test run waits for it:
    // it holds the run's output open).
    while (registered && (g_objects > 0 || DisplayScript::Busy() || ::GetTickCount64() - g_lastUse < 10000))
    {
        ::Sleep(250);
    }
    for (auto& r : registrations)
    {
        if (r.cookie != 0)
        {
            ::CoRevokeClassObject(r.cookie);
        }
    }
    DisplayScript::StopAnswering();
    display->Release();
    checked->Release();
    ::CoRevokeClassObject(proxyCookie);
    ::CoUninitialize();
    return registered ? 0 : 4;
}
