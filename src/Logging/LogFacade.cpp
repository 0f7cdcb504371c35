// Start-up values and the facade's entry points. Until a back end is chosen this copy has no logger:
// every level test answers false and every log call returns 1627 (ERROR_FUNCTION_FAILED).
#include "Logging/LogFacade.h"

#include <mutex>
#include <string>

namespace ETWLogging
{
namespace
{
struct StartupValues
{
    std::mutex lock;
    std::wstring product;
    bool hasProduct = false;
    std::wstring component = L"_no_group";
    std::wstring subComponent = L"_no_host";
    HMODULE module = nullptr;
    uint32_t mode = 0;
};

StartupValues& Startup()
{
    static StartupValues values;
    return values;
}
} // namespace

void InitLogging(const wchar_t* product, const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                 uint32_t mode)
{
    try
    {
        StartupValues& values = Startup();
        std::lock_guard<std::mutex> guard(values.lock);
        values.hasProduct = product != nullptr;
        values.product = product ? product : L"";
        values.component = component ? component : L"";
        values.subComponent = subComponent ? subComponent : L"";
        values.module = module;
        values.mode = mode;
    }
    catch (...)
    {
        // Start-up logging must never fail its caller.
    }
}

bool IsLogLevelEnabled(uint32_t /*level*/)
{
    return false;
}

uint32_t LogV(uint32_t /*level*/, const char* /*sourceFile*/, const char* /*function*/, int /*line*/,
              const wchar_t* /*format*/, va_list /*args*/)
{
    return ERROR_FUNCTION_FAILED;
}

uint32_t Log(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint32_t result = LogV(level, sourceFile, function, line, format, args);
    va_end(args);
    return result;
}

} // namespace ETWLogging
