// LogException: builds the six-entry report and hands it to a telemetry reporter over a fresh client.
#include "Common/OvException.h"

#include "Common/MessagingConfig.h"
#include "Common/OvRegAPI.h"
#include "Common/TelemetryReporter.h"
#include "Common/XJPClientAPI.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/AutoCOMController.h"
#include "PmqCommon/Utilities.h"
#include "core/FormatString.h"

#include <algorithm>
#include <cstdarg>
#include <memory>

namespace Messaging
{

namespace
{
// Turns a failure into a local log line and a telemetry report. Both entry points cut the message
// to 2079 characters and give it to Send with the OS error their caller passed in. Send adds the
// line number and that error, removes the configured keys, logs the text and only then creates a
// client for this one report, so the text is already in the log if the client cannot start.
constexpr size_t kInfoChars = 2080; // the additional information keeps its first 2079 characters
constexpr size_t kSuffixChars = 260;

// Taking the smaller length keeps resize from padding a short text with NULs: " ;Line Number 42"
// stays at 16 characters, while 300 would be cut to 259.
std::wstring Suffix(const wchar_t* format, unsigned long value)
{
    std::wstring formatted = Tessel::FormatWide(format, value);
    formatted.resize(std::min(formatted.size(), kSuffixChars - 1));
    return formatted;
}

void Send(const ExceptionSite& site, DWORD lastError, std::wstring info)
{
    try
    {
        // Declared first in the block, so it is destroyed last, after the client, the registry and
        // the reporter below.
        AutoCOMController com;
        info += Suffix(L" ;Line Number %lu", site.line);
        info += Suffix(L" ;OS Error %lu", lastError);
        // Must run before the log line as well as before the report, since both use this text.
        Kestro::RemoveSecrets(info);
        OV_LOG_FAIL(L"%s", info.c_str());

        auto client = std::make_shared<Kestro::XJPClientAPI>();
        if (FAILED(client->Initialize()))
        {
            OV_LOG_FAIL(L"Failed to Initialize XJP.");
            return;
        }
        Utilities::PmqRegistry registry(std::make_shared<Kestro::OvRegAPI>());
        TextMap report;
        // The site's pointers may be null, and a std::wstring must not be built from a null
        // pointer.
        report[L"ErrorId"] = site.errorId ? site.errorId : L"";
        report[L"Severity"] = site.severity ? site.severity : L"";
        report[L"Component"] = site.component ? site.component : L"";
        report[L"MethodName"] = site.method ? site.method : L"";
        report[L"AppDomainName"] = L"PMQ." + registry.GetPMQVersion();
        report[L"AdditionalInfo"] = std::move(info);
        Kestro::TelemetryReporter reporter(client, Config::kApplicationId);
        reporter.Exception(report); // best effort: its own log lines say why it failed
    }
    catch (const std::exception&)
    {
        OV_LOG_FAIL(L"The exception report could not be built.");
    }
}
} // namespace

namespace internal
{
void LogExceptionText(const ExceptionSite& site, DWORD lastError, const std::wstring& message)
{
    std::wstring info;
    try
    {
        // The copy can throw when memory runs out; the report is then dropped, so the exception
        // does not reach the caller.
        info = message.substr(0, kInfoChars - 1);
    }
    catch (const std::exception&)
    {
        return;
    }
    Send(site, lastError, std::move(info));
}

void LogExceptionFormat(const ExceptionSite& site, DWORD lastError, const wchar_t* format, ...)
{
    wchar_t buffer[kInfoChars] = {};
    va_list args;
    va_start(args, format);
    Tessel::FormatToBuffer(buffer, kInfoChars, format, args);
    va_end(args);
    Send(site, lastError, buffer);
}
} // namespace internal

} // namespace Messaging
