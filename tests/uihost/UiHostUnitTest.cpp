// The framework's pieces in this process: the command line and the second start's hand-over value, the
// event manager and the loop's shutdown trigger, the COM security descriptor, and the provider checks.
#include "UiHostTestSupport.h"

#include "LogCapture.h"
#include "uihost/ComSecurity.h"
#include "uihost/EventManager.h"
#include "uihost/Framework.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace
{

// ---- command line ----------------------------------------------------------------------------------------

struct SecondCase
{
    // The whole command line as a process would receive it, program name included, quoted or not.
    const wchar_t* line;
    // Handed to ComputeSecondStart next to the line. In the table it is true just for the row
    // whose line also carries /ovhg.
    bool ovhg;
    // What the callback answers when ComputeSecondStart asks. The two -Embedding rows differ in
    // this field alone, and so in whether the start is deferred.
    bool restartPending;
    bool defer;
    // The expected text to hand over: the program name and /platui are gone, and the remaining
    // arguments keep their order and letter case.
    const wchar_t* parameters;
};

// GoogleTest finds this overload through the argument's namespace and prints it for a failing row.
// Without it the row would show up as the raw bytes of the struct.
void PrintTo(const SecondCase& c, std::ostream* os)
{
    *os << ovtest::Narrow(c.line);
}

class SecondStartValue : public ::testing::TestWithParam<SecondCase>
{
};

TEST_P(SecondStartValue, DeferFlagAndParameters)
{
    const SecondCase& c = GetParam();
    // The restart state goes in as a callback, not as a value, so each row can set it without
    // touching the machine's real state.
    const OvSef::SecondStart start =
        OvSef::ComputeSecondStart(c.line, c.ovhg, [&] { return c.restartPending; });
    EXPECT_EQ(c.defer, start.defer);
    EXPECT_EQ(std::wstring(c.parameters), start.parameters);
}

// With ovhg set, "/platui /ovhg /live_tile /home" becomes "/ovhg /home": /platui and /live_tile
// are both taken out. With ovhg clear, /live_tile is kept and defers the start. The quick scan
// word defers with or without a slash and in either letter case, while a plain "home" does not.
INSTANTIATE_TEST_SUITE_P(
    Table, SecondStartValue,
    ::testing::Values(
        SecondCase{L"C:\\P\\OvUICnt.exe /platui /desktopicon", false, false, true, L"/desktopicon"},
        SecondCase{L"\"C:\\P Q\\OvUICnt.exe\" /platui /desktopicon", false, false, true, L"/desktopicon"},
        // Cut after the unquoted program: its first argument is an argument, not a program name.
        SecondCase{L"C:\\P\\OvUICnt.exe /desktopicon", false, false, true, L"/desktopicon"},
        SecondCase{L"C:\\P\\OvUICnt.exe home", false, false, false, L"home"},
        SecondCase{L"C:\\P\\OvUICnt.exe /platui -Embedding", false, true, true, L"-Embedding"},
        SecondCase{L"C:\\P\\OvUICnt.exe /platui -Embedding", false, false, false, L"-Embedding"},
        SecondCase{L"C:\\P\\OvUICnt.exe /platui", false, false, false, L""},
        SecondCase{L"C:\\P\\OvUICnt.exe /platui /ovhg /live_tile /home", true, false, true, L"/ovhg /home"},
        SecondCase{L"\"C:\\P\\OvUICnt.exe\" /platui /live_tile", false, false, true, L"/live_tile"},
        SecondCase{L"\"C:\\P\\OvUICnt.exe\" START_QUICK_SCAN", false, false, true, L"START_QUICK_SCAN"},
        SecondCase{L"\"C:\\P\\OvUICnt.exe\" /platui /Start_Quick_Scan", false, false, true,
                   L"/Start_Quick_Scan"}));

TEST(CommandLine, SwitchesAndWindowNames)
{
    // The line mixes bare words, "/" and "-" on purpose, since all three forms must be recognised.
    // /unknown must be passed over without stopping the switches after it.
    OvSef::Switches s;
    OvSef::ParseCommandLine(
        L"x.exe shredder /ShRequest -desktopicon /live_tile /ovhg /live_tile /WindowClass Cls "
        L"/RunKey /simplemode /unknown /WindowTitle",
        s);
    EXPECT_TRUE(s.shredder);
    EXPECT_FALSE(s.quickScan);
    EXPECT_TRUE(s.shRequest);
    EXPECT_TRUE(s.desktopIcon);
    EXPECT_TRUE(s.ovhg);
    EXPECT_FALSE(s.liveTile); // "ovhg" cleared it and the later one came after "ovhg"
    EXPECT_TRUE(s.runKey);
    EXPECT_TRUE(s.simpleMode);
    // The word after /WindowClass is taken as its value, and parsing goes on behind it with
    // /RunKey.
    EXPECT_STREQ(L"Cls", s.windowClass);
    EXPECT_STREQ(OvSef::kDefaultWindowName, s.windowTitle); // "WindowTitle" last: ignored

    OvSef::Switches t;
    // 100 characters need 101 places with the terminating NUL, one more than the buffer has.
    const std::wstring longName(100, L'n');
    OvSef::ParseCommandLine((L"x.exe start_quick_scan /WindowTitle " + longName + L" /live_tile").c_str(), t);
    EXPECT_TRUE(t.quickScan);
    EXPECT_STREQ(OvSef::kDefaultWindowName, t.windowTitle); // did not fit: the default stays
    // The refused title is still consumed as the value of /WindowTitle, so the switch behind it is
    // read as usual.
    EXPECT_TRUE(t.liveTile);
    EXPECT_FALSE(t.shRequest);
}

class WindowNames : public ovtest::ScratchTest
{
};

// A name that does not fit the 100-character buffers keeps the one in place (the default, or an earlier
// one that fitted), so the host always has a window class to register; each refusal is logged.
TEST_F(WindowNames, ANameThatDoesNotFitKeepsTheNameInPlaceAndIsLogged)
{
    // The capture has to be in place before the first parse, because the checks at the end look
    // for lines written by all the cases together.
    uihosttest::TextLogCapture log(TempDir());
    // 99 characters plus the NUL fill the 100-character buffer exactly, so this is the longest
    // name that must be accepted. The 100-character names in the table are the shortest that must
    // be refused.
    const std::wstring fits(99, L'f');
    const struct
    {
        std::wstring arguments;
        std::wstring windowClass;
        std::wstring windowTitle;
    } cases[] = {
        {L"/WindowClass " + std::wstring(100, L'c'), OvSef::kDefaultWindowName, OvSef::kDefaultWindowName},
        {L"/WindowClass " + std::wstring(400, L'c') + L" /WindowTitle " + std::wstring(100, L't'),
         OvSef::kDefaultWindowName, OvSef::kDefaultWindowName},
        {L"/WindowClass " + fits + L" /WindowClass " + std::wstring(100, L'c'), fits,
         OvSef::kDefaultWindowName},
        {L"/WindowTitle " + fits, OvSef::kDefaultWindowName, fits},
    };
    for (const auto& c : cases)
    {
        // A fresh Switches for each case brings back the default names. Otherwise a name accepted
        // in one case would pass for the name in place in the next.
        OvSef::Switches s;
        OvSef::ParseCommandLine((L"x.exe " + c.arguments).c_str(), s);
        EXPECT_EQ(c.windowClass, std::wstring(s.windowClass)) << ovtest::Narrow(c.arguments);
        EXPECT_EQ(c.windowTitle, std::wstring(s.windowTitle)) << ovtest::Narrow(c.arguments);
    }
    // The message carries the length of the refused name, which lets the 100-character and the
    // 400-character refusal be told apart.
    EXPECT_FALSE(log.LineWith(L"WindowClass argument of 100 characters does not fit").empty());
    EXPECT_FALSE(log.LineWith(L"WindowClass argument of 400 characters does not fit").empty());
    EXPECT_FALSE(log.LineWith(L"WindowTitle argument of 100 characters does not fit").empty());
}

class SecondCmdLine : public ovtest::ScratchTest
{
protected:
    // A value left by an earlier run must not be mistaken for one this test stored. The result is
    // ignored because normally there is nothing to delete.
    void SetUp() override
    {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, OvSef::kSecondInstanceKey, OvSef::kSecondInstanceValue);
    }
};

TEST_F(SecondCmdLine, StoredWideReadOnceAndKeptWhenTheBufferIsShort)
{
    OvSef::SecondStart start;
    // Accented and Japanese letters together do not survive a trip through a single Western code
    // page, so the comparison below fails if the value is not kept as wide text.
    start.parameters = L"/home \x00e9t\x00e9 \x65e5\x672c";
    ASSERT_EQ(0u, OvSef::StoreSecondStart(start));
    // The stored text has 12 characters, so four places are too few. Neither the zero-size call
    // nor the short one may use up the value: the 64-character read after them still has to find
    // it.
    wchar_t tiny[4] = {};
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), OvSef::ReadSecondCmdLine(tiny, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), OvSef::ReadSecondCmdLine(tiny, 4));
    wchar_t text[64] = {};
    ASSERT_EQ(0u, OvSef::ReadSecondCmdLine(text, 64));
    EXPECT_EQ(start.parameters, std::wstring(text));
    // The successful read removed the value, so a second reader finds nothing and the same
    // hand-over cannot be acted on twice.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), OvSef::ReadSecondCmdLine(text, 64));
}

// ---- event manager and the loop --------------------------------------------------------------------------

class FakeModule final : public OVSEFModuleDefaults
{
public:
    HRESULT STDMETHODCALLTYPE moduleInitialize(HINSTANCE, OVSEFApi*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleRun(HINSTANCE, OVSEFApi*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleStop(HINSTANCE) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleBroadcastClear() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleBroadcastSet() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleQueryObject(void**) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleSecondInstance(HINSTANCE, OVSEFApi*) override { return S_OK; }
    // Records what the event manager passed on, so a test can check that handle, context and index
    // belong together. Just the latest call is kept; the count tells how many there were.
    HRESULT STDMETHODCALLTYPE moduleHandleEvent(HANDLE handle, void* context, DWORD index) override
    {
        ++calls;
        lastHandle = handle;
        lastContext = context;
        lastIndex = index;
        return S_OK;
    }
    DWORD STDMETHODCALLTYPE moduleShouldLoad() override { return 1; }

    int calls = 0;
    HANDLE lastHandle = nullptr;
    void* lastContext = nullptr;
    DWORD lastIndex = 0;
};

class Directory final : public OvSef::ModuleDirectory
{
public:
    // Knows a single listed name. Anything else gives null, which is how the tests get addEvent to
    // refuse a stranger.
    OVSEFModuleEntryPoints* FindListed(const std::wstring& name) override
    {
        return name == L"one" ? &one : nullptr;
    }
    OVSEFModuleEntryPoints* MainModule() override { return main; }
    // The event manager is given pointers to this member, so a Directory has to outlive the
    // manager built on it. The tests declare it first for that reason.
    FakeModule one;
    // Null until a test sets it, which stands for a host whose main module has not been registered
    // yet.
    OVSEFModuleEntryPoints* main = nullptr;
};

// Leaves both the key and the event empty, so a manager built with it has no armed shutdown
// trigger. Used where a registry change must play no part.
void NoTrigger(Tessel::unique_hkey&, Tessel::unique_handle&) {}

TEST(EventManager, OneRecordPerHandleErasedOnRemove)
{
    Directory modules;
    OvSef::OvEventManager manager(modules, NoTrigger);
    Tessel::unique_handle a(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    Tessel::unique_handle b(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    int ca = 1, cb = 2;
    // An unknown module and a null handle are both refused with null, and neither takes up a
    // place: the count below still comes to four.
    EXPECT_EQ(nullptr, manager.addEvent(L"stranger", a.get(), &ca));
    EXPECT_EQ(nullptr, manager.addEvent(L"one", nullptr, &ca));
    ASSERT_EQ(a.get(), manager.addEvent(L"one", a.get(), &ca));
    ASSERT_EQ(b.get(), manager.addEvent(L"one", b.get(), &cb));
    // Two handles were added, and the manager counts two entries of its own in front of them. So a
    // sits at index 2 and b at index 3.
    ASSERT_EQ(4u, manager.getNumEvents());
    // Each handle brings its own context, not the first one recorded for the module.
    EXPECT_EQ(S_OK, manager.handleEvent(3, b.get()));
    EXPECT_EQ(&cb, modules.one.lastContext);
    EXPECT_EQ(3u, modules.one.lastIndex);
    // Zero means the record was found and erased. The second removal of the same handle returns 1
    // because nothing is left to erase.
    EXPECT_EQ(0u, manager.removeEvent(a.get()));
    EXPECT_EQ(1u, manager.state());
    EXPECT_EQ(1u, manager.removeEvent(a.get()));
    // With a gone, b moves down from index 3 to 2. The same index fails for a and works for b,
    // which shows that the module is looked up by handle and not by position.
    EXPECT_EQ(E_FAIL, manager.handleEvent(2, a.get()));
    EXPECT_EQ(S_OK, manager.handleEvent(2, b.get()));
    EXPECT_EQ(&cb, modules.one.lastContext);
    // The agent name reaches the main module only when there is one.
    EXPECT_EQ(a.get(), manager.addEvent(OVSEF_AGENT_MODULE_NAME, a.get(), &ca));
    // Adding under the agent name works without a main module, but delivery fails. Once
    // modules.main is set the same record is delivered, so the main module is looked up at
    // delivery time and not when the handle is added.
    EXPECT_EQ(E_FAIL, manager.handleEvent(3, a.get()));
    FakeModule main;
    modules.main = &main;
    EXPECT_EQ(S_OK, manager.handleEvent(3, a.get()));
    EXPECT_EQ(&ca, main.lastContext);
}

TEST(EventManager, RefusesAHandlePastTheWaitLimitAndTheLoopStillWaits)
{
    Directory modules;
    OvSef::OvEventManager manager(modules, NoTrigger);
    std::vector<Tessel::unique_handle> handles;
    size_t added = 0;
    // 70 is more than Windows can wait on in one call (MAXIMUM_WAIT_OBJECTS is 64), so the later
    // additions must be refused.
    for (int i = 0; i < 70; ++i)
    {
        // The vector owns the refused handles as well as the accepted ones and keeps them open
        // until the test ends, so no accepted value is closed while the loop waits on it.
        handles.emplace_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (manager.addEvent(L"one", handles.back().get(), nullptr) != nullptr)
        {
            ++added;
        }
    }
    // The two places missing from the limit are the manager's own entries, which are there before
    // the first addition.
    EXPECT_EQ(OvSef::OvEventManager::kMaxHandles - 2, added);
    EXPECT_EQ(OvSef::OvEventManager::kMaxHandles, manager.getNumEvents());
    // The last one accepted is signalled; the loop, given the full list, still waits and hands it over.
    ::SetEvent(handles[added - 1].get());
    ::PostQuitMessage(0);
    int asked = 0;
    // The quit message is already pending when the loop starts, so the loop is sure to end. The
    // signalled handle still has to be served before that.
    EXPECT_EQ(OvSef::LoopEnd::Quit, OvSef::RunMessageLoop(manager, [&] { return ++asked, FALSE; }));
    // The callback belongs to the shutdown trigger. An ordinary module event must not cause the
    // loop to ask whether it should exit.
    EXPECT_EQ(0, asked);
    EXPECT_EQ(1, modules.one.calls);
    EXPECT_EQ(handles[added - 1].get(), modules.one.lastHandle);
}

TEST(EventManager, ATriggerThatCannotBeArmedDoesNotEndTheLoop)
{
    Directory modules;
    OvSef::OvEventManager manager(modules, NoTrigger);
    EXPECT_FALSE(manager.triggerArmed());
    ::PostQuitMessage(0);
    // The callback would agree to exit if asked. Getting Quit rather than ShouldExit shows that
    // the loop did not take the unarmed trigger for a signalled one.
    EXPECT_EQ(OvSef::LoopEnd::Quit, OvSef::RunMessageLoop(manager, [] { return TRUE; }));
}

// A module closed a handle it had added: the platform's wait then fails. Under Wine it does not fail, so
// the wait here fails, as Windows' does, whenever the list holds a handle value that names no object.
class FailedWaitLoop : public ovtest::ScratchTest
{
};

TEST_F(FailedWaitLoop, DropsTheBadHandleLogsAndKeepsServing)
{
    uihosttest::TextLogCapture log(TempDir());
    Directory modules;
    OvSef::OvEventManager manager(modules, NoTrigger);
    Tessel::unique_handle good(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // A value that was never handed out: what a closed handle leaves behind.
    const HANDLE closed = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ffffff0));
    // addEvent takes the value without checking that it names an object, so a bad handle comes to
    // light only when the wait fails.
    ASSERT_EQ(closed, manager.addEvent(L"one", closed, nullptr));
    ASSERT_EQ(good.get(), manager.addEvent(L"one", good.get(), nullptr));
    int failed = 0;
    // Fails for as long as the bad value is in the list and otherwise does the real wait. The last
    // error has to be set here because the loop reports it.
    const OvSef::LoopWait wait = [&](DWORD count, const HANDLE* handles) -> DWORD
    {
        if (std::find(handles, handles + count, closed) != handles + count)
        {
            ++failed;
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return OvSef::WaitForHandlesAndInput(count, handles);
    };
    // The good handle still reaches its module once the bad one is gone, and the loop ends only on WM_QUIT.
    ::SetEvent(good.get());
    ::PostQuitMessage(0);
    // The event was signalled before the failed wait. As that wait never reached the system, the
    // auto-reset event is still signalled for the next one.
    EXPECT_EQ(OvSef::LoopEnd::Quit, OvSef::RunMessageLoop(
                                        manager, [] { return FALSE; }, wait));
    // One failure is enough: the bad value must be out of the list before the loop waits again, or
    // the count would keep rising.
    EXPECT_EQ(1, failed);
    EXPECT_EQ(1, modules.one.calls);
    EXPECT_EQ(good.get(), modules.one.lastHandle);
    const std::vector<HANDLE> left = manager.getEvents();
    EXPECT_EQ(left.end(), std::find(left.begin(), left.end(), closed));
    EXPECT_NE(left.end(), std::find(left.begin(), left.end(), good.get()));
    // Code 6 is ERROR_INVALID_HANDLE, the value the substituted wait left as the last error.
    EXPECT_FALSE(log.LineWith(L"::MsgWaitForMultipleObjects failed with Error code:6").empty());
    EXPECT_FALSE(log.LineWith(L"can no longer be waited on: dropped").empty());
}

TEST_F(FailedWaitLoop, AFailureWithNoBadHandleStillEndsTheLoop)
{
    Directory modules;
    OvSef::OvEventManager manager(modules, NoTrigger);
    int failed = 0;
    const OvSef::LoopWait wait = [&](DWORD, const HANDLE*) -> DWORD
    {
        // Counted to show that the loop does not retry. With no bad handle to drop, waiting again
        // would fail the same way and the loop would spin without end.
        ++failed;
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    };
    EXPECT_EQ(OvSef::LoopEnd::WaitFailed, OvSef::RunMessageLoop(
                                              manager, [] { return FALSE; }, wait));
    EXPECT_EQ(1, failed);
}

class ShutdownTrigger : public ovtest::ScratchTest
{
};

TEST_F(ShutdownTrigger, ReArmedOnFalseAndEndsTheLoopOnTrue)
{
    HKEY scratch = ScratchKey();
    std::atomic<int> armed{0};
    Tessel::unique_handle rearmed(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Called once by the manager's constructor and again after each signal that does not end the
    // loop. A registry notification fires just once per registration, so without the second call
    // later changes would go unseen.
    auto armer = [&](Tessel::unique_hkey& key, Tessel::unique_handle& event)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegOpenKeyExW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), 0, KEY_NOTIFY, key.put()));
        // Each arming makes a new event and closes the old one, so the manager must wait on the
        // new handle afterwards and not on one it remembered.
        event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  ::RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE));
        ++armed;
        ::SetEvent(rearmed.get());
    };
    Directory modules;
    OvSef::OvEventManager manager(modules, armer);
    // The constructor's arming also signalled "rearmed". That signal is cleared before the thread
    // starts, so the thread's wait can be met only by the loop's own arming.
    ASSERT_EQ(1, armed.load());
    ::ResetEvent(rearmed.get());
    std::thread changer(
        [&]
        {
            DWORD value = 1;
            ::RegSetValueExW(scratch, L"shCount", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                             sizeof(value));
            // The second change only once the loop has armed the key again.
            ::WaitForSingleObject(rearmed.get(), 20000);
            // Had both writes come before the key was armed again, they would have merged into one
            // signal, and the loop would wait for a second that never comes.
            value = 2;
            ::RegSetValueExW(scratch, L"shCount", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                             sizeof(value));
        });
    int asked = 0;
    // The first change is answered with FALSE, so the loop arms the key again and goes on. The
    // second is answered with TRUE and ends it.
    const OvSef::LoopEnd end = OvSef::RunMessageLoop(manager, [&] { return ++asked == 2 ? TRUE : FALSE; });
    // The thread uses this function's locals by reference, so it has to finish before they go out
    // of scope.
    changer.join();
    EXPECT_EQ(OvSef::LoopEnd::ShouldExit, end);
    EXPECT_EQ(2, asked);
    // One arming by the constructor and one after the first change. None follows the second, since
    // the loop is ending.
    EXPECT_EQ(2, armed.load());
}

TEST(ShutdownTriggerKey, ArmedOnTheKeyAndSignalledByAValueChange)
{
    const wchar_t* path = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence\\trigger";
    Tessel::unique_hkey writer;
    // The key is created before anything watches it, so its creation cannot count as the change
    // the test looks for.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, writer.put(), nullptr));
    Tessel::unique_hkey key;
    Tessel::unique_handle event;
    ASSERT_EQ(0u, OvSef::GetRegistryKeyandNotifyEvent(key, event));
    ASSERT_TRUE(key);
    ASSERT_TRUE(event);
    // A wait of zero only looks at the event: arming by itself must not signal it, or a host would
    // take its own start for a request to end.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event.get(), 0));
    const DWORD value = 3;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(writer.get(), L"uiTest", 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&value), sizeof(value)));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(event.get(), 10000));
    ::RegDeleteValueW(writer.get(), L"uiTest");
}

// ---- COM security ----------------------------------------------------------------------------------------

// The servers this process calls learn who it is but cannot act as it: none of the classes it serves or
// calls needs more than its identity.
TEST(ComSecurity, OutgoingCallsAllowIdentificationOnly)
{
    const OvSef::ComSecuritySettings settings = OvSef::ProcessComSecuritySettings();
    EXPECT_EQ(static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY), settings.impersonationLevel);
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_DEFAULT), settings.authenticationLevel);
    EXPECT_EQ(static_cast<DWORD>(EOAC_NONE), settings.capabilities);
}

TEST(ComSecurity, TheDescriptorGrantsTheUserSystemAndAdministratorsOnly)
{
    OvSef::ComSecurityDescriptor descriptor;
    ASSERT_TRUE(descriptor.Valid()) << descriptor.Error();
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.Get(), &control, &revision));
    EXPECT_EQ(0, control & SE_SELF_RELATIVE); // CoInitializeSecurity takes the absolute form
    PSID owner = nullptr;
    BOOL defaulted = TRUE;
    // CoInitializeSecurity needs both an owner and a group in the descriptor it is given, so each
    // is checked as well as the access list.
    ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor.Get(), &owner, &defaulted));
    ASSERT_NE(nullptr, owner);
    PSID group = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorGroup(descriptor.Get(), &group, &defaulted));
    ASSERT_NE(nullptr, group);
    BOOL present = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.Get(), &present, &acl, &defaulted));
    // Both checks matter: a descriptor with no DACL, or with a null one, lets everyone in, while
    // an empty list lets nobody in.
    ASSERT_TRUE(present);
    ASSERT_NE(nullptr, acl);

    HANDLE raw = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
    Tessel::unique_handle token(raw);
    // The SID that the token query returns lies inside this buffer, so the buffer has to stay
    // alive for as long as "user" is compared.
    BYTE userBuffer[512] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(::GetTokenInformation(token.get(), TokenUser, userBuffer, sizeof(userBuffer), &bytes));
    const PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;
    EXPECT_TRUE(::EqualSid(owner, user));

    std::vector<WELL_KNOWN_SID_TYPE> wellKnown;
    ASSERT_EQ(3u, acl->AceCount);
    for (DWORD i = 0; i < acl->AceCount; ++i)
    {
        void* raw = nullptr;
        ASSERT_TRUE(::GetAce(acl, i, &raw));
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        EXPECT_EQ(OvSef::ComSecurityDescriptor::kRights, ace->Mask);
        // The SID is stored inline at the end of the entry, and SidStart is just its first four
        // bytes, so its address serves as the SID pointer.
        const PSID sid = &ace->SidStart;
        if (i == 0)
        {
            EXPECT_TRUE(::EqualSid(sid, user));
        }
        // The broad groups are tried along with the two expected accounts, so a grant to Everyone
        // or to ordinary users would show up in the list and fail the comparison.
        for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinWorldSid,
                                         WinAuthenticatedUserSid, WinInteractiveSid, WinBuiltinUsersSid})
        {
            if (::IsWellKnownSid(sid, type))
            {
                wellKnown.push_back(type);
            }
        }
    }
    // The order counts too: the user's entry comes first, then SYSTEM, then Administrators. This
    // assumes the test runs under an ordinary account, because under SYSTEM the first entry would
    // be recorded as well.
    EXPECT_EQ((std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}), wellKnown);
}

// ---- providers -------------------------------------------------------------------------------------------

struct PathCase
{
    const char* what;
    DWORD type;
    // The value's bytes exactly as a registry read would give them, so lengths and endings that a
    // string type could not express can be tried.
    std::vector<BYTE> data;
    bool accepted;
};

// Turns text into registry data. "ab" gives 6 bytes with its NUL and 4 without, and "extra" adds
// that many zero bytes behind.
std::vector<BYTE> Bytes(const std::wstring& text, bool terminated = true, size_t extra = 0)
{
    const auto* p = reinterpret_cast<const BYTE*>(text.c_str());
    std::vector<BYTE> bytes(p, p + (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
    bytes.insert(bytes.end(), extra, 0);
    return bytes;
}

TEST(ProviderPath, ValueChecks)
{
    const std::wstring full = L"C:\\Program Files\\Orvane\\provider.dll";
    const std::wstring longest =
        L"C:\\" + std::wstring(252, L'x') + L".dll"; // 259 characters + NUL = 520 bytes
    // The last byte is zero and a full NUL stands before it, so this case can be refused only for
    // its length, which is no multiple of two.
    std::vector<BYTE> odd = Bytes(full);
    odd.push_back(0);
    // A value with no bytes passes here with an empty path. It is LoadServiceProvider that turns
    // an empty path down, as the loading test shows.
    const PathCase cases[] = {
        {"REG_SZ", REG_SZ, Bytes(full), true},
        {"REG_EXPAND_SZ, taken as it stands", REG_EXPAND_SZ, Bytes(L"%ProgramFiles%\\p.dll"), true},
        {"REG_DWORD", REG_DWORD, {1, 0, 0, 0}, false},
        {"REG_MULTI_SZ", REG_MULTI_SZ, Bytes(full, true, 2), false},
        {"no terminating NUL", REG_SZ, Bytes(full, false), false},
        {"odd length", REG_SZ, odd, false},
        {"520 bytes ending in NUL", REG_SZ, Bytes(longest), true},
        {"empty", REG_SZ, {}, true},
    };
    ASSERT_EQ(520u, Bytes(longest).size());
    for (const PathCase& c : cases)
    {
        std::wstring path;
        EXPECT_EQ(c.accepted,
                  OvSef::AcceptProviderPath(c.type, c.data.data(), static_cast<DWORD>(c.data.size()), path))
            << c.what;
    }
    std::wstring path;
    // The path has 12 characters, with the NUL 13, which makes 26 bytes.
    ASSERT_TRUE(OvSef::AcceptProviderPath(REG_EXPAND_SZ, Bytes(L"%TEMP%\\p.dll").data(), 26, path));
    EXPECT_EQ(L"%TEMP%\\p.dll", path);
}

class ProviderLoading : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        m_providers = std::make_unique<uihosttest::ProviderSetup>(TempDir());
        // ProviderA offers one module and starts normally. ProviderB registers two modules and a
        // main module and then returns 1 from ProviderWinMain, which counts as a failed start.
        m_providers->Script(L"[ProviderA.dll]\r\nmodules=pa\r\n[ProviderB.dll]\r\nmodules=pb1,pb2\r\nmain="
                            L"pbm\r\nresult=1\r\n");
    }
    void TearDown() override
    {
        // The provider setup was built on the scratch folder, so it is taken down before the base
        // class tears down.
        m_providers.reset();
        ovtest::ScratchTest::TearDown();
    }
    // Counts how often a provider was really started, from the line it logs on each start. The log
    // is not cleared within a test, so the number only grows.
    size_t WinMains(const std::string& provider)
    {
        const auto lines = m_providers->LogLines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), provider + " ProviderWinMain"));
    }
    std::unique_ptr<uihosttest::ProviderSetup> m_providers;
};

TEST_F(ProviderLoading, OnlyAbsoluteTrustedProvidersWithBothEntryPointsAreStarted)
{
    const struct
    {
        const char* what;
        std::wstring path;
    } refused[] = {
        {"relative", L"ProviderA.dll"},
        {"unexpanded variable", L"%OV_UIHOST_TEST_DIR%\\ProviderA.dll"},
        {"drive-relative", L"C:ProviderA.dll"},
        {"empty", L""},
        {"missing file", uihosttest::Layout(L"providers\\Missing.dll")},
        {"unsigned", uihosttest::Layout(L"unsigned\\TestProvider.dll")},
        {"signed by a foreign root", uihosttest::Layout(L"other\\TestProvider.dll")},
        {"no provider entry points", uihosttest::Layout(L"providers\\NoExports.dll")},
    };
    ::SetEnvironmentVariableW(L"OV_UIHOST_TEST_DIR", uihosttest::Layout(L"providers").c_str());
    // The registry is shared by the whole process and may hold records from other tests, so only
    // the difference is checked. The variable set just above points to a folder with a working
    // ProviderA, so a path that was expanded after all would load and fail the test.
    const size_t before = OvSef::Registry().RecordCount();
    for (const auto& c : refused)
    {
        EXPECT_FALSE(OvSef::LoadServiceProvider(c.path.c_str())) << c.what;
    }
    EXPECT_EQ(before, OvSef::Registry().RecordCount());
    // An empty log shows more than the return values do: no refused provider got as far as running
    // code that writes a line.
    EXPECT_TRUE(m_providers->LogLines().empty()) << ::testing::PrintToString(m_providers->LogLines());
    EXPECT_TRUE(OvSef::LoadServiceProvider(uihosttest::Layout(L"providers\\ProviderA.dll").c_str()));
    EXPECT_EQ(before + 1, OvSef::Registry().RecordCount());
    EXPECT_EQ(1u, WinMains("ProviderA.dll"));
}

TEST_F(ProviderLoading, AFailedProviderWinMainDropsItsRecordsBeforeTheLibraryGoes)
{
    OvSef::ModuleRegistry& registry = OvSef::Registry();
    // ProviderB names a main module of its own. After the failure the registry has to hold the
    // earlier one again, even if that was null.
    OVSEFModuleEntryPoints* mainBefore = registry.MainModule();
    const size_t before = registry.RecordCount();
    const std::wstring path = uihosttest::Layout(L"providers\\ProviderB.dll");
    EXPECT_FALSE(OvSef::LoadServiceProvider(path.c_str()));
    EXPECT_EQ(1u, WinMains("ProviderB.dll"));
    // A wait of zero looks at the log once. LoadServiceProvider has already returned, so the lines
    // must be there.
    EXPECT_TRUE(m_providers->WaitForLine("ProviderB.dll register pb2 0", 0));
    EXPECT_TRUE(m_providers->WaitForLine("ProviderB.dll unloaded", 0));
    EXPECT_EQ(nullptr, ::GetModuleHandleW(path.c_str()));
    // The records point to objects inside the library. One left behind would lead into unmapped
    // memory the next time the registry used it.
    EXPECT_EQ(before, registry.RecordCount());
    EXPECT_EQ(mainBefore, registry.MainModule());
    EXPECT_EQ(S_OK, registry.BuildModuleList());
    for (const OvSef::ModuleRecord& record : registry.RunList())
    {
        // ProviderB's listed modules are pb1 and pb2, so a "b" as the second letter gives them
        // away, while ProviderA's "pa" passes.
        EXPECT_NE(L'b', record.name[1]) << ovtest::Narrow(record.name);
    }
}

TEST_F(ProviderLoading, TheProviderListIsReadWithItsValueRules)
{
    const std::wstring a = uihosttest::Layout(L"providers\\ProviderA.dll");
    const DWORD one = 1;
    // An unterminated text cannot be stored here (the registry terminates REG_SZ data on writing): the
    // value checks above cover it.
    const struct
    {
        const char* what;
        DWORD type;
        const void* data;
        DWORD bytes;
        // How many more starts of ProviderA the case should bring: 1 for an accepted path, 0 for a
        // refused one.
        size_t started;
    } cases[] = {
        {"plain", REG_SZ, a.c_str(), static_cast<DWORD>((a.size() + 1) * sizeof(wchar_t)), 1},
        {"expandable, absolute", REG_EXPAND_SZ, a.c_str(),
         static_cast<DWORD>((a.size() + 1) * sizeof(wchar_t)), 1},
        {"expandable, variable", REG_EXPAND_SZ, L"%OV_UIHOST_TEST_DIR%\\ProviderA.dll", 72, 0},
        {"number", REG_DWORD, &one, sizeof(one), 0},
        {"odd length", REG_SZ, a.c_str(), static_cast<DWORD>((a.size() + 1) * sizeof(wchar_t) - 1), 0},
        {"relative", REG_SZ, L"ProviderA.dll", 28, 0},
    };
    ::SetEnvironmentVariableW(L"OV_UIHOST_TEST_DIR", uihosttest::Layout(L"providers").c_str());
    // A running total, because the log keeps the starts of earlier cases: it reaches 2 after the
    // two absolute paths and stays there through the refused values.
    size_t expected = 0;
    for (const auto& c : cases)
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs");
        // The key was deleted just before, so this entry is the only one in the list and any start
        // must come from it.
        m_providers->AddRaw(L"provider", c.type, c.data, c.bytes);
        // A refused entry does not make the call fail; it is merely skipped. E_FAIL comes at the
        // end, when the list's key itself is gone.
        EXPECT_EQ(S_OK, OvSef::LoadModules()) << c.what;
        expected += c.started;
        EXPECT_EQ(expected, WinMains("ProviderA.dll")) << c.what;
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform\\PlatformMgrs");
    EXPECT_EQ(E_FAIL, OvSef::LoadModules());
}

} // namespace
