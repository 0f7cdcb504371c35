// Timing and summary helpers shared by the benchmark programs (they print figures; nothing is asserted).
// Every figure line starts with "[ BENCH    ] ": scripts/test.sh gathers those lines into its summary.
#pragma once

#include "BareComClass.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <oaidl.h>
#include <objbase.h>

#include <tlhelp32.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace ovbench
{

// The stand-in of the suite's common service, registered for this machine as the installed suite has it
// (the messaging client of every alert object asks for it; without it each object takes the failure path).
constexpr wchar_t kCommonServiceClassKey[] =
    L"Software\\Classes\\CLSID\\{B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}";

inline bool RegisterCommonService(const std::wstring& dll)
{
    const std::wstring key = std::wstring(kCommonServiceClassKey) + L"\\InprocServer32";
    return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, dll.c_str(),
                             static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS &&
           ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ThreadingModel", REG_SZ, L"Both", 10) ==
               ERROR_SUCCESS;
}

inline void UnregisterCommonService()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kCommonServiceClassKey);
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kCommonServiceClassKey);
}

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
    double p10;
    size_t count;
};

// Median, 10th and 90th percentile of a sample set (all zero for none).
inline Figures Summarise(std::vector<double> samples)
{
    if (samples.empty())
    {
        return {0, 0, 0, 0};
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], samples[samples.size() / 10],
            samples.size()};
}

// Calls `visit` with the id of each thread of process `processId` now; false when the threads cannot be
// listed.
template <typename Visit> bool ForEachThreadOf(DWORD processId, Visit visit)
{
    const Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
    {
        return false;
    }
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry))
    {
        if (entry.th32OwnerProcessID == processId)
        {
            visit(entry.th32ThreadID);
        }
    }
    return true;
}

// Threads of a process (this one by default) now.
inline int ThreadCount(DWORD processId = ::GetCurrentProcessId())
{
    int count = 0;
    return ForEachThreadOf(processId, [&](DWORD) { ++count; }) ? count : -1;
}

// Ids of this process's threads whose start address lies inside (`inside`) or outside the image of
// `module` (a library's own threads, say: they start in it). With no module every thread is outside.
inline std::vector<DWORD> ThreadsStartedIn(HMODULE module, bool inside = true)
{
    typedef LONG(WINAPI * QueryThread)(HANDLE, ULONG, void*, ULONG, ULONG*);
    constexpr ULONG kStartAddress = 9; // ThreadQuerySetWin32StartAddress
    const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    const auto* base = reinterpret_cast<const BYTE*>(module);
    size_t size = 0;
    if (base != nullptr)
    {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        size = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew)->OptionalHeader.SizeOfImage;
    }
    std::vector<DWORD> ids;
    if (query == nullptr)
    {
        return ids;
    }
    ForEachThreadOf(::GetCurrentProcessId(),
                    [&](DWORD id)
                    {
                        const BYTE* start = nullptr;
                        const Tessel::unique_handle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
                        if (thread && query(thread.get(), kStartAddress, &start, sizeof(start), nullptr) != 0)
                        {
                            start = nullptr;
                        }
                        // A thread that ended meanwhile counts as outside.
                        const bool in = start != nullptr && start >= base && start < base + size;
                        if (in == inside)
                        {
                            ids.push_back(id);
                        }
                    });
    return ids;
}

// Waits until this process is back to at most `threads` threads (the clean-up of the last sample has
// ended), up to `limitMs`; false when it is not. The threads of the library named `leaveOut` (when loaded)
// are not counted: a library that keeps its threads between uses on purpose.
inline bool WaitForThreadsBackTo(int threads, DWORD limitMs = 10000, const wchar_t* leaveOut = nullptr)
{
    const auto count = [&]
    {
        return leaveOut == nullptr
                   ? ThreadCount()
                   : static_cast<int>(ThreadsStartedIn(::GetModuleHandleW(leaveOut), false).size());
    };
    const ULONGLONG until = ::GetTickCount64() + limitMs;
    while (count() > threads)
    {
        if (::GetTickCount64() > until)
        {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

// One line of a benchmark's table: the median, the spread (10th to 90th percentile) and, when a base
// measured in the same run is given, the ratio of the medians against it and, with a goal, the goal.
inline void PrintFigures(const char* what, const Figures& f, const char* baseName = nullptr,
                         const Figures* base = nullptr, double goal = 0)
{
    std::printf("[ BENCH    ] %-46s n=%zu median %9.1f us  spread %9.1f - %9.1f us", what, f.count, f.median,
                f.p10, f.p90);
    if (base != nullptr && base->median > 0)
    {
        const double ratio = f.median / base->median;
        std::printf("  ratio %.2fx %s", ratio, baseName != nullptr ? baseName : "");
        if (goal > 0)
        {
            std::printf(" (goal <= %.1fx: %s)", goal, ratio <= goal ? "met" : "not met");
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}

// A count of attempts that did not give a sample, printed as its own line (no figure is dropped unseen).
inline void PrintFailures(const char* what, int failed, int tried)
{
    std::printf("[ BENCH    ] %-46s failed %d of %d\n", what, failed, tried);
    std::fflush(stdout);
}

// Where a click on a popup spends its time up to the display server's call helper thread, each hop
// beside the bare step it stands for: the page's answer beside a bare click on a button of another
// process, the two hand-overs between threads beside a bare message. What follows the helper thread
// differs by benchmark, which prints it after this.
struct ClickSplit
{
    std::vector<double> bareClicks, bareMessages;
    // Only rounds in which the display server recorded its stamps.
    std::vector<double> toAnswer, toQueue, toHelper;
    int noStamps = 0;

    void AddBareSteps(double bareClick, double bareMessage)
    {
        bareClicks.push_back(bareClick);
        bareMessages.push_back(bareMessage);
    }
    // From the click at `start` to the page's answer, on to the queue thread and to the helper thread.
    void AddHops(double start, double answer, double queue, double helper)
    {
        toAnswer.push_back(answer - start);
        toQueue.push_back(queue - answer);
        toHelper.push_back(helper - queue);
    }
};

// Prints the split's heading, its bare steps, the rounds without stamps (of `rounds`, `stampsOf` naming
// whose) and, when any round had them, the three hops.
inline void PrintClickSplit(const ClickSplit& split, const char* stampsOf, int rounds)
{
    const Figures bc = Summarise(split.bareClicks);
    const Figures bm = Summarise(split.bareMessages);
    std::printf(
        "[ BENCH    ] where a click's time goes, microseconds (each hop beside the bare step it stands "
        "for):\n");
    PrintFigures("bare click on a button of another process", bc);
    PrintFigures("bare message to another thread", bm);
    const std::string noStamps = std::string("rounds without ") + stampsOf + " stamps";
    PrintFailures(noStamps.c_str(), split.noStamps, rounds);
    if (!split.toAnswer.empty())
    {
        PrintFigures("click -> page answer", Summarise(split.toAnswer), "a bare click", &bc);
        PrintFigures("page answer -> queue thread", Summarise(split.toQueue), "a bare message", &bm);
        PrintFigures("queue thread -> call helper thread", Summarise(split.toHelper), "a bare message", &bm);
    }
}

// The benchmarks' trivial COM local server (bare_com_server.exe, tests/common/BareComServer.cpp),
// registered for this machine while the object lives, and one object of it made at once: call() is a
// bare out-of-process COM call with no code of the system on either side. Make, use and destroy it on one
// thread with COM initialised.
class BareComServer
{
public:
    explicit BareComServer(const std::wstring& exe)
    {
        const std::wstring key = std::wstring(kBareComClassKey) + L"\\LocalServer32";
        const std::wstring command = L"\"" + exe + L"\"";
        if (::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        {
            m_created = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
            return;
        }
        m_created = ::CoCreateInstance(kBareComClass, nullptr, CLSCTX_LOCAL_SERVER, __uuidof(IDispatch),
                                       reinterpret_cast<void**>(m_object.GetAddressOf()));
    }
    ~BareComServer()
    {
        m_object.Reset();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBareComClassKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kBareComClassKey);
    }
    BareComServer(const BareComServer&) = delete;
    BareComServer& operator=(const BareComServer&) = delete;

    HRESULT created() const { return m_created; }
    bool ready() const { return m_object != nullptr; }

    // One call there and back in microseconds; negative when it failed.
    double call()
    {
        UINT count = 1;
        const double start = Ticks();
        const HRESULT hr = m_object ? m_object->GetTypeInfoCount(&count) : E_POINTER;
        const double took = Ticks() - start;
        return SUCCEEDED(hr) && count == 0 ? took : -1;
    }

private:
    HRESULT m_created = E_FAIL;
    Microsoft::WRL::ComPtr<IDispatch> m_object;
};

// The client end of a pipe for a bare round trip: one write and one read of a whole message (in message
// read mode when the server's pipe is message-typed), on an overlapped handle with one event kept for both.
class PipeClient
{
public:
    PipeClient() = default;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    ~PipeClient()
    {
        if (m_pipe != INVALID_HANDLE_VALUE)
        {
            ::CloseHandle(m_pipe);
        }
        if (m_event != nullptr)
        {
            ::CloseHandle(m_event);
        }
    }

    // Waits up to `waitMs` for the server to listen.
    bool connect(const std::wstring& name, DWORD waitMs)
    {
        const ULONGLONG until = ::GetTickCount64() + waitMs;
        while (m_pipe == INVALID_HANDLE_VALUE)
        {
            m_pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
            if (m_pipe == INVALID_HANDLE_VALUE)
            {
                if (::GetTickCount64() >= until)
                {
                    return false;
                }
                if (!::WaitNamedPipeW(name.c_str(), 50))
                {
                    ::Sleep(10);
                }
            }
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        ::SetNamedPipeHandleState(m_pipe, &mode, nullptr,
                                  nullptr); // refused by a byte-typed pipe: bytes then
        m_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return m_event != nullptr;
    }

    bool write(const void* data, size_t size)
    {
        DWORD done = 0;
        return io(false, const_cast<void*>(data), size, done) && done == size;
    }

    // Reads until `size` bytes arrived; in message mode that is one read of one message.
    bool read(void* data, size_t size)
    {
        auto* p = static_cast<unsigned char*>(data);
        while (size > 0)
        {
            DWORD done = 0;
            if (!io(true, p, size, done) || done == 0)
            {
                return false;
            }
            p += done;
            size -= done;
        }
        return true;
    }

    bool roundTrip(const void* out, size_t outSize, void* in, size_t inSize)
    {
        return write(out, outSize) && read(in, inSize);
    }

private:
    bool io(bool reading, void* data, size_t size, DWORD& done)
    {
        OVERLAPPED ov = {};
        ov.hEvent = m_event;
        const BOOL ok = reading ? ::ReadFile(m_pipe, data, static_cast<DWORD>(size), &done, &ov)
                                : ::WriteFile(m_pipe, data, static_cast<DWORD>(size), &done, &ov);
        return ok ||
               (::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(m_pipe, &ov, &done, TRUE));
    }

    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
};

// pipe_echo.exe (tests/common/PipeEcho.cpp) serving one connection on a pipe of its own: the trivial
// message-mode echo server of a bare round trip. `exe` is its path; the server ends when its client goes.
class EchoServer
{
public:
    explicit EchoServer(const std::wstring& exe)
        : m_pipe(L"\\\\.\\pipe\\ovbench.echo." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                 std::to_wstring(::GetTickCount64()))
    {
        std::wstring commandLine = L"\"" + exe + L"\" " + m_pipe;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        if (!::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &m_process))
        {
            m_process = {};
        }
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    ~EchoServer()
    {
        if (m_process.hProcess != nullptr)
        {
            if (::WaitForSingleObject(m_process.hProcess, 5000) == WAIT_TIMEOUT)
            {
                ::TerminateProcess(m_process.hProcess, 9);
                ::WaitForSingleObject(m_process.hProcess, 5000);
            }
            ::CloseHandle(m_process.hProcess);
            ::CloseHandle(m_process.hThread);
        }
    }
    bool started() const { return m_process.hProcess != nullptr; }
    const std::wstring& pipe() const { return m_pipe; }

private:
    std::wstring m_pipe;
    PROCESS_INFORMATION m_process = {};
};

} // namespace ovbench
