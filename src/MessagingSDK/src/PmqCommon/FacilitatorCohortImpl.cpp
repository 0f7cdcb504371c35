// The messaging cohort of the device, from the common service's cache record "XJP_Cohort_V1".
#include "PmqCommon/FacilitatorCohortImpl.h"

#include "Common/MessagingConfig.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/JsonUtilities.h"
#include "core/ComHolders.h"
#include "message/JSONDocument.h"

#include <climits>

namespace Messaging
{

namespace
{
// The cohort record of one member: an object, or a string holding the object's text.
enum class Record
{
    Read,
    Empty,
    Unreadable,
};

// Adds to `fields` without clearing it, so the caller passes an empty map. Read only says that the
// record had a usable form; it does not promise that an id or a name is among the fields.
Record ReadRecord(const Kestro::JSONValue& value, TextMap& fields)
{
    // The number 0, an empty string and an object without members all stand for no data. Another
    // number, such as 7, or a null passes this test and ends as Unreadable below.
    if ((value.IsNumber() && value.IsInt() && value.GetInt() == 0) ||
        (value.IsString() && value.GetStringLength() == 0) || (value.IsObject() && value.MemberCount() == 0))
    {
        return Record::Empty;
    }
    if (value.IsString())
    {
        return JsonUtilities::ParsePlaneJsonToMap(std::wstring(value.GetString(), value.GetStringLength()),
                                                  fields)
                   ? Record::Read
                   : Record::Unreadable;
    }
    if (!value.IsObject())
    {
        return Record::Unreadable;
    }
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
    {
        // Members that are not strings are skipped: {"id":"42"} yields an id, {"id":42} yields
        // none.
        if (it->value.IsString())
        {
            std::wstring text(it->value.GetString(), it->value.GetStringLength());
            // ParseCohortId accepts digits only, so " 42 " has to become "42" here.
            Utilities::TrimWhitespace(text);
            fields[std::wstring(it->name.GetString(), it->name.GetStringLength())] = text;
        }
    }
    return Record::Read;
}
} // namespace

namespace JSONParser
{

// False means the text or its record could not be used; true with both outputs empty means there
// was no record. When the text is not a JSON object the outputs keep their earlier values.
bool findDocumentField(const std::wstring& data, std::wstring& cohortId, std::wstring& cohortName)
{
    Kestro::JSONDocument doc;
    if (!IsWellFormed(doc.Parse(data)))
    {
        OV_LOG_FAIL(L"Unable to parse JSON message");
        return false;
    }
    if (!doc.IsObject())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Unable to Parse JSON String to document.");
        return false;
    }
    const Kestro::JSONValue* record = nullptr;
    // "old" has priority, and "new" is looked up only when "old" is absent. An "old" that is
    // present but empty ends in failure and does not fall through to "new".
    for (const wchar_t* member : {L"old", L"new"})
    {
        record = doc.Get(member);
        if (record != nullptr)
        {
            break;
        }
        OV_LOG_FAIL(L"JSON Message improperly formatted: No \"%s\" field detected. ", member);
    }
    cohortId.clear();
    cohortName.clear();
    if (record == nullptr)
    {
        return true;
    }
    TextMap fields;
    switch (ReadRecord(*record, fields))
    {
    case Record::Empty:
        OV_LOG_FAIL(L"Cohort data is empty, nothing to parse, returning.");
        return false;
    case Record::Unreadable:
        OV_LOG_FAIL(L"Failed to parse out cohort data.");
        return false;
    case Record::Read:
        break;
    }
    // Indexing the map creates a missing entry as an empty string, so a record without an id still
    // returns true and is sorted out by ParseCohortId.
    cohortId = fields[L"id"];
    cohortName = fields[L"name"];
    return true;
}

} // namespace JSONParser

FacilitatorCohortImpl::FacilitatorCohortImpl(std::shared_ptr<Kestro::XJPGenericCacheObjectAPI> cache)
    : m_cache(std::move(cache))
{
}

// Accepts plain decimal digits from 0 to INT_MAX, with no sign or blanks. On failure `id` is -1.
// `status` may be null and is written only on failure, so a caller that reads it must set it
// beforehand.
bool FacilitatorCohortImpl::ParseCohortId(int32_t* status, int32_t& id, const std::wstring& text)
{
    id = -1;
    if (text.empty())
    {
        if (status)
        {
            *status = kCohortNoIdText;
        }
        return false;
    }
    long long value = 0;
    for (wchar_t c : text)
    {
        // Testing before the multiplication keeps `value` within long long: at most 2147483647 *
        // 10 + 9. For "21474836480" the loop stops at the eleventh digit.
        if (c < L'0' || c > L'9' || value > INT_MAX)
        {
            if (status)
            {
                *status = kCohortBadIdText;
            }
            return false;
        }
        value = value * 10 + (c - L'0');
    }
    // Catches an overflow caused by the last digit, which the loop has no further turn to see:
    // "2147483648" gets through the loop and is refused here.
    if (value > INT_MAX)
    {
        if (status)
        {
            *status = kCohortBadIdText;
        }
        return false;
    }
    id = static_cast<int32_t>(value);
    return true;
}

// Returns -1 whenever no id is available. Without a cache, or when it fails to initialise,
// `status` is left as the caller set it; later failures reach it through ParseCohortId.
int32_t FacilitatorCohortImpl::GetCohortId(int32_t* status)
{
    if (!m_cache)
    {
        return -1;
    }
    const HRESULT init = m_cache->InitObject();
    if (FAILED(init))
    {
        OV_LOG_FAIL(L"Failed to initialize XJPGenericCacheObjectAPI, error code: 0x%08X",
                    static_cast<unsigned>(init));
        return -1;
    }
    std::wstring idText;
    std::wstring name;
    Tessel::unique_bstr appId(std::wstring(Config::kApplicationId));
    Tessel::unique_bstr cacheName(std::wstring(L"XJP_Cohort_V1"));
    Tessel::unique_bstr data;
    const HRESULT hr = m_cache->GetData(appId.get(), cacheName.get(), data.put());
    // A failed read does not return early: the id text stays empty, and ParseCohortId below turns
    // that into -1 and the no-id status.
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"GetData failed with result 0x%08X", static_cast<unsigned>(hr));
    }
    else
    {
        const std::wstring text = data.str();
        OV_LOG_TRACE(L"svc data returned from Get Data: %s, we will try to parse it", text.c_str());
        if (!JSONParser::findDocumentField(text, idText, name))
        {
            OV_LOG_FAIL(L"Failed to parse svc data responce for cohort.");
        }
    }
    int32_t id = -1;
    ParseCohortId(status, id, idText);
    return id;
}

} // namespace Messaging
