// What the viewer accepts from the bus: the alert request envelope, the legacy alert content inside it
// and one outcome message, read through the SDK's bounded JSON reader.
#pragma once

#include "alertcontract/AlertPayloads.h"
#include "alertcontract/AlertTopics.h"

#include <string>

namespace Kestro
{
class JSONFormatter;
}

namespace Platform
{

using ActionMessage = ZRN::AlertActionMessage;

// The longest alert type id a request may carry.
constexpr size_t kMaxTypeIdLength = ZRN::AlertTopics::kMaxTypeIdLength;

// False when the payload is not an alert request, or its "id" or "instanceId" is not of the form the alert
// client sends (a type id as ZRN::AlertTopics::IsTypeId says, a decimal instance id); `info` may then be
// partly filled.
bool readAlertRequest(const std::wstring& payload, ZRN::AlertInfo& info);
// False when the text is not a legacy alert content; `content` may then be partly filled.
bool readLegacyAlertContent(const std::wstring& text, ZRN::LegacyAlertContent& content);
// "messagename" and "payload", each empty when missing.
void readActionMessage(const Kestro::JSONFormatter& json, ActionMessage& message);

} // namespace Platform
