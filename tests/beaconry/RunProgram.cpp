// Runs a program of the build for a test and collects what it printed.
#include "RunProgram.h"

#include "core/UniqueHandle.h"

// Runs a program, returning its exit code and what it printed.
DWORD RunProgram(const std::wstring& commandLine, std::string& output)
{
    // TRUE makes both pipe ends inheritable; the child needs only the write end, so the read end
    // loses the flag below.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    {
        return ::GetLastError();
    }
    Tessel::unique_handle reader(readEnd);
    Tessel::unique_handle writer(writeEnd);
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into its command line, so it gets a modifiable copy.
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    {
        // The error is read before the pipe handles' destructors run.
        return ::GetLastError();
    }
    Tessel::unique_handle processHandle(process.hProcess);
    Tessel::unique_handle threadHandle(process.hThread);
    // The child has its own copy; with this one open, ReadFile would never see the pipe end.
    writer.reset();
    char buffer[512];
    DWORD read = 0;
    // Draining comes before the wait, since a child blocked on a full pipe cannot exit.
    while (::ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0)
    {
        output.append(buffer, read);
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    return code;
}
