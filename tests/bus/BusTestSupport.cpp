// Test helpers for the bus.
#include "BusTestSupport.h"

#include "message/MessageBusShimImpl.h"

#include "TestSupport.h"

#include <cstring>

namespace bustest
{

// Starts the processes and loads the in-process library that the bus tests use, each owned by an
// object that starts it in its constructor and ends it in its destructor. A hub created first
// hands its pipe name on through the environment, which later children inherit. Failures to start
// are recorded as non-fatal test failures and leave null handles, which later calls check before
// use. Peers and viewers are passed the name of an event, and the ready waits watch it.
std::wstring StandinPath(const wchar_t* relative)
{
    return ovtest::BuildDir() + L"\\standins\\" + relative;
}

std::wstring TestBinary(const wchar_t* name)
{
    return ovtest::ExeDir() + L"\\" + name;
}

namespace
{
bool StartProcess(const std::wstring& exe, const std::wstring& arguments, PROCESS_INFORMATION& info)
{
    // CreateProcessW may write into the command line, so it needs a mutable buffer. The quotes
    // keep a path with spaces as one argument.
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    return ::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, &info) != FALSE;
}

void EndProcess(PROCESS_INFORMATION& info)
{
    if (info.hProcess != nullptr)
    {
        // The zero wait only asks whether the process still runs. TerminateProcess returns before
        // the process is gone, hence the second wait.
        if (::WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT)
        {
            ::TerminateProcess(info.hProcess, 9);
            ::WaitForSingleObject(info.hProcess, 10000);
        }
        ::CloseHandle(info.hProcess);
        ::CloseHandle(info.hThread);
        // Cleared handles make a second call do nothing, so kill() followed by the destructor
        // works.
        info = {};
    }
}
} // namespace

HubProcess::HubProcess()
{
    m_pipe = L"\\\\.\\pipe\\Orvane.Busline.test." + std::to_wstring(::GetCurrentProcessId()) + L"." +
             std::to_wstring(::GetTickCount64());
    ::SetEnvironmentVariableW(L"BUSLINE_PIPE", m_pipe.c_str());
    if (!StartProcess(StandinPath(L"bushub\\bushub.exe"), L"--pipe " + m_pipe, m_process))
    {
        ADD_FAILURE() << "cannot start bushub.exe, error " << ::GetLastError();
        return;
    }
    // Ready once its pipe accepts connections.
    for (int i = 0; i < 200; ++i)
    {
        // While no such pipe exists this returns at once despite its timeout, so the Sleep paces
        // the loop: 200 tries of 25 ms allow about five seconds.
        if (::WaitNamedPipeW(m_pipe.c_str(), 50))
        {
            return;
        }
        ::Sleep(25);
    }
    ADD_FAILURE() << "bushub.exe did not open its pipe";
}

HubProcess::~HubProcess()
{
    kill();
}

bool HubProcess::running() const
{
    return m_process.hProcess != nullptr && ::WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT;
}

void HubProcess::kill()
{
    EndProcess(m_process);
}

BusHost::BusHost()
{
    m_module = ::LoadLibraryW(StandinPath(L"busline\\Busline.dll").c_str());
    if (m_module == nullptr)
    {
        ADD_FAILURE() << "cannot load Busline.dll, error " << ::GetLastError();
        return;
    }
    auto create = reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(m_module, "CreateObject"));
    m_table = create != nullptr ? static_cast<Kestro::MessageBusFunctions*>(create(2001000)) : nullptr;
    // A null m_handle afterwards tells the destructor that there is nothing to close.
    if (m_table == nullptr || m_table->open(&m_handle) != 0)
    {
        ADD_FAILURE() << "cannot open a bus handle";
        m_handle = nullptr;
    }
}

BusHost::~BusHost()
{
    if (m_handle != nullptr)
    {
        m_table->close(m_handle);
    }
    if (m_module != nullptr)
    {
        ::FreeLibrary(m_module);
    }
}

std::shared_ptr<Kestro::MessageBusClient> BusHost::makeClient()
{
    // Clients share this host's handle and table, which end with the host, so release them first.
    auto shim = std::make_shared<Kestro::MessageBusShimImpl>(m_handle, m_table);
    return std::make_shared<Kestro::MessageBusClient>(shim, nullptr);
}

PeerProcess::PeerProcess(const std::wstring& mode)
{
    const std::wstring eventName = L"Local\\bus_peer_ready." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(::GetTickCount64());
    // Created before the process so the name already exists for the peer; manual reset keeps it
    // signalled for repeated waits.
    m_ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!StartProcess(TestBinary(L"bus_peer.exe"),
                      mode + L" " + eventName + L" \"" + StandinPath(L"busline\\Busline.dll") + L"\"",
                      m_process))
    {
        ADD_FAILURE() << "cannot start bus_peer.exe, error " << ::GetLastError();
    }
}

PeerProcess::~PeerProcess()
{
    kill();
    if (m_ready != nullptr)
    {
        ::CloseHandle(m_ready);
    }
}

bool PeerProcess::waitReady(DWORD ms)
{
    // Watching the process too ends the wait early, with false, if the peer dies. If both are
    // signalled the lower index wins, so a peer that signalled and then exited counts as ready.
    HANDLE waits[2] = {m_ready, m_process.hProcess};
    return m_process.hProcess != nullptr && ::WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0;
}

void PeerProcess::kill()
{
    EndProcess(m_process);
}

DWORD PeerProcess::exitCode(DWORD waitMs)
{
    // STILL_ACTIVE (259) is returned on a timeout and also after kill(), which drops the handle.
    DWORD code = STILL_ACTIVE;
    if (m_process.hProcess != nullptr && ::WaitForSingleObject(m_process.hProcess, waitMs) == WAIT_OBJECT_0)
    {
        ::GetExitCodeProcess(m_process.hProcess, &code);
    }
    return code;
}

ViewerProcess::ViewerProcess(const std::wstring& mode, DWORD delayMs)
{
    static LONG s_next = 0;
    // The counter keeps names distinct even for viewers created within one clock tick.
    const std::wstring eventName = L"Local\\ov_viewer_ready." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(::InterlockedIncrement(&s_next));
    m_ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    const std::wstring exe = StandinPath(L"legacyviewer\\legacyviewer.exe");
    if (!StartProcess(exe,
                      L"\"" + StandinPath(L"busline\\Busline.dll") + L"\" " + eventName + L" " + mode + L" " +
                          std::to_wstring(delayMs),
                      m_process))
    {
        ADD_FAILURE() << "cannot start legacyviewer.exe, error " << ::GetLastError();
    }
}

ViewerProcess::~ViewerProcess()
{
    EndProcess(m_process);
    if (m_ready != nullptr)
    {
        ::CloseHandle(m_ready);
    }
}

bool ViewerProcess::WaitReady(DWORD ms)
{
    return m_process.hProcess != nullptr && m_ready != nullptr &&
           ::WaitForSingleObject(m_ready, ms) == WAIT_OBJECT_0;
}

} // namespace bustest
