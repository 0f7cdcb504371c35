// The texts a cloud call sends: the operation element around the caller's body, the SecurityContext header
// element, the SOAP 1.1 envelope around both and the HTTP request headers.
#pragma once

#include <map>
#include <string>

namespace Skycall
{

constexpr wchar_t kSoapEnvelopeNamespace[] = L"http://schemas.xmlsoap.org/soap/envelope/";
constexpr wchar_t kSchemaInstanceNamespace[] = L"http://www.w3.org/2001/XMLSchema-instance";

// The operation names an element, the SOAPAction value and a dump file: an XML name without a colon made
// of ASCII letters, digits, '_', '-' and '.', starting with a letter or '_', at most 128 characters.
bool IsValidOperationName(const std::wstring& operation);

// Text or attribute content with '&', '<', '>', '"' and '\'' written as references.
std::wstring XmlEscape(const std::wstring& text);

// "<op xmlns="scheme://host">body</op>"; the body goes in as given (it is the caller's XML), the namespace
// escaped.
std::wstring BuildOperationElement(const std::wstring& operation, const std::wstring& scheme,
                                   const std::wstring& host, const std::wstring& body);

// "<name>value</name>" with the value escaped.
std::wstring MakeXmlElement(const std::wstring& name, const std::wstring& value);

// The record behind the header element. The credential and the operation only feed the token and are
// never written out.
struct SecurityContext
{
    SecurityContext(std::wstring appKey, std::wstring credential, std::wstring operation)
        : AppKey(std::move(appKey)), Credential(std::move(credential)), Operation(std::move(operation))
    {
    }
    ~SecurityContext();
    SecurityContext(const SecurityContext&) = delete;
    SecurityContext& operator=(const SecurityContext&) = delete;

    std::wstring ToXml() const;

    std::wstring AppKey;
    std::wstring Credential;
    std::wstring IPAddress;
    std::wstring MachineName;
    std::wstring RequestDate;
    std::wstring Operation;
    std::wstring VerificationToken;
};

std::wstring BuildSoapEnvelope(const std::wstring& headerXml, const std::wstring& operationElement);

// Ordered by name (case-sensitive): "Content-Length", "Content-Type", "SOAPAction".
using HeaderMap = std::map<std::wstring, std::wstring>;
HeaderMap BuildSoapHeaders(const std::wstring& operation);

// Overwrites the characters of a string holding a secret before it is released.
void WipeString(std::wstring& text);
void WipeString(std::string& text);

} // namespace Skycall
