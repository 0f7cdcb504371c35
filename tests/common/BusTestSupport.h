// Test helpers for the bus: a private hub process per test run, a client bound to Busline.dll the way a
// module host hands one over, and peer processes.
#pragma once

#include "message/MessageBusClient.h"
#include "message/MessageBusShim.h"
#include "ReplyHelper.h"

#include "core/UniqueHandle.h"

#include <windows.h>

#include <memory>
#include <string>

namespace bustest
{

std::wstring StandinPath(const wchar_t* relative); // under the build folder's standins/
std::wstring TestBinary(const wchar_t* name);      // beside the test executable

// A started process and its first thread, ended (terminated if still running) and closed with the object.
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) = default;
    ChildProcess& operator=(ChildProcess&&) = default;
    ~ChildProcess() { end(); }
    // Starts `exe` with `arguments` (after the quoted program name); false with GetLastError() set.
    bool start(const std::wstring& exe, const std::wstring& arguments);
    // Terminates the process if it still runs, waits for it and closes its handles.
    void end();
    HANDLE get() const { return m_process.get(); }

private:
    Tessel::unique_handle m_process;
    Tessel::unique_handle m_thread;
};

// Starts bushub.exe on a pipe private to this test process and points BUSLINE_PIPE at it (children inherit).
class HubProcess
{
public:
    HubProcess();
    ~HubProcess();
    bool running() const;
    void kill();
    const std::wstring& pipe() const { return m_pipe; }
    DWORD processId() const { return ::GetProcessId(m_process.get()); }

private:
    std::wstring m_pipe;
    ChildProcess m_process;
};

// The stand-in viewer (legacyviewer.exe) as its own process on the bus, answering every alert as `mode`
// says after `delayMs`; ended with the object.
class ViewerProcess
{
public:
    explicit ViewerProcess(const std::wstring& mode, DWORD delayMs = 50);
    ~ViewerProcess();
    ViewerProcess(const ViewerProcess&) = delete;
    ViewerProcess& operator=(const ViewerProcess&) = delete;
    // True once its subscriptions are in place.
    bool WaitReady(DWORD ms = 10000);

private:
    ChildProcess m_process;
    Tessel::unique_handle m_ready;
};

// Busline.dll loaded, a bus handle opened, wrapped as a module host's bus would be.
class BusHost
{
public:
    BusHost();
    ~BusHost();
    bool ok() const { return m_handle != nullptr; }
    Kestro::MessageBusFunctions* table() const { return m_table; }
    void* handle() const { return m_handle; }
    std::shared_ptr<Kestro::MessageBusClient> makeClient();

private:
    Tessel::unique_hmodule m_module;
    Kestro::MessageBusFunctions* m_table = nullptr;
    void* m_handle = nullptr;
};

// bus_peer.exe with a mode; `ready` is set when its subscriptions are in place.
class PeerProcess
{
public:
    explicit PeerProcess(const std::wstring& mode);
    ~PeerProcess();
    bool waitReady(DWORD ms = 10000);
    void kill();
    DWORD exitCode(DWORD waitMs);

private:
    ChildProcess m_process;
    Tessel::unique_handle m_ready;
};

} // namespace bustest
