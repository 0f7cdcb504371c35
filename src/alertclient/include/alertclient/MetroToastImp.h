// Windows toast notifications: the toast XML from a Windows template, the notifier of the caller's
// application id, and the event handler that reports how the toast ended.
#pragma once

#include "alertclient/MetroToastEventHandler.h"
#include "alertclient/OvAlert.h"
#include "ToastRuntime.h"

#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace Beaconry
{

class MetroToastImp
{
public:
    // `runtime` null: the real Windows Runtime. `retailDemoMode` answers whether toasts are held back.
    MetroToastImp(std::shared_ptr<OvWinRT::ToastRuntimeAPI> runtime, std::function<bool()> retailDemoMode);

    // Shows one toast; the notifier's result, S_OK when skipped in retail demo mode, else the first
    // failing HRESULT. The callback hears of the toast's end from the toast's own events.
    HRESULT DisplayToast(const wchar_t* appId, const wchar_t* text1, const wchar_t* text2,
                         PFN_TOAST_CALLBACK callback, const wchar_t* imagePath, int32_t templateType);

    HRESULT CreateToastXml(OvWinRT::IToastNotificationManagerStatics* statics, const wchar_t* text1,
                           const wchar_t* text2, const wchar_t* imagePath, int32_t templateType,
                           Microsoft::WRL::ComPtr<OvWinRT::IXmlDocument>* document);
    HRESULT CreateToast(const wchar_t* appId, PFN_TOAST_CALLBACK callback,
                        OvWinRT::IToastNotificationManagerStatics* statics, OvWinRT::IXmlDocument* document);
    HRESULT SetImageSrc(const wchar_t* imagePath, OvWinRT::IXmlDocument* document);
    // Sets texts[i] (lengths[i] characters) into the i-th "text" element. Every text is tried; the
    // result is the first failure, else S_OK.
    HRESULT SetTextValues(const wchar_t* const* texts, const UINT32* lengths, UINT32 count,
                          OvWinRT::IXmlDocument* document);
    // Appends a text node holding `text` to `node`.
    HRESULT SetNodeText(const wchar_t* text, OvWinRT::IXmlNode* node, OvWinRT::IXmlDocument* document);

    // Template numbers outside 0..7 (negative ones too) take ToastImageAndText02.
    static OvWinRT::ToastTemplateType TemplateFor(int32_t templateType);

private:
    // The runtime string reference of a caller's text, alive as long as this object and the text.
    struct StringRef
    {
        HSTRING_HEADER header;
        HSTRING string = nullptr;
    };
    HRESULT MakeRef(const wchar_t* text, StringRef& ref);
    HRESULT ElementsNamed(OvWinRT::IXmlDocument* document, const wchar_t* tagName,
                          OvWinRT::IXmlNodeList** list);

    std::shared_ptr<OvWinRT::ToastRuntimeAPI> m_runtime;
    std::function<bool()> m_retailDemoMode;
    // Toast requests may come from several threads at once: replacing the newest handler is locked.
    std::mutex m_handlerLock;
    Microsoft::WRL::ComPtr<MetroToastEventHandler> m_handler;
};

} // namespace Beaconry
