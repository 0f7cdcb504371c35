// Path variables: the caller's map, the default table, unknown and nested tokens, and the counters.
#include "core/CommonReplacements.h"

#include <gtest/gtest.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
// Known folders answered from a small table; every other folder "does not exist".
class FakeShellFolders : public Tessel::ShlObjAPI
{
public:
    // The out pointer is cleared first, so a failed lookup hands back null. A hit is allocated
    // with CoTaskMemAlloc, as the real shell function does, because whoever receives the path
    // frees it with CoTaskMemFree.
    HRESULT GetKnownFolderPath(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) override
    {
        *path = nullptr;
        const wchar_t* value = nullptr;
        if (IsEqualGUID(id, FOLDERID_ProgramFilesCommon))
        {
            value = L"C:\\Program Files\\Common Files";
        }
        else if (IsEqualGUID(id, FOLDERID_Documents))
        {
            value = L"C:\\users\\tester\\Documents";
        }
        if (value == nullptr)
        {
            // This failure drives the MissingKnownFolderStays row: the variable counts as found
            // but not as changed, and its text stays.
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        // The extra character is the terminator, which the copy below takes along.
        const size_t bytes = (wcslen(value) + 1) * sizeof(wchar_t);
        *path = static_cast<PWSTR>(::CoTaskMemAlloc(bytes));
        std::memcpy(*path, value, bytes);
        return S_OK;
    }
};

// Pins the platform number, so that what $(OS.Platform) expands to does not depend on the machine
// running the tests.
class FixedPlatform : public Tessel::CommonReplacements::OSInfo
{
public:
    explicit FixedPlatform(uint32_t platform) : m_platform(platform) {}
    uint32_t GetPlatform() override { return m_platform; }

private:
    uint32_t m_platform;
};

std::wstring ProgramPath()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// One row of the table. `found` counts the variables recognised in the text and `changed` those
// actually replaced, so a well-formed but unknown name gives 1 and 0.
struct VariableCase
{
    const char* label;
    std::wstring text;
    std::wstring expected;
    uint64_t found;
    uint64_t changed;
};

class PathVariables : public ::testing::TestWithParam<VariableCase>
{
};

TEST_P(PathVariables, Expand)
{
    // Each row gets a fresh object, so the counters checked below hold this row's variables alone.
    Tessel::CommonReplacements replacements(std::make_shared<FakeShellFolders>(),
                                            std::make_shared<FixedPlatform>(1));
    // The value of $(Bus.Folder) itself contains a variable that the map could resolve, which
    // shows that inserted text is not expanded again.
    const Tessel::CommonReplacements::ReplacementMap map = {
        {L"$(App.Name)", L"Mapped"},
        {L"$(Bus.Folder)", L"$(App.Name)\\bus"},
        {L"$(Empty)", L""},
    };
    std::wstring text = GetParam().text;
    // The call succeeds for rows where nothing is replaced too; only the counters tell the
    // difference.
    EXPECT_TRUE(replacements.ReplaceWithMap(text, map));
    EXPECT_EQ(GetParam().expected, text);
    EXPECT_EQ(GetParam().found, replacements.GetCounters().first);
    EXPECT_EQ(GetParam().changed, replacements.GetCounters().second);
}

// These constants are initialised in the order they stand here, and each uses the ones above it,
// so they must keep this order and stay ahead of the table.
const std::wstring kProgram = ProgramPath();
const std::wstring kFolder = kProgram.substr(0, kProgram.find_last_of(L'\\') + 1);
const std::wstring kBinary = kProgram.substr(kProgram.find_last_of(L'\\') + 1);

// In the nested row only the inner $(OS.Platform) is a variable; it becomes x64, and the resulting
// $(x64) is left alone, hence one found and one changed.
const VariableCase kVariables[] = {
    {"FolderEndsInBackslash", L"$(App.Folder)Busline.dll", kFolder + L"Busline.dll", 1, 1},
    {"ProgramPathParts", L"$(App.Path)|$(App.Binary)", kProgram + L"|" + kBinary, 2, 2},
    {"KnownFolders", L"$(FOLDERID_ProgramFilesCommon)\\Orvane;$(FOLDERID_Documents)",
     L"C:\\Program Files\\Common Files\\Orvane;C:\\users\\tester\\Documents", 2, 2},
    {"MissingKnownFolderStays", L"$(FOLDERID_LocalAppDataLow)\\x", L"$(FOLDERID_LocalAppDataLow)\\x", 1, 0},
    {"UnknownStays", L"a$(No.Such)b", L"a$(No.Such)b", 1, 0},
    {"NestedInnerIsTheVariable", L"$($(OS.Platform))", L"$(x64)", 1, 1},
    {"EmptyNameIsNoVariable", L"$()$", L"$()$", 0, 0},
    {"ParenthesisInNameIsNoVariable", L"$(a(b))", L"$(a(b))", 0, 0},
    {"CallerMapWins", L"$(App.Name).log", L"Mapped.log", 1, 1},
    {"ValueNotSearchedAgain", L"$(Bus.Folder)", L"$(App.Name)\\bus", 1, 1},
    {"EmptyMapValueKeepsVariable", L"$(Empty)!", L"$(Empty)!", 1, 0},
    {"CaseSensitive", L"$(os.platform)", L"$(os.platform)", 1, 0},
    {"NoVariables", L"plain text", L"plain text", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, PathVariables, ::testing::ValuesIn(kVariables),
                         [](const ::testing::TestParamInfo<VariableCase>& info) { return info.param.label; });

TEST(PathVariablesPlatform, NamesFollowThePlatform)
{
    const struct
    {
        uint32_t platform;
        const wchar_t* name;
    } cases[] = {{0, L"win32"}, {1, L"x64"}, {2, L"PlatformUnknown"}};
    for (const auto& c : cases)
    {
        // No shell folders are needed, as the text holds no known folder variable.
        Tessel::CommonReplacements replacements(nullptr, std::make_shared<FixedPlatform>(c.platform));
        std::wstring text = L"$(OS.Platform)";
        replacements.Replace(text);
        EXPECT_EQ(c.name, text);
    }
}

// Uses the default-constructed object with the real system behind it. The expected text fixes x64,
// so the test passes only where the platform resolves to that name.
TEST(PathVariablesPlatform, DefaultsCallWindows)
{
    Tessel::CommonReplacements replacements;
    std::wstring text = L"$(FOLDERID_ProgramFilesCommon)|$(OS.Platform)";
    replacements.Replace(text);
    PWSTR common = nullptr;
    ASSERT_EQ(S_OK, ::SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &common));
    const std::wstring expected = std::wstring(common) + L"|x64";
    ::CoTaskMemFree(common);
    EXPECT_EQ(expected, text);
}
} // namespace
