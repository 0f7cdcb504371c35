// The display server's toast builder: one object, kept by the module and reused for every toast, that
// shows an alert as a Windows toast beside its popup (Windows 8 and later, when an immersive app or the
// start screen covers the desktop). Its events close the alert as the page would.
#pragma once

#include "alertserver/MetroToastEventHandler.h"
#include "toastruntime/ToastRuntime.h"

#include <wrl/client.h>

#include <memory>
#include <mutex>
#include <string>

namespace Alarmdesk
{

class MetroToastImp
{
public:
    // `runtime` null: the Windows Runtime itself; `sink` null: the module's.
    explicit MetroToastImp(std::shared_ptr<OvWinRT::ToastRuntimeAPI> runtime = nullptr,
                           ToastAlertSink* sink = nullptr);

    // Shows the toast of alert `alertId` (queue thread): the template's image is `logoPath` made absolute,
    // its texts the heading and the text that are not empty; a click reports `clickActionId`
    // (0xFFFFFFFF: clicks do nothing); going away without a click reports `dismissActionId` as chosen
    // (`dismissReason` 0) or closes with `dismissReason`. A template type above 7 takes 0. The first
    // failing HRESULT, else the notifier's result; the toast expires 7 s after it was made.
    HRESULT DisplayToast(DWORD alertId, const wchar_t* heading, const wchar_t* text, const wchar_t* logoPath,
                         DWORD dismissActionId, DWORD dismissReason, DWORD clickActionId, DWORD templateType);

    HRESULT CreateToastXml(OvWinRT::IToastNotificationManagerStatics* statics,
                           Microsoft::WRL::ComPtr<OvWinRT::IXmlDocument>* document);
    // Gives the i-th "text" element texts[i], for as many as both have; E_INVALIDARG without texts.
    HRESULT SetTextValues(const wchar_t* const* texts, UINT32 count, const UINT32* lengths,
                          OvWinRT::IXmlDocument* document);
    HRESULT CreateToast(OvWinRT::IToastNotificationManagerStatics* statics, OvWinRT::IXmlDocument* document);

private:
    // The expiration: now plus 7 seconds; any failure only leaves the toast without one.
    void SetExpiration(OvWinRT::IToastNotification* toast);

    std::shared_ptr<OvWinRT::ToastRuntimeAPI> m_runtime;
    ToastAlertSink& m_sink;
    DWORD m_alertId = 0;
    std::wstring m_heading;
    std::wstring m_text;
    std::wstring m_logoPath;
    DWORD m_dismissActionId = 0;
    DWORD m_dismissReason = 0;
    DWORD m_clickActionId = 0;
    DWORD m_templateType = 0;
    std::mutex m_handlerLock; // the newest handler is replaced under it
    Microsoft::WRL::ComPtr<MetroToastEventHandler> m_handler;
};

} // namespace Alarmdesk
