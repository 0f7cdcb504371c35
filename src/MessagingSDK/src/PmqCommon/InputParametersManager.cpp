// The parameters of one message request, from the request map or from a switch-style parameter text.
#include "PmqCommon/InputParametersManager.h"

#include "Logging/LogFacade.h"
#include "PmqCommon/JsonUtilities.h"

namespace Messaging
{

namespace
{
// The values Load returns. kNotParsed covers two cases, a request without a mode and an empty
// application id outside a clean-up.
constexpr int kLoaded = 2001;
constexpr int kNoAppId = 2011;
constexpr int kNotParsed = 3201;
constexpr int kEmptyMap = 3204;
} // namespace

MessagingParams::MessagingParams() = default;

// Takes its argument by value because it lowers it in place. "GET" gives Get and "CleanUp" gives
// Cleanup; anything else, an empty text included, falls back to Show. Blanks are not trimmed here,
// so " get" from a request map counts as Show.
MessagingParams::Mode MessagingParams::ModeOf(std::wstring value)
{
    Utilities::ToLower(value);
    if (value == L"get")
    {
        return Get;
    }
    return value == L"cleanup" ? Cleanup : Show;
}

// Fills the parameters from a map. The checks come before the first assignment, so a refused
// request changes no field. The application key has to be present even for a clean-up, though its
// value may then be empty.
int MessagingParams::Load(const TextMap& request)
{
    const PolicyKeySet keys;
    if (request.empty())
    {
        return kEmptyMap;
    }
    const auto app = request.find(keys.appKey);
    if (app == request.end())
    {
        return kNoAppId;
    }
    const auto mode = request.find(keys.modeKey);
    if (mode == request.end())
    {
        return kNotParsed;
    }
    // Values go straight into the parameters: a value that holds " /category_name:" or "cleanup" is
    // only that value, never a switch of its own.
    const Mode loadedMode = ModeOf(mode->second);
    if (app->second.empty() && loadedMode != Cleanup)
    {
        OV_LOG_FAIL(
            L"Error: Failed to parse application ID. AppID is a mandatory parameter. Stopping execution.");
        return kNotParsed;
    }
    m_appId = app->second;
    m_mode = loadedMode;
    // The event and category are optional; when a key is absent the field keeps its earlier value.
    const auto event = request.find(keys.eventKey);
    if (event != request.end())
    {
        m_eventName = event->second;
    }
    const auto category = request.find(keys.categoryKey);
    if (category != request.end())
    {
        m_categoryName = category->second;
    }
    return kLoaded;
}

// The text is stored first because the Parse methods below read it from m_cmdLine. The mode is
// settled before the application id, since a clean-up returns early and leaves the other fields
// alone.
bool MessagingParams::ParseCmdLine(const std::wstring& text)
{
    if (text.empty())
    {
        OV_LOG_FAIL(L"List of Parameters is empty. This is not a valid PMQ call.");
        return false;
    }
    m_cmdLine = text;
    // Only the mode's own value makes a clean-up call, which needs no application id.
    ParseMode();
    if (m_mode == Cleanup)
    {
        return true;
    }
    if (!ParseAppID())
    {
        OV_LOG_FAIL(
            L"Error: Failed to parse application ID. AppID is a mandatory parameter. Stopping execution.");
        return false;
    }
    ParseMessageID();
    ParseEventName();
    ParseCategoryName();
    ParseEnvironmentEventName();
    return true;
}

// Finds the first occurrence of the switch and takes what follows it, up to the next " /" or the
// end of the text, with blanks trimmed. In "/app:7 /mode:get" the name "/app:" gives at 0, start 5
// and stop 6, so the value is "7". A value therefore cannot contain " /". Non-zero means failure,
// and `value` is then left unchanged.
int MessagingParams::ParseCmdParam(const std::wstring& name, std::wstring& value)
{
    if (m_cmdLine.empty())
    {
        OV_LOG_FAIL(L"Empty command line argument.");
        return 4306;
    }
    if (name.empty())
    {
        OV_LOG_FAIL(L"Empty input param.");
        return 87;
    }
    const size_t at = m_cmdLine.find(name);
    if (at == std::wstring::npos)
    {
        OV_LOG_FAIL(L"The %s param not found in command line argument.", name.c_str());
        return 1168;
    }
    const size_t start = at + name.size();
    // The search starts one past the match because a switch name may itself begin with " /";
    // starting at the match would find the switch again instead of the one after it.
    const size_t next = m_cmdLine.find(L" /", at + 1);
    const size_t stop = (next == std::wstring::npos || next < start) ? m_cmdLine.size() : next;
    std::wstring found = m_cmdLine.substr(start, stop - start);
    Utilities::TrimWhitespace(found);
    value = found;
    return 0;
}

bool MessagingParams::ParseAppID()
{
    std::wstring value;
    if (ParseCmdParam(m_appIdSwitch, value) != 0)
    {
        OV_LOG_FAIL(L"Application ID is a mandatory Parameter. Halting execution.");
        return false;
    }
    // A switch with nothing behind it counts as a missing id, and m_appId keeps its old value.
    if (value.empty())
    {
        return false;
    }
    m_appId = value;
    return true;
}

bool MessagingParams::ParseMode()
{
    std::wstring value;
    if (ParseCmdParam(m_modeSwitch, value) != 0)
    {
        OV_LOG_TRACE(L"No Calling Mode found. Using default \"Show\".");
        // Set explicitly, so a mode from an earlier text does not carry over into this one.
        m_mode = Show;
        return true;
    }
    m_mode = ModeOf(value);
    return true;
}

// The result is true whether or not the switch is found, so callers may ignore it. An absent
// switch keeps the old value, while a switch with an empty value clears it.
bool MessagingParams::ParseOptional(const wchar_t* name, std::wstring& value, const wchar_t* missing)
{
    std::wstring found;
    if (ParseCmdParam(name, found) == 0)
    {
        value = found;
    }
    else
    {
        OV_LOG_TRACE(L"%s", missing);
    }
    return true;
}

bool MessagingParams::ParseMessageID()
{
    return ParseOptional(m_messageIdSwitch.c_str(), m_messageId,
                         L"No Client Id found. Client ID is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseEventName()
{
    return ParseOptional(m_eventSwitch.c_str(), m_eventName,
                         L"No Event Name found. Event Name is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseCategoryName()
{
    return ParseOptional(
        m_categorySwitch.c_str(), m_categoryName,
        L"No Category Name found. Category Name is an optional parameter. Continuing Execution.");
}

bool MessagingParams::ParseEnvironmentEventName()
{
    return ParseOptional(
        m_environmentEventSwitch.c_str(), m_environmentEventName,
        L"No environment_event found. environment_event is an optional parameter. Continuing Execution.");
}

} // namespace Messaging
