// The object that turns a toast's Activated, Dismissed and Failed events into the caller's toast code.
#pragma once

#include "alertcontract/OvAlertLib.h"

#include "alertclient/OvAlert.h"
#include "toastruntime/ToastRuntime.h"

#include "core/ComObject.h"

namespace Beaconry
{

class MetroToastEventHandler
    : public Tessel::ComObject<OvWinRT::IToastActivatedHandler, OvWinRT::IToastDismissedHandler,
                               OvWinRT::IToastFailedHandler>
{
public:
    // Created with no reference: the first holder takes it. A null callback only logs.
    explicit MetroToastEventHandler(PFN_TOAST_CALLBACK callback) : m_callback(callback) {}

    // Activated: 0.
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender, IInspectable* args) override;
    // Dismissed: 2 when the user closed it, 1 otherwise (also when the reason cannot be read).
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender,
                                     OvWinRT::IToastDismissedEventArgs* args) override;
    // Failed: 4.
    HRESULT STDMETHODCALLTYPE Invoke(OvWinRT::IToastNotification* sender,
                                     OvWinRT::IToastFailedEventArgs* args) override;

private:
    void Report(DWORD code) const;

    PFN_TOAST_CALLBACK m_callback;
};

} // namespace Beaconry
