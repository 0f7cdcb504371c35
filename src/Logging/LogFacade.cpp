// Start-up values, the facade of this module copy and the entry points call sites use. Nothing here
// throws into a caller: logging runs in bus callbacks, DllMain and exports.
#include "Logging/LogFacade.h"

#include "Logging/Logger.h"
#include "Logging/LoggingIf.h"
#include "core/FormatString.h"

#include <memory>
#include <mutex>
#include <new>

namespace ETWLogging
{
namespace
{
// Keeps the module's start-up values, builds one facade from them on first use and sends log calls
// through it to the logger. InitLogging must run before the first call that needs the facade,
// because the values are read once, at creation. The free functions turn narrow source names into
// wide ones and convert exceptions into return values; the facade then starts the logger and
// passes the message on, formatting it first if the logger lacks the extended interface. The
// facade pointer and its created flag are shared by all threads.
std::mutex g_startupLock;
// The function-local static is built on first use, so a call made during static initialization
// still finds it. Hold g_startupLock for as long as the returned reference is used.
StartupValues& Startup()
{
    static StartupValues values;
    return values;
}

// Keeps null apart from an empty string, because the logger factories accept a missing name but
// refuse an empty one.
std::optional<std::wstring> CopyName(const wchar_t* text)
{
    if (text == nullptr)
    {
        return std::nullopt;
    }
    return std::wstring(text);
}

// The pointer belongs to the optional and is good only while that object lives unchanged.
const wchar_t* NameOrNull(const std::optional<std::wstring>& name)
{
    return name ? name->c_str() : nullptr;
}

// Messages longer than this are cut to kPlainCut characters on their way to a plain logger.
constexpr size_t kPlainLimit = 4160;
constexpr size_t kPlainCut = 2080;

// Facade creation state: the once-flag is set only when creation finished without an exception.
std::mutex g_facadeLock;
// True together with a null g_facade means the allocation failed; later calls then return null
// without trying again. After an exception it stays false and the next call starts over.
std::atomic<bool> g_facadeCreated{false};
std::atomic<CLogFacade*> g_facade{nullptr};
// Set while this thread builds the facade, so that logging from inside the builders finds no facade
// instead of waiting for itself.
thread_local bool t_creatingFacade = false;
} // namespace

HMODULE GetThisModuleHandle()
{
    HMODULE module = nullptr;
    // The function's own address identifies the module, which also works inside a DLL. The
    // reference count is left alone, so the handle needs no FreeLibrary and does not keep the
    // module loaded.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetThisModuleHandle), &module))
    {
        return nullptr;
    }
    return module;
}

void InitLogging(const wchar_t* product, const wchar_t* component, HMODULE module,
                 const wchar_t* subComponent, uint32_t mode)
{
    try
    {
        StartupValues values;
        values.product = CopyName(product);
        values.component = CopyName(component);
        values.module = module != nullptr ? module : GetThisModuleHandle();
        values.subComponent = CopyName(subComponent);
        values.mode = mode;
        // All copying is done before the lock is taken, so a failed allocation cannot leave a mix
        // of old and new values.
        std::lock_guard<std::mutex> guard(g_startupLock);
        Startup() = std::move(values);
    }
    catch (...)
    {
        // Out of memory while copying names: the previous values stay.
    }
}

StartupValues GetStartupValues()
{
    std::lock_guard<std::mutex> guard(g_startupLock);
    StartupValues values = Startup();
    // The module is still null when InitLogging was never called.
    if (values.module == nullptr)
    {
        values.module = GetThisModuleHandle();
    }
    return values;
}

CLogFacade* CLogFacade::Instance()
{
    if (g_facadeCreated.load(std::memory_order_acquire))
    {
        return g_facade.load(std::memory_order_acquire);
    }
    // This must come before the lock: std::mutex is not recursive, and a log call made by the
    // builders on this thread would lock it a second time.
    if (t_creatingFacade)
    {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(g_facadeLock);
    // Another thread may have finished the facade while this one waited for the lock.
    if (g_facadeCreated.load(std::memory_order_acquire))
    {
        return g_facade.load(std::memory_order_acquire);
    }
    struct CreatingMark
    {
        CreatingMark() { t_creatingFacade = true; }
        // Running in a destructor, this clears the mark on an exception too; otherwise the thread
        // would get null until another thread created the facade.
        ~CreatingMark() { t_creatingFacade = false; }
    } mark;
    const StartupValues values = GetStartupValues();
    std::unique_ptr<CLogFacade> made(new (std::nothrow) CLogFacade());
    if (made)
    {
        // A failure to build a logger is not reported here: the facade is published without one,
        // and its log methods then return ERROR_FUNCTION_FAILED.
        made->CreateLoggerFromBuilder(NameOrNull(values.product), NameOrNull(values.component), values.module,
                                      NameOrNull(values.subComponent), values.mode);
    }
    // Published only once made: an exception above frees it on the way out.
    CLogFacade* facade = made.release();
    // The pointer is stored before the flag, so a reader that sees the flag set also sees the
    // finished facade.
    g_facade.store(facade, std::memory_order_release);
    g_facadeCreated.store(true, std::memory_order_release);
    return facade;
}

CLogFacade::~CLogFacade()
{
    // The handler is unregistered before the logger is released, so the core lets go of it while
    // the logger still exists.
    Tessel::ILoggingHandler* handler = m_registeredHandler.exchange(nullptr);
    if (handler != nullptr)
    {
        Tessel::CLogger::UnregisterHandler(handler);
    }
    CLoggingIf* logger = m_logger.exchange(nullptr);
    if (logger != nullptr)
    {
        logger->Release();
    }
}

void CLogFacade::CreateLoggerFromBuilder(const wchar_t* product, const wchar_t* component, HMODULE module,
                                         const wchar_t* subComponent, uint32_t mode,
                                         CDefaultLogBuilder* builder, bool registerHandler)
{
    if (builder == nullptr)
    {
        builder = CDefaultLogBuilder::Instance();
    }
    CLoggingIf* logger = nullptr;
    // On success the builder hands over one reference, which m_logger keeps until it is replaced
    // or the facade is destroyed.
    bool built = static_cast<CLogBuilderIf_ex*>(builder)->BuildEx(product, component, module, subComponent,
                                                                  mode, &logger, nullptr);
    if (!built)
    {
        // The factories refuse a pointer that is not null, so it is cleared before the second try,
        // which goes without the product name.
        logger = nullptr;
        built = static_cast<CLogBuilderIf*>(builder)->Build(component, module, subComponent, mode, &logger,
                                                            nullptr);
    }
    // On failure the previous logger and handler stay in place.
    if (!built || logger == nullptr)
    {
        return;
    }
    CLoggingIf* previous = m_logger.exchange(logger);
    if (previous != nullptr)
    {
        previous->Release();
    }
    if (!registerHandler)
    {
        return;
    }
    CTesselLogHandler* handler = GetTesselLogHandler();
    if (Tessel::CLogger::RegisterHandler(handler) == ERROR_SUCCESS)
    {
        Tessel::ILoggingHandler* old = m_registeredHandler.exchange(handler);
        // Registering the same handler again returns it as the old one; unregistering it then
        // would undo the registration just made.
        if (old != nullptr && old != handler)
        {
            Tessel::CLogger::UnregisterHandler(old);
        }
    }
}

bool CLogFacade::IsLevelEnabled(uint32_t level)
{
    CLoggingIf* logger = m_logger.load();
    return logger != nullptr && logger->IsLevelEnabled(level);
}

uint32_t CLogFacade::Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                         const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    uint32_t result = ERROR_SUCCESS;
    try
    {
        result = LogV(level, sourceFile, function, line, format, args);
    }
    catch (...)
    {
        // The rethrow exists so that va_end runs on this path as well.
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

uint32_t CLogFacade::LogV(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                          const wchar_t* format, va_list args)
{
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr)
    {
        return ERROR_FUNCTION_FAILED;
    }
    // Start is called before every message, and its error code goes back to the caller in place of
    // a write.
    const uint32_t started = logger->Start();
    if (started != ERROR_SUCCESS)
    {
        return started;
    }
    return LogStarted(level, sourceFile, function, line, format, args);
}

uint32_t CLogFacade::LogStarted(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                                const wchar_t* format, va_list args)
{
    CLoggingIf* logger = m_logger.load();
    // Expects LogV to have started the logger. The cast of a null logger gives null, which
    // FormatAndWrite turns into an error.
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(logger))
    {
        if (extended->IsLevelEnabled(level))
        {
            extended->LogV(level, sourceFile, function, line, format, args);
        }
        // A level that is switched off counts as success, and the result of the logger's own LogV
        // is not passed on.
        return ERROR_SUCCESS;
    }
    return FormatAndWrite(level, sourceFile, function, line, format, args);
}

uint32_t CLogFacade::FormatAndWrite(uint32_t level, const wchar_t* sourceFile, const wchar_t* function,
                                    int line, const wchar_t* format, va_list args)
{
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr)
    {
        return ERROR_FUNCTION_FAILED;
    }
    const uint32_t started = logger->Start();
    if (started != ERROR_SUCCESS)
    {
        return started;
    }
    std::wstring message;
    Tessel::FormatStringV(message, format, args);
    // A message of 4160 characters goes through whole; one of 4161 is cut to 2080.
    if (message.size() > kPlainLimit)
    {
        message.resize(kPlainCut);
    }
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(logger))
    {
        // Write_ex takes the level first, whereas Write takes it after the line number.
        return extended->Write_ex(level, sourceFile, function, line, message.c_str());
    }
    return logger->Write(sourceFile, function, line, level, message.c_str());
}

// Takes finished text: percent signs are not interpreted and the length limit of FormatAndWrite
// does not apply.
uint32_t CLogFacade::WriteMessage(const wchar_t* sourceFile, const wchar_t* function, int line,
                                  uint32_t level, const wchar_t* message)
{
    CLoggingIf* logger = m_logger.load();
    if (logger == nullptr)
    {
        return ERROR_FUNCTION_FAILED;
    }
    const uint32_t started = logger->Start();
    if (started != ERROR_SUCCESS)
    {
        return started;
    }
    if (auto* extended = dynamic_cast<CLoggingIf_ex*>(logger))
    {
        return extended->Write_ex(level, sourceFile, function, line, message);
    }
    return logger->Write(sourceFile, function, line, level, message);
}

namespace
{
// The core's own failures are written by this module's facade, from the first line of the module on.
const bool g_coreFailuresLogged = []
{
    // Both functions catch exceptions, and a core failure raised on the thread that is building
    // the facade finds none and is dropped instead of waiting on the lock.
    Tessel::SetFailureSink({&IsLogLevelEnabled, &LogV});
    return true;
}();
} // namespace

CLogFacade* GetLogFacade()
{
    return CLogFacade::Instance();
}

bool IsLogLevelEnabled(uint32_t level)
{
    try
    {
        CLogFacade* facade = CLogFacade::Instance();
        return facade != nullptr && facade->IsLevelEnabled(level);
    }
    catch (...)
    {
        return false;
    }
}

uint32_t LogV(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format,
              va_list args)
{
    try
    {
        CLogFacade* facade = CLogFacade::Instance();
        if (facade == nullptr)
        {
            // Having no facade, as during its creation on this thread, is reported as success and
            // the message is dropped. A facade without a logger returns ERROR_FUNCTION_FAILED
            // instead.
            return ERROR_SUCCESS;
        }
        const std::wstring file = internal::WidenSourceText(sourceFile);
        const std::wstring name = internal::QualifiedFunctionName(function);
        return facade->LogV(level, file.c_str(), name.c_str(), line, format, args);
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
    catch (...)
    {
        return kErrorUnhandledException;
    }
}

uint32_t Log(uint32_t level, const char* sourceFile, const char* function, int line, const wchar_t* format,
             ...)
{
    va_list args;
    va_start(args, format);
    // LogV lets no exception out, so va_end is reached without the try block that CLogFacade::Log
    // needs.
    const uint32_t result = LogV(level, sourceFile, function, line, format, args);
    va_end(args);
    return result;
}

namespace internal
{

// Unlike Instance, this never creates the facade or waits for the lock, so it returns null until
// creation has finished.
CLogFacade* ExistingLogFacade()
{
    return g_facadeCreated.load(std::memory_order_acquire) ? g_facade.load(std::memory_order_acquire)
                                                           : nullptr;
}

std::wstring WidenSourceText(const char* text)
{
    std::wstring wide;
    if (text == nullptr || *text == '\0')
    {
        return wide;
    }
    // The length includes the terminator because -1 is passed: "a/b.cpp" gives 8, and the string
    // is shrunk to 7 after the conversion.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (length <= 1)
    {
        // Not UTF-8: take the bytes as they are.
        for (const char* p = text; *p != '\0'; ++p)
        {
            // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of
            // sign-extending it.
            wide.push_back(static_cast<unsigned char>(*p));
        }
    }
    else
    {
        wide.resize(static_cast<size_t>(length));
        MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], length);
        wide.resize(static_cast<size_t>(length) - 1);
    }
    // The compiler spells paths with forward slashes; the loggers look for the file name after "\".
    for (wchar_t& c : wide)
    {
        if (c == L'/')
        {
            c = L'\\';
        }
    }
    return wide;
}

// Cuts the return type and the parameters off a full signature: "void ns::Foo<int>::Bar(int)"
// becomes "ns::Foo<int>::Bar". One scan finds the opening parenthesis, a second walks back from it
// to the start of the name.
std::wstring QualifiedFunctionName(const char* prettyFunction)
{
    const std::wstring text = WidenSourceText(prettyFunction);
    // Find the parenthesis that opens the parameter list: the first "(" outside template arguments that
    // does not belong to an operator's name.
    size_t open = std::wstring::npos;
    int angles = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const wchar_t c = text[i];
        // The character before must be a colon, a blank or nothing, so a name like my_operator is
        // not taken for the keyword.
        if (text.compare(i, 8, L"operator") == 0 && (i == 0 || text[i - 1] == L':' || text[i - 1] == L' '))
        {
            // Skip the operator's symbol, "()" included, so its characters are not read as brackets.
            size_t j = i + 8;
            while (j < text.size() && text[j] == L' ')
            {
                ++j;
            }
            if (text.compare(j, 2, L"()") == 0)
            {
                // For "bool A::operator()(int)" this steps over the first pair, so the scan stops
                // at the second "(" and the result is "A::operator()".
                j += 2;
            }
            else
            {
                // Without this, the "<" in "A::operator<(int)" would count as an open template
                // bracket and the parameter list would be missed.
                while (j < text.size() && text[j] != L'(' && !iswalnum(text[j]) && text[j] != L' ')
                {
                    ++j;
                }
            }
            // The loop's own increment then lands on j, the first character after the symbol.
            i = j - 1;
            continue;
        }
        if (c == L'<')
        {
            ++angles;
        }
        else if (c == L'>' && angles > 0)
        {
            --angles;
        }
        else if (c == L'(' && angles == 0)
        {
            open = i;
            break;
        }
    }
    if (open == std::wstring::npos)
    {
        // Text without a parameter list, such as a plain function name, comes back whole.
        return text;
    }
    // The name starts after the last blank outside template arguments before the parenthesis.
    size_t start = 0;
    angles = 0;
    // Counts down from open - 1 to 0 without wrapping the unsigned index. If no separator is
    // found, as in "A::A()", start stays 0 and the name is "A::A".
    for (size_t i = open; i-- > 0;)
    {
        const wchar_t c = text[i];
        if (c == L'>')
        {
            ++angles;
        }
        else if (c == L'<' && angles > 0)
        {
            --angles;
        }
        else if ((c == L' ' || c == L'*' || c == L'&') && angles == 0)
        {
            start = i + 1;
            break;
        }
    }
    return text.substr(start, open - start);
}

} // namespace internal

} // namespace ETWLogging
