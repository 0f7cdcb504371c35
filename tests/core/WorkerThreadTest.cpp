// The worker thread: order of tasks (also those posted before it runs), no lock held while a task runs,
// a throwing task, the bounded stop, the apartment and message pump, and the module pin.
#include "core/UniqueHandle.h"
#include "core/WorkerThread.h"

#include "TestSupport.h"

#include <objbase.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace
{

// Manual-reset and initially unset: once signalled it stays so, and a wait that begins after
// SetEvent still succeeds.
Tessel::unique_handle MakeEvent()
{
    return Tessel::unique_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Half of the tasks are queued before Start and half after it, so the numbers 0 to 99 come out in
// sequence only if the early queue is kept and drained first.
TEST(WorkerThread, RunsTasksInOrderIncludingThosePostedBeforeItStarted)
{
    Tessel::WorkerThread worker;
    std::vector<int> order; // touched only by the worker until Stop returns
    for (int i = 0; i < 50; ++i)
    {
        ASSERT_TRUE(worker.Post([&order, i] { order.push_back(i); }));
    }
    ASSERT_TRUE(worker.Start());
    for (int i = 50; i < 100; ++i)
    {
        ASSERT_TRUE(worker.Post([&order, i] { order.push_back(i); }));
    }
    // A true result means that the worker has ended, which is what allows `order` to be read below
    // without a lock.
    ASSERT_TRUE(worker.Stop(10000)) << "the tasks posted before the stop must all run";
    ASSERT_EQ(100u, order.size());
    for (int i = 0; i < 100; ++i)
    {
        EXPECT_EQ(i, order[i]);
    }
    EXPECT_FALSE(worker.Post([] {})) << "a post after the stop was accepted";
    EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThread, ATaskMayPostAndStopAndAThrowingTaskDoesNotEndTheWorker)
{
    Tessel::WorkerThread worker;
    ASSERT_TRUE(worker.Start());
    const Tessel::unique_handle second = MakeEvent();
    // Starts as true, so only a refused Stop inside the task can turn it false.
    std::atomic<bool> ownStop{true};
    ASSERT_TRUE(worker.Post(
        [&]
        {
            // Posting from a task deadlocks if the worker held its lock while running the task.
            worker.Post([&] { ::SetEvent(second.get()); });
            ownStop = worker.Stop(0); // cannot wait for itself: refused at once
            throw std::runtime_error("task failure");
        }));
    // The event is set by the task posted from within the first one. Its signal shows that the
    // post did not block and that the exception did not end the thread, and `ownStop` has been
    // written by then.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(second.get(), 10000))
        << "the task after the throwing one did not run";
    EXPECT_FALSE(ownStop.load());
    EXPECT_TRUE(worker.Stop(10000));
}

TEST(WorkerThread, StopIsBoundedAndAStuckWorkerKeepsItsState)
{
    // The events and the counter are declared outside the worker's block because its tasks use
    // them and they must outlive it.
    const Tessel::unique_handle entered = MakeEvent();
    const Tessel::unique_handle release = MakeEvent();
    std::atomic<int> after{0};
    {
        Tessel::WorkerThread worker;
        ASSERT_TRUE(worker.Start());
        ASSERT_TRUE(worker.Post(
            [&]
            {
                ::SetEvent(entered.get());
                ::WaitForSingleObject(release.get(), INFINITE);
            }));
        ASSERT_TRUE(worker.Post([&] { ++after; }));
        // Wait until the first task is really inside its own wait; only then is the worker known
        // to be stuck when Stop is called.
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.get(), 10000));
        const ULONGLONG start = ::GetTickCount64();
        // The task cannot finish before `release` is set, so Stop must give up after its 200 ms.
        // The limit of 5000 below leaves room for a slow machine.
        EXPECT_FALSE(worker.Stop(200));
        EXPECT_LT(::GetTickCount64() - start, 5000u);
        EXPECT_TRUE(worker.IsRunning());
        // A stop that timed out is still requested: the event stays signalled, and the second Stop
        // only has to wait for the worker to finish its queue.
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(worker.StopEvent(), 0));
        ::SetEvent(release.get());
        EXPECT_TRUE(worker.Stop(10000));
        EXPECT_EQ(1, after.load()) << "a task posted before the stop was lost";
    }
}

TEST(WorkerThread, AnApartmentWorkerIsAPumpingStaAndWmQuitStopsIt)
{
    Tessel::WorkerOptions options;
    options.name = L"sta test worker";
    options.apartment = Tessel::WorkerApartment::SingleThreaded;
    Tessel::WorkerThread worker(options);
    ASSERT_TRUE(worker.Start());
    const Tessel::unique_handle done = MakeEvent();
    // Preset to the multithreaded type, so a failed apartment query cannot pass the check below.
    std::atomic<APTTYPE> type{APTTYPE_MTA};
    std::atomic<HWND> window{nullptr};
    ASSERT_TRUE(worker.Post(
        [&]
        {
            APTTYPE apartment = APTTYPE_MTA;
            APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
            if (SUCCEEDED(::CoGetApartmentType(&apartment, &qualifier)))
            {
                type = apartment;
            }
            // The window belongs to the thread that creates it, so it has to be made inside a task
            // for its messages to reach the worker.
            window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                       nullptr);
            ::SetEvent(done.get());
        }));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(done.get(), 10000));
    // COM reports the first single-threaded apartment of a process as the main one, so which of
    // the two appears depends on what ran earlier in the process.
    EXPECT_TRUE(type.load() == APTTYPE_STA || type.load() == APTTYPE_MAINSTA) << type.load();
    ASSERT_NE(nullptr, window.load());
    // A sent message is answered only by a thread that pumps while idle.
    DWORD_PTR answer = 0;
    EXPECT_NE(0, ::SendMessageTimeoutW(window.load(), WM_NULL, 0, 0, SMTO_BLOCK, 5000, &answer));
    ASSERT_TRUE(::PostThreadMessageW(worker.ThreadId(), WM_QUIT, 0, 0));
    // Polled instead of calling Stop, which would end the worker itself and hide whether WM_QUIT
    // had done so.
    const ULONGLONG start = ::GetTickCount64();
    while (worker.IsRunning() && ::GetTickCount64() - start < 10000)
    {
        ::Sleep(10);
    }
    EXPECT_FALSE(worker.IsRunning()) << "WM_QUIT did not stop the worker";
}

// WM_QUIT arrives by three routes, as a thread message, as a window message and through
// PostQuitMessage, and none of them may end the loop when `quitStops` is false.
TEST(WorkerThread, AWorkerThatIgnoresQuitDropsItAndEndsOnlyWhenStopped)
{
    Tessel::WorkerOptions options;
    options.name = L"quit-proof worker";
    options.apartment = Tessel::WorkerApartment::SingleThreaded;
    options.quitStops = false;
    Tessel::WorkerThread worker(options);
    ASSERT_TRUE(worker.Start());
    // Posted to the thread and to a window of it, idle and between tasks.
    const Tessel::unique_handle made = MakeEvent();
    std::atomic<HWND> window{nullptr};
    ASSERT_TRUE(worker.Post(
        [&]
        {
            window = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                       nullptr);
            ::SetEvent(made.get());
        }));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(made.get(), 10000));
    ASSERT_TRUE(::PostThreadMessageW(worker.ThreadId(), WM_QUIT, 0, 0));
    ASSERT_TRUE(::PostMessageW(window.load(), WM_QUIT, 0, 0));
    // PostQuitMessage acts on the calling thread, so it has to run as a task to reach the worker's
    // queue.
    ASSERT_TRUE(worker.Post([] { ::PostQuitMessage(0); }));
    // A task posted after them still runs: the worker is running and takes tasks.
    const Tessel::unique_handle ran = MakeEvent();
    ASSERT_TRUE(worker.Post([&] { ::SetEvent(ran.get()); }));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ran.get(), 10000));
    DWORD_PTR answer = 0;
    EXPECT_NE(0, ::SendMessageTimeoutW(window.load(), WM_NULL, 0, 0, SMTO_BLOCK, 5000, &answer));
    // Every WM_QUIT was pumped before `ran` ran (the task before it posted the last one).
    EXPECT_TRUE(worker.Post([&] { ::DestroyWindow(window.load()); })) << "a WM_QUIT stopped the worker";
    EXPECT_TRUE(worker.IsRunning());
    EXPECT_TRUE(worker.Stop(10000));
    EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThread, PinsItsModuleUntilItEnds)
{
    const std::wstring path = ovtest::ExeDir() + L"\\WorkerFixture.dll";
    HMODULE library = ::LoadLibraryW(path.c_str());
    ASSERT_NE(nullptr, library) << ::GetLastError();
    auto start = reinterpret_cast<BOOL (*)(HANDLE, HANDLE)>(::GetProcAddress(library, "StartPinnedWorker"));
    ASSERT_NE(nullptr, start);
    const Tessel::unique_handle started = MakeEvent();
    const Tessel::unique_handle release = MakeEvent();
    ASSERT_TRUE(start(started.get(), release.get()));
    // The worker must be running before the test gives up its own reference with FreeLibrary; from
    // then on only the worker's pin keeps the library loaded.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(started.get(), 10000));
    ::FreeLibrary(library);
    // GetModuleHandleW adds no reference, so asking does not itself keep the library loaded.
    EXPECT_NE(nullptr, ::GetModuleHandleW(path.c_str())) << "the library went while its worker ran";
    ::SetEvent(release.get());
    // The pin is given back on the worker's own thread some time after the signal, so the
    // unloading is polled for up to ten seconds.
    const ULONGLONG begin = ::GetTickCount64();
    while (::GetModuleHandleW(path.c_str()) != nullptr && ::GetTickCount64() - begin < 10000)
    {
        ::Sleep(10);
    }
    EXPECT_EQ(nullptr, ::GetModuleHandleW(path.c_str())) << "the worker's pin was not given back";
}

} // namespace
