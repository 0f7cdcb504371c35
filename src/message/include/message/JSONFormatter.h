// One JSON object held as a UTF-16 document, read and written by member name with typed getters and setters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestro
{

// Why a parse was refused; payloads from the bus are outside input.
enum class JSONParseResult : uint32_t
{
    Ok = 0,
    Malformed = 1, // not one well-formed JSON value
    NotObject = 2, // well-formed, but the root is not an object
    TooLarge = 3,  // longer than MaxTextLength
    TooDeep = 4,   // nested deeper than MaxDepth
};

class JSONFormatter
{
public:
    // Bounds for text handed to parse: bus payloads of the suite are a few kilobytes and a few levels deep.
    static constexpr size_t MaxTextLength = 1u << 20; // UTF-16 code units
    static constexpr unsigned MaxDepth = 64;

    JSONFormatter();
    JSONFormatter(const JSONFormatter& other);
    JSONFormatter& operator=(const JSONFormatter& other);
    virtual ~JSONFormatter();

    virtual bool parse(const std::wstring& text);
    virtual std::wstring toString() const;

    virtual bool getString(const std::wstring& key, std::wstring& value) const;
    virtual bool getBool(const std::wstring& key, bool& value) const;
    virtual bool getInt(const std::wstring& key, int& value) const;
    virtual bool getUInt(const std::wstring& key, uint32_t& value) const;
    virtual bool getInt64(const std::wstring& key, int64_t& value) const;
    virtual bool getUInt64(const std::wstring& key, uint64_t& value) const;
    virtual bool getDouble(const std::wstring& key, double& value) const;
    virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const;
    virtual bool getObject(const std::wstring& key, JSONFormatter& value) const;
    virtual bool getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const;

    virtual void setString(const std::wstring& key, const std::wstring& value);
    virtual void setBool(const std::wstring& key, bool value);
    virtual void setInt(const std::wstring& key, int value);
    virtual void setUInt(const std::wstring& key, uint32_t value);
    virtual void setInt64(const std::wstring& key, int64_t value);
    virtual void setUInt64(const std::wstring& key, uint64_t value);
    virtual void setDouble(const std::wstring& key, double value);
    virtual void setStringArray(const std::wstring& key, const std::vector<std::wstring>& values);
    virtual void appendString(const std::wstring& key, const std::wstring& value);
    virtual void setObject(const std::wstring& key, const JSONFormatter& value);
    virtual void setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values);
    virtual void appendObject(const std::wstring& key, const JSONFormatter& value);

    // Outcome of the last parse (Ok before any).
    JSONParseResult lastParseResult() const { return m_lastParse; }

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    JSONParseResult m_lastParse = JSONParseResult::Ok;
};

const wchar_t* getJSONParseResultName(JSONParseResult result);

} // namespace Kestro
