// The toast XML steps both toast builders take on a template document: runtime string references over
// their texts, the elements of a name, the first image's source and a text node appended to an element.
#pragma once

#include "toastruntime/ToastRuntime.h"

namespace OvWinRT
{

// A runtime string reference over a caller's text, valid while this object and the text live.
struct StringRef
{
    HSTRING_HEADER header;
    HSTRING string = nullptr;
};

// A null or empty text gives the empty string.
HRESULT MakeStringRef(ToastRuntimeAPI& runtime, const wchar_t* text, StringRef& ref);
// The document's elements named `tagName`; a null list is ERROR_NOT_FOUND.
HRESULT ElementsNamed(ToastRuntimeAPI& runtime, IXmlDocument* document, const wchar_t* tagName,
                      IXmlNodeList** list);
// The first "image" element's "src" becomes "file:///" followed by `imagePath` (at most 259 characters in
// all); a template without an image, or an image without "src", gives ERROR_NOT_FOUND.
HRESULT SetImageSource(ToastRuntimeAPI& runtime, const wchar_t* imagePath, IXmlDocument* document);
// Appends a new text node holding `text` to `node`.
HRESULT AppendTextNode(ToastRuntimeAPI& runtime, const wchar_t* text, IXmlNode* node, IXmlDocument* document);

} // namespace OvWinRT
