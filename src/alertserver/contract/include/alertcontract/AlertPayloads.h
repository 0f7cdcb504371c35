// The three JSON payloads of an alert on the bus: the request envelope ZRN::AlertInfo, the legacy alert
// content inside it, and the outcome record CallbackInfo that comes back when the alert ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZRN
{

struct AlertInfo
{
    AlertInfo() = default;
    AlertInfo(std::wstring id, int32_t priority, std::wstring product, uint32_t source,
              std::vector<std::wstring> preferredViewer, bool forcePreferredViewer, std::wstring context,
              uint32_t timeout, uint32_t sessionId);
    virtual ~AlertInfo() = default;

    static std::wstring ToJson(const AlertInfo& info);

    std::wstring id;
    std::wstring instanceId;
    int32_t priority = 3;
    std::wstring product;
    uint32_t source = 0; // 0 client, 1 web
    std::vector<std::wstring> preferredViewer;
    bool forcePreferredViewer = false;
    std::wstring context;
    std::wstring content;
    uint32_t timeout = 30; // seconds; 4294967295 none
    uint32_t sessionId = 0;
};

struct AlertActionMessage
{
    std::wstring messagename;
    std::wstring payload;
};

struct AlertOptionMessage
{
    std::vector<std::wstring> idList;
    AlertActionMessage message;
};

struct LegacyAlertAction
{
    std::wstring id;
    std::wstring text;
    AlertActionMessage defaultmessage;
    bool isDefault = false;
    std::vector<AlertOptionMessage> options;
};

struct LegacyAlertOption
{
    std::wstring id;
    std::wstring text;
    bool selected = false;
};

struct LegacyAlertContent
{
    std::wstring ToJson() const;

    std::wstring category;
    std::wstring title;
    std::wstring shortdescription;
    std::wstring longdescription;
    std::wstring langid;
    std::wstring detailscontent;
    std::wstring defaultcontent;
    std::wstring recommendedtext;
    std::wstring detaillinktext;
    std::wstring detaillinkcontext;
    std::wstring appid;
    std::wstring plugin;
    std::wstring alertmarketdescription;
    std::wstring typedescription;
    std::wstring telemetry;
    uint32_t timeout = 0; // milliseconds; 4294967295 none
    uint32_t width = 0;
    uint32_t status = 0;
    uint32_t detaillinktype = 0;
    bool SuppressAlertByDefault = false;
    bool legacy = false;
    std::vector<AlertActionMessage> timeoutactions;
    std::vector<AlertActionMessage> dismissalactions;
    std::vector<LegacyAlertAction> actions;
    std::vector<LegacyAlertOption> options;
};

struct CallbackOption
{
    uint32_t id = 0;
    std::wstring display;
    bool selected = false;
};

// The outcome record. `token` is this alert's secret: the client writes it into every outcome record it
// places in the content and accepts an outcome from the bus only when it carries the same token.
struct CallbackInfo
{
    static std::wstring ToJson(const CallbackInfo& info);
    // True when `text` is a valid outcome record; `info` may be partly filled otherwise.
    static bool FromJson(const std::wstring& text, CallbackInfo& info);

    int32_t callbackType = 0; // 0 closed, 1 link clicked
    uint32_t reason = 0;      // 0 action chosen, 1 timed out, 2 dismissed or aborted
    uint32_t selectedActionID = 0;
    uint32_t linkID = 0;
    std::vector<CallbackOption> options;
    std::wstring token;
};

} // namespace ZRN
