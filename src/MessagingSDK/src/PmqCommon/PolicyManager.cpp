// The policy manager: settings as protected registry values, policy items from the common service.
#include "PmqCommon/PolicyManager.h"

#include "Common/MessagingConfig.h"
#include "Common/OvException.h"
#include "Logging/LogFacade.h"
#include "PmqCommon/JSONFormatter.h"
#include "PmqCommon/Utilities.h"
#include "core/ComHolders.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <ctime>
#include <new>

namespace Messaging
{

namespace
{
// Keeps the messaging settings and reads the policy that governs them. Switches, intervals and
// time stamps are DWORD values under one registry key, reached through ReadDword and WriteDword,
// and several getters write the default back when a value cannot be read. Policy items come from
// the client by dotted path through ReadItem, with one shared reader each for numbers, switches
// and texts. Whole policy documents are parsed by ParsePolicy and PopulateCacheIntegrityParamKeys.
// Readers rely on outputs being preset or left alone on failure, so the order of preset and read
// matters.
const wchar_t kSettingsKey[] = L"Software\\Orvane\\PMQ\\Settings";
const wchar_t kGeneral[] = L"policy_general_settings";
constexpr int kSuccess = 2001;
constexpr int kInvalidInput = 2201;
constexpr int kEmptyItem = 2202;
constexpr int kItemFailed = 2203;
constexpr uint32_t kPolicyUnavailable = 8219;
constexpr uint32_t kPolicyMalformed = ERROR_INVALID_DATA;
constexpr uint32_t kDay = 86400;

// The decimal integer at the start of the text (after white space and a sign); 0 when there is none.
int LeadingNumber(const std::wstring& text)
{
    errno = 0;
    const long long value = std::wcstoll(text.c_str(), nullptr, 10);
    // Clamps instead of wrapping: "3000000000" gives 2147483647, "12abc" gives 12 and "abc" gives
    // 0.
    if (value > INT_MAX)
    {
        return INT_MAX;
    }
    if (value < INT_MIN)
    {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// The standard conversion's rule (white space, a sign, digits, anything after ignored), without its
// exceptions: false for text that does not start with a number or does not fit in 32 bits.
bool StrictLeadingNumber(const std::wstring& text, int& out)
{
    const wchar_t* start = text.c_str();
    wchar_t* end = nullptr;
    // wcstol sets errno on overflow but does not clear it on success, so an older ERANGE would
    // make a good number fail.
    errno = 0;
    const long value = std::wcstol(start, &end, 10);
    // end equal to start means that no digits were converted, which is how "" and "abc" are told
    // from "0". The range test matters where long is wider than int.
    if (end == start || errno == ERANGE || value > INT_MAX || value < INT_MIN)
    {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Takes its copy by value and changes that, so the caller's text is untouched. towlower follows
// the current C locale.
std::wstring Lower(std::wstring text)
{
    for (auto& c : text)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// One policy item read: the service's result and the text, null when the service gave none.
struct ItemRead
{
    HRESULT hr = S_OK;
    Tessel::unique_bstr value;
};

// Fetches one item by its dotted path. A null client is not called and yields E_POINTER with no
// text, so callers handle it like any failed read.
ItemRead ReadItem(PolicyManager::Client& client, const std::wstring& path)
{
    Tessel::unique_bstr appId(Config::kApplicationId);
    Tessel::unique_bstr item(path);
    // With no string allocated there is nothing to ask for; this is thrown rather than reported as
    // a missing item.
    if (!appId.get() || !item.get())
    {
        throw std::bad_alloc();
    }
    ItemRead read;
    // The string received through put is owned by read.value and travels to the caller with the
    // result.
    read.hr = client ? client->GetPolicyItem(appId.get(), item.get(), read.value.put()) : E_POINTER;
    return read;
}

void Report(const wchar_t* method, const std::wstring& message)
{
    LogException(L"PolicyManager", method, __LINE__, L"12000008", L"Error", message);
}
} // namespace

struct PolicyManager::NumberItem
{
    // A format taking the item path (%s), logged before the read.
    const wchar_t* query;
    const wchar_t* notFound;
    const wchar_t* empty;
    // A format taking the HRESULT (%08X); used only when the call failed and yet left a text.
    const wchar_t* failed;
    // A format taking the number read (%d), or null when the caller logs the value itself.
    const wchar_t* set;
};

PolicyManager::PolicyManager(std::shared_ptr<Kestro::OvRegAPI> registry, Clock clock)
    : m_registry(std::move(registry)), m_clock(std::move(clock))
{
    // A caller may supply its own clock; otherwise the system time in seconds is used, cut to 32
    // bits to fit the DWORD stamp.
    if (!m_clock)
    {
        m_clock = [] { return static_cast<uint32_t>(::_time64(nullptr)); };
    }
}

bool PolicyManager::Reserved0()
{
    return false;
}

bool PolicyManager::Reserved1()
{
    return false;
}

// Callers put their default into value before the call. It is replaced only by a complete read, so
// after a false result it still holds that default.
bool PolicyManager::ReadDword(const wchar_t* name, DWORD& value)
{
    if (!m_registry)
    {
        return false;
    }
    // Reads into a local so that a partial or failed read cannot spoil the caller's preset.
    DWORD read = value;
    DWORD size = sizeof(read);
    DWORD type = 0;
    // size goes in as the room available and is compared afterwards, so a stored value of another
    // length, such as 2 bytes, is refused.
    if (m_registry->RegReadValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, &type, &read, &size,
                                 Kestro::OvRegAPI::kProtected) != ERROR_SUCCESS ||
        size != sizeof(read))
    {
        return false; // the preset stays
    }
    value = read;
    return true;
}

// Writes with the same protected flag that ReadDword uses. A missing registry object comes back as
// an error code, so callers need just one check.
LONG PolicyManager::WriteDword(const wchar_t* name, DWORD value)
{
    if (!m_registry)
    {
        return ERROR_INVALID_HANDLE;
    }
    return m_registry->RegWriteValue(HKEY_LOCAL_MACHINE, kSettingsKey, name, REG_DWORD, &value, sizeof(value),
                                     Kestro::OvRegAPI::kProtected);
}

// The texts of switching messaging on and off.
struct PolicyManager::Switch
{
    DWORD value;
    // Plain text, logged through %s, as is done; missing and failed are themselves formats and
    // need matching arguments.
    const wchar_t* turning;
    // Takes the value name (%s) and the number to be written (%d).
    const wchar_t* missing;
    const wchar_t* failed;
    const wchar_t* done;
};

// Shared body of Enable and Disable. The first read only decides whether a warning about a missing
// value is logged; the write follows either way.
bool PolicyManager::SetEnabled(const Switch& to)
{
    DWORD existing = 0;
    const bool exists = ReadDword(L"Enabled", existing);
    OV_LOG_TRACE(L"%s", to.turning);
    if (!exists)
    {
        OV_LOG(OV_LOG_WARNING, to.missing, L"Enabled", static_cast<int>(to.value));
    }
    const LONG result = WriteDword(L"Enabled", to.value);
    if (result != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(to.failed, static_cast<int>(result));
        return false;
    }
    OV_LOG_TRACE(L"%s", to.done);
    return true;
}

bool PolicyManager::Enable()
{
    static const Switch on{1, L"Turning PMQ ON.", L"Key %s Doesn't exist. Key will be created and set to %d",
                           L"Unable to turn on PMQ. Error: %d", L"PMQ is turned ON."};
    return SetEnabled(on);
}

bool PolicyManager::Disable()
{
    static const Switch off{0, L"Turning off PMQ.",
                            L"Key %s Doesn't exist. Key will be created and set to %d.",
                            L"Unable to turn off PMQ. %d", L"PMQ is turned OFF."};
    return SetEnabled(off);
}

// Reads the switch, and writes the default when it cannot be read. Only a stored 1 means on; a 0
// or another number, such as 2, means off.
bool PolicyManager::IsEnabled()
{
    const bool byDefault = GetDefaultEnabled();
    DWORD value = byDefault ? 1 : 0;
    if (!ReadDword(L"Enabled", value))
    {
        OV_LOG_FAIL(L"Unable to determine if PMQ is Enabled from registry. Setting to default");
        // If this write fails too, control falls through with value still holding the default, so
        // the answer is the default in both cases.
        if (byDefault ? Enable() : Disable())
        {
            return byDefault;
        }
    }
    OV_LOG_TRACE(L"PMQ Enabled key set to %d.", static_cast<int>(value));
    if (value == 0)
    {
        OV_LOG_TRACE(L"PMQ is turned off.");
        return false;
    }
    if (value == 1)
    {
        OV_LOG_TRACE(L"PMQ is turned on.");
        return true;
    }
    OV_LOG_FAIL(L"Unable to determine state of PMQ. PMQ is assumed to be turned off.");
    return false;
}

// Only a stored 1 counts as retrieved. A missing value, 0 or an unknown number gives false, and
// the unknown number is logged as well.
bool PolicyManager::IsPolicyRetrieved()
{
    DWORD value = 0;
    if (!ReadDword(L"PolicyRetrieved", value))
    {
        OV_LOG_FAIL(
            L"Unable to read policy retrieved value from registry. Assuming it has not been retrieved.");
        return false;
    }
    if (value == 1)
    {
        return true;
    }
    if (value != 0)
    {
        OV_LOG_FAIL(L"Unknown value read for policy retrieved: %u", static_cast<unsigned>(value));
    }
    return false;
}

// Sets the flag and, for true, also stamps the current time that isPolicyRefreshRequired measures
// from. Clearing the flag leaves the old stamp in place.
bool PolicyManager::SetPolicyRetrieved(bool retrieved)
{
    if (WriteDword(L"PolicyRetrieved", retrieved ? 1 : 0) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to set PolicyRetrieved value in registry.");
        return false;
    }
    // The flag is already written at this point, so a failed stamp is logged but does not change
    // the result.
    if (retrieved && !SetTimeSincePolicyRetrieved())
    {
        OV_LOG_FAIL(L"Unable to update LastPolicyRetrieved Flag. It may be re-retrieved on next run. ");
    }
    return true;
}

bool PolicyManager::SetTimeSincePolicyRetrieved()
{
    if (WriteDword(L"TimeSincePolicyRetrieved", m_clock()) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to set TimeSincePolicyRetrieved value in registry.");
        return false;
    }
    return true;
}

// Compares the stored stamp with the clock. When the policy is a day old or the stamp cannot be
// read, it also clears the PolicyRetrieved flag, so this question has a side effect.
bool PolicyManager::isPolicyRefreshRequired()
{
    DWORD stamp = 0;
    if (!ReadDword(L"TimeSincePolicyRetrieved", stamp))
    {
        OV_LOG_FAIL(
            L"Unable to read policy refresh value from registry. Assuming policy has not been retrieved.");
        // The answer stays true even if the flag cannot be cleared.
        if (!SetPolicyRetrieved(false))
        {
            OV_LOG_FAIL(L"Unable to set Refresh Policy flag. Policy may be stale until next run.");
        }
        return true;
    }
    // Unsigned: a stamp in the future gives a huge age and so counts as out of date.
    const uint32_t age = m_clock() - static_cast<uint32_t>(stamp);
    // With a stamp of 100000, a clock of 186399 gives 86399 and is still fresh, while 186400 gives
    // 86400 and is out of date. A stamp one second ahead of the clock gives 4294967295.
    if (age >= kDay)
    {
        OV_LOG_TRACE(L"PMQ policy out of date. Setting flag to allow refresh on next run.");
        if (!SetPolicyRetrieved(false))
        {
            OV_LOG_FAIL(L"Unable to set Refresh Policy flag. Policy may be stale until next run.");
        }
        return true;
    }
    OV_LOG_TRACE(L"PMQ policy still fresh. Not forcing refresh.");
    return false;
}

// A missing value is replaced by the default in the registry and returned as such. If that write
// fails, the result is false and out is untouched.
bool PolicyManager::GetFrequency(int& out)
{
    // The preset matters: after a failed read and a successful write of the default, this is the
    // number handed out below.
    DWORD value = static_cast<DWORD>(GetDefaultFrequency());
    if (!ReadDword(L"Frequency", value))
    {
        OV_LOG_FAIL(L"Unable to determine frequency from registry. Setting to default.");
        if (!SetFrequency(GetDefaultFrequency()))
        {
            OV_LOG_FAIL(L"Failed to set frequency to default.");
            return false;
        }
    }
    out = static_cast<int>(value);
    return true;
}

// The read only serves the warning about a missing value. A negative number keeps its bits as a
// DWORD and comes back the same through the cast in GetFrequency.
bool PolicyManager::SetFrequency(int value)
{
    DWORD existing = 0;
    if (!ReadDword(L"Frequency", existing))
    {
        OV_LOG(OV_LOG_WARNING, L"Key %s Doesn't exist. Creating key.", L"Frequency");
    }
    if (WriteDword(L"Frequency", static_cast<DWORD>(value)) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to Update Frequency");
        return false;
    }
    return true;
}

// Works like GetFrequency, but without a registry object it gives up at once and logs nothing.
bool PolicyManager::GetVistuleFallbackTime(int& out)
{
    if (!m_registry)
    {
        return false;
    }
    DWORD value = static_cast<DWORD>(GetDefaultVistuleFallbackTime());
    if (!ReadDword(L"VistuleFallbackTime", value))
    {
        OV_LOG_FAIL(L"Unable to read vistule fallback time from registry. Setting to default.");
        // value still holds the default here, so a successful write lets the method go on and
        // return it.
        if (!SetVistuleFallbackTime(GetDefaultVistuleFallbackTime()))
        {
            OV_LOG_FAIL(L"Could not set vistule fallback time to the default");
            return false;
        }
    }
    out = static_cast<int>(value);
    OV_LOG_TRACE(L"vistule fallback time set to %d.", out);
    return true;
}

bool PolicyManager::SetVistuleFallbackTime(int value)
{
    if (!m_registry)
    {
        return false;
    }
    if (WriteDword(L"VistuleFallbackTime", static_cast<DWORD>(value)) != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Unable to Update vistule fallback time.");
        return false;
    }
    OV_LOG_TRACE(L"The vistule fallback time has been set to %d.", value);
    return true;
}

// Reads one numeric item over a default that the caller has already put in out. Each failure is
// logged and leaves that default; the result is true in every case, so it does not tell whether
// the policy supplied the number.
bool PolicyManager::ReadNumberItem(const NumberItem& item, const std::wstring& path, Client& client, int& out)
{
    OV_LOG_TRACE(item.query, path.c_str());
    ItemRead read = ReadItem(client, path);
    // Tested before the HRESULT: a failed call that gave no text, and a null client, are logged as
    // not found.
    if (!read.value.get())
    {
        OV_LOG_FAIL(L"%s", item.notFound);
    }
    else if (FAILED(read.hr))
    {
        OV_LOG_FAIL(item.failed, static_cast<unsigned>(read.hr));
    }
    else if (read.value.length() == 0)
    {
        OV_LOG_FAIL(L"%s", item.empty);
    }
    else
    {
        // The lenient conversion is used here: "300s" sets 300, and text without a leading number
        // sets 0 rather than keeping the default.
        out = LeadingNumber(read.value.str());
        if (item.set != nullptr)
        {
            OV_LOG_TRACE(item.set, out);
        }
    }
    return true;
}

bool PolicyManager::GetRetryDelay(const std::wstring& appId, Client client, int& out)
{
    static const NumberItem item{
        L"query string for retry_frequency: %s.", L"retry_frequency settings from XJP is empty.",
        L"retry_frequency settings from XJP is empty.", L"Failed to read retry_frequency, error code: 0x%08X",
        L"PMQ Wait time set to %d."};
    // Must come before the read, which touches out only when the item has text. For an app id
    // "app1" the path is policy_general_settings.app1.retry_frequency.
    out = GetDefaultRetryDelay();
    return ReadNumberItem(item, std::wstring(kGeneral) + L"." + appId + L".retry_frequency", client, out);
}

bool PolicyManager::GetRetries(const std::wstring& appId, Client client, int& out)
{
    static const NumberItem item{
        L"query string for retry_max_attempts: %s.", L"retry_max_attempts settings from XJP is empty.",
        L"retry_max_attempts settings from XJP is empty.",
        L"Failed to read retry_max_attempts, error code: 0x%08X", L"Number of retrys set to %d."};
    // Preset as in GetRetryDelay; without the item, 10 attempts stay.
    out = GetDefaultRetries();
    return ReadNumberItem(item, std::wstring(kGeneral) + L"." + appId + L".retry_max_attempts", client, out);
}

bool PolicyManager::GetAMRetryDelay(const std::wstring& appId, Client client, int& out)
{
    static const NumberItem item{
        L"query string for amretrydelay: %s.", L"amretrydelay settings from XJP is empty.",
        L"amretrydelay settings from XJP is empty.", L"Failed to read amretrydelay, error code: 0x%08X",
        L"PMQ AM Wait time set to %d."};
    // The AM items have defaults and paths of their own, separate from the plain retry items.
    out = GetDefaultAMRetryDelay();
    return ReadNumberItem(item, std::wstring(kGeneral) + L"." + appId + L".amretrydelay", client, out);
}

bool PolicyManager::GetAMRetries(const std::wstring& appId, Client client, int& out)
{
    static const NumberItem item{
        L"query string for amretrymaxcount: %s.", L"amretrymaxcount settings from XJP is empty.",
        L"amretrymaxcount settings from XJP is empty.", L"Failed to read amretrymaxcount, error code: 0x%08X",
        L"Number of AM retrys set to %d."};
    // Without the item, the AM count stays at 1.
    out = GetDefaultAMRetries();
    return ReadNumberItem(item, std::wstring(kGeneral) + L"." + appId + L".amretrymaxcount", client, out);
}

// The one numeric item that is not per application: its path has no app id. The value is logged
// here, default or not, which is why the item has no text for it.
bool PolicyManager::GetRequestTimeout(Client client, int& out)
{
    static const NumberItem item{L"query string for request_timeout: %s.",
                                 L"request_timeout settings from XJP is not found",
                                 L"request_timeout settings from XJP is empty.",
                                 L"Failed to read request_timeout, error code: 0x%08X", nullptr};
    out = GetDefaultRequestTimeout();
    ReadNumberItem(item, std::wstring(kGeneral) + L".request_timeout", client, out);
    OV_LOG_TRACE(L"Request Timeout value : %d", out);
    return true;
}

// Fills the settings from a policy document whose numbers are stored as strings. The four listed
// members are mandatory and read in order; the fallback time is optional. On false, members read
// before the failure have already been changed in settings.
bool PolicyManager::ParsePolicy(const std::wstring& json, PolicySettings& settings)
{
    OV_LOG_TRACE(L"Parsing policy response: %s", json.c_str());
    Orvane::JSONFormatter policy;
    if (!policy.parse(json))
    {
        if (policy.lastParseResult() == Kestro::JSONParseResult::NotObject)
        {
            OV_LOG_FAIL(L"Policy info JSON has incorrect format");
        }
        else
        {
            OV_LOG_FAIL(L"Failed to parse policy info");
        }
        return false;
    }
    Orvane::JSONFormatter general;
    if (!policy.getObject(kGeneral, general))
    {
        OV_LOG_FAIL(L"Policy info JSON has incorrect format");
        return false;
    }
    struct Field
    {
        // Looked up inside the general settings object, not at the root of the policy.
        const wchar_t* name;
        const wchar_t* failure;
        // Points into the caller's settings or at the local enabled, so the loop can store each
        // number without a case of its own.
        int* target;
    };
    int enabled = 0;
    const Field fields[] = {
        {L"pmq_enabled", L"Failed to read pmq_enabled from policy info.", &enabled},
        {L"pmq_ttl_call_frequency", L"Failed to read pmq_ttl_call_frequency from policy info.",
         &settings.ttlCallFrequency},
        {L"pmq_retry_frequency", L"Failed to read pmq_retry_frequency from policy info.",
         &settings.retryFrequency},
        {L"pmq_retry_max_attempts", L"Failed to read pmq_retry_max_attempts from policy info.",
         &settings.retryMaxAttempts},
    };
    // If pmq_retry_frequency is missing, for example, enabled and ttlCallFrequency are already set
    // when false is returned.
    for (const Field& field : fields)
    {
        std::wstring text;
        if (!general.getString(field.name, text))
        {
            OV_LOG(OV_LOG_WARNING, L"%s", field.failure);
            return false;
        }
        int value = 0;
        // Trailing text is accepted, so "300s" reads as 300, but empty text or a number beyond 32
        // bits ends the parse.
        if (!StrictLeadingNumber(text, value))
        {
            // Outside text that is not a number is a malformed policy, not an error to throw at the caller.
            OV_LOG_FAIL(L"Policy member %s is not a number", field.name);
            return false;
        }
        *field.target = value;
        // The switch is a bool in settings, so it goes through the local int first; only 1 turns
        // it on, and 2 counts as off.
        if (field.target == &enabled)
        {
            settings.enabled = enabled == 1;
        }
    }
    std::wstring fallback;
    int fallbackValue = 0;
    // A missing, non-numeric or oversized fallback time is replaced by the default and does not
    // fail the policy.
    if (general.getString(L"pmq_vistule_fallback_time", fallback) &&
        StrictLeadingNumber(fallback, fallbackValue))
    {
        settings.fallbackTime = fallbackValue;
    }
    else
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to read pmq_vistule_fallback_time from policy info.");
        settings.fallbackTime = GetDefaultVistuleFallbackTime();
    }
    return true;
}

bool PolicyManager::GetPmqInstallDir(std::wstring& out)
{
    return Utilities::GetPmqInstallDir(out);
}

// Built from the single getters, so a changed default shows up here too. The request timeout, the
// AM values, track and priority are not part of this record.
PolicySettings PolicyManager::GetDefaultSettings()
{
    PolicySettings settings;
    settings.enabled = GetDefaultEnabled();
    settings.ttlCallFrequency = GetDefaultFrequency();
    settings.retryFrequency = GetDefaultRetryDelay();
    settings.retryMaxAttempts = GetDefaultRetries();
    settings.fallbackTime = GetDefaultVistuleFallbackTime();
    return settings;
}

// Used by GetFrequency and GetDefaultSettings. GetDefaultTtlCallFrequency returns the same number
// on its own, so a change here does not reach it.
int PolicyManager::GetDefaultFrequency()
{
    return 14400;
}

int PolicyManager::GetDefaultRetryDelay()
{
    return 300;
}

int PolicyManager::GetDefaultRetries()
{
    return 10;
}

int PolicyManager::GetDefaultVistuleFallbackTime()
{
    return 0;
}

// IsEnabled writes this into the registry when no value can be read, so it becomes the stored
// state and not just an answer.
bool PolicyManager::GetDefaultEnabled()
{
    return false;
}

std::wstring PolicyManager::GetDefaultMessageTrack()
{
    return L"legacy";
}

std::wstring PolicyManager::GetDefaultMessagePriority()
{
    return L"P3";
}

int PolicyManager::GetDefaultTtlCallFrequency()
{
    return 14400;
}

int PolicyManager::GetDefaultRequestTimeout()
{
    return 30;
}

int PolicyManager::GetDefaultAMRetries()
{
    return 1;
}

int PolicyManager::GetDefaultAMRetryDelay()
{
    return 300;
}

PolicyItemStatus PolicyManager::CheckCategoryEnabled(const std::wstring& category, const std::wstring& appId,
                                                     Client client)
{
    // An empty category would leave a gap in the dotted path, so no read is made. The HRESULT is
    // S_OK here; only the status tells of the failure.
    if (category.empty())
    {
        return {false, S_OK, kInvalidInput};
    }
    return ReadSwitchItem(
        std::wstring(kGeneral) + L"." + appId + L".message_categories." + category + L".enabled",
        L"query string for category policy: %s", L"Category settings from XJP is empty.", client);
}

// Takes no category: the switch is the application's own context_scheduled_task item. With two
// strings the other overload is chosen, and there the category comes first.
PolicyItemStatus PolicyManager::CheckCategoryEnabled(const std::wstring& appId, Client client)
{
    return ReadSwitchItem(std::wstring(kGeneral) + L"." + appId + L".context_scheduled_task",
                          L"query string for category: %s",
                          L"context_scheduled_task settings from XJP is empty.", client);
}

// Reads an on/off item. The first member of the result is the switch, and the status tells whether
// it was really read: "0" and "true" both give false with kSuccess, while a missing item gives
// false with kItemFailed.
PolicyItemStatus PolicyManager::ReadSwitchItem(const std::wstring& path, const wchar_t* query,
                                               const wchar_t* empty, Client& client)
{
    OV_LOG_TRACE(query, path.c_str());
    ItemRead read = ReadItem(client, path);
    if (!read.value.get())
    {
        OV_LOG_FAIL(L"Category is disabled.");
        // The HRESULT may be a success code here if the call worked but gave no text, so the
        // status is the member to test.
        return {false, read.hr, kItemFailed};
    }
    if (FAILED(read.hr))
    {
        OV_LOG_FAIL(L"Failed to read category, error code: 0x%08X", static_cast<unsigned>(read.hr));
        return {false, read.hr, kItemFailed};
    }
    if (read.value.length() == 0)
    {
        OV_LOG_FAIL(L"%s", empty);
        return {false, read.hr, kEmptyItem};
    }
    // Only the exact text "1" means on; " 1" or "01" does not.
    return {Lower(read.value.str()) == L"1", read.hr, kSuccess};
}

namespace
{
struct TextItem
{
    // Appended to the item path directly, so it has to bring its own leading dot.
    const wchar_t* suffix;
    const wchar_t* query;
    const wchar_t* empty;
    // A format with %s for the value found, which is why a number is turned into text before it is
    // logged.
    const wchar_t* found;
};

// Shared reader of the text items: joins the general prefix, the caller's item path and the
// suffix, then reads. An itemPath of "app1" with ".track" gives
// policy_general_settings.app1.track. text is set only on success.
PolicyItemStatus ReadTextItem(const TextItem& item, const std::wstring& itemPath,
                              PolicyManager::Client& client, std::wstring& text)
{
    PolicyItemStatus status{true, S_OK, kSuccess};
    const std::wstring path = std::wstring(kGeneral) + L"." + itemPath + item.suffix;
    OV_LOG_TRACE(item.query, path.c_str());
    ItemRead read = ReadItem(client, path);
    // A missing text and a failed call share one status here; the HRESULT in the result keeps them
    // apart.
    if (!read.value.get() || FAILED(read.hr))
    {
        OV_LOG_FAIL(L"Not found %s path from policy, error code: 0x%08X", path.c_str(),
                    static_cast<unsigned>(read.hr));
        return {false, read.hr, kItemFailed};
    }
    if (read.value.length() == 0)
    {
        OV_LOG_FAIL(L"%s", item.empty);
        return {false, read.hr, kEmptyItem};
    }
    text = read.value.str();
    return status;
}
} // namespace

// The track is lowered before it is returned, so "Legacy" and "legacy" come out the same. On
// failure out keeps the caller's value.
PolicyItemStatus PolicyManager::GetMessageTrack(const std::wstring& itemPath, Client client,
                                                std::wstring& out)
{
    static const TextItem item{L".track", L"query string to get track: %s.",
                               L"Track settings from policy is empty",
                               L"The track value found in policy is %s"};
    std::wstring text;
    PolicyItemStatus status = ReadTextItem(item, itemPath, client, text);
    if (status.status == kSuccess)
    {
        out = Lower(text);
        OV_LOG_TRACE(item.found, out.c_str());
    }
    return status;
}

// Unlike the track, the priority keeps the case found in the policy.
PolicyItemStatus PolicyManager::GetMessagePriority(const std::wstring& itemPath, Client client,
                                                   std::wstring& out)
{
    static const TextItem item{L".priority", L"query string to get priority: %s.",
                               L"Priority settings from policy is empty",
                               L"The priority value found in policy is %s"};
    std::wstring text;
    PolicyItemStatus status = ReadTextItem(item, itemPath, client, text);
    if (status.status == kSuccess)
    {
        out = text;
        OV_LOG_TRACE(item.found, out.c_str());
    }
    return status;
}

// Reads the item as text and converts it leniently: "14400" gives 14400, and text without a
// leading number gives 0 with a success status.
PolicyItemStatus PolicyManager::GetTtlCallFrequency(const std::wstring& itemPath, Client client, int& out)
{
    static const TextItem item{L".ttl_call_frequency", L"query string to get ttl frequency: %s.",
                               L"ttl_call_frequency settings from policy is empty",
                               L"The TTLFrequency value found in policy is %s"};
    std::wstring text;
    PolicyItemStatus status = ReadTextItem(item, itemPath, client, text);
    if (status.status == kSuccess)
    {
        out = LeadingNumber(text);
        OV_LOG_TRACE(item.found, std::to_wstring(out).c_str());
    }
    return status;
}

// Fetches the whole policy document and leaves the parsing to PopulateCacheIntegrityParamKeys.
// Returns 0 on success, otherwise an error code that separates bad arguments, an unavailable
// policy and a malformed one.
uint32_t PolicyManager::GetCacheIntegrityParamKeys(const std::wstring& appId, Client client, KeyMap& keys)
{
    OV_LOG_TRACE(L"GetCacheIntegrityParamKeys");
    // Cleared before the checks, so keys from an earlier call do not survive a failure.
    keys.clear();
    if (appId.empty())
    {
        OV_LOG_FAIL(L"Error, Invalid parameter. Empty APPID");
        return ERROR_INVALID_PARAMETER;
    }
    // This method calls the client directly and not through ReadItem, so it needs its own null
    // check.
    if (!client)
    {
        OV_LOG_FAIL(L"Error, Invalid parameter. XJPClient is null");
        return ERROR_INVALID_PARAMETER;
    }
    Tessel::unique_bstr id(Config::kApplicationId);
    if (!id.get())
    {
        throw std::bad_alloc();
    }
    Tessel::unique_bstr policy;
    const HRESULT hr = client->GetPolicy(id.get(), policy.put());
    const wchar_t* method = L"Messaging::PolicyManager::GetCacheIntegrityParamKeys";
    if (FAILED(hr))
    {
        LogException(L"PolicyManager", method, __LINE__, L"12000008", L"Error",
                     L"Failed to get PMQ policy. HRESULT: %0X", static_cast<unsigned>(hr));
        return kPolicyUnavailable;
    }
    if (policy.length() == 0)
    {
        Report(method, L"Error. PMQ Policy is found empty.");
        return kPolicyUnavailable;
    }
    return PopulateCacheIntegrityParamKeys(policy.str(), appId, keys);
}

// Walks from the root through the general settings to the application's object and its
// cache_integrity_params array, adding to keys without clearing them. A failure part way leaves
// the keys added so far.
uint32_t PolicyManager::PopulateCacheIntegrityParamKeys(const std::wstring& text, const std::wstring& appId,
                                                        KeyMap& keys)
{
    const wchar_t* method = L"Messaging::PolicyManager::_populateCacheIntegrityParamKeys";
    Orvane::JSONFormatter policy;
    if (!policy.parse(text) && policy.lastParseResult() == Kestro::JSONParseResult::NotObject)
    {
        Report(method, L"Error parsing PMQ policy JSON.");
        return kPolicyMalformed;
    }
    Orvane::JSONFormatter general;
    if (!policy.getObject(kGeneral, general))
    {
        Report(method, std::wstring(L"Error in PMQ policy. Missing object ") + kGeneral + L".");
        return kPolicyMalformed;
    }
    Orvane::JSONFormatter application;
    // The app id is used as a member name within the general settings.
    if (!general.getObject(appId, application))
    {
        Report(method, L"Error in PMQ policy. Missing object " + appId);
        return kPolicyMalformed;
    }
    // Checked apart from the array read below, so an absent member is reported differently from
    // one of the wrong shape.
    if (!application.hasMember(L"cache_integrity_params"))
    {
        Report(method, L"Error in PMQ policy. Error reading object cache_integrity_params");
        return kPolicyMalformed;
    }
    std::vector<Orvane::JSONFormatter> params;
    // False when it is no array or at its first element that is no object; the elements before stay.
    const bool allObjects = application.getObjectArray(L"cache_integrity_params", params);
    // An empty array is well formed but offers nothing, so it gets the unavailable code. The flag
    // is needed because a member that is no array also leaves params empty, and that case is
    // malformed.
    if (allObjects && params.empty())
    {
        OV_LOG_FAIL(L"Cache Integrity params not present in policy.");
        return kPolicyUnavailable;
    }
    for (const auto& param : params)
    {
        std::wstring key;
        if (!param.getString(L"key", key))
        {
            Report(method, L"Error. Missing attribute key in cache_integrity_params");
            return kPolicyMalformed;
        }
        bool serveStale = false;
        // serve_stale is mandatory for each entry; there is no default of false for a missing
        // flag.
        if (!param.getBool(L"serve_stale", serveStale))
        {
            Report(method, L"Error. Missing attribute serve_stale in cache_integrity_params");
            return kPolicyMalformed;
        }
        keys[key] = serveStale; // a repeated key keeps the later flag
    }
    // Tested after the loop, so the good elements ahead of a bad one are already in keys. For
    // objects A and B followed by a number, A and B are stored and the malformed code is returned.
    if (!allObjects)
    {
        Report(method, L"Error. Missing attribute key in cache_integrity_params");
        return kPolicyMalformed;
    }
    return 0;
}

} // namespace Messaging
