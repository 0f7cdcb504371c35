// Scratch registry keys and folders for tests.
#include "TestSupport.h"

#include <shlwapi.h>

#include <vector>

namespace ovtest
{

// Gives a test its own registry key path and temp folder, and adds helpers that count handles,
// restart the test program and translate paths under Wine. ScratchKeyPath and TempDir build their
// names from the suite, the test and the process id on first use and cache them in the fixture; an
// empty member means the test never asked. TearDown reads those same members to decide what to
// delete, so a key or folder placed elsewhere is not cleaned up. StartThisProgram hands back an
// owned process handle that ExitCodeOf can then wait on.
DWORD HandleCount()
{
    DWORD count = 0;
    // Handle values are multiples of 4, so the probe tries 4, 8 and so on up to 0x1FFFC, which is
    // 32767 candidates; a handle above that is not counted.
    for (ULONG_PTR value = 4; value < 0x20000; value += 4)
    {
        DWORD flags = 0;
        count += ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    }
    return count;
}

DWORD HandleCountOf(HANDLE process)
{
    DWORD count = 0;
    for (ULONG_PTR value = 4; value < 0x20000; value += 4)
    {
        // A successful duplicate lands in this process and is closed when copy leaves scope at the
        // end of the pass, so counting does not pile up handles here.
        Tessel::unique_handle copy;
        if (::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), copy.put(), 0,
                              FALSE, DUPLICATE_SAME_ACCESS))
        {
            ++count;
        }
    }
    return count;
}

std::string Narrow(const std::wstring& text)
{
    // WideCharToMultiByte treats a length of 0 as an error, so empty text is answered before the
    // call.
    if (text.empty())
    {
        return {};
    }
    // The first call just measures. With an explicit length instead of -1 the size leaves out a
    // terminator, so a single U+00E9 gives size 2 and a two-byte string.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr,
                          nullptr);
    return out;
}

std::wstring BuildDir()
{
    wchar_t unixPath[MAX_PATH * 2] = {};
    if (::GetEnvironmentVariableW(L"OV_BUILD_DIR", unixPath, MAX_PATH * 2) == 0)
    {
        return {};
    }
    // Wine maps the Unix root to drive Z:.
    std::wstring path = L"Z:";
    path += unixPath;
    // With the variable set to /home/ci/build the result is Z:\home\ci\build.
    for (auto& c : path)
    {
        if (c == L'/')
        {
            c = L'\\';
        }
    }
    return path;
}

// The variable is set in this process just long enough for CreateProcessW to copy the environment,
// then removed, so a value it had before the call is lost.
Tessel::unique_handle StartThisProgram(const wchar_t* filter, const wchar_t* name, const wchar_t* value)
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The program path is quoted because it may hold spaces; the filter is not, so it must be free
    // of them.
    std::wstring command =
        L"\"" + std::wstring(self) + L"\" --gtest_filter=" + std::wstring(filter) + L" --gtest_color=no";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // The child inherits the environment as it is at its start.
    ::SetEnvironmentVariableW(name, value);
    const BOOL started = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::SetEnvironmentVariableW(name, nullptr);
    if (!started)
    {
        return Tessel::unique_handle();
    }
    // Wrapped so that the thread handle is closed on return; the caller owns the process handle
    // alone.
    Tessel::unique_handle thread(process.hThread);
    return Tessel::unique_handle(process.hProcess);
}

// A timeout does not end the process: it keeps running and the caller still owns the handle.
DWORD ExitCodeOf(HANDLE process, DWORD milliseconds)
{
    DWORD exitCode = 0xFFFFFFFF;
    if (::WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0 ||
        !::GetExitCodeProcess(process, &exitCode))
    {
        return 0xFFFFFFFF;
    }
    return exitCode;
}

std::wstring ExeDir()
{
    // Windows paths stay below 32768 characters, so the name is not cut short.
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring path(buffer.data(), length);
    // The cut drops the separator too: C:\t\core_tests.exe gives C:\t.
    return path.substr(0, path.find_last_of(L"\\/"));
}

void RemoveTree(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        return;
    }
    // Just a real directory is walked. Going down through a link would delete the files of the
    // folder it points to.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE)
        {
            do
            {
                const std::wstring name = data.cFileName;
                // Listings include the folder itself and its parent under these names; following
                // them would recurse without end or climb out of the tree.
                if (name != L"." && name != L"..")
                {
                    // Children go first because RemoveDirectoryW takes an empty folder only.
                    RemoveTree(path + L"\\" + name);
                }
            } while (::FindNextFileW(find, &data));
            ::FindClose(find);
        }
        ::RemoveDirectoryW(path.c_str());
        return;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        ::RemoveDirectoryW(path.c_str()); // a junction or directory link: remove the link only
        return;
    }
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
}

std::string HostPath(const std::wstring& path)
{
    using ToUnixFn = char*(CDECL*)(const wchar_t*);
    // Wine's kernel32 exports this function and the Windows one does not, so on Windows toUnix is
    // null and the result is empty.
    const auto toUnix = reinterpret_cast<ToUnixFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    char* unixPath = toUnix != nullptr ? toUnix(path.c_str()) : nullptr;
    // The text is copied before the buffer, which Wine allocates on the process heap, is freed.
    const std::string result = unixPath != nullptr ? unixPath : "";
    ::HeapFree(::GetProcessHeap(), 0, unixPath);
    return result;
}

static std::wstring Widen(const char* text)
{
    std::wstring out;
    for (; text && *text; ++text)
    {
        // The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9, not
        // 0xFFE9.
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*text)));
    }
    return out;
}

const std::wstring& ScratchTest::ScratchKeyPath()
{
    if (m_keyPath.empty())
    {
        // GoogleTest returns null here when no test is running, so the first call must come from
        // inside a test.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_keyPath = L"Software\\OvTests\\" + Widen(info->test_suite_name()) + L"." + Widen(info->name()) +
                    L"." + std::to_wstring(::GetCurrentProcessId());
        for (auto& c : m_keyPath)
        {
            if (c == L'/')
            {
                c = L'_'; // parameterised test names
            }
        }
    }
    return m_keyPath;
}

// The caller owns the returned key and must close it. On failure the test is marked failed but
// goes on, so callers have to expect null.
HKEY ScratchTest::ScratchKey(HKEY root, REGSAM access)
{
    HKEY key = nullptr;
    const LSTATUS status =
        ::RegCreateKeyExW(root, ScratchKeyPath().c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
    {
        ADD_FAILURE() << "cannot create scratch key, error " << status;
        return nullptr;
    }
    return key;
}

const std::wstring& ScratchTest::TempDir()
{
    if (m_tempDir.empty())
    {
        wchar_t base[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH, base);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::wstring dir = std::wstring(base) + L"ovtest." + Widen(info->test_suite_name()) + L"." +
                           Widen(info->name()) + L"." + std::to_wstring(::GetCurrentProcessId());
        // Starts behind the temp path, so just the part built from the test's name is changed.
        for (size_t i = wcslen(base); i < dir.size(); ++i)
        {
            if (dir[i] == L'/')
            {
                dir[i] = L'_';
            }
        }
        // A folder left by an earlier run that had the same process id would make CreateDirectoryW
        // fail.
        RemoveTree(dir);
        if (!::CreateDirectoryW(dir.c_str(), nullptr))
        {
            ADD_FAILURE() << "cannot create temp folder, error " << ::GetLastError();
        }
        m_tempDir = dir;
    }
    return m_tempDir;
}

static void DeleteScratch(HKEY root, const std::wstring& path)
{
    // The test may have written in either registry view: clear both.
    for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_64KEY), static_cast<REGSAM>(KEY_WOW64_32KEY)})
    {
        HKEY key = nullptr;
        // RegDeleteTreeW with a null subkey empties the opened key but leaves the key itself,
        // hence the separate RegDeleteKeyExW. A view in which the key does not open is passed
        // over.
        if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS | view, &key) == ERROR_SUCCESS)
        {
            ::RegDeleteTreeW(key, nullptr);
            ::RegCloseKey(key);
            ::RegDeleteKeyExW(root, path.c_str(), view, 0);
        }
    }
}

void ScratchTest::TearDown()
{
    // The cached path does not tell which root the test used, so both are tried.
    if (!m_keyPath.empty())
    {
        DeleteScratch(HKEY_CURRENT_USER, m_keyPath);
        DeleteScratch(HKEY_LOCAL_MACHINE, m_keyPath);
    }
    if (!m_tempDir.empty())
    {
        RemoveTree(m_tempDir);
    }
}

} // namespace ovtest
