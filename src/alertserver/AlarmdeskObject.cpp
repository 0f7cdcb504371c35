// COvAlarmdesk: the object behind CoOvAlarmdesk that clients call out of process on the module thread.
// It holds nothing but its count and a lock on the server; the queue and the ids are the module's.
#include "alertserver/AlarmdeskModule.h"
#include "alertserver/AlertServer.h"

#include "core/ComObject.h"

#include <optional>

namespace Alarmdesk
{

namespace
{

class COvAlarmdesk final
    : public Tessel::ComObject<Tessel::Chain<IOvAlarmdesk2, IOvAlarmdesk>, IOvNotificationMgr>
{
public:
    // `serves`: an object handed to a client, which keeps the server running while it lives.
    COvAlarmdesk(AlertServer& server, bool serves) : m_server(server)
    {
        if (serves)
        {
            m_serverLock.emplace(m_server.Server());
        }
    }

    HRESULT STDMETHODCALLTYPE ShowAlert(tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback,
                                        DWORD timeout, DWORD* alertId) override
    {
        return ComBoundary(
            [&] { return m_server.ShowAlert(L"tlx_alertplugin", info, callback, timeout, alertId); });
    }
    HRESULT STDMETHODCALLTYPE ShowAlert2(BSTR pluginId, tagOVVIREL_ALERT_INFO* info,
                                         IOvAlertCallback* callback, DWORD timeout, DWORD* alertId) override
    {
        return ComBoundary([&] { return m_server.ShowAlert(pluginId, info, callback, timeout, alertId); });
    }
    HRESULT STDMETHODCALLTYPE CloseAlert(DWORD alertId) override
    {
        ComBoundary(
            [&]
            {
                m_server.CloseAlert(alertId);
                return S_OK;
            });
        return S_OK;
    }
    // Information notifications are not the display server's: the alert client library expects E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE ShowVistuleNotification(tagVISTULE_NOTIFICATION_INFO*, WCHAR*, DWORD*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE CloseVistuleNotification(DWORD) override { return E_NOTIMPL; }

private:
    AlertServer& m_server;
    std::optional<Tessel::ComServerLock> m_serverLock;
};

} // namespace

HRESULT CreateAlarmdeskObject(AlertServer& server, IUnknown* outer, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    if (outer != nullptr)
    {
        return CLASS_E_NOAGGREGATION;
    }
    return Tessel::MakeComObjectFor<COvAlarmdesk>(iid, out, server, true);
}

HRESULT CreateAlarmdeskKeeper(AlertServer& server, IUnknown** out)
{
    return Tessel::MakeComObjectFor<COvAlarmdesk>(IID_IUnknown, reinterpret_cast<void**>(out), server, false);
}

} // namespace Alarmdesk
