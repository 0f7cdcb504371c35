// URL object: trims and checks a URL text, then splits it into scheme, host, port, user, password,
// path and query with WinHTTP's URL cracker.
#pragma once

#include <windows.h>

#include <string>

namespace Tessel
{
namespace CUrlImpl
{

// Holds the URL text and its parts; the parser fills the parts.
class CUrlBase
{
public:
    explicit CUrlBase(const wchar_t* url);
    virtual ~CUrlBase() = default;

    // True when the URL was split into its parts.
    virtual bool Parse() = 0;

    const std::wstring& GetUrl() const { return m_url; }
    DWORD GetScheme() const { return m_scheme; }
    const std::wstring& GetHostName() const { return m_hostName; }
    const std::wstring& GetUrlPath() const { return m_urlPath; }
    const std::wstring& GetExtraInfo() const { return m_extraInfo; }
    // Port of the URL, the scheme's default when none is written; 0 before a successful parse.
    DWORD GetPortNumber() const { return m_port; }
    const std::wstring& GetSchemeName() const { return m_schemeName; }
    const std::wstring& GetUserName() const { return m_userName; }
    const std::wstring& GetPassword() const { return m_password; }

protected:
    std::wstring m_canonicalUrl;
    std::wstring m_url;
    DWORD m_port = 0;
    DWORD m_scheme = 0;
    std::wstring m_schemeName;
    std::wstring m_hostName;
    std::wstring m_userName;
    std::wstring m_password;
    std::wstring m_urlPath;
    std::wstring m_extraInfo;
};

// Marker for the WinHTTP-bound parser.
struct WinHttpUrlParser
{
};

} // namespace CUrlImpl

template <typename Parser> class CUrlObj;

template <> class CUrlObj<CUrlImpl::WinHttpUrlParser> : public CUrlImpl::CUrlBase
{
public:
    // Room of each part, in characters, including the terminator.
    static constexpr DWORD kSchemeRoom = 33;
    static constexpr DWORD kHostRoom = 257;
    static constexpr DWORD kUserRoom = 129;
    static constexpr DWORD kPasswordRoom = 129;
    static constexpr DWORD kPathRoom = 2049;
    static constexpr DWORD kExtraRoom = 2049;
    static constexpr DWORD kCanonicalRoom = 2049;

    explicit CUrlObj(const wchar_t* url) : CUrlBase(url) {}

    bool Parse() override;
};

} // namespace Tessel
