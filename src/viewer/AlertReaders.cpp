// Readers of the alert request, the legacy alert content and outcome messages.
#include "viewer/AlertReaders.h"

#include "alertcontract/AlertTopics.h"

#include "message/JSONFormatter.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <vector>

using Kestro::JSONFormatter;

namespace Platform
{

namespace
{

// "P1" to "P3": a capital P, then a base-10 integer read as std::stoi would (leading blanks and a sign,
// at least one digit, trailing text ignored, within int range).
bool ParsePriority(const std::wstring& text, int& priority)
{
    // Two characters are the minimum, which also makes text[0] valid for an empty string. The P is
    // case-sensitive, so "p1" is refused.
    if (text.size() < 2 || text[0] != L'P')
    {
        return false;
    }
    const wchar_t* begin = text.c_str() + 1;
    wchar_t* end = nullptr;
    // wcstol sets errno on overflow but does not clear it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long value = std::wcstol(begin, &end, 10);
    // end == begin means that no digit was found, as in "Px". Where long is 32 bits wide, as on
    // Windows, ERANGE catches the overflow; the int limits matter where long is wider.
    if (end == begin || errno == ERANGE || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max())
    {
        return false;
    }
    // "P2x" gives 2 and "P 3" gives 3, while "P0", "P-1" and "P4" are refused. `priority` is left
    // untouched on every refusal.
    if (value < 1 || value > 3)
    {
        return false;
    }
    priority = static_cast<int>(value);
    return true;
}

// Reads into a local first, so `field` keeps the default it came with when getString reports
// failure. The template lets the field be any type that a std::wstring can be moved into.
template <typename T> void OptionalString(const JSONFormatter& json, const wchar_t* key, T& field)
{
    std::wstring value;
    if (json.getString(key, value))
    {
        field = std::move(value);
    }
}

// Same rule as OptionalString: the field changes only when the read succeeds, so a caller cannot
// tell an absent number from one equal to the default.
void OptionalUInt(const JSONFormatter& json, const wchar_t* key, uint32_t& field)
{
    uint32_t value = 0;
    if (json.getUInt(key, value))
    {
        field = value;
    }
}

void OptionalBool(const JSONFormatter& json, const wchar_t* key, bool& field)
{
    bool value = false;
    if (json.getBool(key, value))
    {
        field = value;
    }
}

// A missing member, or one that is not an array, gives no messages; an element that is not an object
// ends the list.
void ReadMessages(const JSONFormatter& json, const wchar_t* key, std::vector<ActionMessage>& messages)
{
    std::vector<JSONFormatter> entries;
    // The result is not needed, because an empty `entries` simply adds nothing. New messages are
    // appended to what `messages` already holds.
    json.getObjectArray(key, entries);
    for (const JSONFormatter& entry : entries)
    {
        // A fresh message for each entry keeps a member missing in one entry from inheriting the
        // previous entry's text.
        ActionMessage message;
        readActionMessage(entry, message);
        messages.push_back(std::move(message));
    }
}

// The instance id as the alert client writes it: unsigned decimal, no leading zero, at most 4294967295.
bool IsInstanceId(const std::wstring& text)
{
    // Ten digits are the length of 4294967295, so longer text cannot be in range. "0" passes and
    // "007" does not, which leaves one spelling for each id.
    if (text.empty() || text.size() > 10 || (text[0] == L'0' && text.size() > 1))
    {
        return false;
    }
    uint64_t value = 0;
    for (const wchar_t c : text)
    {
        if (c < L'0' || c > L'9')
        {
            return false;
        }
        // Ten digits give at most 9999999999, which fits in 64 bits, so the sum cannot wrap.
        // "4294967296" gets through the loop and is refused by the limit below.
        value = value * 10 + static_cast<uint64_t>(c - L'0');
    }
    return value <= std::numeric_limits<uint32_t>::max();
}

} // namespace

// Both members are optional and no failure is reported: an empty object leaves the message with
// its defaults.
void readActionMessage(const JSONFormatter& json, ActionMessage& message)
{
    OptionalString(json, L"messagename", message.messagename);
    OptionalString(json, L"payload", message.payload);
}

// Fills `info` step by step and stops at the first required member that is missing or invalid.
// After false, `info` may be partly filled and must not be used. Only content, timeout and
// sessionId may be absent; they then keep the values `info` arrived with.
bool readAlertRequest(const std::wstring& payload, ZRN::AlertInfo& info)
{
    JSONFormatter json;
    if (!json.parse(payload))
    {
        return false;
    }
    std::wstring priority;
    // The order matters for priority: its text has to be read before ParsePriority turns it into
    // the number in info.priority.
    if (!json.getString(L"id", info.id) || !json.getString(L"instanceId", info.instanceId) ||
        !json.getString(L"priority", priority) || !ParsePriority(priority, info.priority) ||
        !json.getString(L"product", info.product))
    {
        return false;
    }
    // Both become segments of the reply topics.
    if (!ZRN::AlertTopics::IsTypeId(info.id) || !IsInstanceId(info.instanceId))
    {
        return false;
    }
    OptionalString(json, L"content", info.content);
    OptionalUInt(json, L"timeout", info.timeout);
    OptionalUInt(json, L"sessionId", info.sessionId);
    std::wstring source;
    if (!json.getString(L"source", source))
    {
        return false;
    }
    // The comparison is exact, so "Web" is refused like any unknown source. Client is stored as 0
    // and web as 1.
    if (source == L"client")
    {
        info.source = 0;
    }
    else if (source == L"web")
    {
        info.source = 1;
    }
    else
    {
        return false;
    }
    if (!json.getBool(L"forcePreferredViewer", info.forcePreferredViewer) ||
        !json.getStringArray(L"preferredViewer", info.preferredViewer))
    {
        return false;
    }
    JSONFormatter context;
    if (!json.getObject(L"context", context))
    {
        return false;
    }
    // The context must be an object but is kept as text, so whoever needs its members has to parse
    // info.context again.
    info.context = context.toString();
    return true;
}

// Of the top-level members only the title is required. Options and actions may be absent, but a
// listed one that lacks a required member fails the whole read. Lists are appended to, so
// `content` should come in empty, and after false it may be partly filled.
bool readLegacyAlertContent(const std::wstring& text, ZRN::LegacyAlertContent& content)
{
    JSONFormatter json;
    if (!json.parse(text) || !json.getString(L"title", content.title))
    {
        return false;
    }
    OptionalString(json, L"category", content.category);
    OptionalString(json, L"shortdescription", content.shortdescription);
    OptionalString(json, L"longdescription", content.longdescription);
    OptionalString(json, L"langid", content.langid);
    OptionalString(json, L"detailscontent", content.detailscontent);
    OptionalString(json, L"defaultcontent", content.defaultcontent);
    OptionalString(json, L"recommendedtext", content.recommendedtext);
    OptionalString(json, L"detaillinktext", content.detaillinktext);
    OptionalString(json, L"detaillinkcontext", content.detaillinkcontext);
    OptionalString(json, L"appid", content.appid);
    OptionalString(json, L"plugin", content.plugin);
    OptionalString(json, L"alertmarketdescription", content.alertmarketdescription);
    OptionalString(json, L"typedescription", content.typedescription);
    OptionalString(json, L"telemetry", content.telemetry);
    OptionalUInt(json, L"width", content.width);
    OptionalUInt(json, L"timeout", content.timeout);
    OptionalUInt(json, L"detaillinktype", content.detaillinktype);
    OptionalUInt(json, L"status", content.status);
    OptionalBool(json, L"legacy", content.legacy);
    OptionalBool(json, L"SuppressAlertByDefault", content.SuppressAlertByDefault);
    ReadMessages(json, L"timeoutactions", content.timeoutactions);
    ReadMessages(json, L"dismissalactions", content.dismissalactions);

    std::vector<JSONFormatter> options;
    json.getObjectArray(L"options", options);
    for (const JSONFormatter& entry : options)
    {
        ZRN::LegacyAlertOption option;
        // All three members are required here; a single option without "selected" rejects the
        // content, including the options already stored.
        if (!entry.getString(L"id", option.id) || !entry.getString(L"text", option.text) ||
            !entry.getBool(L"selected", option.selected))
        {
            return false;
        }
        content.options.push_back(std::move(option));
    }

    std::vector<JSONFormatter> actions;
    json.getObjectArray(L"actions", actions);
    for (const JSONFormatter& entry : actions)
    {
        ZRN::LegacyAlertAction action;
        JSONFormatter defaultMessage;
        // "defaultmessage" has to be an object, but its own members are optional, so an empty
        // object is accepted.
        if (!entry.getString(L"text", action.text) || !entry.getObject(L"defaultmessage", defaultMessage) ||
            !entry.getString(L"id", action.id))
        {
            return false;
        }
        readActionMessage(defaultMessage, action.defaultmessage);
        // The member is called "default" in the JSON, a C++ keyword, hence the field name
        // isDefault. Without it the action keeps the field's default.
        OptionalBool(entry, L"default", action.isDefault);
        std::vector<JSONFormatter> optionMessages;
        // These entries are read leniently, unlike the options above: one without "message" or
        // "idList" is still added, with that part left at its default.
        entry.getObjectArray(L"options", optionMessages);
        for (const JSONFormatter& optionEntry : optionMessages)
        {
            ZRN::AlertOptionMessage optionMessage;
            JSONFormatter message;
            if (optionEntry.getObject(L"message", message))
            {
                readActionMessage(message, optionMessage.message);
            }
            std::vector<std::wstring> ids;
            if (optionEntry.getStringArray(L"idList", ids))
            {
                optionMessage.idList = std::move(ids);
            }
            action.options.push_back(std::move(optionMessage));
        }
        // The action is stored only once its option messages are complete, since it is moved from
        // here and must not be used afterwards.
        content.actions.push_back(std::move(action));
    }
    return true;
}

} // namespace Platform
