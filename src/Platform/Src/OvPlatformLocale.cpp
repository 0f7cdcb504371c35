// Alert texts from resource-only libraries, mapped as data files by full path only.
#include "Platform/OvPlatformLocale.h"

#include "Logging/LogFacade.h"
#include "core/RegKey.h"
#include "core/RtMui.h"
#include "core/SecureLoading.h"

#include <cstdarg>
#include <cwchar>
#include <string>
#include <vector>

namespace Platform
{

namespace
{

// Resource libraries are only ever read: never run their code.
constexpr DWORD kDataFileFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;

// On a refused path the last error is set here, because _LoadResourceDll learns the reason for a
// null handle only from GetLastError.
HMODULE LoadTextLibrary(const wchar_t* path)
{
    if (!Tessel::IsAbsoluteLibraryPath(path))
    {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    return RtMui::LoadLibraryEx(path, nullptr, kDataFileFlags);
}

// The whole text of a string resource; false when the module has no such string.
bool LoadWholeString(HMODULE module, UINT id, std::wstring& text)
{
    // Room for 4096 characters and the terminator.
    std::vector<wchar_t> buffer(4097);
    const int length = RtMui::LoadString(module, id, buffer.data(), static_cast<int>(buffer.size()));
    // Zero characters count as no string, so an OEM entry that yields nothing makes LoadString
    // fall back to Loctext.dll.
    if (length <= 0)
    {
        return false;
    }
    text.assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

size_t Count(const std::wstring& text, wchar_t c)
{
    size_t n = 0;
    for (wchar_t x : text)
    {
        n += (x == c) ? 1 : 0;
    }
    return n;
}

} // namespace

DWORD ReadPlatformInstallDir(wchar_t* buffer, DWORD size)
{
    if (!buffer || size == 0)
    {
        return ERROR_NOT_FOUND;
    }
    Tessel::CRegKey key;
    DWORD chars = size;
    if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", KEY_QUERY_VALUE) != ERROR_SUCCESS ||
        key.QueryStringValue(L"Install Dir", buffer, &chars) != ERROR_SUCCESS)
    {
        // A failed query may have left something in the buffer, so callers get an empty string
        // with the error.
        buffer[0] = L'\0';
        return ERROR_NOT_FOUND;
    }
    return 0;
}

// Only the path is worked out here; the library is loaded by the first LoadString that needs it.
// On failure the path stays empty.
COvPlatformLocale2::COvPlatformLocale2()
{
    wchar_t folder[MAX_PATH] = {};
    const DWORD status = ReadPlatformInstallDir(folder, MAX_PATH);
    if (status != 0)
    {
        OV_LOG_FAIL(L"Failed on get platform UI install path:%d", static_cast<int>(status));
        return;
    }
    std::wstring path = folder;
    // "C:\Orvane" and "C:\Orvane\" both give "C:\Orvane\Loctext.dll".
    if (!path.empty() && path.back() == L'\\')
    {
        path.pop_back();
    }
    path += L"\\Loctext.dll";
    if (path.size() >= MAX_PATH)
    {
        // A folder too long for the path: leave it empty, so the first string request fails cleanly.
        OV_LOG_FAIL(L"Failed on get platform UI install path:%d",
                    static_cast<int>(ERROR_FILENAME_EXCED_RANGE));
        return;
    }
    // At most 259 characters are copied into the zeroed 260-element member, so its last element
    // remains the terminator.
    wcsncpy(m_stringLibraryPath, path.c_str(), MAX_PATH - 1);
}

COvPlatformLocale2::~COvPlatformLocale2()
{
    FreeLibraries();
}

// Clearing each handle makes a second call harmless and tells _LoadResourceDll to load again.
void COvPlatformLocale2::FreeLibraries()
{
    if (m_stringLibrary)
    {
        ::FreeLibrary(m_stringLibrary);
        m_stringLibrary = nullptr;
    }
    if (m_oemLibrary)
    {
        ::FreeLibrary(m_oemLibrary);
        m_oemLibrary = nullptr;
    }
}

DWORD COvPlatformLocale2::Initialize(const wchar_t* oemPath)
{
    // This drops Loctext.dll as well as the old OEM library; the next LoadString that needs it
    // loads it again.
    FreeLibraries();
    if (!oemPath || !*oemPath)
    {
        return 0;
    }
    if (!Tessel::IsAbsoluteLibraryPath(oemPath))
    {
        // Loading by a bare or relative name would search folders: such a path is refused.
        OV_LOG_FAIL(L"Invalid path (%s)", oemPath);
        return 0;
    }
    // A failed load is not reported: the handle stays null and LoadString takes its texts from
    // Loctext.dll.
    m_oemLibrary = LoadTextLibrary(oemPath);
    return 0;
}

DWORD COvPlatformLocale2::_LoadResourceDll()
{
    if (m_stringLibrary)
    {
        return 0;
    }
    m_stringLibrary = LoadTextLibrary(m_stringLibraryPath);
    if (m_stringLibrary)
    {
        return 0;
    }
    DWORD error = ::GetLastError();
    // A zero code would look like success to LoadString, which would go on with a null module.
    if (error == 0)
    {
        error = ERROR_MOD_NOT_FOUND;
    }
    OV_LOG_FAIL(L"Loadlibrary for resource dll failed. Error:%d", static_cast<int>(error));
    return error;
}

// The text is built in a local string and reaches the buffer only at the end, so a bad placeholder
// list leaves the buffer untouched.
DWORD COvPlatformLocale2::LoadString(UINT id, wchar_t* buffer, DWORD size, const wchar_t* placeholders, ...)
{
    if (!buffer || size == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring text;
    if (!m_oemLibrary || !LoadWholeString(m_oemLibrary, id, text))
    {
        const DWORD status = _LoadResourceDll();
        if (status != 0)
        {
            return status;
        }
        if (!LoadWholeString(m_stringLibrary, id, text))
        {
            return ERROR_NOT_FOUND;
        }
    }
    const std::wstring list = placeholders ? placeholders : L"";
    // Each placeholder carries two percent signs: "%A%,%B%" has four and must split into two
    // names. With fewer than two signs the list is ignored and no further argument is read.
    const size_t percents = Count(list, L'%');
    if (percents > 1)
    {
        if (percents % 2 != 0)
        {
            return ERROR_INVALID_DATA;
        }
        std::vector<std::wstring> names;
        size_t start = 0;
        for (size_t comma = list.find(L',');; comma = list.find(L',', start))
        {
            names.push_back(
                list.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start));
            if (comma == std::wstring::npos)
            {
                break;
            }
            start = comma + 1;
        }
        // The names set how many arguments va_arg takes, so a stray comma must not add one:
        // "%A%,%B%," gives three names for four signs and is refused.
        if (names.size() != percents / 2)
        {
            return ERROR_INVALID_DATA;
        }
        va_list args;
        va_start(args, placeholders);
        for (const std::wstring& name : names)
        {
            const wchar_t* value = va_arg(args, const wchar_t*);
            ReplaceToken(text, name, value ? value : L"");
        }
        va_end(args);
    }
    // The size includes the terminator: a size of 10 takes 9 characters, and a text of 10 fails.
    if (text.size() >= size)
    {
        buffer[0] = L'\0';
        return ERROR_INSUFFICIENT_BUFFER;
    }
    wmemcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

} // namespace Platform
