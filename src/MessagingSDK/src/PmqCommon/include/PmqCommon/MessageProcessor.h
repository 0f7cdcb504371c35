// Reads a message body from the message service into a message record (identity, priority, targeting
// metadata, viewers). Used only to describe a retrieved message to analytics.
#pragma once

#include "message/JSONDocument.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Messaging
{

struct ViewerInfo
{
    std::wstring type;
    int32_t height = 0;
    int32_t width = 0;
    std::wstring contentType; // smart-messaging viewers only
    std::wstring url;         // smart-messaging viewers whose content type is "messaging-url"
    std::wstring content;     // other viewers: the content object as compact JSON text
    int32_t timeout = -1;
};

struct MessageInfo
{
    std::wstring messageId;
    std::wstring messageName;
    int32_t cohortId = 0;
    std::wstring cohortName;
    int32_t experimentId = 0;
    std::wstring experimentName;
    int32_t targetSegmentId = 0;
    std::wstring targetSegmentName;
    std::wstring sessionId;
    std::wstring priority;
    std::vector<ViewerInfo> viewers;
    bool isActive = false;
};

} // namespace Messaging

// Each step is virtual so that a derived processor can replace it; `process` runs the top level directly.
class JSONProcessor
{
public:
    using Value = Kestro::JSONValue;

    // The slot order below is part of the contract: keep it (no virtual destructor).
    virtual bool process(const std::wstring& section, const std::wstring& text, Messaging::MessageInfo& info);
    virtual bool processTopLevel(const Value& message, Messaging::MessageInfo& info);
    virtual bool processContentSmtMsg(const Value& viewer, Messaging::ViewerInfo& out);
    virtual bool processContent(const Value& viewer, Messaging::ViewerInfo& out);
    virtual bool processURL(const Value& content, Messaging::ViewerInfo& out);
    virtual int processTimeout(const Value& content, Messaging::ViewerInfo& out);
    virtual bool processMetadata(const Value& metadata, Messaging::MessageInfo& info);
    virtual bool processExperiment(const Value& metadata, Messaging::MessageInfo& info);
    virtual bool processTargetSegment(const Value& metadata, Messaging::MessageInfo& info);
    virtual bool processCohort(const Value& metadata, Messaging::MessageInfo& info);
    virtual bool processViewer(const Value& viewers, Messaging::MessageInfo& info);

protected:
    ~JSONProcessor() = default;
};

// The processor the message road uses.
class MessageJSONProcessor final : public JSONProcessor
{
};
