// The display server module's start-up failures in this process: each is forced through the module's
// start-up seam (or the stand-in browser library's script beside this program) and must show in the lines
// the module logs, with the module then serving nothing it could not set up.
#include "AlarmdeskRoadTest.h"
#include "LogRecorder.h"

#include "alertserver/AlarmdeskModule.h"

#include <gtest/gtest.h>

#include <memory>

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
         {L"There was an error Initializing the browser control (",
          L"Failed to initialize browser control.", L"PreMessageLoop failed. ErrorCode: 80004005"},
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

} // namespace
