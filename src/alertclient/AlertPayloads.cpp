// Writers of the alert payloads through the bus's JSON formatter, and the reader of outcome records.
#include "AlertPayloads.h"

#include "message/JSONFormatter.h"

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>

using Kestro::JSONFormatter;

namespace ZRN
{

// Turns alert records into JSON text for the bus and reads outcome records back. The three writers
// each fill a local JSONFormatter, nest smaller formatters in it and return its text, so no state
// is shared between calls. MessageObject builds every message pair that the legacy writer nests.
// CallbackInfo::FromJson goes the other way on rapidjson directly and checks types by hand, so a
// key or branch changed in CallbackInfo::ToJson has to be changed there as well.
AlertInfo::AlertInfo(std::wstring id_, int32_t priority_, std::wstring product_, uint32_t source_,
                     std::vector<std::wstring> preferredViewer_, bool forcePreferredViewer_,
                     std::wstring context_, uint32_t timeout_, uint32_t sessionId_)
    : id(std::move(id_)), priority(priority_), product(std::move(product_)), source(source_),
      preferredViewer(std::move(preferredViewer_)), forcePreferredViewer(forcePreferredViewer_),
      context(std::move(context_)), timeout(timeout_), sessionId(sessionId_)
{
}

// The nine-argument constructor does not set instanceId or content, so a caller that wants them in
// the text assigns them first.
std::wstring AlertInfo::ToJson(const AlertInfo& info)
{
    JSONFormatter json;
    json.setString(L"id", info.id);
    json.setString(L"instanceId", info.instanceId);
    // Priority travels as text: 1 becomes "P1". There is no range check, so -1 would become "P-1".
    json.setString(L"priority", L"P" + std::to_wstring(info.priority));
    json.setString(L"product", info.product);
    json.setString(L"content", info.content);
    json.setUInt(L"timeout", info.timeout);
    json.setUInt(L"sessionId", info.sessionId);
    // Only 0 and 1 have names here; 2 or anything higher is written as "unknown" and does not
    // fail.
    json.setString(L"source", info.source == 0 ? L"client" : info.source == 1 ? L"web" : L"unknown");
    json.setBool(L"forcePreferredViewer", info.forcePreferredViewer);
    for (const std::wstring& viewer : info.preferredViewer)
    {
        json.appendString(L"preferredViewer", viewer);
    }
    JSONFormatter context;
    // The context is held as JSON text. Parsing it first nests it as an object instead of a quoted
    // string.
    if (!context.parse(info.context))
    {
        // A fresh formatter drops whatever the failed parse may have left, so bad context text
        // costs only the context and the rest of the alert is still written.
        context = JSONFormatter();
    }
    json.setObject(L"context", context);
    return json.toString();
}

} // namespace ZRN

namespace
{

// The payload goes in as a string even when it holds JSON itself, so the receiver has to parse it
// a second time.
JSONFormatter MessageObject(const AlertActionMessage& message)
{
    JSONFormatter json;
    json.setString(L"messagename", message.messagename);
    json.setString(L"payload", message.payload);
    return json;
}

} // namespace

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
    // JSON keys are case-sensitive, and this one keeps its capitals unlike the keys around it.
    json.setBool(L"SuppressAlertByDefault", SuppressAlertByDefault);
    // This list and the ones below add one element per pass, so an empty list never mentions its
    // key at all.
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
        // The field cannot be called "default", a reserved word in C++, so the member and the key
        // differ.
        item.setBool(L"default", action.isDefault);
        // These options sit inside the action and tie a list of option ids to one message; they
        // are not the id, text and selected entries written under the same key at the top level.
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

std::wstring CallbackInfo::ToJson(const CallbackInfo& info)
{
    JSONFormatter json;
    json.setInt(L"callbackType", info.callbackType);
    JSONFormatter details;
    // The type decides the shape of callbackInfo: nonzero carries only linkID, zero carries the
    // reason, the selected action and the options. FromJson branches on the same test.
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
    // An empty token is left out, and FromJson reads a missing token as empty, so the value
    // survives the round trip.
    if (!info.token.empty())
    {
        json.setString(L"token", info.token);
    }
    return json.toString();
}

// Fields of info are written as soon as they pass their check, so after a false return it may be
// partly filled and should not be used.
bool CallbackInfo::FromJson(const std::wstring& text, CallbackInfo& info)
{
    using Document = rapidjson::GenericDocument<rapidjson::UTF16<wchar_t>>;
    using Value = rapidjson::GenericValue<rapidjson::UTF16<wchar_t>>;
    // The length is checked before parsing, so oversized text costs no parse.
    if (text.size() > JSONFormatter::MaxTextLength)
    {
        return false;
    }
    Document doc;
    doc.Parse(text.c_str());
    if (doc.HasParseError() || !doc.IsObject())
    {
        return false;
    }
    auto type = doc.FindMember(L"callbackType");
    // IsInt holds only for whole numbers in the signed 32-bit range: -1 passes, while 3000000000
    // and "1" are refused.
    if (type == doc.MemberEnd() || !type->value.IsInt())
    {
        return false;
    }
    info.callbackType = type->value.GetInt();
    auto token = doc.FindMember(L"token");
    // The token is optional, and one of the wrong type, such as the number 7, counts as missing
    // and not as an error. Building the string from pointer and length keeps any embedded NUL.
    info.token = (token != doc.MemberEnd() && token->value.IsString())
                     ? std::wstring(token->value.GetString(), token->value.GetStringLength())
                     : std::wstring();
    auto details = doc.FindMember(L"callbackInfo");
    if (details == doc.MemberEnd() || !details->value.IsObject())
    {
        return false;
    }
    const Value& d = details->value;
    // Leaves out untouched on failure. IsUint refuses negatives, fractions and values above
    // 4294967295, so nothing is narrowed on the way into the field.
    auto readUInt = [&d](const wchar_t* key, uint32_t& out)
    {
        auto m = d.FindMember(key);
        if (m == d.MemberEnd() || !m->value.IsUint())
        {
            return false;
        }
        out = m->value.GetUint();
        return true;
    };
    if (info.callbackType != 0)
    {
        if (!readUInt(L"linkID", info.linkID))
        {
            return false;
        }
        // The fields of the other kind are zeroed, so a reused info does not carry an old reason
        // or action into a link outcome.
        info.reason = 0;
        info.selectedActionID = 0;
        return true;
    }
    if (!readUInt(L"reason", info.reason) || !readUInt(L"selectedActionID", info.selectedActionID))
    {
        return false;
    }
    info.linkID = 0;
    auto options = d.FindMember(L"options");
    // A missing list is a valid outcome without options, just as the writer produces it; a value
    // that is present but not an array is refused below.
    if (options == d.MemberEnd())
    {
        return true;
    }
    if (!options->value.IsArray())
    {
        return false;
    }
    for (const Value& element : options->value.GetArray())
    {
        if (!element.IsObject())
        {
            return false;
        }
        auto id = element.FindMember(L"id");
        auto display = element.FindMember(L"display");
        auto selected = element.FindMember(L"selected");
        // The end test stands before each type test because the end iterator must not be
        // dereferenced. All three members are required, and one bad element fails the whole read,
        // with earlier elements already appended.
        if (id == element.MemberEnd() || !id->value.IsUint() || display == element.MemberEnd() ||
            !display->value.IsString() || selected == element.MemberEnd() || !selected->value.IsBool())
        {
            return false;
        }
        CallbackOption option;
        option.id = id->value.GetUint();
        option.display.assign(display->value.GetString(), display->value.GetStringLength());
        option.selected = selected->value.GetBool();
        info.options.push_back(std::move(option));
    }
    return true;
}
