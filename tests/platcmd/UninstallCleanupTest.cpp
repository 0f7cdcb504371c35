// "/uninstallcleanup" in this process: the installer and the folders on its way stay held from its check
// until it has started, so a folder above it swapped for a decoy in between never starts an unsigned one.
#include "PlatcmdTestSupport.h"
#include "TestSupport.h"

#include "platcmd/Commands.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <shellapi.h>
#include <tlhelp32.h>
#include <shlobj.h>

#include <string>
#include <vector>

using platcmdtest::FileExists;
using platcmdtest::StandinDir;

namespace
{

void RemoveTree(const std::wstring& folder)
{
    std::wstring from = folder + L'\0' + L'\0';
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = FOF_NO_UI;
    ::SHFileOperationW(&operation);
}

// True once no process of the program `fileName` runs, within `ms`.
bool ProcessesEnded(const wchar_t* fileName, DWORD ms)
{
    const ULONGLONG until = ::GetTickCount64() + ms;
    for (;;)
    {
        bool running = false;
        Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = snapshot && ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry))
        {
            running = running || _wcsicmp(entry.szExeFile, fileName) == 0;
        }
        if (!running)
        {
            return true;
        }
        if (::GetTickCount64() >= until)
        {
            return false;
        }
        ::Sleep(20);
    }
}

} // namespace

// Right after the installer's check, a folder on its way is renamed and a decoy folder put under its name,
// with an unsigned installer (and a mark) where the checked one was: the installer's own folder, then the
// one above it. Each rename is refused, and the installer that starts is the one checked.
TEST(UninstallCleanup, AFolderAboveTheInstallerCannotBeSwappedBetweenCheckAndStart)
{
    const std::wstring commonFiles = platcmdtest::CommonFilesX86();
    const std::wstring folder = platcmdtest::MakeInstallerDir();
    ASSERT_FALSE(folder.empty());
    const std::wstring orvane = commonFiles + L"\\Orvane";
    const std::wstring installer = folder + L"\\ovinst.exe";
    ASSERT_TRUE(platcmdtest::PlaceInstaller(installer));
    for (const wchar_t* package : {L"PLATFORMSERVICE", L"PLATFORMUI"})
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                         (std::wstring(L"SOFTWARE\\Orvane\\SharedPackages\\") + package).c_str());
    }
    const Tessel::unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, platcmdtest::kInstallerDoneEvent));
    ASSERT_TRUE(done);

    struct Case
    {
        const char* what;
        std::wstring swapped;     // the folder on the way that is renamed
        std::wstring decoy;       // the folder put under its name
        std::wstring decoyFolder; // where the decoy's installer lies before the swap
    };
    const std::wstring decoyRoot = commonFiles + L"\\OrvaneDecoy";
    const Case cases[] = {
        {"the installer's own folder", folder, decoyRoot + L"\\Installer", decoyRoot + L"\\Installer"},
        {"the folder above it", orvane, decoyRoot + L"\\Orvane", decoyRoot + L"\\Orvane\\Installer"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ERROR_SUCCESS, ::SHCreateDirectoryExW(nullptr, c.decoyFolder.c_str(), nullptr));
        ASSERT_TRUE(platcmdtest::PlaceInstaller(c.decoyFolder + L"\\ovinst.exe", false));
        ASSERT_TRUE(::CopyFileW(installer.c_str(), (c.decoyFolder + L"\\decoy.mark").c_str(), FALSE));
        ::DeleteFileW((folder + L"\\ovinst.cmdline.txt").c_str());
        ::ResetEvent(done.get());

        bool renamed = true;
        DWORD error = 0;
        const StartCheckpoint swap = [&](const std::wstring&)
        {
            renamed = ::MoveFileW(c.swapped.c_str(), (c.swapped + L".old").c_str()) != FALSE;
            error = renamed ? 0 : ::GetLastError();
            if (renamed)
            {
                ::MoveFileW(c.decoy.c_str(), c.swapped.c_str());
            }
        };
        EXPECT_EQ(0u, UninstallCleanup(swap));
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(done.get(), 30000))
            << "no installer started";
        const bool decoyStarted =
            FileExists(folder + L"\\decoy.mark") && FileExists(folder + L"\\ovinst.cmdline.txt");
        EXPECT_FALSE(renamed) << ovtest::Narrow(c.swapped) << " was renamed";
        EXPECT_TRUE(error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) << error;
        EXPECT_FALSE(decoyStarted) << "the unsigned installer started";
        EXPECT_TRUE(FileExists(folder + L"\\ovinst.cmdline.txt")) << "the checked installer did not run";
        // The next case, and the tests after this one, put files where it runs from.
        EXPECT_TRUE(ProcessesEnded(L"ovinst.exe", 30000)) << "the installer did not end";
        if (renamed)
        {
            // Back as it was, for the next case (the decoy's installer may still be ending).
            for (int i = 0; i < 100 && !::MoveFileW(c.swapped.c_str(), c.decoy.c_str()); ++i)
            {
                ::Sleep(100);
            }
            ::MoveFileW((c.swapped + L".old").c_str(), c.swapped.c_str());
        }
        RemoveTree(decoyRoot);
    }
    // This process's validator keeps the installer it passed held open: its folder moves aside (the
    // test prefix goes with it), so that the tests after this one find the place free.
    const std::wstring aside = folder + L".checked." + std::to_wstring(::GetCurrentProcessId());
    EXPECT_TRUE(::MoveFileW(folder.c_str(), aside.c_str())) << ::GetLastError();
}
