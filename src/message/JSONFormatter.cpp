// The JSON formatter over a UTF-16 RapidJSON document; bounds the size and depth of parsed text.
#include "message/JSONFormatter.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Kestro
{

using Encoding = rapidjson::UTF16<wchar_t>;
using Document = rapidjson::GenericDocument<Encoding>;
using Value = rapidjson::GenericValue<Encoding>;

struct JSONFormatter::Impl
{
    Document doc;
    Impl() { doc.SetObject(); }

    // The name used is the key's text up to its first NUL.
    static size_t KeyLength(const std::wstring& key)
    {
        const size_t nul = key.find(L'\0');
        return nul == std::wstring::npos ? key.size() : nul;
    }

    Value::MemberIterator Find(const std::wstring& key)
    {
        if (!doc.IsObject())
        {
            return Value::MemberIterator();
        }
        const size_t length = KeyLength(key);
        for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it)
        {
            if (it->name.GetStringLength() == length &&
                std::wmemcmp(it->name.GetString(), key.data(), length) == 0)
            {
                return it;
            }
        }
        return doc.MemberEnd();
    }

    const Value* Get(const std::wstring& key)
    {
        if (!doc.IsObject())
        {
            return nullptr;
        }
        auto it = Find(key);
        return it == doc.MemberEnd() ? nullptr : &it->value;
    }

    // Removes the first member of that name (the last member takes its place), then adds the new one last.
    void SetMember(const std::wstring& key, Value& value)
    {
        if (!doc.IsObject())
        {
            return; // a non-object root (after a refused parse) has no members to set
        }
        auto it = Find(key);
        if (it != doc.MemberEnd())
        {
            doc.RemoveMember(it); // RapidJSON moves the last member into the slot
        }
        Value name(key.data(), static_cast<rapidjson::SizeType>(KeyLength(key)), doc.GetAllocator());
        doc.AddMember(name, value, doc.GetAllocator());
    }

    // For appendString/appendObject: the array member, added empty when missing; null when the member
    // exists but is not an array (left unchanged).
    Value* ArrayForAppend(const std::wstring& key)
    {
        if (!doc.IsObject())
        {
            return nullptr;
        }
        auto it = Find(key);
        if (it == doc.MemberEnd())
        {
            Value name(key.data(), static_cast<rapidjson::SizeType>(KeyLength(key)), doc.GetAllocator());
            Value array(rapidjson::kArrayType);
            doc.AddMember(name, array, doc.GetAllocator());
            it = Find(key);
        }
        return it->value.IsArray() ? &it->value : nullptr;
    }

    Value CutString(const std::wstring& text)
    {
        const size_t nul = text.find(L'\0');
        const size_t length = nul == std::wstring::npos ? text.size() : nul;
        return Value(text.data(), static_cast<rapidjson::SizeType>(length), doc.GetAllocator());
    }
};

namespace
{
// Deepest nesting of arrays and objects outside strings; stops counting past `limit`.
unsigned NestingDepth(const wchar_t* text, size_t length, unsigned limit)
{
    unsigned depth = 0;
    unsigned deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = 0; i < length; ++i)
    {
        const wchar_t c = text[i];
        if (inString)
        {
            if (escaped)
            {
                escaped = false;
            }
            else if (c == L'\\')
            {
                escaped = true;
            }
            else if (c == L'"')
            {
                inString = false;
            }
            continue;
        }
        if (c == L'"')
        {
            inString = true;
        }
        else if (c == L'{' || c == L'[')
        {
            if (++depth > deepest)
            {
                deepest = depth;
                if (deepest > limit)
                {
                    return deepest;
                }
            }
        }
        else if ((c == L'}' || c == L']') && depth > 0)
        {
            --depth;
        }
    }
    return deepest;
}
} // namespace

JSONFormatter::JSONFormatter() : m_impl(new Impl) {}

JSONFormatter::JSONFormatter(const JSONFormatter& other) : m_impl(new Impl)
{
    m_impl->doc.CopyFrom(other.m_impl->doc, m_impl->doc.GetAllocator());
}

JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other)
{
    if (this != &other)
    {
        std::unique_ptr<Impl> fresh(new Impl);
        fresh->doc.CopyFrom(other.m_impl->doc, fresh->doc.GetAllocator());
        m_impl = std::move(fresh);
    }
    return *this;
}

JSONFormatter::~JSONFormatter() = default;

bool JSONFormatter::parse(const std::wstring& text)
{
    const size_t nul = text.find(L'\0');
    const size_t length = nul == std::wstring::npos ? text.size() : nul;
    if (length > MaxTextLength)
    {
        m_lastParse = JSONParseResult::TooLarge;
        return false;
    }
    // RapidJSON's parser recurses per level: refuse deep text before it can exhaust the stack.
    if (NestingDepth(text.data(), length, MaxDepth) > MaxDepth)
    {
        m_lastParse = JSONParseResult::TooDeep;
        return false;
    }
    Document parsed;
    parsed.Parse(text.c_str()); // stops at the first NUL, which is where `length` ends
    if (parsed.HasParseError())
    {
        m_lastParse = JSONParseResult::Malformed;
        return false; // the document keeps what it held
    }
    std::unique_ptr<Impl> fresh(new Impl);
    fresh->doc.Swap(parsed);
    // Values of `parsed` live in its own allocator, which moved into fresh->doc by Swap.
    m_impl = std::move(fresh);
    if (!m_impl->doc.IsObject())
    {
        m_lastParse = JSONParseResult::NotObject;
        return false;
    }
    m_lastParse = JSONParseResult::Ok;
    return true;
}

std::wstring JSONFormatter::toString() const
{
    rapidjson::GenericStringBuffer<Encoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
    m_impl->doc.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t)); // GetSize counts bytes
}

bool JSONFormatter::getString(const std::wstring& key, std::wstring& value) const
{
    const Value* v = m_impl->Get(key);
    if (v == nullptr || !v->IsString())
    {
        return false;
    }
    value.assign(v->GetString(), v->GetStringLength());
    return true;
}

// A member of another kind, or a missing one, leaves `value` untouched and answers false.
template <typename T> static bool GetScalar(const Value* v, T& value)
{
    if (v == nullptr || !v->Is<T>())
    {
        return false;
    }
    value = v->Get<T>();
    return true;
}

bool JSONFormatter::getBool(const std::wstring& key, bool& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getInt(const std::wstring& key, int& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getUInt(const std::wstring& key, uint32_t& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getInt64(const std::wstring& key, int64_t& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getUInt64(const std::wstring& key, uint64_t& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getDouble(const std::wstring& key, double& value) const
{
    return GetScalar(m_impl->Get(key), value);
}

bool JSONFormatter::getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const
{
    if (!m_impl->doc.IsObject())
    {
        return true; // no members: the member is missing
    }
    const Value* v = m_impl->Get(key);
    if (v == nullptr)
    {
        return true;
    }
    if (!v->IsArray())
    {
        return false;
    }
    for (const auto& element : v->GetArray())
    {
        if (!element.IsString())
        {
            return false;
        }
        std::wstring text(element.GetString(), element.GetStringLength());
        const size_t nul = text.find(L'\0');
        if (nul != std::wstring::npos)
        {
            text.resize(nul);
        }
        values.push_back(std::move(text));
    }
    return true;
}

bool JSONFormatter::getObject(const std::wstring& key, JSONFormatter& value) const
{
    const Value* v = m_impl->Get(key);
    if (v == nullptr || !v->IsObject())
    {
        return false;
    }
    std::unique_ptr<Impl> fresh(new Impl);
    fresh->doc.CopyFrom(*v, fresh->doc.GetAllocator());
    value.m_impl = std::move(fresh);
    return true;
}

bool JSONFormatter::getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const
{
    if (!m_impl->doc.IsObject())
    {
        return true;
    }
    const Value* v = m_impl->Get(key);
    if (v == nullptr)
    {
        return true;
    }
    if (!v->IsArray())
    {
        return false;
    }
    for (const auto& element : v->GetArray())
    {
        if (!element.IsObject())
        {
            return false;
        }
        JSONFormatter item;
        item.m_impl->doc.CopyFrom(element, item.m_impl->doc.GetAllocator());
        values.push_back(std::move(item));
    }
    return true;
}

void JSONFormatter::setString(const std::wstring& key, const std::wstring& value)
{
    Value v(value.data(), static_cast<rapidjson::SizeType>(value.size()), m_impl->doc.GetAllocator());
    m_impl->SetMember(key, v);
}

void JSONFormatter::setBool(const std::wstring& key, bool value)
{
    Value v(value);
    m_impl->SetMember(key, v);
}

void JSONFormatter::setInt(const std::wstring& key, int value)
{
    Value v(value);
    m_impl->SetMember(key, v);
}

void JSONFormatter::setUInt(const std::wstring& key, uint32_t value)
{
    Value v(static_cast<unsigned>(value));
    m_impl->SetMember(key, v);
}

void JSONFormatter::setInt64(const std::wstring& key, int64_t value)
{
    Value v(value);
    m_impl->SetMember(key, v);
}

void JSONFormatter::setUInt64(const std::wstring& key, uint64_t value)
{
    Value v(value);
    m_impl->SetMember(key, v);
}

void JSONFormatter::setDouble(const std::wstring& key, double value)
{
    Value v(value);
    m_impl->SetMember(key, v);
}

void JSONFormatter::setStringArray(const std::wstring& key, const std::vector<std::wstring>& values)
{
    Value array(rapidjson::kArrayType);
    for (const auto& text : values)
    {
        Value element = m_impl->CutString(text);
        array.PushBack(element, m_impl->doc.GetAllocator());
    }
    m_impl->SetMember(key, array);
}

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value)
{
    Value* array = m_impl->ArrayForAppend(key);
    if (array != nullptr)
    {
        Value element = m_impl->CutString(value);
        array->PushBack(element, m_impl->doc.GetAllocator());
    }
}

void JSONFormatter::setObject(const std::wstring& key, const JSONFormatter& value)
{
    Value copy(value.m_impl->doc, m_impl->doc.GetAllocator());
    m_impl->SetMember(key, copy);
}

void JSONFormatter::setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values)
{
    Value array(rapidjson::kArrayType);
    for (const auto& item : values)
    {
        Value copy(item.m_impl->doc, m_impl->doc.GetAllocator());
        array.PushBack(copy, m_impl->doc.GetAllocator());
    }
    m_impl->SetMember(key, array);
}

void JSONFormatter::appendObject(const std::wstring& key, const JSONFormatter& value)
{
    Value* array = m_impl->ArrayForAppend(key);
    if (array != nullptr)
    {
        Value copy(value.m_impl->doc, m_impl->doc.GetAllocator());
        array->PushBack(copy, m_impl->doc.GetAllocator());
    }
}

const wchar_t* getJSONParseResultName(JSONParseResult result)
{
    switch (result)
    {
    case JSONParseResult::Ok:
        return L"Ok";
    case JSONParseResult::Malformed:
        return L"Malformed";
    case JSONParseResult::NotObject:
        return L"NotObject";
    case JSONParseResult::TooLarge:
        return L"TooLarge";
    case JSONParseResult::TooDeep:
        return L"TooDeep";
    }
    return L"Unknown";
}

} // namespace Kestro
