// Opening files in folders that other users may write to: a planted link or reparse point is never
// followed, and a file with more than one link is refused.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace Tessel
{

// The code given for a refused file (reparse point, or more than one link).
constexpr DWORD kRefusedLinkError = ERROR_ACCESS_DENIED;

// Opens `path` with `disposition` (OPEN_EXISTING, OPEN_ALWAYS, CREATE_NEW) without following a reparse
// point; a file that is a reparse point, is not a plain file or has more than one link is closed again and
// refused. On failure the handle is empty and `error` holds the code.
// `size`, when given, receives the file's size.
unique_hfile OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                              DWORD attributes, DWORD& error, uint64_t* size = nullptr);

// As OpenFileNoFollow, for the file `name` inside the folder held open by `folder`: the name is looked up
// in that folder itself, so links planted on its path after the folder was opened do not matter.
unique_hfile OpenFileNoFollowIn(HANDLE folder, const wchar_t* name, DWORD access, DWORD share,
                                DWORD disposition, DWORD attributes, DWORD& error, uint64_t* size = nullptr);

// Opens the existing folder `path` below the trusted `root` for looking files up in it, refusing it when a
// folder on the way or the folder itself is a link or the opened folder is not the one named. While the
// handle is held the folder cannot be deleted or renamed. On failure the handle is empty, `error` the code.
unique_hfile OpenFolderBelow(const std::wstring& root, const std::wstring& path, DWORD& error);

// True when `path` and every folder between `root` and it exist and none is a reparse point.
// `root` itself is trusted (a system folder); `path` must begin with it.
bool IsPlainFolderBelow(const std::wstring& root, const std::wstring& path);

// Creates the folders of `path` below the trusted `root`, refusing (false) as soon as one that exists is a
// reparse point or not a folder, so nothing is ever created through a planted link.
bool CreateFolderTreeBelow(const std::wstring& root, const std::wstring& path);

// True when the file `path` is absent, or present as a plain file with one link.
bool IsAbsentOrPlainFile(const wchar_t* path);

} // namespace Tessel
