// Beaconry.dll as its callers see it: the export table by ordinal, version resource and signature, the
// caller check (a trusted test program, an unsigned module), the notification record checks, velocity
// mode with both UI host mutexes, toasts without the Windows toast platform, and the export guard.
#include "alertcontract/OvAlertLib.h"

#include "alertclient/ExportGuard.h"
#include "alertclient/OvAlert.h"

#include "Platform/DisplayModes.h"
#include "RunProgram.h"
#include "TestSupport.h"
#include "core/TrustList.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Tests the built Beaconry.dll from outside. The suite loads it once, together with an unsigned
// DLL whose functions call an export handed to them, so that the exports see that module as their
// caller. Export and Caller fetch functions by name, and ValidAlert and ValidNotification supply
// good records that a test uses or spoils in one place. Ids are preset to 77 so that an untouched
// output differs from a written one. The last two tests need no loaded library: they check the
// exception guard and the record layouts.
extern "C" const size_t g_cHeaderLayout[];
// The array is declared without a bound, so its length can not be taken with sizeof here and has
// to come along as a value.
extern "C" const size_t g_cHeaderLayoutCount;

namespace
{

std::wstring BeaconryPath()
{
    return ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll";
}

// Export name to ordinal, read from the loaded image's export directory.
std::map<std::string, WORD> ExportOrdinals(HMODULE module, DWORD* functionCount)
{
    // A module handle is the address at which the image is loaded. The offsets in its headers and
    // tables are relative to that address, so each is added to it.
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    // The 64-bit header layout is assumed, so this reads the exports of a 64-bit image only.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entry.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    std::map<std::string, WORD> result;
    // The name table and the ordinal table run in parallel: entry i of one belongs to entry i of
    // the other.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    {
        // The table holds an index into the function table, not the ordinal itself. With a base of
        // 1, index 0 is ordinal 1.
        result[reinterpret_cast<const char*>(base + names[i])] =
            static_cast<WORD>(ordinals[i] + exports->Base);
    }
    *functionCount = exports->NumberOfFunctions;
    // The function count covers exports without a name too, which the map can not show, so a test
    // needs both to rule out an extra one.
    return result;
}

// The toast callback receives a code and no user pointer, so its results have to go into globals.
// The lock covers a call that arrives on another thread.
std::mutex g_toastLock;
std::vector<DWORD> g_toastCodes;
void CALLBACK ToastListener(DWORD code)
{
    std::lock_guard<std::mutex> lock(g_toastLock);
    g_toastCodes.push_back(code);
}

class BeaconryTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The handles are not checked here but in SetUp, so a failed load makes the tests fail
        // there before they call through a null handle.
        s_library = ::LoadLibraryW(BeaconryPath().c_str());
        s_caller = ::LoadLibraryW((ovtest::ExeDir() + L"\\UnsignedCaller.dll").c_str());
    }
    static void TearDownTestSuite()
    {
        ::FreeLibrary(s_caller);
        ::FreeLibrary(s_library);
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, s_library) << ::GetLastError();
        ASSERT_NE(nullptr, s_caller) << ::GetLastError();
        std::lock_guard<std::mutex> lock(g_toastLock);
        // The list is global and outlives a test, so codes from an earlier one must not count in
        // the next.
        g_toastCodes.clear();
    }

    // The type is taken on trust: Fn has to match the export's real signature and calling
    // convention. A name that does not exist gives a null pointer.
    template <typename Fn> static Fn Export(const char* name)
    {
        return reinterpret_cast<Fn>(::GetProcAddress(s_library, name));
    }
    template <typename Fn> static Fn Caller(const char* name)
    {
        return reinterpret_cast<Fn>(::GetProcAddress(s_caller, name));
    }

    // A record that passes every check.
    OVVIREL_ALERT_INFO ValidAlert()
    {
        OVVIREL_ALERT_INFO info = {};
        // The record's text fields are not const, hence the casts. The literals behind them must
        // not be written to.
        info.pwszTypeID = const_cast<WCHAR*>(L"Test.Alert");
        info.pwszLangID = const_cast<WCHAR*>(L"1033");
        info.dwPriority = 2;
        info.wWidth = 400;
        info.pwszTitle = const_cast<WCHAR*>(L"Title");
        info.pwszDefaultContent = const_cast<WCHAR*>(L"Content");
        info.dwActionCount = 1;
        // Points into the fixture, so the record is good for as long as the test object lives. The
        // default action id below is 1 to match the one entry there.
        info.pActions = m_actions;
        info.dwDefaultActionID = 1;
        return info;
    }

    VISTULE_NOTIFICATION_INFO ValidNotification()
    {
        VISTULE_NOTIFICATION_INFO info = {};
        info.pwszTypeID = const_cast<WCHAR*>(L"Test.Notification");
        info.pwszNotificationNotes = const_cast<WCHAR*>(L"Notes");
        info.dwActionCount = 1;
        info.dwDefaultActionID = 1;
        info.pActions = m_actions;
        return info;
    }

    // Returns a copy made under the lock, so the caller can look at it while the listener may
    // still add codes.
    static std::vector<DWORD> ToastCodes()
    {
        std::lock_guard<std::mutex> lock(g_toastLock);
        return g_toastCodes;
    }

    OVVIREL_ALERT_ACTION m_actions[1] = {{1, const_cast<WCHAR*>(L"OK")}};
    static HMODULE s_library;
    static HMODULE s_caller;
};

HMODULE BeaconryTest::s_library = nullptr;
HMODULE BeaconryTest::s_caller = nullptr;

TEST_F(BeaconryTest, ExportsTheEightFunctionsByTheirOrdinals)
{
    DWORD functions = 0;
    const auto ordinals = ExportOrdinals(s_library, &functions);
    const std::map<std::string, WORD> expected = {
        {"OvInitZEVAAlert", 1},  {"OvCloseZEVAAlert", 2},          {"OvShowZEVAAlert", 3},
        {"OvShowZEVAAlert2", 4}, {"OvShowVistuleNotification", 5}, {"OvCloseVistuleNotification", 6},
        {"OvShowMetroToast", 7}, {"OvShowZEVAAlert3", 8}};
    EXPECT_EQ(expected, ordinals);
    // Together with the eight names above, a count of eight means that no export exists by ordinal
    // alone and that the ordinals have no gaps.
    EXPECT_EQ(8u, functions);
    for (const auto& e : expected)
    {
        // Callers may import by name or by number, so both lookups through the loader must reach
        // the same address.
        EXPECT_EQ(::GetProcAddress(s_library, e.first.c_str()),
                  ::GetProcAddress(s_library, MAKEINTRESOURCEA(e.second)))
            << e.first;
    }
}

TEST_F(BeaconryTest, CarriesVersionInformationAndPassesTheTrustCheck)
{
    const std::wstring path = BeaconryPath();
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    wchar_t* name = nullptr;
    UINT length = 0;
    // The string block is found by its language and code page key, so a resource in another
    // language would not answer this query. The name returned points into the data buffer and is
    // not freed.
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                                 reinterpret_cast<void**>(&name), &length));
    EXPECT_STREQ(L"Beaconry.dll", name);
    EXPECT_EQ(0u, ValidateTrustedFile(path.c_str()));
}

TEST_F(BeaconryTest, ATrustedCallerInitialisesTheLibrary)
{
    // The call comes straight from this test program, so the program itself is the caller that
    // gets checked.
    EXPECT_EQ(0u, Export<PFN_OvInitZEVAAlert>("OvInitZEVAAlert")());
}

TEST_F(BeaconryTest, AnUnsignedCallerIsRefusedByEveryExport)
{
    // The exports are expected to return the very code that the validator gives for this file, so
    // it is determined first and pinned to access denied.
    const DWORD untrusted = ValidateTrustedFile((ovtest::ExeDir() + L"\\UnsignedCaller.dll").c_str());
    ASSERT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), untrusted);
    OVVIREL_ALERT_INFO alert = ValidAlert();
    VISTULE_NOTIFICATION_INFO notification = ValidNotification();
    DWORD id = 77;
    // The exports differ in their signatures; wrapping the calls as functions without arguments
    // lets one loop check them all and name the one that fails.
    const std::vector<std::pair<const char*, std::function<DWORD()>>> calls = {
        {"init",
         [&]
         {
             // The export's address is passed to the unsigned DLL, which makes the call. A direct
             // call from here would come from the trusted test program and pass.
             return Caller<DWORD(WINAPI*)(PFN_OvInitZEVAAlert)>("CallInit")(
                 Export<PFN_OvInitZEVAAlert>("OvInitZEVAAlert"));
         }},
        {"close",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvCloseZEVAAlert, DWORD)>("CallClose")(
                 Export<PFN_OvCloseZEVAAlert>("OvCloseZEVAAlert"), 5);
         }},
        {"show",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvShowZEVAAlert, const OVVIREL_ALERT_INFO*,
                                          PFN_ZEVA_ALERT_CALLBACK, void*, DWORD, DWORD*)>("CallShow")(
                 Export<PFN_OvShowZEVAAlert>("OvShowZEVAAlert"), &alert, nullptr, nullptr, 0, &id);
         }},
        {"show2",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvShowZEVAAlert2, const WCHAR*, const OVVIREL_ALERT_INFO*,
                                          PFN_ZEVA_ALERT_CALLBACK, void*, DWORD, DWORD*)>("CallShow2")(
                 Export<PFN_OvShowZEVAAlert2>("OvShowZEVAAlert2"), nullptr, &alert, nullptr, nullptr, 0, &id);
         }},
        {"show3",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvShowZEVAAlert3, const WCHAR*, const OVVIREL_ALERT_INFO*,
                                          PFN_ZEVA_ALERT_CALLBACK, void*, DWORD, const WCHAR*, DWORD*)>(
                 "CallShow3")(Export<PFN_OvShowZEVAAlert3>("OvShowZEVAAlert3"), nullptr, &alert, nullptr,
                              nullptr, 0, L"telemetry", &id);
         }},
        {"notification",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvShowVistuleNotification, const VISTULE_NOTIFICATION_INFO*,
                                          DWORD*)>("CallShowNotification")(
                 Export<PFN_OvShowVistuleNotification>("OvShowVistuleNotification"), &notification, &id);
         }},
        {"close notification",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvCloseVistuleNotification, DWORD)>("CallCloseNotification")(
                 Export<PFN_OvCloseVistuleNotification>("OvCloseVistuleNotification"), 3);
         }},
        {"toast",
         [&]
         {
             return Caller<DWORD(WINAPI*)(PFN_OvShowMetroToast, PFN_TOAST_CALLBACK)>("CallToast")(
                 Export<PFN_OvShowMetroToast>("OvShowMetroToast"), &ToastListener);
         }},
    };
    for (const auto& call : calls)
    {
        EXPECT_EQ(untrusted, call.second()) << call.first;
    }
    // All the show calls share this id, so 77 at the end means that no refused call wrote its
    // output.
    EXPECT_EQ(77u, id);
    EXPECT_TRUE(ToastCodes().empty());
}

// The exports check the code that calls them: an unsigned caller whose file was renamed aside (allowed
// for a loaded library) and replaced by a signed file under its name is still refused, every time.
TEST_F(BeaconryTest, AnUnsignedCallerStaysRefusedAfterASignedFileTakesItsName)
{
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    // The process id in the name keeps test runs at the same time apart. A folder left over from
    // an earlier run is accepted below.
    const std::wstring folder =
        std::wstring(temp) + L"OvSwappedCaller." + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring path = folder + L"\\UnsignedCaller.dll";
    const std::wstring aside = path + L".aside";
    // FALSE lets the copy overwrite a file that is already there.
    ASSERT_TRUE(::CopyFileW((ovtest::ExeDir() + L"\\UnsignedCaller.dll").c_str(), path.c_str(), FALSE));
    {
        // The inner block ends the library's life before the files are deleted, since a loaded DLL
        // can not be deleted.
        Tessel::unique_hmodule caller(::LoadLibraryW(path.c_str()));
        ASSERT_TRUE(caller);
        const auto callInit =
            reinterpret_cast<DWORD(WINAPI*)(PFN_OvInitZEVAAlert)>(::GetProcAddress(caller.get(), "CallInit"));
        ASSERT_NE(nullptr, callInit);
        const auto init = Export<PFN_OvInitZEVAAlert>("OvInitZEVAAlert");
        // Refused before the swap as well, so the later refusals have something to be compared
        // with.
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), callInit(init));

        ASSERT_TRUE(::MoveFileExW(path.c_str(), aside.c_str(), 0));
        ASSERT_TRUE(::CopyFileW(BeaconryPath().c_str(), path.c_str(), FALSE));
        {
            // A validator of its own, so that no pass kept here holds the file past the test.
            CTrustValidator validator(CTrustList::Default());
            // Without this check the rounds below would prove nothing: they matter only if the
            // file at that path would pass by itself.
            ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), validator.ValidateFile(path.c_str()))
                << "the file now under the caller's name passes on its own";
        }
        for (int round = 0; round < 3; ++round)
        {
            // Asked several times so that an answer remembered from an earlier round, or looked up
            // by path, would show up as a pass.
            EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), callInit(init)) << "round " << round;
        }
    }
    ::DeleteFileW(path.c_str());
    ::DeleteFileW(aside.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

// One way to break a good record: spoil changes a single field, so a refusal can be traced to it,
// and nullRecord passes no record at all.
struct BadNotification
{
    const char* what;
    std::function<void(VISTULE_NOTIFICATION_INFO&)> spoil;
    bool nullRecord;
};

TEST_F(BeaconryTest, BadNotificationRecordsGet87AndLeaveTheIdAlone)
{
    const std::vector<BadNotification> cases = {
        {"no record", [](VISTULE_NOTIFICATION_INFO&) {}, true},
        {"null notes", [](VISTULE_NOTIFICATION_INFO& i) { i.pwszNotificationNotes = nullptr; }, false},
        {"empty notes",
         [](VISTULE_NOTIFICATION_INFO& i) { i.pwszNotificationNotes = const_cast<WCHAR*>(L""); }, false},
        {"count without actions", [](VISTULE_NOTIFICATION_INFO& i) { i.pActions = nullptr; }, false},
    };
    auto show = Export<PFN_OvShowVistuleNotification>("OvShowVistuleNotification");
    for (const auto& c : cases)
    {
        // A fresh record for each case, so one case's damage does not reach the next.
        VISTULE_NOTIFICATION_INFO info = ValidNotification();
        c.spoil(info);
        DWORD id = 77;
        EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
                  show(c.nullRecord ? nullptr : &info, nullptr, &id))
            << c.what;
        // A refused record leaves the output as it was; a request that passes the checks and fails
        // later sets it to 0, as the next test shows.
        EXPECT_EQ(77u, id) << c.what;
    }
    OVVIREL_ALERT_ACTION blank[1] = {{1, const_cast<WCHAR*>(L"")}};
    VISTULE_NOTIFICATION_INFO info = ValidNotification();
    info.pActions = blank;
    // An action with an empty text is refused like a missing one. The id pointer is null here, so
    // the check must not depend on having a place for the result.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), show(&info, nullptr, nullptr));
}

// No display server answers in this prefix, so a valid request fails with 14 and no id.
TEST_F(BeaconryTest, AValidNotificationWithoutTheDisplayServerGets14)
{
    // The default action id is set to 9 although the one action has id 1. Getting 14 and not 87
    // shows that this mismatch does not refuse the record.
    VISTULE_NOTIFICATION_INFO info = ValidNotification();
    info.dwDefaultActionID = 9; // only a warning
    DWORD id = 77;
    EXPECT_EQ(static_cast<DWORD>(ERROR_OUTOFMEMORY),
              Export<PFN_OvShowVistuleNotification>("OvShowVistuleNotification")(&info, L"verify.dll", &id));
    // Unlike after a refused record, the id has been cleared, so the request got past the checks.
    EXPECT_EQ(0u, id);
    EXPECT_EQ(static_cast<DWORD>(ERROR_OUTOFMEMORY),
              Export<PFN_OvCloseVistuleNotification>("OvCloseVistuleNotification")(3));
}

TEST_F(BeaconryTest, VelocityModeAnswers75539WhileBothUiHostMutexesExist)
{
    // The mutexes are created without being owned: it is their existence under these names that
    // counts, not who holds them.
    Tessel::unique_handle instance(::CreateMutexW(nullptr, FALSE, OV_UIHOST_INSTANCE_MUTEX));
    Tessel::unique_handle delayed(::CreateMutexW(nullptr, FALSE, OV_UIHOST_DELAYED_START_MUTEX));
    ASSERT_TRUE(instance && delayed);
    OVVIREL_ALERT_INFO alert = ValidAlert();
    VISTULE_NOTIFICATION_INFO notification = ValidNotification();
    DWORD id = 77;
    // The records are valid and the caller is trusted, so the mode is the one reason left for this
    // answer. The close calls give it as well, even for an id that was never handed out.
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE, Export<PFN_OvShowVistuleNotification>("OvShowVistuleNotification")(
                                               &notification, nullptr, &id));
    EXPECT_EQ(77u, id);
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE,
              Export<PFN_OvCloseVistuleNotification>("OvCloseVistuleNotification")(1));
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE, Export<PFN_OvCloseZEVAAlert>("OvCloseZEVAAlert")(1));
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE,
              Export<PFN_OvShowZEVAAlert>("OvShowZEVAAlert")(&alert, nullptr, nullptr, 0, &id));
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE,
              Export<PFN_OvShowZEVAAlert2>("OvShowZEVAAlert2")(L"plugin", &alert, nullptr, nullptr, 0, &id));
    EXPECT_EQ(OVERROR_ALERT_VELOCITY_MODE, Export<PFN_OvShowZEVAAlert3>("OvShowZEVAAlert3")(
                                               nullptr, &alert, nullptr, nullptr, 0, L"telemetry", &id));
    // One id was passed to all the show calls, so none of them wrote it.
    EXPECT_EQ(77u, id);
    // Closes the handle to one of the two mutexes. The other still exists, which shows that one
    // alone does not switch the mode on.
    delayed.reset();
    // Which other result comes back depends on the display server, so the test only rules out the
    // velocity code.
    EXPECT_NE(OVERROR_ALERT_VELOCITY_MODE,
              Export<PFN_OvCloseVistuleNotification>("OvCloseVistuleNotification")(1));
}

// Wine has neither the application-visibility object nor toasts: the toast builder's failure comes back.
TEST_F(BeaconryTest, AToastWithoutTheToastPlatformReturnsItsFailureAndNoCallback)
{
    const DWORD result = Export<PFN_OvShowMetroToast>("OvShowMetroToast")(L"Orvane.Suite.Toasts", L"A", L"B",
                                                                          &ToastListener, nullptr, 1);
    // The export returns an HRESULT in an unsigned DWORD. Failure is its top bit, as in
    // 0x80004005, which makes the value negative once it is read as signed.
    EXPECT_TRUE(FAILED(static_cast<HRESULT>(result))) << std::hex << result;
    EXPECT_TRUE(ToastCodes().empty());
}

TEST_F(BeaconryTest, TheSignedCallerProgramIsTrusted)
{
    std::string output;
    // Runs in a process of its own, so that the module being checked is another program than this
    // test. Both paths are quoted because the build folder may contain spaces.
    const DWORD code =
        RunProgram(L"\"" + ovtest::BuildDir() + L"\\standins\\alertcaller\\AlertCaller.exe\" --dll \"" +
                       BeaconryPath() + L"\" init",
                   output);
    EXPECT_EQ(0u, code) << output;
    // The exit code alone could also be 0 for a run that did nothing, so the printed result is
    // checked too.
    EXPECT_NE(std::string::npos, output.find("init result=0")) << output;
}

// A normal result passes through unchanged, here 42, and a thrown exception becomes E_FAIL.
// Callers of the exports may be built with another compiler or language, where an exception that
// crosses the border could not be handled.
TEST(BeaconryGuard, NoExceptionCrossesAnExport)
{
    EXPECT_EQ(42u, Beaconry::Guarded("Test", [] { return DWORD{42}; }));
    // The return type is spelled out because a lambda that only throws would otherwise be deduced
    // to return void.
    EXPECT_EQ(static_cast<DWORD>(E_FAIL),
              Beaconry::Guarded("Test", []() -> DWORD { throw std::runtime_error("broken"); }));
    EXPECT_EQ(static_cast<DWORD>(E_FAIL),
              Beaconry::Guarded("Test", []() -> DWORD { throw std::bad_alloc(); }));
    // An int has no base class in common with the library exceptions, so only a handler for
    // everything catches it.
    EXPECT_EQ(static_cast<DWORD>(E_FAIL), Beaconry::Guarded("Test", []() -> DWORD { throw 7; }));
    EXPECT_EQ(static_cast<DWORD>(E_FAIL),
              Beaconry::Guarded("Test", []() -> DWORD { throw Kestro::ModuleException("no bus library"); }));
}

// The expected values come from the type library's records, the others from the C header's. They
// are compiled apart and meet here as plain numbers, so a field moved in one of them shows up as a
// difference.
TEST(BeaconryHeader, RecordsInTheCHeaderMatchTheTypeLibrary)
{
    // The order is part of the check: the entries must stand in the same sequence as in
    // g_cHeaderLayout, so a new one goes into both at the same position.
    const size_t expected[] = {
        sizeof(tagOVVIREL_ALERT_ACTION),
        offsetof(tagOVVIREL_ALERT_ACTION, pwszDisplay),
        sizeof(tagOVVIREL_ALERT_OPTION),
        offsetof(tagOVVIREL_ALERT_OPTION, pwszDisplay),
        offsetof(tagOVVIREL_ALERT_OPTION, bSelected),
        sizeof(tagOVVIREL_ALERT_INFO),
        offsetof(tagOVVIREL_ALERT_INFO, pwszLangID),
        offsetof(tagOVVIREL_ALERT_INFO, dwPriority),
        offsetof(tagOVVIREL_ALERT_INFO, wWidth),
        offsetof(tagOVVIREL_ALERT_INFO, pwszTitle),
        offsetof(tagOVVIREL_ALERT_INFO, dwActionCount),
        offsetof(tagOVVIREL_ALERT_INFO, pActions),
        offsetof(tagOVVIREL_ALERT_INFO, dwOptionCount),
        offsetof(tagOVVIREL_ALERT_INFO, pOptions),
        offsetof(tagOVVIREL_ALERT_INFO, pwszDetailLinkText),
        offsetof(tagOVVIREL_ALERT_INFO, dwDetailLinkType),
        offsetof(tagOVVIREL_ALERT_INFO, pwszDetailLinkContext),
        sizeof(tagOVVIREL_ALERT_RESULT),
        offsetof(tagOVVIREL_ALERT_RESULT, dwSelectedActionID),
        offsetof(tagOVVIREL_ALERT_RESULT, pOptions),
        sizeof(tagVISTULE_NOTIFICATION_INFO),
        offsetof(tagVISTULE_NOTIFICATION_INFO, dwActionCount),
        offsetof(tagVISTULE_NOTIFICATION_INFO, pActions),
        sizeof(tagOVVIREL_CALLBACK_TYPE),
    };
    // ASSERT stops the test here when the lengths differ, since the loop runs to the header's
    // count and would read past the end of a shorter expected list.
    ASSERT_EQ(sizeof(expected) / sizeof(expected[0]), g_cHeaderLayoutCount);
    for (size_t i = 0; i < g_cHeaderLayoutCount; ++i)
    {
        // The entry number in the message is the position in the list above, counted from 0: entry
        // 1 is the offset of pwszDisplay in the action record, entry 5 the size of the alert
        // record.
        EXPECT_EQ(expected[i], g_cHeaderLayout[i]) << "entry " << i;
    }
}

} // namespace
