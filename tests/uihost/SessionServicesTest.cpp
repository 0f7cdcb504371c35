// The UI host's session services in this process: shutdown answers and the replacement's end of the old
// instance, the start-up gates, the delayed start with its tray icon, the idle test over described
// processor times, the polling threads and the first-run popup's bounds.
#include "LogCapture.h"
#include "LogTestSupport.h"
#include "SessionFakes.h"
#include "UiHostTestSupport.h"

#include "Logging/LogFacade.h"
#include "core/IniReader.h"
#include "core/ProtectedReg.h"
#include "core/TrustedModule.h"
#include "uihost/Framework.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/OvUtil.h"
#include "uihost/helpers/ProtectedRegWriter.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <thread>

using uihosttest::CappedWait;
using uihosttest::SeamsGuard;
using uihosttest::SetDword;
using uihosttest::SetText;
using uihosttest::TextLogCapture;

using namespace uihosttest::keys;

namespace
{

constexpr const wchar_t* kLauncherScript = L"Software\\Orvane\\Standins\\Launcher";

// RRF_RT_REG_DWORD makes a value of another type fail like a missing one, so false covers both.
// Callers that need the number preset it with one the code under test does not write.
bool GetDword(const wchar_t* key, const wchar_t* name, DWORD* value)
{
    DWORD bytes = sizeof(*value);
    return ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, value, &bytes) ==
           ERROR_SUCCESS;
}

std::wstring Glasshouse(bool signedCopy = true)
{
    return uihosttest::Layout(signedCopy ? L"glasshouse\\GlasshouseHost.exe"
                                         : L"glasshouse-unsigned\\GlasshouseHost.exe");
}

// ---- shutdown requests
// -------------------------------------------------------------------------------------

struct ExitCase
{
    // Shown by PrintTo as the name of the row when a case fails.
    const char* what;
    bool sequenceKey;
    // Ignored when sequenceKey is false, because the value is written only inside the key the test
    // creates.
    int type; // -1: no "uishType"
    int idle; // the utility library's answer
    // False points the launcher path at a file that does not exist in the scratch directory, so
    // starting the replacement has to fail.
    bool startable;
    BOOL result;
    // Expected "uishDecline". In the table it is 1 exactly where the result is FALSE.
    DWORD decline;
    // Stands for two effects that must come together: this process's id recorded as "uipid", and
    // the launcher started.
    bool replacement;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's text instead of
// the raw bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os)
{
    *os << c.what;
}

// Serves both TEST_P and TEST_F, so SetUp and TearDown must not call GetParam(): a TEST_F has no
// parameter.
class ShouldExitTable : public ovtest::ScratchTest, public ::testing::WithParamInterface<ExitCase>
{
protected:
    // Starts without a sequence key, so an "uishType", "uishDecline" or recorded id from an
    // earlier run cannot decide a case.
    void SetUp() override
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSequence);
        m_log = TempDir() + L"\\launch.log";
        SetText(HKEY_CURRENT_USER, kLauncherScript, L"LogFile", m_log);
        // Manual reset, so a successful wait does not consume the signal. The event has to exist
        // before ShouldExitWith runs, because the test learns through it that the launcher has
        // written its log.
        m_logged.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinLauncherLogged"));
    }
    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSequence);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kLauncherScript);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kOvUtilScript);
        ScratchTest::TearDown();
    }
    std::wstring m_log;
    Tessel::unique_handle m_logged;
};

// Sets up the registry and the utility library's idle answer for one row, calls ShouldExitWith
// once, then checks all its traces: the return value, the recorded decline, the recorded process
// id and the launcher's log.
TEST_P(ShouldExitTable, AnswersRecordsAndStartsTheReplacement)
{
    const ExitCase& c = GetParam();
    // Three states are told apart here: no key at all, a key without "uishType" (type -1), and a
    // key with the value.
    if (c.sequenceKey)
    {
        Tessel::unique_hkey key;
        ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSequence, 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
        if (c.type >= 0)
        {
            SetDword(HKEY_LOCAL_MACHINE, kSequence, L"uishType", static_cast<DWORD>(c.type));
        }
    }
    SetDword(HKEY_CURRENT_USER, kOvUtilScript, L"IdleMode", static_cast<DWORD>(c.idle));
    COvUtil ovUtil;
    ASSERT_EQ(0u, ovUtil.Initialize());
    const std::wstring launcher =
        c.startable ? ovtest::BuildDir() + L"\\standins\\launcher\\Launch.exe" : TempDir() + L"\\Missing.exe";

    EXPECT_EQ(c.result, OvSef::ShouldExitWith(ovUtil, launcher.c_str()));

    // 99 is neither of the two expected answers. The read must succeed even in the row without a
    // sequence key, so ShouldExitWith has to create the key itself to record its answer.
    DWORD decline = 99;
    ASSERT_TRUE(GetDword(kSequence, L"uishDecline", &decline));
    EXPECT_EQ(c.decline, decline);
    DWORD pid = 0;
    // Checked in both directions: an id recorded without a replacement is as wrong as a missing
    // one.
    const bool recorded = GetDword(OvSef::UiPidKey().c_str(), L"uipid", &pid);
    EXPECT_EQ(c.replacement, recorded);
    if (c.replacement)
    {
        // ShouldExitWith runs inside the test process, so the instance to be replaced is the test
        // itself and its own id is expected.
        EXPECT_EQ(::GetCurrentProcessId(), pid);
        // The wait comes before the file is read, since the launcher runs in its own process and
        // may not have written its line when ShouldExitWith returns.
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_logged.get(), 20000));
        EXPECT_EQ("[/platui /shRequest]\r\n", uihosttest::FileBytes(m_log));
    }
    else
    {
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_logged.get(), 0));
    }
}

// Type 1 exits whatever the idle answer is and starts nothing. With another type or none, the exit
// needs the sequence key, an idle answer of 1 and a replacement that starts. For example, type 0
// with idle 1 gives TRUE, decline 0 and a recorded id, but the same row with a missing launcher
// gives FALSE and decline 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ShouldExitTable,
    ::testing::Values(ExitCase{"forced", true, 1, 0, true, TRUE, 0, false},
                      ExitCase{"forced while idle starts nothing", true, 1, 1, true, TRUE, 0, false},
                      ExitCase{"not idle", true, 0, 0, true, FALSE, 1, false},
                      ExitCase{"no type, not idle", true, -1, 0, true, FALSE, 1, false},
                      ExitCase{"no sequence key", false, -1, 1, true, FALSE, 1, false},
                      ExitCase{"idle: replaced", true, 0, 1, true, TRUE, 0, true},
                      ExitCase{"idle, type 2: replaced", true, 2, 1, true, TRUE, 0, true},
                      // The id is not left behind when no replacement will read it.
                      ExitCase{"idle, replacement cannot start", true, 0, 1, false, FALSE, 1, false}));

// "uishType" is a REG_DWORD: four bytes of another type holding 1 are no forced exit.
TEST_F(ShouldExitTable, AForcedExitNeedsADword)
{
    Tessel::unique_hkey key;
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSequence, 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, key.put(), nullptr));
    // Not idle, so a forced exit is the one way left to get TRUE. Any TRUE in the loop would mean
    // the wrongly typed value had been accepted.
    SetDword(HKEY_CURRENT_USER, kOvUtilScript, L"IdleMode", 0);
    COvUtil ovUtil;
    ASSERT_EQ(0u, ovUtil.Initialize());
    const std::wstring launcher = ovtest::BuildDir() + L"\\standins\\launcher\\Launch.exe";
    for (DWORD type : {static_cast<DWORD>(REG_BINARY), static_cast<DWORD>(REG_DWORD_BIG_ENDIAN),
                       static_cast<DWORD>(REG_QWORD)})
    {
        // The number 1 in little-endian order, long enough for a REG_QWORD. The two other types
        // use just the first four bytes, the same ones a REG_DWORD of 1 has.
        const BYTE one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        const DWORD bytes = type == REG_QWORD ? 8 : 4;
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), L"uishType", 0, type, one, bytes));
        EXPECT_EQ(FALSE, OvSef::ShouldExitWith(ovUtil, launcher.c_str())) << type;
        // Reset for each type, so the 1 read below comes from the registry and not from the
        // previous pass.
        DWORD decline = 99;
        ASSERT_TRUE(GetDword(kSequence, L"uishDecline", &decline));
        EXPECT_EQ(1u, decline) << type;
    }
    // The same four bytes as a REG_DWORD are the forced exit.
    SetDword(HKEY_LOCAL_MACHINE, kSequence, L"uishType", 1);
    // Counter-check: only the type of the value has changed, so the FALSE answers above were due
    // to the type and not to the rest of the set-up.
    EXPECT_EQ(TRUE, OvSef::ShouldExitWith(ovUtil, launcher.c_str()));
}

// ---- the replacement's end of the old instance
// --------------------------------------------------------------

class KillOldInstance : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        SetText(HKEY_CURRENT_USER, kGlasshouseScript, L"LogFile", TempDir() + L"\\glasshouse.log");
        // Opens the event if the name already exists, in which case the initial state passed here
        // is ignored. That is why it is reset explicitly afterwards.
        m_exit.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"));
        ::ResetEvent(m_exit.get());
        // One second in place of the 300 seconds used when the value is missing its proper type,
        // so a test that really waits stays short.
        SetDword(HKEY_LOCAL_MACHINE, kUiSettings, L"uishTaskWaitTime", 1);
        ASSERT_EQ(0u, m_ovUtil.Initialize());
    }
    void TearDown() override
    {
        uihosttest::LetContainersGo(m_exit.get());
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, L"uishTaskWaitTime");
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSequence);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kGlasshouseScript);
        ScratchTest::TearDown();
    }
    // A program that runs until the test lets it go, recorded as the old instance.
    Tessel::unique_handle StartOld()
    {
        // The id goes where KillUIInstanceWith looks for the old instance. The caller owns the
        // returned handle; while it is open, the end and the exit code of the process can still be
        // queried and its id is not reused.
        DWORD pid = 0;
        Tessel::unique_handle process = uihosttest::StartProgram(Glasshouse(), &pid);
        SetDword(HKEY_LOCAL_MACHINE, OvSef::UiPidKey().c_str(), L"uipid", pid);
        return process;
    }
    COvUtil m_ovUtil;
    Tessel::unique_handle m_exit;
};

TEST_F(KillOldInstance, AHungInstanceOfOurProgramIsTerminatedAfterTheWaitTime)
{
    SeamsGuard guard;
    // With INFINITE as the cap, the waits are not shortened: the old instance gets its full second
    // before it is ended.
    auto wait = std::make_shared<CappedWait>(INFINITE);
    OvSef::SetSessionSeams({wait});
    Tessel::unique_handle old = StartOld();
    ASSERT_TRUE(old);
    OvSef::KillUIInstanceWith(m_ovUtil, Glasshouse().c_str());
    // A zero timeout only polls, so the process must already have ended when KillUIInstanceWith
    // returned.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(old.get(), 0));
    DWORD code = 99;
    ::GetExitCodeProcess(old.get(), &code);
    EXPECT_EQ(0u, code);
    EXPECT_TRUE(wait->AskedFor(1000)); // "uishTaskWaitTime" = 1 s
    DWORD pid = 0;
    // The recorded id is removed once it is dealt with. Left behind, it could later name an
    // unrelated process, as Windows reuses process ids.
    EXPECT_FALSE(GetDword(OvSef::UiPidKey().c_str(), L"uipid", &pid));
}

// Reads the timeout that KillUIInstanceWith asks for, in milliseconds, from a registry value in
// seconds. A REG_DWORD is used up to kMaxTaskWaitSeconds; a value of another type is ignored and
// 300 seconds are used.
TEST_F(KillOldInstance, TheWaitTimeIsADwordAndBounded)
{
    // Bytes are little-endian: 0x58, 0x02 is 600 seconds and 0x80, 0x51, 0x01 is 86400. For
    // 0xffffffff the multiplication by 1000 would wrap in 32 bits to 4294966296 ms, about 49 days,
    // so the bound has to be applied to the seconds before they are converted. The day does not
    // wrap and shows that the bound also holds without an overflow.
    const struct
    {
        const char* what;
        DWORD type;
        std::vector<BYTE> bytes;
        DWORD askedMs;
    } cases[] = {
        {"two seconds", REG_DWORD, {2, 0, 0, 0}, 2000},
        {"the bound itself", REG_DWORD, {0x58, 0x02, 0, 0}, OvSef::kMaxTaskWaitSeconds * 1000},
        {"49 days", REG_DWORD, {0xff, 0xff, 0xff, 0xff}, OvSef::kMaxTaskWaitSeconds * 1000},
        {"a day", REG_DWORD, {0x80, 0x51, 0x01, 0}, OvSef::kMaxTaskWaitSeconds * 1000},
        {"four bytes of another type", REG_BINARY, {2, 0, 0, 0}, 300000},
        {"a text", REG_SZ, {'2', 0, 0, 0}, 300000},
    };
    for (const auto& c : cases)
    {
        // Overwrites type and data together, so each row replaces the previous one completely.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kUiSettings, L"uishTaskWaitTime", c.type,
                                    c.bytes.data(), static_cast<DWORD>(c.bytes.size())));
        SeamsGuard guard;
        // A cap of 0 records the requested timeout without sitting through it; otherwise the rows
        // at the bound could take ten minutes each.
        auto wait = std::make_shared<CappedWait>(0);
        OvSef::SetSessionSeams({wait});
        Tessel::unique_handle old = StartOld();
        ASSERT_TRUE(old);
        OvSef::KillUIInstanceWith(m_ovUtil, Glasshouse().c_str());
        const std::vector<DWORD> asked = wait->Asked();
        ASSERT_FALSE(asked.empty()) << c.what;
        // The first request is the grace period for the old instance. Later waits in the same call
        // are not compared.
        EXPECT_EQ(c.askedMs, asked.front()) << c.what;
        // Unlike the test above, this one allows time: with waits capped at 0, the call may return
        // before the terminated process is completely gone.
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(old.get(), 20000)) << c.what;
    }
}

// The id names a live process, but its program is not the one passed in. This is what a reused
// process id looks like, so the process must survive while the stale id is still removed.
TEST_F(KillOldInstance, AnIdNamingAnotherProgramIsLeftAloneAndDeleted)
{
    Tessel::unique_handle old = StartOld();
    ASSERT_TRUE(old);
    OvSef::KillUIInstanceWith(m_ovUtil, uihosttest::HostProgram().c_str());
    // WAIT_TIMEOUT means the process is still running.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(old.get(), 0));
    DWORD pid = 0;
    EXPECT_FALSE(GetDword(OvSef::UiPidKey().c_str(), L"uipid", &pid));
    ::SetEvent(m_exit.get());
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(old.get(), 20000));
}

// With no id there is no process to compare, and the call must cope with a null program path as
// well.
TEST_F(KillOldInstance, NoRecordedIdChangesNothing)
{
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSequence);
    OvSef::KillUIInstanceWith(m_ovUtil, nullptr);
    DWORD pid = 0;
    EXPECT_FALSE(GetDword(OvSef::UiPidKey().c_str(), L"uipid", &pid));
}

// ---- start-up gates
// ----------------------------------------------------------------------------------------

constexpr const wchar_t* kImageState = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
// IsRestartPending looks here first. A value present here decides, even when it is 0 or of the
// wrong type.
constexpr const wchar_t* kVolatileTlx = L"SOFTWARE\\Orvane\\Volatile\\TLX";
// Consulted only when the volatile key has no "IsRestartPending". The test writes it through
// ProtectedReg rather than as a plain value.
constexpr const wchar_t* kUpdate = L"SOFTWARE\\Orvane\\TLX\\Update";

// Runs the gates against the machine's real registry. "ImageState" belongs to Windows, so it is
// saved and put back; the product's own values are simply deleted before and after each test.
class Gates : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        wchar_t state[MAX_PATH] = {};
        // One character is held back so that the zeroed buffer stays terminated.
        DWORD bytes = sizeof(state) - sizeof(wchar_t);
        m_hadImageState = ::RegGetValueW(HKEY_LOCAL_MACHINE, kImageState, L"ImageState", RRF_RT_REG_SZ,
                                         nullptr, state, &bytes) == ERROR_SUCCESS;
        m_imageState = state;
        Clear();
    }
    void TearDown() override
    {
        Clear();
        if (m_hadImageState)
        {
            SetText(HKEY_LOCAL_MACHINE, kImageState, L"ImageState", m_imageState);
        }
        // The tests of this fixture set seams without a guard, so the fakes have to be removed
        // here or they would answer in the next test.
        OvSef::ResetSessionSeams();
        ScratchTest::TearDown();
    }
    // Leaves "ImageState" alone. Tests with several rows also call it between rows, where -1 has
    // to mean a missing value and not the one from the row before.
    void Clear()
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kOem, L"facMode");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"EulaState");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVolatileTlx, L"IsRestartPending");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kUpdate, L"IsRestartPending");
    }
    bool m_hadImageState = false;
    std::wstring m_imageState;
};

struct OobeCase
{
    int done; // -1: missing
    int factory;
    int expected;
};

// Reads as: 0 (pending) only when "facMode" is 1 and "OOBEDone" is anything but 1. So {2, 1} is
// pending although "OOBEDone" is not zero, and {0, 0} counts as done because factory mode is off.
TEST_F(Gates, ProductFirstRunIsPendingOnlyInFactoryModeUntilDone)
{
    const OobeCase cases[] = {{-1, -1, 1}, {0, -1, 1}, {1, 1, 1}, {0, 1, 0},
                              {-1, 1, 0},  {2, 1, 0},  {0, 0, 1}};
    for (const OobeCase& c : cases)
    {
        Clear();
        if (c.done >= 0)
        {
            SetDword(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone", static_cast<DWORD>(c.done));
        }
        if (c.factory >= 0)
        {
            SetDword(HKEY_LOCAL_MACHINE, kOem, L"facMode", static_cast<DWORD>(c.factory));
        }
        EXPECT_EQ(c.expected, OvSef::isOOBEDone()) << "OOBEDone " << c.done << ", facMode " << c.factory;
    }
}

TEST_F(Gates, WindowsFirstRunBeforeWindows10ReadsImageStateInAnyCase)
{
    // The seams are given by position: seven left empty, then the OS id. An id of 10 leads to the
    // "ImageState" route and 11 to OOBEComplete, so the ids are not Windows version numbers.
    // Inserting a seam before this one shifts the list.
    OvSef::SetSessionSeams({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            std::make_shared<uihosttest::FakeOsId>(10)});
    // The whole text is compared, without regard to case: the trailing space in the fourth row is
    // enough for "not complete".
    const std::pair<const wchar_t*, int> cases[] = {{L"IMAGE_STATE_COMPLETE", 1},
                                                    {L"image_state_complete", 1},
                                                    {L"IMAGE_STATE_UNDEPLOYABLE", 0},
                                                    {L"IMAGE_STATE_COMPLETE ", 0},
                                                    {nullptr, 0}};
    for (const auto& c : cases)
    {
        if (c.first != nullptr)
        {
            SetText(HKEY_LOCAL_MACHINE, kImageState, L"ImageState", c.first);
        }
        else
        {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kImageState, L"ImageState");
        }
        EXPECT_EQ(c.second, OvSef::IsWindowsOOBEComplete())
            << (c.first ? ovtest::Narrow(c.first) : "missing");
    }
}

TEST_F(Gates, WindowsFirstRunOnWindows10AsksOOBEComplete)
{
    using Answer = OvSef::OobeCompleteApi::Answer;
    // The registry says "complete" throughout, so every 0 below shows that this route does not
    // fall back to "ImageState".
    SetText(HKEY_LOCAL_MACHINE, kImageState, L"ImageState", L"IMAGE_STATE_COMPLETE");
    // The first two rows carry TRUE on purpose: the flag counts only when the function was found
    // and succeeded.
    const struct
    {
        Answer answer;
        BOOL complete;
        int expected;
    } cases[] = {{Answer::Missing, TRUE, 0},
                 {Answer::Failed, TRUE, 0},
                 {Answer::Answered, FALSE, 0},
                 {Answer::Answered, TRUE, 1}};
    for (const auto& c : cases)
    {
        OvSef::SetSessionSeams({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                std::make_shared<uihosttest::FakeOsId>(11),
                                std::make_shared<uihosttest::FakeOobe>(c.answer, c.complete)});
        EXPECT_EQ(c.expected, OvSef::IsWindowsOOBEComplete()) << static_cast<int>(c.answer) << c.complete;
    }
    // This Windows has no OOBEComplete at all: the real lookup says "not complete".
    OvSef::ResetSessionSeams();
    // The real lookup can be checked only where kernel32.dll lacks the export. Elsewhere its
    // answer depends on the machine and is not tested.
    if (::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "OOBEComplete") == nullptr)
    {
        EXPECT_EQ(0, OvSef::IsOOBECompleteWin10Platform());
    }
}

TEST_F(Gates, EulaAcceptedOnlyForExactlyOne)
{
    // SetUp has deleted the value, so this is the missing case.
    EXPECT_EQ(0, OvSef::IsEulaAccepted());
    // "EulaState" is a text and must equal "1" as a whole. A numeric conversion would accept "1 ",
    // and a prefix comparison would accept "11".
    const std::pair<const wchar_t*, int> cases[] = {{L"1", 1}, {L"1 ", 0}, {L"0", 0}, {L"", 0}, {L"11", 0}};
    for (const auto& c : cases)
    {
        SetText(HKEY_LOCAL_MACHINE, kQueryParams, L"EulaState", c.first);
        EXPECT_EQ(c.second, OvSef::IsEulaAccepted()) << ovtest::Narrow(c.first);
    }
}

TEST_F(Gates, RestartPendingFromTheVolatileValueOrTheProtectedOldOne)
{
    EXPECT_FALSE(OvSef::IsRestartPending());
    const DWORD one = 1;
    // This 1 stays in place for the rest of the test, so each FALSE below also proves that the old
    // value was not consulted.
    ASSERT_EQ(0, ProtectedReg::WriteValue(HKEY_LOCAL_MACHINE, kUpdate, L"IsRestartPending", REG_DWORD, &one,
                                          sizeof(one), ProtectedReg::kProtected));
    EXPECT_TRUE(OvSef::IsRestartPending());
    SetDword(HKEY_LOCAL_MACHINE, kVolatileTlx, L"IsRestartPending", 0);
    EXPECT_FALSE(OvSef::IsRestartPending()); // the volatile value decides when it is there
    SetDword(HKEY_LOCAL_MACHINE, kVolatileTlx, L"IsRestartPending", 1);
    EXPECT_TRUE(OvSef::IsRestartPending());
    SetText(HKEY_LOCAL_MACHINE, kVolatileTlx, L"IsRestartPending", L"1");
    // A wrongly typed volatile value still blocks the old one: the answer is "not pending"
    // although the protected value is 1.
    EXPECT_FALSE(OvSef::IsRestartPending()); // not a REG_DWORD
}

TEST_F(Gates, LaunchPointRecordedForADesktopIconSwitchOnly)
{
    // A switch needs a leading "/" or "-" and must match in full, so "/desktopicons" does not
    // count. Case is ignored.
    const std::pair<const wchar_t*, bool> cases[] = {{L"OvUICnt.exe desktopicon", false},
                                                     {L"OvUICnt.exe /platui", false},
                                                     {L"OvUICnt.exe /desktopicons", false},
                                                     {L"OvUICnt.exe /platui /DesktopIcon", true},
                                                     {L"OvUICnt.exe -desktopicon", true}};
    for (const auto& c : cases)
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint");
        OvSef::SetLaunchPoint(c.first);
        wchar_t text[8] = {};
        DWORD bytes = sizeof(text) - sizeof(wchar_t);
        // Success here means that SetLaunchPoint wrote a text; the value was deleted just before,
        // so it cannot come from an earlier row.
        const bool written = ::RegGetValueW(HKEY_LOCAL_MACHINE, kQueryParams, L"LaunchPoint", RRF_RT_REG_SZ,
                                            nullptr, text, &bytes) == ERROR_SUCCESS;
        EXPECT_EQ(c.second, written) << ovtest::Narrow(c.first);
        if (written)
        {
            EXPECT_STREQ(L"1", text);
        }
    }
}

// The source part of a text-log line: the name right-aligned in 20 columns.
std::wstring SourcePart(const std::wstring& name)
{
    // "platformcmn" has 11 characters and gets 9 spaces; "OvSingleExeFramework" fills all 20 and
    // gets none. The name must not be longer than 20, since the subtraction is unsigned and would
    // wrap.
    return L"[" + std::wstring(20 - name.size(), L' ') + name + L":";
}

TEST_F(Gates, SharedHelpersLogUnderThePlatformSourceAndTheFrameworkUnderItsOwn)
{
    using Answer = OvSef::OobeCompleteApi::Answer;
    // Here the OS id stays empty and the ninth seam, the OOBEComplete fake, reports a missing
    // function, which produces the "not found" line expected below on any Windows.
    OvSef::SetSessionSeams({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            std::make_shared<uihosttest::FakeOobe>(Answer::Missing, FALSE)});
    // Must exist before the calls below, whose lines it collects.
    TextLogCapture log(TempDir());
    OvSef::isOOBEDone();
    OvSef::IsOOBECompleteBeforeWin10Platform();
    OvSef::IsOOBECompleteWin10Platform();
    OvSef::IsRestartPending();
    OvSef::SetLaunchPoint(L"OvUICnt.exe /platui");

    const std::wstring platform = SourcePart(L"platformcmn");
    const std::wstring framework = SourcePart(L"OvSingleExeFramework");
    const struct
    {
        const wchar_t* message;
        // A reference to one of the two strings above, which have to outlive the table.
        const std::wstring& source;
    } cases[] = {{L"Read the registry value at: HKLM/ Software\\Orvane\\TLX\\Oem : OOBEDone", platform},
                 {L"IS OOBE Done return True", platform},
                 {L"OOBE done: ", platform},
                 {L"OOBEComplete function not found in kernel32.dll", platform},
                 {L"Checking if restart is pending...", platform},
                 {L"No restart is pending", platform},
                 {L"LaunchPoint = 0", framework}};
    for (const auto& c : cases)
    {
        const std::wstring line = log.LineWith(c.message);
        ASSERT_FALSE(line.empty()) << ovtest::Narrow(c.message) << " was not logged";
        EXPECT_NE(std::wstring::npos, line.find(c.source)) << ovtest::Narrow(line);
    }
}

// Starts with all sources set and clears the current winner each time, so every label is seen
// beating all those after it. Without any source the label is an empty text, not null.
TEST(FirstRunPopup, LaunchSourcesInOrderOfPrecedence)
{
    OvSef::Switches none;
    EXPECT_STREQ(L"", OvSef::LaunchSourceLabel(none));
    OvSef::Switches all;
    all.desktopIcon = all.liveTile = all.ovhg = all.quickScan = all.shredder = true;
    EXPECT_STREQ(L"DesktopIcon", OvSef::LaunchSourceLabel(all));
    all.desktopIcon = false;
    EXPECT_STREQ(L"LiveTile", OvSef::LaunchSourceLabel(all));
    all.liveTile = false;
    EXPECT_STREQ(L"OVHG", OvSef::LaunchSourceLabel(all));
    all.ovhg = false;
    EXPECT_STREQ(L"Scan", OvSef::LaunchSourceLabel(all));
    all.quickScan = false;
    EXPECT_STREQ(L"Shred", OvSef::LaunchSourceLabel(all));
}

// ---- the first-run popup's bounds
// ----------------------------------------------------------------------------

class PopupBounds : public Gates
{
protected:
    void SetUp() override
    {
        // Must run first: Gates::SetUp deletes "facMode" and "OOBEDone", which are set further
        // down.
        Gates::SetUp();
        wchar_t temp[MAX_PATH] = {};
        ::GetTempPathW(MAX_PATH, temp);
        // The process id keeps parallel test runs apart. A leftover file is deleted because one
        // test takes its absence as proof that no container ran.
        m_log =
            std::wstring(temp) + L"ovtest-glasshouse-" + std::to_wstring(::GetCurrentProcessId()) + L".log";
        ::DeleteFileW(m_log.c_str());
        SetText(HKEY_CURRENT_USER, kGlasshouseScript, L"LogFile", m_log);
        m_exit.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"));
        ::ResetEvent(m_exit.get());
        m_logged.reset(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseLogged"));
        ::ResetEvent(m_logged.get());
        // Factory mode with "OOBEDone" at 0 is the combination for which isOOBEDone() returns 0,
        // so the popup flow has something to do.
        SetDword(HKEY_LOCAL_MACHINE, kOem, L"facMode", 1);
        SetDword(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone", 0);
    }
    void TearDown() override
    {
        uihosttest::LetContainersGo(m_exit.get());
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir");
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kGlasshouseScript);
        ::DeleteFileW(m_log.c_str());
        Gates::TearDown();
    }
    // Runs the popup flow and finishes the first run once the flow waits for it.
    bool RunPopup()
    {
        // OOBEPopup blocks its caller until the first run is finished, so the value that ends it
        // has to come from a second thread.
        std::thread finisher(
            [this]
            {
                // Setting "OOBEDone" too early could make the flow find the first run already
                // finished. After 1000 rounds of 10 ms, about ten seconds, the thread stops
                // looking and sets the value anyway, so the flow is not left waiting.
                for (int i = 0; i < 1000 && !uihosttest::MutexExists(OvSef::kOobeDoneMutexName); ++i)
                {
                    // The flow takes its mutex before it waits: nothing else to wait on from outside.
                    ::Sleep(10);
                }
                SetDword(HKEY_LOCAL_MACHINE, kOem, L"OOBEDone", 1);
            });
        OvSef::Switches switches;
        switches.desktopIcon = true;
        const bool result = OvSef::OOBEPopup(switches);
        // The thread uses this object and must be joined before it is destroyed: the destructor of
        // a joinable std::thread ends the program.
        finisher.join();
        return result;
    }
    std::wstring m_log;
    Tessel::unique_handle m_exit;
    Tessel::unique_handle m_logged;
};

TEST_F(PopupBounds, AContainerThatNeverEndsReleasesStartUpAfterTheBound)
{
    SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir",
            uihosttest::Layout(L"glasshouse"));
    // Each wait is cut to 200 ms while the requested timeout is recorded, so the long bounds can
    // be checked without being sat through.
    auto wait = std::make_shared<CappedWait>(200);
    OvSef::SetSessionSeams({wait});
    EXPECT_TRUE(RunPopup());
    EXPECT_TRUE(wait->AskedFor(20000));
    EXPECT_TRUE(wait->AskedFor(OvSef::kOobePopupEndBoundMs));
    // The container still runs: start-up went on without it.
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_logged.get(), 20000));
    EXPECT_NE(std::string::npos, uihosttest::FileBytes(m_log).find("GlasshouseHost.exe\" /uniqueId="))
        << uihosttest::FileBytes(m_log);
    // Both mutexes must be gone on return, or a later start would believe that a popup is still
    // open.
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kOobePopupMutexName));
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kOobeDoneMutexName));
}

TEST_F(PopupBounds, AnUnsignedContainerIsNotStarted)
{
    SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir",
            uihosttest::Layout(L"glasshouse-unsigned") + L"\\");
    auto wait = std::make_shared<CappedWait>(200);
    OvSef::SetSessionSeams({wait});
    // A refused container does not stop start-up: the flow still waits for the first run and
    // returns TRUE.
    EXPECT_TRUE(RunPopup());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(m_log.c_str()));
    EXPECT_FALSE(wait->AskedFor(OvSef::kOobePopupEndBoundMs)); // no container to wait for
}

// Checks the signature against the build's policy (a check that keeps nothing open: the validator's own
// cache of passed files is no promise to the caller), then, before the container can start, tries to put
// an unsigned program in the checked one's place (moving the checked file away first, as a racer would).
class SwapAfterCheck : public OvSef::ProgramTrustApi
{
public:
    explicit SwapAfterCheck(std::wstring unsignedCopy) : m_unsigned(std::move(unsignedCopy)) {}
    DWORD Validate(const wchar_t* path) override
    {
        // The verdict is taken before anything is moved, so it concerns the original file even if
        // the swap succeeds.
        const DWORD verdict = CTrustValidator::CheckBuiltInSignature(path) ? 0 : ERROR_ACCESS_DENIED;
        ++checks;
        const std::wstring aside = std::wstring(path) + L".old";
        // Expected to fail: it succeeds only if the caller holds no handle that keeps the file
        // from being renamed during the check.
        movedAway = ::MoveFileExW(path, aside.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
        swapped = movedAway && ::CopyFileW(m_unsigned.c_str(), path, FALSE) != FALSE;
        return verdict;
    }
    int checks = 0;
    bool movedAway = false;
    bool swapped = false;

private:
    std::wstring m_unsigned;
};

TEST_F(PopupBounds, TheContainerIsHeldFromItsCheckToItsStart)
{
    // Works on copies in the scratch directory, so a swap that did succeed would not damage the
    // build's layout for other tests.
    const std::wstring folder = TempDir() + L"\\container";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    for (const wchar_t* name : {L"GlasshouseHost.exe", L"Busline.dll"})
    {
        ASSERT_TRUE(::CopyFileW((uihosttest::Layout(L"glasshouse\\") + name).c_str(),
                                (folder + L"\\" + name).c_str(), FALSE));
    }
    SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir", folder);
    auto trust = std::make_shared<SwapAfterCheck>(Glasshouse(false));
    auto wait = std::make_shared<CappedWait>(200);
    OvSef::SessionSeams seams;
    seams.wait = wait;
    seams.trust = trust;
    OvSef::SetSessionSeams(seams);
    EXPECT_TRUE(RunPopup());
    // One check only: a second one would move the question to the time between the two.
    EXPECT_EQ(1, trust->checks);
    // The checked file could not be moved away, so the program started is the one that was checked.
    EXPECT_FALSE(trust->movedAway);
    EXPECT_FALSE(trust->swapped);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_logged.get(), 20000));
    EXPECT_EQ(static_cast<DWORD>(INVALID_FILE_ATTRIBUTES),
              ::GetFileAttributesW((folder + L"\\GlasshouseHost.exe.old").c_str()));
}

// Checks the signature against the build's policy, then, before the container can start, tries to rename
// a folder on its way and put a decoy folder under its name, with the unsigned container (and a mark)
// where the checked one was.
class SwapFolderAfterCheck : public OvSef::ProgramTrustApi
{
public:
    SwapFolderAfterCheck(std::wstring folder, std::wstring decoy)
        : m_folder(std::move(folder)), m_decoy(std::move(decoy))
    {
    }
    DWORD Validate(const wchar_t* path) override
    {
        const DWORD verdict = CTrustValidator::CheckBuiltInSignature(path) ? 0 : ERROR_ACCESS_DENIED;
        renamed = ::MoveFileW(m_folder.c_str(), (m_folder + L".old").c_str()) != FALSE;
        // Read directly after the failed move, before another call can overwrite the thread's last
        // error.
        error = renamed ? 0 : ::GetLastError();
        // The decoy can take the name only after the original folder has given it up.
        if (renamed)
        {
            ::MoveFileW(m_decoy.c_str(), m_folder.c_str());
        }
        return verdict;
    }
    bool renamed = false;
    DWORD error = 0;

private:
    std::wstring m_folder;
    std::wstring m_decoy;
};

TEST_F(PopupBounds, AFolderAboveTheContainerCannotBeSwappedBetweenItsCheckAndItsStart)
{
    const std::wstring outer = TempDir() + L"\\outer";
    const std::wstring folder = outer + L"\\container";
    struct Case
    {
        const char* what;
        std::wstring swapped;     // the folder on the way that is renamed
        std::wstring decoy;       // the folder put under its name
        std::wstring decoyFolder; // where the decoy's container lies before the swap
    };
    // In the second row the whole outer folder is exchanged, so its decoy needs a "container"
    // folder inside. Only then would the unchanged "Install Dir" path lead to the unsigned program
    // after a swap.
    const Case cases[] = {
        {"the container's own folder", folder, TempDir() + L"\\decoy1", TempDir() + L"\\decoy1"},
        {"the folder above it", outer, TempDir() + L"\\decoy2", TempDir() + L"\\decoy2\\container"},
    };
    // Creates the missing parent folders too, so "outer" comes into being here.
    ASSERT_EQ(ERROR_SUCCESS, ::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr));
    for (const wchar_t* name : {L"GlasshouseHost.exe", L"Busline.dll"})
    {
        ASSERT_TRUE(::CopyFileW((uihosttest::Layout(L"glasshouse\\") + name).c_str(),
                                (folder + L"\\" + name).c_str(), FALSE));
    }
    SetText(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir", folder);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ERROR_SUCCESS, ::SHCreateDirectoryExW(nullptr, c.decoyFolder.c_str(), nullptr));
        for (const wchar_t* name : {L"GlasshouseHost.exe", L"Busline.dll"})
        {
            ASSERT_TRUE(::CopyFileW((uihosttest::Layout(L"glasshouse-unsigned\\") + name).c_str(),
                                    (c.decoyFolder + L"\\" + name).c_str(), FALSE));
        }
        // The content does not matter. Once a decoy is in place, a file of this name shows up in
        // the "Install Dir" folder, where the original has none.
        ASSERT_TRUE(::CopyFileW((folder + L"\\Busline.dll").c_str(),
                                (c.decoyFolder + L"\\decoy.mark").c_str(), FALSE));
        ::ResetEvent(m_logged.get());
        auto trust = std::make_shared<SwapFolderAfterCheck>(c.swapped, c.decoy);
        OvSef::SessionSeams seams;
        seams.wait = std::make_shared<CappedWait>(200);
        seams.trust = trust;
        OvSef::SetSessionSeams(seams);
        EXPECT_TRUE(RunPopup());
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_logged.get(), 20000))
            << "no container started";
        // What the path named when the container started: the checked file, never the decoy's.
        const bool decoyAtThePath =
            ::GetFileAttributesW((folder + L"\\decoy.mark").c_str()) != INVALID_FILE_ATTRIBUTES;
        EXPECT_FALSE(trust->renamed) << ovtest::Narrow(c.swapped) << " was renamed";
        // The rename has to fail because something on the path is held open. Another error, such
        // as a missing path, would mean that the attempt itself was wrong and proved nothing.
        EXPECT_TRUE(trust->error == ERROR_SHARING_VIOLATION || trust->error == ERROR_ACCESS_DENIED)
            << trust->error;
        EXPECT_FALSE(decoyAtThePath) << "the unsigned container started";
        // The container must end before the next row. A running program keeps its own file open,
        // which could block the next rename and make that row pass for the wrong reason.
        uihosttest::LetContainersGo(m_exit.get());
        ::ResetEvent(m_exit.get());
        // After a successful swap the folders go back in reverse order, decoy first, so that the
        // next row finds the checked container again.
        if (trust->renamed)
        {
            ::MoveFileW(c.swapped.c_str(), c.decoy.c_str());
            ::MoveFileW((c.swapped + L".old").c_str(), c.swapped.c_str());
        }
    }
}

// The first run is pending here as well, yet without a launch source the answer is FALSE, and no
// popup mutex is left behind.
TEST_F(PopupBounds, NoLaunchSourceStopsStartUpWithoutAPopup)
{
    OvSef::Switches none;
    EXPECT_FALSE(OvSef::OOBEPopup(none));
    EXPECT_FALSE(uihosttest::MutexExists(OvSef::kOobePopupMutexName));
}

// Both folders are passed with a trailing backslash. The quotes inside the context are escaped
// with backslashes, so Windows' usual argument parsing hands it over as one argument with the JSON
// intact.
TEST(FirstRunPopup, ContainerCommandLine)
{
    EXPECT_EQ(
        L"\"C:\\G\\GlasshouseHost.exe\" /uniqueId=FF59F2DE-545A-4C54-BE0F-F07A7ADA9BEF "
        L"/context=\"{\\\"langid\\\":\\\"en-us\\\"}\" /pam=\"C:\\P\\OOBEMessagebox.pam\" /url=index.html "
        L"/height=385 /width=500 /center=true",
        OvSef::BuildContainerCommandLine(L"C:\\G\\", L"C:\\P\\", L"en-us"));
}

} // namespace
