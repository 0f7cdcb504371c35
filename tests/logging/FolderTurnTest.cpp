// The log folder's turn between processes: who may take it, depending on the holder named in its word.
#include "Logging/FolderTurn.h"
#include "LogTestSupport.h"
#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace
{
using ETWLogging::CFolderTurn;
using ovtest::SuspendedChild;

uint64_t Holder(DWORD process, DWORD thread)
{
    return (static_cast<uint64_t>(process) << 32) | thread;
}

TEST(FolderTurnTest, TakenWhenFreeOrItsHolderHasEndedAndNotFromALiveHolder)
{
    // A thread of this process that stays alive (blocked) while the cases run.
    Tessel::unique_handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    DWORD liveThread = 0;
    Tessel::unique_handle started(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread live(
        [&]
        {
            liveThread = GetCurrentThreadId();
            SetEvent(started.get());
            WaitForSingleObject(stop.get(), INFINITE);
        });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(started.get(), 10000));
    // A thread of this process that has ended; its handle is kept so its id is not reused meanwhile.
    DWORD endedThread = 0;
    Tessel::unique_handle endedHandle;
    std::thread ended(
        [&]
        {
            endedThread = GetCurrentThreadId();
            endedHandle.reset(OpenThread(SYNCHRONIZE, FALSE, endedThread));
        });
    ended.join();
    ASSERT_TRUE(endedHandle);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(endedHandle.get(), 10000));
    SuspendedChild running;
    SuspendedChild gone;
    ASSERT_NE(nullptr, running.info.hProcess);
    ASSERT_NE(nullptr, gone.info.hProcess);
    gone.End();

    const DWORD self = GetCurrentProcessId();
    struct Case
    {
        const char* name;
        uint64_t holder;
        CFolderTurn::Taken expected;
    } cases[] = {
        {"free", 0, CFolderTurn::Taken::Free},
        {"held by the calling thread", CFolderTurn::Self(), CFolderTurn::Taken::Already},
        {"held by a live thread of this process", Holder(self, liveThread), CFolderTurn::Taken::Not},
        {"held by a live thread of another process",
         Holder(running.info.dwProcessId, running.info.dwThreadId), CFolderTurn::Taken::Not},
        {"holder thread of this process ended", Holder(self, endedThread), CFolderTurn::Taken::TakenOver},
        {"holder process ended", Holder(gone.info.dwProcessId, gone.info.dwThreadId),
         CFolderTurn::Taken::TakenOver},
        {"holder's thread id now belongs to another process", Holder(running.info.dwProcessId, liveThread),
         CFolderTurn::Taken::TakenOver},
        {"no such thread", Holder(self, 0xFFFFFFF0u), CFolderTurn::Taken::TakenOver},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFolderTurn turn;
        ASSERT_TRUE(turn.Open(Tessel::FormatWide(L"C:\\turn-test\\%lu\\%d", self, index++)));
        *turn.Word() = static_cast<LONG64>(c.holder);
        const CFolderTurn::Taken taken = turn.Take(150);
        EXPECT_EQ(static_cast<int>(c.expected), static_cast<int>(taken));
        const bool mine = taken == CFolderTurn::Taken::Free || taken == CFolderTurn::Taken::TakenOver ||
                          taken == CFolderTurn::Taken::Already;
        EXPECT_EQ(mine ? CFolderTurn::Self() : c.holder, static_cast<uint64_t>(*turn.Word()));
        turn.Give();
        // Given back only by its holder.
        EXPECT_EQ(mine ? 0u : c.holder, static_cast<uint64_t>(*turn.Word()));
    }
    SetEvent(stop.get());
    live.join();
}

// Asked to, a taker passes over a live holder that keeps the turn past the wait (a hung or hostile
// process) and takes the turn from it; the holder's own give then changes nothing.
TEST(FolderTurnTest, ALiveHolderThatKeepsTheTurnPastTheWaitIsPassedOverWhenAsked)
{
    SuspendedChild hostile;
    ASSERT_NE(nullptr, hostile.info.hProcess);
    const uint64_t holder = Holder(hostile.info.dwProcessId, hostile.info.dwThreadId);
    CFolderTurn turn;
    ASSERT_TRUE(turn.Open(Tessel::FormatWide(L"C:\\turn-test\\%lu\\passed", GetCurrentProcessId())));
    *turn.Word() = static_cast<LONG64>(holder);
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ(static_cast<int>(CFolderTurn::Taken::PassedOver), static_cast<int>(turn.Take(200, true)));
    const ULONGLONG took = GetTickCount64() - started;
    EXPECT_GE(took, 190u) << "passed over without a wait";
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(CFolderTurn::Self(), static_cast<uint64_t>(*turn.Word()));
    turn.Give();
    EXPECT_EQ(0u, static_cast<uint64_t>(*turn.Word()));
}

// Two turn objects on one folder (as two processes have): the second waits while the first holds, and
// takes it as soon as it is given back.
TEST(FolderTurnTest, ASecondTakerWaitsForTheHolderAndGetsTheTurnWhenGiven)
{
    const std::wstring key = Tessel::FormatWide(L"C:\\turn-test\\%lu\\shared", GetCurrentProcessId());
    CFolderTurn first;
    CFolderTurn second;
    ASSERT_TRUE(first.Open(key));
    ASSERT_TRUE(second.Open(L"c:\\TURN-TEST\\" + key.substr(13))); // any spelling of the folder
    ASSERT_EQ(CFolderTurn::Taken::Free, first.Take(100));
    CFolderTurn::Taken waited = CFolderTurn::Taken::Not;
    std::thread other(
        [&]
        {
            waited = second.Take(5000);
            second.Give();
        });
    Sleep(100);
    first.Give();
    other.join();
    EXPECT_EQ(static_cast<int>(CFolderTurn::Taken::Free), static_cast<int>(waited));
    EXPECT_EQ(0, *first.Word());
}

// Every taking counts a generation: the holder holds the generation it took (taking it again on the same
// thread keeps it), and once another thread has passed it over it holds its old one no more, not even
// when it sees the word still changing hands.
TEST(FolderTurnTest, AHolderPassedOverNoLongerHoldsTheGenerationItTook)
{
    const std::wstring key = Tessel::FormatWide(L"C:\\turn-test\\%lu\\generation", GetCurrentProcessId());
    CFolderTurn mine;
    CFolderTurn theirs;
    ASSERT_TRUE(mine.Open(key));
    ASSERT_TRUE(theirs.Open(key));
    uint64_t taken = 0;
    ASSERT_EQ(CFolderTurn::Taken::Free, mine.Take(100, false, &taken));
    EXPECT_TRUE(mine.Holds(taken));
    EXPECT_FALSE(mine.Holds(taken - 1));
    uint64_t again = 0;
    EXPECT_EQ(CFolderTurn::Taken::Already, mine.Take(100, false, &again));
    EXPECT_EQ(taken, again);
    EXPECT_TRUE(mine.Holds(taken));

    // Another thread passes this one over while it keeps the turn.
    uint64_t passed = 0;
    CFolderTurn::Taken how = CFolderTurn::Taken::Not;
    std::thread other(
        [&]
        {
            how = theirs.Take(100, true, &passed);
            EXPECT_TRUE(theirs.Holds(passed));
            theirs.Give();
        });
    other.join();
    EXPECT_EQ(static_cast<int>(CFolderTurn::Taken::PassedOver), static_cast<int>(how));
    EXPECT_GT(passed, taken);
    EXPECT_FALSE(mine.Holds(taken)) << "the word is free again, yet the turn taken then is gone";
    // Taken afresh, it is a new generation.
    uint64_t fresh = 0;
    ASSERT_EQ(CFolderTurn::Taken::Free, mine.Take(100, false, &fresh));
    EXPECT_GT(fresh, passed);
    EXPECT_FALSE(mine.Holds(taken));
    EXPECT_TRUE(mine.Holds(fresh));
    mine.Give();
    EXPECT_FALSE(mine.Holds(fresh));
}

} // namespace
