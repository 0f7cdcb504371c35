// The trace-event logger: provider registration, the control callback that follows the listening
// session, and the layout of each event (80-byte header, binary record, UTF-8 message).
#include "Logging/ETWLogging.h"

#include "core/FileUtils.h"
#include "core/FormatString.h"
#include "core/RegKey.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace ETWLogging
{

// Sends log messages as trace events to the session that listens to the provider. InitializeEx
// loads the properties and sets up a listener, then Start registers the provider. Windows calls
// the control callback when a session enables or disables it; the callback keeps the session
// handle and lets the listener set the enabled flag and the severity threshold. Each write tests
// those two, formats the text, packs a binary record and passes both to TraceEvent. Callback and
// writers may run on different threads, so they share this state through atomic loads and stores.
const GUID kDefaultProviderGuid = {
    0xE16CA450, 0x55CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};
const GUID kEventClassGuid = {0xCD1DAAD0, 0x54CC, 0x11E0, {0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

namespace
{
constexpr uint32_t kAlreadyInitialized = 20001;
// GetTraceLoggerHandle reports failure with this value, whereas a zero in m_session means that no
// session is followed.
constexpr TRACEHANDLE kInvalidTraceHandle = static_cast<TRACEHANDLE>(-1);

// Passes each call straight to Windows. The logger goes through TraceApi, so another
// implementation can be given to its constructor.
class AdvapiTraceApi : public TraceApi
{
public:
    ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG guidCount,
                             TRACE_GUID_REGISTRATION* registrations, const wchar_t* mofImagePath,
                             const wchar_t* mofResourceName, TRACEHANDLE* registrationHandle) override
    {
        return ::RegisterTraceGuidsW(callback, context, controlGuid, guidCount, registrations, mofImagePath,
                                     mofResourceName, registrationHandle);
    }
    ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) override
    {
        return ::UnregisterTraceGuids(registrationHandle);
    }
    ULONG TraceEvent(TRACEHANDLE sessionHandle, EVENT_TRACE_HEADER* header) override
    {
        return ::TraceEvent(sessionHandle, header);
    }
    TRACEHANDLE GetTraceLoggerHandle(void* buffer) override { return ::GetTraceLoggerHandle(buffer); }
    UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle) override
    {
        return ::GetTraceEnableLevel(sessionHandle);
    }
    ULONG GetTraceEnableFlags(TRACEHANDLE sessionHandle) override
    {
        return ::GetTraceEnableFlags(sessionHandle);
    }
};

// The path of the module that holds this copy of the library, its folder and its file version.
struct ModuleInfo
{
    // Ends with a backslash; empty when the module or its folder cannot be found.
    std::wstring folder;
    std::wstring version;
};

// Reads the FileVersion text for the first language listed in the version resource. Each failed
// step gives an empty string.
std::wstring FileVersionOf(const std::wstring& path)
{
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0)
    {
        return std::wstring();
    }
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()))
    {
        return std::wstring();
    }
    struct Translation
    {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    // The pointers returned by VerQueryValueW point into data, so the text has to be copied out
    // before data goes away.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                        &length) ||
        translations == nullptr || length < sizeof(Translation))
    {
        return std::wstring();
    }
    wchar_t subBlock[128];
    // Language 0x0409 with code page 0x04B0 gives \StringFileInfo\040904b0\FileVersion.
    swprintf_s(subBlock, 128, L"\\StringFileInfo\\%04x%04x\\FileVersion", translations[0].language,
               translations[0].codePage);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(data.data(), subBlock, reinterpret_cast<void**>(&text), &length) || text == nullptr)
    {
        return std::wstring();
    }
    std::wstring version(text);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (swscanf(version.c_str(), L"%u,%u,%u,%u", &a, &b, &c, &d) == 4)
    {
        version = Tessel::FormatWide(L"%u.%u.%u.%u", a, b, c, d);
    }
    return version;
}

const ModuleInfo& GetModuleInfo()
{
    static ModuleInfo info;
    static std::once_flag once;
    // The lookup runs once for all threads. If it throws, the flag stays unset and the next caller
    // tries again.
    std::call_once(
        once,
        []
        {
            // The address of this variable lies inside the module that contains this code, and the
            // allocation base of its memory region is that module's handle. This also works in a
            // DLL, where a null handle would mean the program.
            static const int anchor = 0;
            MEMORY_BASIC_INFORMATION memory{};
            if (VirtualQuery(&anchor, &memory, sizeof(memory)) == 0 || memory.AllocationBase == nullptr)
            {
                return;
            }
            const std::wstring path = Tessel::GetModuleFileName(static_cast<HMODULE>(memory.AllocationBase));
            const size_t slash = path.find_last_of(L'\\');
            if (slash != std::wstring::npos)
            {
                info.folder = path.substr(0, slash + 1);
            }
            info.version = FileVersionOf(path);
        });
    return info;
}

// Leaves the section on each way out of the scope, including early returns. It keeps a reference,
// so the lock must outlive the guard.
struct LockGuard
{
    explicit LockGuard(CRITICAL_SECTION& lock) : m_lock(lock) { EnterCriticalSection(&m_lock); }
    ~LockGuard() { LeaveCriticalSection(&m_lock); }
    CRITICAL_SECTION& m_lock;
};
} // namespace

TraceApi* DefaultTraceApi()
{
    // Lives until the process ends; callers must not delete the pointer.
    static AdvapiTraceApi api;
    return &api;
}

// ---- CEventBuffer ----

CEventBuffer::~CEventBuffer()
{
    delete[] m_heap;
}

// Makes room for at least the needed bytes. On failure the old block, its contents and the
// capacity stay as they were.
bool CEventBuffer::Grow(size_t needed)
{
    if (needed <= m_capacity)
    {
        return true;
    }
    // Growing by half limits the copying when many small fields are appended: from 1000 bytes, a
    // need of 1100 gives 1500 and a need of 2000 gives 2000.
    const size_t capacity = std::max(needed, m_capacity * 3 / 2);
    unsigned char* block = new (std::nothrow) unsigned char[capacity]();
    if (block == nullptr)
    {
        return false;
    }
    // Data() may point into the old heap block, so the copy comes before the delete.
    std::memcpy(block, Data(), m_length);
    delete[] m_heap;
    m_heap = block;
    m_capacity = capacity;
    return true;
}

bool CEventBuffer::Append(const void* data, size_t bytes)
{
    if (!Grow(m_position + bytes))
    {
        return false;
    }
    // The capacity only rises, so this equality ends with the first move to the heap.
    unsigned char* base = m_capacity == kInsideBytes ? m_inside : m_heap;
    // AppendCounted passes a null pointer with zero bytes for a null text, and memcpy must not be
    // given null.
    if (bytes != 0)
    {
        std::memcpy(base + m_position, data, bytes);
    }
    m_position += bytes;
    // Writing at a position before the end replaces bytes and does not shorten the buffer.
    m_length = std::max(m_length, m_position);
    return true;
}

bool CEventBuffer::AppendU32(uint32_t value)
{
    return Append(&value, sizeof(value));
}

bool CEventBuffer::AppendU64(uint64_t value)
{
    return Append(&value, sizeof(value));
}

// Writes a 16-bit character count, then the UTF-16 text without its terminator: "abc" takes 2 + 6
// = 8 bytes and null takes two zero bytes. Longer texts are cut at 65535 characters, the most the
// count can hold.
bool CEventBuffer::AppendCounted(const wchar_t* text)
{
    const size_t length = text != nullptr ? std::min<size_t>(wcslen(text), 0xFFFF) : 0;
    const uint16_t count = static_cast<uint16_t>(length);
    return Append(&count, sizeof(count)) && Append(text, length * sizeof(wchar_t));
}

// ---- CETWConfigurationListener ----

CETWConfigurationListener::CETWConfigurationListener(const internal::ETWAppProperties& properties)
    : m_properties(properties)
{
}

// Can succeed once per listener. The pointer is not owned: the logger owns the listener and
// destroys it before itself.
bool CETWConfigurationListener::Attach(CETWLogging* logger)
{
    if (logger == nullptr || m_logger != nullptr)
    {
        return false;
    }
    m_logger = logger;
    return true;
}

void CETWConfigurationListener::GetRootKey(HKEY& root, std::wstring& path)
{
    root = m_properties.rootKey;
    path = m_properties.providerKeyPath;
}

void CETWConfigurationListener::OnConfigurationChange(uint32_t enabled, uint32_t level, uint32_t /*flags*/)
{
    if (m_logger == nullptr)
    {
        return;
    }
    // The session's values go in first so that the registry values read below can replace them.
    m_logger->SetEnabled(enabled);
    m_logger->SetSeverity(level);
    HKEY root = nullptr;
    std::wstring path;
    GetRootKey(root, path);
    try
    {
        std::wstring name;
        // Goes from general to specific, and a later key wins. With component "Net" and module
        // "agent" it reads the provider key, then its subkey Net, then Net\agent, because the log
        // name itself contains the backslash.
        ReadOverrides(root, path);
        ReadOverrides(root,
                      Tessel::FormatWide(L"%s\\%s", path.c_str(), m_logger->GetComponentName(name).c_str()));
        ReadOverrides(root, Tessel::FormatWide(L"%s\\%s", path.c_str(), m_logger->GetLogName(name).c_str()));
    }
    catch (...)
    {
        // Without memory for the paths the session's own setting stays.
    }
}

void CETWConfigurationListener::ReadOverrides(HKEY root, const std::wstring& path)
{
    Tessel::CRegKey key;
    // A key that cannot be opened changes nothing; overrides are optional at each level.
    if (key.Open(root, path.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS)
    {
        return;
    }
    DWORD value = 0;
    if (key.QueryDWORDValue(L"Enable", value) == ERROR_SUCCESS)
    {
        // Any value other than zero is stored as 1.
        m_logger->SetEnabled(value != 0 ? 1 : 0);
    }
    if (key.QueryDWORDValue(L"Severity", value) == ERROR_SUCCESS)
    {
        m_logger->SetSeverity(value);
    }
}

// ---- CETWLogging ----

CETWLogging::CETWLogging(TraceApi* api) : m_api(api != nullptr ? api : DefaultTraceApi())
{
    // A thread spins up to 4000 times for the lock before it waits.
    InitializeCriticalSectionAndSpinCount(&m_lock, 4000);
}

CETWLogging::~CETWLogging()
{
    if (m_started.load() && Stop() == ERROR_SUCCESS)
    {
        m_started.store(false);
    }
    // Covers a registration still held when Stop did not run.
    if (m_registration != 0)
    {
        m_api->UnregisterTraceGuids(m_registration);
        m_registration = 0;
    }
    // The control callback uses the listener, so the provider is unregistered first. The lock goes
    // last because Stop enters it.
    m_listener.reset();
    DeleteCriticalSection(&m_lock);
}

uint32_t CETWLogging::Initialize(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                                 uintptr_t reserved)
{
    // The integer carries a listener pointer; zero selects the built-in listener. The logger takes
    // ownership of a listener passed this way.
    return InitializeEx(nullptr, component, module, subComponent,
                        reinterpret_cast<LoggingConfigListenerIf*>(reserved));
}

uint32_t CETWLogging::InitializeEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                                   const wchar_t* subComponent, LoggingConfigListenerIf* listener)
{
    if (m_started.load())
    {
        return kAlreadyInitialized;
    }
    // Null means that no name is given and is stored as empty text, while an empty string is
    // refused.
    if ((component != nullptr && *component == L'\0') || (subComponent != nullptr && *subComponent == L'\0'))
    {
        return ERROR_INVALID_PARAMETER;
    }
    m_component = component != nullptr ? component : L"";
    m_subComponent = subComponent != nullptr ? subComponent : L"";
    if (!m_properties.Load(product))
    {
        return ERROR_INVALID_PARAMETER;
    }
    GetModuleName(m_programFile, nullptr, false);
    GetModuleName(m_moduleBaseName, module, true);
    // Needs the component and the module name set above, and must run before the listener is
    // called, which uses the log name to find its overrides.
    BuildLogName();

    m_listener.reset();
    if (listener != nullptr)
    {
        // The logger deletes this listener later, so the caller must hand over an object made with
        // new and not delete it.
        m_listener.reset(listener);
    }
    else
    {
        auto own = std::make_unique<CETWConfigurationListener>(m_properties);
        // Has to come before the first configuration change, which the listener ignores while it
        // has no logger.
        own->Attach(this);
        m_listener = std::move(own);
    }
    // Starts enabled with threshold 3 until a session reports its own level; the built-in listener
    // applies the registry overrides here already.
    m_listener->OnConfigurationChange(1, 3, 0);

    m_processId = GetCurrentProcessId();
    const ModuleInfo& info = GetModuleInfo();
    m_moduleFolder = info.folder;
    m_moduleVersion = info.version;
    SetEventGuid();
    return ERROR_SUCCESS;
}

// Registers the provider once. InitializeEx has to run first, since it loads the provider GUID and
// sets the event GUID used here.
uint32_t CETWLogging::Start()
{
    if (m_started.load())
    {
        return ERROR_SUCCESS;
    }
    LockGuard guard(m_lock);
    // Tested again under the lock, because another thread may have registered between the first
    // test and entering it.
    if (m_started.load())
    {
        return ERROR_SUCCESS;
    }
    TRACE_GUID_REGISTRATION registration{&m_eventGuid, nullptr};
    TRACEHANDLE handle = 0;
    const ULONG result =
        m_api->RegisterTraceGuids(&CETWLogging::StaticControlCallback, this, &m_properties.providerGuid, 1,
                                  &registration, nullptr, nullptr, &handle);
    if (result == ERROR_SUCCESS)
    {
        // The new handle is stored before the older registration is given up.
        const TRACEHANDLE older = m_registration;
        m_registration = handle;
        if (older != 0)
        {
            m_api->UnregisterTraceGuids(older);
        }
    }
    m_started.store(true);
    return result;
}

std::wstring& CETWLogging::GetLogName(std::wstring& out)
{
    out = m_logName;
    return out;
}

std::wstring& CETWLogging::GetComponentName(std::wstring& out)
{
    out = m_component;
    return out;
}

uint32_t CETWLogging::Close()
{
    if (m_started.load())
    {
        const uint32_t result = Stop();
        if (result != ERROR_SUCCESS)
        {
            return result;
        }
        m_started.store(false);
    }
    return ERROR_SUCCESS;
}

// Returns the flag it was given, not the previous one.
uint32_t CETWLogging::SetEnabled(uint32_t flag)
{
    m_enabled.store(flag);
    return flag;
}

uint32_t CETWLogging::IsEnabled()
{
    return m_enabled.load();
}

void CETWLogging::Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                      const wchar_t* format, ...)
{
    // Tested before formatting, so a filtered message costs little more than two atomic loads.
    if (!m_enabled.load() || !IsLevelEnabled(level) || format == nullptr || *format == L'\0')
    {
        return;
    }
    va_list args;
    va_start(args, format);
    // Catching here keeps logging from throwing into the caller and lets va_end run in every case.
    try
    {
        std::wstring message;
        Tessel::FormatStringV(message, format, args);
        Write_ex(level, sourceFile, function, line, message.c_str());
    }
    catch (...)
    {
        // Nothing is sent for a message that cannot be formatted.
    }
    va_end(args);
}

uint32_t CETWLogging::Write(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                            const wchar_t* message)
{
    // The result is dropped, so the caller gets success even if the event could not be built. The
    // level and enabled tests happen in LogV.
    Write_ex(level, sourceFile, function, line, message);
    return ERROR_SUCCESS;
}

bool CETWLogging::IsLevelEnabled(uint32_t level)
{
    // Level 3 passes at every threshold: with threshold 5, levels 3, 5 and 6 pass and level 4 does
    // not.
    return level >= m_threshold.load() || level == 3;
}

// This logger keeps no limits of its own: the setters ignore their value and the getters answer 0.
void CETWLogging::SetMaxEntries(uint32_t) {}
uint32_t CETWLogging::GetMaxEntries()
{
    return 0;
}
void CETWLogging::SetMaxSize(uint32_t) {}
uint32_t CETWLogging::GetMaxSize()
{
    return 0;
}

void CETWLogging::SetSeverity(uint32_t level)
{
    // Keeps the threshold between 1 and 6: 0 becomes 1 and 9 becomes 6.
    m_threshold.store(level == 0 ? 1 : std::min<uint32_t>(level, 6));
}

uint32_t CETWLogging::GetSeverity()
{
    return m_threshold.load();
}

// There is no reference counting. Release does not delete the logger, whose lifetime is up to its
// owner.
long CETWLogging::AddRef()
{
    return 0;
}

long CETWLogging::Release()
{
    return 0;
}

uint32_t CETWLogging::Write_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                               const wchar_t* message)
{
    // The message is passed as an argument and not as the format, so percent signs in it stay
    // plain text.
    return Log_ex(level, sourceFile, function, line, L"%s", message != nullptr ? message : L"");
}

uint32_t CETWLogging::Log_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                             const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    const uint32_t result = LogV(level, sourceFile, function, line, format, args);
    va_end(args);
    return result;
}

// Formats the message, converts it to UTF-8, packs the record fields and sends both parts as one
// event. It takes the arguments only once, so the callers can end their va_list right after it.
uint32_t CETWLogging::LogV(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                           const wchar_t* format, va_list args)
{
    if (format == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Write, Write_ex and Log_ex arrive here without a test of their own. A filtered message
    // counts as success.
    if (!m_enabled.load() || !IsLevelEnabled(level))
    {
        return ERROR_SUCCESS;
    }
    // The text and, when it fits behind it, its UTF-8 form share one buffer.
    alignas(8) unsigned char buffer[kTraceBufferBytes];
    wchar_t* text = reinterpret_cast<wchar_t*>(buffer);
    bool cut = false;
    const size_t length = Tessel::FormatToBuffer(text, kTraceMessageChars, format, args, cut);
    // A cut message is converted with its terminator, so it ends in one zero byte.
    const int converted = static_cast<int>(cut ? kTraceMessageChars : length);

    unsigned char* utf8 = buffer + kTraceBufferBytes; // nothing to point at for an empty message
    std::unique_ptr<unsigned char[]> heap;
    int utf8Bytes = 0;
    if (converted > 0)
    {
        // The first call only measures. The length is passed explicitly, so no terminator is added
        // to the output.
        utf8Bytes = WideCharToMultiByte(CP_UTF8, 0, text, converted, nullptr, 0, nullptr, nullptr);
        if (utf8Bytes <= 0)
        {
            utf8Bytes = 0;
        }
        else
        {
            // Each UTF-16 unit takes two bytes, so a message of 100 characters leaves the buffer
            // size minus 200 for its UTF-8 form.
            const size_t tail = kTraceBufferBytes - 2 * static_cast<size_t>(converted);
            if (static_cast<size_t>(utf8Bytes) <= tail)
            {
                utf8 = buffer + 2 * static_cast<size_t>(converted);
            }
            else
            {
                // One UTF-16 unit can need three UTF-8 bytes, so a long message outside ASCII may
                // not fit behind its own text.
                heap.reset(new (std::nothrow) unsigned char[static_cast<size_t>(utf8Bytes)]);
                if (!heap)
                {
                    return ERROR_OUTOFMEMORY;
                }
                utf8 = heap.get();
            }
            utf8Bytes = WideCharToMultiByte(CP_UTF8, 0, text, converted, reinterpret_cast<char*>(utf8),
                                            utf8Bytes, nullptr, nullptr);
            if (utf8Bytes < 0)
            {
                utf8Bytes = 0;
            }
        }
    }

    LogRecord record;
    FillRecord(sourceFile, function, line, &record);
    CEventBuffer data;
    // Order and widths form the binary layout that a reader of the event depends on. The length of
    // the UTF-8 text closes the record; the text itself travels as the second data block. The
    // first append that fails ends the chain.
    if (!(data.AppendU32(record.processId) && data.AppendU32(record.threadId) &&
          data.AppendCounted(record.programFile) && data.AppendCounted(record.sourceFile) &&
          data.AppendCounted(record.function) && data.AppendU32(record.line) &&
          data.AppendCounted(record.moduleFolder) && data.AppendCounted(record.moduleVersion) &&
          data.AppendCounted(record.component) && data.AppendU64(static_cast<uint64_t>(utf8Bytes))))
    {
        return ERROR_OUTOFMEMORY;
    }

    TraceEventBlock event;
    std::memset(&event, 0, sizeof(event));
    // The size includes the two data descriptors: 48 bytes of header plus 2 times 16 make 80.
    event.header.Size = sizeof(TraceEventBlock);
    event.header.Class.Type = 1;
    // Levels 1 to 5 go out unchanged, and any other value, 6 included, is sent as 3.
    event.header.Class.Level = static_cast<UCHAR>(level >= 1 && level <= 5 ? MapLevel(level) : 3);
    event.header.Class.Version = 2;
    event.header.Guid = m_eventGuid;
    // The second flag tells Windows that pointers and lengths follow the header instead of the
    // data itself.
    event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
    // Only addresses are stored, so the record buffer and the text must stay alive until
    // TraceEvent returns.
    event.data[0].DataPtr = reinterpret_cast<ULONG64>(data.Data());
    event.data[0].Length = static_cast<ULONG>(data.Length());
    event.data[1].DataPtr = reinterpret_cast<ULONG64>(utf8Bytes > 0 ? utf8 : buffer);
    event.data[1].Length = static_cast<ULONG>(utf8Bytes);
    // The result of the call is not passed on; from here the caller gets success.
    m_api->TraceEvent(m_session.load(), &event.header);
    return ERROR_SUCCESS;
}

bool CETWLogging::IsOwnLoggerHandle(uint64_t sessionHandle)
{
    return m_session.load() == sessionHandle;
}

uint32_t CETWLogging::ControlCallback(uint32_t requestCode, void* buffer)
{
    switch (requestCode)
    {
    case WMI_ENABLE_EVENTS:
    {
        // The calls below report their errors through the last-error value, so an older error must
        // not be left in it.
        SetLastError(ERROR_SUCCESS);
        const TRACEHANDLE session = m_api->GetTraceLoggerHandle(buffer);
        if (session == kInvalidTraceHandle)
        {
            return GetLastError();
        }
        // One session is followed at a time. Another one is answered with success but not taken
        // up, while the same session may enable again to change its level.
        if (m_session.load() != 0 && !IsOwnLoggerHandle(session))
        {
            return ERROR_SUCCESS;
        }
        m_session.store(session);
        if (m_listener)
        {
            const UCHAR level = m_api->GetTraceEnableLevel(session);
            // Zero is also what a failed query gives, so the last error becomes the answer and the
            // listener is not called.
            if (level == 0)
            {
                return GetLastError();
            }
            const ULONG flags = m_api->GetTraceEnableFlags(session);
            m_listener->OnConfigurationChange(1, level, flags);
        }
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
    {
        if (m_listener)
        {
            // Hands back the current threshold so that the built-in listener starts from an
            // unchanged severity.
            m_listener->OnConfigurationChange(0, m_threshold.load(), 0);
        }
        const TRACEHANDLE session = m_api->GetTraceLoggerHandle(buffer);
        // Only the followed session clears the handle, which lets the enable case take up a new
        // one.
        if (session != kInvalidTraceHandle && m_session.load() != 0 && IsOwnLoggerHandle(session))
        {
            m_session.store(0);
        }
        return ERROR_SUCCESS;
    }
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

ULONG WINAPI CETWLogging::StaticControlCallback(WMIDPREQUESTCODE requestCode, PVOID context,
                                                ULONG* /*bufferSize*/, PVOID buffer)
{
    auto* logger = static_cast<CETWLogging*>(context);
    if (logger == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // An exception must not pass into the Windows code that makes this call, so it is turned into
    // an error code.
    try
    {
        return logger->ControlCallback(static_cast<uint32_t>(requestCode), buffer);
    }
    catch (...)
    {
        return kErrorUnhandledException;
    }
}

void CETWLogging::SetEventGuid()
{
    m_eventGuid = kEventClassGuid;
}

std::wstring& CETWLogging::GetModuleName(std::wstring& out, HMODULE module, bool stripExtension)
{
    out.clear();
    std::wstring folder;
    if (!Tessel::SplitModulePath(module, folder, out))
    {
        out.clear();
        return out;
    }
    if (stripExtension)
    {
        // Only the last extension goes: "a.b.dll" becomes "a.b", and a name without a dot stays
        // whole.
        const size_t dot = out.find_last_of(L'.');
        if (dot != std::wstring::npos)
        {
            out.resize(dot);
        }
    }
    return out;
}

// Component "Net" and module "agent" give "Net\agent"; without a module name the log name is just
// the component.
void CETWLogging::BuildLogName()
{
    m_logName = m_component;
    if (!m_moduleBaseName.empty())
    {
        m_logName += L"\\";
        m_logName += m_moduleBaseName;
    }
}

uint32_t CETWLogging::UnregisterProvider()
{
    LockGuard guard(m_lock);
    uint32_t result = ERROR_SUCCESS;
    if (m_registration != 0)
    {
        result = m_api->UnregisterTraceGuids(m_registration);
        // Forgotten whatever the call returned, so the same handle is not unregistered twice.
        m_registration = 0;
        m_started.store(false);
    }
    return result;
}

uint32_t CETWLogging::Stop()
{
    // Switched off first, so that new messages are already filtered while the provider is being
    // unregistered.
    SetEnabled(0);
    return UnregisterProvider();
}

uint32_t CETWLogging::MapLevel(uint32_t level)
{
    return level == 6 ? 3 : level;
}

// Fills the record with borrowed pointers, so it is valid only while the logger's strings and the
// caller's arguments live. A null source file or function is allowed, as AppendCounted writes it
// as an empty text.
void CETWLogging::FillRecord(const wchar_t* sourceFile, const wchar_t* function, int line, void* record)
{
    auto* fields = static_cast<LogRecord*>(record);
    fields->processId = m_processId;
    // Taken for each message because writers run on different threads; the process id was stored
    // once during initialization.
    fields->threadId = GetCurrentThreadId();
    fields->programFile = m_programFile.c_str();
    fields->sourceFile = sourceFile;
    fields->function = function;
    fields->line = static_cast<uint32_t>(line);
    // A folder already present in the record is kept.
    if (fields->moduleFolder == nullptr)
    {
        fields->moduleFolder = m_moduleFolder.c_str();
    }
    fields->moduleVersion = m_moduleVersion.c_str();
    fields->component = m_component.c_str();
}

} // namespace ETWLogging
