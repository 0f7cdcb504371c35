// The rolling text log: paths, exact lines, the byte-order mark, rolling, log.ini settings, planted
// links, the lock and concurrent writers.
#include "Logging/LogFacade.h"
#include "Logging/TextLogging.h"
#include "LogTestSupport.h"
#include "TestSupport.h"
#include "core/FormatString.h"
#include "core/IniReader.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
using ovtest::ReadLogText;
using ovtest::RootedLogging;

// Returns the running program's file name without folder and last extension, so the expected paths
// hold whatever the test program is called: C:\out\logging_tests.exe gives logging_tests.
std::wstring ExeBaseName()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    // With no backslash in the path, npos + 1 wraps to 0 and the whole name is kept.
    name = name.substr(name.find_last_of(L'\\') + 1);
    return name.substr(0, name.find_last_of(L'.'));
}

// Gives each test a logger rooted in its own scratch folder. The logger is only constructed in
// SetUp. Settings are planted, and the logger replaced, before Init runs, because Initialize is
// where log.ini is first expected to take effect.
class TextLoggingTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        logger = std::make_unique<RootedLogging>(TempDir());
        logs = TempDir() + L"\\Orvane\\OVLOGS";
    }

    // Initialised with a module, so the program name part stays empty as it does through the facade.
    void Init(const wchar_t* component = L"Comp", const wchar_t* sub = nullptr)
    {
        ASSERT_EQ(0u, logger->Initialize(component, GetModuleHandleW(nullptr), sub, 0));
    }

    std::wstring FirstFile() const { return logger->LogFilePath(0); }

    // Held by pointer so that a test can swap in a logger with another root, or destroy the logger
    // before it deletes the files.
    std::unique_ptr<RootedLogging> logger;
    std::wstring logs;
};

TEST_F(TextLoggingTest, PathsFollowComponentModuleAndSubComponent)
{
    const std::wstring base = ExeBaseName();
    Init(L"ZEVA");
    EXPECT_EQ(logs + L"\\ZEVA\\" + base, logger->LogFolder());
    // The file name is the program's base name followed by the index in three digits, in a folder
    // that carries the same base name.
    EXPECT_EQ(logs + L"\\ZEVA\\" + base + L"\\" + base + L"000.log", logger->LogFilePath(0));
    EXPECT_EQ(logs + L"\\ZEVA\\" + base + L"\\log.ini", logger->ModuleSettingsPath());
    EXPECT_EQ(logs + L"\\log.ini", logger->CommonSettingsPath());
    EXPECT_EQ(0u, logger->Close());

    // A null module gives the same base name as the module handle of the program itself. The
    // sub-component is joined with an underscore, so _no_host shows up with two, and index 42 is
    // padded to 042.
    ASSERT_EQ(0u, logger->Initialize(L"_no_group", nullptr, L"_no_host", 0));
    EXPECT_EQ(logs + L"\\_no_group\\" + base + L"\\" + base + L"__no_host042.log", logger->LogFilePath(42));
    EXPECT_EQ(0u, logger->Close());

    // A null component leaves its folder level out altogether. This differs from an empty one,
    // which Initialize refuses with 87 in the next test.
    ASSERT_EQ(0u, logger->Initialize(nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(logs + L"\\" + base, logger->LogFolder());
}

TEST_F(TextLoggingTest, InitializeAndCloseStates)
{
    // Closing a logger that is not initialised returns 20002, both before the first Initialize and
    // after a successful Close.
    EXPECT_EQ(20002u, logger->Close());
    EXPECT_EQ(87u, logger->Initialize(L"", nullptr, nullptr, 0));
    EXPECT_EQ(87u, logger->Initialize(L"Comp", nullptr, L"", 0));
    Init();
    // A second Initialize without a Close between returns 20001 and must leave the first
    // component's paths in force, which the folder check below confirms.
    EXPECT_EQ(20001u, logger->Initialize(L"Other", nullptr, nullptr, 0));
    EXPECT_EQ(logs + L"\\Comp\\" + ExeBaseName(), logger->LogFolder());
    EXPECT_EQ(0u, logger->Close());
    EXPECT_EQ(20002u, logger->Close());
}

// One expected line of text. Read together, the cases show what the option bits add: 0x04 the
// process and thread ids, 0x08 source and line number, 0x10 the program name, 0x20 the function.
struct LineCase
{
    const char* name;
    uint32_t options;
    uint32_t level;
    // With a module the program name part stays empty; without one it holds the program's file
    // name, cut to 15 characters.
    bool withModule;
    // The part after the last backslash is printed, right-aligned in 20 columns and cut on the
    // right when longer.
    const wchar_t* source;
    // Printed right-aligned in 40 columns, or cut to its first 40 characters, with "()" added
    // after that width.
    const wchar_t* function;
    // A line end is added only if the message does not already end in a newline.
    const wchar_t* message;
    const wchar_t* expected; // after the timestamp; {PID} and {TID} stand for the ids in 5 columns
};

class TextLineTest : public TextLoggingTest, public ::testing::WithParamInterface<LineCase>
{
};

// Writes one line with the case's options and compares all of the file's text after the timestamp.
// The timestamp is checked by pattern only, since its value changes from run to run.
TEST_P(TextLineTest, LineIsExact)
{
    const LineCase& c = GetParam();
    // The options come from log.ini; write them as a protected entry first.
    CreateDirectoryW((TempDir() + L"\\Orvane").c_str(), nullptr);
    // CreateDirectoryW makes one level at a time, so the parent has to be made first. The results
    // are not checked because the settings write below fails if the folder is absent.
    CreateDirectoryW(logs.c_str(), nullptr);
    Tessel::CObfuscatedIniReader common;
    common.Load((logs + L"\\log.ini").c_str());
    ASSERT_TRUE(common.WriteInt(L"Config", L"Options", static_cast<int>(c.options)));
    // The cases use levels from 1 to 6, so Severity is stored as 0 and not left at its default of
    // 3.
    ASSERT_TRUE(common.WriteInt(L"Config", L"Severity", 0));
    ASSERT_EQ(0u,
              logger->Initialize(L"Comp", c.withModule ? GetModuleHandleW(nullptr) : nullptr, nullptr, 0));
    // Shows that the stored options were read, so that a mismatch further down points to the
    // formatting and not to the settings.
    ASSERT_EQ(c.options, logger->GetOptions());

    ASSERT_EQ(0u, logger->Write(c.source, c.function, 42, c.level, c.message));
    const std::wstring text = ReadLogText(FirstFile());
    std::wsmatch match;
    // The final \\$ is a literal dollar sign, the separator after the timestamp, and not an
    // end-of-text anchor. The match therefore ends just where the expected text begins.
    ASSERT_TRUE(std::regex_search(
        text, match, std::wregex(L"^(\\d\\d)/(\\d\\d)/(\\d{4}) (\\d\\d):(\\d\\d):(\\d\\d) (AM|PM)\\$")))
        << ovtest::Narrow(text);
    const int hour = std::stoi(match[4].str());
    // The clock runs over 12 hours, so midnight shows as 12 and neither 00 nor 13 may appear.
    EXPECT_TRUE(hour >= 1 && hour <= 12);
    std::wstring expected = c.expected;
    // Ids are padded on the left to five columns, so 812 becomes two blanks and 812. A longer id
    // is not cut.
    const std::wstring pid = Tessel::FormatWide(L"%5lu", GetCurrentProcessId());
    const std::wstring tid = Tessel::FormatWide(L"%5lu", GetCurrentThreadId());
    for (const auto& token :
         {std::make_pair(std::wstring(L"{PID}"), pid), std::make_pair(std::wstring(L"{TID}"), tid)})
    {
        const size_t at = expected.find(token.first);
        // Cases without the id part contain neither token and pass through unchanged.
        if (at != std::wstring::npos)
        {
            expected.replace(at, token.first.size(), token.second);
        }
    }
    // Comparing the whole rest of the text also proves that nothing follows the line.
    EXPECT_EQ(ovtest::Narrow(expected), ovtest::Narrow(text.substr(match.length(0))));
}

// programNameCutTo15 relies on the running program's name starting with "logging_tests.e", the
// first 15 characters of logging_tests.exe. In allParts, "abcdefghij" has 10 characters and gets
// 10 blanks to fill 20 columns, while "Ns::Cls::Fn" has 11 and gets 29 to fill 40. Levels 3 and 6
// share the label Information. An enabled part with nothing to show leaves one more blank, which
// is why the default options give two blanks before the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextLineTest,
    ::testing::Values(
        LineCase{"defaultOptionsTwoBlanks", 0x10, 4, true, L"a.cpp", L"F", L"hello",
                 L" -- (Error)$  hello\r\n"},
        LineCase{"programNameCutTo15", 0x10, 1, false, L"a.cpp", L"F", L"x",
                 L" -- (Normal)$ [logging_tests.e]$ x\r\n"},
        LineCase{"noParts", 0x00, 2, true, L"a.cpp", L"F", L"w", L" -- (Warning)$ w\r\n"},
        LineCase{"allParts", 0x3C, 5, true, L"C:\\src\\abcdefghij", L"Ns::Cls::Fn", L"m",
                 L" -- (Critical)$  [PID:{PID} TID:{TID}]$ [          abcdefghij:   42]$ "
                 L"[                             Ns::Cls::Fn()]$ m\r\n"},
        LineCase{"longNamesCut", 0x28, 3, true, L"x\\a_very_long_source_file_name.cpp",
                 L"Namespace::AVeryLongClassName::AndAnEvenLongerMethodName", L"m",
                 L" -- (Information)$ [a_very_long_source_f:   42]$ "
                 L"[Namespace::AVeryLongClassName::AndAnEven()]$ m\r\n"},
        LineCase{"emptySourceLeavesThePartEmpty", 0x08, 4, true, L"", L"F", L"m", L" -- (Error)$  m\r\n"},
        LineCase{"level6IsInformation", 0x00, 6, true, L"a", L"F", L"six", L" -- (Information)$ six\r\n"},
        LineCase{"newlineKept", 0x00, 4, true, L"a", L"F", L"ends\n", L" -- (Error)$ ends\n"},
        LineCase{"debugOutputBitChangesNothingInTheFile", 0x01, 4, true, L"a", L"F", L"d",
                 L" -- (Error)$ d\r\n"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST_F(TextLoggingTest, ByteOrderMarkOnNewFilesOnlyAndBadLevelsWriteNothing)
{
    Init();
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"first"));
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"second"));
    // Levels run from 1 to 6. Level 7 and an empty message are both refused with 87,
    // ERROR_INVALID_PARAMETER, and add nothing to the file.
    EXPECT_EQ(87u, logger->Write(L"a", L"F", 1, 7, L"seventh level"));
    EXPECT_EQ(87u, logger->Write(L"a", L"F", 1, 4, L""));
    const auto bytes = ovtest::ReadBytes(FirstFile());
    ASSERT_GE(bytes.size(), 2u);
    // FF FE is the little-endian UTF-16 mark. The raw bytes are checked here because the decoded
    // text comes back without the leading mark.
    EXPECT_EQ(0xFF, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    bool bom = false;
    const std::wstring text = ReadLogText(FirstFile(), &bom);
    // A mark found here would have been written again in front of the second line.
    EXPECT_EQ(std::wstring::npos, text.find(L'\xFEFF'));
    EXPECT_EQ(1u, ovtest::CountOf(text, L"first\r\n"));
    EXPECT_EQ(1u, ovtest::CountOf(text, L"second\r\n"));
    EXPECT_EQ(0u, ovtest::CountOf(text, L"seventh"));
}

// Fills the file of `index` to exactly `bytes` bytes (as an earlier run would have left it).
void FillTo(const std::wstring& path, size_t bytes)
{
    // The mark counts towards the size, so `bytes` must be at least 2: a request for 100 writes
    // the 2 mark bytes and 98 fill bytes. The explicit length keeps the literal to exactly those
    // two bytes.
    ovtest::WriteBytes(path, std::string("\xFF\xFE", 2) + std::string(bytes - 2, 'x'));
}

// Loads the settings anew on each call, so it reports what is on disk and not what a logger
// remembers. It returns -1 when no index can be read, which cannot be mistaken for the valid index
// 0.
int StoredIndex(const std::wstring& settings)
{
    Tessel::CObfuscatedIniReader reader;
    reader.Load(settings.c_str());
    int index = -1;
    return reader.GetInt(L"Config", L"LastLogIdx", index) ? index : -1;
}

// Walks the index through 0, 1, 2 and back to 0 by filling the current file up to the limit before
// each line, then checks how another logger on the same folder picks up from there.
TEST_F(TextLoggingTest, RollsAcrossMaxEntriesAndPersistsTheIndex)
{
    Init();
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"line0"));
    EXPECT_EQ(-1, StoredIndex(logger->ModuleSettingsPath())); // a missing file is created without a new index
    const uint32_t maxSize = logger->GetMaxSize();
    // 0x40000 is 262144 bytes, the limit in force when no setting says otherwise.
    ASSERT_EQ(0x40000u, maxSize);

    // Text is stored in two-byte units, so two bytes less is the largest whole-character size
    // still below the limit. The size is judged before the line is added, so this line may carry
    // the file past the limit.
    FillTo(logger->LogFilePath(0), maxSize - 2);
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"appended")); // below MaxSize: appended
    EXPECT_EQ(1u, ovtest::CountOf(ReadLogText(logger->LogFilePath(0)), L"appended"));

    FillTo(logger->LogFilePath(0), maxSize); // exactly MaxSize: rolls before the next line
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"line1"));
    EXPECT_EQ(1, StoredIndex(logger->ModuleSettingsPath()));
    EXPECT_EQ(1u, ovtest::CountOf(ReadLogText(logger->LogFilePath(1)), L"line1"));

    FillTo(logger->LogFilePath(1), maxSize);
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"line2"));
    EXPECT_EQ(2, StoredIndex(logger->ModuleSettingsPath()));

    FillTo(logger->LogFilePath(2), maxSize);
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"line3"));
    // The default is three entries, so index 2 is followed by 0 and the oldest file is used again.
    EXPECT_EQ(0, StoredIndex(logger->ModuleSettingsPath()));
    bool bom = false;
    const std::wstring reused = ReadLogText(logger->LogFilePath(0), &bom);
    // A reused file is started like a new one, mark included.
    EXPECT_TRUE(bom);
    EXPECT_EQ(0u, ovtest::CountOf(reused, L"x")); // the old contents are gone
    EXPECT_EQ(1u, ovtest::CountOf(reused, L"line3"));
    // File 003 must not exist, since the indexes stay below the number of entries.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(logger->LogFilePath(3).c_str()));

    // A new logger in a new process picks the stored index up; a lost settings file means file 000.
    RootedLogging next(TempDir());
    ASSERT_EQ(0u, next.Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
    // The stored index is 0 here, so filling file 000 makes the new logger roll to 1. Had it
    // started from any other index, the stored value below would differ.
    FillTo(next.LogFilePath(0), maxSize);
    ASSERT_EQ(0u, next.Write(L"a", L"F", 1, 4, L"line4"));
    EXPECT_EQ(1, StoredIndex(next.ModuleSettingsPath()));
    // The logger is still in use and last rolled to 1. Once the settings file is gone it must go
    // back to index 0 and not continue from what it remembers.
    ASSERT_TRUE(DeleteFileW(next.ModuleSettingsPath().c_str()));
    // 100 bytes is well below the limit, so the next line is appended to file 000 instead of
    // causing another roll.
    FillTo(next.LogFilePath(0), 100);
    ASSERT_EQ(0u, next.Write(L"a", L"F", 1, 4, L"line5"));
    EXPECT_EQ(1u, ovtest::CountOf(ReadLogText(next.LogFilePath(0)), L"line5"));
}

// A log.ini that appears after lines were written into a folder that had been still for a while (so its
// absence was no longer looked up by path for each line) is honoured from the next line, however it came.
TEST_F(TextLoggingTest, SettingsFileAppearingInAStillFolderIsReadAtTheNextLine)
{
    struct Case
    {
        const wchar_t* how;
        bool renamedIn;   // written under another name, then renamed to log.ini
        bool fromOutside; // ... from outside the log folder
    };
    const Case cases[] = {{L"written in place", false, false},
                          {L"renamed inside the folder", true, false},
                          {L"moved in from another folder", true, true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.how);
        // Each case begins with a new logger, so nothing it learned about the folder in the case
        // before carries over.
        logger = std::make_unique<RootedLogging>(TempDir());
        Init();
        ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"first"));
        const std::wstring settings = logger->ModuleSettingsPath();
        ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(settings.c_str()));
        Sleep(400); // longer than the folder must stay still
        // These lines come after the pause and give the logger the chance to settle on the file
        // being absent. Without them the last write would not exercise that state.
        ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"still absent"));
        ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"still absent"));

        // Picks where the settings are first written: at their final place, beside it in the log
        // folder, or in the scratch folder outside it.
        const std::wstring written = !c.renamedIn    ? settings
                                     : c.fromOutside ? TempDir() + L"\\staged.ini"
                                                     : logger->LogFolder() + L"\\staged.ini";
        {
            // The inner block ends this object's life before the file is renamed.
            Tessel::CObfuscatedIniReader writer;
            writer.Load(written.c_str());
            // Index 2 is valid with the default three entries and differs from the index 0 in use,
            // so the file that receives the next line tells whether the settings were read in
            // time.
            ASSERT_TRUE(writer.WriteInt(L"Config", L"LastLogIdx", 2));
        }
        if (c.renamedIn)
        {
            ASSERT_TRUE(MoveFileW(written.c_str(), settings.c_str()));
        }
        ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"after the settings"));
        EXPECT_EQ(1u, ovtest::CountOf(ReadLogText(logger->LogFilePath(2)), L"after the settings"));
        EXPECT_EQ(0u, ovtest::CountOf(ReadLogText(FirstFile()), L"after the settings"));
        const std::wstring files[] = {settings, FirstFile(), logger->LogFilePath(2)};
        // The logger goes first, so that no handle it may hold gets in the way of the deletions.
        // Removing the files lets the next case start without settings or old lines.
        logger.reset();
        for (const std::wstring& file : files)
        {
            ASSERT_TRUE(DeleteFileW(file.c_str()));
        }
    }
}

TEST_F(TextLoggingTest, StoredIndexAtOrAboveMaxEntriesStartsAgainAtZero)
{
    Init();
    Tessel::CObfuscatedIniReader settings;
    CreateDirectoryW((TempDir() + L"\\Orvane").c_str(), nullptr);
    // The first line makes the module folder, which must exist before settings can be stored in
    // it.
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"make folder"));
    settings.Load(logger->ModuleSettingsPath().c_str());
    // 7 is outside the default range of 0 to 2.
    ASSERT_TRUE(settings.WriteInt(L"Config", L"LastLogIdx", 7));
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"back to zero"));
    EXPECT_EQ(0, StoredIndex(logger->ModuleSettingsPath()));
    const std::wstring text = ReadLogText(FirstFile());
    // Falling back to 0 starts file 000 afresh instead of appending to it, so the earlier line is
    // lost.
    EXPECT_EQ(0u, ovtest::CountOf(text, L"make folder")); // created anew
    EXPECT_EQ(1u, ovtest::CountOf(text, L"back to zero"));
}

// Plants settings at both levels before Init, then checks the values in force and what was written
// back to each file.
TEST_F(TextLoggingTest, InvalidSettingsAreRewrittenWithDefaultsAndPlainLinesIgnored)
{
    const std::wstring folder = logs + L"\\Comp\\" + ExeBaseName();
    // Makes all the missing levels in one call. The folder has to be there before Init, because no
    // line has been logged yet that would have made it.
    ASSERT_TRUE(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr) == ERROR_SUCCESS);
    // Plain lines are not seen; protected ones are, and out-of-range ones are replaced.
    ovtest::WriteBytes(logs + L"\\log.ini", "[Config]\r\nSeverity=2\r\nEnable=0\r\n");
    {
        Tessel::CObfuscatedIniReader module;
        module.Load((folder + L"\\log.ini").c_str());
        // 9 is out of range for Severity. The default of 3 replaces it both in memory and in this
        // file.
        ASSERT_TRUE(module.WriteInt(L"Config", L"Severity", 9));
        ASSERT_TRUE(module.WriteInt(L"Config", L"MaxEntries", 5));
        Tessel::CObfuscatedIniReader common;
        common.Load((logs + L"\\log.ini").c_str());
        ASSERT_TRUE(common.WriteInt(L"Config", L"MaxSize", 100));
        ASSERT_TRUE(common.WriteInt(L"Config", L"MaxEntries", 50)); // the module's valid value wins
    }
    Init();
    // The result is 3 and not the 2 of the plain line in the common file, which shows that the
    // plain entry was not taken as a fallback. Enable stays 1 for the same reason.
    EXPECT_EQ(3u, logger->GetSeverity());
    EXPECT_EQ(1u, logger->IsEnabled());
    EXPECT_EQ(5u, logger->GetMaxEntries());
    EXPECT_EQ(0x40000u, logger->GetMaxSize());

    // New reader objects, so the values come from the files as Initialize left them.
    Tessel::CObfuscatedIniReader module;
    module.Load((folder + L"\\log.ini").c_str());
    int value = 0;
    ASSERT_TRUE(module.GetInt(L"Config", L"Severity", value));
    EXPECT_EQ(3, value);
    Tessel::CObfuscatedIniReader common;
    common.Load((logs + L"\\log.ini").c_str());
    ASSERT_TRUE(common.GetInt(L"Config", L"MaxSize", value));
    EXPECT_EQ(0x40000, value);
    std::map<std::wstring, std::wstring> plain;
    // GetSection returns the plain entries too. Replacing MaxSize must leave the unprotected
    // Severity line as it was.
    ASSERT_TRUE(common.GetSection(L"Config", plain));
    EXPECT_EQ(L"2", plain[L"Severity"]);
}

TEST_F(TextLoggingTest, EnableZeroStopsFacadeLinesToo)
{
    CreateDirectoryW((TempDir() + L"\\Orvane").c_str(), nullptr);
    CreateDirectoryW(logs.c_str(), nullptr);
    Tessel::CObfuscatedIniReader common;
    common.Load((logs + L"\\log.ini").c_str());
    // Enable is stored in the common file only, so this also shows that a module without settings
    // of its own takes the common value.
    ASSERT_TRUE(common.WriteInt(L"Config", L"Enable", 0));
    Init();
    for (uint32_t level = 1; level <= 6; ++level)
    {
        EXPECT_FALSE(logger->IsLevelEnabled(level)) << level;
    }
    // What the facade does for a plain logger: Start, then Write with the finished message.
    EXPECT_EQ(0u, logger->Start());
    // A disabled logger answers 0, so callers do not see silence as a failure. The missing file
    // below is the proof that nothing was written.
    EXPECT_EQ(0u, logger->Write(L"a", L"F", 1, 5, L"must not appear"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(FirstFile().c_str()));
}

TEST_F(TextLoggingTest, FolderThatCannotBeCreatedSilencesTheLogger)
{
    // A plain file stands where the root folder should be, so no folder can be made beneath it.
    ovtest::WriteBytes(TempDir() + L"\\blocker", "not a folder");
    logger = std::make_unique<RootedLogging>(TempDir() + L"\\blocker");
    Init();
    // Initialize succeeds and levels still count as enabled, because the folders are made only
    // when the first line is written. That first failure is what turns the levels off.
    EXPECT_TRUE(logger->IsLevelEnabled(4));
    EXPECT_EQ(87u, logger->Write(L"a", L"F", 1, 4, L"first"));
    for (uint32_t level = 1; level <= 6; ++level)
    {
        EXPECT_FALSE(logger->IsLevelEnabled(level)) << level;
    }
    EXPECT_EQ(87u, logger->Write(L"a", L"F", 1, 4, L"second"));
}

TEST_F(TextLoggingTest, HardLinkedLogFileOrSettingsAreRefused)
{
    Init();
    // The first line makes the folder; its file is then deleted to free the name for the link.
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"make folder"));
    ASSERT_TRUE(DeleteFileW(FirstFile().c_str()));
    const std::wstring victim = TempDir() + L"\\victim.txt";
    ovtest::WriteBytes(victim, "precious");
    ASSERT_TRUE(CreateHardLinkW(FirstFile().c_str(), victim.c_str(), nullptr));
    // The write must fail outright. Appending through the link would change the other file, whose
    // bytes are compared next.
    EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), logger->Write(L"a", L"F", 1, 4, L"planted"));
    const auto victimBytes = ovtest::ReadBytes(victim);
    EXPECT_EQ(std::string("precious"), std::string(victimBytes.begin(), victimBytes.end()));

    // A settings file that is a second name of another file is neither read nor rewritten.
    ASSERT_TRUE(DeleteFileW(FirstFile().c_str()));
    const std::wstring victimIni = TempDir() + L"\\victim.ini";
    {
        Tessel::CObfuscatedIniReader writer;
        writer.Load(victimIni.c_str());
        ASSERT_TRUE(writer.WriteInt(L"Config", L"LastLogIdx", 2));
    }
    // Kept to compare byte for byte at the end, which catches a rewrite even if the stored values
    // came out the same.
    const auto before = ovtest::ReadBytes(victimIni);
    // The result is ignored because the settings file may not exist yet; what matters is that the
    // name is free for the link.
    DeleteFileW(logger->ModuleSettingsPath().c_str());
    ASSERT_TRUE(CreateHardLinkW(logger->ModuleSettingsPath().c_str(), victimIni.c_str(), nullptr));
    logger->SetMaxEntries(2);
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"index not followed")); // index 0, not the planted 2
    EXPECT_EQ(1u, ovtest::CountOf(ReadLogText(FirstFile()), L"index not followed"));
    // A full file forces a roll, the moment at which the index is normally stored. With the
    // settings name linked to the other file, that store must not reach it, though the line itself
    // is still logged.
    FillTo(FirstFile(), logger->GetMaxSize());
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"rolled"));
    EXPECT_EQ(before, ovtest::ReadBytes(victimIni));
}

TEST_F(TextLoggingTest, PlantedFolderLinkIsNotFollowed)
{
    const std::wstring victim = TempDir() + L"\\victim";
    ASSERT_TRUE(CreateDirectoryW(victim.c_str(), nullptr));
    // The path down to the log folder is made of real folders, so the component folder is the only
    // link on the way.
    ASSERT_EQ(ERROR_SUCCESS, SHCreateDirectoryExW(nullptr, logs.c_str(), nullptr));
    // Making a link can fail on the test machine, for instance for want of rights, and then there
    // is nothing to check.
    if (!ovtest::PlantFolderLink(logs + L"\\Comp", victim))
    {
        GTEST_SKIP() << "a folder link cannot be planted here";
    }
    Init();
    // Only failure is required here, not a particular code.
    EXPECT_NE(0u, logger->Write(L"a", L"F", 1, 4, L"planted"));
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((victim + L"\\*").c_str(), &found);
    size_t entries = 0;
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            // The search also returns the folder itself and its parent, which are not planted
            // entries.
            if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0)
            {
                ++entries;
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    EXPECT_EQ(0u, entries);
    // On a folder link RemoveDirectoryW removes the link and leaves the target alone, so the
    // clean-up of the scratch folder does not meet it.
    RemoveDirectoryW((logs + L"\\Comp").c_str());
}

TEST_F(TextLoggingTest, ThreadThatCannotTakeTheLockDropsItsLine)
{
    Init();
    // A short wait keeps the test quick, since the write below has to use up all of it.
    logger->SetLockTimeout(50);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The lock is taken on another thread so that the write on this one has to wait for it.
    std::thread holder(
        [&]
        {
            logger->AcquireLock(INFINITE);
            SetEvent(held);
            WaitForSingleObject(release, INFINITE);
            logger->ReleaseLock();
        });
    // Without this wait the write could reach the lock before the holder does and succeed.
    WaitForSingleObject(held, INFINITE);
    // The caller gets WAIT_TIMEOUT and the line is dropped, not queued: it must still be absent
    // after the lock has been released.
    EXPECT_EQ(static_cast<uint32_t>(WAIT_TIMEOUT), logger->Write(L"a", L"F", 1, 4, L"dropped"));
    SetEvent(release);
    // The thread waits on `release`, so it has to end before the events are closed.
    holder.join();
    CloseHandle(held);
    CloseHandle(release);
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"kept"));
    const std::wstring text = ReadLogText(FirstFile());
    EXPECT_EQ(0u, ovtest::CountOf(text, L"dropped"));
    EXPECT_EQ(1u, ovtest::CountOf(text, L"kept"));
}

TEST_F(TextLoggingTest, TwoThreadsLoggingAtOnceLoseNoLine)
{
    Init();
    // 300 lines of about 106 bytes come to some 32 KB, far below the 256 KB limit, so they all
    // stay in file 000.
    constexpr int kLines = 150;
    auto run = [&](const wchar_t* name)
    {
        for (int i = 0; i < kLines; ++i)
        {
            const std::wstring message = Tessel::FormatWide(L"%s line %03d", name, i);
            logger->Write(L"a", L"F", i, 4, message.c_str());
        }
    };
    std::thread first(run, L"alpha");
    std::thread second(run, L"beta");
    first.join();
    second.join();
    const std::wstring text = ReadLogText(FirstFile());
    // The total catches extra or broken lines; the loop below then finds each message exactly
    // once.
    EXPECT_EQ(static_cast<size_t>(2 * kLines), ovtest::CountOf(text, L"\r\n"));
    for (int i = 0; i < kLines; ++i)
    {
        ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"alpha line %03d\r\n", i))) << i;
        ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"beta line %03d\r\n", i))) << i;
    }
}

// Two processes append to one log file at once: every line of both arrives whole, none overwritten.
TEST_F(TextLoggingTest, TwoProcessesLoggingIntoOneFileKeepEveryLineWhole)
{
    Init();
    // 64 MiB, far more than two thousand short lines can fill.
    logger->SetMaxSize(64u << 20); // no rolling in between
    ASSERT_EQ(0u, logger->Write(L"a", L"F", 1, 4, L"first"));
    // Made before the child starts, because the child only opens this event by name and fails if
    // it is absent. It is a manual-reset event, so it stays set however late the child begins to
    // wait.
    Tessel::unique_handle go(CreateEventW(nullptr, TRUE, FALSE, L"OvLogChildGo"));
    ASSERT_TRUE(go);
    Tessel::unique_handle child =
        ovtest::StartThisProgram(L"TextLogChild.*", L"OV_LOG_CHILD_ROOT", TempDir().c_str());
    ASSERT_TRUE(child);
    Tessel::unique_handle ready(nullptr);
    // Polls for the child's event for up to about 30 seconds, 3000 times 10 ms, since the name
    // does not exist until the child has made it.
    for (int k = 0; k < 3000 && !ready; ++k)
    {
        ready.reset(OpenEventW(SYNCHRONIZE, FALSE, L"OvLogChildReady"));
        if (!ready)
        {
            Sleep(10);
        }
    }
    ASSERT_TRUE(ready) << "the child did not start";
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.get(), 60000));
    // Released only once the child is ready, so that both processes write during the same stretch
    // of time.
    SetEvent(go.get());
    constexpr int kLines = 1000;
    for (int i = 0; i < kLines; ++i)
    {
        logger->Write(L"a", L"F", i, 4, Tessel::FormatWide(L"parent line %04d", i).c_str());
    }
    // The child checks each of its own writes, so a failed line there arrives here as a non-zero
    // exit code.
    ASSERT_EQ(0u, ovtest::ExitCodeOf(child.get(), 120000)) << "the child could not log";

    const std::wstring text = ReadLogText(FirstFile());
    // 1000 lines from each process and the one written first make 2001.
    EXPECT_EQ(static_cast<size_t>(2 * kLines + 1), ovtest::CountOf(text, L"\r\n"));
    // Matched against whole lines, so two records run together or one cut short fail even if the
    // counts happen to agree. The " +" takes in the two blanks that the default options leave
    // before the message.
    const std::wregex whole(L"\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d [AP]M\\$ -- \\(Error\\)\\$ +"
                            L"(first|(parent|child) line \\d{4})");
    size_t at = 0;
    size_t lines = 0;
    while (at < text.size())
    {
        const size_t end = text.find(L"\r\n", at);
        ASSERT_NE(std::wstring::npos, end) << "unterminated tail";
        ASSERT_TRUE(std::regex_match(text.substr(at, end - at), whole))
            << ovtest::Narrow(text.substr(at, end - at));
        ++lines;
        // Steps over the two characters of the line end. The loop finishes only if the text ends
        // exactly at one.
        at = end + 2;
    }
    EXPECT_EQ(static_cast<size_t>(2 * kLines + 1), lines);
    for (int i = 0; i < kLines; ++i)
    {
        ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"parent line %04d\r\n", i))) << i;
        ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"child line %04d\r\n", i))) << i;
    }
}

// The other half of the two-process test. It is an ordinary test of this program, so in a normal
// run, without the environment value, it skips itself.
TEST(TextLogChild, LogsAThousandLinesIntoTheParentsFile)
{
    wchar_t root[MAX_PATH] = {};
    if (GetEnvironmentVariableW(L"OV_LOG_CHILD_ROOT", root, MAX_PATH) == 0)
    {
        GTEST_SKIP() << "run by TwoProcessesLoggingIntoOneFileKeepEveryLineWhole";
    }
    RootedLogging logger(root);
    // The same root, component and module as in the parent lead to the same file.
    ASSERT_EQ(0u, logger.Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
    // Same limit as in the parent, so that neither process rolls while the other appends.
    logger.SetMaxSize(64u << 20);
    Tessel::unique_handle ready(CreateEventW(nullptr, TRUE, FALSE, L"OvLogChildReady"));
    Tessel::unique_handle go(OpenEventW(SYNCHRONIZE, FALSE, L"OvLogChildGo"));
    ASSERT_TRUE(ready && go);
    // Signalled only after the logger is initialised and `go` is open, so starting the process
    // takes no part in the race.
    SetEvent(ready.get());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(go.get(), 60000));
    // The number of lines must agree with kLines in the parent test.
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(0u, logger.Write(L"a", L"F", i, 4, Tessel::FormatWide(L"child line %04d", i).c_str()));
    }
}

// The writer processes of the tests below: this program again, run with one child test and its orders in
// one environment value, "<root>|<name>|<lines>|<max size>|<max entries>".
struct WriterOrders
{
    std::wstring root;
    std::wstring name;
    int lines = 0;
    uint32_t maxSize = 0;
    uint32_t maxEntries = 0;
};

constexpr wchar_t kWriterVariable[] = L"OV_LOG_WRITER";

// Splits the environment value at the bars and fills the orders. It returns false when the value
// is absent, too long or not made of exactly five parts, which the writer test takes as a normal
// run and skips.
bool ReadOrders(WriterOrders& orders)
{
    wchar_t value[1024] = {};
    const DWORD length = GetEnvironmentVariableW(kWriterVariable, value, 1024);
    // The call returns 0 when there is no value and the size needed when the buffer is too small,
    // so 1024 or more means the text was not delivered.
    if (length == 0 || length >= 1024)
    {
        return false;
    }
    std::vector<std::wstring> parts;
    std::wstring text(value);
    for (size_t at = 0;;)
    {
        const size_t bar = text.find(L'|', at);
        // The last part has no bar after it and runs to the end. An empty part between two bars is
        // kept and counts towards the five.
        parts.push_back(text.substr(at, bar == std::wstring::npos ? std::wstring::npos : bar - at));
        if (bar == std::wstring::npos)
        {
            break;
        }
        at = bar + 1;
    }
    if (parts.size() != 5)
    {
        return false;
    }
    // The order of the parts must match the format string in StartWriter. A Windows path cannot
    // contain a bar, so the root never splits.
    orders.root = parts[0];
    orders.name = parts[1];
    orders.lines = _wtoi(parts[2].c_str());
    orders.maxSize = static_cast<uint32_t>(_wtoi(parts[3].c_str()));
    orders.maxEntries = static_cast<uint32_t>(_wtoi(parts[4].c_str()));
    return true;
}

// Packs the orders into the one environment value that ReadOrders takes apart, and starts this
// program limited to the given test.
Tessel::unique_handle StartWriter(const wchar_t* test, const WriterOrders& orders)
{
    const std::wstring value = Tessel::FormatWide(
        L"%s|%s|%d|%lu|%lu", orders.root.c_str(), orders.name.c_str(), orders.lines,
        static_cast<unsigned long>(orders.maxSize), static_cast<unsigned long>(orders.maxEntries));
    return ovtest::StartThisProgram(test, kWriterVariable, value.c_str());
}

// The longest a line may take while the folder's turn is held by a process that never gives it back: the
// turn's short wait, with a wide margin for a loaded machine (a line waited 7 s before).
constexpr ULONGLONG kLineBoundMs = ETWLogging::CLogging::kTurnWaitMs + 2750;

// Two processes log while a third holds the log folder's turn and never gives it back (or, in the last
// case, while nobody holds it): no line waits longer than the bound, and every line of both writers is in
// the log, whole and once, across rolls to new files.
TEST_F(TextLoggingTest, TwoWritersBesideAHostileTurnHolderLoseNoLineAndAreNotStalled)
{
    // The cases differ in whether the turn is held and whether the files roll. With the turn free,
    // the last one is the comparison for the second.
    struct Case
    {
        const char* name;
        bool hostile;
        int lines;
        uint32_t maxSize;
    } cases[] = {
        {"a few lines beside a held turn", true, 40, 64u << 20},
        {"rolls beside a held turn", true, 1500, 0x40000},
        {"rolls with the turn free", false, 1500, 0x40000},
    };
    const uint32_t maxEntries = 30; // no file of an earlier pass is reached
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case has a root of its own, so the line counts and the turn of one case do not
        // touch the next.
        const std::wstring root = Tessel::FormatWide(L"%s\\writers%d", TempDir().c_str(), round++);
        ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
        RootedLogging logger(root);
        ASSERT_EQ(0u, logger.Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
        logger.SetMaxSize(c.maxSize);
        logger.SetMaxEntries(maxEntries);
        // Makes the log folder, which the turn below is opened on, and adds the one extra line in
        // the expected total.
        ASSERT_EQ(0u, logger.Write(L"a", L"F", 1, 4, L"first"));

        // A suspended process exists but does not run, so a turn marked as its own is never given
        // back.
        ovtest::SuspendedChild holder;
        ASSERT_NE(nullptr, holder.info.hProcess);
        ETWLogging::CFolderTurn turn;
        ASSERT_TRUE(turn.Open(logger.LogFolder()));
        // The turn's word names its holder, with the process id in the upper 32 bits and the
        // thread id in the lower. Process 0x1234 with thread 0x5678 is stored as
        // 0x0000123400005678, and 0 means that nobody holds it.
        if (c.hostile)
        {
            *turn.Word() = static_cast<LONG64>((static_cast<uint64_t>(holder.info.dwProcessId) << 32) |
                                               holder.info.dwThreadId);
        }
        Tessel::unique_handle go(CreateEventW(nullptr, TRUE, FALSE, L"OvLogWritersGo"));
        ASSERT_TRUE(go);
        std::vector<Tessel::unique_handle> writers;
        for (const wchar_t* name : {L"one", L"two"})
        {
            // The writers receive the same limits as this logger, so all agree on when to roll and
            // how many files there are.
            WriterOrders orders{root, name, c.lines, c.maxSize, maxEntries};
            writers.push_back(StartWriter(L"TextLogWriter.*", orders));
            ASSERT_TRUE(writers.back());
        }
        for (const wchar_t* name : {L"one", L"two"})
        {
            // Each writer has its own event name, so one that is ready cannot stand in for the
            // other.
            const std::wstring readyName = std::wstring(L"OvLogWriterReady.") + name;
            Tessel::unique_handle ready(nullptr);
            for (int k = 0; k < 3000 && !ready; ++k)
            {
                ready.reset(OpenEventW(SYNCHRONIZE, FALSE, readyName.c_str()));
                if (!ready)
                {
                    Sleep(10);
                }
            }
            ASSERT_TRUE(ready) << "a writer did not start";
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.get(), 60000));
        }
        SetEvent(go.get());
        for (auto& writer : writers)
        {
            const DWORD code = ovtest::ExitCodeOf(writer.get(), 300000);
            // This value is taken to mean that the writer has not finished, so it is ended here
            // and does not run on into the next case.
            if (code == 0xFFFFFFFF)
            {
                TerminateProcess(writer.get(), 9);
            }
            EXPECT_EQ(0u, code) << "a writer's line failed or waited past the bound";
        }
        // The hostile holder was passed over, and the writers gave the turn back.
        EXPECT_EQ(0u, static_cast<uint64_t>(*turn.Word()));

        std::wstring text;
        size_t files = 0;
        for (uint32_t index = 0; index < maxEntries; ++index)
        {
            bool bom = false;
            const std::wstring path = logger.LogFilePath(index);
            // Indexes that were never reached have no file and are passed over, and the files
            // found are joined in index order.
            if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            {
                continue;
            }
            ++files;
            text += ReadLogText(path, &bom);
            EXPECT_TRUE(bom) << ovtest::Narrow(path);
        }
        // 3001 lines of about 104 bytes come to some 312 KB, more than one file of 256 KB takes,
        // so at least one roll is certain in these cases.
        if (c.maxSize == 0x40000)
        {
            EXPECT_GE(files, 2u) << "no roll happened";
        }
        const std::wregex whole(L"\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d [AP]M\\$ -- \\(Error\\)\\$ +"
                                L"(first|(one|two) line \\d{4})");
        size_t at = 0;
        size_t lines = 0;
        while (at < text.size())
        {
            const size_t end = text.find(L"\r\n", at);
            ASSERT_NE(std::wstring::npos, end) << "unterminated tail";
            ASSERT_TRUE(std::regex_match(text.substr(at, end - at), whole))
                << ovtest::Narrow(text.substr(at, end - at));
            ++lines;
            at = end + 2;
        }
        // Two writers and the first line: 81 for the short case, 3001 for the long ones.
        EXPECT_EQ(static_cast<size_t>(2 * c.lines + 1), lines);
        for (int i = 0; i < c.lines; ++i)
        {
            ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"one line %04d\r\n", i))) << i;
            ASSERT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"two line %04d\r\n", i))) << i;
        }
    }
}

// Run as a separate process by several tests. It reports through its exit code: the first line
// that fails or takes too long ends the test, and the process returns non-zero.
TEST(TextLogWriter, LogsItsLinesEachWithinTheBound)
{
    WriterOrders orders;
    if (!ReadOrders(orders))
    {
        GTEST_SKIP() << "run by TwoWritersBesideAHostileTurnHolderLoseNoLineAndAreNotStalled";
    }
    RootedLogging logger(orders.root);
    ASSERT_EQ(0u, logger.Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
    logger.SetMaxSize(orders.maxSize);
    logger.SetMaxEntries(orders.maxEntries);
    // Made before `go` is opened but set only afterwards, so the starting test can find the event
    // early and still waits until the writer is really ready.
    Tessel::unique_handle ready(
        CreateEventW(nullptr, TRUE, FALSE, (L"OvLogWriterReady." + orders.name).c_str()));
    Tessel::unique_handle go(OpenEventW(SYNCHRONIZE, FALSE, L"OvLogWritersGo"));
    ASSERT_TRUE(ready && go);
    SetEvent(ready.get());
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(go.get(), 60000));
    for (int i = 0; i < orders.lines; ++i)
    {
        // Timed for each line separately, since a long total could hide a single stalled line or
        // be blamed on the machine.
        const ULONGLONG started = GetTickCount64();
        ASSERT_EQ(0u, logger.Write(L"a", L"F", i, 4,
                                   Tessel::FormatWide(L"%s line %04d", orders.name.c_str(), i).c_str()));
        const ULONGLONG took = GetTickCount64() - started;
        ASSERT_LT(took, kLineBoundMs) << "line " << i;
    }
}

namespace
{
// A writer that stalls inside its first rolls under the turn for longer than others wait for the turn, so
// that they pass it over and roll on past it meanwhile.
class StallingLogging : public RootedLogging
{
public:
    StallingLogging(std::wstring root, DWORD stallMs, int stalls)
        : RootedLogging(std::move(root)), m_stallMs(stallMs), m_stalls(stalls)
    {
    }
    // How many stalls have taken place. It is raised on the writer's thread and read by the test
    // after the join.
    std::atomic<int> stalled{0};

protected:
    void BeforeRoll(uint32_t, bool haveTurn) override
    {
        // A roll made without the turn does not stall or count, because the case of interest is a
        // writer that loses the turn while it believes it holds it.
        if (haveTurn && stalled < m_stalls)
        {
            ++stalled;
            Sleep(m_stallMs);
        }
    }

private:
    DWORD m_stallMs;
    int m_stalls;
};
} // namespace

// Three writers log long lines into one folder, rolling every few dozen lines; one of them stalls inside
// its rolls for four times the turn's wait. Whatever it read under the turn it lost (the index, the sizes)
// it never acts on: every line reported written is in the log, once.
TEST_F(TextLoggingTest, AWriterStalledInsideARollCostsNoLineReportedWritten)
{
    const std::wstring root = TempDir() + L"\\stalled";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    const uint32_t maxEntries = 60; // no file of an earlier pass is reached
    // Four times the wait, so the other writers give up waiting and roll on while this one sleeps.
    const DWORD stallMs = 4 * ETWLogging::CLogging::kTurnWaitMs;
    StallingLogging staller(root, stallMs, 2);
    // Three separate loggers in one process share only the folder, so they meet there as separate
    // programs would.
    RootedLogging one(root), two(root);
    struct Writer
    {
        RootedLogging* logger;
        const wchar_t* name;
        int lines;
        // One flag for each line, set to 1 only if Write returned 0. Each thread writes only the
        // flags of its own writer.
        std::vector<char> written;
    };
    std::vector<Writer> writers = {
        {&staller, L"staller", 200, {}}, {&one, L"one", 300, {}}, {&two, L"two", 300, {}}};
    for (Writer& writer : writers)
    {
        // All three are set up here before any thread starts.
        ASSERT_EQ(0u, writer.logger->Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
        writer.logger->SetMaxSize(0x40000); // the smallest: about forty of these lines
        writer.logger->SetMaxEntries(maxEntries);
        writer.written.assign(static_cast<size_t>(writer.lines), 0);
    }
    // At two bytes a character this makes a line about 6 KB, so 800 lines need some 19 files and
    // rolls come often.
    const std::wstring padding(3000, L'x');
    std::vector<std::thread> threads;
    for (Writer& writer : writers)
    {
        // The thread refers to the element in `writers`, so that vector must not change in size
        // until the threads have been joined.
        threads.emplace_back(
            [&writer, &padding]
            {
                for (int i = 0; i < writer.lines; ++i)
                {
                    const std::wstring message =
                        Tessel::FormatWide(L"%s line %04d %s", writer.name, i, padding.c_str());
                    // The result is recorded and not asserted, because it is compared with the log
                    // only after the writers are done.
                    writer.written[static_cast<size_t>(i)] =
                        writer.logger->Write(L"a", L"F", i, 4, message.c_str()) == 0 ? 1 : 0;
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Without both stalls the rest would pass without having tested the case it is here for.
    EXPECT_EQ(2, staller.stalled.load()) << "the writer did not stall inside its rolls";

    std::wstring text;
    size_t files = 0;
    for (uint32_t index = 0; index < maxEntries; ++index)
    {
        const std::wstring path = staller.LogFilePath(index);
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
        {
            ++files;
            text += ReadLogText(path);
        }
    }
    // A full run gives about 19 files, so 10 leaves room and still proves repeated rolling.
    EXPECT_GE(files, 10u) << "too few rolls";
    size_t reported = 0, found = 0;
    for (const Writer& writer : writers)
    {
        for (int i = 0; i < writer.lines; ++i)
        {
            if (writer.written[static_cast<size_t>(i)] != 0)
            {
                ++reported;
                // The x is the first character of the padding, so a match needs the number and the
                // start of the long text together.
                const size_t count =
                    ovtest::CountOf(text, Tessel::FormatWide(L"%s line %04d x", writer.name, i));
                // This catches a line written twice. A missing one passes here, is not added to
                // `found`, and shows up in the comparison below.
                EXPECT_GE(1u, count) << ovtest::Narrow(writer.name) << " line " << i << " is there " << count
                                     << " times";
                found += count == 1 ? 1 : 0;
            }
        }
    }
    // 200 and twice 300 lines. None may be refused, not even those of the stalled writer.
    EXPECT_EQ(800u, reported) << "a line was not written";
    EXPECT_EQ(reported, found) << "lines reported written but not in the log";
    printf("[          ] %zu of %zu lines reported written are in the log, %zu files\n", found, reported,
           files);
}

// Twenty processes start at once on a log root where no log folder exists yet: each makes or finds the
// folders and logs its line (one that lost the race to make a folder stayed silent for its whole life).
TEST_F(TextLoggingTest, TwentyProcessesStartingAtOnceOnAFreshRootAllLog)
{
    const std::wstring root = TempDir() + L"\\fresh";
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    constexpr int kStarters = 20;
    Tessel::unique_handle go(CreateEventW(nullptr, TRUE, FALSE, L"OvLogWritersGo"));
    ASSERT_TRUE(go);
    std::vector<Tessel::unique_handle> starters;
    for (int i = 0; i < kStarters; ++i)
    {
        // One line each, so the twenty short lines stay in file 000 and a single file can be
        // checked.
        WriterOrders orders{root, Tessel::FormatWide(L"starter%02d", i), 1, 0x40000, 3};
        starters.push_back(StartWriter(L"TextLogWriter.*", orders));
        ASSERT_TRUE(starters.back());
    }
    for (int i = 0; i < kStarters; ++i)
    {
        const std::wstring readyName = Tessel::FormatWide(L"OvLogWriterReady.starter%02d", i);
        Tessel::unique_handle ready(nullptr);
        // Up to about 60 seconds, twice the wait used above, because twenty processes are starting
        // together.
        for (int k = 0; k < 6000 && !ready; ++k)
        {
            ready.reset(OpenEventW(SYNCHRONIZE, FALSE, readyName.c_str()));
            if (!ready)
            {
                Sleep(10);
            }
        }
        ASSERT_TRUE(ready) << "a starter did not start";
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready.get(), 60000));
    }
    // By now the starters have initialised and are waiting, yet no folder exists. This shows that
    // Initialize makes none, so the race to make them starts with the event below.
    ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((root + L"\\Orvane").c_str()));
    SetEvent(go.get());
    for (auto& starter : starters)
    {
        EXPECT_EQ(0u, ovtest::ExitCodeOf(starter.get(), 120000)) << "a starter could not log";
    }
    // This logger writes nothing and serves only to work out the path of the file.
    RootedLogging reader(root);
    ASSERT_EQ(0u, reader.Initialize(L"Comp", GetModuleHandleW(nullptr), nullptr, 0));
    const std::wstring text = ReadLogText(reader.LogFilePath(0));
    for (int i = 0; i < kStarters; ++i)
    {
        EXPECT_EQ(1u, ovtest::CountOf(text, Tessel::FormatWide(L"starter%02d line 0000\r\n", i))) << i;
    }
}

} // namespace
