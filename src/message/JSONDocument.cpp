// The shared UTF-16 JSON document: bounded, non-recursive parsing and member access by name.
#include "message/JSONDocument.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cwchar>

namespace Kestro
{

namespace
{
// Holds one JSON tree together with the pool its values live in, and replaces the two as a pair on
// Parse and Assign. Text is checked for length and nesting before a tree is built, so refused or
// malformed text leaves the old content in place. Reads and changes by name go through Find, a
// linear search in which a key ends at its first NUL. Values from the Make functions and CopyOf
// live in this document's pool, so add them to this same document before the next Parse or Assign.
size_t CutLength(const std::wstring& text)
{
    const size_t nul = text.find(L'\0');
    return nul == std::wstring::npos ? text.size() : nul;
}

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
            // An escaped character cannot end the string: in "a\"[" the quote after the backslash
            // is skipped, so the bracket still counts as text.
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
                // The caller only asks whether the limit is passed, so with a limit of 2 the text
                // [[[[ returns 3 at its third bracket.
                if (deepest > limit)
                {
                    return deepest;
                }
            }
        }
        else if ((c == L'}' || c == L']') && depth > 0)
        {
            // Bracket kinds are not matched, and the depth test above keeps a stray closer from
            // wrapping the unsigned count. Such text is left for the parser to reject.
            --depth;
        }
    }
    return deepest;
}
} // namespace

// The root starts as an empty object, so members can be set without a Parse. m_doc receives the
// pool's address, so m_allocator must stay declared before it in the class.
JSONDocument::JSONDocument()
    : m_allocator(std::make_unique<JSONAllocator>(kChunkBytes)),
      m_doc(rapidjson::kObjectType, m_allocator.get())
{
}

// Three results, TooLarge, TooDeep and Malformed, keep the old content. NotObject does not: the
// new root is already in place by then.
JSONParseResult JSONDocument::Parse(const std::wstring& text)
{
    const size_t length = CutLength(text);
    if (length > MaxTextLength)
    {
        return JSONParseResult::TooLarge;
    }
    // Copying, writing and freeing a document recurse per level even when parsing does not: refuse
    // deep text before it is turned into a tree.
    if (NestingDepth(text.data(), length, MaxDepth) > MaxDepth)
    {
        return JSONParseResult::TooDeep;
    }
    auto allocator = std::make_unique<JSONAllocator>(kChunkBytes);
    rapidjson::GenericDocument<JSONEncoding> parsed(allocator.get()); // goes before its pool
    // Iterative parsing keeps the parser's own stack use flat whatever the input.
    parsed.Parse<rapidjson::kParseIterativeFlag>(text.c_str()); // stops at the first NUL, where `length` ends
    if (parsed.HasParseError())
    {
        return JSONParseResult::Malformed; // the document keeps what it held
    }
    // Values of `parsed` live in its pool, which moves along; the old values go with the old pool.
    m_doc.Swap(parsed);
    // The locals now own the old tree and the old pool, and the tree, declared later, is destroyed
    // first.
    m_allocator.swap(allocator);
    // Parsing [1] stores the array and returns NotObject. ToString still writes it, but Get finds
    // no members.
    return m_doc.IsObject() ? JSONParseResult::Ok : JSONParseResult::NotObject;
}

std::wstring JSONDocument::ToString() const
{
    rapidjson::GenericStringBuffer<JSONEncoding> buffer;
    rapidjson::Writer<rapidjson::GenericStringBuffer<JSONEncoding>, JSONEncoding, JSONEncoding> writer(
        buffer);
    m_doc.Accept(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t)); // GetSize counts bytes
}

void JSONDocument::Assign(const JSONDocument& other)
{
    Assign(static_cast<const JSONValue&>(other.m_doc));
}

// The copy is finished before the old pool goes, so `value` may be part of this document's own
// tree.
void JSONDocument::Assign(const JSONValue& value)
{
    auto allocator = std::make_unique<JSONAllocator>(kChunkBytes);
    rapidjson::GenericDocument<JSONEncoding> fresh(allocator.get()); // goes before its pool
    fresh.CopyFrom(value, fresh.GetAllocator());
    m_doc.Swap(fresh);
    m_allocator.swap(allocator);
}

// The root must be an object, which callers check first. When a name occurs twice the first one
// wins: {"a":1,"a":2} finds 1.
JSONValue::MemberIterator JSONDocument::Find(const std::wstring& key)
{
    const size_t length = CutLength(key);
    for (auto it = m_doc.MemberBegin(); it != m_doc.MemberEnd(); ++it)
    {
        // Comparing lengths first keeps the memory compare inside both strings and stops "ab" from
        // matching "abc".
        if (it->name.GetStringLength() == length &&
            std::wmemcmp(it->name.GetString(), key.data(), length) == 0)
        {
            return it;
        }
    }
    return m_doc.MemberEnd();
}

const JSONValue* JSONDocument::Get(const std::wstring& key) const
{
    if (!m_doc.IsObject())
    {
        return nullptr;
    }
    // The cast is needed only because Find returns a mutable iterator; nothing is changed here.
    // The pointer returned below points into the tree and must not be kept across changes to it.
    auto it = const_cast<JSONDocument*>(this)->Find(key);
    return it == m_doc.MemberEnd() ? nullptr : &it->value;
}

bool JSONDocument::GetString(const std::wstring& key, std::wstring& value) const
{
    const JSONValue* v = Get(key);
    if (v == nullptr || !v->IsString())
    {
        return false;
    }
    // Taking the stored length keeps NULs inside the text. On failure `value` is left untouched.
    value.assign(v->GetString(), v->GetStringLength());
    return true;
}

bool JSONDocument::GetStringArray(const std::wstring& key, std::vector<std::wstring>& values) const
{
    return WalkArray(key,
                     [&](const JSONValue& element)
                     {
                         if (!element.IsString())
                         {
                             return false;
                         }
                         // Unlike GetString, elements are cut at their first NUL. They are
                         // appended to `values`, and those added before a non-string element are
                         // not taken back here.
                         std::wstring text(element.GetString(), element.GetStringLength());
                         text.resize(CutLength(text));
                         values.push_back(std::move(text));
                         return true;
                     });
}

bool JSONDocument::GetObject(const std::wstring& key, JSONDocument& value) const
{
    const JSONValue* v = Get(key);
    if (v == nullptr || !v->IsObject())
    {
        return false;
    }
    // A deep copy into the pool of `value`, which therefore does not depend on this document
    // afterwards.
    value.Assign(*v);
    return true;
}

JSONValue JSONDocument::MakeString(const std::wstring& text)
{
    // Passing the allocator makes RapidJSON copy the characters, so `text` may go away. The full
    // length is used, NULs included.
    return JSONValue(text.data(), static_cast<rapidjson::SizeType>(text.size()), m_doc.GetAllocator());
}

JSONValue JSONDocument::MakeCutString(const std::wstring& text)
{
    // For a text of a, b, NUL, c only the first two characters are stored.
    return JSONValue(text.data(), static_cast<rapidjson::SizeType>(CutLength(text)), m_doc.GetAllocator());
}

JSONValue JSONDocument::MakeStringArray(const std::vector<std::wstring>& values)
{
    JSONValue array(rapidjson::kArrayType);
    for (const auto& text : values)
    {
        JSONValue element = MakeCutString(text);
        // PushBack moves the element into the array and leaves the local one null.
        array.PushBack(element, m_doc.GetAllocator());
    }
    return array;
}

JSONValue JSONDocument::CopyOf(const JSONDocument& other)
{
    return JSONValue(other.m_doc, m_doc.GetAllocator());
}

// On success both arguments are moved into the tree and left null; on failure they keep their
// values.
bool JSONDocument::SetMember(JSONValue& name, JSONValue& value)
{
    if (!m_doc.IsObject() || !name.IsString())
    {
        return false; // a non-object root (after a parse of an array or a scalar) has no members to set
    }
    const std::wstring key(name.GetString(), name.GetStringLength());
    auto it = Find(key);
    if (it != m_doc.MemberEnd())
    {
        // Replacing can therefore change the order: setting a in {"a":1,"b":2,"c":3} leaves c, b,
        // a.
        m_doc.RemoveMember(it); // RapidJSON moves the last member into the slot
    }
    m_doc.AddMember(name, value, m_doc.GetAllocator());
    return true;
}

bool JSONDocument::SetMember(const std::wstring& key, JSONValue& value)
{
    JSONValue name = MakeCutString(key);
    return SetMember(name, value);
}

bool JSONDocument::CanAppend(const std::wstring& key) const
{
    if (!m_doc.IsObject())
    {
        return false;
    }
    const JSONValue* v = Get(key);
    // A missing member counts as appendable because ArrayForAppend creates it; a member of another
    // type is never overwritten.
    return v == nullptr || v->IsArray();
}

JSONValue* JSONDocument::ArrayForAppend(const std::wstring& key)
{
    if (!CanAppend(key))
    {
        return nullptr;
    }
    auto it = Find(key);
    if (it == m_doc.MemberEnd())
    {
        JSONValue name = MakeCutString(key);
        JSONValue array(rapidjson::kArrayType);
        m_doc.AddMember(name, array, m_doc.GetAllocator());
        // AddMember moved the local array into the tree and may have moved the member table, so
        // the entry is looked up again. The pointer returned holds only until members are next
        // added or removed.
        it = Find(key);
    }
    return &it->value;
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
    // Reached only by a value outside the enumerators, such as a cast integer.
    return L"Unknown";
}

} // namespace Kestro
