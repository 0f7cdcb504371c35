// Shared pieces of the command program's tests: this process's own text log, the layout the program runs
// from, and running Stagehand.exe with a bound.
#pragma once

#include <windows.h>

#include <string>

namespace platcmdtest
{

// Every line of this test program's own text log (its facade logs to the text file from the start).
std::wstring OwnLogText();

// Counts how often a text appears in a log after this object was made.
class LogDelta
{
public:
    explicit LogDelta(std::wstring (*read)() = OwnLogText) : m_read(read), m_before(read()) {}
    size_t Added(const std::wstring& text) const;

private:
    std::wstring (*m_read)();
    std::wstring m_before;
};

size_t CountOf(const std::wstring& text, const std::wstring& part);

// The folder Stagehand.exe runs from in these tests (with loctext.dll beside it).
std::wstring LayoutDir();
// Where the stand-ins were built.
std::wstring StandinDir(const wchar_t* name);

// The common program files (x86) folder; empty when it cannot be found.
std::wstring CommonFilesX86();
// "<common program files (x86)>\Orvane\Installer", where /uninstallcleanup looks for the shared installer;
// made when missing. Empty when the common folder cannot be found.
std::wstring MakeInstallerDir();
// Copies the stand-in installer, signed or unsigned, to `target`.
bool PlaceInstaller(const std::wstring& target, bool isSigned = true);
// The event the stand-in installer sets once it has run.
constexpr wchar_t kInstallerDoneEvent[] = L"Local\\OvInstStandinDone";

struct StagehandResult
{
    DWORD exitCode = 0xFFFFFFFF;
    DWORD processId = 0;
    std::wstring log; // the run's own log lines (the log is emptied before each run)
};

// Runs "<layout>\Stagehand.exe" with `arguments` and waits for it at most 30 s; a run that does not end
// in time is ended by its id and reported as a test failure (exit code 0xFFFFFFFF).
StagehandResult RunStagehand(const std::wstring& arguments);

// Reads a whole file as UTF-16 text (no byte-order mark expected); empty when missing.
std::wstring ReadWideFile(const std::wstring& path);
std::string ReadNarrowFile(const std::wstring& path);
bool FileExists(const std::wstring& path);

} // namespace platcmdtest
