// File tests, module paths, creating and removing folder trees (links included) in a scratch folder.
#include "core/FileUtils.h"
#include "core/FormatString.h"
#include "core/NoFollowFile.h"
#include "core/UniqueHandle.h"

#include "CoreTestSupport.h"

#include <winioctl.h>

#include <cstring>
#include <cwctype>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Runs the core file helpers against real files and folders in a scratch folder that is removed
// after each test. FileUtilsTest builds its paths with In, and most tests lay out a small tree,
// call one helper and then look at what is left on disk. The link tests go through DirectoryLink,
// which tries a junction first and a host symbolic link second, and they branch on the kind
// because the two differ in whether the Windows API can remove them. The last test lets several
// threads create the same tree at once.
bool Exists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// This function shares its name with the Windows call, so the call in the body needs its leading
// :: to be found. A failed ASSERT leaves this helper alone; the calling test carries on.
void WriteFile(const std::wstring& path, DWORD attributes = FILE_ATTRIBUTE_NORMAL)
{
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file) << "cannot create " << ovtest::Narrow(path);
    DWORD written = 0;
    ::WriteFile(file.get(), "data", 4, &written, nullptr);
    // Opened with no sharing, so it is closed here, before the attributes go on and before a test
    // tries to delete the file.
    file.reset();
    ::SetFileAttributesW(path.c_str(), attributes);
}

// Makes one level, so tests create parents before children.
void MakeDir(const std::wstring& path)
{
    ASSERT_TRUE(::CreateDirectoryW(path.c_str(), nullptr))
        << ovtest::Narrow(path) << " error " << ::GetLastError();
}

// Windows paths ignore case and may be reported in another case than they were given, so tests
// compare lowered copies.
std::wstring Lower(std::wstring s)
{
    for (auto& c : s)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return s;
}

// How a directory link was made: a junction where the platform can set one; under Wine, which can set
// neither junctions nor symbolic links through the Windows API, a host symbolic link, which Wine shows as
// a directory reparse point (and which it then cannot remove through the Windows API either).
enum class LinkKind
{
    Junction,
    HostSymlink,
    None,
};

// Has the memory layout that FSCTL_SET_REPARSE_POINT reads for a mount point, so neither the order
// nor the size of the fields may change. PathBuffer starts at byte 16 and holds both names, each
// with a terminator.
struct MountPointReparseBuffer
{
    DWORD ReparseTag;
    WORD ReparseDataLength;
    WORD Reserved;
    // Offsets and lengths are in bytes, and the offsets count from the start of PathBuffer.
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
    WCHAR PathBuffer[1024];
};

bool MakeJunction(const std::wstring& link, const std::wstring& target)
{
    // A junction is set on an existing empty directory, so that directory is made first.
    if (!::CreateDirectoryW(link.c_str(), nullptr))
    {
        return false;
    }
    // Backup semantics are needed to open a directory at all; the reparse flag opens the directory
    // itself and not what it may point to.
    Tessel::unique_hfile handle(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
    // A mount point stores its target in the NT form, with this prefix, so target must be a full
    // path.
    const std::wstring substitute = L"\\??\\" + target;
    MountPointReparseBuffer buffer = {};
    buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    // Copies no terminator: the zeroed buffer supplies it, and also the empty print name behind
    // it.
    std::memcpy(buffer.PathBuffer, substitute.c_str(), substitute.size() * sizeof(wchar_t));
    buffer.SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    buffer.PrintNameOffset = static_cast<WORD>(buffer.SubstituteNameLength + sizeof(wchar_t));
    // For the target C:\t the substitute name is 8 characters, or 16 bytes. The print name then
    // starts at 18, the data length is 8 + 18 + 2 = 28, and 8 more bytes for tag, length and
    // reserved field make the 36 passed to the call.
    buffer.ReparseDataLength = static_cast<WORD>(8 + buffer.PrintNameOffset + sizeof(wchar_t));
    DWORD returned = 0;
    const bool set =
        handle && ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, &buffer,
                                    8 + buffer.ReparseDataLength, nullptr, 0, &returned, nullptr);
    // Closed before the clean-up, because the handle shares nothing and would block removal of the
    // directory.
    handle.reset();
    // Takes the empty directory away again, so that the name is free for the host link tried next.
    if (!set)
    {
        ::RemoveDirectoryW(link.c_str());
    }
    return set;
}

// Starts a host program under Wine (Z: is the host's root). Wine hands back a process that does not wait for
// the host program: callers watch for its effect.
void RunHost(const std::wstring& commandLine)
{
    // CreateProcessW may write to its command line, so it gets a mutable copy with its own
    // terminator.
    std::vector<wchar_t> command(commandLine.begin(), commandLine.end());
    command.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                         &process))
    {
        Tessel::unique_handle processHandle(process.hProcess);
        Tessel::unique_handle threadHandle(process.hThread);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
}

// Widens byte by byte, which gives the right text for ASCII paths.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

LinkKind MakeDirectoryLink(const std::wstring& link, const std::wstring& target)
{
    if (MakeJunction(link, target))
    {
        return LinkKind::Junction;
    }
    const std::string hostLink = ovtest::HostPath(link);
    const std::string hostTarget = ovtest::HostPath(target);
    // HostPath is empty outside Wine, where there is no second way to make a link.
    if (hostLink.empty() || hostTarget.empty())
    {
        return LinkKind::None;
    }
    RunHost(L"Z:\\bin\\ln -s \"" + Widen(hostTarget) + L"\" \"" + Widen(hostLink) + L"\"");
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    // The host program may finish after RunHost returns, so the link is polled for, up to 500
    // times 10 milliseconds, or 5 seconds.
    for (int wait = 0; wait < 500 && attributes == INVALID_FILE_ATTRIBUTES; ++wait)
    {
        ::Sleep(10);
        attributes = ::GetFileAttributesW(link.c_str());
    }
    // Both bits must be set, 0x10 and 0x400 together. A plain directory shows 0x10 alone and is
    // reported as None.
    const DWORD expected = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & expected) == expected
               ? LinkKind::HostSymlink
               : LinkKind::None;
}

// Removes a host link that Wine cannot remove itself, so that the scratch folder can go.
void RemoveHostLink(const std::wstring& link);

// A directory link made for one test, removed at its end whatever happened.
class DirectoryLink
{
public:
    DirectoryLink(std::wstring link, const std::wstring& target)
        : m_link(std::move(link)), m_kind(MakeDirectoryLink(m_link, target))
    {
    }
    // A copy would try to remove the same link a second time.
    DirectoryLink(const DirectoryLink&) = delete;
    DirectoryLink& operator=(const DirectoryLink&) = delete;
    ~DirectoryLink()
    {
        // A junction needs no help here: RemoveTree can remove it at tear-down.
        if (m_kind == LinkKind::HostSymlink)
        {
            RemoveHostLink(m_link);
        }
    }
    LinkKind kind() const { return m_kind; }

private:
    // Must stay declared before m_kind: members are initialised in this order, and the initialiser
    // of m_kind reads m_link after the argument has been moved into it.
    std::wstring m_link;
    LinkKind m_kind;
};

void RemoveHostLink(const std::wstring& link)
{
    const std::string hostLink = ovtest::HostPath(link);
    if (!hostLink.empty() && Exists(link))
    {
        RunHost(L"Z:\\bin\\rm -f \"" + Widen(hostLink) + L"\"");
        // Waits for the host program's effect, since tear-down deletes the scratch folder right
        // after the test.
        for (int wait = 0; wait < 500 && Exists(link); ++wait)
        {
            ::Sleep(10);
        }
    }
}

class FileUtilsTest : public ovtest::ScratchTest
{
protected:
    // The first call also creates the scratch folder, through TempDir.
    std::wstring In(const std::wstring& relative) { return TempDir() + L"\\" + relative; }
};

} // namespace

// One path with the answer expected from each of FileExists, DirectoryExists and IsRegularFile.
struct ExistenceCase
{
    const wchar_t* relative; // null: a null path; "": an empty path
    bool file;
    bool directory;
    bool regular;
};

class FileExistenceTest : public FileUtilsTest, public ::testing::WithParamInterface<ExistenceCase>
{
};

TEST_P(FileExistenceTest, TellsFilesFromDirectories)
{
    WriteFile(In(L"file.txt"));
    MakeDir(In(L"folder"));
    const ExistenceCase& c = GetParam();
    // Declared outside the branch because argument points into it until the last check. A null
    // relative leaves argument null, and an empty one gives an empty string instead of the scratch
    // folder.
    std::wstring path;
    const wchar_t* argument = nullptr;
    if (c.relative != nullptr)
    {
        path = *c.relative ? In(c.relative) : std::wstring();
        argument = path.c_str();
    }
    EXPECT_EQ(c.file, Tessel::FileExists(argument));
    EXPECT_EQ(c.directory, Tessel::DirectoryExists(argument));
    EXPECT_EQ(c.regular, Tessel::IsRegularFile(argument));
}

INSTANTIATE_TEST_SUITE_P(Paths, FileExistenceTest,
                         ::testing::Values(ExistenceCase{L"file.txt", true, false, true},
                                           ExistenceCase{L"folder", false, true, false},
                                           ExistenceCase{L"missing.txt", false, false, false},
                                           ExistenceCase{L"folder\\missing", false, false, false},
                                           ExistenceCase{L"", false, false, false},
                                           ExistenceCase{nullptr, false, false, false}));

TEST(ModulePaths, SplitsTheProgramPath)
{
    const std::wstring program = Tessel::GetModuleFileName(nullptr);
    // The starting text shows whether the call wrote its outputs; the next test relies on it
    // staying when the call fails.
    std::wstring folder = L"unchanged";
    std::wstring fileName = L"unchanged";
    ASSERT_TRUE(Tessel::SplitModulePath(nullptr, folder, fileName));
    EXPECT_EQ(Lower(ovtest::ExeDir()), Lower(folder));
    // Ties the test to the name of the executable it is built into.
    EXPECT_EQ(L"core_tests.exe", Lower(fileName));
    // The folder comes without a trailing separator, so joining the two parts with one gives the
    // full path back.
    EXPECT_EQ(folder + L"\\" + fileName, program);
}

TEST(ModulePaths, UnknownModuleGivesNothing)
{
    // A module handle that names no loaded module: the call fails, the outputs stay.
    HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<ULONG_PTR>(0x10));
    EXPECT_EQ(L"", Tessel::GetModuleFileName(bogus));
    std::wstring folder = L"unchanged";
    std::wstring fileName = L"unchanged";
    EXPECT_FALSE(Tessel::SplitModulePath(bogus, folder, fileName));
    EXPECT_EQ(L"unchanged", folder);
    EXPECT_EQ(L"unchanged", fileName);
}

TEST_F(FileUtilsTest, ModuleFileNameLongerThanTheFirstBuffer)
{
    // The first buffer holds 255 characters: a library loaded from a deeper folder needs it to grow.
    std::wstring folder = L"\\\\?\\" + TempDir();
    // Each pass adds 26 characters and creates that level at once, as its parent must exist. The
    // prefix lifts the usual path limit.
    while (folder.size() < 300)
    {
        folder += L"\\a-rather-long-folder-name";
        MakeDir(folder);
    }
    const std::wstring library = folder + L"\\VersionFixture.dll";
    ASSERT_TRUE(::CopyFileW((ovtest::FixtureLibrary()).c_str(), library.c_str(), FALSE));
    Tessel::unique_hmodule module(::LoadLibraryW(library.c_str()));
    ASSERT_TRUE(module) << "error " << ::GetLastError();
    const std::wstring name = Tessel::GetModuleFileName(module.get());
    EXPECT_GT(name.size(), 300u);
    // Compares the last 200 characters, so it does not matter whether the reported name keeps the
    // prefix.
    EXPECT_EQ(Lower(library.substr(library.size() - 200)), Lower(name.substr(name.size() - 200)));
    // A loaded library's file cannot be deleted, so it is unloaded before the tree is removed.
    module.reset();
    // Removed here under the prefixed path, because the tear-down works with plain paths, which
    // are too short for this depth.
    EXPECT_TRUE(Tessel::RemoveDirectoryTree((L"\\\\?\\" + In(L"a-rather-long-folder-name")).c_str()));
}

TEST_F(FileUtilsTest, CurrentDirectory)
{
    // Restores the old directory before tear-down; Windows does not remove a folder that is a
    // process's current directory.
    ovtest::CurrentDirectoryGuard guard;
    ASSERT_TRUE(::SetCurrentDirectoryW(TempDir().c_str()));
    EXPECT_EQ(Lower(TempDir()), Lower(Tessel::GetCurrentDirectory()));
}

TEST_F(FileUtilsTest, DeleteFilesRefusesPatternsWithoutAFolder)
{
    WriteFile(In(L"keep.txt"));
    ovtest::CurrentDirectoryGuard guard;
    // From inside the scratch folder, patterns such as *.* and keep.txt would match the file if
    // they were accepted, so its survival shows they were refused.
    ASSERT_TRUE(::SetCurrentDirectoryW(TempDir().c_str()));
    const std::wstring endsInSeparator = TempDir() + L"\\";
    for (const wchar_t* pattern : {static_cast<const wchar_t*>(nullptr), L"", L".", L"..", L"*.*",
                                   L"keep.txt", endsInSeparator.c_str()})
    {
        EXPECT_FALSE(Tessel::DeleteFiles(pattern, true)) << (pattern ? ovtest::Narrow(pattern) : "null");
    }
    EXPECT_TRUE(Exists(In(L"keep.txt")));
    // A pattern with a folder that matches nothing also returns false.
    EXPECT_FALSE(Tessel::DeleteFiles(In(L"nothing-matches-*.xyz").c_str(), true));
}

TEST_F(FileUtilsTest, DeleteFilesWithoutRecursionKeepsSubdirectories)
{
    WriteFile(In(L"plain.txt"));
    // Read-only and hidden files have to go too.
    WriteFile(In(L"readonly.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    MakeDir(In(L"sub"));
    WriteFile(In(L"sub\\inner.txt"));
    // Skipping the subdirectory does not count as a failure.
    EXPECT_TRUE(Tessel::DeleteFiles(In(L"*.*").c_str(), false));
    EXPECT_FALSE(Exists(In(L"plain.txt")));
    EXPECT_FALSE(Exists(In(L"readonly.txt")));
    EXPECT_TRUE(Exists(In(L"sub\\inner.txt")));
}

TEST_F(FileUtilsTest, DeleteFilesMatchesOnlyThePattern)
{
    WriteFile(In(L"a.log"));
    WriteFile(In(L"b.log"));
    WriteFile(In(L"c.txt"));
    EXPECT_TRUE(Tessel::DeleteFiles(In(L"*.log").c_str(), false));
    EXPECT_FALSE(Exists(In(L"a.log")));
    EXPECT_FALSE(Exists(In(L"b.log")));
    EXPECT_TRUE(Exists(In(L"c.txt")));
}

TEST_F(FileUtilsTest, RecursiveDeleteRemovesDotNamedFolders)
{
    // The leading dot checks that just the entries for the folder itself and its parent are passed
    // over, not each name that starts with a dot.
    MakeDir(In(L".config"));
    MakeDir(In(L".config\\deeper"));
    WriteFile(In(L".config\\deeper\\file.txt"), FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(In(L".config\\deeper").c_str(), FILE_ATTRIBUTE_READONLY);
    WriteFile(In(L"top.txt"));
    EXPECT_TRUE(Tessel::DeleteFiles(In(L"*.*").c_str(), true));
    EXPECT_FALSE(Exists(In(L".config")));
    EXPECT_FALSE(Exists(In(L"top.txt")));
    // The pattern covers what is in the folder, so the folder itself stays.
    EXPECT_TRUE(Tessel::DirectoryExists(TempDir().c_str()));
}

TEST_F(FileUtilsTest, RemoveDirectoryTree)
{
    MakeDir(In(L"empty"));
    EXPECT_TRUE(Tessel::RemoveDirectoryTree(In(L"empty").c_str()));
    EXPECT_FALSE(Exists(In(L"empty")));

    MakeDir(In(L"tree"));
    MakeDir(In(L"tree\\a"));
    MakeDir(In(L"tree\\a\\b"));
    WriteFile(In(L"tree\\a\\b\\leaf.txt"));
    // A read-only file must not stop the removal of the tree.
    WriteFile(In(L"tree\\root.txt"), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(Tessel::RemoveDirectoryTree(In(L"tree").c_str()));
    EXPECT_FALSE(Exists(In(L"tree")));
}

TEST_F(FileUtilsTest, RemoveDirectoryTreeKeepsWhatCannotBeDeleted)
{
    MakeDir(In(L"busy"));
    WriteFile(In(L"busy\\free.txt"));
    WriteFile(In(L"busy\\locked.txt"));
    // Open without delete sharing: the file cannot be deleted while the handle lives.
    Tessel::unique_hfile locked(::CreateFileW(In(L"busy\\locked.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    // One locked file makes the call fail, yet free.txt beside it is gone: the removal goes on
    // past what it cannot delete.
    EXPECT_FALSE(Tessel::RemoveDirectoryTree(In(L"busy").c_str()));
    EXPECT_TRUE(Exists(In(L"busy\\locked.txt")));
    EXPECT_FALSE(Exists(In(L"busy\\free.txt")));
    // With the handle closed the same call succeeds, so a failed removal can be repeated.
    locked.reset();
    EXPECT_TRUE(Tessel::RemoveDirectoryTree(In(L"busy").c_str()));
}

TEST_F(FileUtilsTest, RemoveDirectoryTreeRefusesWhatIsNoFolder)
{
    WriteFile(In(L"file.txt"));
    for (const std::wstring& path :
         {std::wstring(), std::wstring(L"."), std::wstring(L".."), In(L"missing"), In(L"file.txt")})
    {
        EXPECT_FALSE(Tessel::RemoveDirectoryTree(path.c_str())) << ovtest::Narrow(path);
    }
    // Kept out of the list above because a std::wstring cannot stand for null.
    EXPECT_FALSE(Tessel::RemoveDirectoryTree(nullptr));
    EXPECT_TRUE(Exists(In(L"file.txt")));
}

TEST_F(FileUtilsTest, RecursiveDeleteNeverEntersALink)
{
    // victim\link points at a folder outside the victim; deleting the victim must not touch that folder.
    MakeDir(In(L"target"));
    WriteFile(In(L"target\\keep.txt"));
    MakeDir(In(L"target\\nested"));
    WriteFile(In(L"target\\nested\\keep2.txt"));
    MakeDir(In(L"victim"));
    WriteFile(In(L"victim\\own.txt"));
    // A local object, so a host link is removed before tear-down deletes the scratch folder.
    const DirectoryLink link(In(L"victim\\link"), In(L"target"));
    const LinkKind kind = link.kind();
    ASSERT_NE(LinkKind::None, kind) << "no way to make a directory link here";
    // Proves that the target's files can be reached through the victim; otherwise their survival
    // below would show nothing.
    ASSERT_TRUE(Exists(In(L"victim\\link\\keep.txt"))) << "the link does not lead to its target";

    const bool removed = Tessel::RemoveDirectoryTree(In(L"victim").c_str());

    EXPECT_TRUE(Exists(In(L"target\\keep.txt")));
    EXPECT_TRUE(Exists(In(L"target\\nested\\keep2.txt")));
    // Shows that the removal did run and took the victim's own file.
    EXPECT_FALSE(Exists(In(L"victim\\own.txt")));
    if (kind == LinkKind::Junction)
    {
        // Windows removes the junction itself, and with it the victim.
        EXPECT_TRUE(removed);
        EXPECT_FALSE(Exists(In(L"victim")));
    }
    else
    {
        // Wine cannot remove a host directory link through the Windows API: the link and so the victim
        // stay, and the delete says so.
        EXPECT_FALSE(removed);
        EXPECT_TRUE(Exists(In(L"victim\\link")));
    }
}

TEST_F(FileUtilsTest, RemovingALinkLeavesItsTarget)
{
    MakeDir(In(L"target"));
    WriteFile(In(L"target\\keep.txt"));
    const DirectoryLink link(In(L"link"), In(L"target"));
    const LinkKind kind = link.kind();
    ASSERT_NE(LinkKind::None, kind) << "no way to make a directory link here";

    const bool removed = Tessel::RemoveDirectoryTree(In(L"link").c_str());

    EXPECT_TRUE(Exists(In(L"target\\keep.txt")));
    // A junction is removed and the call says so. A host link stays and the call returns false, so
    // the two checks have opposite conditions.
    EXPECT_EQ(kind == LinkKind::Junction, removed);
    EXPECT_EQ(kind != LinkKind::Junction, Exists(In(L"link")));
}

TEST_F(FileUtilsTest, CreateDirectoryTreeCreatesEachMissingLevel)
{
    MakeDir(In(L"one"));
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD error = 1;
    // The first level is there already; the call has to pass it and make the other two.
    EXPECT_TRUE(Tessel::CreateDirectoryTree(In(L"one\\two\\three").c_str(), &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"one\\two\\three").c_str()));

    error = 1;
    EXPECT_TRUE(Tessel::CreateDirectoryTree(In(L"one\\two\\three").c_str(), &error));
    // A tree that is already complete is a success, and this code tells it apart from a new one.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error);

    // A trailing separator is the same folder.
    error = 1;
    EXPECT_TRUE(Tessel::CreateDirectoryTree(In(L"four\\five\\").c_str(), &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"four\\five").c_str()));
    // The error pointer can be left out.
    EXPECT_TRUE(Tessel::CreateDirectoryTree(In(L"six\\seven").c_str()));
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"six\\seven").c_str()));
}

TEST_F(FileUtilsTest, CreateDirectoryTreeReportsFailures)
{
    DWORD error = 0;
    EXPECT_FALSE(Tessel::CreateDirectoryTree(nullptr, &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error);
    error = 0;
    EXPECT_FALSE(Tessel::CreateDirectoryTree(L"", &error));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), error);

    // A drive that does not exist: the first level already fails.
    wchar_t missingDrive[] = L"?:\\level1\\level2\\level3";
    // Tries the ten letters from Q down to H and takes the first without a drive; if all are in
    // use, the ASSERT below stops the test.
    for (wchar_t letter = L'Q'; letter >= L'H'; --letter)
    {
        const wchar_t root[] = {letter, L':', L'\\', L'\0'};
        if (::GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR)
        {
            missingDrive[0] = letter;
            break;
        }
    }
    ASSERT_NE(L'?', missingDrive[0]);
    const std::wstring firstLevel = std::wstring(missingDrive).substr(0, 9); // "X:\level1"
    ASSERT_FALSE(::CreateDirectoryW(firstLevel.c_str(), nullptr));
    // The plain API's error for the first level becomes the expected value, so no fixed code has
    // to hold on both Windows and Wine. It is read before another call can replace it.
    const DWORD firstLevelError = ::GetLastError();
    error = 0;
    EXPECT_FALSE(Tessel::CreateDirectoryTree(missingDrive, &error));
    EXPECT_EQ(firstLevelError, error);
    EXPECT_NE(0u, error);

    // A level that is a file.
    WriteFile(In(L"blocker"));
    error = 0;
    EXPECT_FALSE(Tessel::CreateDirectoryTree(In(L"blocker\\below").c_str(), &error));
    EXPECT_NE(0u, error);
    // That code goes with a true result elsewhere, so it must not describe a path blocked by a
    // file.
    EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error);
}

TEST_F(FileUtilsTest, CreateDirectoryTreeTakesRelativePathsFromTheCurrentDirectory)
{
    MakeDir(In(L"cwd"));
    ovtest::CurrentDirectoryGuard guard;
    ASSERT_TRUE(::SetCurrentDirectoryW(In(L"cwd").c_str()));
    DWORD error = 1;
    EXPECT_TRUE(Tessel::CreateDirectoryTree(L"rel\\sub", &error));
    EXPECT_EQ(0u, error);
    // Checked through the full path, which proves where the relative one was resolved.
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"cwd\\rel\\sub").c_str()));
    // A bare name and a path with forward separators are made from the same place.
    EXPECT_TRUE(Tessel::CreateDirectoryTree(L"bare"));
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"cwd\\bare").c_str()));
    EXPECT_TRUE(Tessel::CreateDirectoryTree(L"fwd/a/b"));
    EXPECT_TRUE(Tessel::DirectoryExists(In(L"cwd\\fwd\\a\\b").c_str()));
}

TEST_F(FileUtilsTest, CreateDirectoryTreeTakesLongPaths)
{
    // Beyond the classic limit only with the "\\?\" form, which is used as it stands.
    std::wstring path = L"\\\\?\\" + TempDir();
    // The loop just builds text until it reaches 300 characters, 23 at a time; the call below must
    // create all the levels itself.
    while (path.size() < MAX_PATH + 40)
    {
        path += L"\\level-with-a-long-name";
    }
    DWORD error = 1;
    EXPECT_TRUE(Tessel::CreateDirectoryTree(path.c_str(), &error));
    EXPECT_EQ(0u, error);
    EXPECT_TRUE(Tessel::DirectoryExists(path.c_str()));
    // Uses the prefix again, as the lower levels lie beyond the usual path limit and tear-down's
    // plain paths would not reach them.
    EXPECT_TRUE(Tessel::RemoveDirectoryTree((L"\\\\?\\" + In(L"level-with-a-long-name")).c_str()));
    EXPECT_FALSE(Exists(In(L"level-with-a-long-name")));
}

// Threads making one fresh folder tree below a trusted root at the same moment, round after round: the
// ones whose create finds the folder made in between by another take it (after the same link checks)
// instead of failing.
TEST_F(FileUtilsTest, FolderTreeMadeAtOnceByManyIsHadByEach)
{
    constexpr int kRounds = 40;
    constexpr int kThreads = 6;
    int failures = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        // A new name per round, such as race07\a\b\c, so there is a missing tree to race for. In
        // also fills the cached TempDir here, so the threads below read it and do not create it.
        const std::wstring path = In(Tessel::FormatWide(L"race%02d\\a\\b\\c", round));
        std::atomic<int> waiting{kThreads};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            // Captures by reference the locals of this round, which is why the threads are joined
            // before the round ends.
            threads.emplace_back(
                [&]
                {
                    // A thread counts itself in and spins until the last one has arrived, so that
                    // the creates start as close together as possible.
                    --waiting;
                    while (waiting.load() > 0)
                    {
                        ::SwitchToThread();
                    }
                    failed += Tessel::CreateFolderTreeBelow(TempDir(), path) ? 0 : 1;
                });
        }
        for (auto& thread : threads)
        {
            thread.join();
        }
        // Looked at after the joins, once for the tree the threads share.
        EXPECT_TRUE(Tessel::IsPlainFolderBelow(TempDir(), path));
        failures += failed.load();
    }
    // All 240 calls, 40 rounds of 6 threads, must succeed.
    EXPECT_EQ(0, failures) << "creates that lost a race were taken as failures";
}
