// Link-safe file opening for shared folders (log folders, their settings files).
#include "core/NoFollowFile.h"

namespace Tessel
{

unique_hfile OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, DWORD disposition, DWORD attributes,
                              DWORD& error)
{
    error = ERROR_SUCCESS;
    if (path == nullptr || *path == L'\0')
    {
        error = ERROR_INVALID_PARAMETER;
        return unique_hfile();
    }
    unique_hfile file(CreateFileW(path, access, share, nullptr, disposition, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file)
    {
        error = GetLastError();
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
    {
        error = GetLastError();
        file.reset();
        return file;
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks > 1 || GetFileType(file.get()) != FILE_TYPE_DISK)
    {
        error = kRefusedLinkError;
        file.reset();
    }
    return file;
}

bool IsPlainFolderBelow(const std::wstring& root, const std::wstring& path)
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
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        {
            return false;
        }
        at = next;
    }
    return true;
}

bool IsAbsentOrPlainFile(const wchar_t* path)
{
    DWORD error = ERROR_SUCCESS;
    unique_hfile file = OpenFileNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         OPEN_EXISTING, 0, error);
    return file || error == ERROR_FILE_NOT_FOUND;
}

} // namespace Tessel
