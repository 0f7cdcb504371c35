// Exception reports of the messaging client: one error, where it happened and why, sent to the common
// service as an "Exception" event. Best effort: nothing comes back to the caller.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>

namespace Messaging
{

// Where and what: the source file (component), the qualified function, the line, an eight-digit error id
// and a severity word.
struct ExceptionSite
{
    const wchar_t* component;
    const wchar_t* method;
    uint32_t line;
    const wchar_t* errorId;
    const wchar_t* severity;
};

namespace internal
{
// `lastError` is the thread's last error as it was when the caller entered the report.
void LogExceptionText(const ExceptionSite& site, DWORD lastError, const std::wstring& message);
void LogExceptionFormat(const ExceptionSite& site, DWORD lastError, const wchar_t* format, ...);
} // namespace internal

// A message without arguments is plain text, never a format.
inline void LogException(const wchar_t* component, const wchar_t* method, uint32_t line,
                         const wchar_t* errorId, const wchar_t* severity, const std::wstring& message)
{
    const DWORD lastError = ::GetLastError();
    internal::LogExceptionText({component, method, line, errorId, severity}, lastError, message);
}

// With arguments the message is a printf-style format (Windows rules), taken only from a literal so that
// outside text can never become a format.
template <size_t N, typename... Args, typename = std::enable_if_t<(sizeof...(Args) > 0)>>
void LogException(const wchar_t* component, const wchar_t* method, uint32_t line, const wchar_t* errorId,
                  const wchar_t* severity, const wchar_t (&format)[N], Args... args)
{
    const DWORD lastError = ::GetLastError();
    internal::LogExceptionFormat({component, method, line, errorId, severity}, lastError, format, args...);
}

} // namespace Messaging
