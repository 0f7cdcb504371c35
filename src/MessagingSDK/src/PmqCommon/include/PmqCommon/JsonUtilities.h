// Small shared helpers of the messaging client: flat JSON objects into maps, the application context
// flattened into request context, splitting, trimming and lower-casing, and the policy key names.
#pragma once

#include "Common/MessagingTypes.h"
#include "Common/XJPClientAPI.h"
#include "message/JSONDocument.h"

#include <memory>
#include <string>
#include <vector>

namespace Messaging
{

// Key names of the request map and the pieces of policy item paths.
struct PolicyKeySet
{
    const wchar_t* empty = L"";
    const wchar_t* trueValue = L"1";
    const wchar_t* falseValue = L"0";
    const wchar_t* appKey = L"AppId";
    const wchar_t* modeKey = L"ModeId";
    const wchar_t* eventKey = L"EventType";
    const wchar_t* categoryKey = L"CategoryId";
    const wchar_t* policyBase = L"policy_general_settings.";
    const wchar_t* categoriesPart = L".message_categories";
    const wchar_t* enabledSuffix = L".enabled";
    const wchar_t* controlledSuffix = L".controlled";
    const wchar_t* fallbackSuffix = L".fallback";
    const wchar_t* timeoutSuffix = L".timeout_threshold";
    const wchar_t* contextKeysSuffix = L".context_query_keys";
};

// One well-formed JSON value within the document's bounds, whatever the kind of its root.
inline bool IsWellFormed(Kestro::JSONParseResult result)
{
    return result == Kestro::JSONParseResult::Ok || result == Kestro::JSONParseResult::NotObject;
}

namespace JsonUtilities
{
// A flat JSON object: its string members go into the map (values trimmed; a later duplicate wins), other
// members are passed over. False for text that is not a JSON object or an object without members.
bool ParsePlaneJsonToMap(const std::wstring& text, TextMap& map);
} // namespace JsonUtilities

namespace Utilities
{
// The pieces between delimiters, in order; an empty text gives none.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t delimiter, bool dropEmpty);
// Only A to Z change.
void ToLower(std::wstring& text);
// Space, tab, line feed, carriage return, vertical tab and form feed at both ends.
void TrimWhitespace(std::wstring& text);
} // namespace Utilities

// Nesting deeper than this is not flattened (the rest of the document still is).
constexpr unsigned kMaxFlattenDepth = 32;

// String members of an object, recursively, under dotted keys; entries already in the map win.
void FlattenJsonObject(const Kestro::JSONValue& object, TextMap& map, const std::wstring& prefix,
                       unsigned depth = 1);

} // namespace Messaging

namespace pmqhelper
{
// Adds the application's context from the common service to `map` (entries already there win).
void GetAppContext(std::shared_ptr<Kestro::XJPClientAPI> client, const std::wstring& appId,
                   Messaging::TextMap& map);
} // namespace pmqhelper
