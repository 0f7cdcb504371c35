// One JSON object held as a UTF-16 document, read and written by member name with typed getters and setters.
#pragma once

#include "message/JSONDocument.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Kestro
{

// Keeps one JSONDocument behind accessors whose names state the C++ type. Getters hand the value
// back through their last parameter and use the bool result for the outcome, while setters return
// nothing. Nested objects are exchanged as further JSONFormatter instances, singly or in vectors.
class JSONFormatter
{
public:
    // Bounds for text handed to parse (those of the shared document).
    static constexpr size_t MaxTextLength = JSONDocument::MaxTextLength;
    static constexpr unsigned MaxDepth = JSONDocument::MaxDepth;

    JSONFormatter();
    // The unique_ptr member cannot be copied, so both copy operations are declared by hand. That
    // also suppresses the implicit moves: std::move on a formatter, or a growing vector of them,
    // ends up copying.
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
    // A double holds whole numbers exactly only up to 9007199254740992; 9007199254740993 would be
    // rounded, so large ids belong in the 64-bit integer accessors.
    virtual bool getDouble(const std::wstring& key, double& value) const;
    virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& values) const;
    virtual bool getObject(const std::wstring& key, JSONFormatter& value) const;
    virtual bool getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& values) const;

    virtual void setString(const std::wstring& key, const std::wstring& value);
    // A pointer converts silently to bool, so passing a wide string literal here compiles and
    // arrives as true; text has to go through setString.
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

private:
    std::unique_ptr<JSONDocument> m_doc;
    JSONParseResult m_lastParse = JSONParseResult::Ok;
};

} // namespace Kestro
