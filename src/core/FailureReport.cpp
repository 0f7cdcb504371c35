// The core's failure sink: two function pointers the logging layer installs, read without a lock.
#include "core/FailureReport.h"

#include <atomic>

namespace Tessel
{
namespace
{
// Each pointer is read and written whole; a line racing an install may still go to the previous sink,
// which is the module's own logger in every case.
std::atomic<bool (*)(uint32_t)> g_isLevelEnabled{nullptr};
// Kept as a plain function pointer: va_list's attributes do not survive as a template argument.
using AnyFunction = void (*)();
std::atomic<AnyFunction> g_logV{nullptr};

decltype(FailureSink::logV) LogVFunction()
{
    return reinterpret_cast<decltype(FailureSink::logV)>(g_logV.load());
}
} // namespace

void SetFailureSink(const FailureSink& sink) noexcept
{
    g_logV.store(reinterpret_cast<AnyFunction>(sink.logV));
    g_isLevelEnabled.store(sink.isLevelEnabled);
}

bool IsFailureReported(uint32_t level) noexcept
{
    const auto isLevelEnabled = g_isLevelEnabled.load();
    return isLevelEnabled != nullptr && LogVFunction() != nullptr && isLevelEnabled(level);
}

void ReportFailure(uint32_t level, const char* sourceFile, const char* function, int line,
                   const wchar_t* format, ...) noexcept
{
    const auto logV = LogVFunction();
    if (logV == nullptr)
    {
        return;
    }
    va_list args;
    va_start(args, format);
    logV(level, sourceFile, function, line, format, args);
    va_end(args);
}

} // namespace Tessel
