// The toast XML steps shared by the toast builders; every failure returns its HRESULT unchanged.
#include "toastruntime/ToastXml.h"

#include <wrl/client.h>

#include <strsafe.h>

using Microsoft::WRL::ComPtr;

namespace OvWinRT
{

namespace
{
// "file:///" and the image path must fit here with the terminating null.
constexpr size_t kImageSourceChars = 260;
} // namespace

// Fills `ref` in place because the resulting handle refers to `ref.header`: copying the struct
// elsewhere would leave the copy's handle tied to the old header. Null and L"" take the same path,
// a null pointer with length 0.
HRESULT MakeStringRef(ToastRuntimeAPI& runtime, const wchar_t* text, StringRef& ref)
{
    const UINT32 length = text != nullptr ? static_cast<UINT32>(wcslen(text)) : 0;
    return runtime.CreateStringReference(length != 0 ? text : nullptr, length, &ref.header, &ref.string);
}

HRESULT ElementsNamed(ToastRuntimeAPI& runtime, IXmlDocument* document, const wchar_t* tagName,
                      IXmlNodeList** list)
{
    StringRef name;
    HRESULT hr = MakeStringRef(runtime, tagName, name);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = document->GetElementsByTagName(name.string, list);
    // A null list with a success code becomes an error here, so callers can use the list after
    // checking only the result.
    if (SUCCEEDED(hr) && *list == nullptr)
    {
        hr = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return hr;
}

HRESULT SetImageSource(ToastRuntimeAPI& runtime, const wchar_t* imagePath, IXmlDocument* document)
{
    wchar_t source[kImageSourceChars] = {};
    HRESULT hr = ::StringCchCopyW(source, kImageSourceChars, L"file:///");
    if (SUCCEEDED(hr))
    {
        // The prefix takes 8 characters and the terminator 1, which leaves 251 of the 260 for the
        // path. A longer path fails here, before the document is touched.
        hr = ::StringCchCatW(source, kImageSourceChars, imagePath);
    }
    if (FAILED(hr))
    {
        return hr;
    }
    // Templates without an image element, or an image without "src", cannot take a path.
    ComPtr<IXmlNodeList> images;
    hr = ElementsNamed(runtime, document, L"image", &images);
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
    // Only the first image is filled in; further ones stay as the template has them.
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
    hr = MakeStringRef(runtime, L"src", srcName);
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
    // An attribute node keeps its value as child text, so appending a text node is what sets
    // "src". Appending adds to the node and does not clear text already in it.
    return AppendTextNode(runtime, source, src.Get(), document);
}

HRESULT AppendTextNode(ToastRuntimeAPI& runtime, const wchar_t* text, IXmlNode* node, IXmlDocument* document)
{
    StringRef value;
    HRESULT hr = MakeStringRef(runtime, text, value);
    if (FAILED(hr))
    {
        return hr;
    }
    ComPtr<IXmlText> textNode;
    // The node has to come from the same document that it is later appended to.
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
    // IXmlText is not declared as derived from IXmlNode, so the node interface has to be queried;
    // a cast would call through the wrong method table.
    hr = textNode.As(&asNode);
    if (FAILED(hr))
    {
        return hr;
    }
    // AppendChild hands back a reference that nobody needs here; the ComPtr releases it on return.
    ComPtr<IXmlNode> appended;
    return node->AppendChild(asNode.Get(), &appended);
}

} // namespace OvWinRT
