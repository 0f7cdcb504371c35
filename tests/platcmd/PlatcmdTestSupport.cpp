// This test program's text log, the Stagehand.exe runs and file helpers of the command program's tests.
#include "PlatcmdTestSupport.h"

#include "Logging/LogFacade.h"
#include "TestSupport.h"
#include "core/FormatString.h"
#include "core/IniReader.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <shlobj.h>

namespace platcmdtest
{
namespace
{

// Both the log folder path and InitLogging take this name, so the folder the tests read and the
// component the logger is given stay the same.
const wchar_t kComponent[] = L"PlatcmdTests";

std::wstring ProgramData()
{
    PWSTR path = nullptr;
    ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, &path);
    // The pointer stays null when the lookup fails, and a std::wstring must not be built from
    // null. The text is copied before the buffer is freed.
    std::wstring out = path != nullptr ? path : L"";
    ::CoTaskMemFree(path);
    return out;
}

// Cuts after the last backslash, then before the last dot: "C:\x\Stagehand.exe" gives "Stagehand".
// Without a backslash, npos + 1 wraps to 0 and the whole text is kept; without a dot nothing is
// cut off.
std::wstring BaseName(const std::wstring& path)
{
    std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

std::wstring LogFolderOf(const wchar_t* component, const std::wstring& exeBase)
{
    return ProgramData() + L"\\Orvane\\OVLOGS\\" + component + L"\\" + exeBase;
}

std::wstring ReadLogFiles(const std::wstring& folder, const std::wstring& base)
{
    std::wstring text;
    // Joins 000.log, 001.log and 002.log in number order. A missing one reads as empty and adds
    // nothing.
    for (int i = 0; i < 3; ++i)
    {
        const std::wstring path = folder + L"\\" + base + Tessel::FormatWide(L"%03d.log", i);
        std::wstring file = ReadWideFile(path);
        // Each file can begin with its own byte-order mark, which would otherwise end up in the
        // middle of the joined text.
        if (!file.empty() && file[0] == 0xFEFF)
        {
            file.erase(0, 1);
        }
        text += file;
    }
    return text;
}

std::wstring SelfBase()
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return BaseName(self);
}

// Before any test, as the program's entry point would: this process logs to its text file, every level.
class OwnLogStartup : public ::testing::Environment
{
public:
    // The folder is made first and the severity is set in its log.ini before InitLogging, so the
    // setting is in place when logging starts.
    void SetUp() override
    {
        const std::wstring folder = LogFolderOf(kComponent, SelfBase());
        ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
        Tessel::CObfuscatedIniReader settings;
        settings.Load((folder + L"\\log.ini").c_str());
        settings.WriteInt(L"Config", L"Severity", 0);
        ETWLogging::InitLogging(nullptr, kComponent, nullptr, nullptr, 1);
        ETWLogging::IsLogLevelEnabled(1);
    }
};
// Registered during static initialization because googletest needs its environments before the
// tests run. The framework owns the object and deletes it.
const auto* const g_ownLog = ::testing::AddGlobalTestEnvironment(new OwnLogStartup);

} // namespace

std::wstring OwnLogText()
{
    return ReadLogFiles(LogFolderOf(kComponent, SelfBase()), SelfBase());
}

size_t CountOf(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    // Continues after each match, so matches do not overlap: "aa" is found twice in "aaaa". `part`
    // must not be empty, or the position would never advance.
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

size_t LogDelta::Added(const std::wstring& text) const
{
    const size_t now = CountOf(m_read(), text);
    const size_t before = CountOf(m_before, text);
    // The counts are unsigned. If the log now holds fewer matches, say 1 after 3, the answer is 0
    // and not a huge wrapped number.
    return now >= before ? now - before : 0;
}

std::wstring LayoutDir()
{
    return ovtest::BuildDir() + L"\\tests\\platcmd\\layout";
}

std::wstring StandinDir(const wchar_t* name)
{
    return ovtest::BuildDir() + L"\\standins\\" + name;
}

std::wstring CommonFilesX86()
{
    wchar_t folder[MAX_PATH] = {};
    return SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMONX86, nullptr, SHGFP_TYPE_CURRENT,
                                        folder))
               ? std::wstring(folder)
               : std::wstring();
}

std::wstring MakeInstallerDir()
{
    const std::wstring commonFiles = CommonFilesX86();
    if (commonFiles.empty())
    {
        return std::wstring();
    }
    const std::wstring folder = commonFiles + L"\\Orvane\\Installer";
    ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    return folder;
}

bool PlaceInstaller(const std::wstring& target, bool isSigned)
{
    const std::wstring source = StandinDir(L"installer") + (isSigned ? L"" : L"\\unsigned") + L"\\ovinst.exe";
    // FALSE lets the copy overwrite an installer already at the target.
    return ::CopyFileW(source.c_str(), target.c_str(), FALSE) != FALSE;
}

std::wstring ReadWideFile(const std::wstring& path)
{
    const std::string bytes = ReadNarrowFile(path);
    // Integer division drops an odd last byte: 5 bytes give 2 characters.
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    if (!text.empty())
    {
        memcpy(&text[0], bytes.data(), text.size() * sizeof(wchar_t));
    }
    return text;
}

std::string ReadNarrowFile(const std::wstring& path)
{
    // Sharing read, write and delete lets a log be read while another handle still has it open for
    // writing.
    const Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    LARGE_INTEGER size{};
    // A file over 16 MiB gives the same empty result as one that cannot be opened.
    if (!file || !::GetFileSizeEx(file.get(), &size) || size.QuadPart > (16 << 20))
    {
        return bytes;
    }
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty() &&
        !::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr))
    {
        read = 0;
    }
    // Trims to the bytes really read, so a failed read returns empty text and not a run of zeros.
    bytes.resize(read);
    return bytes;
}

bool FileExists(const std::wstring& path)
{
    // True for a folder as well as for a file.
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

StagehandResult RunStagehand(const std::wstring& arguments)
{
    StagehandResult result;
    const std::wstring folder = LogFolderOf(L"PLATFORM", L"Stagehand");
    // The same three files are read back after the run, so lines left by an earlier run must go
    // first.
    for (int i = 0; i < 3; ++i)
    {
        ::DeleteFileW((folder + L"\\Stagehand" + Tessel::FormatWide(L"%03d.log", i)).c_str());
    }
    const std::wstring program = LayoutDir() + L"\\Stagehand.exe";
    // Not const, because CreateProcessW may write into the command line buffer. The quotes keep a
    // path with spaces together as one argument.
    std::wstring commandLine = L"\"" + program + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &started))
    {
        ADD_FAILURE() << "Stagehand.exe did not start: " << ::GetLastError();
        return result;
    }
    // Both handles are owned from here on, so the timeout return closes them too.
    const Tessel::unique_handle process(started.hProcess);
    const Tessel::unique_handle thread(started.hThread);
    result.processId = started.dwProcessId;
    if (::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0)
    {
        // The process handle still held keeps the id from being reused, so this opens the same
        // process. If opening fails, the original handle is used.
        const Tessel::unique_handle byId(::OpenProcess(PROCESS_TERMINATE, FALSE, started.dwProcessId));
        ::TerminateProcess(byId ? byId.get() : process.get(), 1);
        ::WaitForSingleObject(process.get(), 5000);
        ADD_FAILURE() << "Stagehand.exe " << ovtest::Narrow(arguments) << " did not end within 30 s";
        return result;
    }
    ::GetExitCodeProcess(process.get(), &result.exitCode);
    // Read only after the process has ended, so no more lines can come from it. A timed-out run
    // returns earlier with an empty log.
    result.log = ReadLogFiles(folder, L"Stagehand");
    return result;
}

} // namespace platcmdtest
