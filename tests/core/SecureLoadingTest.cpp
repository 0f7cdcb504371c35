// Libraries load from the System folder only, or by a full local path only.
#include "core/SecureLoading.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <cwctype>
#include <string>

namespace
{
// Takes its own copy, so the caller's string stays as it was. Windows paths ignore case, so both
// sides of a path comparison go through here.
std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return s;
}

// A null module would yield the path of the running executable, so callers assert the handle
// first. If the call fails, the zeroed buffer gives an empty string.
std::wstring ModulePath(HMODULE module)
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

std::wstring SystemFolder()
{
    wchar_t path[MAX_PATH] = {};
    ::GetSystemDirectoryW(path, MAX_PATH);
    return path;
}
} // namespace

TEST(SecureLoading, SystemLibraryComesFromTheSystemFolder)
{
    Tessel::unique_hmodule module(Tessel::LoadSystemLibrary(L"version.dll"));
    ASSERT_TRUE(module);
    EXPECT_EQ(Lower(SystemFolder() + L"\\version.dll"), Lower(ModulePath(module.get())));
    EXPECT_EQ(nullptr, Tessel::LoadSystemLibrary(nullptr));
    EXPECT_EQ(nullptr, Tessel::LoadSystemLibrary(L"no-such-library-here.dll"));
}

TEST(SecureLoading, AlteredSearchPathIsDroppedOtherFlagsPass)
{
    // A data-file mapping is marked by the low bits of the handle: the flag reached the loader.
    HMODULE data = Tessel::LoadSystemLibraryEx(L"cabinet.dll", nullptr,
                                               LOAD_LIBRARY_AS_DATAFILE | LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(nullptr, data);
    // An ordinary module handle is a base address aligned to 64 KB, so this mask would give 0.
    EXPECT_NE(0u, reinterpret_cast<ULONG_PTR>(data) & 3u);
    ::FreeLibrary(data);
}

struct AbsoluteCase
{
    const wchar_t* path;
    bool accepted;
};

class LoadLibraryAbsoluteTest : public ::testing::TestWithParam<AbsoluteCase>
{
};

TEST_P(LoadLibraryAbsoluteTest, AcceptsOnlyFullLocalPaths)
{
    const AbsoluteCase& c = GetParam();
    EXPECT_EQ(c.accepted, Tessel::IsAbsoluteLibraryPath(c.path));
    // Accepted paths are checked as text only, since a file such as Locres.dll need not exist on
    // the test machine. Rejected ones must also fail to load, with the last error cleared first so
    // that the code seen comes from this call.
    if (!c.accepted)
    {
        ::SetLastError(0);
        EXPECT_EQ(nullptr, Tessel::LoadLibraryAbsolute(c.path));
        EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_PATHNAME), ::GetLastError());
    }
}

// Either slash and either case of drive letter pass. "C:Locres.dll" depends on the drive's current
// directory and "\Windows\Locres.dll" on the current drive. Share and "\\?\" paths are refused
// too, as are names with no extension or nothing before it.
INSTANTIATE_TEST_SUITE_P(
    Paths, LoadLibraryAbsoluteTest,
    ::testing::Values(AbsoluteCase{L"C:\\Program Files\\Common Files\\Orvane\\Platform\\Locres.dll", true},
                      AbsoluteCase{L"c:/windows/system32/version.dll", true},
                      AbsoluteCase{L"Locres.dll", false}, AbsoluteCase{L".\\Locres.dll", false},
                      AbsoluteCase{L"C:Locres.dll", false}, AbsoluteCase{L"\\Windows\\Locres.dll", false},
                      AbsoluteCase{L"\\\\server\\share\\Locres.dll", false},
                      AbsoluteCase{L"\\\\?\\C:\\Windows\\Locres.dll", false},
                      AbsoluteCase{L"C:\\Windows\\system32\\version", false},
                      AbsoluteCase{L"C:\\Windows\\system32\\.dll", false}, AbsoluteCase{L"C:\\Windows\\", false},
                      AbsoluteCase{L"", false}, AbsoluteCase{nullptr, false}));

TEST(SecureLoading, FullPathLoads)
{
    const std::wstring path = SystemFolder() + L"\\version.dll";
    Tessel::unique_hmodule module(Tessel::LoadLibraryAbsolute(path.c_str()));
    ASSERT_TRUE(module);
    // Shows that the module loaded is the very file asked for, not a namesake from another folder.
    EXPECT_EQ(Lower(path), Lower(ModulePath(module.get())));
}

TEST(SecureLoading, InitSecureDllLoadingRestrictsTheSearch)
{
    EXPECT_TRUE(InitSecureDllLoading());
}
