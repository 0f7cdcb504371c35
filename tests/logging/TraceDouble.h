// A stand-in for the trace-provider functions: records each event's header and data, and lets a test
// play the trace session's enable and disable requests through the registered control callback.
#pragma once

#include "Logging/TraceApi.h"
#include "Logging/ETWLogging.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace ovtest
{

// Plays the system's side of event tracing inside one process. Registration stores the provider's
// control callback; Enable and Disable then call it with a WNODE_HEADER that carries the session,
// and the provider can read the session, its level and its flags back through the overridden
// getters. Events it writes are copied into a list, of which Events returns a snapshot. A
// registration must have succeeded before Enable or Disable, because they call the stored callback
// directly. ParseRecord turns a captured record back into fields.
class TraceDouble : public ETWLogging::TraceApi
{
public:
    struct Event
    {
        TRACEHANDLE session = 0;
        unsigned char header[80] = {};
        std::vector<unsigned char> record;
        std::vector<unsigned char> message;
    };

    ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* controlGuid, ULONG guidCount,
                             TRACE_GUID_REGISTRATION* registrations, const wchar_t*, const wchar_t*,
                             TRACEHANDLE* registrationHandle) override
    {
        // Counted before the result is chosen, so a refused attempt shows too. A refusal leaves
        // the stored callback and the caller's handle untouched.
        ++registerCalls;
        if (registerResult != ERROR_SUCCESS)
        {
            return registerResult;
        }
        this->callback = callback;
        this->context = context;
        this->controlGuid = *controlGuid;
        this->guidCount = guidCount;
        classGuid = *registrations[0].Guid;
        *registrationHandle = ++lastRegistration;
        return ERROR_SUCCESS;
    }
    ULONG UnregisterTraceGuids(TRACEHANDLE) override
    {
        ++unregisterCalls;
        return ERROR_SUCCESS;
    }
    ULONG TraceEvent(TRACEHANDLE session, EVENT_TRACE_HEADER* header) override
    {
        Event event;
        event.session = session;
        // Copies 80 bytes, more than the 48 of EVENT_TRACE_HEADER, so the header must be the start
        // of a larger block, as the cast below also assumes.
        std::memcpy(event.header, header, sizeof(event.header));
        const auto* block = reinterpret_cast<const ETWLogging::TraceEventBlock*>(header);
        const auto* record = reinterpret_cast<const unsigned char*>(block->data[0].DataPtr);
        // The block holds only pointers and lengths, so the bytes are copied here, while the
        // caller's buffers are still valid.
        event.record.assign(record, record + block->data[0].Length);
        const auto* message = reinterpret_cast<const unsigned char*>(block->data[1].DataPtr);
        event.message.assign(message, message + block->data[1].Length);
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::move(event));
        return ERROR_SUCCESS;
    }
    TRACEHANDLE GetTraceLoggerHandle(void* buffer) override
    {
        return static_cast<WNODE_HEADER*>(buffer)->HistoricalContext;
    }
    // A session that was never enabled reads as level 0, since the map adds a zero entry for it.
    UCHAR GetTraceEnableLevel(TRACEHANDLE session) override { return levels[session]; }
    ULONG GetTraceEnableFlags(TRACEHANDLE session) override { return flags[session]; }

    // The trace session `session` asks the provider for events at `level`.
    ULONG Enable(TRACEHANDLE session, UCHAR level, ULONG enableFlags = 0)
    {
        // Level and flags are stored before the callback runs, so a callback that asks for them
        // gets the new values. Disable leaves them as they were.
        levels[session] = level;
        flags[session] = enableFlags;
        return Request(WMI_ENABLE_EVENTS, session);
    }
    ULONG Disable(TRACEHANDLE session) { return Request(WMI_DISABLE_EVENTS, session); }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

    ULONG registerResult = ERROR_SUCCESS;
    int registerCalls = 0;
    int unregisterCalls = 0;
    WMIDPREQUEST callback = nullptr;
    void* context = nullptr;
    GUID controlGuid{};
    GUID classGuid{};
    ULONG guidCount = 0;

private:
    ULONG Request(WMIDPREQUESTCODE code, TRACEHANDLE session)
    {
        WNODE_HEADER node{};
        node.BufferSize = sizeof(node);
        node.HistoricalContext = session;
        ULONG size = sizeof(node);
        return callback(code, context, &size, &node);
    }

    TRACEHANDLE lastRegistration = 0x100;
    std::map<TRACEHANDLE, UCHAR> levels;
    std::map<TRACEHANDLE, ULONG> flags;
    std::mutex lock;
    std::vector<Event> events;
};

// The binary record of one event, read back field by field.
struct ParsedRecord
{
    uint32_t processId = 0;
    uint32_t threadId = 0;
    std::wstring programFile;
    std::wstring sourceFile;
    std::wstring function;
    uint32_t line = 0;
    std::wstring moduleFolder;
    std::wstring moduleVersion;
    std::wstring component;
    uint64_t messageLength = 0;
    // Bytes read up to the end or the first field that did not fit; compare it with the record's
    // size to detect trailing bytes.
    size_t consumed = 0;
    bool complete = false;
};

// Reads the fields in their stored order without padding and stops at the first one that runs past
// the end. A record with six empty texts takes 32 bytes: 20 for the numbers and 2 for each text's
// count.
inline ParsedRecord ParseRecord(const std::vector<unsigned char>& bytes)
{
    ParsedRecord out;
    size_t at = 0;
    auto take = [&](void* to, size_t n)
    {
        if (at + n > bytes.size())
        {
            return false;
        }
        std::memcpy(to, bytes.data() + at, n);
        at += n;
        return true;
    };
    auto counted = [&](std::wstring& to)
    {
        uint16_t count = 0;
        if (!take(&count, 2))
        {
            return false;
        }
        to.resize(count);
        // The count is in characters of two bytes: a count of 3 takes 6 more bytes. An empty text
        // has only its count.
        return count == 0 || take(&to[0], count * 2u);
    };
    out.complete = take(&out.processId, 4) && take(&out.threadId, 4) && counted(out.programFile) &&
                   counted(out.sourceFile) && counted(out.function) && take(&out.line, 4) &&
                   counted(out.moduleFolder) && counted(out.moduleVersion) && counted(out.component) &&
                   take(&out.messageLength, 8);
    out.consumed = at;
    return out;
}

} // namespace ovtest
