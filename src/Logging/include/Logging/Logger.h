// The core library's own diagnostics dispatcher: one registered handler receives every formatted line;
// the facade registers a handler that forwards into its logger, else lines go to the debugger output.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace Tessel
{

class ILoggingHandler
{
public:
    // Types: 0 (dropped by the default handler), 1 information, 2 error, anything else a third kind.
    virtual void Handle(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                        const wchar_t* message) = 0;
};

class CDefaultLoggingHandler : public ILoggingHandler
{
public:
    void Handle(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                const wchar_t* message) override;
};

class CLogger
{
public:
    static uint32_t Log(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                        const wchar_t* format, ...);
    static uint32_t RegisterHandler(ILoggingHandler* handler);
    static uint32_t UnregisterHandler(ILoggingHandler* handler);
    static std::wstring FormatSystemMessage(uint32_t errorCode);

    static ILoggingHandler* RegisteredHandler() { return s_handler.load(); }
    static ILoggingHandler* DefaultHandler() { return &s_defaultHandler; }

private:
    // Read by every logging thread while facade creation or module unload may change it.
    static std::atomic<ILoggingHandler*> s_handler;
    static CDefaultLoggingHandler s_defaultHandler;
};

} // namespace Tessel

namespace ETWLogging
{

// Forwards core-library lines into the facade's logger (types 0 and 1 at level 1, 2 at level 4, any
// other at level 2); unregisters itself when the module unloads.
class CTesselLogHandler : public Tessel::ILoggingHandler
{
public:
    void Handle(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                const wchar_t* message) override;
    virtual ~CTesselLogHandler();

    static uint32_t MapType(uint32_t type);
};

CTesselLogHandler* GetTesselLogHandler();

} // namespace ETWLogging
