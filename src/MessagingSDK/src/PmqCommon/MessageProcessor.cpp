// The message record read from a message body: strict UTF-16 JSON, steps dispatched through the table.
#include "PmqCommon/MessageProcessor.h"

#include "Logging/LogFacade.h"
#include "PmqCommon/JsonUtilities.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

using Messaging::MessageInfo;
using Messaging::ViewerInfo;

namespace
{
using Value = Kestro::JSONValue;

// Turns a JSON message text into a MessageInfo record. process parses the text, picks the message
// object and passes it to processTopLevel, which goes on to processMetadata and its three
// id-and-name sections; processViewer then builds the viewer list. The small readers in the
// unnamed namespace answer null or false for a missing or mistyped member, and the steps above
// them decide whether that ends the run or is only logged. Fields are written as the steps
// succeed, so a false result can leave the record partly filled.
const Value* Member(const Value& object, const wchar_t* name)
{
    // FindMember may only be called on an object, hence this check. The returned pointer refers
    // into the parsed document and is valid only while that document lives.
    if (!object.IsObject())
    {
        return nullptr;
    }
    const auto it = object.FindMember(name);
    return it == object.MemberEnd() ? nullptr : &it->value;
}

// The output changes only when the member exists and is a string.
bool ReadString(const Value& object, const wchar_t* name, std::wstring& out)
{
    const Value* v = Member(object, name);
    if (v == nullptr || !v->IsString())
    {
        return false;
    }
    // The length is passed along so that a string with an embedded null character is copied whole.
    out.assign(v->GetString(), v->GetStringLength());
    return true;
}

// Integers only: a fraction, an exponent or a string of digits is no integer.
bool ReadInt(const Value& object, const wchar_t* name, int32_t& out)
{
    const Value* v = Member(object, name);
    // IsInt also demands that the number fits in 32 signed bits: 2147483648 is refused and out
    // keeps its value.
    if (v == nullptr || !v->IsInt())
    {
        return false;
    }
    out = v->GetInt();
    return true;
}

// Replays the value into a writer that adds no white space. With a two-byte wchar_t, {"a":1} is 7
// characters and 14 bytes, and 14 / 2 gives the length back.
std::wstring Compact(const Value& value)
{
    rapidjson::GenericStringBuffer<Kestro::JSONEncoding> buffer;
    rapidjson::Writer<decltype(buffer), Kestro::JSONEncoding, Kestro::JSONEncoding> writer(buffer);
    value.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t)); // GetSize counts bytes
}

// One metadata section: "id" (integer, required) and "name".
struct Section
{
    const wchar_t* member;
    const wchar_t* missing;
    const wchar_t* emptyName;
    // Set per section because an empty cohort name is logged as normal, the other two as errors.
    unsigned emptyNameLevel;
};

// False without a line of its own when the id is missing: each caller words that line.
bool ReadSection(const Value& metadata, const Section& section, int32_t& id, std::wstring& name, bool& noId)
{
    // Reset first so that the caller can tell the two failures apart: it stays false for an absent
    // section, which is logged here, and turns true only for an unusable id.
    noId = false;
    const Value* v = Member(metadata, section.member);
    if (v == nullptr)
    {
        OV_LOG_FAIL(L"%s", section.missing);
        return false;
    }
    int32_t readId = 0;
    // A section that is not an object also lands here, since Member gives null for it, and so does
    // an id written as text, such as "7".
    if (!ReadInt(*v, L"id", readId))
    {
        noId = true;
        return false;
    }
    std::wstring readName;
    ReadString(*v, L"name", readName);
    // An absent or non-string name leaves readName empty. That is only logged, and the section
    // still counts as read.
    if (readName.empty())
    {
        OV_LOG(section.emptyNameLevel, L"%s", section.emptyName);
    }
    // Both outputs are set together and only after the id was read, so a failed section leaves the
    // caller's fields alone.
    id = readId;
    name = readName;
    return true;
}
} // namespace

bool JSONProcessor::process(const std::wstring& section, const std::wstring& text, MessageInfo& info)
{
    // Empty text is a success with the record untouched, so a true result alone does not prove
    // that messageId was filled.
    if (text.empty())
    {
        OV_LOG_TRACE(L"Message is empty.");
        return true;
    }
    Kestro::JSONDocument doc;
    if (!Messaging::IsWellFormed(doc.Parse(text)))
    {
        OV_LOG_FAIL(L"Unable to parse JSON message");
        return false;
    }
    if (!doc.IsObject())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Unable to Parse JSON String to Document.");
        return false;
    }
    // This points into doc, so doc has to outlive the steps below.
    const Value* message = &doc.Root();
    // With a section name, the message is that member of the root; without one, the root itself is
    // the message.
    if (!section.empty())
    {
        message = Member(doc.Root(), section.c_str());
        if (message == nullptr)
        {
            OV_LOG_FAIL(L"JSON Message improperly formatted: No serice response section detected");
            return false;
        }
    }
    // A section that is not an object fails in this step, because no id can be read from it.
    if (!JSONProcessor::processTopLevel(*message, info))
    {
        OV_LOG_FAIL(L" Unable to process top level information.");
        return false;
    }
    const Value* viewers = Member(*message, L"viewers");
    if (viewers == nullptr)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: No \"viewers\" field detected. ");
        return false;
    }
    if (processViewer(*viewers, info))
    {
        return true;
    }
    OV_LOG_FAIL(L"Unable to Process \"viewers\" field.");
    return false;
}

// Demands an id and a metadata member; an empty name or priority is logged and stored as empty.
// The result of processMetadata becomes its own.
bool JSONProcessor::processTopLevel(const Value& message, MessageInfo& info)
{
    std::wstring id;
    if (!ReadString(message, L"id", id) || id.empty())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: ID cannot be empty.");
        return false;
    }
    // From here on the record is changed even if a later step fails.
    info.messageId = id;
    std::wstring name;
    ReadString(message, L"name", name);
    if (name.empty())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Messsage name empty.");
    }
    info.messageName = name;
    std::wstring priority;
    ReadString(message, L"priority", priority);
    if (priority.empty())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: priority is empty.");
    }
    info.priority = priority;
    const Value* active = Member(message, L"is_active");
    // Active unless is_active is a JSON false: an absent member, a null or the text "false" leaves
    // the message active.
    info.isActive = !(active != nullptr && active->IsBool() && !active->GetBool());
    const Value* metadata = Member(message, L"metadata");
    if (metadata == nullptr)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: No \"metadata\" field detected. ");
        return false;
    }
    OV_LOG_TRACE(L"Top Level info has been successfully processed.");
    return processMetadata(*metadata, info);
}

// Runs the three sections in order and stops at the first failure: a missing experiment leaves the
// cohort fields set and the target segment fields untouched.
bool JSONProcessor::processMetadata(const Value& metadata, MessageInfo& info)
{
    if (!metadata.IsObject())
    {
        OV_LOG_FAIL(L"Improperly formatted JSON: Metadata section must be a JSON object.");
        return false;
    }
    if (!processCohort(metadata, info))
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted. Unable to get cohort information.");
        return false;
    }
    if (!processExperiment(metadata, info))
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted. Unable to get experiment ID.");
        return false;
    }
    if (!processTargetSegment(metadata, info))
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted. Unable to get target Segment ID.");
        return false;
    }
    std::wstring session;
    // session_id is optional; without it the record's session is emptied rather than left at an
    // earlier value.
    ReadString(metadata, L"session_id", session);
    info.sessionId = session;
    return true;
}

bool JSONProcessor::processCohort(const Value& metadata, MessageInfo& info)
{
    static const Section section{L"cohort",
                                 L"JSON Message improperly formatted: No \"cohort\" field detected. ",
                                 L"JSON Message improperly formatted: Cohort name is empty.", OV_LOG_NORMAL};
    bool noId = false;
    if (ReadSection(metadata, section, info.cohortId, info.cohortName, noId))
    {
        return true;
    }
    // ReadSection has already logged an absent section, so only the id case needs a line here.
    if (noId)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Cohort ID cannot be empty.");
    }
    return false;
}

bool JSONProcessor::processExperiment(const Value& metadata, MessageInfo& info)
{
    static const Section section{
        L"experiment", L"JSON Message improperly formatted: No \"experiment\" field detected. ",
        L"JSON Message improperly formatted: Experiment name cannot be empty.", OV_LOG_ERROR};
    bool noId = false;
    if (ReadSection(metadata, section, info.experimentId, info.experimentName, noId))
    {
        return true;
    }
    if (noId)
    {
        // No id was read: the line shows the record's experiment id as it stands.
        OV_LOG_FAIL(L"JSON Message improperly formatted: Experiment ID cannot be empty. %d",
                    static_cast<int>(info.experimentId));
    }
    return false;
}

bool JSONProcessor::processTargetSegment(const Value& metadata, MessageInfo& info)
{
    static const Section section{
        L"target_segment", L"JSON Message improperly formatted: No \"target_segment\" field detected. ",
        L"JSON Message improperly formatted: Target Segment name cannot be empty.", OV_LOG_ERROR};
    bool noId = false;
    if (ReadSection(metadata, section, info.targetSegmentId, info.targetSegmentName, noId))
    {
        return true;
    }
    if (noId)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Target Segment ID cannot be empty.");
    }
    return false;
}

// Collects the viewers in a local list and moves it into the record only at the end, so a rejected
// array leaves info.viewers as it was. An empty array succeeds and gives an empty list.
bool JSONProcessor::processViewer(const Value& viewers, MessageInfo& info)
{
    if (!viewers.IsArray())
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: Viewers must be in the form of an array.");
        return false;
    }
    std::vector<ViewerInfo> list;
    for (const auto& element : viewers.GetArray())
    {
        if (!element.IsObject())
        {
            OV_LOG_FAIL(L"JSON Message improperly formatted: Elements of the \"viewer\" array must be JSON "
                        L"Objects. ");
            return false;
        }
        ViewerInfo viewer;
        // A viewer without a string type rejects the whole array, while bad dimensions or bad
        // content cost only that viewer's own fields.
        if (!ReadString(element, L"type", viewer.type))
        {
            return false;
        }
        const Value* dimensions = Member(element, L"dimensions");
        if (dimensions == nullptr)
        {
            OV_LOG_TRACE(L"No Dimensions available");
        }
        else if (!dimensions->IsObject())
        {
            OV_LOG_FAIL(L"Viewer object improperly formatted");
        }
        else
        {
            // Each side is read alone: with {"height":400,"width":"wide"} height becomes 400 and
            // width keeps its starting value.
            ReadInt(*dimensions, L"height", viewer.height);
            ReadInt(*dimensions, L"width", viewer.width);
        }
        const bool processed = viewer.type == L"message-container-smartmessaging"
                                   ? processContentSmtMsg(element, viewer)
                                   : processContent(element, viewer);
        // A content failure is only logged. The viewer is still added, with whatever was filled in
        // before the failure.
        if (!processed)
        {
            OV_LOG_FAIL(L" Unable to process the content for the viewer of type %s.", viewer.type.c_str());
        }
        list.push_back(std::move(viewer));
    }
    OV_LOG_TRACE(L"Viewer information processed successfully");
    info.viewers = std::move(list);
    return true;
}

bool JSONProcessor::processContentSmtMsg(const Value& viewer, ViewerInfo& out)
{
    const Value* content = Member(viewer, L"content");
    if (content == nullptr)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: No Content section detected");
        return false;
    }
    // Read before the type check, so a viewer whose content has no type still carries its timeout.
    processTimeout(*content, out);
    std::wstring type;
    if (!ReadString(*content, L"type", type))
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: No Content type specified.");
        return false;
    }
    // Stored as it was written; only the local copy below is normalized for the comparison.
    out.contentType = type;
    std::wstring normal;
    for (wchar_t c : type)
    {
        // Drops ASCII white space and lowers ASCII letters, so "Messaging - URL" compares as
        // "messaging-url".
        if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r')
        {
            continue;
        }
        normal += (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    }
    if (normal != L"messaging-url")
    {
        OV_LOG_TRACE(L" Output type is not \"messaging - url\" and will be ignored. ");
        // Another content type is no failure: the viewer is accepted without a url.
        out.url.clear();
        return true;
    }
    OV_LOG_TRACE(L" Output type is \"messaging - url\". Extracting url value...");
    if (!processURL(*content, out))
    {
        return false;
    }
    OV_LOG_TRACE(L"JSON Message Output has been processed successfully.");
    return true;
}

// Keeps the whole content value as compact JSON text, whatever its type, where
// processContentSmtMsg picks out single members.
bool JSONProcessor::processContent(const Value& viewer, ViewerInfo& out)
{
    const Value* content = Member(viewer, L"content");
    if (content == nullptr)
    {
        OV_LOG_FAIL(L"JSON Message improperly formatted: No Content section detected");
        return false;
    }
    processTimeout(*content, out);
    out.content = Compact(*content);
    OV_LOG_TRACE(L"JSON Message Content has been processed successfully.");
    return true;
}

bool JSONProcessor::processURL(const Value& content, ViewerInfo& out)
{
    if (ReadString(content, L"url", out.url))
    {
        OV_LOG_TRACE(L"URL to be displayed successfully parsed from message.");
        return true;
    }
    OV_LOG_TRACE(L"The selected viewer does not contain a url ");
    return false;
}

// Stores -1 when there is no integer timeout: content that is no object, a missing member, "30" as
// text and 2.5 end that way. An integer in the message is stored as it is, negative ones included.
int JSONProcessor::processTimeout(const Value& content, ViewerInfo& out)
{
    int32_t timeout = -1;
    out.timeout = ReadInt(content, L"timeout", timeout) ? timeout : -1;
    return out.timeout;
}
