// The logging facade every deliverable logs through: a level test, then one call with level, source
// file, qualified function, line and a wide printf-style format (Windows rules: "%s"/"%ls" wide, "%hs"
// narrow).
#pragma once

// The levels and OV_LOG_SOURCE_FILE are the core's, shared with its failure reports.
#include "core/FailureReport.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>

namespace Tessel
{
class ILoggingHandler;
}

namespace ETWLogging
{

class CLoggingIf;
class CDefaultLogBuilder;

// Stores the start-up values of this module copy (the strings are copied); the facade reads them once,
// when it is created. A null module stands for the module that holds this copy of the library.
void InitLogging(const wchar_t* product, const wchar_t* component, HMODULE module,
                 const wchar_t* subComponent, uint32_t mode);

// The module that holds this copy of the library (reference count unchanged).
HMODULE GetThisModuleHandle();

bool IsLogLevelEnabled(uint32_t level);

// Source file and function are narrow (as the compiler gives them); the function is trimmed to its
// qualified name. Returns a Windows error code; callers do not examine it. Never throws.
uint32_t LogV(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format,
              va_list args);
uint32_t Log(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format,
             ...);

class CLogFacade;
CLogFacade* GetLogFacade();

struct StartupValues
{
    std::optional<std::wstring> product;
    std::optional<std::wstring> component = std::wstring(L"_no_group");
    HMODULE module = nullptr;
    std::optional<std::wstring> subComponent = std::wstring(L"_no_host");
    uint32_t mode = 0;
};

// A copy of the values stored by InitLogging (the defaults before any call).
StartupValues GetStartupValues();

// One per module copy, created at the first level test or log call and never destroyed. Tests may build
// their own over a builder of their choice.
class CLogFacade
{
public:
    CLogFacade() = default;
    ~CLogFacade();
    CLogFacade(const CLogFacade&) = delete;
    CLogFacade& operator=(const CLogFacade&) = delete;

    // The module copy's facade; null when it could not be allocated (or while it is being created on
    // this very thread). An exception while creating leaves it uncreated, so the next call retries.
    static CLogFacade* Instance();

    // Builds the logger through `builder` (the module's default builder when null): BuildEx, then Build.
    // With `registerHandler` the forwarding handler of core-library lines is registered.
    void CreateLoggerFromBuilder(const wchar_t* product, const wchar_t* component, HMODULE module,
                                 const wchar_t* subComponent, uint32_t mode,
                                 CDefaultLogBuilder* builder = nullptr, bool registerHandler = true);

    bool IsLevelEnabled(uint32_t level);
    uint32_t Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                 const wchar_t* format, ...);
    // `Start`, then the logger's own formatting or FormatAndWrite.
    uint32_t LogV(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                  const wchar_t* format, va_list args);
    uint32_t FormatAndWrite(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                            const wchar_t* format, va_list args);
    uint32_t WriteMessage(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                          const wchar_t* message);

    CLoggingIf* Logger() const { return m_logger.load(); }
    // Hands over the handler this facade registered with Tessel::CLogger (null when none).
    Tessel::ILoggingHandler* TakeRegisteredHandler() { return m_registeredHandler.exchange(nullptr); }

private:
    uint32_t LogStarted(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                        const wchar_t* format, va_list args);

    std::atomic<CLoggingIf*> m_logger{nullptr};
    std::atomic<Tessel::ILoggingHandler*> m_registeredHandler{nullptr};
};

namespace internal
{
// The facade when it has been created, without creating it.
CLogFacade* ExistingLogFacade();
// "uint32_t Tessel::CLogger::RegisterHandler(Tessel::ILoggingHandler*)" ->
// "Tessel::CLogger::RegisterHandler".
std::wstring QualifiedFunctionName(const char* prettyFunction);
// Narrow compiler text (UTF-8) as a wide string; empty for null.
std::wstring WidenSourceText(const char* text);
} // namespace internal

} // namespace ETWLogging

// Call-site convention: test the level, then log with the call site's file, function and line.
#define OV_LOG(level, format, ...)                                                                           \
    do                                                                                                       \
    {                                                                                                        \
        if (::ETWLogging::IsLogLevelEnabled(level))                                                          \
        {                                                                                                    \
            ::ETWLogging::Log((level), OV_LOG_SOURCE_FILE, __PRETTY_FUNCTION__, __LINE__, (format), ##__VA_ARGS__); \
        }                                                                                                    \
    } while (0)

#define OV_LOG_TRACE(format, ...) OV_LOG(OV_LOG_NORMAL, format, ##__VA_ARGS__)
#define OV_LOG_FAIL(format, ...) OV_LOG(OV_LOG_ERROR, format, ##__VA_ARGS__)
