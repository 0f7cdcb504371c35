// The alert telemetry events: names, dimensions and values from the alert record, the texts a client gave
// through IOvAlertCallback2 (category, description, telemetry JSON) and the outcome.
#include "alertserver/AlertTelemetry.h"
#include "alertserver/AlarmdeskModule.h"

#include "AnalyticsAPI/Event.h"
#include "Logging/LogFacade.h"
#include "message/JSONFormatter.h"

#include <cstdio>
#include <ctime>

namespace Alarmdesk
{

namespace
{

// Sends analytics events when an alert is shown and when it closes. SendShown makes a fresh GUID
// and notes the start time; SendDismissed reads both back to give the session id and the duration,
// so the two calls belong in that order. Both draw their texts from an ItemValues built from the
// alert item. SendClosed sends its own event in an older format and then calls SendDismissed if
// the alert was displayed. m_lock guards the GUID and the start time, which are held once per
// telemetry object and not per alert.
int64_t SystemSeconds()
{
    return static_cast<int64_t>(::_time64(nullptr));
}

HRESULT SystemGuid(GUID* guid)
{
    return ::CoCreateGuid(guid);
}

// The registry form of a GUID without its braces and hyphens.
std::wstring BareGuid(const GUID& guid)
{
    // The braced form takes 38 characters and a terminator, so 64 is ample; StringFromGUID2
    // returns 0 when the buffer is too small. Stripping leaves 32 hex digits.
    wchar_t text[64] = {};
    if (::StringFromGUID2(guid, text, 64) == 0)
    {
        return L"";
    }
    std::wstring bare;
    for (const wchar_t* c = text; *c != L'\0'; ++c)
    {
        if (*c != L'{' && *c != L'}' && *c != L'-')
        {
            bare += *c;
        }
    }
    return bare;
}

// Turns null into an empty text, since a std::wstring must not be built from a null pointer.
std::wstring Text(const wchar_t* text)
{
    return text != nullptr ? text : L"";
}

// What an item gives the events; all empty when the item is not usable (no category, record, application
// or type id).
struct ItemValues
{
    bool usable = false;
    std::wstring category;
    std::wstring description;
    std::wstring typeId;
    std::wstring appId;
    std::wstring sessionId; // from the JSON; empty when it has none
    Kestro::JSONFormatter telemetry;
    bool hasTelemetry = false;

    explicit ItemValues(const ALERT_MGR_ITEM* item)
    {
        // The order matters: the item and its record are tested before anything in them is read.
        usable = item != nullptr && item->category && item->pAlertInfo != nullptr &&
                 item->pAlertInfo->pwszAppID != nullptr && item->pAlertInfo->pwszTypeID != nullptr;
        if (!usable)
        {
            // The fields stay at their empty defaults. The events are still sent, with an event
            // name that says "unknown" and blank dimensions.
            return;
        }
        category = *item->category;
        description = item->description.value_or(L"");
        typeId = item->pAlertInfo->pwszTypeID;
        appId = item->pAlertInfo->pwszAppID;
        // Only A to Z are lowered, whatever the locale, so one application always gives the same
        // id. The type id keeps its case.
        for (wchar_t& c : appId)
        {
            if (c >= L'A' && c <= L'Z')
            {
                c = static_cast<wchar_t>(c - L'A' + L'a');
            }
        }
        // A text that does not parse, or a member of another type, counts as missing.
        Kestro::JSONFormatter document;
        // Each step runs only if the one before succeeded, so hasTelemetry is true only when the
        // text parsed and held a telemetry object. ActionLabel relies on that before it looks for
        // actions.
        if (item->telemetry && document.parse(*item->telemetry) &&
            document.getObject(L"telemetry", telemetry))
        {
            hasTelemetry = true;
            if (!telemetry.getString(L"sessionid", sessionId))
            {
                sessionId.clear();
            }
        }
    }

    // The label of an action id text: the JSON's telemetry.actions member, else the text itself.
    std::wstring ActionLabel(const std::wstring& actionIdText) const
    {
        // With {"telemetry":{"actions":{"2":"Open"}}}, the id text "2" gives "Open", and "3" gives
        // "3" because no member has that name.
        Kestro::JSONFormatter actions;
        std::wstring label;
        if (hasTelemetry && telemetry.getObject(L"actions", actions) &&
            actions.getString(actionIdText, label))
        {
            return label;
        }
        return actionIdText;
    }

    // The category "news" with "shown" gives "qtv_alert_news_shown"; an empty category gives
    // "qtv_alert_unknown_shown".
    std::wstring EventName(const wchar_t* what) const
    {
        return L"qtv_alert_" + (category.empty() ? std::wstring(L"unknown") : category) + L"_" + what;
    }
};

} // namespace

// An empty clock or GUID source falls back to the system one, so later calls can use m_clock and
// m_guids without testing them.
CAlertTelemetry::CAlertTelemetry(Clock clock, GuidSource guids)
    : m_clock(clock ? std::move(clock) : Clock(SystemSeconds)),
      m_guids(guids ? std::move(guids) : GuidSource(SystemGuid))
{
}

std::wstring CAlertTelemetry::EventGuid() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_guid;
}

// Starts the record of a display: it replaces the GUID and start time that SendDismissed will use.
// The event is sent after the lock is released, from the local copy of the GUID.
DWORD CAlertTelemetry::SendShown(const ALERT_MGR_ITEM* item)
{
    std::wstring guid;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        GUID made = {};
        // If no GUID can be made, m_guid keeps its previous value and the event goes out with
        // that.
        if (SUCCEEDED(m_guids(&made)))
        {
            const std::wstring bare = BareGuid(made);
            if (!bare.empty())
            {
                m_guid = bare;
            }
        }
        m_start = m_clock();
        guid = m_guid;
    }
    // A session id from the item's own JSON takes precedence over the generated GUID, here and in
    // SendDismissed.
    const ItemValues values(item);
    const std::wstring name = values.EventName(L"shown");
    Kestro::Analytics::v2::CEvent event(name.c_str());
    event.Category(L"Alerts").Action(L"Shown").Label(values.description);
    event.Add(L"Trigger", values.appId)
        .Add(L"Sub.Category", values.category)
        .Add(L"GUID", values.typeId)
        .Add(L"Session.Id", values.sessionId.empty() ? guid : values.sessionId)
        .Add(L"App.Id", values.appId)
        .Add(L"Desired", L"true")
        .Add(L"Interactive", L"true")
        .Add(L"UserInitiated", L"false");
    event.send();
    return 0;
}

// Copies the GUID and start time under the lock, then builds and sends the event without it. A
// later SendShown would overwrite both, so this must come before the next alert is shown.
DWORD CAlertTelemetry::SendDismissed(const ALERT_MGR_ITEM* item, const std::wstring& state,
                                     const std::wstring& actionIdText)
{
    std::wstring guid;
    int64_t start = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        guid = m_guid;
        start = m_start;
    }
    wchar_t duration[64] = {};
    // With the default clock the difference is in whole seconds; 12 seconds become "12.000000".
    std::swprintf(duration, 64, L"%f", static_cast<double>(m_clock() - start));
    const ItemValues values(item);
    const std::wstring name = values.EventName(L"dismissed");
    // State and label are joined by a space: "Clicked" with action "2" labelled "Open" gives
    // "Clicked Open". An unusable item has no labels, so the id text is used as it is.
    const std::wstring trigger =
        state + L" " + (values.usable ? values.ActionLabel(actionIdText) : actionIdText);
    Kestro::Analytics::v2::CEvent event(name.c_str());
    event.Category(L"Alerts").Action(L"Dismissed").Label(values.description);
    event.Add(L"Trigger", trigger)
        .Add(L"Sub.Category", values.category)
        .Add(L"GUID", values.typeId)
        .Add(L"Session.Id", values.sessionId.empty() ? guid : values.sessionId)
        .Add(L"App.Id", values.appId)
        .Add(L"Duration.Seconds", std::wstring(duration))
        .Add(L"Desired", L"true")
        .Add(L"Interactive", L"true")
        .Add(L"UserInitiated", L"true");
    event.send();
    return 0;
}

// Reports how an alert ended. The first event goes out whether or not the alert was ever on
// screen; the dismissed event needs a display, since its duration counts from SendShown.
void CAlertTelemetry::SendClosed(DWORD reason, const ALERT_MGR_ITEM& closed,
                                 const tagOVVIREL_CALLBACK* record, bool wasDisplayed)
{
    OV_LOG_TRACE(L"Collecting alert data to be sent to GA telemetry");
    Kestro::Analytics::v1::CEvent event;
    event.Add(L"UniqueIdentifier", L"qtv_alert_action");
    std::wstring actionId;
    // The callback type is tested before Info is read as a result; other callbacks have no
    // selected action, and actionId stays empty.
    if (record != nullptr && record->eCallbackType == VIREL_ALERT_CLOSED &&
        record->Info.pAlertResult != nullptr)
    {
        OV_LOG(OV_LOG_INFORMATION, L"Collecting action ID");
        actionId = std::to_wstring(record->Info.pAlertResult->dwSelectedActionID);
    }
    OV_LOG(OV_LOG_INFORMATION, L"Collecting alert ID");
    std::wstring label = closed.pAlertInfo != nullptr ? Text(closed.pAlertInfo->pwszTypeID) : L"";
    if (actionId.empty())
    {
        OV_LOG(OV_LOG_INFORMATION, L"Alert ID was empty");
        // The placeholder also reaches SendDismissed, so a timeout without a result has the
        // trigger "Time out Alert Action ID Empty" unless the JSON labels that text.
        actionId = L"Alert Action ID Empty";
    }
    if (label.empty())
    {
        OV_LOG_FAIL(L"Event Label was empty");
        label = L"EventLabel Empty";
    }
    // These values stand when the reason matches no case below; the event is sent all the same,
    // with the number in Alert.State.
    const wchar_t* action = L"EventAction Empty";
    const wchar_t* state = L"Unknown";
    switch (reason)
    {
    case kReasonAction:
        action = L"Alert Clicked";
        state = L"Clicked";
        break;
    case kReasonTimedOut:
        action = L"Alert Timed out";
        state = L"Time out";
        break;
    case kReasonAborted:
        action = L"Alert Aborted";
        state = L"Closed";
        break;
    default:
        break;
    }
    event.Add(L"Event.Category", L"Alerts")
        .Add(L"Event.Action", action)
        .Add(L"Event.Label", label)
        .Add(L"Alert.Id", label)
        .Add(L"Alert.Action.Id", actionId)
        .Add(L"Alert.State", std::to_wstring(reason));
    const bool sent = event.send();
    OV_LOG_TRACE(L"Sending alert telemetry to GA. Result: %d", sent ? 1 : 0);
    // `state` is the word chosen above, while Alert.State carries the numeric reason, so the two
    // events describe one outcome differently.
    if (wasDisplayed)
    {
        SendDismissed(&closed, state, actionId);
    }
}

} // namespace Alarmdesk
