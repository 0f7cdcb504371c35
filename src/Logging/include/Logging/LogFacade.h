// The logging facade every deliverable logs through: a level test, then one call with level, source
// file, qualified function, line and a wide printf-style format (Windows rules: "%s"/"%ls" wide, "%hs" narrow).
#pragma once

#include <windows.h>

#include <cstdint>

namespace ETWLogging
{

// Stores the start-up values of this module copy; the facade reads them once, when it is created.
void InitLogging(const wchar_t* product, const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                 uint32_t mode);

bool IsLogLevelEnabled(uint32_t level);

// Source file and function are narrow (as the compiler gives them); the function is trimmed to its
// qualified name. Returns a Windows error code; callers do not examine it. Never throws.
uint32_t LogV(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format,
              va_list args);
uint32_t Log(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format, ...);

} // namespace ETWLogging

// Log levels.
#define OV_LOG_NORMAL 1u
#define OV_LOG_WARNING 2u
#define OV_LOG_INFORMATION 3u
#define OV_LOG_ERROR 4u
#define OV_LOG_CRITICAL 5u

// Call-site convention: test the level, then log with the call site's file, function and line.
#define OV_LOG(level, format, ...)                                                                                  \
    do                                                                                                             \
    {                                                                                                              \
        if (::ETWLogging::IsLogLevelEnabled(level))                                                                \
        {                                                                                                          \
            ::ETWLogging::Log((level), __FILE__, __PRETTY_FUNCTION__, __LINE__, (format), ##__VA_ARGS__);          \
        }                                                                                                          \
    } while (0)

#define OV_LOG_TRACE(format, ...) OV_LOG(OV_LOG_NORMAL, format, ##__VA_ARGS__)
#define OV_LOG_FAIL(format, ...) OV_LOG(OV_LOG_ERROR, format, ##__VA_ARGS__)
