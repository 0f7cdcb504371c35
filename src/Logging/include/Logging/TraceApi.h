// The classic trace-provider functions the trace-event logger uses, behind one small interface: the
// default calls advapi32; tests hand in a double (Wine registers providers but delivers no event).
#pragma once

#include <windows.h>
#include <evntrace.h>

#include <cstdint>

namespace ETWLogging
{

class TraceApi
{
public:
    virtual ULONG RegisterTraceGuids(WMIDPREQUEST callback, void* context, const GUID* controlGuid,
                                     ULONG guidCount, TRACE_GUID_REGISTRATION* registrations,
                                     const wchar_t* mofImagePath, const wchar_t* mofResourceName,
                                     TRACEHANDLE* registrationHandle) = 0;
    virtual ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) = 0;
    virtual ULONG TraceEvent(TRACEHANDLE sessionHandle, EVENT_TRACE_HEADER* header) = 0;
    virtual TRACEHANDLE GetTraceLoggerHandle(void* buffer) = 0;
    virtual UCHAR GetTraceEnableLevel(TRACEHANDLE sessionHandle) = 0;
    virtual ULONG GetTraceEnableFlags(TRACEHANDLE sessionHandle) = 0;

protected:
    ~TraceApi() = default;
};

// The process-wide implementation over advapi32.
TraceApi* DefaultTraceApi();

} // namespace ETWLogging
