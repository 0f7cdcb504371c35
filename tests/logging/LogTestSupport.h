// Helpers of the text-log tests: a logger rooted in the test's scratch folder, file reading and links.
#pragma once

#include "Logging/TextLogging.h"
#include "core/UniqueHandle.h"
#include "TestSupport.h"

#include <windows.h>

#include <string>
#include <vector>

namespace ovtest
{

// A text logger whose program-data folder is a folder of the test's choice.
class RootedLogging : public ETWLogging::CLogging
{
public:
    explicit RootedLogging(std::wstring root) : m_root(std::move(root)) {}
    uint32_t GetBasePath(wchar_t* buffer, size_t capacity) override
    {
        if (m_root.size() + 1 > capacity)
        {
            return 80;
        }
        wcscpy_s(buffer, capacity, m_root.c_str());
        return 0;
    }
    void SetLockTimeout(DWORD ms) { m_lockTimeoutMs = ms; }
    using CLogging::AcquireLock;
    using CLogging::ReleaseLock;

private:
    std::wstring m_root;
};

inline std::vector<unsigned char> ReadBytes(const std::wstring& path)
{
    std::vector<unsigned char> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return bytes;
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty())
    {
        ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    }
    CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

inline void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// The UTF-16 text of a log file after its byte-order mark; `hadBom` tells whether one was there.
inline std::wstring ReadLogText(const std::wstring& path, bool* hadBom = nullptr)
{
    const std::vector<unsigned char> bytes = ReadBytes(path);
    const bool bom = bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    if (hadBom != nullptr)
    {
        *hadBom = bom;
    }
    const size_t start = bom ? 2 : 0;
    std::wstring text((bytes.size() - start) / 2, L'\0');
    if (!text.empty())
    {
        memcpy(&text[0], bytes.data() + start, text.size() * 2);
    }
    return text;
}

inline size_t CountOf(const std::wstring& text, const std::wstring& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size()))
    {
        ++count;
    }
    return count;
}

// Plants a folder link at `link` pointing to `target`. Wine's CreateSymbolicLinkW makes nothing, so the
// link is made on the host with ln, reached through Wine's Unix path mapping.
inline bool PlantFolderLink(const std::wstring& link, const std::wstring& target)
{
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) &&
        (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES)
    {
        return true;
    }
    const std::string unixLink = HostPath(link);
    const std::string unixTarget = HostPath(target);
    if (unixLink.empty() || unixTarget.empty())
    {
        return false;
    }
    std::wstring command = L"Z:\\bin\\ln -s ";
    for (const char c : unixTarget + " " + unixLink)
    {
        command.push_back(static_cast<unsigned char>(c));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(L"Z:\\bin\\ln", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    {
        return false;
    }
    const Tessel::unique_handle child(process.hProcess);
    const Tessel::unique_handle childThread(process.hThread);
    WaitForSingleObject(child.get(), 10000);
    for (int i = 0; i < 50; ++i)
    {
        const DWORD attributes = GetFileAttributesW(link.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES)
        {
            return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
        Sleep(20);
    }
    return false;
}

// A process of this program started suspended: its one thread exists and never runs.
struct SuspendedChild
{
    PROCESS_INFORMATION info{};
    Tessel::unique_handle process;
    Tessel::unique_handle thread;
    SuspendedChild()
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring commandLine = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        if (!CreateProcessW(path, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                            nullptr, &startup, &info))
        {
            info = {};
        }
        process.reset(info.hProcess);
        thread.reset(info.hThread);
    }
    ~SuspendedChild()
    {
        if (process)
        {
            End();
        }
    }
    // Ends it; its thread stays known (the handle is kept), so its id is not given out again meanwhile.
    void End()
    {
        TerminateProcess(process.get(), 9);
        WaitForSingleObject(process.get(), 5000);
    }
};

} // namespace ovtest
