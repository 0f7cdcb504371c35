// Writers of the alert payloads through the bus's JSON formatter, and the reader of outcome records.
#include "alertcontract/AlertPayloads.h"

#include "message/JSONFormatter.h"

using Kestro::JSONFormatter;

namespace ZRN
{

// Strings and the viewer list are taken by value and moved, so a caller passing temporaries pays
// for no copy. instanceId and content are not parameters; ToJson writes them, so they have to be
// assigned separately.
AlertInfo::AlertInfo(std::wstring id_, int32_t priority_, std::wstring product_, uint32_t source_,
                     std::vector<std::wstring> preferredViewer_, bool forcePreferredViewer_,
                     std::wstring context_, uint32_t timeout_, uint32_t sessionId_)
    : id(std::move(id_)), priority(priority_), product(std::move(product_)), source(source_),
      preferredViewer(std::move(preferredViewer_)), forcePreferredViewer(forcePreferredViewer_),
      context(std::move(context_)), timeout(timeout_), sessionId(sessionId_)
{
}

std::wstring AlertInfo::ToJson(const AlertInfo& info)
{
    JSONFormatter json;
    json.setString(L"id", info.id);
    json.setString(L"instanceId", info.instanceId);
    // The number gets a letter in front: priority 2 is written as "P2".
    json.setString(L"priority", L"P" + std::to_wstring(info.priority));
    json.setString(L"product", info.product);
    json.setString(L"content", info.content);
    json.setUInt(L"timeout", info.timeout);
    json.setUInt(L"sessionId", info.sessionId);
    // The source goes out as a word: 0 is client, 1 is web, and other numbers become unknown.
    json.setString(L"source", info.source == 0 ? L"client" : info.source == 1 ? L"web" : L"unknown");
    json.setBool(L"forcePreferredViewer", info.forcePreferredViewer);
    // With an empty list the loop does nothing, so it adds no preferredViewer entry.
    for (const std::wstring& viewer : info.preferredViewer)
    {
        json.appendString(L"preferredViewer", viewer);
    }
    JSONFormatter context;
    // The context arrives as JSON text and is parsed so that it can be nested as an object instead
    // of an escaped string. Text that does not parse is replaced by a fresh formatter, so nothing
    // from a failed parse reaches the output and the rest of the alert is still written.
    if (!context.parse(info.context))
    {
        context = JSONFormatter();
    }
    json.setObject(L"context", context);
    return json.toString();
}

namespace
{

// Shared shape for the messages in timeout actions, dismissal actions, action defaults and action
// options. The payload is stored as a string, so JSON inside it stays text that the receiver has
// to parse itself.
JSONFormatter MessageObject(const AlertActionMessage& message)
{
    JSONFormatter json;
    json.setString(L"messagename", message.messagename);
    json.setString(L"payload", message.payload);
    return json;
}

} // namespace

// Flattens the alert into one object: plain fields first, then the lists. Readers match the key
// names exactly, including the mixed case of SuppressAlertByDefault, and isDefault is written
// under the key default.
std::wstring LegacyAlertContent::ToJson() const
{
    JSONFormatter json;
    json.setString(L"title", title);
    json.setString(L"category", category);
    json.setString(L"shortdescription", shortdescription);
    json.setString(L"longdescription", longdescription);
    json.setUInt(L"timeout", timeout);
    json.setString(L"langid", langid);
    json.setString(L"detailscontent", detailscontent);
    json.setString(L"defaultcontent", defaultcontent);
    json.setString(L"recommendedtext", recommendedtext);
    json.setString(L"detaillinktext", detaillinktext);
    json.setString(L"detaillinkcontext", detaillinkcontext);
    json.setString(L"appid", appid);
    json.setString(L"plugin", plugin);
    json.setString(L"alertmarketdescription", alertmarketdescription);
    json.setString(L"typedescription", typedescription);
    json.setString(L"telemetry", telemetry);
    json.setBool(L"legacy", legacy);
    json.setUInt(L"width", width);
    json.setUInt(L"detaillinktype", detaillinktype);
    json.setUInt(L"status", status);
    json.setBool(L"SuppressAlertByDefault", SuppressAlertByDefault);
    // The lists here are added element by element, so an empty one adds no entry of its own.
    for (const AlertActionMessage& message : timeoutactions)
    {
        json.appendObject(L"timeoutactions", MessageObject(message));
    }
    for (const AlertActionMessage& message : dismissalactions)
    {
        json.appendObject(L"dismissalactions", MessageObject(message));
    }
    for (const LegacyAlertOption& option : options)
    {
        JSONFormatter item;
        item.setString(L"id", option.id);
        item.setString(L"text", option.text);
        item.setBool(L"selected", option.selected);
        json.appendObject(L"options", item);
    }
    for (const LegacyAlertAction& action : actions)
    {
        JSONFormatter item;
        item.setString(L"id", action.id);
        item.setString(L"text", action.text);
        item.setObject(L"defaultmessage", MessageObject(action.defaultmessage));
        item.setBool(L"default", action.isDefault);
        // Each entry pairs a list of option IDs with one message. An action with the entry
        // {"1","2"} carries a single message for those two IDs, next to its defaultmessage.
        for (const AlertOptionMessage& optionMessage : action.options)
        {
            JSONFormatter entry;
            entry.setStringArray(L"idList", optionMessage.idList);
            entry.setObject(L"message", MessageObject(optionMessage.message));
            item.appendObject(L"options", entry);
        }
        json.appendObject(L"actions", item);
    }
    return json.toString();
}

// callbackType chooses the shape of the nested callbackInfo object: 0 writes the reason, the
// selected action and the options, other values write just the link ID. Fields of the shape not
// chosen are left out. FromJson reads the same two shapes, so a change here needs its counterpart
// there.
std::wstring CallbackInfo::ToJson(const CallbackInfo& info)
{
    JSONFormatter json;
    json.setInt(L"callbackType", info.callbackType);
    JSONFormatter details;
    if (info.callbackType != 0)
    {
        details.setUInt(L"linkID", info.linkID);
    }
    else
    {
        details.setUInt(L"reason", info.reason);
        details.setUInt(L"selectedActionID", info.selectedActionID);
        for (const CallbackOption& option : info.options)
        {
            JSONFormatter item;
            item.setUInt(L"id", option.id);
            item.setString(L"display", option.display);
            item.setBool(L"selected", option.selected);
            details.appendObject(L"options", item);
        }
    }
    json.setObject(L"callbackInfo", details);
    // An empty token is left out. FromJson clears the token before its optional read, so a record
    // without one comes back empty.
    if (!info.token.empty())
    {
        json.setString(L"token", info.token);
    }
    return json.toString();
}

// Returns false as soon as a required part is missing or unreadable. Fields are filled while
// reading, so after false the record may be partly changed and must not be used.
bool CallbackInfo::FromJson(const std::wstring& text, CallbackInfo& info)
{
    // The formatter's reader bounds size and nesting: this text comes from any client on the bus.
    JSONFormatter doc;
    if (!doc.parse(text))
    {
        return false;
    }
    int type = 0;
    if (!doc.getInt(L"callbackType", type))
    {
        return false;
    }
    info.callbackType = type;
    info.token.clear();
    // The result is ignored on purpose of the format: the token is optional, and clearing it first
    // removes one left from an earlier use.
    doc.getString(L"token", info.token);
    JSONFormatter details;
    if (!doc.getObject(L"callbackInfo", details))
    {
        return false;
    }
    // Non-zero types need nothing but a link ID. The closing fields are then set to 0, so values
    // from an earlier use cannot be mistaken for part of this record.
    if (info.callbackType != 0)
    {
        if (!details.getUInt(L"linkID", info.linkID))
        {
            return false;
        }
        info.reason = 0;
        info.selectedActionID = 0;
        return true;
    }
    if (!details.getUInt(L"reason", info.reason) ||
        !details.getUInt(L"selectedActionID", info.selectedActionID))
    {
        return false;
    }
    info.linkID = 0;
    std::vector<JSONFormatter> options;
    if (!details.getObjectArray(L"options", options)) // a missing key reads as no options
    {
        return false;
    }
    for (const JSONFormatter& element : options)
    {
        CallbackOption option;
        // All three fields are required. One incomplete option rejects the whole record, not just
        // that element.
        if (!element.getUInt(L"id", option.id) || !element.getString(L"display", option.display) ||
            !element.getBool(L"selected", option.selected))
        {
            return false;
        }
        info.options.push_back(std::move(option));
    }
    return true;
}

} // namespace ZRN
