// What every export of Beaconry.dll does around its work: no exception crosses the export (E_FAIL), and
// the caller's module must pass the trusted-module check.
#pragma once

#include "Logging/LogFacade.h"
#include "wrappers/ModuleException.h"

#include <windows.h>

#include <exception>

// Log lines of the exports name their source and the export itself, not the helper they are in.
#define OV_EXPORT_LOG(level, source, exportName, format, ...)                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (::ETWLogging::IsLogLevelEnabled(level))                                                          \
        {                                                                                                    \
            ::ETWLogging::Log((level), (source), (exportName), __LINE__, (format), ##__VA_ARGS__);           \
        }                                                                                                    \
    } while (0)

namespace Beaconry
{

// The library's own module, stored at process attach (defined by the library's entry point).
HMODULE Module();

// OvValidateAddress of the export's return address; a refusal is logged and returned unchanged.
DWORD CheckCaller(const char* exportName, void* returnAddress);

// The caller check, then the velocity test: the check's code, OVERROR_ALERT_VELOCITY_MODE (logged) while
// the UI host waits out its delayed start, else 0.
DWORD CheckCallerAndVelocity(const char* exportName, void* returnAddress);

// Logs a caught exception under the export's name (the SDK's own exceptions with a line of their own).
void LogException(const char* exportName, const std::exception* exception, bool moduleException = false);

// Runs `body` (returning the export's code); any exception becomes E_FAIL.
template <typename Body> DWORD Guarded(const char* exportName, Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const Kestro::ModuleException& e)
    {
        LogException(exportName, &e, true);
    }
    catch (const std::exception& e)
    {
        LogException(exportName, &e);
    }
    catch (...)
    {
        LogException(exportName, nullptr);
    }
    return static_cast<DWORD>(E_FAIL);
}

} // namespace Beaconry
