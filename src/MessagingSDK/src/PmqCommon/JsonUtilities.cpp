// Flat JSON objects into maps, the application context into request context, and small text helpers.
#include "PmqCommon/JsonUtilities.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"

namespace Messaging
{

namespace
{
// A fixed set of six characters, independent of the locale; a non-breaking space, for example, is
// not trimmed.
bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
}
} // namespace

namespace JsonUtilities
{

// Copies the string members into the map and skips other kinds. {" id ":" 7 ","n":5} adds id = "7"
// and returns true. The map is not cleared, and an existing key is overwritten, as is the earlier
// of two names that become equal once trimmed. True means that the object had members, not that
// something was added.
bool ParsePlaneJsonToMap(const std::wstring& text, TextMap& map)
{
    Kestro::JSONDocument doc;
    if (doc.Parse(text) != Kestro::JSONParseResult::Ok || !doc.IsObject())
    {
        OV_LOG_FAIL(L"Flat JSON object expected, returning.");
        return false;
    }
    const auto& root = doc.Root();
    if (root.MemberCount() == 0)
    {
        OV_LOG_TRACE(L"Empty json, returning.");
        return false;
    }
    for (auto it = root.MemberBegin(); it != root.MemberEnd(); ++it)
    {
        if (!it->value.IsString())
        {
            continue;
        }
        // Built from pointer and length, so a null character inside the JSON string does not cut
        // the text short.
        std::wstring name(it->name.GetString(), it->name.GetStringLength());
        std::wstring value(it->value.GetString(), it->value.GetStringLength());
        Utilities::TrimWhitespace(name);
        Utilities::TrimWhitespace(value);
        map[name] = value;
    }
    return true;
}

} // namespace JsonUtilities

namespace Utilities
{

// "a,,b" split at a comma gives "a", "" and "b", or "a" and "b" with dropEmpty. A delimiter at the
// end yields one more empty piece, whereas an empty text yields no pieces in either mode.
std::vector<std::wstring> Split(const std::wstring& text, wchar_t delimiter, bool dropEmpty)
{
    std::vector<std::wstring> pieces;
    if (text.empty())
    {
        return pieces;
    }
    size_t start = 0;
    for (;;)
    {
        const size_t at = text.find(delimiter, start);
        const size_t stop = at == std::wstring::npos ? text.size() : at;
        if (!dropEmpty || stop > start)
        {
            pieces.push_back(text.substr(start, stop - start));
        }
        if (at == std::wstring::npos)
        {
            break;
        }
        start = at + 1;
    }
    return pieces;
}

void ToLower(std::wstring& text)
{
    for (auto& c : text)
    {
        if (c >= L'A' && c <= L'Z')
        {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
}

// Trims the end first and lets `begin` run no further than `end`, so a blank text becomes empty.
// For "  ab " end is 4 and begin is 2, which leaves two characters.
void TrimWhitespace(std::wstring& text)
{
    size_t end = text.size();
    while (end > 0 && IsBlank(text[end - 1]))
    {
        --end;
    }
    size_t begin = 0;
    while (begin < end && IsBlank(text[begin]))
    {
        ++begin;
    }
    text = text.substr(begin, end - begin);
}

} // namespace Utilities

// Joins nested names with dots: {"a":{"b":"x"},"n":1} adds a.b = "x". Numbers, booleans, nulls and
// arrays are left out.
void FlattenJsonObject(const Kestro::JSONValue& object, TextMap& map, const std::wstring& prefix,
                       unsigned depth)
{
    if (!object.IsObject())
    {
        return;
    }
    // Bounds the recursion, and with it the stack used by deeply nested input. Just this branch is
    // dropped; its siblings are still flattened.
    if (depth > kMaxFlattenDepth)
    {
        OV_LOG(OV_LOG_WARNING, L"Context nested deeper than %u levels is not flattened: %s", kMaxFlattenDepth,
               prefix.c_str());
        return;
    }
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
    {
        const std::wstring name(it->name.GetString(), it->name.GetStringLength());
        const std::wstring key = prefix.empty() ? name : prefix + L"." + name;
        if (it->value.IsObject())
        {
            FlattenJsonObject(it->value, map, key, depth + 1);
        }
        else if (it->value.IsString())
        {
            // emplace keeps an entry that is already there, so values in the map beforehand win
            // over the context, and of two members that form the same key the first one stays.
            map.emplace(key, std::wstring(it->value.GetString(), it->value.GetStringLength()));
        }
    }
}

} // namespace Messaging

namespace pmqhelper
{

// Reports failure through the log alone; the map is then unchanged, so a caller that needs the
// context has to look in the map. On success the new keys join whatever the map already holds.
void GetAppContext(std::shared_ptr<Kestro::XJPClientAPI> client, const std::wstring& appId,
                   Messaging::TextMap& map)
{
    if (appId.empty())
    {
        OV_LOG_FAIL(L"Failed to fetch application context, empty application ID");
        return;
    }
    if (!client)
    {
        OV_LOG_FAIL(L"Failed to get application context");
        return;
    }
    Tessel::unique_bstr id(appId);
    Tessel::unique_bstr answer;
    const HRESULT hr = client->GetAppContext(id.get(), answer.put());
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"Failed to get application context");
        return;
    }
    // A null BSTR is a valid empty string in COM, so null and zero length are handled alike. A
    // success code other than S_OK also comes this far and is judged by its text.
    if (!answer.get() || ::SysStringLen(answer.get()) == 0)
    {
        OV_LOG_FAIL(L"Application doesn't have context set");
        return;
    }
    const std::wstring text(answer.get(), ::SysStringLen(answer.get()));
    Kestro::JSONDocument doc;
    if (doc.Parse(text) != Kestro::JSONParseResult::Ok || !doc.IsObject())
    {
        OV_LOG_FAIL(L"Invalid application context %s", text.c_str());
        return;
    }
    Messaging::FlattenJsonObject(doc.Root(), map, std::wstring());
}

} // namespace pmqhelper
