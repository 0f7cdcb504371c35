// The operation element, the SecurityContext header element, the envelope and the request headers.
#include "cloudsoap/SoapEnvelope.h"

#include <windows.h>

namespace Skycall
{

namespace
{
// Compares ranges instead of calling iswalpha, whose answer depends on the locale and includes
// letters beyond ASCII.
bool IsAsciiLetter(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}
} // namespace

// Accepts 1 to 128 characters, the first a letter or underscore. "NotifyClientEvent" passes;
// "1Call" fails on its first character and "a:b" on the colon. Quotes, angle brackets and line
// breaks are thereby ruled out, which the builders below rely on when they insert the name as it
// is.
bool IsValidOperationName(const std::wstring& operation)
{
    if (operation.empty() || operation.size() > 128 || !(IsAsciiLetter(operation[0]) || operation[0] == L'_'))
    {
        return false;
    }
    for (wchar_t c : operation)
    {
        if (!(IsAsciiLetter(c) || (c >= L'0' && c <= L'9') || c == L'_' || c == L'-' || c == L'.'))
        {
            return false;
        }
    }
    return true;
}

// Works in one pass over the input, so the ampersands it writes are not escaped again. Text that
// is already escaped is, though: pass raw text, once.
std::wstring XmlEscape(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
    {
        switch (c)
        {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        default:
            out += c;
            break;
        }
    }
    return out;
}

// The namespace is scheme and host alone, without port or path. The body is inserted as markup, so
// it must already be well-formed XML content.
std::wstring BuildOperationElement(const std::wstring& operation, const std::wstring& scheme,
                                   const std::wstring& host, const std::wstring& body)
{
    return L"<" + operation + L" xmlns=\"" + XmlEscape(scheme + L"://" + host) + L"\">" + body + L"</" +
           operation + L">";
}

// Only the value is escaped; the name must be a valid element name.
std::wstring MakeXmlElement(const std::wstring& name, const std::wstring& value)
{
    return L"<" + name + L">" + XmlEscape(value) + L"</" + name + L">";
}

SecurityContext::~SecurityContext()
{
    WipeString(AppKey);
    WipeString(Credential);
}

// Credential is deliberately absent from the output. The empty xmlns puts the element and its
// children in no namespace, whatever encloses them.
std::wstring SecurityContext::ToXml() const
{
    return std::wstring(L"<SecurityContext xmlns:i=\"") + kSchemaInstanceNamespace + L"\" xmlns=\"\">" +
           MakeXmlElement(L"AppKey", AppKey) + MakeXmlElement(L"IPAddress", IPAddress) +
           MakeXmlElement(L"MachineName", MachineName) + MakeXmlElement(L"RequestDate", RequestDate) +
           MakeXmlElement(L"VerificationToken", VerificationToken) + L"</SecurityContext>";
}

std::wstring BuildSoapEnvelope(const std::wstring& headerXml, const std::wstring& operationElement)
{
    return std::wstring(L"<s:Envelope xmlns:s=\"") + kSoapEnvelopeNamespace + L"\"><s:Header>" + headerXml +
           L"</s:Header><s:Body>" + operationElement + L"</s:Body></s:Envelope>";
}

// SOAP 1.1 wants the action in quotes. Content-Length is missing here because Session::SendRequest
// adds it once the encoded size is known.
HeaderMap BuildSoapHeaders(const std::wstring& operation)
{
    HeaderMap headers;
    headers[L"Content-Type"] = L"text/xml; charset=UTF-8";
    headers[L"SOAPAction"] = L"\"" + operation + L"\"";
    return headers;
}

// clear alone would just reset the length and leave the characters in memory; SecureZeroMemory is
// a write the compiler may not drop.
void WipeString(std::wstring& text)
{
    if (!text.empty())
    {
        SecureZeroMemory(&text[0], text.size() * sizeof(wchar_t));
    }
    text.clear();
}

void WipeString(std::string& text)
{
    if (!text.empty())
    {
        SecureZeroMemory(&text[0], text.size());
    }
    text.clear();
}

} // namespace Skycall
