// Where libraries are looked for: the System folder only, or a full path only.
#pragma once

#include <windows.h>

#include <string>

// Restricts the process's default library search to the System folder. True when it was restricted.
bool InitSecureDllLoading();

namespace Tessel
{

// Loads `name` from the System folder only. LOAD_WITH_ALTERED_SEARCH_PATH is dropped from `flags`.
HMODULE LoadSystemLibraryEx(const wchar_t* name, HANDLE reserved, DWORD flags);
HMODULE LoadSystemLibrary(const wchar_t* name);

// Loads a library only by a full local path ("C:\dir\name.ext"); anything else is refused with null
// and ERROR_BAD_PATHNAME, without touching the loader.
HMODULE LoadLibraryAbsolute(const wchar_t* path, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryAbsolute(const wchar_t* path);

// True for a full local path with a drive root, a root directory, a file name and an extension.
// UNC and device paths ("\\server\share", "\\?\", "\\.\") and drive-relative paths ("C:x.dll") are not.
bool IsAbsoluteLibraryPath(const wchar_t* path);

} // namespace Tessel
