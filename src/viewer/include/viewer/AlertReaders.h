// What the viewer accepts from the bus: the alert request envelope, the legacy alert content inside it
// and one outcome message, read through the SDK's bounded JSON reader.
#pragma once

#include "alertcontract/AlertPayloads.h"

#include <string>

namespace Kestro
{
class JSONFormatter;
}

namespace Platform
{

using ActionMessage = ZRN::AlertActionMessage;

// False when the payload is not an alert request; `info` may then be partly filled.
bool readAlertRequest(const std::wstring& payload, ZRN::AlertInfo& info);
// False when the text is not a legacy alert content; `content` may then be partly filled.
bool readLegacyAlertContent(const std::wstring& text, ZRN::LegacyAlertContent& content);
// "messagename" and "payload", each empty when missing.
void readActionMessage(const Kestro::JSONFormatter& json, ActionMessage& message);

} // namespace Platform
