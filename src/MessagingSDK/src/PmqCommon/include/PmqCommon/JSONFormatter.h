// The messaging client's JSON object document: the SDK's shared document (bounded size and depth, no
// recursion while parsing) behind the messaging client's table of typed getters, setters and appends.
#pragma once

#include "message/JSONDocument.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Orvane
{

class JSONFormatter
{
public:
    JSONFormatter();
    JSONFormatter(JSONFormatter&& other) noexcept; // the other is left holding an empty object
    JSONFormatter(const JSONFormatter&) = delete;
    JSONFormatter& operator=(const JSONFormatter&) = delete;

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~JSONFormatter();
    // True when the text parsed and its root is an object; a text that does not parse leaves the
    // document as it was and answers false.
    virtual bool parse(const std::wstring& text);
    virtual std::wstring toString() const;
    // Getters answer false, leaving the output unchanged, for a missing member or one of another kind.
    virtual bool getString(const std::wstring& name, std::wstring& value) const;
    virtual bool getBool(const std::wstring& name, bool& value) const;
    virtual bool getInt(const std::wstring& name, int32_t& value) const;
    virtual bool getUInt(const std::wstring& name, uint32_t& value) const;
    virtual bool getInt64(const std::wstring& name, int64_t& value) const;
    virtual bool getUInt64(const std::wstring& name, uint64_t& value) const;
    virtual bool getDouble(const std::wstring& name, double& value) const;
    virtual bool getStringArray(const std::wstring& name, std::vector<std::wstring>& values) const;
    virtual bool getObject(const std::wstring& name, JSONFormatter& value) const;
    virtual bool getObjectArray(const std::wstring& name, std::vector<JSONFormatter>& values) const;
    // Setters and appends answer false, changing nothing, when the root is not an object or (appends)
    // the member exists and is not an array.
    virtual bool setString(const std::wstring& name, const std::wstring& value);
    virtual bool setBool(const std::wstring& name, bool value);
    virtual bool setInt(const std::wstring& name, int32_t value);
    virtual bool setUInt(const std::wstring& name, uint32_t value);
    virtual bool setInt64(const std::wstring& name, int64_t value);
    virtual bool setUInt64(const std::wstring& name, uint64_t value);
    virtual bool setDouble(const std::wstring& name, double value);
    virtual bool setStringArray(const std::wstring& name, const std::vector<std::wstring>& values);
    virtual bool appendString(const std::wstring& name, const std::wstring& value);
    virtual bool setObject(const std::wstring& name, const JSONFormatter& value);
    virtual bool setObjectArray(const std::wstring& name, const std::vector<JSONFormatter>& values);
    virtual bool appendObject(const std::wstring& name, const JSONFormatter& value);
    // Removes a member of that name (the last member takes its place) and adds the new one last.
    virtual bool setMember(Kestro::JSONValue& name, Kestro::JSONValue& value);

    // Whether the root has a member of that name (of any kind).
    bool hasMember(const std::wstring& name) const { return m_doc->Get(name) != nullptr; }
    // Why the last parse answered false (Ok before any).
    Kestro::JSONParseResult lastParseResult() const { return m_lastParse; }

private:
    bool Set(const std::wstring& name, Kestro::JSONValue& value);

    std::unique_ptr<Kestro::JSONDocument> m_doc;
    Kestro::JSONParseResult m_lastParse = Kestro::JSONParseResult::Ok;
};

} // namespace Orvane
