// The logon task: through the Task Scheduler double (the recorded sequence, the delay, the arguments per
// form, the description, a failure at any step) and against Wine's own scheduler.
#include "FakeTaskScheduler.h"
#include "PlatcmdTestSupport.h"
#include "TestSupport.h"

#include "core/ComHolders.h"
#include "core/FormatString.h"
#include "core/ProtectedReg.h"
#include "platcmd/WinLogonTask.h"

#include <gtest/gtest.h>

#include <wrl/client.h>

#include <string>
#include <thread>
#include <vector>

using Microsoft::WRL::ComPtr;
using platcmdtest::LogDelta;

namespace
{

// Ends in a backslash because the program's name is appended directly to it, as in the expected
// put_Path entry.
const wchar_t kPlatformDir[] = L"C:\\Program Files\\Common Files\\Orvane\\Platform\\";
// Must equal the text in the loctext.dll that SetUp copies. It differs from the default below, so
// the tests can tell which source was used.
const wchar_t kLoctextDescription[] = L"Starts the Orvane test suite when you log on.";
const wchar_t kDefaultDescription[] = L"Starts up your Orvane app when you log on to your PC.";
// Differs from the other results expected here, so its return shows that the failing step's own
// result came through. The cast is needed because the literal exceeds the range of a signed
// HRESULT.
const HRESULT kScriptedFailure = static_cast<HRESULT>(0x8004AB01);

// Replaces the folder lookup through WinLogonTaskPlaces, so the expected paths do not depend on
// the machine. The flag is ignored.
LONG KnownPlatformDir(wchar_t* out, DWORD count, bool)
{
    return wcscpy_s(out, count, kPlatformDir) == 0 ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
}

// Leaves an empty, terminated string when there is room for one, so a caller that ignored the
// result would not read an uninitialised buffer.
LONG NoPlatformDir(wchar_t* out, DWORD count, bool)
{
    if (count > 0)
    {
        out[0] = L'\0';
    }
    return ERROR_PATH_NOT_FOUND;
}

// The whole sequence of the group form with the description of loctext.dll and a delay of 60 s.
std::vector<std::wstring> GoldenSequence(const std::wstring& arguments, const std::wstring& delay)
{
    // One entry for each scheduler call, in order, so an entry's index plus one is its step number
    // for TaskCallLog::failAt. Booleans appear as VARIANT_BOOL, -1 for true and 0 for false. Logon
    // type 4 is the group logon that goes with the group S-1-1-0 in the last entry, trigger type 9
    // is a logon trigger, and the 6 in the registration is TASK_CREATE_OR_UPDATE. The time limit
    // PT0S means no limit.
    return {
        L"InitializeSecurity",
        L"CreateService",
        L"ITaskService::Connect(empty, empty, empty, empty)",
        L"ITaskService::GetFolder('\\')",
        L"ITaskService::NewTask(0)",
        L"ITaskDefinition::get_RegistrationInfo",
        L"IRegistrationInfo::put_Description('" + std::wstring(kLoctextDescription) + L"')",
        L"IRegistrationInfo::put_Author('Orvane')",
        L"ITaskDefinition::get_Principal",
        L"IPrincipal::put_LogonType(4)",
        L"ITaskDefinition::get_Settings",
        L"ITaskSettings::put_StartWhenAvailable(-1)",
        L"ITaskSettings::put_WakeToRun(0)",
        L"ITaskSettings::put_RunOnlyIfIdle(0)",
        L"ITaskSettings::put_AllowHardTerminate(0)",
        L"ITaskSettings::put_MultipleInstances(0)",
        L"ITaskSettings::put_DisallowStartIfOnBatteries(0)",
        L"ITaskSettings::put_StopIfGoingOnBatteries(0)",
        L"ITaskSettings::put_AllowDemandStart(-1)",
        L"ITaskSettings::put_ExecutionTimeLimit('PT0S')",
        L"ITaskSettings::put_Priority(6)",
        L"ITaskSettings::get_IdleSettings",
        L"IIdleSettings::put_StopOnIdleEnd(0)",
        L"IIdleSettings::put_RestartOnIdle(0)",
        L"ITaskDefinition::get_Actions",
        L"IActionCollection::Create(0)",
        L"IAction::QueryInterface(IExecAction)",
        L"IExecAction::put_Path('" + std::wstring(kPlatformDir) + L"OvUICnt.exe')",
        L"IExecAction::put_Arguments('" + arguments + L"')",
        L"ITaskDefinition::get_Triggers",
        L"ITriggerCollection::Create(9)",
        L"ITrigger::QueryInterface(ILogonTrigger)",
        L"ILogonTrigger::put_Delay('" + delay + L"')",
        L"ITaskFolder::RegisterTaskDefinition('OrvaneLogon', object, 6, 'S-1-1-0', empty, 4, empty)",
    };
}

// The first recorded call that starts with `prefix`; empty when none.
std::wstring Recorded(const TaskCallLog& log, const std::wstring& prefix)
{
    for (const std::wstring& call : log.calls)
    {
        // A call shorter than the prefix compares unequal and does not throw, so no length check
        // is needed.
        if (call.compare(0, prefix.size(), prefix) == 0)
        {
            return call;
        }
    }
    // Callers also use the empty result as proof that a call was not made.
    return std::wstring();
}

// Points RegisterWinLogonTask at a scheduler double, a scratch settings key, a fixed platform
// folder and a temporary program folder. A test changes one of these and then reads the recorded
// calls from m_log.
class WinLogonTaskTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        // The program's folder with the stand-in loctext.dll in it, and an empty settings key of our own.
        m_folder = TempDir();
        // A copy, because one test deletes the library to reach the default description.
        ASSERT_TRUE(::CopyFileW((platcmdtest::StandinDir(L"loctext") + L"\\loctext.dll").c_str(),
                                (m_folder + L"\\loctext.dll").c_str(), FALSE));
        m_settingsKey = ScratchKeyPath() + L"\\Settings";
        Tessel::unique_hkey key;
        // The key is created empty in the 64-bit view, so a test that sets no delay gets the
        // built-in 60 seconds.
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_settingsKey.c_str(), 0, nullptr, 0,
                                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.put(), nullptr));
        // These are plain pointers into m_settingsKey and m_folder. Neither string may be changed
        // or reassigned while m_places is in use.
        m_places.settingsKey = m_settingsKey.c_str();
        m_places.platformCommonFilesDir = KnownPlatformDir;
        m_places.programFolder = m_folder.c_str();
        m_places.scheduler = &m_scheduler;
        // Taken once the double exists, so objects that live as long as the fixture are not
        // counted as leaks.
        m_aliveBefore = FakeTaskObjectsAlive();
    }
    void TearDown() override
    {
        // Runs after every test, so a COM reference leaked on a success path is caught as well as
        // one leaked on a failure path.
        EXPECT_EQ(m_aliveBefore, FakeTaskObjectsAlive()) << "fake scheduler objects left alive";
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, ScratchKeyPath().c_str());
        ovtest::ScratchTest::TearDown();
    }
    // Missing keys on the way are created, which the override test relies on. The size is in bytes
    // and, for text, includes the terminator.
    void SetDelay(const std::wstring& key, DWORD type, const void* data, DWORD size)
    {
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"winlogon_task_wait",
                                                   type, data, size));
    }

    std::wstring m_folder;
    std::wstring m_settingsKey;
    // Must stay above m_scheduler: members are initialised in order of declaration, and the double
    // is built on this log.
    TaskCallLog m_log;
    FakeTaskScheduler m_scheduler{m_log};
    WinLogonTaskPlaces m_places;
    long m_aliveBefore = 0;
};

} // namespace

TEST_F(WinLogonTaskTest, RegistersTheGroupFormInTheRecordedOrder)
{
    // No delay is set, so the default of 60 seconds applies and appears as PT0H1M0S.
    EXPECT_EQ(S_OK, RegisterWinLogonTask(FALSE, m_places));
    // Compares the whole list, so an extra, missing or moved call fails just as a wrong argument
    // does.
    EXPECT_EQ(GoldenSequence(L"/platui", L"PT0H1M0S"), m_log.calls);
}

TEST_F(WinLogonTaskTest, DelayComesFromTheOverlayWithinADay)
{
    struct Case
    {
        const char* name;
        DWORD type; // REG_NONE: no value
        DWORD value;
        HRESULT result;
        const wchar_t* delay; // null: no scheduler call at all
    };
    // The delay is split into hours, minutes and seconds: 3723 = 1 * 3600 + 2 * 60 + 3 gives
    // PT1H2M3S, and 86399 gives PT23H59M59S. One second more is a full day and is refused, not
    // clamped. Zero is a valid delay and is not taken for a missing value, while a value of the
    // wrong type is treated as missing and gives 60 seconds.
    const Case cases[] = {
        {"missing", REG_NONE, 0, S_OK, L"PT0H1M0S"},
        {"zero", REG_DWORD, 0, S_OK, L"PT0H0M0S"},
        {"one second less than a day", REG_DWORD, 86399, S_OK, L"PT23H59M59S"},
        {"a day", REG_DWORD, 86400, E_INVALIDARG, nullptr},
        {"text", REG_SZ, 0, S_OK, L"PT0H1M0S"},
        {"minutes and seconds", REG_DWORD, 3723, S_OK, L"PT1H2M3S"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, m_settingsKey.c_str(), L"winlogon_task_wait");
        if (c.type == REG_DWORD)
        {
            SetDelay(m_settingsKey, REG_DWORD, &c.value, sizeof(c.value));
        }
        else if (c.type == REG_SZ)
        {
            // Four bytes: the digit and its terminator, two bytes each. Had the text been read as
            // a number, the delay would be PT0H0M5S.
            SetDelay(m_settingsKey, REG_SZ, L"5", 4);
        }
        // The log grows over the cases and Recorded returns the first match, so without this each
        // case would see the delay of the first one.
        m_log.calls.clear();
        EXPECT_EQ(c.result, RegisterWinLogonTask(FALSE, m_places));
        if (c.delay == nullptr)
        {
            // The range is checked before even InitializeSecurity, so a refused delay leaves no
            // half-built task behind.
            EXPECT_TRUE(m_log.calls.empty()) << "the scheduler was called";
        }
        else
        {
            EXPECT_EQ(L"ILogonTrigger::put_Delay('" + std::wstring(c.delay) + L"')",
                      Recorded(m_log, L"ILogonTrigger::put_Delay"));
        }
    }
}

TEST_F(WinLogonTaskTest, AnOverridePackageOfTheOverlayWins)
{
    // Alone, this would give PT0H0M30S, so the expected PT0H2M5S can come from the package value
    // alone.
    const DWORD base = 30;
    SetDelay(m_settingsKey, REG_DWORD, &base, sizeof(base));
    // The package sits beside the settings key, under the same parent, and repeats its name
    // "Settings" below itself. The delay is looked up there first.
    const std::wstring package = ScratchKeyPath() + L"\\overrides\\7";
    const DWORD priority = 5;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, package.c_str(), L"priority", REG_DWORD, &priority, 4));
    const DWORD overridden = 125;
    // 125 seconds are 2 minutes and 5 seconds.
    SetDelay(package + L"\\Settings", REG_DWORD, &overridden, sizeof(overridden));

    // Created before the call, because it counts the log lines added from here on.
    LogDelta log;
    EXPECT_EQ(S_OK, RegisterWinLogonTask(FALSE, m_places));
    EXPECT_EQ(L"ILogonTrigger::put_Delay('PT0H2M5S')", Recorded(m_log, L"ILogonTrigger::put_Delay"));
    EXPECT_EQ(1u, log.Added(L"Successfully read platform Win logon task delay delay value from the registry. "
                            L"Value: 125 seconds"));
}

TEST_F(WinLogonTaskTest, ArgumentsAndProgramPerForm)
{
    // The real platform folder: one backslash before the program, never a bare name.
    m_places.platformCommonFilesDir = nullptr;
    // The expected path is built from the function's own answer, as the real folder differs
    // between machines. It must be this lookup that a null platformCommonFilesDir falls back to,
    // or the put_Path check below fails.
    wchar_t platform[520] = {};
    ASSERT_EQ(ERROR_SUCCESS, GetPlatformCommonFilesDir(platform, 520, true));
    const std::wstring program = std::wstring(platform) + L"OvUICnt.exe";
    EXPECT_EQ(std::wstring::npos, program.find(L"\\\\OvUICnt.exe"));
    // A colon in second place means the path starts with a drive letter, so the task does not
    // depend on a search path or a current folder.
    ASSERT_EQ(L':', program[1]);

    // The run-key form differs in its arguments alone; the program is the same for both.
    for (const BOOL runKey : {TRUE, FALSE})
    {
        m_log.calls.clear();
        EXPECT_EQ(S_OK, RegisterWinLogonTask(runKey, m_places));
        EXPECT_EQ(L"IExecAction::put_Arguments('" + std::wstring(runKey ? L"/platui /runkey" : L"/platui") +
                      L"')",
                  Recorded(m_log, L"IExecAction::put_Arguments"));
        EXPECT_EQ(L"IExecAction::put_Path('" + program + L"')", Recorded(m_log, L"IExecAction::put_Path"));
    }

    // The per-user form: the interactive token, the current user on the trigger, and a task that only
    // SYSTEM and Administrators may change (never Everyone).
    m_log.calls.clear();
    // Called directly, since the tests of RegisterWinLogonTask cover the group form. The fifth
    // argument selects the per-user form, and the empty text stands where the description goes.
    EXPECT_EQ(S_OK, CreateWinLogonTaskHelper(L"OrvaneLogon", program.c_str(), L"/platui", 60, TRUE, L"",
                                             &m_scheduler));
    EXPECT_EQ(L"IPrincipal::put_LogonType(3)", Recorded(m_log, L"IPrincipal::put_LogonType"));
    const std::wstring user = Recorded(m_log, L"ILogonTrigger::put_UserId");
    // The account name depends on the machine, so the check is limited to the backslash between
    // domain and user.
    EXPECT_NE(std::wstring::npos, user.find(L"\\")) << ovtest::Narrow(user);
    // User and password stay empty, as the interactive token needs neither. In the descriptor
    // SYSTEM (SY) and Administrators (BA) get full access (FA), while authenticated users (AU) get
    // read and execute (FRFX). The group form leaves this last argument empty.
    EXPECT_EQ(L"ITaskFolder::RegisterTaskDefinition('OrvaneLogon', object, 6, empty, empty, 3, "
              L"'D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;AU)')",
              Recorded(m_log, L"ITaskFolder::RegisterTaskDefinition"));
    // An empty description skips the call altogether; it is not written as an empty text.
    EXPECT_EQ(std::wstring(), Recorded(m_log, L"IRegistrationInfo::put_Description"))
        << "an empty description";
}

TEST_F(WinLogonTaskTest, DescriptionFromLoctextOrTheDefault)
{
    {
        // The inner block ends this LogDelta before the second half creates its own.
        LogDelta log;
        EXPECT_EQ(S_OK, RegisterWinLogonTask(FALSE, m_places));
        EXPECT_EQ(L"IRegistrationInfo::put_Description('" + std::wstring(kLoctextDescription) + L"')",
                  Recorded(m_log, L"IRegistrationInfo::put_Description"));
        EXPECT_EQ(1u, log.Added(L"LoadLibrary of loctext.dll succeeded."));
        // Mapped as data and unmapped again: the file can go.
        EXPECT_TRUE(::DeleteFileW((m_folder + L"\\loctext.dll").c_str())) << ::GetLastError();
    }
    // From here on the library is gone, deleted by the check just above, so the order of the two
    // halves matters.
    m_log.calls.clear();
    LogDelta log;
    // A missing library is no failure: the task is still registered, with the English default
    // text.
    EXPECT_EQ(S_OK, RegisterWinLogonTask(FALSE, m_places));
    EXPECT_EQ(L"IRegistrationInfo::put_Description('" + std::wstring(kDefaultDescription) + L"')",
              Recorded(m_log, L"IRegistrationInfo::put_Description"));
    EXPECT_EQ(1u, log.Added(L"LoadLibrary of loctext.dll failed."));
    EXPECT_EQ(1u, log.Added(L"Description is empty hence loading default description in English."));
}

TEST_F(WinLogonTaskTest, NoTaskWithoutThePlatformFolder)
{
    m_places.platformCommonFilesDir = NoPlatformDir;
    LogDelta log;
    // The lookup returns a Win32 code, 3 here, and the caller gets it wrapped as an HRESULT, while
    // the log line shows the plain number.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), RegisterWinLogonTask(FALSE, m_places));
    // The folder is looked up before the first scheduler call, so no task with a bare program name
    // can be registered.
    EXPECT_TRUE(m_log.calls.empty());
    EXPECT_EQ(1u, log.Added(L"The platform folder was not found (3); the logon task is not registered."));
}

TEST_F(WinLogonTaskTest, AFailureAtAnyStepEndsWithItsTextAndResult)
{
    // Used here to turn a call's name into its step number, and at the end as the expected full
    // sequence.
    const std::vector<std::wstring> golden = GoldenSequence(L"/platui", L"PT0H1M0S");
    struct Case
    {
        const wchar_t* call; // the failing step, as recorded
        const wchar_t* text; // what the log names; null: the step's failure is not the helper's
    };
    // A sample of steps from the first call to the last, covering each kind of object on the way.
    // The text is the call as the log names it. Setting the description has a log line of its own,
    // hence the null.
    const Case cases[] = {
        {L"InitializeSecurity", L"CoInitializeSecurity"},
        {L"CreateService", L"CoCreateInstance"},
        {L"ITaskService::Connect", L"pService->Connect"},
        {L"ITaskService::GetFolder", L"pService->GetFolder"},
        {L"ITaskService::NewTask", L"pService->NewTask"},
        {L"IRegistrationInfo::put_Description", nullptr},
        {L"IPrincipal::put_LogonType", L"pPrincipal->put_LogonType"},
        {L"ITaskSettings::put_Priority", L"pSettings->put_Priority"},
        {L"IIdleSettings::put_RestartOnIdle", L"pIdleSettings->put_RestartOnIdle"},
        {L"IAction::QueryInterface", L"pAction->QueryInterface"},
        {L"ITrigger::QueryInterface", L"pTrigger->QueryInterface"},
        {L"ILogonTrigger::put_Delay", L"pLogonTrigger->put_Delay"},
        {L"ITaskFolder::RegisterTaskDefinition", L"pOrvaneFolder->RegisterTaskDefinition"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ovtest::Narrow(c.call));
        size_t step = 0;
        // Finds the first golden entry that starts with the case's call. CreateService, for
        // example, is found at index 1.
        while (step < golden.size() && golden[step].compare(0, wcslen(c.call), c.call) != 0)
        {
            ++step;
        }
        // A call name that matches no entry stops the test here, before a step past the end is
        // scripted.
        ASSERT_LT(step, golden.size());
        m_log.calls.clear();
        // Steps count from 1 and the index from 0. For CreateService, index 1 becomes step 2, and
        // exactly two calls are expected in the log afterwards.
        m_log.failAt = step + 1;
        m_log.failWith = kScriptedFailure;
        LogDelta log;
        const HRESULT result = RegisterWinLogonTask(FALSE, m_places);
        // Checked within the loop as well as in TearDown, so a leak is reported with the step that
        // caused it.
        EXPECT_EQ(m_aliveBefore, FakeTaskObjectsAlive()) << "objects left alive";
        EXPECT_EQ(kScriptedFailure, result);
        // An earlier task of the same name must outlive a failed registration, so no failure path
        // may delete it first.
        EXPECT_EQ(std::wstring(), Recorded(m_log, L"ITaskFolder::DeleteTask")) << "the old task was deleted";
        // The failing call is recorded too, hence the + 1. A larger count means the helper
        // continued after the failure.
        EXPECT_EQ(step + 1, m_log.calls.size()) << "the helper went on after the failing step";
        // The log prints the HRESULT in lower-case hexadecimal, so the literal must match
        // kScriptedFailure in that form.
        const std::wstring line =
            c.text != nullptr
                ? Tessel::FormatWide(L"CreateWinLogonTaskHelper failed to call %s, hr = 0x8004ab01", c.text)
                : std::wstring(L"RegistrationInfo call to put_Description failed, hr = 0x8004ab01");
        EXPECT_EQ(1u, log.Added(line)) << ovtest::Narrow(line);
    }

    // Security set before the helper is no failure.
    m_log.calls.clear();
    // Step 1 is InitializeSecurity. COM security can be set once per process, so RPC_E_TOO_LATE
    // means that it is already in place, and the full sequence must follow.
    m_log.failAt = 1;
    m_log.failWith = RPC_E_TOO_LATE;
    EXPECT_EQ(S_OK, RegisterWinLogonTask(FALSE, m_places));
    EXPECT_EQ(golden, m_log.calls);
}

TEST_F(WinLogonTaskTest, TheComGuardIsBalancedInEitherApartment)
{
    // A thread without COM: the guard initialises the multithreaded apartment and ends it again.
    HRESULT afterInFreshThread = E_FAIL;
    // Both start as failures, so a thread that did not get as far as assigning them cannot pass
    // the checks.
    HRESULT resultInFreshThread = E_FAIL;
    std::thread(
        [&]
        {
            resultInFreshThread = RegisterWinLogonTask(FALSE, m_places);
            // Probes what the call left behind. S_OK means that the thread had no COM. A
            // multithreaded apartment still open would give RPC_E_CHANGED_MODE, and an open
            // single-threaded one S_FALSE.
            afterInFreshThread = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(afterInFreshThread))
            {
                ::CoUninitialize();
            }
        })
        .join();
    EXPECT_EQ(S_OK, resultInFreshThread);
    EXPECT_EQ(S_OK, afterInFreshThread) << "COM was left initialised";

    // A single-threaded apartment (as in the program): the guard fails, and the thread keeps its apartment.
    HRESULT afterInSta = E_FAIL;
    HRESULT resultInSta = E_FAIL;
    m_log.calls.clear();
    // Step 20 is put_ExecutionTimeLimit in the expected sequence, well after the helper's COM
    // set-up and with several objects already alive.
    m_log.failAt = 20; // and a failure on the way does not change that
    std::thread(
        [&]
        {
            // Returning early leaves afterInSta at E_FAIL, which the S_FALSE check below reports.
            if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
            {
                return;
            }
            resultInSta = RegisterWinLogonTask(FALSE, m_places);
            // S_FALSE means that the thread is still in the single-threaded apartment it entered.
            // A guard that called CoUninitialize after its failed initialisation would have ended
            // the apartment, and this would give S_OK. Each successful CoInitializeEx needs its
            // own CoUninitialize, so two follow: one for this probe and one for the thread's first
            // call.
            afterInSta = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(afterInSta))
            {
                ::CoUninitialize();
            }
            ::CoUninitialize();
        })
        .join();
    EXPECT_EQ(E_FAIL, resultInSta);
    EXPECT_EQ(S_FALSE, afterInSta) << "the apartment was ended or changed";
}

// ---- Wine's own Task Scheduler ----

TEST(RealTaskScheduler, TheLogonTaskStopsAtTheLogonTypeWineLacks)
{
    LogDelta log;
    HRESULT result = S_OK;
    // A thread of its own starts without an apartment, so the helper's guard can set up the one it
    // needs whatever the main thread has done.
    std::thread(
        [&]
        {
            // No scheduler is passed, so the default one is used. The FALSE asks for the group
            // form, whose logon type Wine does not implement.
            result = CreateWinLogonTaskHelper(L"OrvaneLogonTest", L"C:\\Program Files\\Orvane\\OvUICnt.exe",
                                              L"/platui", 60, FALSE, L"test");
        })
        .join();
    EXPECT_EQ(E_NOTIMPL, result);
    // 0x80004001 is E_NOTIMPL. The named call shows that connecting and creating the definition
    // worked and that the logon type was the first obstacle.
    EXPECT_EQ(
        1u, log.Added(L"CreateWinLogonTaskHelper failed to call pPrincipal->put_LogonType, hr = 0x80004001"));
}

// Wine's scheduler cannot build the logon task (its logon type is not implemented): a task already
// registered under the name must survive the failed registration.
TEST(RealTaskScheduler, AFailedRegistrationKeepsTheTaskThatWasThere)
{
    // The earlier task, the failed registration and the check share one thread and one
    // multithreaded apartment. The helper's guard joins that apartment, and its own end must leave
    // the interfaces held here usable.
    std::thread(
        []
        {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ASSERT_TRUE(SUCCEEDED(com));
            {
                // The inner block releases every interface pointer before CoUninitialize, which
                // must not run while they are still held.
                TaskSchedulerAPI& api = TaskSchedulerAPI::Default();
                // The result is not checked, as an earlier test in this process may have set
                // security already.
                api.InitializeSecurity();
                ComPtr<ITaskService> service;
                ASSERT_EQ(S_OK, api.CreateService(service.GetAddressOf()));
                // An empty VARIANT stands for each argument left out: Connect then uses the local
                // computer and the current user.
                VARIANT none;
                ::VariantInit(&none);
                ASSERT_EQ(S_OK, service->Connect(none, none, none, none));
                ComPtr<ITaskFolder> folder;
                // The temporary string lives until the end of the whole statement, long enough for
                // the call.
                ASSERT_EQ(S_OK, service->GetFolder(Tessel::unique_bstr(L"\\").get(), folder.GetAddressOf()));
                // The process id keeps the name apart from tasks of other runs, since tasks are
                // stored outside this process.
                const std::wstring name = L"OrvaneLogonKept" + std::to_wstring(::GetCurrentProcessId());
                const Tessel::unique_bstr taskName(name);

                ComPtr<ITaskDefinition> planted;
                ASSERT_EQ(S_OK, service->NewTask(0, planted.GetAddressOf()));
                ComPtr<IRegistrationInfo> registration;
                ASSERT_EQ(S_OK, planted->get_RegistrationInfo(registration.GetAddressOf()));
                // This text identifies the earlier task. The helper below passes "test", so a
                // replaced task would not contain it.
                ASSERT_EQ(S_OK,
                          registration->put_Description(Tessel::unique_bstr(L"the earlier task").get()));
                ComPtr<IActionCollection> actions;
                ASSERT_EQ(S_OK, planted->get_Actions(actions.GetAddressOf()));
                ComPtr<IAction> action;
                ASSERT_EQ(S_OK, actions->Create(TASK_ACTION_EXEC, action.GetAddressOf()));
                ComPtr<IExecAction> exec;
                ASSERT_EQ(S_OK, action.As(&exec));
                ASSERT_EQ(S_OK, exec->put_Path(Tessel::unique_bstr(L"C:\\Orvane\\OvUICnt.exe").get()));
                ComPtr<IRegisteredTask> registered;
                // Registered with no logon type set, which Wine accepts, unlike the group logon
                // the helper asks for.
                ASSERT_EQ(S_OK, folder->RegisterTaskDefinition(
                                    taskName.get(), planted.Get(), TASK_CREATE_OR_UPDATE, none, none,
                                    TASK_LOGON_NONE, none, registered.GetAddressOf()));
                registered.Reset();

                // Same name, so a helper that deleted or replaced the task before building its own
                // would lose the one planted above.
                EXPECT_EQ(E_NOTIMPL,
                          CreateWinLogonTaskHelper(name.c_str(), L"C:\\Program Files\\Orvane\\OvUICnt.exe",
                                                   L"/platui", 60, FALSE, L"test"));

                ComPtr<IRegisteredTask> found;
                // Looked up anew by name, so the answer comes from the scheduler and not from a
                // pointer kept since the registration.
                EXPECT_EQ(S_OK, folder->GetTask(taskName.get(), found.GetAddressOf()))
                    << "the earlier task is gone";
                if (found)
                {
                    Tessel::unique_bstr xml;
                    ASSERT_EQ(S_OK, found->get_Xml(xml.put()));
                    // Finding a task is not enough: its description must still be the earlier one.
                    EXPECT_EQ(1u, platcmdtest::CountOf(xml.str(), L"the earlier task"));
                    found.Reset();
                }
                // Removes the planted task so that it does not stay registered after the test.
                folder->DeleteTask(taskName.get(), 0);
            }
            ::CoUninitialize();
        })
        .join();
}

TEST(RealTaskScheduler, TheDefaultLayerRegistersAndDeletesATaskOfWhatWineImplements)
{
    // Covers the default scheduler layer without the helper, using just the parts Wine implements,
    // and with them a registration that succeeds.
    std::thread(
        []
        {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ASSERT_TRUE(SUCCEEDED(com));
            {
                // As above, this block ends the lifetime of all interface pointers before COM is
                // closed.
                TaskSchedulerAPI& api = TaskSchedulerAPI::Default();
                const HRESULT security = api.InitializeSecurity();
                // Which of the two comes back depends on whether an earlier test in this process
                // has already set security.
                EXPECT_TRUE(security == S_OK || security == RPC_E_TOO_LATE) << std::hex << security;
                ComPtr<ITaskService> service;
                ASSERT_EQ(S_OK, api.CreateService(service.GetAddressOf()));
                VARIANT none;
                ::VariantInit(&none);
                ASSERT_EQ(S_OK, service->Connect(none, none, none, none));
                ComPtr<ITaskFolder> folder;
                ASSERT_EQ(S_OK, service->GetFolder(Tessel::unique_bstr(L"\\").get(), folder.GetAddressOf()));
                const std::wstring name = L"OrvaneLayerTest" + std::to_wstring(::GetCurrentProcessId());
                const Tessel::unique_bstr taskName(name);

                // Registered twice: one task with the values of the second registration. (Wine keeps an exec
                // action's program and arguments out of the task's XML, so the description tells them apart.)
                for (const wchar_t* arguments : {L"/platui", L"/platui /runkey"})
                {
                    // Differs between the rounds, as it is the mark by which the stored task is
                    // recognised.
                    const std::wstring description = std::wstring(L"registration with ") + arguments;
                    ComPtr<ITaskDefinition> task;
                    ASSERT_EQ(S_OK, service->NewTask(0, task.GetAddressOf()));
                    ComPtr<IRegistrationInfo> registration;
                    ASSERT_EQ(S_OK, task->get_RegistrationInfo(registration.GetAddressOf()));
                    EXPECT_EQ(S_OK, registration->put_Author(Tessel::unique_bstr(L"Orvane").get()));
                    EXPECT_EQ(S_OK, registration->put_Description(Tessel::unique_bstr(description).get()));
                    ComPtr<ITaskSettings> settings;
                    ASSERT_EQ(S_OK, task->get_Settings(settings.GetAddressOf()));
                    EXPECT_EQ(S_OK, settings->put_StartWhenAvailable(VARIANT_TRUE));
                    EXPECT_EQ(S_OK, settings->put_ExecutionTimeLimit(Tessel::unique_bstr(L"PT0S").get()));
                    ComPtr<IActionCollection> actions;
                    ASSERT_EQ(S_OK, task->get_Actions(actions.GetAddressOf()));
                    ComPtr<IAction> action;
                    ASSERT_EQ(S_OK, actions->Create(TASK_ACTION_EXEC, action.GetAddressOf()));
                    ComPtr<IExecAction> exec;
                    ASSERT_EQ(S_OK, action.As(&exec));
                    EXPECT_EQ(S_OK, exec->put_Path(Tessel::unique_bstr(L"C:\\Orvane\\OvUICnt.exe").get()));
                    EXPECT_EQ(S_OK, exec->put_Arguments(Tessel::unique_bstr(arguments).get()));
                    ComPtr<IRegisteredTask> registered;
                    // In the second round the name already exists, so TASK_CREATE_OR_UPDATE has to
                    // replace the task; a plain create would be refused.
                    EXPECT_EQ(S_OK, folder->RegisterTaskDefinition(
                                        taskName.get(), task.Get(), TASK_CREATE_OR_UPDATE, none, none,
                                        TASK_LOGON_NONE, none, registered.GetAddressOf()));
                }
                ComPtr<IRegisteredTask> found;
                ASSERT_EQ(S_OK, folder->GetTask(taskName.get(), found.GetAddressOf()));
                Tessel::unique_bstr xml;
                ASSERT_EQ(S_OK, found->get_Xml(xml.put()));
                // The "<" that closes the text is part of the search. "registration with /platui"
                // is the beginning of the second description too, and without the "<" the count of
                // 0 expected below would be 1.
                EXPECT_EQ(1u, platcmdtest::CountOf(xml.str(), L"registration with /platui /runkey<"))
                    << ovtest::Narrow(xml.str());
                EXPECT_EQ(0u, platcmdtest::CountOf(xml.str(), L"registration with /platui<"));
                // "<Exec" also matches the start of "<ExecutionTimeLimit", so those matches are
                // taken off. With one action and one time limit that is 2 - 1 = 1; an update that
                // added its action to the old one would give 2.
                EXPECT_EQ(1u, platcmdtest::CountOf(xml.str(), L"<Exec") -
                                  platcmdtest::CountOf(xml.str(), L"<ExecutionTimeLimit"));
                // Lets go of the registered task before it is deleted by name.
                found.Reset();

                EXPECT_EQ(S_OK, folder->DeleteTask(taskName.get(), 0));
                ComPtr<IRegisteredTask> gone;
                // A success code from DeleteTask is not taken as proof; the lookup by name must
                // fail as well.
                EXPECT_TRUE(FAILED(folder->GetTask(taskName.get(), gone.GetAddressOf())));
            }
            ::CoUninitialize();
        })
        .join();
}
