// The core library's one wide formatter. libstdc++ forces the MinGW ANSI stdio, whose wide "%s" is
// narrow; the system's formats follow the Windows rules, so everything goes through msvcrt's functions.
#include "core/FormatString.h"

#include <windows.h>

#include <stdexcept>

extern "C"
{
    // msvcrt's own entry points, bound by name so the MinGW stdio replacement never takes their place.
    __declspec(dllimport) int __cdecl _vsnwprintf(wchar_t*, size_t, const wchar_t*, va_list);
    __declspec(dllimport) int __cdecl _vscwprintf(const wchar_t*, va_list);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"

namespace Tessel
{

std::wstring& FormatStringV(std::wstring& out, const wchar_t* format, va_list args)
{
    if (format == nullptr)
    {
        throw std::invalid_argument("FormatString: null format");
    }
    va_list counting;
    va_copy(counting, args);
    const int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length < 0)
    {
        throw std::length_error("FormatString: format cannot be rendered");
    }
    out.assign(static_cast<size_t>(length), L'\0');
    if (length > 0)
    {
        // The string's buffer always has room for the terminator behind size().
        _vsnwprintf(&out[0], static_cast<size_t>(length) + 1, format, args);
    }
    return out;
}

namespace
{
// va_end must run on the exception path too.
struct VaListGuard
{
    va_list& args;
    ~VaListGuard() { va_end(args); }
};
} // namespace

std::wstring& FormatString(std::wstring& out, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const VaListGuard guard{args};
    return FormatStringV(out, format, args);
}

std::wstring FormatWide(const wchar_t* format, ...)
{
    std::wstring out;
    va_list args;
    va_start(args, format);
    const VaListGuard guard{args};
    FormatStringV(out, format, args);
    return out;
}

size_t FormatToBuffer(wchar_t* buffer, size_t count, const wchar_t* format, va_list args)
{
    bool cut = false;
    return FormatToBuffer(buffer, count, format, args, cut);
}

size_t FormatToBuffer(wchar_t* buffer, size_t count, const wchar_t* format, va_list args, bool& cut)
{
    cut = false;
    if (buffer == nullptr || count == 0)
    {
        return 0;
    }
    if (format == nullptr)
    {
        buffer[0] = L'\0';
        return 0;
    }
    const int written = _vsnwprintf(buffer, count - 1, format, args);
    if (written < 0 || static_cast<size_t>(written) >= count - 1)
    {
        cut = written < 0;
        // msvcrt returns -1 and leaves the text unterminated when it had to cut.
        buffer[count - 1] = L'\0';
        return count - 1;
    }
    buffer[written] = L'\0';
    return static_cast<size_t>(written);
}

} // namespace Tessel

#pragma GCC diagnostic pop
