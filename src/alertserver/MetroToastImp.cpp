// The display server's toast builder: the template document with the alert's logo and texts, the notifier
// of the suite's application id, the toast's event handler and its expiration.
#include "alertserver/MetroToastImp.h"

#include "Logging/LogFacade.h"
#include "toastruntime/ToastXml.h"

#include <cstdlib>
#include <new>
#include <utility>

using Microsoft::WRL::ComPtr;
using namespace OvWinRT;

namespace Alarmdesk
{

namespace
{
// Shows one alert as a toast. DisplayToast stores its arguments in members, CreateToastXml fills a
// template document from them, and CreateToast wraps that document in a notification, attaches the
// event handler and shows it. The later stages read those members, so they depend on DisplayToast
// having run first. A failed stage ends the work with its HRESULT, except for the expiration,
// whose failure is only logged.
constexpr const wchar_t* kAppUserModelId = L"Orvane.OvAgent";
constexpr INT64 kExpirationUnits = 70000000; // 7 s in 100 ns
constexpr DWORD kLastTemplate = ToastTemplateType_ToastText04;
} // namespace

// A null runtime is replaced by a new ToastRuntimeAPI and a null sink by the inert one, which is
// why the other methods use both without checking them.
MetroToastImp::MetroToastImp(std::shared_ptr<ToastRuntimeAPI> runtime, ToastAlertSink* sink)
    : m_runtime(runtime ? std::move(runtime) : std::make_shared<ToastRuntimeAPI>()),
      m_sink(sink != nullptr ? *sink : InertToastSink())
{
}

HRESULT MetroToastImp::DisplayToast(DWORD alertId, const wchar_t* heading, const wchar_t* text,
                                    const wchar_t* logoPath, DWORD dismissActionId, DWORD dismissReason,
                                    DWORD clickActionId, DWORD templateType)
{
    // Every call overwrites the arguments of the one before. The strings are copied and null
    // becomes empty, so later code tests only for empty and the caller's buffers need not outlive
    // the call.
    m_alertId = alertId;
    m_heading = heading != nullptr ? heading : L"";
    m_text = text != nullptr ? text : L"";
    m_logoPath = logoPath != nullptr ? logoPath : L"";
    m_dismissActionId = dismissActionId;
    m_dismissReason = dismissReason;
    m_clickActionId = clickActionId;
    // The type is unsigned, so the upper bound is the only check needed; a value beyond the last
    // template falls back to template 0.
    m_templateType = templateType <= kLastTemplate ? templateType : 0;

    ComPtr<IToastNotificationManagerStatics> statics;
    // This one factory serves both halves of the work: it supplies the template document and later
    // the notifier.
    HRESULT hr = m_runtime->GetActivationFactory(kToastNotificationManagerClass,
                                                 __uuidof(IToastNotificationManagerStatics), &statics);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"DisplayToast::GetActivationFactory failed. Error:%x", static_cast<unsigned>(hr));
    }
    else
    {
        ComPtr<IXmlDocument> document;
        hr = CreateToastXml(statics.Get(), &document);
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"DisplayToast::CreateToastXml failed. Error:%x", static_cast<unsigned>(hr));
        }
        else
        {
            hr = CreateToast(statics.Get(), document.Get());
        }
    }
    OV_LOG_TRACE(L"Exiting MetroToastImp::DisplayToast");
    return hr;
}

HRESULT MetroToastImp::CreateToastXml(IToastNotificationManagerStatics* statics,
                                      ComPtr<IXmlDocument>* document)
{
    OV_LOG_TRACE(L"Retrieve the template (%d) XML", m_templateType);
    ComPtr<IXmlDocument> content;
    HRESULT hr = statics->GetTemplateContent(static_cast<ToastTemplateType>(m_templateType), &content);
    // A call that succeeds but yields no object is turned into a failure, so the code below can
    // use the pointer freely. CreateToast applies the same check to the notifier and the
    // notification.
    if (SUCCEEDED(hr) && !content)
    {
        hr = E_POINTER;
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToastXml::GetTemplateContent failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    wchar_t fullPath[MAX_PATH] = {};
    // The logo is mandatory: without a usable path no toast is shown. The empty test must come
    // first because _wfullpath turns an empty string into the current directory. The call only
    // builds a path of at most MAX_PATH characters; it does not look whether the file exists.
    if (m_logoPath.empty() || ::_wfullpath(fullPath, m_logoPath.c_str(), MAX_PATH) == nullptr)
    {
        OV_LOG_FAIL(L"CreateToastXml: the logo path %s cannot be made absolute", m_logoPath.c_str());
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    hr = SetImageSource(*m_runtime, fullPath, content.Get());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToastXml::SetImageSrc failed. imagepath:%s, error:%d", fullPath, hr);
        return hr;
    }
    // Texts that are not empty are packed to the front. With no heading and the text "Disk full",
    // texts[0] is "Disk full", lengths[0] is 9 and count is 1, so the description fills the first
    // text element instead of leaving a gap there.
    const wchar_t* texts[2] = {};
    UINT32 lengths[2] = {};
    UINT32 count = 0;
    if (!m_heading.empty())
    {
        OV_LOG_TRACE(L"Metro title:%s", m_heading.c_str());
        texts[count] = m_heading.c_str();
        lengths[count++] = static_cast<UINT32>(m_heading.size());
    }
    if (!m_text.empty())
    {
        OV_LOG_TRACE(L"Metro Description:%s", m_text.c_str());
        texts[count] = m_text.c_str();
        lengths[count++] = static_cast<UINT32>(m_text.size());
    }
    // With heading and text both empty, count is 0 and SetTextValues answers E_INVALIDARG, so an
    // alert without words gets no toast. The caller's document is set only on success.
    hr = SetTextValues(texts, count, lengths, content.Get());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToastXml::SetTextValues failed. Error:%x", static_cast<unsigned>(hr));
    }
    else
    {
        *document = std::move(content);
    }
    OV_LOG_TRACE(L"Exiting MetroToastImp::CreateToastXml");
    return hr;
}

HRESULT MetroToastImp::SetTextValues(const wchar_t* const* texts, UINT32 count, const UINT32* lengths,
                                     IXmlDocument* document)
{
    if (texts == nullptr || lengths == nullptr || count == 0)
    {
        return E_INVALIDARG;
    }
    OV_LOG_TRACE(L"textValuesCount:%d", count);
    ComPtr<IXmlNodeList> elements;
    // The elements are taken by position: texts[0] goes into the first "text" element of the
    // template, texts[1] into the second.
    HRESULT hr = ElementsNamed(*m_runtime, document, L"text", &elements);
    UINT32 available = 0;
    if (SUCCEEDED(hr))
    {
        hr = elements->get_Length(&available);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    OV_LOG_TRACE(L"number of texts provided:%d, number of  acceptable:%d", count, available);
    // Extra texts are dropped, extra elements stay empty.
    for (UINT32 i = 0; i < count && i < available; ++i)
    {
        ComPtr<IXmlNode> element;
        hr = elements->Item(i, &element);
        if (SUCCEEDED(hr) && !element)
        {
            // The index is below the reported length, so a missing node here is treated as an
            // error and not as the end of the list.
            hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        if (SUCCEEDED(hr))
        {
            hr = AppendTextNode(*m_runtime, texts[i], element.Get(), document);
        }
    }
    OV_LOG_TRACE(L"Exiting MetroToastImp::SetTextValues");
    return hr;
}

HRESULT MetroToastImp::CreateToast(IToastNotificationManagerStatics* statics, IXmlDocument* document)
{
    OV_LOG_TRACE(L"Entering MetroToastImp::CreateToast");
    StringRef id;
    HRESULT hr = MakeStringRef(*m_runtime, kAppUserModelId, id);
    ComPtr<IToastNotifier> notifier;
    if (SUCCEEDED(hr))
    {
        // The notifier comes before the notification and the handler, so a refused application id
        // ends the call while m_handler still holds the previous handler.
        hr = statics->CreateToastNotifierWithId(id.string, &notifier);
        if (SUCCEEDED(hr) && !notifier)
        {
            hr = E_POINTER;
        }
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toastManager->CreateToastNotifierWithId() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    ComPtr<IToastNotificationFactory> factory;
    hr = m_runtime->GetActivationFactory(kToastNotificationClass, __uuidof(IToastNotificationFactory),
                                         &factory);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToast::GetActivationFactory() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    ComPtr<IToastNotification> toast;
    hr = factory->CreateToastNotification(document, &toast);
    if (SUCCEEDED(hr) && !toast)
    {
        hr = E_POINTER;
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->CreateToastNotification() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    // The ids are handed over when the handler is made. A later DisplayToast may overwrite the
    // members, yet events of this toast still name its own alert.
    ComPtr<MetroToastEventHandler> handler = Tessel::MakeComObject<MetroToastEventHandler>(
        m_sink, m_alertId, m_dismissActionId, m_dismissReason, m_clickActionId);
    if (!handler)
    {
        return E_OUTOFMEMORY;
    }
    {
        // The previous handler is released after the lock: its own toast may still call it.
        ComPtr<MetroToastEventHandler> previous;
        // Locals are destroyed in reverse order, so previous has to be declared before the lock
        // for its release to happen after the unlock. Swapping the two lines would run that
        // release with the mutex held.
        std::lock_guard<std::mutex> lock(m_handlerLock);
        previous = std::exchange(m_handler, handler);
    }
    // One token serves all three registrations, each overwriting the last, because nothing here
    // unregisters a handler.
    EventRegistrationToken token{};
    // Each cast picks the handler interface, and with it the Invoke overload, that the event
    // reaches. All three registrations precede Show, so an event raised as soon as the toast
    // appears already finds its handler.
    hr = toast->add_Activated(static_cast<IToastActivatedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Activated() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    hr = toast->add_Dismissed(static_cast<IToastDismissedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Dismissed() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    hr = toast->add_Failed(static_cast<IToastFailedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Failed() failed. Error:%x", static_cast<unsigned>(hr));
        return hr;
    }
    // Must run before Show, as the expiration is a property of the notification being shown. It
    // returns nothing, so a failure there does not keep the toast from appearing.
    SetExpiration(toast.Get());
    hr = notifier->Show(toast.Get());
    OV_LOG_TRACE(L"Exitting Create Toast");
    return hr;
}

void MetroToastImp::SetExpiration(IToastNotification* toast)
{
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    DateTime expiration = {};
    // FILETIME counts 100 ns units in two 32-bit halves. The high half is widened before the
    // shift, since shifting a 32-bit value by 32 is undefined. With high 1 and low 5 the time is
    // 4294967301, and the expiration 4364967301.
    expiration.UniversalTime =
        static_cast<INT64>((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) +
        kExpirationUnits;
    ComPtr<IPropertyValueStatics> values;
    ComPtr<IInspectable> boxed;
    ComPtr<IDateTimeReference> reference;
    HRESULT hr =
        m_runtime->GetActivationFactory(kPropertyValueClass, __uuidof(IPropertyValueStatics), &values);
    if (SUCCEEDED(hr))
    {
        hr = values->CreateDateTime(expiration, &boxed);
    }
    if (SUCCEEDED(hr) && !boxed)
    {
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr))
    {
        // put_ExpirationTime takes a reference to a DateTime and not the plain value, so the time
        // is boxed first and the box is then asked for that interface. Each step runs only if the
        // one before it succeeded, which lets a single test at the end report any failure.
        hr = boxed.As(&reference);
    }
    if (SUCCEEDED(hr))
    {
        hr = toast->put_ExpirationTime(reference.Get());
    }
    if (FAILED(hr))
    {
        OV_LOG(OV_LOG_WARNING, L"The toast's expiration could not be set (%x); it is shown without one",
               static_cast<unsigned>(hr));
    }
}

} // namespace Alarmdesk
