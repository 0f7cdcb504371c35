// Test helpers for the bus.
#include "BusTestSupport.h"

#include "message/MessageBusShimImpl.h"

#include "TestSupport.h"

#include <cstring>

namespace bustest
{

std::wstring StandinPath(const wchar_t* relative)
{
    return ovtest::BuildDir() + L"\\standins\\" + relative;
}

std::wstring TestBinary(const wchar_t* name)
{
    return ovtest::ExeDir() + L"\\" + name;
}

bool ChildProcess::start(const std::wstring& exe, const std::wstring& arguments)
{
    // A reused object drops its earlier process first, so when the launch fails get() is null
    // rather than the old handle.
    end();
    // CreateProcessW may write into its command line, so it needs this modifiable copy; the quotes
    // keep a path with spaces together as the first argument.
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // No handles are inherited, but a null environment block hands the child this process's
    // variables, BUSLINE_PIPE among them.
    if (!::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
    {
        return false;
    }
    m_process.reset(info.hProcess);
    m_thread.reset(info.hThread);
    return true;
}

void ChildProcess::end()
{
    // A zero wait only polls: WAIT_TIMEOUT means still running. TerminateProcess returns before
    // the process is gone, hence the second wait. Once the handles are reset, another end() does
    // nothing, so kill() followed by destruction is fine.
    if (m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT)
    {
        ::TerminateProcess(m_process.get(), 9);
        ::WaitForSingleObject(m_process.get(), 10000);
    }
    m_thread.reset();
    m_process.reset();
}

HubProcess::HubProcess()
{
    // The variable is set in this process, so a hub must be constructed before the peers or
    // viewers meant to inherit its pipe name.
    m_pipe = L"\\\\.\\pipe\\Orvane.Busline.test." + std::to_wstring(::GetCurrentProcessId()) + L"." +
             std::to_wstring(::GetTickCount64());
    ::SetEnvironmentVariableW(L"BUSLINE_PIPE", m_pipe.c_str());
    if (!m_process.start(StandinPath(L"bushub\\bushub.exe"), L"--pipe " + m_pipe))
    {
        ADD_FAILURE() << "cannot start bushub.exe, error " << ::GetLastError();
        return;
    }
    // Ready once its pipe accepts connections.
    for (int i = 0; i < 200; ++i)
    {
        // WaitNamedPipeW fails at once while no such pipe exists, whatever its timeout, so the
        // sleep paces the retries: 200 rounds of 25 ms give the hub about 5 seconds.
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
    return m_process.get() != nullptr && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT;
}

void HubProcess::kill()
{
    m_process.end();
}

BusHost::BusHost()
{
    m_module.reset(::LoadLibraryW(StandinPath(L"busline\\Busline.dll").c_str()));
    if (!m_module)
    {
        ADD_FAILURE() << "cannot load Busline.dll, error " << ::GetLastError();
        return;
    }
    auto create = reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(m_module.get(), "CreateObject"));
    m_table = create != nullptr ? static_cast<Kestro::MessageBusFunctions*>(create(2001000)) : nullptr;
    // A null handle is what ok() reports and what keeps the destructor from calling close.
    if (m_table == nullptr || m_table->open(&m_handle) != 0)
    {
        ADD_FAILURE() << "cannot open a bus handle";
        m_handle = nullptr;
    }
}

// The handle is closed while the library is still loaded; the module goes with the members.
BusHost::~BusHost()
{
    if (m_handle != nullptr)
    {
        m_table->close(m_handle);
    }
}

std::shared_ptr<Kestro::MessageBusClient> BusHost::makeClient()
{
    // Each client is built on the host's one handle, which the destructor closes, so finish with
    // clients before the host goes.
    auto shim = std::make_shared<Kestro::MessageBusShimImpl>(m_handle, m_table);
    return std::make_shared<Kestro::MessageBusClient>(shim, nullptr);
}

PeerProcess::PeerProcess(const std::wstring& mode)
{
    const std::wstring eventName = L"Local\\bus_peer_ready." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(::GetTickCount64());
    // Created before the launch so the name exists when the child starts; manual reset keeps it
    // signalled for repeated waits.
    m_ready.reset(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    if (!m_process.start(TestBinary(L"bus_peer.exe"),
                         mode + L" " + eventName + L" \"" + StandinPath(L"busline\\Busline.dll") + L"\""))
    {
        ADD_FAILURE() << "cannot start bus_peer.exe, error " << ::GetLastError();
    }
}

PeerProcess::~PeerProcess()
{
    kill();
}

bool PeerProcess::waitReady(DWORD ms)
{
    // Waiting on the process too ends the wait early if the peer dies: that yields WAIT_OBJECT_0 +
    // 1, so false. If both are signalled, the lower index, readiness, wins.
    HANDLE waits[2] = {m_ready.get(), m_process.get()};
    return m_process.get() != nullptr && ::WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0;
}

void PeerProcess::kill()
{
    m_process.end();
}

DWORD PeerProcess::exitCode(DWORD waitMs)
{
    // STILL_ACTIVE also comes back for a peer that never started or was already killed, since
    // kill() closes the handle; ask for the code before that.
    DWORD code = STILL_ACTIVE;
    if (m_process.get() != nullptr && ::WaitForSingleObject(m_process.get(), waitMs) == WAIT_OBJECT_0)
    {
        ::GetExitCodeProcess(m_process.get(), &code);
    }
    return code;
}

ViewerProcess::ViewerProcess(const std::wstring& mode, DWORD delayMs)
{
    static LONG s_next = 0;
    // The counter gives each viewer of this process its own event name: the first ends in 1, the
    // next in 2.
    const std::wstring eventName = L"Local\\ov_viewer_ready." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(::InterlockedIncrement(&s_next));
    m_ready.reset(::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
    const std::wstring exe = StandinPath(L"legacyviewer\\legacyviewer.exe");
    if (!m_process.start(exe, L"\"" + StandinPath(L"busline\\Busline.dll") + L"\" " + eventName + L" " +
                                  mode + L" " + std::to_wstring(delayMs)))
    {
        ADD_FAILURE() << "cannot start legacyviewer.exe, error " << ::GetLastError();
    }
}

ViewerProcess::~ViewerProcess() = default;

bool ViewerProcess::WaitReady(DWORD ms)
{
    return m_process.get() != nullptr && m_ready && ::WaitForSingleObject(m_ready.get(), ms) == WAIT_OBJECT_0;
}

} // namespace bustest
