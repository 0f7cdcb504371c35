// The cloud call: one SOAP 1.1 request with a SecurityContext header over HTTPS, answered by the response
// body, the fault text, the raw headers or an error text. The export (Skycall.dll) runs Call with the
// system's sources; tests hand in their own.
#pragma once

#include "cloudsoap/SecurityContext.h"
#include "cloudsoap/Win32Http.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Skycall
{

// Which Windows runs the call (the core's version id by default).
class OsIdSource
{
public:
    virtual ~OsIdSource() = default;
    virtual uint32_t GetOSId();
};

struct Environment
{
    std::shared_ptr<Clock> clock;
    std::shared_ptr<RandomSource> random;
    std::shared_ptr<Tessel::WinSock2API> winsock;
    std::shared_ptr<OsIdSource> os;
    std::shared_ptr<OptionReader> options;
    DWORD timeoutMs = 120000;

    // Every missing source replaced by the system's.
    Environment Completed() const;
};

// The answer of an old Windows to NotifyClientEvent, in place of the service's.
extern const wchar_t kCannedNotifyClientEventAnswer[];
// The cloud service's own namespace, the one its answers use.
extern const wchar_t kServiceNamespace[];

// The whole call behind the export, the operating-system gate included; `result` receives the text.
bool Call(const Environment& environment, const std::wstring& appKey, const std::wstring& credential,
          const std::wstring& url, const std::wstring& operation, int port, const std::wstring& body,
          std::wstring& result);

// The call once the gate let it through.
bool SkycallImpl(const Environment& environment, const std::wstring& appKey, const std::wstring& credential,
                 const std::wstring& url, const std::wstring& operation, int port, const std::wstring& body,
                 std::wstring& result);

// The faultstring of a SOAP 1.1 fault (any prefix bound to the envelope namespace); empty when the text is
// not XML, declares a document type, or holds no fault string. COM must be initialised on the thread.
std::wstring ParseFaultString(const std::wstring& body);

// Starts logging for this library once per process.
void InitLoggingOnce();

} // namespace Skycall
