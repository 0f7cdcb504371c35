// Stand-in COM local server: three class objects (the display server's own IOvClassFactory class object,
// one answering only the older checked interface, one a plain IClassFactory) that make an IOvAlarmdesk object
// whose ShowAlert copies the record it receives and answers with its shape, so a client sees records cross
// processes. A second class object of the same kind serves the display server's own class: its notification
// manager answers E_NOTIMPL as the real one does, noting each call under
// HKCU\Software\Orvane\Standins\ClassServer ("NotificationCalls") for the tests, and it plays the display
// server for alerts as each alert's title scripts it (DisplayScript.h). Ends after 10 s unused.
#include "alertcontract/AlertRecords.h"
#include "alertcontract/OvAlertLib.h"
#include "alertcontract/OvAlertLibProxy.h"
#include "alertcontract/OvClassFactory.h"
#include "core/ComObject.h"
#include "core/ComServerModule.h"
#include "ovclassserver/ClassServerIds.h"
#include "DisplayScript.h"
#include "ovclassserver/ServeUntilIdle.h"

#include <windows.h>

#include <atomic>

namespace
{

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

// Every object the server hands out holds the server: the idle countdown starts when the last one goes.
Tessel::ComServerModule g_module(Touch);

class AlertObject final : public Tessel::ComObject<IOvAlarmdesk, IOvNotificationMgr>
{
public:
    // A scripted object plays the display server for alerts; the others answer with the record's shape.
    explicit AlertObject(bool scripted) : m_scripted(scripted) {}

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
    Tessel::ComServerLock m_serverLock{g_module};
    bool m_scripted;
};

HRESULT MakeObject(REFIID iid, void** out, bool scripted = false)
{
    return Tessel::MakeComObjectFor<AlertObject>(iid, out, scripted);
}

// The display server's own class object serves the checked class.
HRESULT CreateForClassObject(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr ? CLASS_E_NOAGGREGATION : MakeObject(iid, out);
}
// The display server's own class.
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
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        Touch();
        return g_module.LockServer(lock);
    }

private:
    Kind m_kind;
};

} // namespace

int main()
{
    Touch();
    DisplayScript::StartAnswering(g_module);
    const int result = ClassServer::ServeUntilIdle(
        g_module, g_lastUse, 10000,
        [](std::vector<ClassServer::ServedClass>& classes)
        {
            Microsoft::WRL::ComPtr<IUnknown> checked;
            const HRESULT hr = Alarmdesk::COvClassFactory::Create(
                CreateForClassObject, LockModule, UnlockModule, IID_IUnknown,
                reinterpret_cast<void**>(checked.GetAddressOf()));
            if (FAILED(hr))
            {
                return hr;
            }
            Microsoft::WRL::ComPtr<IUnknown> display;
            const HRESULT displayHr = Alarmdesk::COvClassFactory::Create(
                CreateDisplayObject, LockModule, UnlockModule, IID_IUnknown,
                reinterpret_cast<void**>(display.GetAddressOf()));
            if (FAILED(displayHr))
            {
                return displayHr;
            }
            static ClassObject older(Kind::PreComponentization);
            static ClassObject plain(Kind::Plain);
            classes = {
                {ClassServer::CLSID_Checked, checked},
                {CLSID_CoOvAlarmdesk, display},
                {ClassServer::CLSID_PreComponentization, static_cast<IOvClassFactory*>(&older)},
                {ClassServer::CLSID_Plain, static_cast<IClassFactory*>(&plain)},
            };
            return S_OK;
        });
    DisplayScript::StopAnswering();
    return result;
}
