// The display server module's start-up failures in this process: each is forced through the module's
// start-up seam (or the stand-in browser library's script beside this program) and must show in the lines
// the module logs, with the module then serving nothing it could not set up. And a hidden window that goes
// after the start all the same, which the seam lets this test destroy on the queue thread.
#include "AlarmdeskRoadTest.h"
#include "LogRecorder.h"

#include "alertserver/AlarmdeskModule.h"
#include "core/ComObject.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace alarmdesktest;
using Alarmdesk::CAlarmdeskModule;
using Alarmdesk::ModuleStartup;

namespace
{

// Does every step for real except the one a case makes fail.
class FailingStartup final : public ModuleStartup
{
public:
    bool failWindowClass = false;
    bool failModuleThread = false;
    bool failQueueThread = false;
    bool failHiddenWindow = false;
    HRESULT classObjectsResult = S_OK;

    ATOM RegisterWindowClass(const WNDCLASSEXW& windowClass) override
    {
        if (failWindowClass)
        {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        return ModuleStartup::RegisterWindowClass(windowClass);
    }
    bool StartThread(Thread which, Tessel::WorkerThread& thread) override
    {
        if ((which == Thread::Module && failModuleThread) || (which == Thread::Queue && failQueueThread))
        {
            return false;
        }
        return ModuleStartup::StartThread(which, thread);
    }
    HWND CreateHiddenWindow(const wchar_t* windowClass, HINSTANCE instance) override
    {
        if (failHiddenWindow)
        {
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return ModuleStartup::CreateHiddenWindow(windowClass, instance);
    }
    HRESULT RegisterClassObjects(Tessel::ComServerModule& server,
                                 const Tessel::ComServerModule::ClassEntry* entries, size_t count) override
    {
        if (FAILED(classObjectsResult))
        {
            return classObjectsResult;
        }
        return ModuleStartup::RegisterClassObjects(server, entries, count);
    }
};

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring self(path, chars);
    return self.substr(0, self.find_last_of(L'\\'));
}

// Waits until `done` holds (at most 15 s): the module's threads get there on their own.
template <typename Condition> bool WaitFor(Condition done)
{
    const ULONGLONG end = ::GetTickCount64() + 15000;
    while (!done() && ::GetTickCount64() < end)
    {
        ::Sleep(20);
    }
    return done();
}

struct StartupCase
{
    const char* what;
    void (*arrange)(FailingStartup& startup, LibraryScript& script);
    HRESULT initialize;                 // moduleInitialize's result
    HRESULT run;                        // moduleRun's result (when initialised)
    std::vector<std::wstring> failures; // failure lines (in part), the last one ends the start-up
    std::vector<std::wstring> absent;   // failure lines that must not be written
    bool queueRuns;                     // the queue thread takes messages once started
    bool serves;                        // the class objects stay registered once started
};

TEST(ModuleStartup, EveryStartUpFailureIsLoggedAndNothingHalfStartedIsServed)
{
    InstallFolder folder;
    const std::vector<StartupCase> cases = {
        {"hidden window class refused",
         [](FailingStartup& s, LibraryScript&) { s.failWindowClass = true; },
         E_FAIL,
         S_OK,
         {L"Failed to register hidden window class"},
         {},
         false,
         false},
        {"module thread does not start",
         [](FailingStartup& s, LibraryScript&) { s.failModuleThread = true; },
         S_OK,
         E_FAIL,
         {L"Couldn't start module run thread", L"Failed to get therad id"},
         {},
         false,
         false},
        {"class objects refused",
         [](FailingStartup& s, LibraryScript&) { s.classObjectsResult = CO_E_OBJISREG; },
         S_OK,
         S_OK,
         {L"Failed to register the class objects. ErrorCode: 800401fc"},
         {L"PreMessageLoop failed"},
         true,
         false},
        {"queue thread does not start",
         [](FailingStartup& s, LibraryScript&) { s.failQueueThread = true; },
         S_OK,
         S_OK,
         {L"Failed to start alert queue thread", L"PreMessageLoop failed. ErrorCode: 80004005"},
         {},
         false,
         false},
        {"hidden window cannot be made",
         [](FailingStartup& s, LibraryScript&) { s.failHiddenWindow = true; },
         S_OK,
         S_OK,
         {L"Failed to create hidden window. Error: 8", L"PreMessageLoop failed. ErrorCode: 80004005"},
         {L"Failed to start alert queue thread"},
         false,
         false},
        {"browser library fails to initialise",
         [](FailingStartup&, LibraryScript& script) { script.Set(L"library", L"InitResult", L"31"); },
         S_OK,
         S_OK,
         {L"There was an error Initializing the browser control (", L"Failed to initialize browser control.",
          L"PreMessageLoop failed. ErrorCode: 80004005"},
         {L"Failed to start alert queue thread"},
         false,
         false},
        {"nothing fails",
         [](FailingStartup&, LibraryScript&) {},
         S_OK,
         S_OK,
         {},
         {L"PreMessageLoop failed", L"Failed to register the class objects"},
         true,
         true},
    };
    CAlarmdeskModule& module = CAlarmdeskModule::Instance();
    const HINSTANCE self = ::GetModuleHandleW(nullptr);
    for (const StartupCase& c : cases)
    {
        auto startup = std::make_shared<FailingStartup>();
        LibraryScript script(ProgramFolder());
        c.arrange(*startup, script);
        module.SetStartup(startup);
        ovtest::LogRecorder log;

        EXPECT_EQ(c.initialize, module.moduleInitialize(self, nullptr)) << c.what;
        if (SUCCEEDED(c.initialize))
        {
            EXPECT_EQ(c.run, module.moduleRun(self, nullptr)) << c.what;
        }
        if (SUCCEEDED(c.initialize) && SUCCEEDED(c.run))
        {
            // Started once the queue thread takes messages; given up once the last failure line came.
            if (c.queueRuns)
            {
                EXPECT_TRUE(WaitFor([&] { return module.PostToHiddenWindow(WM_NULL, 0, 0); }))
                    << c.what << ": the queue runs";
            }
            if (!c.failures.empty())
            {
                EXPECT_TRUE(WaitFor([&] { return log.Count(OV_LOG_ERROR, c.failures.back()) != 0; }))
                    << c.what;
            }
            // A start-up given up revokes what it registered before the host stops the module.
            const size_t registered = c.serves ? 2u : 0u;
            EXPECT_TRUE(WaitFor([&] { return module.Server().RegisteredCount() == registered; }))
                << c.what << ": " << module.Server().RegisteredCount() << " class objects registered";
        }
        module.moduleStop(self);
        for (const std::wstring& line : c.failures)
        {
            EXPECT_EQ(1u, log.Count(OV_LOG_ERROR, line)) << c.what << ": " << ovtest::Narrow(line);
        }
        for (const std::wstring& line : c.absent)
        {
            EXPECT_EQ(0u, log.Count(OV_LOG_ERROR, line)) << c.what << ": " << ovtest::Narrow(line);
        }
        EXPECT_EQ(0u, module.Server().RegisteredCount()) << c.what << ": revoked at the stop";
        EXPECT_FALSE(module.PostToHiddenWindow(WM_NULL, 0, 0)) << c.what << ": the queue has ended";
    }
    module.SetStartup(nullptr);
}

// Makes the hidden window for real and destroys it on its own thread when sent kDestroy: what no other
// program can do to it, and what the server must survive all the same.
class DestroyableStartup final : public ModuleStartup
{
public:
    static constexpr UINT kDestroy = WM_APP + 0x3F0;
    HWND CreateHiddenWindow(const wchar_t* windowClass, HINSTANCE instance) override
    {
        const HWND window = ModuleStartup::CreateHiddenWindow(windowClass, instance);
        if (window != nullptr)
        {
            s_previous = reinterpret_cast<WNDPROC>(
                ::SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
        }
        return window;
    }

private:
    static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == kDestroy)
        {
            ::DestroyWindow(window);
            return 0;
        }
        return ::CallWindowProcW(s_previous, window, message, wParam, lParam);
    }
    static WNDPROC s_previous;
};
WNDPROC DestroyableStartup::s_previous = nullptr;

TEST(ModuleStartup, AHiddenWindowGoneAnywayEndsItsAlertsOnceAndNewOnesAreRefused)
{
    // The callbacks travel between this process's apartments with the registered proxies.
    ASSERT_EQ(0u, RegSvr32(false));
    InstallFolder folder;
    const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    CAlarmdeskModule& module = CAlarmdeskModule::Instance();
    const HINSTANCE self = ::GetModuleHandleW(nullptr);
    module.SetStartup(std::make_shared<DestroyableStartup>());
    ASSERT_EQ(S_OK, module.moduleInitialize(self, nullptr));
    ASSERT_EQ(S_OK, module.moduleRun(self, nullptr));
    EXPECT_TRUE(WaitFor([&] { return module.PostToHiddenWindow(WM_NULL, 0, 0); }));

    // No time-out and a page that waits for the user: nothing but the server can end them.
    auto shown = Tessel::MakeComObject<Recorder>();
    auto queued = Tessel::MakeComObject<Recorder>();
    Alert first(L"Window gone");
    Alert second(L"Window gone queued");
    DWORD shownId = 0;
    DWORD queuedId = 0;
    ASSERT_EQ(S_OK, module.ShowAlert(L"NoSuchPlugin", &first.info, shown.Get(), 0xFFFFFFFF, &shownId));
    EXPECT_TRUE(WaitFor([&] { return module.CurrentId() == shownId; }));
    ASSERT_EQ(S_OK, module.ShowAlert(L"NoSuchPlugin", &second.info, queued.Get(), 0xFFFFFFFF, &queuedId));
    const HWND hidden = module.HiddenWindow();
    ASSERT_NE(nullptr, hidden);
    DWORD_PTR answer = 0;
    ASSERT_NE(0,
              ::SendMessageTimeoutW(hidden, DestroyableStartup::kDestroy, 0, 0, SMTO_BLOCK, 10000, &answer));
    EXPECT_FALSE(::IsWindow(hidden));

    EXPECT_TRUE(shown->WaitForCalls(1, 20000)) << "the shown alert never ended";
    EXPECT_TRUE(queued->WaitForCalls(1, 20000)) << "the queued alert never ended";
    auto refused = Tessel::MakeComObject<Recorder>();
    Alert third(L"Window gone after");
    DWORD refusedId = 0;
    EXPECT_EQ(Alarmdesk::ALARMDESK_E_NO_WINDOW,
              module.ShowAlert(L"NoSuchPlugin", &third.info, refused.Get(), 0xFFFFFFFF, &refusedId))
        << "a new alert was taken with no window to end it";
    module.CloseAlert(shownId);
    // Stopped from a thread of its own, as the UI host does, while this apartment serves its objects.
    Tessel::unique_handle stopped(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread stopper(
        [&]
        {
            module.moduleStop(self);
            ::SetEvent(stopped.get());
        });
    EXPECT_TRUE(PumpUntil(stopped.get(), 60000));
    stopper.join();
    for (const auto* recorder : {shown.Get(), queued.Get()})
    {
        const std::vector<Call> calls = recorder->Calls();
        ASSERT_EQ(1u, calls.size()) << "each alert ends exactly once";
        EXPECT_EQ(2u, calls[0].reason);
    }
    EXPECT_EQ(shownId, shown->Calls()[0].alertId);
    EXPECT_EQ(queuedId, queued->Calls()[0].alertId);
    EXPECT_TRUE(refused->Calls().empty());
    module.SetStartup(nullptr);
    if (com)
    {
        ::CoUninitialize();
    }
    RegSvr32(true);
}

} // namespace
