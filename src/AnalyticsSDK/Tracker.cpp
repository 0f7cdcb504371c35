// Analytics events: the trackers' dimensions, the record they send and the fluent setters of the events.
#include "AnalyticsAPI/Event.h"
#include "AnalyticsAPI/Transport.h"

#include "Logging/LogFacade.h"

#include <windows.h>

#include <ctime>
#include <exception>

namespace Kestro
{
namespace Analytics
{
namespace internal
{

// Collects named text values for an analytics event and sends them as one record. CTracker and
// CLegacyTracker both forward to the same _Impl, which owns the map of dimensions, and the v2 and
// v1 events sit on top of them. A send first writes the tracker's own dimensions into that map,
// then connects, sends and disconnects through a connector made for that one call. The map has no
// lock, so one tracker must not be filled and sent from several threads at once.
class CTracker::_Impl
{
public:
    explicit _Impl(const wchar_t* type) : trackerType(type) {}
    virtual ~_Impl() = default;

    void set(const std::wstring& name, const std::wstring& value)
    {
        if (!name.empty())
        {
            dimensions[name] = value;
        }
    }

    // Sending never reports failure to the caller: whatever goes wrong on the way (running out of
    // memory while building the record or its strings) ends here as an unsent record.
    bool sendRecord() noexcept
    {
        try
        {
            return sendRecordOnce();
        }
        catch (const std::exception& e)
        {
            OV_LOG_FAIL(L"Analytics event not sent: %hs", e.what());
        }
        catch (...)
        {
            OV_LOG_FAIL(L"Analytics event not sent: unexpected exception");
        }
        return false;
    }

    // The tracker's own dimensions, then one connector: connect, send, disconnect.
    bool sendRecordOnce()
    {
        set(L"__track.api.version", L"1.2.0");
        set(L"Tracker.Type", trackerType);
        const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
        std::wstring created;
        // The readable time and the raw number are alternatives, so a time that cannot be
        // converted still reaches the record.
        if (FormatUtc(seconds, created))
        {
            set(L"__record.created", created);
        }
        else
        {
            set(L"__record.created.raw", std::to_wstring(seconds));
        }
        LARGE_INTEGER counter = {}, frequency = {};
        ::QueryPerformanceCounter(&counter);
        ::QueryPerformanceFrequency(&frequency);
        // Whole seconds of the performance counter, which is no time of day: 25,000,000 ticks at
        // 10,000,000 per second give 2.
        const long long whole = frequency.QuadPart > 0 ? counter.QuadPart / frequency.QuadPart : 0;
        set(L"__record.created.seconds", std::to_wstring(whole));

        CSDKConnector connector;
        bool sent = false;
        if (connector.connect())
        {
            // The connector adds its own entries to this same map, so they show up in dimensions()
            // after a send.
            sent = connector.send(dimensions);
        }
        connector.disconnect();
        return sent;
    }

    // "%Y-%m-%d %TZ" in UTC; false when the time cannot be converted or written.
    static bool FormatUtc(int64_t seconds, std::wstring& out)
    {
        // std::time answers -1 when it fails, and that value ends here.
        if (seconds < 0)
        {
            return false;
        }
        const time_t t = static_cast<time_t>(seconds);
        struct tm utc = {};
        // tm_mon counts from 0, so 11 is December, and second 60 is a leap second. The Microsoft
        // wcsftime treats fields out of range as an invalid parameter, hence the check before it.
        if (gmtime_s(&utc, &t) != 0 || utc.tm_sec > 60 || utc.tm_min > 59 || utc.tm_hour > 23 ||
            utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_mon > 11 || utc.tm_year < 0 || utc.tm_wday > 6 ||
            utc.tm_yday > 365)
        {
            return false;
        }
        wchar_t buffer[50] = {};
        // %T is written out: not every C runtime's wcsftime knows it.
        const size_t n = wcsftime(buffer, 50, L"%Y-%m-%d %H:%M:%SZ", &utc);
        if (n == 0)
        {
            return false;
        }
        out.assign(buffer, n);
        return true;
    }

    std::wstring trackerType;
    Dimensions dimensions;
};

CTracker::CTracker(const wchar_t* trackerType) : m_impl(new _Impl(trackerType)) {}

// Defaulted here, where _Impl is complete, because the unique_ptr member must be able to delete
// it.
CTracker::~CTracker() = default;

void CTracker::send()
{
    sendRecord();
}

bool CTracker::sendRecord()
{
    return m_impl->sendRecord();
}

void CTracker::setDimension(const std::wstring& name, const std::wstring& value)
{
    m_impl->set(name, value);
}

const Dimensions& CTracker::dimensions() const
{
    return m_impl->dimensions;
}

struct CLegacyTracker::Bridge
{
    explicit Bridge(const wchar_t* type) : impl(type) {}
    CTracker::_Impl impl;
};

CLegacyTracker::CLegacyTracker(const wchar_t* trackerType) : m_bridge(new Bridge(trackerType)) {}

CLegacyTracker::~CLegacyTracker() = default;

bool CLegacyTracker::send()
{
    return m_bridge->impl.sendRecord();
}

void CLegacyTracker::setDimension(const std::wstring& name, const std::wstring& value)
{
    m_bridge->impl.set(name, value);
}

const Dimensions& CLegacyTracker::dimensions() const
{
    return m_bridge->impl.dimensions;
}

bool AcceptDimension(const wchar_t* name, const wchar_t* value)
{
    if (name == nullptr)
    {
        OV_LOG(OV_LOG_WARNING, L"Adding dimension with a [null] name - ignored.");
        return false;
    }
    // Stops at the first character of an empty name, so name[1] is read only after an underscore.
    // "__x" is refused and "_x" passes; an empty name passes too and is dropped later by
    // _Impl::set.
    if (name[0] == L'_' && name[1] == L'_')
    {
        OV_LOG(OV_LOG_WARNING, L"Illegal request to add private dimension ('%s ='%s') - Ignored", name,
               value != nullptr ? value : L"");
        return false;
    }
    return true;
}

} // namespace internal

namespace v2
{

CEvent::CEvent() : CFluentTracker(L"event") {}

// The delegated constructor finishes first, so the tracker exists when Add stores the identifier.
// A null identifier becomes empty text.
CEvent::CEvent(const wchar_t* uniqueIdentifier) : CEvent()
{
    Add(L"UniqueIdentifier", uniqueIdentifier);
}

CEvent::~CEvent() = default;

void CEvent::send()
{
    CTracker::send();
}

void CEvent::setDimension(const std::wstring& name, const std::wstring& value)
{
    CTracker::setDimension(name, value);
}

CEvent& CEvent::Category(const std::wstring& value)
{
    setDimension(L"Event.Category", value);
    return *this;
}

// Goes through Add because it turns a null pointer into empty text; a std::wstring must not be
// built from null.
CEvent& CEvent::Category(const wchar_t* value)
{
    return Add(L"Event.Category", value);
}

CEvent& CEvent::Action(const std::wstring& value)
{
    setDimension(L"Event.Action", value);
    return *this;
}

CEvent& CEvent::Action(const wchar_t* value)
{
    return Add(L"Event.Action", value);
}

CEvent& CEvent::Label(const std::wstring& value)
{
    setDimension(L"Event.Label", value);
    return *this;
}

CEvent& CEvent::Label(const wchar_t* value)
{
    return Add(L"Event.Label", value);
}

CEvent& CEvent::Value(int value)
{
    // Both arguments are made strings because a plain int would fit the bool, uint32_t and
    // uint64_t forms of Add equally well. The sign is kept: -5 is stored as "-5".
    return Add(std::wstring(L"Event.Value"), std::to_wstring(value));
}

} // namespace v2

namespace v1
{
CEvent::CEvent() : CFluentTracker(L"event") {}
CEvent::~CEvent() = default;
} // namespace v1

} // namespace Analytics
} // namespace Kestro
