// A file held from its check until it is started or loaded: only full local paths are held, and while a
// file is held neither it nor any folder on its way can be moved, replaced or deleted.
#include "core/HeldPath.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
class HeldPathTest : public ovtest::ScratchTest
{
protected:
    // The handle closes on return. It has to, because share mode 0 would keep a later Hold from
    // opening the file.
    bool Write(const std::wstring& path)
    {
        Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        return file && ::WriteFile(file.get(), "MZ", 2, &written, nullptr) && written == 2;
    }
};
} // namespace

TEST_F(HeldPathTest, OnlyAnExistingFileByAFullLocalPathIsHeld)
{
    ASSERT_TRUE(::CreateDirectoryW((TempDir() + L"\\sub").c_str(), nullptr));
    const std::wstring file = TempDir() + L"\\sub\\program.exe";
    ASSERT_TRUE(Write(file));
    struct Case
    {
        std::wstring path;
        DWORD expected;
    };
    const Case cases[] = {
        {L"", ERROR_BAD_PATHNAME},
        {L"sub\\program.exe", ERROR_BAD_PATHNAME},
        {L"C:program.exe", ERROR_BAD_PATHNAME},
        {L"\\\\server\\share\\program.exe", ERROR_BAD_PATHNAME},
        {L"\\\\?\\" + file, ERROR_BAD_PATHNAME},
        {TempDir() + L"\\sub\\missing.exe", ERROR_FILE_NOT_FOUND},
        {TempDir() + L"\\missing\\program.exe", ERROR_ACCESS_DENIED},
        {file, ERROR_SUCCESS},
        {TempDir() + L"\\sub\\..\\sub\\program.exe", ERROR_SUCCESS},
    };
    for (const Case& c : cases)
    {
        // A new object for each case keeps one result from showing up in the next.
        Tessel::HeldPath held;
        EXPECT_EQ(c.expected, held.Hold(c.path.c_str())) << ovtest::Narrow(c.path);
        EXPECT_EQ(c.expected == ERROR_SUCCESS, held.IsHeld()) << ovtest::Narrow(c.path);
        if (held.IsHeld())
        {
            // For the path with ".." in it, Path() must give the resolved form, not the text
            // passed in. Case is ignored, as Windows does for file names.
            EXPECT_EQ(0, _wcsicmp(file.c_str(), held.Path().c_str())) << ovtest::Narrow(held.Path());
        }
    }
}

TEST_F(HeldPathTest, WhileHeldNothingOnTheWayMovesAndOnceLetGoItDoes)
{
    const std::wstring outer = TempDir() + L"\\outer", inner = outer + L"\\inner";
    ASSERT_TRUE(::CreateDirectoryW(outer.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(inner.c_str(), nullptr));
    const std::wstring file = inner + L"\\program.exe";
    const std::wstring other = TempDir() + L"\\other.exe";
    ASSERT_TRUE(Write(file));
    ASSERT_TRUE(Write(other));
    Tessel::HeldPath held;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), held.Hold(file.c_str()));
    struct Attempt
    {
        const char* what;
        bool done;
    };
    // The calls run in order while this array is filled, so all six attempts are over before the
    // first result is checked. The hold must still be in place at this point.
    const Attempt attempts[] = {
        {"rename the outer folder", ::MoveFileW(outer.c_str(), (outer + L".old").c_str()) != FALSE},
        {"rename the inner folder", ::MoveFileW(inner.c_str(), (inner + L".old").c_str()) != FALSE},
        {"rename the file", ::MoveFileW(file.c_str(), (file + L".old").c_str()) != FALSE},
        {"replace the file", ::MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE},
        {"overwrite the file", ::CopyFileW(other.c_str(), file.c_str(), FALSE) != FALSE},
        {"delete the file", ::DeleteFileW(file.c_str()) != FALSE},
    };
    for (const Attempt& attempt : attempts)
    {
        EXPECT_FALSE(attempt.done) << attempt.what;
    }
    held.Release();
    EXPECT_FALSE(held.IsHeld());
    // These renames were refused above, so their success now shows that the hold was the cause.
    // The inner folder goes first, because its path no longer exists once the outer one is
    // renamed.
    EXPECT_TRUE(::MoveFileW(inner.c_str(), (inner + L".old").c_str())) << ::GetLastError();
    EXPECT_TRUE(::MoveFileW(outer.c_str(), (outer + L".old").c_str())) << ::GetLastError();
}
