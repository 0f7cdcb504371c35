// The event envelope of exception and log reports and its delivery to the common service.
#include "Common/TelemetryReporter.h"

#include "Common/MessagingConfig.h"
#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "message/JSONDocument.h"

#include <ctime>

namespace Kestro
{

// Wraps a map of report entries in a JSON event and sends it through a shared client. Exception
// and Log differ only in the event type they pass to Report, which checks its inputs and the clock
// before BuildEnvelope makes the text. RemoveSecrets runs over each entry's value on its way into
// the document, so before the envelope is logged or sent. The client must already be initialised:
// the reporter only checks this.
void RemoveSecrets(std::wstring& text)
{
    for (const wchar_t* secret : {Messaging::Config::kApplicationKey, Messaging::Config::kSharedKey})
    {
        const std::wstring needle(secret);
        // An empty key is skipped: find would match it at once, and replacing zero characters
        // would insert the marker without end.
        for (size_t at = text.find(needle); !needle.empty() && at != std::wstring::npos;
             at = text.find(needle, at))
        {
            text.replace(at, needle.size(), L"[removed]");
        }
    }
}

TelemetryReporter::TelemetryReporter(std::shared_ptr<XJPClientAPI> client, std::wstring applicationId,
                                     Clock clock)
    : m_applicationId(std::move(applicationId)), m_client(std::move(client)), m_clock(std::move(clock))
{
    // Without a clock from the caller, time is counted in seconds since 1970 (UTC).
    if (!m_clock)
    {
        m_clock = [] { return static_cast<int64_t>(::_time64(nullptr)); };
    }
}

bool TelemetryReporter::Exception(const Messaging::TextMap& report)
{
    return Report(L"Exception", report);
}

bool TelemetryReporter::Log(const Messaging::TextMap& report)
{
    return Report(L"Log", report);
}

// Builds an outer "event" object whose "event_data" member holds the report entries. The timestamp
// is written as text: 1700000000 becomes the string "1700000000", not a JSON number.
std::wstring TelemetryReporter::BuildEnvelope(const std::wstring& eventType, const Messaging::TextMap& report,
                                              int64_t timestamp) const
{
    JSONDocument doc;
    JSONValue event(rapidjson::kObjectType);
    // AddMember takes values by reference and moves them into the object, so each value needs a
    // named variable, which must not be used afterwards.
    JSONValue id = doc.MakeString(m_applicationId);
    event.AddMember(JSONValue(L"ApplicationID", doc.Allocator()), id, doc.Allocator());
    JSONValue type = doc.MakeString(eventType);
    event.AddMember(JSONValue(L"EventType", doc.Allocator()), type, doc.Allocator());
    JSONValue stamp = doc.MakeString(std::to_wstring(timestamp));
    event.AddMember(JSONValue(L"Timestamp", doc.Allocator()), stamp, doc.Allocator());
    JSONValue data(rapidjson::kObjectType);
    for (const auto& entry : report)
    {
        // Works on a copy, because the caller's map is const and keeps its original text.
        std::wstring text = entry.second;
        RemoveSecrets(text);
        JSONValue name = doc.MakeString(entry.first);
        JSONValue value = doc.MakeString(text);
        data.AddMember(name, value, doc.Allocator());
    }
    event.AddMember(JSONValue(L"event_data", doc.Allocator()), data, doc.Allocator());
    doc.SetMember(L"event", event);
    return doc.ToString();
}

bool TelemetryReporter::Report(const std::wstring& eventType, const Messaging::TextMap& report)
{
    if (m_applicationId.empty())
    {
        OV_LOG_FAIL(L"Supplied app_id is empty");
        return false;
    }
    if (!m_client || !m_client->IsInitialized())
    {
        OV_LOG_FAIL(L"Supplied xjp client api is invalid");
        return false;
    }
    if (eventType.empty())
    {
        OV_LOG_FAIL(L"No event type supplied.");
        return false;
    }
    const int64_t now = m_clock();
    // _time64 gives -1 on failure; zero and above are accepted.
    if (now < 0)
    {
        OV_LOG_FAIL(L"Failed to get timestamp.");
        return false;
    }
    const std::wstring text = BuildEnvelope(eventType, report, now);
    OV_LOG_TRACE(L"Telemetry json: %s", text.c_str());
    Tessel::unique_bstr event(text);
    if (!event.get())
    {
        OV_LOG_FAIL(L"ReportEvent failed with result 0x%08X", static_cast<unsigned>(E_OUTOFMEMORY));
        return false;
    }
    const HRESULT hr = m_client->ReportEvent(event.get());
    // Every success code counts as delivered, not just S_OK.
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"ReportEvent failed with result 0x%08X", static_cast<unsigned>(hr));
        return false;
    }
    return true;
}

} // namespace Kestro
