// Wide printf-style formatting with the Windows rules: in wide formats "%s" and "%ls" are wide, "%hs" narrow.
#pragma once

#include <cstdarg>
#include <string>

namespace Tessel
{

// Formats into `out` (resized to exactly the formatted length) and returns it. A format the runtime
// cannot render throws std::length_error, as sizing the string with a negative length would.
std::wstring& FormatString(std::wstring& out, const wchar_t* format, ...);
std::wstring& FormatStringV(std::wstring& out, const wchar_t* format, va_list args);

// Convenience form returning a new string.
std::wstring FormatWide(const wchar_t* format, ...);

// Formats into a fixed buffer of `count` characters, cutting and terminating longer output.
// Returns the number of characters written (without the terminator).
size_t FormatToBuffer(wchar_t* buffer, size_t count, const wchar_t* format, va_list args);
// The same, telling whether the output had to be cut (output of exactly count - 1 characters is whole).
size_t FormatToBuffer(wchar_t* buffer, size_t count, const wchar_t* format, va_list args, bool& cut);

} // namespace Tessel
