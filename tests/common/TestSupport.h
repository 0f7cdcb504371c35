// Shared test fixtures: a scratch registry key and a scratch folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include "core/UniqueHandle.h"

#include <string>

namespace ovtest
{

// Path of the build folder (set by the Wine runner), as a Windows path; empty when not run by ctest.
std::wstring BuildDir();

// Folder of the running test executable.
std::wstring ExeDir();

// Starts this test program again for the tests `filter` names (a --gtest_filter pattern), with the
// environment variable `name` set to `value` in it only. Empty when it could not start.
Tessel::unique_handle StartThisProgram(const wchar_t* filter, const wchar_t* name, const wchar_t* value);
// The exit code of `process` once it ends within `milliseconds`; 0xFFFFFFFF when it does not.
DWORD ExitCodeOf(HANDLE process, DWORD milliseconds);

// Recursively removes a folder; never follows links (a link itself is removed).
void RemoveTree(const std::wstring& path);

// The host's path of a Windows path, as Wine maps it (UTF-8); empty where there is no such mapping.
std::string HostPath(const std::wstring& path);

// Narrow/wide conversions for messages.
std::string Narrow(const std::wstring& text);

// Open handles of this process, found by probing the handle table (Wine reports no handle count).
DWORD HandleCount();
// Open handles of another process (opened with PROCESS_DUP_HANDLE), found the same way.
DWORD HandleCountOf(HANDLE process);

// Base fixture: each test gets `ScratchKeyPath()` (use it under HKCU or HKLM, in either view) and a
// `TempDir()`; both are created lazily and removed, in every root and view, when the test ends.
class ScratchTest : public ::testing::Test
{
protected:
    void TearDown() override;

    // "Software\OvTests\<suite>.<test>.<pid>" — relative to the root passed to ScratchKey().
    const std::wstring& ScratchKeyPath();
    // Opens (creating) the scratch key under `root` with `access`; the key is deleted at tear-down.
    HKEY ScratchKey(HKEY root = HKEY_CURRENT_USER, REGSAM access = KEY_ALL_ACCESS);
    const std::wstring& TempDir();

private:
    std::wstring m_keyPath;
    std::wstring m_tempDir;
};

} // namespace ovtest
