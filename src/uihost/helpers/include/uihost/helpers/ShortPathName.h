// OvGetShortPathName: the bounded path copy that the display server's resource addresses and the command
// program's installer command line go through. Despite its name it never shortens a path.
#pragma once

#include <windows.h>

// Copies `path` with its terminator into `buffer` of `size` characters (the two may be the same memory) and
// returns the number of characters copied; 0, with nothing written, when the path does not fit, when
// `size` is 0 or when an argument is null.
DWORD OvGetShortPathName(const wchar_t* path, wchar_t* buffer, DWORD size);
