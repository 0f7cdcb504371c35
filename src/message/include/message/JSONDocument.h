// The one implementation behind the SDK's and the messaging client's JSON formatters: a UTF-16 RapidJSON
// document whose root is meant to be an object, with bounded parsing and member access by name.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestro
{

// Why a parse was refused; payloads from the bus and the services are outside input.
enum class JSONParseResult : uint32_t
{
    Ok = 0,
    Malformed = 1, // not one well-formed JSON value
    NotObject = 2, // well-formed, but the root is not an object
    TooLarge = 3,  // longer than MaxTextLength
    TooDeep = 4,   // nested deeper than MaxDepth
};

const wchar_t* getJSONParseResultName(JSONParseResult result);

using JSONEncoding = rapidjson::UTF16<wchar_t>;
using JSONValue = rapidjson::GenericValue<JSONEncoding>;
using JSONAllocator = rapidjson::GenericDocument<JSONEncoding>::AllocatorType;

class JSONDocument
{
public:
    // Bounds for parsed text: the suite's payloads are a few kilobytes and a few levels deep.
    static constexpr size_t MaxTextLength = 1u << 20; // UTF-16 code units
    static constexpr unsigned MaxDepth = 64;

    JSONDocument(); // an empty object
    JSONDocument(const JSONDocument&) = delete;
    JSONDocument& operator=(const JSONDocument&) = delete;

    // A well-formed text within the bounds replaces the root (also when it is not an object: the caller
    // decides what that means); anything else leaves the document as it was.
    JSONParseResult Parse(const std::wstring& text);
    bool IsObject() const { return m_doc.IsObject(); }
    // The root value, whatever its kind, for readers that walk it themselves.
    const JSONValue& Root() const { return m_doc; }
    std::wstring ToString() const;

    // Deep copies of another document's root or of one value into this root.
    void Assign(const JSONDocument& other);
    void Assign(const JSONValue& value);

    // Members of the root by exact name (the text up to its first NUL); null when missing or the root
    // is not an object.
    const JSONValue* Get(const std::wstring& key) const;

    bool GetString(const std::wstring& key, std::wstring& value) const;
    template <typename T> bool GetScalar(const std::wstring& key, T& value) const
    {
        const JSONValue* v = Get(key);
        if (v == nullptr || !v->Is<T>())
        {
            return false; // a member of another kind, or a missing one, leaves `value` untouched
        }
        value = v->Get<T>();
        return true;
    }
    // Missing member: true with nothing added; not an array: false; elements appended up to the first
    // that is not a string (false).
    bool GetStringArray(const std::wstring& key, std::vector<std::wstring>& values) const;
    bool GetObject(const std::wstring& key, JSONDocument& value) const;
    // The same walk for objects; `docOf(item)` gives the document of a new list element.
    template <typename Formatter, typename DocOf>
    bool GetObjectArray(const std::wstring& key, std::vector<Formatter>& values, DocOf docOf) const
    {
        return WalkArray(key,
                         [&](const JSONValue& element)
                         {
                             if (!element.IsObject())
                             {
                                 return false;
                             }
                             Formatter item;
                             docOf(item).Assign(element);
                             values.push_back(std::move(item));
                             return true;
                         });
    }

    // Missing member: true; not an array: false; else `take` on each element in order until one answers
    // false, which is the answer.
    template <typename Take> bool WalkArray(const std::wstring& key, Take take) const
    {
        const JSONValue* v = Get(key);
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
            if (!take(element))
            {
                return false;
            }
        }
        return true;
    }

    // Values built in this document's allocator, ready for SetMember.
    JSONAllocator& Allocator() { return m_doc.GetAllocator(); }
    JSONValue MakeString(const std::wstring& text);    // the whole text
    JSONValue MakeCutString(const std::wstring& text); // up to the first NUL (names, array elements)
    JSONValue MakeStringArray(const std::vector<std::wstring>& values);
    JSONValue CopyOf(const JSONDocument& other);

    // Removes the first member of that name (the last member moves into its place), then adds the new
    // one last. False, and nothing changed, when the root is not an object.
    bool SetMember(JSONValue& name, JSONValue& value);
    bool SetMember(const std::wstring& key, JSONValue& value);

    // The array member for an append, added empty when missing; null (nothing changed) when the root is
    // not an object or the member exists and is not an array.
    JSONValue* ArrayForAppend(const std::wstring& key);
    bool CanAppend(const std::wstring& key) const;

private:
    // A document's pool grows by chunks of this size. RapidJSON's default of 64 KB a chunk costs more
    // under Wine's heap than the whole parse of a bus payload (about 15 us a chunk against 2 us for the
    // parse of an outcome record), and every nested object read out is a document of its own.
    static constexpr size_t kChunkBytes = 4096;

    JSONValue::MemberIterator Find(const std::wstring& key);
    // The pool outlives the document whose values live in it; both change hands together.
    std::unique_ptr<JSONAllocator> m_allocator;
    rapidjson::GenericDocument<JSONEncoding> m_doc;
};

} // namespace Kestro
