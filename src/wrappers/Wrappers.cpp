// The SDK's operating-system wrappers: thin forwards to Windows, except the trust-checked library load
// and the registry reads that answer module status codes.
#include "wrappers/DllAPI.h"
#include "wrappers/PathAPI.h"
#include "wrappers/ProcessAPI.h"
#include "wrappers/RegistryAPI.h"
#include "wrappers/ShlObjAPI.h"

#include "Logging/LogFacade.h"
#include "core/RegKey.h"
#include "core/UniqueHandle.h"
#include "wrappers/ModuleStatus.h"

#include <shlwapi.h>
#include <wtsapi32.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace Kestro
{

// ---- DllAPI

bool DllAPI::loadLibrary(const std::wstring& path, HMODULE* handle)
{
    // Going through the internal function is what puts the trust check in front of this load;
    // calling LoadLibraryExW directly here would bypass it.
    HMODULE module = internal::TrustedLoadLibrary(path.c_str(), 0);
    if (module == nullptr)
    {
        OV_LOG_FAIL(L"LoadLibrary Failed. GLE: %lu", ::GetLastError());
        return false;
    }
    // A null output pointer is accepted: the library stays loaded and the result is still true,
    // but the caller gets no handle for freeLibrary. On failure an output handle keeps its old
    // value.
    if (handle != nullptr)
    {
        *handle = module;
    }
    return true;
}

FARPROC DllAPI::getProcAddress(HMODULE module, const char* name)
{
    return ::GetProcAddress(module, name);
}

bool DllAPI::isTrusted(const std::wstring& path)
{
    // The empty path is turned down before the validation is asked. Zero is the accepting answer,
    // so a code such as 5 comes out as false.
    return !path.empty() && internal::ValidateTrusted(path.c_str()) == 0;
}

bool DllAPI::freeLibrary(HMODULE module)
{
    return ::FreeLibrary(module) != FALSE;
}

bool DllAPI::getModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* handle)
{
    return ::GetModuleHandleExW(flags, name, handle) != FALSE;
}

// ---- PathAPI

bool PathAPI::fileExists(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathAPI::directoryExists(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // test a missing path would pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathAPI::regularFileExists(const std::wstring& path)
{
    struct _stat64 info;
    return ::_wstat64(path.c_str(), &info) == 0 && (info.st_mode & _S_IFREG) != 0;
}

// Deletes the matching files directly inside folder and leaves subdirectories alone. One file that
// cannot be deleted makes the answer false but does not stop the loop.
bool PathAPI::deleteFiles(const std::wstring& folder, const std::wstring& pattern)
{
    WIN32_FIND_DATAW data;
    Tessel::unique_hfind find(::FindFirstFileW((folder + L"\\" + pattern).c_str(), &data));
    if (!find)
    {
        // Finding no match counts as success, since there is nothing to delete; a missing folder
        // gives another error code and so false.
        return ::GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    bool all = true;
    do
    {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            // DeleteFileW stands left of && so that it runs for each file; with all in front, the
            // first failure would keep the later files from being tried.
            all = ::DeleteFileW((folder + L"\\" + data.cFileName).c_str()) != FALSE && all;
        }
    } while (::FindNextFileW(find.get(), &data));
    return all;
}

bool PathAPI::createDirectoryTree(const std::wstring& path)
{
    if (path.empty() || directoryExists(path))
    {
        return !path.empty();
    }
    const size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 2)
    {
        createDirectoryTree(path.substr(0, slash));
    }
    // The directory may have appeared since the check above, made by another process or, for a
    // path with a trailing slash, by the recursive call, which received the same path without it.
    // Both cases count as success.
    return ::CreateDirectoryW(path.c_str(), nullptr) != FALSE || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// Empties the directory depth first and then removes it, since RemoveDirectoryW takes only an
// empty one. Failures on the way are not reported one by one: whatever is left behind makes the
// last call fail and the answer false.
bool PathAPI::removeDirectoryTree(const std::wstring& path)
{
    WIN32_FIND_DATAW data;
    Tessel::unique_hfind find(::FindFirstFileW((path + L"\\*").c_str(), &data));
    if (find)
    {
        do
        {
            const std::wstring name = data.cFileName;
            // The search for * returns these two as well. Following the first would recurse into
            // the same directory again and again, and the second would climb into the parent.
            if (name == L"." || name == L"..")
            {
                continue;
            }
            const std::wstring child = path + L"\\" + name;
            // A directory that is a reparse point, such as a junction, is not entered, because the
            // recursion would delete the contents of its target. The next branch removes just the
            // link.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
            {
                removeDirectoryTree(child);
            }
            else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            {
                ::RemoveDirectoryW(child.c_str());
            }
            else
            {
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(find.get(), &data));
    }
    return ::RemoveDirectoryW(path.c_str()) != FALSE;
}

HANDLE PathAPI::createFile(const wchar_t* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                           DWORD disposition, DWORD flags, HANDLE templateFile)
{
    return ::CreateFileW(name, access, share, security, disposition, flags, templateFile);
}

BOOL PathAPI::moveFile(const wchar_t* from, const wchar_t* to)
{
    return ::MoveFileW(from, to);
}

BOOL PathAPI::deleteFile(const wchar_t* path)
{
    return ::DeleteFileW(path);
}

BOOL PathAPI::readDirectoryChanges(HANDLE directory, void* buffer, DWORD length, BOOL subtree, DWORD filter,
                                   DWORD* returned, OVERLAPPED* overlapped,
                                   LPOVERLAPPED_COMPLETION_ROUTINE routine)
{
    // For an overlapped request the buffer and the overlapped structure must stay alive until it
    // completes. A completion routine runs only while the thread that made the request waits
    // alertably, for example in sleepEx with alertable TRUE.
    return ::ReadDirectoryChangesW(directory, buffer, length, subtree, filter, returned, overlapped, routine);
}

const wchar_t* PathAPI::findFileName(const wchar_t* path)
{
    return ::PathFindFileNameW(path);
}

DWORD PathAPI::getLongPathName(const wchar_t* shortPath, wchar_t* longPath, DWORD length)
{
    return ::GetLongPathNameW(shortPath, longPath, length);
}

DWORD PathAPI::sleepEx(DWORD milliseconds, BOOL alertable)
{
    return ::SleepEx(milliseconds, alertable);
}

BOOL PathAPI::cancelIoEx(HANDLE file, OVERLAPPED* overlapped)
{
    return ::CancelIoEx(file, overlapped);
}

BOOL PathAPI::closeHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}

HANDLE PathAPI::findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* data)
{
    return ::FindFirstFileW(pattern, data);
}

BOOL PathAPI::findNextFile(HANDLE find, WIN32_FIND_DATAW* data)
{
    return ::FindNextFileW(find, data);
}

BOOL PathAPI::findClose(HANDLE find)
{
    return ::FindClose(find);
}

DWORD PathAPI::getLastError()
{
    return ::GetLastError();
}

bool PathAPI::readFile(const std::wstring& path, std::wstring& text)
{
    std::wifstream stream(path.c_str(), std::ios::in);
    if (!stream.is_open())
    {
        return false;
    }
    stream.seekg(0, std::ios::end);
    const auto length = stream.tellg();
    stream.seekg(0, std::ios::beg);
    // The length counts bytes and is only an upper bound, because text mode turns CR LF into one
    // character: the four bytes a, CR, LF, b read as three characters, and the resize to gcount
    // drops the unused fourth. A failed tellg gives -1 and so an empty text.
    text.assign(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    stream.read(&text[0], static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(stream.gcount()));
    return true;
}

bool PathAPI::writeFile(const std::wstring& path, const std::wstring& text)
{
    std::wofstream stream(path.c_str(), std::ios::out);
    if (!stream.is_open())
    {
        return false;
    }
    stream << text;
    return static_cast<bool>(stream);
}

// ---- ProcessAPI

DWORD ProcessAPI::GetCurrentProcessId()
{
    // The leading :: is essential: the members of this class carry the names of the Windows
    // functions, so an unqualified call would find the member itself and recurse without end. The
    // same holds for the forwards below.
    return ::GetCurrentProcessId();
}
DWORD ProcessAPI::GetProcessId(HANDLE process)
{
    return ::GetProcessId(process);
}
BOOL ProcessAPI::ProcessIdToSessionId(DWORD processId, DWORD* sessionId)
{
    return ::ProcessIdToSessionId(processId, sessionId);
}
DWORD ProcessAPI::WTSGetActiveConsoleSessionId()
{
    return ::WTSGetActiveConsoleSessionId();
}
HANDLE ProcessAPI::GetCurrentProcess()
{
    return ::GetCurrentProcess();
}
BOOL ProcessAPI::CreateProcessAsUserW(HANDLE token, const wchar_t* application, wchar_t* commandLine,
                                      LPSECURITY_ATTRIBUTES processAttributes,
                                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                      void* environment, const wchar_t* directory, STARTUPINFOW* startup,
                                      PROCESS_INFORMATION* information)
{
    return ::CreateProcessAsUserW(token, application, commandLine, processAttributes, threadAttributes,
                                  inherit, flags, environment, directory, startup, information);
}
BOOL ProcessAPI::CreateProcessAsUserW(HANDLE token, const wchar_t* application, wchar_t* commandLine,
                                      DWORD flags, void* environment, const wchar_t* directory,
                                      STARTUPINFOW* startup, PROCESS_INFORMATION* information)
{
    return ::CreateProcessAsUserW(token, application, commandLine, nullptr, nullptr, FALSE, flags,
                                  environment, directory, startup, information);
}
BOOL ProcessAPI::OpenProcessToken(HANDLE process, DWORD access, HANDLE* token)
{
    return ::OpenProcessToken(process, access, token);
}
BOOL ProcessAPI::AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState,
                                       DWORD length, TOKEN_PRIVILEGES* previous, DWORD* returned)
{
    // Success does not mean that the privileges were granted: GetLastError must be asked as well,
    // right after the call, for ERROR_NOT_ALL_ASSIGNED.
    return ::AdjustTokenPrivileges(token, disableAll, newState, length, previous, returned);
}
BOOL ProcessAPI::LookupPrivilegeValueW(const wchar_t* system, const wchar_t* name, LUID* luid)
{
    return ::LookupPrivilegeValueW(system, name, luid);
}
BOOL ProcessAPI::GetExitCodeProcess(HANDLE process, DWORD* code)
{
    return ::GetExitCodeProcess(process, code);
}
BOOL ProcessAPI::TerminateProcess(HANDLE process, UINT code)
{
    return ::TerminateProcess(process, code);
}
BOOL ProcessAPI::CloseHandle(HANDLE handle)
{
    return ::CloseHandle(handle);
}
DWORD ProcessAPI::GetLastError()
{
    return ::GetLastError();
}
DWORD ProcessAPI::WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return ::WaitForSingleObject(handle, milliseconds);
}
HANDLE ProcessAPI::OpenProcess(DWORD access, BOOL inherit, DWORD processId)
{
    return ::OpenProcess(access, inherit, processId);
}
HANDLE ProcessAPI::CreateToolhelp32Snapshot(DWORD flags, DWORD processId)
{
    return ::CreateToolhelp32Snapshot(flags, processId);
}
BOOL ProcessAPI::Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry)
{
    // The caller must set entry->dwSize before this call, or it fails.
    return ::Process32FirstW(snapshot, entry);
}
BOOL ProcessAPI::Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry)
{
    return ::Process32NextW(snapshot, entry);
}

// ---- RegistryAPI

uint32_t RegistryAPI::getString(const std::wstring& keyPath, const std::wstring& valueName,
                                std::wstring& value)
{
    Tessel::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS)
    {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // Room for 260 characters and the terminator. Reading into a local buffer leaves the caller's
    // value untouched when the query fails.
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD chars = MAX_PATH + 1;
    if (key.QueryStringValue(valueName.c_str(), buffer, &chars) != ERROR_SUCCESS)
    {
        return MODULE_STATUS_UNSUCCESSFUL; // missing, not a string, or longer than 260 characters
    }
    value.assign(buffer, wcsnlen(buffer, MAX_PATH));
    return MODULE_STATUS_SUCCESS;
}

uint32_t RegistryAPI::getDWORD(const std::wstring& keyPath, const std::wstring& valueName, uint32_t& value)
{
    Tessel::CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ) != ERROR_SUCCESS)
    {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    // DWORD is unsigned long, a type distinct from uint32_t in spite of its equal size, so the
    // number is read into a local and copied to the caller only on success.
    DWORD number = 0;
    if (key.QueryDWORDValue(valueName.c_str(), number) != ERROR_SUCCESS)
    {
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    value = number;
    return MODULE_STATUS_SUCCESS;
}

// ---- ShlObjAPI

HRESULT ShlObjAPI::getKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path)
{
    return ::SHGetKnownFolderPath(id, flags, token, path);
}

} // namespace Kestro
