// Tessel::CLogger with its default and forwarding handlers, and the fixed-level operations shared by
// every logger.
#include "Logging/Logger.h"

#include "Logging/LogFacade.h"
#include "Logging/LoggingIf.h"
#include "core/FormatString.h"

#include <new>
#include <stdexcept>

namespace Tessel
{
namespace
{
// Sends diagnostic text to a single handler kept in the atomic s_handler. Log installs the
// debugger-output handler when that slot is empty, formats the text and passes it to the current
// handler; RegisterHandler and UnregisterHandler claim or clear the slot by compare-and-swap and
// report refusals through Log itself. CTesselLogHandler is another handler: it converts the type
// to a log level and writes through the facade. The CLoggingIf operations do not use the slot:
// they format into a fixed buffer and go straight to Write.
const wchar_t kInternalSource[] = L"Logging\\internal_logging";
const wchar_t kRegisterName[] = L"Tessel::CLogger::RegisterHandler";
const wchar_t kUnregisterName[] = L"Tessel::CLogger::UnregisterHandler";
constexpr uint32_t kHandlerConflict = 5023; // ERROR_INVALID_STATE

// Handles are printed by their low 32 bits.
unsigned int Low32(const void* pointer)
{
    return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(pointer));
}
} // namespace

// Null means that no handler is registered; the next Log call then installs s_defaultHandler. The
// slot holds a bare address and owns nothing, so a handler must outlive its registration.
std::atomic<ILoggingHandler*> CLogger::s_handler{nullptr};
CDefaultLoggingHandler CLogger::s_defaultHandler;

void CDefaultLoggingHandler::Handle(uint32_t type, const wchar_t* sourceFile, const wchar_t* function,
                                    int line, const wchar_t* message)
{
    if (type == 0)
    {
        return;
    }
    const wchar_t* format = type == 1   ? L"%s(%d): [INFO]: [%s]: %s\n"
                            : type == 2 ? L"%s(%d): [ERROR]: [%s]: %s\n"
                                        : L"%s(%d): [UNKNOWN]: [%s]: %s\n";
    try
    {
        // Null strings are replaced by empty ones because %s needs a valid pointer.
        const std::wstring text = FormatWide(format, sourceFile ? sourceFile : L"", line,
                                             function ? function : L"", message ? message : L"");
        OutputDebugStringW(text.c_str());
    }
    catch (...)
    {
        // The debugger output is best effort.
    }
}

uint32_t CLogger::Log(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                      const wchar_t* format, ...)
{
    ILoggingHandler* handler = s_handler.load();
    if (handler == nullptr)
    {
        // The argument is not null, so this cannot recurse through the null-handler report. If
        // another thread registers first, the call returns a conflict, but the reload below finds
        // that thread's handler and the line goes there.
        const uint32_t registered = RegisterHandler(&s_defaultHandler);
        handler = s_handler.load();
        if (handler == nullptr)
        {
            return registered;
        }
    }
    if (format == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, format);
    uint32_t result = ERROR_SUCCESS;
    try
    {
        std::wstring text;
        FormatStringV(text, format, args);
        handler->Handle(type, sourceFile, function, line, text.c_str());
    }
    catch (const std::bad_alloc&)
    {
        // A literal needs no formatting, so it can still be reported after an allocation failed.
        // Type 2 replaces the caller's type, and the result stays ERROR_SUCCESS.
        handler->Handle(2, sourceFile, function, line,
                        L"General memory-allocation failure in Tessel logger.");
    }
    catch (...)
    {
        result = ERROR_INVALID_PARAMETER;
    }
    va_end(args);
    return result;
}

uint32_t CLogger::RegisterHandler(ILoggingHandler* handler)
{
    if (handler == nullptr)
    {
        Log(2, kInternalSource, kRegisterName, 62, L"%s: Cannot Register (NULL) handler",
            FormatSystemMessage(ERROR_INVALID_PARAMETER).c_str());
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = s_handler.load();
    // A failed exchange reloads current, so the conditions are tested again on the new value and a
    // spurious failure of the weak form just loops. Example: with the default handler in place,
    // registering A succeeds; registering B after that leaves the loop and returns 5023.
    while (current == nullptr || current == handler || current == &s_defaultHandler)
    {
        if (s_handler.compare_exchange_weak(current, handler))
        {
            return ERROR_SUCCESS;
        }
    }
    Log(2, kInternalSource, kRegisterName, 72,
        L"%s: Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
        FormatSystemMessage(kHandlerConflict).c_str(), Low32(current), Low32(handler));
    return kHandlerConflict;
}

uint32_t CLogger::UnregisterHandler(ILoggingHandler* handler)
{
    if (handler == nullptr)
    {
        Log(2, kInternalSource, kUnregisterName, 97, L"%s: Cannot Unregister (NULL) handler",
            FormatSystemMessage(ERROR_INVALID_PARAMETER).c_str());
        return ERROR_INVALID_PARAMETER;
    }
    ILoggingHandler* current = handler;
    // The strong form is needed because there is no retry: a failure must mean a real mismatch. On
    // failure current receives the registered handler, or null, which selects the report below.
    if (s_handler.compare_exchange_strong(current, nullptr))
    {
        return ERROR_SUCCESS;
    }
    const std::wstring text = FormatSystemMessage(kHandlerConflict);
    if (current == nullptr)
    {
        // Nobody to tell: the requesting handler hears about its own mistake.
        s_handler.store(handler);
        Log(2, kInternalSource, kUnregisterName, 107,
            L"%s: Request to Unregister Logging handler 0x%08X, but none are registered", text.c_str(),
            Low32(handler));
        s_handler.store(nullptr);
        return kHandlerConflict;
    }
    const wchar_t* format =
        L"%s: Failed to Unregister Logging handler (requested handler 0x%08X != registered handler 0x%08X)";
    // Log reaches only the handler in the slot, so the slot is switched to tell both sides. With A
    // registered and B requested, A gets the first report, B gets the second, and A is put back.
    Log(2, kInternalSource, kUnregisterName, 115, format, text.c_str(), Low32(handler), Low32(current));
    s_handler.store(handler);
    Log(2, kInternalSource, kUnregisterName, 120, format, text.c_str(), Low32(handler), Low32(current));
    s_handler.store(current);
    return kHandlerConflict;
}

std::wstring CLogger::FormatSystemMessage(uint32_t errorCode)
{
    // Zeroed so that a failed lookup returns an empty string.
    wchar_t buffer[1024] = {};
    // FORMAT_MESSAGE_IGNORE_INSERTS leaves placeholders such as %1 as they are; no arguments are
    // passed to fill them.
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, errorCode, 0, buffer,
                   static_cast<DWORD>(sizeof(buffer) / sizeof(buffer[0])), nullptr);
    buffer[1023] = L'\0';
    return buffer;
}

} // namespace Tessel

namespace ETWLogging
{

// Levels count from 1, so 4 gives names[3], "Error"; 3 and 6 share a name. Any other level gives
// null, which makes CLogging::FormatLine return ERROR_INVALID_PARAMETER.
const wchar_t* LevelName(uint32_t level)
{
    static const wchar_t* const names[] = {L"Normal", L"Warning",  L"Information",
                                           L"Error",  L"Critical", L"Information"};
    return level >= 1 && level <= 6 ? names[level - 1] : nullptr;
}

// The results are LevelName levels: types 0 and 1 become "Normal", 2 becomes "Error" and the rest
// "Warning".
uint32_t CTesselLogHandler::MapType(uint32_t type)
{
    switch (type)
    {
    case 0:
    case 1:
        return 1;
    case 2:
        return 4;
    default:
        return 2;
    }
}

void CTesselLogHandler::Handle(uint32_t type, const wchar_t* sourceFile, const wchar_t* function, int line,
                               const wchar_t* message)
{
    CLogFacade* facade = internal::ExistingLogFacade();
    if (facade == nullptr)
    {
        return;
    }
    try
    {
        facade->WriteMessage(sourceFile, function, line, MapType(type), message);
    }
    catch (...)
    {
        // A diagnostics line never fails the code that reported it.
    }
}

// Unregisters the handler that the facade returns, not necessarily this object; null means there
// is nothing to unregister.
CTesselLogHandler::~CTesselLogHandler()
{
    CLogFacade* facade = internal::ExistingLogFacade();
    if (facade == nullptr)
    {
        return;
    }
    Tessel::ILoggingHandler* handler = facade->TakeRegisteredHandler();
    if (handler != nullptr)
    {
        Tessel::CLogger::UnregisterHandler(handler);
    }
}

CTesselLogHandler* GetTesselLogHandler()
{
    // Built on the first call, which C++ makes thread-safe, and destroyed by the runtime, so
    // callers must not delete the pointer.
    static CTesselLogHandler handler;
    return &handler;
}

// Tests neither the severity nor the enabled flag, unlike CLogging::Log.
uint32_t CLoggingIf::LogFixedLevel(uint32_t level, const wchar_t* sourceFile, const wchar_t* function,
                                   int line, const wchar_t* format, va_list args)
{
    if (format == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t buffer[kLogBufferChars];
    // Terminated beforehand, so formatting that stores nothing leaves an empty message, which
    // CLogging::Write does not append.
    buffer[0] = L'\0';
    Tessel::FormatToBuffer(buffer, kLogBufferChars, format, args);
    return Write(sourceFile, function, line, level, buffer);
}

// va_start has to run in the variadic function itself, so the wrappers open and close the list and
// share LogFixedLevel for the rest.
#define OV_FIXED_LEVEL(name, level)                                                                          \
    uint32_t CLoggingIf::name(const wchar_t* sourceFile, const wchar_t* function, int line,                  \
                              const wchar_t* format, ...)                                                    \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        const uint32_t result = LogFixedLevel(level, sourceFile, function, line, format, args);              \
        va_end(args);                                                                                        \
        return result;                                                                                       \
    }

// The numbers must agree with the order of LevelName's table, since they choose the label printed
// in the line.
OV_FIXED_LEVEL(LogNormal, 1)
OV_FIXED_LEVEL(LogError, 4)
OV_FIXED_LEVEL(LogWarning, 2)
OV_FIXED_LEVEL(LogCritical, 5)
OV_FIXED_LEVEL(LogInformation, 3)

#undef OV_FIXED_LEVEL

} // namespace ETWLogging
