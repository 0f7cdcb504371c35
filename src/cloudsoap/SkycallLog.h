// Log lines of the cloud calls carry the source name "Skycall" and the function name the caller gives.
#pragma once

#include "Logging/LogFacade.h"

#define SKYCALL_LOG(level, function, format, ...)                                                            \
    do                                                                                                       \
    {                                                                                                        \
        if (::ETWLogging::IsLogLevelEnabled(level))                                                          \
        {                                                                                                    \
            ::ETWLogging::Log((level), "Skycall", (function), __LINE__, (format), ##__VA_ARGS__);            \
        }                                                                                                    \
    } while (0)
