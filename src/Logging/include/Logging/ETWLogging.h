// The trace-event logger: a classic trace provider that sends one event per message (a binary record
// and the UTF-8 text), with its settings, event buffer and configuration listener.
#pragma once

#include "Logging/LoggingIf.h"
#include "Logging/TraceApi.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Tessel
{
// Turns log messages into classic Windows trace events. A LogRecord gathers the call-site details,
// CEventBuffer packs values into contiguous bytes, and a TraceEventBlock describes the packed
// record and the text to TraceEvent. The logger owns its listener, while the listener points back
// at the logger and keeps its own copy of the settings. Logging threads and the trace system's
// callback thread share the session, enabled and threshold fields, so these are atomic.
class CObfuscatedRegKey;
}

namespace ETWLogging
{

// {E16CA450-55CC-11E0-B8AF-0800200C9A66}: the provider's control GUID by default.
extern const GUID kDefaultProviderGuid;
// {CD1DAAD0-54CC-11E0-B8AF-0800200C9A66}: the class of every event.
extern const GUID kEventClassGuid;

constexpr size_t kTraceMessageChars = 2080;
// Equals 2080 two-byte UTF-16 units, so a change to either constant upsets this match.
constexpr size_t kTraceBufferBytes = 4160;

// What TraceEvent receives: the event trace header followed by two data descriptors.
struct TraceEventBlock
{
    EVENT_TRACE_HEADER header;
    // Each descriptor holds an address and a length, not the bytes, so the record and the text
    // must stay alive and unmoved until TraceEvent returns.
    MOF_FIELD data[2];
};
// 48 bytes of EVENT_TRACE_HEADER plus two 16-byte MOF_FIELDs make 80; padding between them would
// break the layout TraceEvent reads, where the descriptors follow the header directly.
static_assert(sizeof(TraceEventBlock) == 80, "the event header is 80 bytes");

namespace internal
{

class ETWAppProperties
{
public:
    ETWAppProperties() = default;
    ETWAppProperties(const ETWAppProperties&) = default;
    ETWAppProperties& operator=(const ETWAppProperties&) = default;
    virtual ~ETWAppProperties() = default;

    virtual bool Load(const wchar_t* applicationName);
    virtual uint32_t GetProgramDataFolder(std::wstring& out);
    virtual bool ReadFromKey(const std::wstring& programData, Tessel::CObfuscatedRegKey& key);
    virtual bool SetDefaults(const std::wstring& programData);
    virtual std::wstring& GetEtlFileName(std::wstring& out);
    virtual std::wstring& GetRegistryRoot(std::wstring& out);
    virtual std::wstring& GetKeyPath(std::wstring& out, const wchar_t* subKey);

    std::wstring applicationName;
    std::wstring programDataFolder;
    GUID sessionGuid{};
    std::wstring sessionName;
    GUID providerGuid{};
    std::wstring ownerMutexName;
    std::wstring logFolder;
    std::wstring etlFolder;
    std::wstring etlFile;
    std::wstring controllerPath;
    // A copy of the properties shares this handle value, and nothing here closes it. The
    // predefined HKEY_LOCAL_MACHINE needs no closing.
    HKEY rootKey = HKEY_LOCAL_MACHINE;
    std::wstring applicationKeyPath;
    std::wstring controllerKeyPath;
    std::wstring providerKeyPath;
    std::wstring loggingKeyPath;
};

} // namespace internal

// The fields of one event's binary record.
struct LogRecord
{
    // The text fields borrow their strings, so these must outlive the record. One left null is
    // still valid input for CEventBuffer::AppendCounted.
    uint32_t processId = 0;
    uint32_t threadId = 0;
    const wchar_t* programFile = nullptr;
    const wchar_t* sourceFile = nullptr;
    const wchar_t* function = nullptr;
    uint32_t line = 0;
    const wchar_t* moduleFolder = nullptr;
    const wchar_t* moduleVersion = nullptr;
    const wchar_t* component = nullptr;
};

// The binary record: a 256-byte store inside the object, a zero-filled heap block once it outgrows it.
class CEventBuffer
{
public:
    static constexpr size_t kInsideBytes = 256;

    CEventBuffer() = default;
    ~CEventBuffer();
    // The heap block is held by a raw pointer, so a member-wise copy would leave two buffers with
    // the same block.
    CEventBuffer(const CEventBuffer&) = delete;
    CEventBuffer& operator=(const CEventBuffer&) = delete;

    bool AppendU32(uint32_t value);
    bool AppendU64(uint64_t value);
    // A 16-bit count of UTF-16 code units, then the code units (no terminator); null counts as empty.
    bool AppendCounted(const wchar_t* text);
    bool Append(const void* data, size_t bytes);

    // The capacity alone tells which store is live: at 256 the bytes are in m_inside, at any other
    // value in m_heap. Growth must therefore never leave a heap block with a capacity of exactly
    // 256. A pointer taken here goes stale once a later append moves the data to another block.
    const unsigned char* Data() const { return m_capacity == kInsideBytes ? m_inside : m_heap; }
    size_t Length() const { return m_length; }
    size_t Capacity() const { return m_capacity; }

private:
    bool Grow(size_t needed);

    unsigned char m_inside[kInsideBytes] = {};
    unsigned char* m_heap = nullptr;
    size_t m_position = 0;
    size_t m_length = 0;
    size_t m_capacity = kInsideBytes;
};

class CETWLogging;

class CETWConfigurationListener : public LoggingConfigListenerIf
{
public:
    explicit CETWConfigurationListener(const internal::ETWAppProperties& properties);
    void OnConfigurationChange(uint32_t enabled, uint32_t level, uint32_t flags) override;
    ~CETWConfigurationListener() override = default;
    virtual bool Attach(CETWLogging* logger);
    virtual void GetRootKey(HKEY& root, std::wstring& path);
    virtual void ReadOverrides(HKEY root, const std::wstring& path);

private:
    internal::ETWAppProperties m_properties;
    // Null until a logger is attached, and not owned: the logger owns the listener, so an owning
    // pointer here would form a cycle.
    CETWLogging* m_logger = nullptr;
};

class CETWLogging : public CLoggingIf_ex
{
public:
    // `api` null: the advapi32 functions.
    explicit CETWLogging(TraceApi* api = nullptr);
    ~CETWLogging() override;
    CETWLogging(const CETWLogging&) = delete;
    CETWLogging& operator=(const CETWLogging&) = delete;

    uint32_t Initialize(const wchar_t* component, HMODULE module, const wchar_t* subComponent,
                        uintptr_t reserved) override;
    uint32_t Start() override;
    std::wstring& GetLogName(std::wstring& out) override;
    std::wstring& GetComponentName(std::wstring& out) override;
    uint32_t Close() override;
    uint32_t SetEnabled(uint32_t flag) override;
    uint32_t IsEnabled() override;
    void Log(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
             const wchar_t* format, ...) override;
    // The level comes after the line here but first in Write_ex and Log. Line and level are both
    // integers, so swapping them still compiles.
    uint32_t Write(const wchar_t* sourceFile, const wchar_t* function, int line, uint32_t level,
                   const wchar_t* message) override;
    bool IsLevelEnabled(uint32_t level) override;
    void SetMaxEntries(uint32_t count) override;
    uint32_t GetMaxEntries() override;
    void SetMaxSize(uint32_t bytes) override;
    uint32_t GetMaxSize() override;
    void SetSeverity(uint32_t level) override;
    uint32_t GetSeverity() override;
    long AddRef() override;
    long Release() override;

    uint32_t InitializeEx(const wchar_t* product, const wchar_t* component, HMODULE module,
                          const wchar_t* subComponent, LoggingConfigListenerIf* listener) override;
    uint32_t Write_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                      const wchar_t* message) override;
    // Treat args as used up after the call; a caller that needs the arguments again must make a
    // va_copy first.
    uint32_t LogV(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                  const wchar_t* format, va_list args) override;
    uint32_t Log_ex(uint32_t level, const wchar_t* sourceFile, const wchar_t* function, int line,
                    const wchar_t* format, ...) override;
    bool IsOwnLoggerHandle(uint64_t sessionHandle) override;
    uint32_t ControlCallback(uint32_t requestCode, void* buffer) override;
    void SetEventGuid() override;
    std::wstring& GetModuleName(std::wstring& out, HMODULE module, bool stripExtension) override;
    void BuildLogName() override;
    uint32_t UnregisterProvider() override;
    uint32_t Stop() override;
    uint32_t MapLevel(uint32_t level) override;
    // The untyped pointer gets no compiler check, so the caller must pass exactly the record type
    // the implementation writes.
    void FillRecord(const wchar_t* sourceFile, const wchar_t* function, int line, void* record) override;

    // A Windows callback carries no this pointer, so the context given at registration has to
    // identify the logger, and that object must outlive the registration.
    static ULONG WINAPI StaticControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize,
                                              PVOID buffer);

    const internal::ETWAppProperties& Properties() const { return m_properties; }
    // A snapshot: the session may change right after the load, so use one loaded value throughout
    // an operation.
    uint64_t SessionHandle() const { return m_session.load(); }
    bool IsStarted() const { return m_started.load(); }

private:
    std::atomic<bool> m_started{false};
    CRITICAL_SECTION m_lock;
    uint32_t m_processId = 0;
    GUID m_eventGuid{};
    // Deleting through the interface pointer needs a virtual destructor in the base, which the
    // override on the listener's destructor confirms. Members declared below are destroyed before
    // this one, so a listener's destructor must not use the logger.
    std::unique_ptr<LoggingConfigListenerIf> m_listener;
    // Written by the control callback on a system thread while other threads log.
    std::atomic<uint32_t> m_enabled{1};
    std::atomic<uint32_t> m_threshold{3};
    std::wstring m_component;
    std::wstring m_subComponent;
    std::wstring m_programFile;
    std::wstring m_moduleBaseName;
    std::wstring m_logName;
    std::wstring m_moduleFolder;
    std::wstring m_moduleVersion;
    std::atomic<uint64_t> m_session{0};
    // Identifies the provider's registration, as distinct from m_session, which names the session
    // that receives events. It is not atomic, so sharing it between threads needs other
    // synchronisation.
    TRACEHANDLE m_registration = 0;
    internal::ETWAppProperties m_properties;
    // A caller-supplied api must stay valid for as long as the logger uses it.
    TraceApi* m_api;
};

} // namespace ETWLogging
