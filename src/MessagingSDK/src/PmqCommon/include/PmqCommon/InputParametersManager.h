// The parameters of one message request (application id, mode, message id, event, category and
// environment event), from the facilitator's request map or from a switch-style parameter text.
#pragma once

#include "Common/MessagingTypes.h"

#include <cstdint>
#include <string>

namespace Messaging
{

class MessagingParams
{
public:
    enum Mode : int32_t
    {
        Get = 0,
        Show = 1,
        Cleanup = 2,
    };

    MessagingParams();

    // 2001, 3204 empty map, 2011 no "AppId", 3201 no "ModeId" or an empty application id. The values are
    // taken from the map as they stand: a value never reads as another switch.
    int Load(const TextMap& request);
    bool ParseCmdLine(const std::wstring& text);
    // 0 found, 4306 empty parameter text, 87 empty switch, 1168 switch not in the text.
    int ParseCmdParam(const std::wstring& name, std::wstring& value);
    bool ParseAppID();
    bool ParseMode();
    bool ParseMessageID();
    bool ParseEventName();
    bool ParseCategoryName();
    bool ParseEnvironmentEventName();

    Mode GetMode() const { return m_mode; }
    std::wstring GetAppId() const { return m_appId; }
    std::wstring GetMessageId() const { return m_messageId; }
    std::wstring GetEventName() const { return m_eventName; }
    std::wstring GetCategoryName() const { return m_categoryName; }
    std::wstring GetEnvironmentEventName() const { return m_environmentEventName; }

private:
    static Mode ModeOf(std::wstring value);
    bool ParseOptional(const wchar_t* name, std::wstring& value, const wchar_t* missing);

    Mode m_mode = Show;
    std::wstring m_appId;
    std::wstring m_messageId;
    std::wstring m_eventName;
    std::wstring m_categoryName;
    std::wstring m_environmentEventName;
    std::wstring m_cmdLine;
    const std::wstring m_appIdSwitch = L"/application_id:";
    const std::wstring m_modeSwitch = L"/mode:";
    const std::wstring m_messageIdSwitch = L"/message_id:";
    const std::wstring m_eventSwitch = L"/product_event:";
    const std::wstring m_categorySwitch = L"/category_name:";
    const std::wstring m_environmentEventSwitch = L"/environment_event:";
};

} // namespace Messaging
