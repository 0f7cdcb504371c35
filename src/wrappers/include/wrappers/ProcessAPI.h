// The SDK's wrapper of process, token and Windows-session functions; each forwards to the function it names.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

namespace Kestro
{

// Puts the Windows calls for finding, starting, watching and ending processes behind virtual
// methods that a derived class can replace. Each method makes one call and returns its result
// unchanged. The class keeps no state, so opened handles belong to the caller, who closes them
// with CloseHandle, and a failure is looked up with GetLastError on the same thread before another
// call. A process search takes a snapshot, then reads it with Process32FirstW and Process32NextW.
class ProcessAPI
{
public:
    virtual ~ProcessAPI() = default;
    virtual DWORD GetCurrentProcessId();
    virtual DWORD GetProcessId(HANDLE process);
    virtual BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
    virtual DWORD WTSGetActiveConsoleSessionId();
    virtual HANDLE GetCurrentProcess();
    virtual BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application, wchar_t* commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                      void* environment, const wchar_t* directory, STARTUPINFOW* startup,
                                      PROCESS_INFORMATION* information);
    // The same launch with default security attributes and no handle inheritance. Overriding just
    // one of the two overloads hides the other in calls made through the derived type, unless a
    // using declaration brings it back.
    virtual BOOL CreateProcessAsUserW(HANDLE token, const wchar_t* application, wchar_t* commandLine,
                                      DWORD flags, void* environment, const wchar_t* directory,
                                      STARTUPINFOW* startup, PROCESS_INFORMATION* information);
    virtual BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token);
    virtual BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState,
                                       DWORD length, TOKEN_PRIVILEGES* previous, DWORD* returned);
    virtual BOOL LookupPrivilegeValueW(const wchar_t* system, const wchar_t* name, LUID* luid);
    virtual BOOL GetExitCodeProcess(HANDLE process, DWORD* code);
    virtual BOOL TerminateProcess(HANDLE process, UINT code);
    virtual BOOL CloseHandle(HANDLE handle);
    virtual DWORD GetLastError();
    virtual DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
    virtual HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
    virtual HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
    virtual BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
    virtual BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
};

} // namespace Kestro
