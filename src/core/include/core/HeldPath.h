// A file held from its check until it is started or loaded: the file against writing, renaming and
// deletion, and every folder on its way against renaming and deletion, so that its path names the file
// that was checked the whole time (swapping a parent folder would point the same path at another file).
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>
#include <vector>

namespace Tessel
{

class HeldPath
{
public:
    HeldPath() = default;
    HeldPath(HeldPath&&) = default;
    HeldPath& operator=(HeldPath&&) = default;
    HeldPath(const HeldPath&) = delete;
    HeldPath& operator=(const HeldPath&) = delete;

    // Holds the file at the full local path `path` ("C:\..."; "." and ".." resolved) and every folder from
    // below the drive's root down to its own, each opened (top first) without delete sharing, the file with
    // read sharing only. ERROR_SUCCESS, or: ERROR_BAD_PATHNAME for a path that is not a full local path;
    // ERROR_ACCESS_DENIED for a folder on the way that is missing, a link, or not the one its path names
    // when opened; else the error of opening a folder or the file. Anything held before is let go first; on
    // failure nothing is held.
    DWORD Hold(const wchar_t* path);
    bool IsHeld() const { return static_cast<bool>(m_file); }
    // The full path held.
    const std::wstring& Path() const { return m_path; }
    // The file held (read access), for checks that read through it.
    HANDLE File() const { return m_file.get(); }
    void Release();

private:
    std::vector<unique_hfile> m_folders;
    unique_hfile m_file;
    std::wstring m_path;
};

} // namespace Tessel
