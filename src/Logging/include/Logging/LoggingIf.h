// The logger interfaces every back end implements, the configuration listener interface and the builders
// that choose a back end for the facade.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Tessel
{
class CRegKey;
}

namespace ETWLogging
{

// ERROR_UNHANDLED_EXCEPTION: what a caught exception becomes at the logging boundary.
constexpr uint32_t kErrorUnhandledException = 574;

// Characters of the buffer the fixed-level operations and the loggers' own `Log` format into.
constexpr size_t kLogBufferChars = 4160;

// Name printed by the text logger for a level (1 to 6); null outside that range.
const wchar_t* LevelName(uint32_t level);

class CLoggingIf
{
public:
    virtual ~CLoggingIf() = default;
    virtual uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                                uintptr_t reserved) = 0;
    // Called before every write; 0 lets the write go on.
    virtual uint32_t Start() = 0;
    virtual std::wstring& GetLogName(std::wstring& out) = 0;
    virtual std::wstring& GetComponentName(std::wstring& out) = 0;
    virtual uint32_t Close() = 0;
    virtual uint32_t SetEnabled(uint32_t flag) = 0;
    virtual uint32_t IsEnabled() = 0;
    virtual void Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                     const wchar_t* format, ...) = 0;
    virtual uint32_t Write(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                           const wchar_t* message) = 0;
    virtual bool IsLevelEnabled(uint32_t level) = 0;
    virtual void SetMaxEntries(uint32_t count) = 0;
    virtual uint32_t GetMaxEntries() = 0;
    virtual void SetMaxSize(uint32_t bytes) = 0;
    virtual uint32_t GetMaxSize() = 0;
    virtual void SetSeverity(uint32_t level) = 0;
    virtual uint32_t GetSeverity() = 0;
    virtual long AddRef() = 0;
    virtual long Release() = 0;
    virtual uint32_t LogNormal(const wchar_t* sourceFile, const wchar_t* function, int line,
                               const wchar_t* format, ...);
    virtual uint32_t LogError(const wchar_t* sourceFile, const wchar_t* function, int line,
                              const wchar_t* format, ...);
    virtual uint32_t LogWarning(const wchar_t* sourceFile, const wchar_t* function, int line,
                                const wchar_t* format, ...);
    virtual uint32_t LogCritical(const wchar_t* sourceFile, const wchar_t* function, int line,
                                 const wchar_t* format, ...);
    virtual uint32_t LogInformation(const wchar_t* sourceFile, const wchar_t* function, int line,
                                    const wchar_t* format, ...);

protected:
    // The shared implementation of the fixed-level operations: format into 4,160 characters (longer
    // output is cut) and hand the text to `Write`.
    uint32_t LogFixedLevel(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                           const wchar_t* format, va_list args);
};

class LoggingConfigListenerIf
{
public:
    virtual void OnConfigurationChange(uint32_t enabled, uint32_t level, uint32_t flags) = 0;
    virtual ~LoggingConfigListenerIf() = default;
};

// Loggers that take a product name and a configuration listener and format their messages themselves.
class CLoggingIf_ex : public CLoggingIf
{
public:
    virtual uint32_t InitializeEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                                  const wchar_t* subComponent, LoggingConfigListenerIf* listener) = 0;
    virtual uint32_t Write_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                              const wchar_t* message) = 0;
    virtual uint32_t LogV(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                          const wchar_t* format, va_list args) = 0;
    virtual uint32_t Log_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                            const wchar_t* format, ...) = 0;
    virtual bool IsOwnLoggerHandle(uint64_t sessionHandle) = 0;
    virtual uint32_t ControlCallback(uint32_t requestCode, void* buffer) = 0;
    virtual void SetEventGuid() = 0;
    virtual std::wstring& GetModuleName(std::wstring& out, HMODULE module, bool stripExtension) = 0;
    virtual void BuildLogName() = 0;
    virtual uint32_t UnregisterProvider() = 0;
    virtual uint32_t Stop() = 0;
    virtual uint32_t MapLevel(uint32_t level) = 0;
    virtual void FillRecord(const wchar_t* sourceFile, const wchar_t* function, int line, void* record) = 0;
};

class CLogBuilderIf
{
public:
    virtual bool Build(const wchar_t* component, HMODULE module, const wchar_t* subComponent, uint32_t mode,
                       CLoggingIf** logger, Tessel::CRegKey* key = nullptr) = 0;
};

class CLogBuilderIf_ex
{
public:
    virtual bool BuildEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                         const wchar_t* subComponent, uint32_t mode, CLoggingIf** logger,
                         Tessel::CRegKey* key = nullptr) = 0;
};

// The one builder of a module copy: mode 1, or the protected "Logging Mechanism" value 1, choose the
// text-file logger; anything else the trace-event logger.
class CDefaultLogBuilder : public CLogBuilderIf_ex, public CLogBuilderIf
{
public:
    bool Build(const wchar_t* component, HMODULE module, const wchar_t* subComponent, uint32_t mode,
               CLoggingIf** logger, Tessel::CRegKey* key = nullptr) override;
    bool BuildEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                 const wchar_t* subComponent, uint32_t mode, CLoggingIf** logger,
                 Tessel::CRegKey* key = nullptr) override;

    static CDefaultLogBuilder* Instance();
};

// The factories: refuse an occupied out pointer and given-but-empty names; on success the logger is
// initialised, handed out and holds one reference.
bool CreateETWLogger(const wchar_t* product, const wchar_t* component, HMODULE module,
                     const wchar_t* subComponent, CLoggingIf** logger);
bool CreateFileLogger(const wchar_t* product, const wchar_t* component, HMODULE module,
                      const wchar_t* subComponent, CLoggingIf** logger);

} // namespace ETWLogging
