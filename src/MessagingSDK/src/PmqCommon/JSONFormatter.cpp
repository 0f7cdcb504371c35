// The messaging client's JSON formatter over the SDK's shared document.
#include "PmqCommon/JSONFormatter.h"

namespace Orvane
{

using Kestro::JSONDocument;
using Kestro::JSONValue;

// m_doc is allocated in both constructors shown here and is used below without a null test, so a
// new constructor has to set it too.
JSONFormatter::JSONFormatter() : m_doc(new JSONDocument) {}

// Swaps with a freshly made document instead of taking the pointer, so the formatter moved from
// still has an empty document and can be used again. Being noexcept lets std::vector move
// formatters when it grows.
JSONFormatter::JSONFormatter(JSONFormatter&& other) noexcept : m_doc(new JSONDocument)
{
    m_doc.swap(other.m_doc);
    m_lastParse = other.m_lastParse;
}

JSONFormatter::~JSONFormatter() = default;

// The exact outcome is kept in m_lastParse; the return value only tells Ok from everything else.
bool JSONFormatter::parse(const std::wstring& text)
{
    m_lastParse = m_doc->Parse(text);
    return m_lastParse == Kestro::JSONParseResult::Ok;
}

std::wstring JSONFormatter::toString() const
{
    return m_doc->ToString();
}

bool JSONFormatter::getString(const std::wstring& name, std::wstring& value) const
{
    return m_doc->GetString(name, value);
}

bool JSONFormatter::getBool(const std::wstring& name, bool& value) const
{
    return m_doc->GetScalar(name, value);
}

// The type of `value` selects which GetScalar runs, here and in the other numeric getters, so
// changing a parameter type changes the conversion asked for.
bool JSONFormatter::getInt(const std::wstring& name, int32_t& value) const
{
    return m_doc->GetScalar(name, value);
}

bool JSONFormatter::getUInt(const std::wstring& name, uint32_t& value) const
{
    return m_doc->GetScalar(name, value);
}

bool JSONFormatter::getInt64(const std::wstring& name, int64_t& value) const
{
    return m_doc->GetScalar(name, value);
}

bool JSONFormatter::getUInt64(const std::wstring& name, uint64_t& value) const
{
    return m_doc->GetScalar(name, value);
}

bool JSONFormatter::getDouble(const std::wstring& name, double& value) const
{
    return m_doc->GetScalar(name, value);
}

bool JSONFormatter::getStringArray(const std::wstring& name, std::vector<std::wstring>& values) const
{
    return m_doc->GetStringArray(name, values);
}

// Fills the document that `value` already owns, so the result is a formatter of its own; its
// m_lastParse is not touched.
bool JSONFormatter::getObject(const std::wstring& name, JSONFormatter& value) const
{
    return m_doc->GetObject(name, *value.m_doc);
}

bool JSONFormatter::getObjectArray(const std::wstring& name, std::vector<JSONFormatter>& values) const
{
    // The lambda lends the shared document code each item's private m_doc, so that code can fill
    // the items without knowing this class.
    return m_doc->GetObjectArray(name, values,
                                 [](JSONFormatter& item) -> JSONDocument& { return *item.m_doc; });
}

// Every setter goes through the table's setMember, so a derived formatter sees each change.
bool JSONFormatter::Set(const std::wstring& name, JSONValue& value)
{
    if (!m_doc->IsObject())
    {
        return false;
    }
    JSONValue key = m_doc->MakeCutString(name);
    return setMember(key, value);
}

bool JSONFormatter::setMember(JSONValue& name, JSONValue& value)
{
    return m_doc->SetMember(name, value);
}

bool JSONFormatter::setString(const std::wstring& name, const std::wstring& value)
{
    JSONValue v = m_doc->MakeString(value);
    return Set(name, v);
}

bool JSONFormatter::setBool(const std::wstring& name, bool value)
{
    JSONValue v(value);
    return Set(name, v);
}

bool JSONFormatter::setInt(const std::wstring& name, int32_t value)
{
    // The cast names the exact rapidjson constructor, so the number is stored as a signed int;
    // setUInt does the same for unsigned.
    JSONValue v(static_cast<int>(value));
    return Set(name, v);
}

bool JSONFormatter::setUInt(const std::wstring& name, uint32_t value)
{
    JSONValue v(static_cast<unsigned>(value));
    return Set(name, v);
}

bool JSONFormatter::setInt64(const std::wstring& name, int64_t value)
{
    JSONValue v(value);
    return Set(name, v);
}

bool JSONFormatter::setUInt64(const std::wstring& name, uint64_t value)
{
    JSONValue v(value);
    return Set(name, v);
}

bool JSONFormatter::setDouble(const std::wstring& name, double value)
{
    JSONValue v(value);
    return Set(name, v);
}

bool JSONFormatter::setStringArray(const std::wstring& name, const std::vector<std::wstring>& values)
{
    JSONValue array = m_doc->MakeStringArray(values);
    return Set(name, array);
}

// Appends to the array under this name and creates the array if there is none. CanAppend is asked
// first so that a refusal leaves the document without a new empty array. Creating the array goes
// through setMember, but the element is pushed directly, so an overriding setMember is not called
// for it.
bool JSONFormatter::appendString(const std::wstring& name, const std::wstring& value)
{
    if (!m_doc->CanAppend(name))
    {
        return false;
    }
    if (m_doc->Get(name) == nullptr)
    {
        JSONValue array(rapidjson::kArrayType);
        Set(name, array);
    }
    // Looked up after Set, because adding a member can move the existing ones in memory. Null is
    // possible here, since an overridden setMember may have declined to store the array.
    JSONValue* array = m_doc->ArrayForAppend(name);
    if (array == nullptr)
    {
        return false;
    }
    JSONValue element = m_doc->MakeCutString(value);
    // Growth of the array must come from the allocator of the document that owns it. PushBack
    // moves the element and leaves the local one null.
    array->PushBack(element, m_doc->Allocator());
    return true;
}

bool JSONFormatter::setObject(const std::wstring& name, const JSONFormatter& value)
{
    // A rapidjson value lives in the memory of its own document, so the other document is copied
    // through m_doc instead of being linked in.
    JSONValue copy = m_doc->CopyOf(*value.m_doc);
    return Set(name, copy);
}

// Keeps the order of `values`; an empty vector stores an empty array.
bool JSONFormatter::setObjectArray(const std::wstring& name, const std::vector<JSONFormatter>& values)
{
    JSONValue array(rapidjson::kArrayType);
    for (const auto& item : values)
    {
        JSONValue copy = m_doc->CopyOf(*item.m_doc);
        array.PushBack(copy, m_doc->Allocator());
    }
    return Set(name, array);
}

// Works like appendString, with a copied document as the element. Appending {"a":1} to itself
// under "list" gives {"a":1,"list":[{"a":1}]}; a copy taken after the array was created would
// carry an empty "list" inside it as well.
bool JSONFormatter::appendObject(const std::wstring& name, const JSONFormatter& value)
{
    if (!m_doc->CanAppend(name))
    {
        return false;
    }
    JSONValue copy = m_doc->CopyOf(*value.m_doc); // before the append: `value` may be this formatter
    if (m_doc->Get(name) == nullptr)
    {
        JSONValue array(rapidjson::kArrayType);
        Set(name, array);
    }
    JSONValue* array = m_doc->ArrayForAppend(name);
    if (array == nullptr)
    {
        return false;
    }
    array->PushBack(copy, m_doc->Allocator());
    return true;
}

} // namespace Orvane
