// Text containers shared by the messaging client: request maps, context, error reports, event codes.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Messaging
{
using TextMap = std::unordered_map<std::wstring, std::wstring>;
using TextSet = std::unordered_set<std::wstring>;
} // namespace Messaging
