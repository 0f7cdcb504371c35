// Shared pieces of the UI host tests.
#include "UiHostTestSupport.h"

#include "uihost/CommandLine.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace uihosttest
{

namespace
{
// Gives the tests their means to set up, start and watch other processes. ProviderSetup registers
// providers in the registry and names the script and log files through environment variables;
// HostRun starts a program that inherits those variables and sends its output to a file. A
// ProviderSetup therefore has to exist before the HostRun that depends on it. Results come back
// through files, exit codes and named objects, so the waiting functions poll or wait against a
// deadline.
constexpr const wchar_t* kProvidersKey = L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs";

// A UI host of the default window name left running by a test program that crashed or was stopped would
// hold the single-instance mutexes and the name these tests start hosts against: it goes before the
// first test (no other program that runs a UI host runs beside these tests).
class StrayHostEnd final : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Searches by class name with any title.
        const HWND host = ::FindWindowW(OvSef::kDefaultWindowName, nullptr);
        DWORD pid = 0;
        // The second call returns 0 if the window has gone since it was found; then there is
        // nothing left to end.
        if (host == nullptr || ::GetWindowThreadProcessId(host, &pid) == 0)
        {
            return;
        }
        Tessel::unique_handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        // Termination is only requested here and finishes later. The wait that follows lets the
        // mutexes and the window disappear before the first test looks for them.
        if (process && ::TerminateProcess(process.get(), 1))
        {
            ::WaitForSingleObject(process.get(), 10000);
            std::printf("a UI host left running by an earlier run was ended\n");
        }
    }
};

// Registered while globals are being initialised, before the tests run. GoogleTest takes ownership
// and deletes the object.
const ::testing::Environment* const g_strayHostEnd = ::testing::AddGlobalTestEnvironment(new StrayHostEnd);
} // namespace

std::wstring Layout(const std::wstring& sub)
{
    return ovtest::BuildDir() + L"\\tests\\uihost\\layout\\" + sub;
}

std::wstring HostProgram()
{
    return Layout(L"host\\OvUICnt.exe");
}

// Starts from nothing: the whole provider key goes, and so does an old log, whose lines
// WaitForLine would otherwise match. The variables are set in the test process, so only programs
// started afterwards receive them.
ProviderSetup::ProviderSetup(const std::wstring& folder)
    : m_script(folder + L"\\script.ini"), m_log(folder + L"\\calls.log")
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProvidersKey);
    ::DeleteFileW(m_log.c_str());
    ::SetEnvironmentVariableW(L"OV_UIPROVIDER_SCRIPT", m_script.c_str());
    ::SetEnvironmentVariableW(L"OV_UIPROVIDER_LOG", m_log.c_str());
}

ProviderSetup::~ProviderSetup()
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kProvidersKey);
    ::SetEnvironmentVariableW(L"OV_UIPROVIDER_SCRIPT", nullptr);
    ::SetEnvironmentVariableW(L"OV_UIPROVIDER_LOG", nullptr);
}

void ProviderSetup::Add(const std::wstring& name, const std::wstring& path, DWORD type)
{
    // The size is in bytes and includes the closing null: a path of 10 characters gives 22.
    AddRaw(name, type, path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
}

// Takes type, data and size as they are, so a test can also store a Path that is not a proper
// string. A failed ASSERT returns from this method only, and the caller goes on.
void ProviderSetup::AddRaw(const std::wstring& name, DWORD type, const void* data, DWORD bytes)
{
    Tessel::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kProvidersKey) + L"\\" + name).c_str(), 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetValueExW(key.get(), L"Path", 0, type, static_cast<const BYTE*>(data), bytes));
}

void ProviderSetup::Script(const std::wstring& text)
{
    // Each call replaces the whole script. Binary mode keeps the \r\n of the text; text mode would
    // turn it into \r\r\n.
    std::ofstream out(ovtest::Narrow(m_script), std::ios::binary | std::ios::trunc);
    out << ovtest::Narrow(text);
}

std::vector<std::string> ProviderSetup::LogLines() const
{
    std::vector<std::string> lines;
    // If there is no log yet, the stream does not open and the result is an empty list, which lets
    // WaitForLine poll before the first call is logged.
    std::ifstream in(ovtest::Narrow(m_log), std::ios::binary);
    std::string line;
    while (std::getline(in, line))
    {
        if (!line.empty() && line.back() == '\r')
        {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// Compares whole lines against the entire log, so a line written before the call counts as well.
// The log is read at least once, even with ms = 0.
bool ProviderSetup::WaitForLine(const std::string& wanted, DWORD ms) const
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    do
    {
        for (const std::string& line : LogLines())
        {
            if (line == wanted)
            {
                return true;
            }
        }
        // The log is a file another process appends to; there is nothing to wait on but time.
        ::Sleep(20);
    } while (::GetTickCount64() < end);
    return false;
}

HostRun::HostRun(const std::wstring& commandLine, const std::wstring& outputFile, bool stall)
    : m_output(outputFile)
{
    // The handle must be inheritable, or the child could not use it as its output.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    Tessel::unique_hfile out(::CreateFileW(outputFile.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    // Leaves m_process empty, and Wait() then returns STILL_ACTIVE.
    if (!out)
    {
        return;
    }
    if (stall)
    {
        // The process id and tick count keep the names of separate test programs and runs apart.
        // The child learns the name from an environment variable, which is removed after the start
        // so that later hosts do not stall.
        m_stallName = L"Local\\OvUiHostTest.Stall." + std::to_wstring(::GetCurrentProcessId()) + L"." +
                      std::to_wstring(::GetTickCount64());
        m_stall.reset(::CreateEventW(nullptr, TRUE, FALSE, m_stallName.c_str()));
        ::SetEnvironmentVariableW(L"OVUICNT_STALL_EVENT", m_stallName.c_str());
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = out.get();
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line buffer, so it gets a copy of its own.
    std::wstring line = commandLine;
    if (::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    {
        m_process.reset(process.hProcess);
        ::CloseHandle(process.hThread);
    }
    ::SetEnvironmentVariableW(L"OVUICNT_STALL_EVENT", nullptr);
}

// Releases before waiting, since a stalled host would otherwise sit out the full 30 seconds and be
// terminated.
HostRun::~HostRun()
{
    Release();
    if (m_process && ::WaitForSingleObject(m_process.get(), 30000) == WAIT_TIMEOUT)
    {
        ::TerminateProcess(m_process.get(), 99);
    }
}

// Returns STILL_ACTIVE if no process was started or if it is still running after ms, so a
// comparison with 0 or 1 fails in both cases.
DWORD HostRun::Wait(DWORD ms)
{
    if (!m_process)
    {
        return STILL_ACTIVE;
    }
    ::WaitForSingleObject(m_process.get(), ms);
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(m_process.get(), &code);
    return code;
}

// Does nothing without a stall and may be called repeatedly; the destructor calls it again after a
// test has done so.
void HostRun::Release()
{
    if (m_stall)
    {
        ::SetEvent(m_stall.get());
    }
}

std::string HostRun::Output() const
{
    std::ifstream in(ovtest::Narrow(m_output), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HostRun::WaitForOutput(const std::string& text, DWORD ms) const
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    // Finds the text anywhere in the output, not just as a whole line. The look comes before the
    // deadline check, so ms = 0 still gives one.
    while (Output().find(text) == std::string::npos)
    {
        if (::GetTickCount64() >= end)
        {
            return false;
        }
        // The output is a file the program writes; there is nothing to wait on but time.
        ::Sleep(20);
    }
    return true;
}

// Writes *pid only on success. On failure it records a test failure and returns an empty handle,
// so the caller has to check the handle before using either.
Tessel::unique_handle StartProgram(const std::wstring& program, DWORD* pid)
{
    std::wstring line = L"\"" + program + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
    {
        ADD_FAILURE() << ovtest::Narrow(program) << " did not start: " << ::GetLastError();
        return Tessel::unique_handle();
    }
    Tessel::unique_handle thread(process.hThread);
    *pid = process.dwProcessId;
    return Tessel::unique_handle(process.hProcess);
}

void SetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value)
{
    // Creates the key if it is missing, so callers need not open it first.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(root, key, name, REG_DWORD, &value, sizeof(value)));
}

void SetText(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& text)
{
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(root, key, name, REG_SZ, text.c_str(),
                                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))));
}

std::string FileBytes(const std::wstring& path)
{
    std::ifstream in(ovtest::Narrow(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes a new snapshot after each round of waiting, so a process of that name started in the
// meantime is waited for too.
bool WaitForProcessesToEnd(const wchar_t* fileName, DWORD ms)
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (;;)
    {
        std::vector<Tessel::unique_handle> running;
        Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry = {};
        // The snapshot functions fail unless the structure's size is filled in first.
        entry.dwSize = sizeof(entry);
        for (BOOL more = snapshot && ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry))
        {
            if (_wcsicmp(entry.szExeFile, fileName) == 0)
            {
                // A process that cannot be opened is stored as an empty handle. It still counts as
                // running and leads to another round.
                running.emplace_back(::OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
            }
        }
        if (running.empty())
        {
            return true;
        }
        for (const Tessel::unique_handle& process : running)
        {
            // The time left is worked out anew for each process, so ms limits the whole call: with
            // 30000 ms, if the first takes 12000, the second gets at most 18000.
            const ULONGLONG now = ::GetTickCount64();
            if (now >= end)
            {
                return false;
            }
            if (process)
            {
                ::WaitForSingleObject(process.get(), static_cast<DWORD>(end - now));
            }
        }
    }
}

void LetContainersGo(HANDLE exitEvent)
{
    ::SetEvent(exitEvent);
    EXPECT_TRUE(WaitForProcessesToEnd(L"GlasshouseHost.exe", 30000)) << "a stand-in container did not end";
}

bool ModuleLoadedIn(HANDLE process, const wchar_t* fileName)
{
    Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, ::GetProcessId(process)));
    // Also false when no snapshot can be taken, as can happen while a process is still starting,
    // so callers should poll.
    if (!snapshot)
    {
        return false;
    }
    MODULEENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Module32FirstW(snapshot.get(), &entry); more;
         more = ::Module32NextW(snapshot.get(), &entry))
    {
        if (_wcsicmp(entry.szModule, fileName) == 0)
        {
            return true;
        }
    }
    return false;
}

// Tests whether the name exists, not whether the mutex is owned. A failure to open it for whatever
// reason counts as absent.
bool MutexExists(const wchar_t* name)
{
    Tessel::unique_handle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name));
    return static_cast<bool>(mutex);
}

std::vector<std::string> Only(const std::vector<std::string>& all, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> kept;
    for (const std::string& line : all)
    {
        for (const std::string& prefix : prefixes)
        {
            // The space belongs to the comparison, so "m10" does not match a line that starts with
            // "m100".
            if (line.compare(0, prefix.size() + 1, prefix + " ") == 0)
            {
                kept.push_back(line);
                // Keeps a line from being added twice when more than one prefix matches.
                break;
            }
        }
    }
    return kept;
}

} // namespace uihosttest
