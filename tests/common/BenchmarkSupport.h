// Timing and summary helpers shared by the benchmark programs (they print figures; nothing is asserted).
// Every figure line starts with "[ BENCH    ] ": scripts/test.sh gathers those lines into its summary.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace ovbench
{

// Microseconds on the performance counter.
inline double Ticks()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

struct Figures
{
    double median;
    double p90;
};

// Median and 90th percentile of a non-empty sample set.
inline Figures Summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

// Median, spread (10th to 90th percentile) of a non-empty sample set, for the lines that hold a figure
// against its bare base.
struct Spread
{
    double median;
    double p10;
    double p90;
};

inline Spread SpreadOf(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() / 10], samples[samples.size() * 9 / 10]};
}

// One line: median, spread and, with a base, the ratio of the medians.
inline void PrintLine(const char* what, const Spread& figures, const Spread* base = nullptr, double goal = 0)
{
    std::printf("[ BENCH    ]   %-42s median %9.1f  spread %9.1f .. %9.1f", what, figures.median, figures.p10,
                figures.p90);
    if (base != nullptr)
    {
        std::printf("  ratio %6.2fx", figures.median / base->median);
        if (goal > 0)
        {
            std::printf(" (goal <= %.1fx)", goal);
        }
    }
    std::printf("\n");
}

// Threads of this process now.
inline int ThreadCount()
{
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
    {
        return -1;
    }
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
    {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    ::CloseHandle(snapshot);
    return count;
}

// Waits until this process is back to at most `threads` threads (the clean-up of the last sample has
// ended), up to `limitMs`; false when it is not.
inline bool WaitForThreadsBackTo(int threads, DWORD limitMs = 10000)
{
    const ULONGLONG until = ::GetTickCount64() + limitMs;
    while (ThreadCount() > threads)
    {
        if (::GetTickCount64() > until)
        {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

// A trivial echo server on a message-mode pipe in a process of its own: the bare round trip that a bus
// operation is held against. The benchmark program serves it itself when started with --pipe-echo.
class PipeEcho
{
public:
    static constexpr DWORD kMessageBytes = 512;

    // Call first in main(): true when this process is the echo server (it has served and ended).
    static bool ServeIfAsked(int argc, char** argv)
    {
        if (argc < 3 || std::string(argv[1]) != "--pipe-echo")
        {
            return false;
        }
        const std::wstring name = Widen(argv[2]);
        HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536,
                                         65536, 0, nullptr);
        HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (name.substr(9) + L".ready").c_str());
        if (pipe == INVALID_HANDLE_VALUE || ready == nullptr)
        {
            return true;
        }
        ::SetEvent(ready);
        ::CloseHandle(ready);
        if (::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED)
        {
            std::vector<char> buffer(65536);
            DWORD read = 0, written = 0;
            while (::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr) &&
                   ::WriteFile(pipe, buffer.data(), read, &written, nullptr))
            {
            }
        }
        ::CloseHandle(pipe);
        return true;
    }

    PipeEcho()
    {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring id = L"ovbench.echo." + std::to_wstring(::GetCurrentProcessId());
        const std::wstring name = L"\\\\.\\pipe\\" + id;
        HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (id + L".ready").c_str());
        std::wstring command = L"\"" + std::wstring(self) + L"\" --pipe-echo " + name;
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (ready != nullptr && ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                                 nullptr, &startup, &m_process))
        {
            HANDLE waits[] = {ready, m_process.hProcess};
            if (::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0)
            {
                m_pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       0, nullptr);
                DWORD mode = PIPE_READMODE_MESSAGE;
                if (m_pipe != INVALID_HANDLE_VALUE &&
                    !::SetNamedPipeHandleState(m_pipe, &mode, nullptr, nullptr))
                {
                    ::CloseHandle(m_pipe);
                    m_pipe = INVALID_HANDLE_VALUE;
                }
            }
        }
        if (ready != nullptr)
        {
            ::CloseHandle(ready);
        }
        m_message.assign(kMessageBytes, 'm');
        m_reply.resize(65536);
    }
    ~PipeEcho()
    {
        if (m_pipe != INVALID_HANDLE_VALUE)
        {
            ::CloseHandle(m_pipe); // the server's read fails and it ends
        }
        if (m_process.hProcess != nullptr)
        {
            if (::WaitForSingleObject(m_process.hProcess, 5000) != WAIT_OBJECT_0)
            {
                ::TerminateProcess(m_process.hProcess, 1);
            }
            ::CloseHandle(m_process.hProcess);
            ::CloseHandle(m_process.hThread);
        }
    }
    PipeEcho(const PipeEcho&) = delete;
    PipeEcho& operator=(const PipeEcho&) = delete;

    bool ok() const { return m_pipe != INVALID_HANDLE_VALUE; }

    // One message written and its echo read back; microseconds, or a negative figure on failure.
    double RoundTrip()
    {
        const double start = Ticks();
        DWORD written = 0, read = 0;
        if (!::WriteFile(m_pipe, m_message.data(), static_cast<DWORD>(m_message.size()), &written, nullptr) ||
            !::ReadFile(m_pipe, &m_reply[0], static_cast<DWORD>(m_reply.size()), &read, nullptr) ||
            read != m_message.size())
        {
            return -1;
        }
        return Ticks() - start;
    }

private:
    static std::wstring Widen(const char* text)
    {
        std::wstring wide;
        for (; *text != '\0'; ++text)
        {
            wide += static_cast<wchar_t>(static_cast<unsigned char>(*text));
        }
        return wide;
    }

    PROCESS_INFORMATION m_process = {};
    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    std::string m_message;
    std::string m_reply;
};

} // namespace ovbench
