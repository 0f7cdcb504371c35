// What the UI host tests share: the installed layout of the build, the provider list and script, and the
// stand-in host program run as a process.
#pragma once

#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <string>
#include <vector>

namespace uihosttest
{

// Keys the session services read and the stand-ins' scripts (HKLM, HKCU).
namespace keys
{
constexpr const wchar_t* kSequence = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence";
constexpr const wchar_t* kUiSettings = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui";
constexpr const wchar_t* kOvUtilScript = L"Software\\Orvane\\Standins\\OvUtil";
constexpr const wchar_t* kGlasshouseScript = L"Software\\Orvane\\Standins\\Glasshouse";
constexpr const wchar_t* kOem = L"Software\\Orvane\\TLX\\Oem";
constexpr const wchar_t* kQueryParams = L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute\\QueryParams";
} // namespace keys

// <build>\tests\uihost\layout\<sub>
std::wstring Layout(const std::wstring& sub);
std::wstring HostProgram();

// Lists the providers (name → Path) under PlatformMgrs; removes them when destroyed. Sets the script and
// log files for the stand-in provider through the environment this process hands its children.
class ProviderSetup
{
public:
    ProviderSetup(const std::wstring& folder);
    ~ProviderSetup();
    void Add(const std::wstring& name, const std::wstring& path, DWORD type = REG_SZ);
    void AddRaw(const std::wstring& name, DWORD type, const void* data, DWORD bytes);
    void Script(const std::wstring& text);
    std::vector<std::string> LogLines() const;
    // Waits until the log holds `line` (at most `ms`).
    bool WaitForLine(const std::string& line, DWORD ms = 20000) const;
    const std::wstring& LogPath() const { return m_log; }

private:
    std::wstring m_script;
    std::wstring m_log;
};

// The stand-in host program as a child process with its output in a file.
class HostRun
{
public:
    // `commandLine` is the whole line (program included), as the child will see it.
    explicit HostRun(const std::wstring& commandLine, const std::wstring& outputFile, bool stall = false);
    ~HostRun();
    bool Started() const { return static_cast<bool>(m_process); }
    // Waits for the end; the exit code, or STILL_ACTIVE on time-out.
    DWORD Wait(DWORD ms = 30000);
    // Lets a stalled program end.
    void Release();
    std::string Output() const;
    // Waits until the output holds `text` (at most `ms`).
    bool WaitForOutput(const std::string& text, DWORD ms = 20000) const;
    HANDLE Process() const { return m_process.get(); }

private:
    std::wstring m_output;
    std::wstring m_stallName;
    Tessel::unique_handle m_stall;
    Tessel::unique_handle m_process;
};

// Starts `program` (no arguments) as a child of this process; its id goes to `pid`. Null when it did not
// start (a test failure).
Tessel::unique_handle StartProgram(const std::wstring& program, DWORD* pid);

// Writes a REG_DWORD or REG_SZ value (creating the key); a failure fails the test.
void SetDword(HKEY root, const wchar_t* key, const wchar_t* name, DWORD value);
void SetText(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& text);
// The bytes of a file another process writes (empty when it is not there).
std::string FileBytes(const std::wstring& path);

// Waits (at most `ms`) until no process of this image file name runs; false when one still does.
bool WaitForProcessesToEnd(const wchar_t* fileName, DWORD ms);

// Sets the stand-in container's exit event and waits until every container has ended. The caller keeps
// its handle to the event open meanwhile: a container still starting opens the same, signalled event,
// while one that opened it only after the last handle closed would wait on a fresh one for ever.
void LetContainersGo(HANDLE exitEvent);

// Whether a library of that file name is loaded in the process.
bool ModuleLoadedIn(HANDLE process, const wchar_t* fileName);
// Whether a named mutex exists in this session.
bool MutexExists(const wchar_t* name);
// The lines of `all` that start with one of `prefixes` (module call lines of chosen modules).
std::vector<std::string> Only(const std::vector<std::string>& all, const std::vector<std::string>& prefixes);

} // namespace uihosttest
