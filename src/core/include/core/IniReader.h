// INI files read once into memory: `CBaseIniReader` parses and writes plain entries;
// `CObfuscatedIniReader` also decodes and writes protected entries and answers with those only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

namespace Tessel
{

class CBaseIniReader
{
public:
    CBaseIniReader() = default;
    virtual ~CBaseIniReader() = default;

    // Reads and parses the file. A missing file keeps the path (writes create it); a file that cannot be
    // opened, is a link or reparse point or has more than one link empties it (writes are refused).
    virtual bool Load(const wchar_t* path);
    virtual bool GetInt(const wchar_t* section, const wchar_t* key, int& value);
    virtual bool GetString(const wchar_t* section, const wchar_t* key, std::wstring& value);
    virtual bool GetIntByKey(const wchar_t* name, int& value) = 0;
    virtual bool GetStringByKey(const wchar_t* name, std::wstring& value) = 0;
    virtual bool GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries) = 0;
    virtual bool WriteInt(const wchar_t* section, const wchar_t* key, int value);
    virtual bool WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
    virtual bool SetCachedValue(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                bool overwrite) = 0;
    virtual void ParseLine(const char* line);

    const std::wstring& Path() const { return m_path; }

protected:
    // Profile writes go to the file only while it is absent or a plain file with one link.
    bool MayWrite() const;

    std::wstring m_path;
    std::wstring m_section;
};

class CObfuscatedIniReader : public CBaseIniReader
{
public:
    struct Entry
    {
        std::wstring text;
        bool isProtected = false;
        uint32_t type = REG_SZ;
    };

    explicit CObfuscatedIniReader(bool protectedOnly = true) : m_protectedOnly(protectedOnly) {}
    ~CObfuscatedIniReader() override;

    bool Load(const wchar_t* path) override;
    bool GetIntByKey(const wchar_t* name, int& value) override;
    bool GetStringByKey(const wchar_t* name, std::wstring& value) override;
    bool GetSection(const wchar_t* section, std::map<std::wstring, std::wstring>& entries) override;
    bool WriteInt(const wchar_t* section, const wchar_t* key, int value) override;
    bool WriteString(const wchar_t* section, const wchar_t* key, const wchar_t* value) override;
    bool SetCachedValue(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                        bool overwrite) override;

private:
    Entry* Find(const std::wstring& name);
    void DecodePendingHeaders();
    bool WriteProtected(const wchar_t* section, const wchar_t* key, const unsigned char* payload,
                        uint32_t length, uint32_t type, const std::wstring& cachedText);

    std::unordered_map<std::wstring, std::wstring> m_pendingHeaders;
    std::unordered_map<std::wstring, std::unordered_map<std::wstring, Entry>> m_sections;
    const bool m_protectedOnly;
};

} // namespace Tessel
