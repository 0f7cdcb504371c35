// How the core reports what failed without knowing who logs it: one sink, installed by the logging layer
// of the module, takes the core's lines; with no sink installed they go nowhere. The log levels and the
// OV_RETURN_IF_FAILED family of check-log-return helpers live here too, so that every layer spells them
// the same way.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>

// Log levels.
#define OV_LOG_NORMAL 1u
#define OV_LOG_WARNING 2u
#define OV_LOG_INFORMATION 3u
#define OV_LOG_ERROR 4u
#define OV_LOG_CRITICAL 5u

// The source file a line names: the call site's own, unless the file defines OV_LOG_SOURCE_FILE before this
// header to keep the name the suite's log readers have always known it by.
#ifndef OV_LOG_SOURCE_FILE
#define OV_LOG_SOURCE_FILE __FILE__
#endif

namespace Tessel
{

// What the logging layer hands the core: whether a level is written at all, and the writing of one line
// (narrow source file and compiler function text, wide printf-style format with the Windows rules).
struct FailureSink
{
    bool (*isLevelEnabled)(uint32_t level);
    uint32_t (*logV)(uint32_t level, const char* sourceFile, const char* function, int line,
                     const wchar_t* format, va_list args);
};

// Installs the sink of this module copy (null functions remove it). Safe from any thread.
void SetFailureSink(const FailureSink& sink) noexcept;

bool IsFailureReported(uint32_t level) noexcept;
// Writes one line through the sink; never throws.
void ReportFailure(uint32_t level, const char* sourceFile, const char* function, int line,
                   const wchar_t* format, ...) noexcept;

} // namespace Tessel

// Call-site convention of the core: test the level, then report with the call site's file, function, line.
#define OV_REPORT(level, format, ...)                                                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (::Tessel::IsFailureReported(level))                                                              \
        {                                                                                                    \
            ::Tessel::ReportFailure((level), OV_LOG_SOURCE_FILE, __PRETTY_FUNCTION__, __LINE__, (format),    \
                                    ##__VA_ARGS__);                                                          \
        }                                                                                                    \
    } while (0)

// Check, log, return: `message` is a wide string literal; the line reads "<message> (0x<code>)".
// OV_RETURN_IF_FAILED returns the failed HRESULT itself.
#define OV_RETURN_IF_FAILED(hr, message)                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        const HRESULT ovFailedHr_ = (hr);                                                                    \
        if (FAILED(ovFailedHr_))                                                                             \
        {                                                                                                    \
            OV_REPORT(OV_LOG_ERROR, message L" (0x%08X)", static_cast<unsigned>(ovFailedHr_));               \
            return ovFailedHr_;                                                                              \
        }                                                                                                    \
    } while (0)

// Returns `result` when `condition` is false, logging `message` with the thread's last error.
#define OV_RETURN_IF_FALSE_LOG_LAST_ERROR(condition, result, message)                                        \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            const DWORD ovLastError_ = ::GetLastError();                                                     \
            OV_REPORT(OV_LOG_ERROR, message L" (%lu)", static_cast<unsigned long>(ovLastError_));            \
            return (result);                                                                                 \
        }                                                                                                    \
    } while (0)

// A Win32 call that reports failure by returning FALSE: returns the last error as an HRESULT.
#define OV_RETURN_LAST_ERROR_IF_FALSE(condition, message)                                                    \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            const DWORD ovLastError_ = ::GetLastError();                                                     \
            OV_REPORT(OV_LOG_ERROR, message L" (%lu)", static_cast<unsigned long>(ovLastError_));            \
            return HRESULT_FROM_WIN32(ovLastError_ != 0 ? ovLastError_ : ERROR_GEN_FAILURE);                 \
        }                                                                                                    \
    } while (0)
