// A file and the folders on its way held from the check of the file until it is started or loaded.
#include "core/HeldPath.h"

#include "core/NoFollowFile.h"

#include <cwctype>

namespace Tessel
{

DWORD HeldPath::Hold(const wchar_t* path)
{
    Release();
    // A drive, its root and a name, as given: no share, no device, nothing relative to a current folder.
    if (path == nullptr || !std::iswalpha(path[0]) || path[1] != L':' ||
        (path[2] != L'\\' && path[2] != L'/'))
    {
        return ERROR_BAD_PATHNAME;
    }
    wchar_t full[MAX_PATH * 2] = {};
    const DWORD length = ::GetFullPathNameW(path, MAX_PATH * 2, full, nullptr);
    if (length <= 3 || length >= MAX_PATH * 2 || !std::iswalpha(full[0]) || full[1] != L':' ||
        full[2] != L'\\')
    {
        return ERROR_BAD_PATHNAME;
    }
    const std::wstring fullPath(full, length);
    const std::wstring root = fullPath.substr(0, 3);
    const size_t last = fullPath.rfind(L'\\');
    std::vector<unique_hfile> folders;
    DWORD error = ERROR_SUCCESS;
    for (size_t at = fullPath.find(L'\\', 3); at != std::wstring::npos && at <= last;
         at = fullPath.find(L'\\', at + 1))
    {
        unique_hfile folder = OpenFolderBelow(root, fullPath.substr(0, at), error);
        if (!folder)
        {
            return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_PATH_NOT_FOUND);
        }
        folders.push_back(std::move(folder));
    }
    // Read sharing only: nobody writes, renames or deletes the file while it is held.
    unique_hfile file(::CreateFileW(fullPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        error = ::GetLastError();
        return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    }
    m_folders = std::move(folders);
    m_file = std::move(file);
    m_path = fullPath;
    return ERROR_SUCCESS;
}

void HeldPath::Release()
{
    m_file.reset();
    // Below first: the way down is let go from the file up.
    while (!m_folders.empty())
    {
        m_folders.pop_back();
    }
    m_path.clear();
}

} // namespace Tessel
