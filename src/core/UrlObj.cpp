// URL object: canonical-form check with the shell's canonicaliser, split with WinHTTP's URL cracker.
#include "core/UrlObj.h"

#include <shlwapi.h>
#include <winhttp.h>

#include <cwctype>
#include <vector>

namespace Tessel
{
namespace CUrlImpl
{

CUrlBase::CUrlBase(const wchar_t* url) : m_url(url != nullptr ? url : L"") {}

} // namespace CUrlImpl

namespace
{
void TrimInPlace(std::wstring& text)
{
    size_t begin = 0;
    while (begin < text.size() && std::iswspace(text[begin]))
    {
        ++begin;
    }
    size_t end = text.size();
    while (end > begin && std::iswspace(text[end - 1]))
    {
        --end;
    }
    text = text.substr(begin, end - begin);
}

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix)
{
    const size_t n = wcslen(prefix);
    return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}
} // namespace

bool CUrlObj<CUrlImpl::WinHttpUrlParser>::Parse()
{
    TrimInPlace(m_url);

    // A file URL with a blank would be split at the blank by later consumers.
    if (StartsWithNoCase(m_url, L"file://") && m_url.find(L' ') != std::wstring::npos)
    {
        return false;
    }

    // The canonical form must fit the limit; a result that does not fit fails the parse.
    std::vector<wchar_t> canonical(kCanonicalRoom, L'\0');
    DWORD canonicalLength = kCanonicalRoom;
    if (FAILED(::UrlCanonicalizeW(m_url.c_str(), canonical.data(), &canonicalLength, URL_ESCAPE_UNSAFE)) ||
        canonicalLength >= kCanonicalRoom)
    {
        return false;
    }
    m_canonicalUrl.assign(canonical.data(), canonicalLength);

    std::vector<wchar_t> scheme(kSchemeRoom, L'\0');
    std::vector<wchar_t> host(kHostRoom, L'\0');
    std::vector<wchar_t> user(kUserRoom, L'\0');
    std::vector<wchar_t> password(kPasswordRoom, L'\0');
    std::vector<wchar_t> path(kPathRoom, L'\0');
    std::vector<wchar_t> extra(kExtraRoom, L'\0');

    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme.data();
    parts.dwSchemeLength = kSchemeRoom;
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = kHostRoom;
    parts.lpszUserName = user.data();
    parts.dwUserNameLength = kUserRoom;
    parts.lpszPassword = password.data();
    parts.dwPasswordLength = kPasswordRoom;
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = kPathRoom;
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = kExtraRoom;

    // The trimmed text is cracked, not the canonical form, so escapes decode exactly once.
    const BOOL cracked =
        ::WinHttpCrackUrl(m_url.c_str(), static_cast<DWORD>(m_url.size()), ICU_DECODE, &parts);

    // Each part keeps what was written into it, also after a failed crack.
    auto take = [](std::wstring& field, const std::vector<wchar_t>& buffer)
    { field.assign(buffer.data(), wcsnlen(buffer.data(), buffer.size())); };
    take(m_schemeName, scheme);
    take(m_hostName, host);
    take(m_userName, user);
    take(m_password, password);
    take(m_urlPath, path);
    take(m_extraInfo, extra);
    if (!cracked)
    {
        return false;
    }
    m_port = parts.nPort;
    m_scheme = static_cast<DWORD>(parts.nScheme);
    return true;
}

} // namespace Tessel
