// COvAlarmdesk: the object behind CoOvAlarmdesk that clients call out of process on the module thread.
// It holds nothing but its count and a lock on the server; the queue and the ids are the module's.
#include "alertserver/AlarmdeskModule.h"

#include "core/ComObject.h"

namespace Alarmdesk
{

namespace
{

class COvAlarmdesk final
    : public Tessel::ComObject<Tessel::Chain<IOvAlarmdesk2, IOvAlarmdesk>, IOvNotificationMgr>
{
public:
    HRESULT STDMETHODCALLTYPE ShowAlert(tagOVVIREL_ALERT_INFO* info, IOvAlertCallback* callback,
                                        DWORD timeout, DWORD* alertId) override
    {
        return ComBoundary(
            [&] {
                return CAlarmdeskModule::Instance().ShowAlert(L"tlx_alertplugin", info, callback, timeout,
                                                              alertId);
            });
    }
    HRESULT STDMETHODCALLTYPE ShowAlert2(BSTR pluginId, tagOVVIREL_ALERT_INFO* info,
                                         IOvAlertCallback* callback, DWORD timeout, DWORD* alertId) override
    {
        return ComBoundary(
            [&]
            { return CAlarmdeskModule::Instance().ShowAlert(pluginId, info, callback, timeout, alertId); });
    }
    HRESULT STDMETHODCALLTYPE CloseAlert(DWORD alertId) override
    {
        ComBoundary(
            [&]
            {
                CAlarmdeskModule::Instance().CloseAlert(alertId);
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
    Tessel::ComServerLock m_serverLock{CAlarmdeskModule::Instance().Server()};
};

} // namespace

HRESULT CreateAlarmdeskObject(IUnknown* outer, REFIID iid, void** out)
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
    return Tessel::MakeComObjectFor<COvAlarmdesk>(iid, out);
}

} // namespace Alarmdesk
