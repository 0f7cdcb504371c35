// Builds and shows a toast through the Windows Runtime; every failure returns its HRESULT unchanged.
#include "alertclient/MetroToastImp.h"

#include "Logging/LogFacade.h"

#include <new>
#include <strsafe.h>
#include <utility>

namespace Beaconry
{

using Microsoft::WRL::ComPtr;
using namespace OvWinRT;

namespace
{
// "file:///" and the image path must fit here with the terminating null.
constexpr size_t kImageSourceChars = 260;
} // namespace

// A null runtime is replaced by a default one, so m_runtime can be used without a check. An empty
// retailDemoMode is kept as it is and counts as "not in demo mode".
MetroToastImp::MetroToastImp(std::shared_ptr<ToastRuntimeAPI> runtime, std::function<bool()> retailDemoMode)
    : m_runtime(runtime ? std::move(runtime) : std::make_shared<ToastRuntimeAPI>()),
      m_retailDemoMode(std::move(retailDemoMode))
{
}

ToastTemplateType MetroToastImp::TemplateFor(int32_t templateType)
{
    // The unsigned cast lets one comparison reject both ends of the range: -1 becomes 4294967295,
    // lies above the last template and falls back to ToastImageAndText02.
    const uint32_t number = static_cast<uint32_t>(templateType);
    return number <= ToastTemplateType_ToastText04 ? static_cast<ToastTemplateType>(number)
                                                   : ToastTemplateType_ToastImageAndText02;
}

// The string reference borrows the characters and keeps its header inside ref. Both the text and
// ref must therefore stay alive and in place for as long as ref.string is used. Null and empty
// text both end up as a null pointer with length 0.
HRESULT MetroToastImp::MakeRef(const wchar_t* text, StringRef& ref)
{
    const UINT32 length = text != nullptr ? static_cast<UINT32>(wcslen(text)) : 0;
    return m_runtime->CreateStringReference(length != 0 ? text : nullptr, length, &ref.header, &ref.string);
}

// On success the list is non-null: a call that succeeds without giving a list is turned into
// ERROR_NOT_FOUND, so callers need to test the HRESULT only.
HRESULT MetroToastImp::ElementsNamed(IXmlDocument* document, const wchar_t* tagName, IXmlNodeList** list)
{
    StringRef name;
    HRESULT hr = MakeRef(tagName, name);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = document->GetElementsByTagName(name.string, list);
    if (SUCCEEDED(hr) && *list == nullptr)
    {
        hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return hr;
}

HRESULT MetroToastImp::DisplayToast(const wchar_t* appId, const wchar_t* text1, const wchar_t* text2,
                                    PFN_TOAST_CALLBACK callback, const wchar_t* imagePath,
                                    int32_t templateType)
{
    // The mode is asked again for each toast. In demo mode the result is S_OK although nothing is
    // shown and the callback is never called, so S_OK alone does not promise a later event.
    const bool demoMode = m_retailDemoMode && m_retailDemoMode();
    OV_LOG_TRACE(L"Demo mode is : %s", demoMode ? L"ENABLED" : L"DISABLED");
    if (demoMode)
    {
        return S_OK;
    }

    // The statics object serves twice: it supplies the template's XML here and the notifier in
    // CreateToast.
    ComPtr<IToastNotificationManagerStatics> statics;
    HRESULT hr = m_runtime->GetActivationFactory(kToastNotificationManagerClass,
                                                 __uuidof(IToastNotificationManagerStatics), &statics);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"DisplayToast::GetActivationFactory failed. Error:%x", hr);
        return hr;
    }
    ComPtr<IXmlDocument> document;
    hr = CreateToastXml(statics.Get(), text1, text2, imagePath, templateType, &document);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"DisplayToast::CreateToastXml failed. Error:%x", hr);
        return hr;
    }
    return CreateToast(appId, callback, statics.Get(), document.Get());
}

// The caller's document is assigned only after the image and the texts are in place, so a failure
// never hands out a half-filled template.
HRESULT MetroToastImp::CreateToastXml(IToastNotificationManagerStatics* statics, const wchar_t* text1,
                                      const wchar_t* text2, const wchar_t* imagePath, int32_t templateType,
                                      ComPtr<IXmlDocument>* document)
{
    ComPtr<IXmlDocument> content;
    HRESULT hr = statics->GetTemplateContent(TemplateFor(templateType), &content);
    if (SUCCEEDED(hr) && !content)
    {
        hr = E_POINTER;
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToastXml::GetTemplateContent failed. Error:%x", hr);
        return hr;
    }
    // An image path is optional, but once given it must fit the template. With a template that has
    // no image element the whole toast fails instead of appearing without its picture.
    if (imagePath != nullptr && imagePath[0] != L'\0')
    {
        hr = SetImageSrc(imagePath, content.Get());
        if (FAILED(hr))
        {
            OV_LOG_FAIL(L"CreateToastXml::SetImageSrc failed. imagepath:%s, error:%d", imagePath, hr);
            return hr;
        }
    }
    const wchar_t* texts[2] = {};
    UINT32 lengths[2] = {};
    UINT32 count = 0;
    // Empty texts are skipped and the rest move up. With text1 empty and text2 "Body", "Body" goes
    // to the first text element and count is 1. With both empty count stays 0, SetTextValues
    // returns E_INVALIDARG and no toast is made.
    for (const wchar_t* text : {text1, text2})
    {
        if (text != nullptr && text[0] != L'\0')
        {
            texts[count] = text;
            lengths[count] = static_cast<UINT32>(wcslen(text));
            ++count;
        }
    }
    hr = SetTextValues(texts, lengths, count, content.Get());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToastXml::SetTextValues failed. Error:%x", hr);
        return hr;
    }
    *document = std::move(content);
    return S_OK;
}

HRESULT MetroToastImp::SetImageSrc(const wchar_t* imagePath, IXmlDocument* document)
{
    // The prefix takes 8 of the 260 characters and the terminator 1, which leaves 251 for the
    // path. A path of 252 characters makes StringCchCatW fail, and the error is returned instead
    // of a cut-off path being used.
    wchar_t source[kImageSourceChars] = {};
    HRESULT hr = ::StringCchCopyW(source, kImageSourceChars, L"file:///");
    if (SUCCEEDED(hr))
    {
        hr = ::StringCchCatW(source, kImageSourceChars, imagePath);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    // Templates without an image element, or an image without "src", cannot take a path.
    ComPtr<IXmlNodeList> images;
    hr = ElementsNamed(document, L"image", &images);
    if (FAILED(hr))
    {
        return hr;
    }
    UINT32 imageCount = 0;
    hr = images->get_Length(&imageCount);
    if (FAILED(hr))
    {
        return hr;
    }
    if (imageCount == 0)
    {
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    ComPtr<IXmlNode> image;
    // Just the first image element gets the path; further ones stay as the template has them.
    hr = images->Item(0, &image);
    if (SUCCEEDED(hr) && !image)
    {
        hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlNamedNodeMap> attributes;
    hr = image->get_Attributes(&attributes);
    if (SUCCEEDED(hr) && !attributes)
    {
        hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    StringRef srcName;
    hr = MakeRef(L"src", srcName);
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlNode> src;
    hr = attributes->GetNamedItem(srcName.string, &src);
    if (SUCCEEDED(hr) && !src)
    {
        hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    // In the XML DOM an attribute's value is held in child text nodes, so the helper that fills
    // text elements can fill "src" as well.
    return SetNodeText(source, src.Get(), document);
}

// Puts texts[i] into the i-th text element of the template. The arrays must hold at least count
// entries.
HRESULT MetroToastImp::SetTextValues(const wchar_t* const* texts, const UINT32* lengths, UINT32 count,
                                     IXmlDocument* document)
{
    if (texts == nullptr || lengths == nullptr || count == 0)
    {
        return E_INVALIDARG;
    }
    ComPtr<IXmlNodeList> elements;
    HRESULT hr = ElementsNamed(document, L"text", &elements);
    if (FAILED(hr))
    {
        return hr;
    }
    UINT32 available = 0;
    hr = elements->get_Length(&available);
    if (FAILED(hr))
    {
        return hr;
    }
    // Tested before anything is written: two texts for a template with one text element leave the
    // document unchanged. Spare elements are allowed and stay empty.
    if (available < count)
    {
        return E_INVALIDARG;
    }
    // Every text is tried; the first failure is the one reported.
    HRESULT first = S_OK;
    for (UINT32 i = 0; i < count; ++i)
    {
        ComPtr<IXmlNode> element;
        hr = elements->Item(i, &element);
        if (SUCCEEDED(hr) && !element)
        {
            hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        }
        if (SUCCEEDED(hr))
        {
            hr = SetNodeText(texts[i], element.Get(), document);
        }
        if (FAILED(hr) && SUCCEEDED(first))
        {
            first = hr;
        }
    }
    return first;
}

// Adds a new text node under the given node. It appends and does not replace, so a second call on
// the same node would put the new text after the old one.
HRESULT MetroToastImp::SetNodeText(const wchar_t* text, IXmlNode* node, IXmlDocument* document)
{
    // Borrows the characters of text, which must outlive the CreateTextNode call.
    StringRef value;
    HRESULT hr = MakeRef(text, value);
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlText> textNode;
    hr = document->CreateTextNode(value.string, &textNode);
    if (SUCCEEDED(hr) && !textNode)
    {
        hr = E_POINTER;
    }
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlNode> asNode;
    // AppendChild takes the general node interface, so the text node is queried for it first.
    hr = textNode.As(&asNode);
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlNode> appended;
    return node->AppendChild(asNode.Get(), &appended);
}

// The order matters: the notifier and the toast are made first, then the handler is registered for
// the three events, and only then is the toast shown. An event raised straight after Show thus
// finds its handler in place.
HRESULT MetroToastImp::CreateToast(const wchar_t* appId, PFN_TOAST_CALLBACK callback,
                                   IToastNotificationManagerStatics* statics, IXmlDocument* document)
{
    StringRef id;
    // A null or empty appId is passed on as an empty string; whether that is acceptable is left to
    // the notifier call, whose error is returned.
    HRESULT hr = MakeRef(appId, id);
    ComPtr<IToastNotifier> notifier;
    if (SUCCEEDED(hr))
    {
        hr = statics->CreateToastNotifierWithId(id.string, &notifier);
        if (SUCCEEDED(hr) && !notifier)
        {
            hr = E_POINTER;
        }
    }
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toastManager->CreateToastNotifierWithId() failed. Error:%x", hr);
        return hr;
    }
    ComPtr<IToastNotificationFactory> factory;
    hr = m_runtime->GetActivationFactory(kToastNotificationClass, __uuidof(IToastNotificationFactory),
                                         &factory);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CreateToast::GetActivationFactory() failed. Error:%x", hr);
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
        OV_LOG_FAIL(L"toast->CreateToastNotification() failed. Error:%x", hr);
        return hr;
    }

    ComPtr<MetroToastEventHandler> handler(new (std::nothrow) MetroToastEventHandler(callback));
    if (!handler)
    {
        return E_OUTOFMEMORY;
    }
    {
        // The previous handler is released after the lock: its own toast may still hold it.
        ComPtr<MetroToastEventHandler> previous;
        {
            // The lock covers just the pointer swap. Concurrent calls may each replace m_handler,
            // which holds the latest handler only.
            std::lock_guard<std::mutex> lock(m_handlerLock);
            previous = std::exchange(m_handler, handler);
        }
    }

    // One variable takes all three registration tokens, each overwriting the one before, because
    // no registration is removed here.
    EventRegistrationToken token{};
    // The handler implements one interface per event, and the cast picks the one wanted. If a
    // registration fails, the toast is not shown, since its outcome could not be reported in full.
    hr = toast->add_Activated(static_cast<IToastActivatedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Activated() failed. Error:%x", hr);
        return hr;
    }
    hr = toast->add_Dismissed(static_cast<IToastDismissedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Dismissed() failed. Error:%x", hr);
        return hr;
    }
    hr = toast->add_Failed(static_cast<IToastFailedHandler*>(handler.Get()), &token);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"toast->add_Failed() failed. Error:%x", hr);
        return hr;
    }
    // Success means that the request to show was accepted. A later failure to display arrives
    // through the Failed event.
    return notifier->Show(toast.Get());
}

} // namespace Beaconry
