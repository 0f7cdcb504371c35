// File-system helpers of the core library and the version-resource readers.
#include "core/FileUtils.h"
#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include <knownfolders.h>
#include <winver.h>

#include <sys/stat.h>
#include <cwchar>

namespace Tessel
{

namespace
{
// Tests and splits paths, deletes and creates directory trees, and reads strings from version
// resources. DeleteFiles and RemoveDirectoryTree call each other to walk down a tree, and both
// remove a reparse-point directory as a link instead of entering it. CreateDirectoryTree makes a
// path absolute and leaves the climbing to CreateTree. SystemFileVersionInfo puts the System
// folder before a bare name and then loads it as FileVersionInfo does; QueryValue returns nothing
// until a load has succeeded.
const wchar_t kLongPathPrefix[] = L"\\\\?\\";
constexpr size_t kLongPathPrefixLength = 4;

bool IsEmpty(const wchar_t* text)
{
    return text == nullptr || *text == L'\0';
}

bool HasLongPathPrefix(const std::wstring& path)
{
    // A path shorter than the prefix is compared as far as it goes and simply does not match.
    return path.compare(0, kLongPathPrefixLength, kLongPathPrefix) == 0;
}

// Windows refuses to delete a read-only file, so the deleting functions call this first. They
// ignore its result, because the deletion that follows reports the failure.
bool ClearReadOnly(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
    {
        return true;
    }
    attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    // If read-only was the only attribute, nothing is left, and FILE_ATTRIBUTE_NORMAL is the value
    // that stands for no other attributes.
    return ::SetFileAttributesW(path.c_str(), attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) != FALSE;
}

// A junction or directory symbolic link: removing the link must leave whatever it points at alone.
bool RemoveDirectoryLink(const std::wstring& path, DWORD attributes)
{
    ClearReadOnly(path, attributes);
    return ::RemoveDirectoryW(path.c_str()) != FALSE;
}

// Climbs to the first existing level, then creates each missing level on the way back.
DWORD CreateTree(const std::wstring& path)
{
    // An existing level ends the climb. For "C:\a\b\c" with only "C:\a" present, the calls go up
    // through "C:\a\b" to "C:\a", then create b and finally c.
    if (DirectoryExists(path.c_str()))
    {
        return ERROR_SUCCESS;
    }
    // The prefix is taken off before searching, so its own backslashes are not counted as levels,
    // and it is put back on the parent so that the long-path form holds all the way up.
    const bool prefixed = HasLongPathPrefix(path);
    const std::wstring body = prefixed ? path.substr(kLongPathPrefixLength) : path;
    const size_t first = body.find(L'\\');
    if (first == std::wstring::npos)
    {
        return ERROR_SUCCESS;
    }
    const size_t last = body.rfind(L'\\');
    // With a single backslash, as in "C:\a", the parent is the root, which is not something to
    // create.
    if (first != last)
    {
        std::wstring parent = prefixed ? std::wstring(kLongPathPrefix) : std::wstring();
        parent.append(body, 0, last);
        const DWORD result = CreateTree(parent);
        if (result != ERROR_SUCCESS)
        {
            return result;
        }
    }
    if (!::CreateDirectoryW(path.c_str(), nullptr))
    {
        const DWORD error = ::GetLastError();
        // Another process may have created the level since the test above. A trailing backslash
        // also leads here: for "C:\a\b\" the parent call has already created "C:\a\b".
        if (error != ERROR_ALREADY_EXISTS)
        {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// Stores the code if the caller wants it and returns true for ERROR_SUCCESS alone, so one
// statement can both report and return.
bool SetError(DWORD* out, DWORD error)
{
    if (out != nullptr)
    {
        *out = error;
    }
    return error == ERROR_SUCCESS;
}
} // namespace

bool FileExists(const wchar_t* path)
{
    if (IsEmpty(path))
    {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const wchar_t* path)
{
    if (IsEmpty(path))
    {
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included; without the first
    // test a missing path would pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const wchar_t* path)
{
    if (path == nullptr)
    {
        return false;
    }
    struct _stat info = {};
    return ::_wstat(path, &info) == 0 && (info.st_mode & _S_IFREG) != 0;
}

std::wstring GetModuleFileName(HMODULE module)
{
    std::wstring buffer(255, L'\0');
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW(module, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (length == 0)
        {
            return std::wstring();
        }
        // A length equal to the buffer size means the name was cut. A name of 300 characters fills
        // the first buffer of 255, then fits the second of 510.
        if (length < buffer.size())
        {
            buffer.resize(length);
            return buffer;
        }
        // The name was cut to fit: try again with more room.
        buffer.resize(buffer.size() + 255);
    }
}

std::wstring GetCurrentDirectory()
{
    std::wstring buffer;
    // The size asked for includes the terminator but a successful copy's length does not:
    // "C:\Work" needs 8 and returns 7. That is why length < needed below means success.
    DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    while (needed != 0)
    {
        buffer.resize(needed);
        const DWORD length = ::GetCurrentDirectoryW(needed, &buffer[0]);
        if (length == 0)
        {
            break;
        }
        if (length < needed)
        {
            buffer.resize(length);
            return buffer;
        }
        needed = length; // the directory changed and grew meanwhile
    }
    return std::wstring();
}

// Both outputs are written on success only. "C:\Bin\app.dll" gives "C:\Bin", without the
// backslash, and "app.dll".
bool SplitModulePath(HMODULE module, std::wstring& folder, std::wstring& fileName)
{
    const std::wstring path = GetModuleFileName(module);
    const size_t last = path.rfind(L'\\');
    if (path.empty() || last == std::wstring::npos)
    {
        return false;
    }
    folder = path.substr(0, last);
    fileName = path.substr(last + 1);
    return true;
}

bool DeleteFiles(const wchar_t* pattern, bool recursive)
{
    if (IsEmpty(pattern))
    {
        return false;
    }
    const std::wstring patternText(pattern);
    if (patternText == L"." || patternText == L"..")
    {
        return false;
    }
    const size_t last = patternText.rfind(L'\\');
    // The pattern must name a folder and something in it, since found entries carry bare names and
    // are joined to that folder. "C:\Temp\*.log" gives "C:\Temp\".
    if (last == std::wstring::npos || last + 1 == patternText.size())
    {
        return false;
    }
    const std::wstring folder = patternText.substr(0, last + 1);

    WIN32_FIND_DATAW entry = {};
    unique_hfind search(::FindFirstFileW(pattern, &entry));
    if (!search)
    {
        // No match counts as failure. An emptied subfolder still passes, because "*.*" there finds
        // "." and "..".
        return false;
    }
    bool result = true;
    do
    {
        const std::wstring name(entry.cFileName);
        const std::wstring path = folder + name;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            if (name == L"." || name == L".." || !recursive)
            {
                // In a do-while loop, continue goes to the FindNextFileW condition, so skipped
                // entries still advance the search.
                continue;
            }
            const bool removed = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                                     ? RemoveDirectoryLink(path, entry.dwFileAttributes)
                                     : RemoveDirectoryTree(path.c_str());
            // The removal has already run before the results are combined, so one failure is
            // remembered but does not stop the remaining entries from being deleted.
            result = result && removed;
        }
        else
        {
            ClearReadOnly(path, entry.dwFileAttributes);
            if (!::DeleteFileW(path.c_str()))
            {
                result = false;
            }
        }
    } while (::FindNextFileW(search.get(), &entry));
    return result;
}

bool RemoveDirectoryTree(const wchar_t* folder)
{
    if (IsEmpty(folder) || std::wcscmp(folder, L".") == 0 || std::wcscmp(folder, L"..") == 0 ||
        !DirectoryExists(folder))
    {
        return false;
    }
    const std::wstring folderText(folder);
    const DWORD attributes = ::GetFileAttributesW(folder);
    // The starting folder may itself be a link. Listing it would reach the target's contents, so
    // it is unlinked here before any search.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    {
        return RemoveDirectoryLink(folderText, attributes);
    }
    std::wstring pattern;
    FormatString(pattern, L"%s\\*.*", folder);
    if (!DeleteFiles(pattern.c_str(), true))
    {
        return false;
    }
    ClearReadOnly(folderText, attributes);
    return ::RemoveDirectoryW(folder) != FALSE;
}

bool CreateDirectoryTree(const wchar_t* path, DWORD* error)
{
    if (IsEmpty(path))
    {
        SetError(error, ERROR_INVALID_PARAMETER);
        return false;
    }
    if (DirectoryExists(path))
    {
        // An existing directory is a success although the error says ERROR_ALREADY_EXISTS; callers
        // must go by the return value.
        SetError(error, ERROR_ALREADY_EXISTS);
        return true;
    }
    std::wstring fullPath(path);
    if (!HasLongPathPrefix(fullPath))
    {
        // Relative and drive-relative paths are taken from the current directory, and "/" or "." levels
        // are normalised, so that the "\"-wise climb below sees every level it must create.
        const DWORD needed = ::GetFullPathNameW(path, 0, nullptr, nullptr);
        if (needed == 0)
        {
            return SetError(error, ::GetLastError());
        }
        fullPath.assign(needed, L'\0');
        const DWORD length = ::GetFullPathNameW(path, needed, &fullPath[0], nullptr);
        // The first call's size counts the terminator, so a complete result is shorter than
        // needed. A result as long or longer means the path grew between the two calls.
        if (length == 0 || length >= needed)
        {
            return SetError(error,
                            length == 0 ? ::GetLastError() : static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
        }
        fullPath.resize(length);
    }
    return SetError(error, CreateTree(fullPath));
}

HRESULT ShlObjAPI::GetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path)
{
    return ::SHGetKnownFolderPath(folderId, flags, token, path);
}

bool FileVersionInfo::Load(const wchar_t* path)
{
    // A loaded object keeps its first file and refuses another, while a failed load may be tried
    // again.
    if (m_loaded || IsEmpty(path))
    {
        return false;
    }
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
    {
        return false;
    }
    m_versionData.assign(size, 0);
    m_loaded = ::GetFileVersionInfoW(path, 0, size, m_versionData.data()) == TRUE;
    return m_loaded;
}

std::wstring FileVersionInfo::QueryValue(const wchar_t* fieldName)
{
    if (!m_loaded || IsEmpty(fieldName))
    {
        return std::wstring();
    }
    struct Translation
    {
        WORD language;
        WORD codePage;
    };
    void* table = nullptr;
    UINT tableSize = 0;
    // The pointers returned by VerQueryValueW lie inside m_versionData, so the text is copied out
    // before returning.
    if (!::VerQueryValueW(m_versionData.data(), L"\\VarFileInfo\\Translation", &table, &tableSize) ||
        table == nullptr)
    {
        return std::wstring();
    }
    const auto* translations = static_cast<const Translation*>(table);
    std::wstring query;
    // The table size is in bytes: 8 bytes hold two translations. Language 0x0409 with code page
    // 0x04B0 asks for "\StringFileInfo\040904B0\" plus the field name, and the first translation
    // that has the field wins.
    for (UINT i = 0; i < tableSize / sizeof(Translation); ++i)
    {
        FormatString(query, L"\\StringFileInfo\\%04X%04X\\%s", translations[i].language,
                     translations[i].codePage, fieldName);
        void* value = nullptr;
        UINT valueLength = 0;
        if (::VerQueryValueW(m_versionData.data(), query.c_str(), &value, &valueLength) && value != nullptr)
        {
            const auto* text = static_cast<const wchar_t*>(value);
            // The reported length may include the terminator; wcsnlen stops before it and does not
            // read past the value if there is none.
            return std::wstring(text, ::wcsnlen(text, valueLength));
        }
    }
    return std::wstring();
}

SystemFileVersionInfo::SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shellFolders)
    : m_shlObjAPI(shellFolders ? std::move(shellFolders) : std::make_shared<ShlObjAPI>())
{
}

bool SystemFileVersionInfo::Load(const wchar_t* fileName)
{
    if (IsEmpty(fileName))
    {
        return false;
    }
    const std::wstring folder = GetSystemFolder();
    if (folder.empty())
    {
        // Without the System folder the bare "\" + name would pick a file of that name from the root of
        // the current drive: report the version as unknown instead.
        return false;
    }
    // The qualified name calls the base loader; a plain Load would call this function again.
    return FileVersionInfo::Load((folder + fileName).c_str());
}

std::wstring SystemFileVersionInfo::GetSystemFolder()
{
    // Only a successful lookup is remembered, so a failed one is repeated on the next call.
    if (!m_systemFolder.empty())
    {
        return m_systemFolder;
    }
    unique_cotaskmem_ptr<wchar_t> path;
    if (FAILED(m_shlObjAPI->GetKnownFolderPath(FOLDERID_System, 0, nullptr, path.put())) || !path ||
        *path.get() == L'\0')
    {
        return std::wstring();
    }
    m_systemFolder = std::wstring(path.get()) + L"\\";
    return m_systemFolder;
}

} // namespace Tessel
