// Helpers shared by the core library's file and version tests.
#pragma once

#include "core/FileUtils.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <windows.h>
#include <objbase.h>

#include <cstring>
#include <string>

namespace ovtest
{

// The test library with a known version resource, built beside the test program.
inline std::wstring FixtureLibrary()
{
    return ExeDir() + L"\\VersionFixture.dll";
}

// Restores the process's current directory when a test has moved it.
class CurrentDirectoryGuard
{
public:
    CurrentDirectoryGuard()
    {
        wchar_t buffer[MAX_PATH * 2] = {};
        ::GetCurrentDirectoryW(MAX_PATH * 2, buffer);
        m_saved = buffer;
    }
    CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
    CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;
    ~CurrentDirectoryGuard() { ::SetCurrentDirectoryW(m_saved.c_str()); }

private:
    std::wstring m_saved;
};

// Known folders answered from the test: `folder` with `result`; an empty folder with success gives no path.
class FakeShellFolders : public Tessel::ShlObjAPI
{
public:
    HRESULT GetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE, PWSTR* path) override
    {
        ++calls;
        lastFolderId = folderId;
        lastFlags = flags;
        *path = nullptr;
        if (FAILED(result) || folder.empty())
        {
            return result;
        }
        const size_t bytes = (folder.size() + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(*path, folder.c_str(), bytes);
        return S_OK;
    }

    HRESULT result = S_OK;
    std::wstring folder;
    int calls = 0;
    GUID lastFolderId = {};
    DWORD lastFlags = 0xFFFFFFFF;
};

} // namespace ovtest
