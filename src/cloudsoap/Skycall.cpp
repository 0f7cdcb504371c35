// The cloud call flow: the operating-system gate, the request, the exchange, and the result text.
#include "cloudsoap/Skycall.h"

#include "SkycallLog.h"
#include "cloudsoap/SoapDump.h"
#include "core/ComHolders.h"
#include "core/ComScope.h"
#include "core/WinOSVersion.h"

#include <msxml2.h>
#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <memory>
#include <mutex>

using Microsoft::WRL::ComPtr;

namespace Skycall
{

const wchar_t kServiceNamespace[] = L"https://cloud.orvane.com/services/client/";

// Call hands this out whole, tabs included, as the text of a successful call when
// NotifyClientEvent is asked for on a Windows that it keeps away from the service.
const wchar_t kCannedNotifyClientEventAnswer[] =
    L"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\t\t\t\t\t\t<s:Body>"
    L"<NotifyClientEventResponse xmlns=\"https://cloud.orvane.com/services/client/\">\t\t\t\t\t\t"
    L"<NotifyClientEventResult xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">\t\t\t\t\t\t"
    L"<NetsaleClientId>1</NetsaleClientId></NotifyClientEventResult></NotifyClientEventResponse>\t\t\t\t\t\t"
    L"</s:Body></s:Envelope>";

uint32_t OsIdSource::GetOSId()
{
    Tessel::internal::OSInfoProxy<Tessel::WinOSVersionAPI> proxy;
    return proxy.GetOSId();
}

// Fills the gaps in a copy and leaves the original as it was. A member that is already set is kept
// and shared, so completing twice is harmless: Call does it for its own use of the OS id, and
// SkycallImpl does it again for callers that come to it directly.
Environment Environment::Completed() const
{
    Environment e = *this;
    if (!e.clock)
    {
        e.clock = std::make_shared<Clock>();
    }
    if (!e.random)
    {
        e.random = std::make_shared<RandomSource>();
    }
    if (!e.winsock)
    {
        e.winsock = std::make_shared<Tessel::WinSock2API>();
    }
    if (!e.os)
    {
        e.os = std::make_shared<OsIdSource>();
    }
    if (!e.options)
    {
        e.options = std::make_shared<OptionReader>();
    }
    return e;
}

// Both Call and SkycallImpl start here, since either may be the first one entered. call_once makes
// threads that arrive together wait until the one initialisation is done, so none of them logs
// before it.
void InitLoggingOnce()
{
    static std::once_flag once;
    std::call_once(
        once, [] { ETWLogging::InitLogging(nullptr, L"Skycall", ::GetModuleHandleW(nullptr), nullptr, 0); });
}

namespace
{
// The version-independent DOM document class.
const CLSID kDomDocumentClass = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
// IXMLDOMDocument2, for the parser properties; the MinGW libraries do not define its id.
const IID kDomDocument2Interface = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The variant is passed by value and stays the caller's: a string inside it must outlive this call
// and is freed by its holder, not here. The outcome of setProperty is not reported back.
void SetProperty(IXMLDOMDocument2* document, const wchar_t* name, VARIANT value)
{
    document->setProperty(Tessel::unique_bstr(name).get(), value);
}

// A document type declaration could declare entities, internal or external; Wine's parser accepts
// "ProhibitDTD" without enforcing it, so such a text is never given to it.
bool DeclaresDocumentType(const std::wstring& text)
{
    return text.find(L"<!DOCTYPE") != std::wstring::npos;
}

// Returns a parsed document ready for XPath queries that use the prefix s, or null when the text
// declares a document type, the parser can't be created or the text is not well-formed. COM must
// already be initialised on the calling thread; SkycallImpl does this with an apartment around
// ParseFaultString.
ComPtr<IXMLDOMDocument> LoadXmlString(const std::wstring& text)
{
    ComPtr<IXMLDOMDocument> document;
    if (DeclaresDocumentType(text) ||
        FAILED(::CoCreateInstance(kDomDocumentClass, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                  reinterpret_cast<void**>(document.GetAddressOf()))))
    {
        return nullptr;
    }
    // With async off, the parse is complete when loadXML returns, so the tree can be queried at
    // once. The two settings after it keep the parser from validating and from fetching anything
    // the text refers to.
    document->put_async(VARIANT_FALSE);
    document->put_validateOnParse(VARIANT_FALSE);
    document->put_resolveExternals(VARIANT_FALSE);
    ComPtr<IXMLDOMDocument2> document2;
    if (FAILED(document->QueryInterface(kDomDocument2Interface,
                                        reinterpret_cast<void**>(document2.GetAddressOf()))))
    {
        return nullptr;
    }
    VARIANT on;
    V_VT(&on) = VT_BOOL;
    V_BOOL(&on) = VARIANT_TRUE;
    SetProperty(document2.Get(), L"ProhibitDTD", on);
    Tessel::unique_bstr xpath(L"XPath");
    // The variant borrows the string that the unique_bstr above owns. Calling VariantClear on it
    // would free that string a second time.
    VARIANT language;
    V_VT(&language) = VT_BSTR;
    V_BSTR(&language) = xpath.get();
    SetProperty(document2.Get(), L"SelectionLanguage", language);
    // XPath knows no prefixes of its own. Without this binding the path in ParseFaultString, which
    // starts with s:Envelope, could not be resolved, whatever prefix the answer itself uses.
    Tessel::unique_bstr namespaces(std::wstring(L"xmlns:s='") + kSoapEnvelopeNamespace + L"'");
    VARIANT bound;
    V_VT(&bound) = VT_BSTR;
    V_BSTR(&bound) = namespaces.get();
    SetProperty(document2.Get(), L"SelectionNamespaces", bound);

    VARIANT_BOOL ok = VARIANT_FALSE;
    Tessel::unique_bstr source(text);
    // loadXML reports malformed text with S_FALSE, which SUCCEEDED would let through, hence the
    // comparison with S_OK.
    if (document->loadXML(source.get(), &ok) != S_OK || ok != VARIANT_TRUE)
    {
        return nullptr;
    }
    // A second look, this time at the parsed tree instead of the raw text: a document that turns
    // out to have a document type node is dropped as well.
    ComPtr<IXMLDOMDocumentType> doctype;
    if (SUCCEEDED(document->get_doctype(&doctype)) && doctype)
    {
        return nullptr;
    }
    return document;
}
// One call's exchange with the service, run on a thread of its own (Tessel::RunExchangeWithin): it owns
// the session and everything the waits use, since the caller may stop waiting for it at the deadline.
struct SoapExchange
{
    std::unique_ptr<HTTP::Session> session;
    std::wstring path;
    HeaderMap headers;
    std::wstring envelope;
    // Names the wait in progress. The exchange's thread writes it while the caller may read it at
    // the deadline, hence the atomic. The pointers stored are string literals, so they remain
    // valid however late they are read.
    std::atomic<const wchar_t*> step{L"WinHttpSendRequest"};
    // What came back, read by the caller only once the exchange has finished.
    DWORD status = 0;
    std::wstring text; // the body (200 and 500) or the raw headers (any other answer)
    bool failed = false;
    std::wstring error;

    // Leaves its outcome in the fields instead of throwing, because an exception can't cross from
    // this thread to the caller: failed and error describe a failure, status and text an answer.
    void Run()
    {
        try
        {
            session->TrackSteps(&step);
            session->SendRequest(L"POST", path, headers, envelope);
            // The request is out by now, so the envelope is wiped before the body is read, which
            // may take a while.
            WipeString(envelope);
            status = session->GetStatusCode();
            if (Tessel::HttpsRequestPolicy::IsRedirect(status))
            {
                // Nothing of it is read: the answer lies elsewhere and is not this one either.
            }
            else if (status == 200 || status == 500)
            {
                text = session->ReadBody();
            }
            else
            {
                text = session->GetRawHeaders();
            }
        }
        catch (const HTTP::Error& e)
        {
            failed = true;
            error = e.Message();
        }
        catch (const std::bad_alloc&)
        {
            failed = true;
            error = HTTP::Error(L"Out of memory", ERROR_NOT_ENOUGH_MEMORY).Message();
        }
        // Needed for the paths on which SendRequest threw before the wipe above was reached. After
        // a normal run the string is already empty and this does nothing.
        WipeString(envelope);
        session.reset(); // its handles close here, on the thread that used them
    }
};
} // namespace

// Digs the human-readable reason out of a SOAP 1.1 fault. An empty string stands for every
// failure, be it text that doesn't parse or a missing fault, so the caller can't tell these from
// an empty reason.
std::wstring ParseFaultString(const std::wstring& body)
{
    ComPtr<IXMLDOMDocument> document = LoadXmlString(body);
    if (!document)
    {
        return {};
    }
    ComPtr<IXMLDOMNode> node;
    // faultstring has no prefix because SOAP 1.1 leaves the children of Fault in no namespace, and
    // an unprefixed name in XPath matches just such elements.
    Tessel::unique_bstr path(L"/s:Envelope/s:Body/s:Fault/faultstring");
    if (document->selectSingleNode(path.get(), &node) != S_OK || !node)
    {
        return {};
    }
    Tessel::unique_bstr text;
    if (FAILED(node->get_text(text.put())))
    {
        return {};
    }
    std::wstring value = text.str();
    static const wchar_t kCdataOpen[] = L"<![CDATA[";
    // The parser already strips real CDATA markers, so this meets markers that were escaped in the
    // answer and came out as text. The opening takes 9 characters and the closing 3: with "Busy"
    // between them the value has 16, and substr(9, 4) leaves "Busy". The minimum of 12 keeps the
    // subtraction from wrapping below zero.
    if (value.compare(0, 9, kCdataOpen) == 0 && value.size() >= 12)
    {
        value = value.substr(9, value.size() - 12);
    }
    return value;
}

// Returns true for status 200 alone, with the body in result. Otherwise result tells what is
// known: the fault text for 500, the raw headers for other answers, the message of an HTTP::Error,
// and nothing for a redirect, a refused argument or a Crypto::Error. Other exceptions pass through
// to the caller.
bool SkycallImpl(const Environment& environment, const std::wstring& appKey, const std::wstring& credential,
                 const std::wstring& url, const std::wstring& operation, int port, const std::wstring& body,
                 std::wstring& result)
{
    InitLoggingOnce();
    result.clear();
    // The name goes unescaped into the element tags and the SOAPAction header, and it becomes part
    // of a dump's file name, so it is checked before any of these is built.
    if (!IsValidOperationName(operation))
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"The operation name is not a plain XML name; nothing is sent");
        return false;
    }
    // -1 asks for the port of the URL. The range matters because of the cast to the 16-bit
    // INTERNET_PORT further down, which would turn 70000 into 4464 without complaint.
    if (port != -1 && (port < 1 || port > 65535))
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"Port number %d is out of range; nothing is sent", port);
        return false;
    }
    const Environment env = environment.Completed();
    bool succeeded = false;
    try
    {
        const UrlComponents url_(url);
        const std::wstring operationElement = BuildOperationElement(operation, url_.scheme, url_.host, body);
        std::wstring envelope;
        {
            // The inner block ends the context's life as soon as the envelope exists, and its
            // destructor wipes the key and the credential before anything is sent.
            SecurityContext context(appKey, credential, operation);
            const std::wstring headerXml = ComputeVerificationToken(
                context, operationElement, TokenSources{env.clock, env.random, env.winsock});
            envelope = BuildSoapEnvelope(headerXml, operationElement);
        }
        HeaderMap headers = BuildSoapHeaders(operation);
        // Dumped before the exchange, so a request that fails or times out still leaves its trace
        // when dumps are on.
        LogSyncRequest(*env.options, operation + L".request", envelope);

        INTERNET_PORT usedPort = 0;
        if (port == -1)
        {
            usedPort = url_.port;
            SKYCALL_LOG(OV_LOG_NORMAL, "Skycall", L"Port number guessed from URL, using %d",
                        static_cast<int>(usedPort));
        }
        else
        {
            usedPort = static_cast<INTERNET_PORT>(port);
            SKYCALL_LOG(OV_LOG_NORMAL, "Skycall", L"Port number user-specified, using %d", port);
        }
        // Owned jointly by this function and the lambda. When the deadline passes, the throw below
        // gives up this share, and the lambda's share keeps the session and buffers alive for the
        // thread still waiting in them.
        auto exchange = std::make_shared<SoapExchange>();
        exchange->session = std::make_unique<HTTP::Session>(url_.host, usedPort, env.timeoutMs,
                                                            env.os->GetOSId(), *env.options);
        exchange->path = url_.path + url_.query;
        exchange->headers = std::move(headers);
        // swap hands over the buffer without copying, so the wipes in Run act on this very text
        // and the local string is left empty.
        exchange->envelope.swap(envelope);
        // A copy, not a reference: Run destroys the session on its own thread, possibly while the
        // caller still uses the policy to wait.
        const Tessel::HttpsRequestPolicy policy = exchange->session->Policy();
        switch (Tessel::RunExchangeWithin(
            policy, [exchange] { exchange->Run(); }, L"Skycall"))
        {
        case Tessel::ExchangeEnd::Finished:
            break;
        case Tessel::ExchangeEnd::DeadlinePassed:
            // The step it still waits in, with the time-out code a WinHTTP wait of its own would give.
            throw HTTP::Error(exchange->step.load(), ERROR_WINHTTP_TIMEOUT);
        case Tessel::ExchangeEnd::TooManyLeftBehind:
            throw HTTP::Error(L"Not sent: too many earlier calls are still waiting past their deadline",
                              ERROR_WINHTTP_TIMEOUT);
        default:
            throw HTTP::Error(L"Not sent: no thread for the call", ::GetLastError());
        }
        if (exchange->failed)
        {
            // The message was put together on the exchange's thread with its step and code, so it
            // is passed on as it stands and becomes the result text in the handler below.
            throw HTTP::Error(exchange->error);
        }
        const DWORD status = exchange->status;
        if (Tessel::HttpsRequestPolicy::IsRedirect(status))
        {
            // The answer lies elsewhere, where the envelope must not follow; neither is this the answer.
            SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"The service answered %u, a redirect; refused",
                        static_cast<unsigned>(status));
        }
        else if (status == 200)
        {
            result = std::move(exchange->text);
            succeeded = true;
        }
        else if (status == 500)
        {
            // A single-threaded apartment for the parser, for this step only.
            Tessel::ComCallScope apartment;
            // The document is released inside ParseFaultString, before the apartment goes out of
            // scope and COM is shut down for this thread.
            result = ParseFaultString(exchange->text);
        }
        else
        {
            result = std::move(exchange->text);
        }
        LogSyncRequest(*env.options, operation + L".response", result);
    }
    catch (const Crypto::Error& error)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"Crypto::Error: %s", error.WideMessage().c_str());
        result.clear();
        succeeded = false;
    }
    catch (const HTTP::Error& error)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"HTTP::Error: %s", error.Message().c_str());
        result = error.Message();
        succeeded = false;
    }
    return succeeded;
}

// The gate in front of SkycallImpl. OS ids 1 to 7 never reach the network: NotifyClientEvent
// succeeds there with the canned answer and every other operation fails with an empty result. For
// example, id 7 is stopped, while 8 and 0 go on to the service.
bool Call(const Environment& environment, const std::wstring& appKey, const std::wstring& credential,
          const std::wstring& url, const std::wstring& operation, int port, const std::wstring& body,
          std::wstring& result)
{
    InitLoggingOnce();
    result.clear();
    const Environment env = environment.Completed();
    const uint32_t osId = env.os->GetOSId();
    // 0 is a Windows not recognised, that is, newer than the library knows: it calls the service.
    if (osId >= 1 && osId <= 7)
    {
        if (operation == L"NotifyClientEvent")
        {
            result = kCannedNotifyClientEventAnswer;
            return true;
        }
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"Windows version %u is not supported; nothing is sent",
                    static_cast<unsigned>(osId));
        return false;
    }
    return SkycallImpl(env, appKey, credential, url, operation, port, body, result);
}

} // namespace Skycall
