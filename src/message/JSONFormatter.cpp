// The SDK's JSON formatter over the shared UTF-16 document (message/JSONDocument.h), which bounds the size
// and depth of parsed text.
#include "message/JSONFormatter.h"

namespace Kestro
{

// Gives each formatter a JSONDocument of its own and forwards reads and writes to it, so copies of
// a formatter never share a tree. Setters build a value in that document's pool and pass it to
// SetMember, which moves it in and replaces a member of the same name. The set and append methods
// report nothing: when the root is not an object, as after parsing an array, they leave the tree
// unchanged.
JSONFormatter::JSONFormatter() : m_doc(new JSONDocument) {}

// Only the tree is copied; m_lastParse is not taken over from `other`.
JSONFormatter::JSONFormatter(const JSONFormatter& other) : m_doc(new JSONDocument)
{
    m_doc->Assign(*other.m_doc);
}

JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other)
{
    // Skipping self-assignment saves a needless deep copy; Assign itself would cope with it.
    if (this != &other)
    {
        m_doc->Assign(*other.m_doc);
    }
    return *this;
}

JSONFormatter::~JSONFormatter() = default;

bool JSONFormatter::parse(const std::wstring& text)
{
    // False does not always mean the old content is still there: a NotObject result has already
    // replaced it. m_lastParse keeps the exact reason.
    m_lastParse = m_doc->Parse(text);
    return m_lastParse == JSONParseResult::Ok;
}

std::wstring JSONFormatter::toString() const
{
    return m_doc->ToString();
}

bool JSONFormatter::getString(const std::wstring& key, std::wstring& value) const
{
    return m_doc->GetString(key, value);
}

bool JSONFormatter::getBool(const std::wstring& key, bool& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getInt(const std::wstring& key, int& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getUInt(const std::wstring& key, uint32_t& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getInt64(const std::wstring& key, int64_t& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getUInt64(const std::wstring& key, uint64_t& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getDouble(const std::wstring& key, double& value) const
{
    return m_doc->GetScalar(key, value);
}

bool JSONFormatter::getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const
{
    return m_doc->GetStringArray(key, values);
}

bool JSONFormatter::getObject(const std::wstring& key, JSONFormatter& value) const
{
    return m_doc->GetObject(key, *value.m_doc);
}

bool JSONFormatter::getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const
{
    return m_doc->GetObjectArray(key, values,
                                 [](JSONFormatter& item) -> JSONDocument& { return *item.m_doc; });
}

void JSONFormatter::setString(const std::wstring& key, const std::wstring& value)
{
    // Keeps the whole text, NULs included, whereas setStringArray and appendString cut each text
    // at its first NUL.
    JSONValue v = m_doc->MakeString(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setBool(const std::wstring& key, bool value)
{
    JSONValue v(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setInt(const std::wstring& key, int value)
{
    JSONValue v(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setUInt(const std::wstring& key, uint32_t value)
{
    JSONValue v(static_cast<unsigned>(value));
    m_doc->SetMember(key, v);
}

void JSONFormatter::setInt64(const std::wstring& key, int64_t value)
{
    JSONValue v(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setUInt64(const std::wstring& key, uint64_t value)
{
    JSONValue v(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setDouble(const std::wstring& key, double value)
{
    JSONValue v(value);
    m_doc->SetMember(key, v);
}

void JSONFormatter::setStringArray(const std::wstring& key, const std::vector<std::wstring>& values)
{
    // An empty vector still sets the member, as an empty array.
    JSONValue array = m_doc->MakeStringArray(values);
    m_doc->SetMember(key, array);
}

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value)
{
    // Null when the member exists but is not an array; the value is then dropped and the member
    // stays as it was.
    if (JSONValue* array = m_doc->ArrayForAppend(key))
    {
        JSONValue element = m_doc->MakeCutString(value);
        array->PushBack(element, m_doc->Allocator());
    }
}

void JSONFormatter::setObject(const std::wstring& key, const JSONFormatter& value)
{
    JSONValue copy = m_doc->CopyOf(*value.m_doc);
    m_doc->SetMember(key, copy);
}

void JSONFormatter::setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values)
{
    JSONValue array(rapidjson::kArrayType);
    for (const auto& item : values)
    {
        // Each item lives in another document's pool, so it must be copied into this one before it
        // can join the array.
        JSONValue copy = m_doc->CopyOf(*item.m_doc);
        array.PushBack(copy, m_doc->Allocator());
    }
    m_doc->SetMember(key, array);
}

void JSONFormatter::appendObject(const std::wstring& key, const JSONFormatter& value)
{
    JSONValue copy = m_doc->CopyOf(*value.m_doc); // before the append: `value` may be this formatter
    if (JSONValue* array = m_doc->ArrayForAppend(key))
    {
        // With {"a":1}, appending the formatter to its own b gives {"a":1,"b":[{"a":1}]}; the copy
        // does not contain the new array.
        array->PushBack(copy, m_doc->Allocator());
    }
}

} // namespace Kestro
