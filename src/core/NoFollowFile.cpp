// Link-safe file opening for shared folders (log folders, their settings files).
#include "core/NoFollowFile.h"

namespace Tessel
{

unique_hfile OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                              DWORD attributes, DWORD& error, uint64_t* size)
{
    error = ERROR_SUCCESS;
    if (path == nullptr || *path == L'\0')
    {
        error = ERROR_INVALID_PARAMETER;
        return unique_hfile();
    }
    unique_hfile file(CreateFileW(path, access, share, nullptr, disposition,
                                  attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
    {
        error = GetLastError();
        return file;
    }
    // The two small queries rather than GetFileInformationByHandle, which also asks for the volume and is
    // far slower; this runs for every log line.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
        !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)))
    {
        error = GetLastError();
        file.reset();
        return file;
    }
    if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        standard.Directory || standard.NumberOfLinks > 1 || GetFileType(file.get()) != FILE_TYPE_DISK)
    {
        error = kRefusedLinkError;
        file.reset();
        return file;
    }
    if (size != nullptr)
    {
        *size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    }
    return file;
}

namespace
{
// Walks the folders of `path` below `root`; `create` makes the missing ones.
bool WalkFoldersBelow(const std::wstring& root, const std::wstring& path, bool create)
{
    if (path.size() < root.size() || _wcsnicmp(path.c_str(), root.c_str(), root.size()) != 0)
    {
        return false;
    }
    size_t at = root.size();
    while (at < path.size())
    {
        while (at < path.size() && path[at] == L'\\')
        {
            ++at;
        }
        if (at >= path.size())
        {
            break;
        }
        size_t next = path.find(L'\\', at);
        if (next == std::wstring::npos)
        {
            next = path.size();
        }
        const std::wstring folder = path.substr(0, next);
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES && create && CreateDirectoryW(folder.c_str(), nullptr))
        {
            attributes = GetFileAttributesW(folder.c_str());
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        {
            return false;
        }
        at = next;
    }
    return true;
}
} // namespace

bool IsPlainFolderBelow(const std::wstring& root, const std::wstring& path)
{
    return WalkFoldersBelow(root, path, false);
}

bool CreateFolderTreeBelow(const std::wstring& root, const std::wstring& path)
{
    return WalkFoldersBelow(root, path, true);
}

bool IsAbsentOrPlainFile(const wchar_t* path)
{
    DWORD error = ERROR_SUCCESS;
    unique_hfile file =
        OpenFileNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, 0, error);
    return file || error == ERROR_FILE_NOT_FOUND;
}

} // namespace Tessel
