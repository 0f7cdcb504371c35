// The viewer's worker thread: order, tasks posted before a start, tasks that throw or post, and stop.
#include "viewer/Worker.h"

#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace
{

// Drives the worker from the test thread and observes it through tasks that write into a recorder
// on the test's stack. Tasks capture that recorder by reference, and the last one sets its event.
// The test thread waits for the event before it reads what the tasks wrote, so those reads need no
// lock.
struct Recorder
{
    std::mutex lock;
    std::vector<int> order;
    // Manual reset: once set it stays set, so a wait that begins after the task has run still
    // succeeds.
    Tessel::unique_handle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    void add(int value)
    {
        std::lock_guard<std::mutex> guard(lock);
        order.push_back(value);
    }
    bool wait() { return ::WaitForSingleObject(done.get(), 10000) == WAIT_OBJECT_0; }
};

TEST(ViewerWorker, RunsTasksInPostingOrderInAnApartment)
{
    Platform::Worker worker;
    ASSERT_TRUE(worker.start());
    Recorder r;
    HRESULT apartment = S_OK;
    for (int i = 0; i < 3; ++i)
    {
        // `i` is captured by value because the loop may have moved on before the task runs.
        worker.post([&r, i] { r.add(i); });
    }
    worker.post(
        [&]
        {
            APTTYPE type;
            APTTYPEQUALIFIER qualifier;
            // COM reports the first single-threaded apartment of a process as MAINSTA, so which of
            // the two appears depends on what ran earlier; both pass.
            apartment = ::CoGetApartmentType(&type, &qualifier) == S_OK &&
                                (type == APTTYPE_STA || type == APTTYPE_MAINSTA)
                            ? S_OK
                            : E_FAIL;
            ::SetEvent(r.done.get());
        });
    ASSERT_TRUE(r.wait());
    EXPECT_EQ((std::vector<int>{0, 1, 2}), r.order);
    EXPECT_EQ(S_OK, apartment) << "tasks must run in a single-threaded apartment";
    worker.stop();
    EXPECT_FALSE(worker.running());
}

TEST(ViewerWorker, TasksPostedWhileStoppedRunAfterTheNextStart)
{
    Platform::Worker worker;
    Recorder r;
    worker.post([&r] { r.add(1); });
    worker.post(
        [&r]
        {
            r.add(2);
            ::SetEvent(r.done.get());
        });
    EXPECT_EQ(2u, worker.pending());
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(r.wait()) << "tasks posted before the thread's queue existed were lost";
    EXPECT_EQ((std::vector<int>{1, 2}), r.order);
    worker.stop();
}

TEST(ViewerWorker, AThrowingTaskIsLoggedAndTheWorkerGoesOn)
{
    Platform::Worker worker;
    ASSERT_TRUE(worker.start());
    Recorder r;
    worker.post([] { throw std::runtime_error("task failure"); });
    // Reached only if the exception before it neither ended the thread nor stopped the queue.
    worker.post([&r] { ::SetEvent(r.done.get()); });
    EXPECT_TRUE(r.wait());
}

TEST(ViewerWorker, ATaskMayPostToItsOwnWorker)
{
    Platform::Worker worker;
    ASSERT_TRUE(worker.start());
    Recorder r;
    worker.post([&] { worker.post([&r] { ::SetEvent(r.done.get()); }); });
    EXPECT_TRUE(r.wait()) << "the queue lock must not be held while a task runs";
}

TEST(ViewerWorker, StopRulesAndRestart)
{
    Platform::Worker never;
    never.stop(); // never started: returns at once

    Platform::Worker worker;
    ASSERT_TRUE(worker.start());
    EXPECT_FALSE(worker.start()) << "a running worker must not start a second thread";
    Recorder r;
    bool threw = false;
    worker.post(
        [&]
        {
            // Caught inside the task, so the test sees the exception itself and the event is set
            // either way.
            try
            {
                worker.stop();
            }
            catch (const std::system_error&)
            {
                threw = true;
            }
            ::SetEvent(r.done.get());
        });
    ASSERT_TRUE(r.wait());
    EXPECT_TRUE(threw);
    worker.stop();
    // A new recorder is needed: the event in `r` is still set and would satisfy the wait without
    // the restarted worker running anything.
    Recorder again;
    ASSERT_TRUE(worker.start());
    worker.post([&again] { ::SetEvent(again.done.get()); });
    EXPECT_TRUE(again.wait());
}

TEST(ViewerWorker, DestroyingAWorkerDropsTasksItDidNotRun)
{
    auto counter = std::make_shared<int>(0);
    {
        Platform::Worker worker;
        worker.post([counter] { ++*counter; });
        // One reference is the local pointer, the other the copy held by the queued task.
        EXPECT_EQ(2, counter.use_count());
    }
    // Back from 2 to 1 shows the queued task was destroyed, and the value still 0 shows it never
    // ran.
    EXPECT_EQ(1, counter.use_count());
    EXPECT_EQ(0, *counter);
}

} // namespace
