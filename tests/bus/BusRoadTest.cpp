// The client over the real Busline.dll and hub, with a second process: publish, request/reply, patterns,
// the alert service, time-outs, unsubscribe while messages flow, and a client process that dies.
#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include <tlhelp32.h>

#include "busline/BusProtocol.h"
#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include "performance/PerfTimer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace Kestro;

namespace
{
// Collects delivered messages and lets a test wait for them.
class Inbox
{
public:
    MessageHandler handler()
    {
        return [this](std::shared_ptr<Message> m)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(m);
            m_changed.notify_all();
            return 0u;
        };
    }
    bool waitFor(size_t count, DWORD ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_messages.size() >= count; });
    }
    std::vector<std::shared_ptr<Message>> messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::shared_ptr<Message>> m_messages;
};

std::shared_ptr<Message> Msg(const std::wstring& name, const std::wstring& payload = L"")
{
    return Message::create(name, L"RoadTest", payload);
}

ReplyStatus Ask(MessageBus& bus, const std::wstring& name, std::shared_ptr<Message>* answer = nullptr,
                uint64_t timeoutMs = 5000, const std::wstring& payload = L"")
{
    std::shared_ptr<Reply> reply;
    if (bus.request(Msg(name, payload), reply, timeoutMs) != 0)
    {
        return ReplyStatus::Failed;
    }
    const ReplyStatus status = reply->wait();
    if (answer != nullptr)
    {
        *answer = reply->getMessage();
    }
    return status;
}

// A copy of the bus library loaded under a name of its own: its worker pool and reader threads are apart
// from those of the library the fixture's client uses, so a test sees only its own connections' threads.
class PrivateBusLibrary
{
public:
    explicit PrivateBusLibrary(const wchar_t* name) : m_path(ovtest::ExeDir() + L"\\" + name)
    {
        // A copy that an earlier test left mapped (its threads linger a while) is used as it is.
        if (::GetModuleHandleW(m_path.c_str()) == nullptr)
        {
            ::CopyFileW(bustest::StandinPath(L"busline\\Busline.dll").c_str(), m_path.c_str(), FALSE);
        }
        m_module = ::LoadLibraryW(m_path.c_str());
        auto create = m_module != nullptr ? reinterpret_cast<void* (*)(uint32_t)>(reinterpret_cast<void*>(
                                                ::GetProcAddress(m_module, "CreateObject")))
                                          : nullptr;
        m_table = create != nullptr ? static_cast<MessageBusFunctions*>(create(2001000)) : nullptr;
    }
    ~PrivateBusLibrary()
    {
        if (m_module != nullptr)
        {
            ::FreeLibrary(m_module);
        }
    }
    PrivateBusLibrary(const PrivateBusLibrary&) = delete;
    PrivateBusLibrary& operator=(const PrivateBusLibrary&) = delete;

    HMODULE module() const { return m_module; }
    const MessageBusFunctions* table() const { return m_table; }
    const MessageBusFunctions* operator->() const { return m_table; }
    bool ok() const { return m_table != nullptr; }

private:
    std::wstring m_path;
    HMODULE m_module = nullptr;
    MessageBusFunctions* m_table = nullptr;
};

// A subscription callback of the library's own calling convention that runs `onMessage`.
struct RawHandler
{
    std::function<void()> onMessage;

    static uint32_t Callback(void* context, const MessageHeader*, const wchar_t*, const wchar_t*,
                             const wchar_t*)
    {
        static_cast<RawHandler*>(context)->onMessage();
        return 0;
    }
};

// Subscribes `handle` to `topic`, publishes one message there and waits for it: the id of the thread that
// ran the callback, 0 when none came.
DWORD DeliverOnce(const MessageBusFunctions* table, void* handle, const wchar_t* topic)
{
    const Tessel::unique_handle arrived(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::atomic<DWORD> worker{0};
    RawHandler handler{[&]
                       {
                           worker = ::GetCurrentThreadId();
                           ::SetEvent(arrived.get());
                       }};
    const uint32_t id = table->subscribe(handle, &handler, &RawHandler::Callback, topic);
    const bool came = id != 0 && table->publish(handle, nullptr, topic, L"Test", L"") == 0 &&
                      ::WaitForSingleObject(arrived.get(), 10000) == WAIT_OBJECT_0;
    if (id != 0)
    {
        table->unsubscribe(handle, id); // waits for the callback to be over
    }
    return came ? worker.load() : 0;
}

// When the newest thread of process `processId` was started (a FILETIME count; 0 when none could be read).
ULONGLONG NewestThreadStart(DWORD processId)
{
    ULONGLONG newest = 0;
    ovbench::ForEachThreadOf(
        processId,
        [&](DWORD id)
        {
            const Tessel::unique_handle thread(::OpenThread(THREAD_QUERY_INFORMATION, FALSE, id));
            FILETIME created{}, exited{}, kernel{}, user{};
            if (thread && ::GetThreadTimes(thread.get(), &created, &exited, &kernel, &user))
            {
                newest = std::max(newest, (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) |
                                              created.dwLowDateTime);
            }
        });
    return newest;
}

// The ids of the library's own threads (its readers and workers), in order.
std::vector<DWORD> LibraryThreads(HMODULE module)
{
    std::vector<DWORD> ids = ovbench::ThreadsStartedIn(module);
    std::sort(ids.begin(), ids.end());
    return ids;
}
} // namespace

class BusRoad : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_hub = new bustest::HubProcess();
        s_peer = new bustest::PeerProcess(L"responder");
        ASSERT_TRUE(s_peer->waitReady()) << "bus_peer.exe did not get ready";
    }
    static void TearDownTestSuite()
    {
        delete s_peer;
        delete s_hub;
    }
    void SetUp() override
    {
        ASSERT_TRUE(s_hub->running());
        m_host = std::make_unique<bustest::BusHost>();
        ASSERT_TRUE(m_host->ok());
        m_client = m_host->makeClient();
    }
    void TearDown() override
    {
        m_client.reset();
        m_host.reset();
    }

    static bustest::HubProcess* s_hub;
    static bustest::PeerProcess* s_peer;
    std::unique_ptr<bustest::BusHost> m_host;
    std::shared_ptr<MessageBusClient> m_client;
};

bustest::HubProcess* BusRoad::s_hub = nullptr;
bustest::PeerProcess* BusRoad::s_peer = nullptr;

TEST_F(BusRoad, PublishReachesTheOtherProcessAndItsAnswerComesBack)
{
    Inbox inbox;
    ASSERT_EQ(m_client->subscribe(L"Test.Pong", inbox.handler()), 0u);
    ASSERT_EQ(m_client->publish(Msg(L"Test.Ping", L"hello")), 0u);
    ASSERT_TRUE(inbox.waitFor(1));
    auto m = inbox.messages()[0];
    EXPECT_EQ(m->getPayload(), L"hello");
    EXPECT_EQ(m->getAlias(), L"Peer");
    EXPECT_NE(m->getHeader()->messageId, 0u); // the bus numbered it
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    EXPECT_EQ(m->getHeader()->session.sessionId, session); // the sender's session, filled by the bus
}

TEST_F(BusRoad, RequestIsAnsweredByTheOtherProcess)
{
    Inbox plainCopies;
    ASSERT_EQ(m_client->subscribe(L"Test.Response", plainCopies.handler()), 0u);
    for (int i = 0; i < 3; ++i)
    {
        std::shared_ptr<Message> answer;
        ASSERT_EQ(Ask(*m_client, L"Test.Request", &answer, 5000, L"n" + std::to_wstring(i)),
                  ReplyStatus::Received);
        EXPECT_EQ(answer->getName(), L"Test.Response");
        EXPECT_EQ(answer->getPayload(), L"pong:n" + std::to_wstring(i));
        EXPECT_TRUE(answer->getHeader()->testFlag(MessageHeader::FlagReply));
    }
    // The responder's plain copies reach subscribers of the reply's name, without the reply flag.
    ASSERT_TRUE(plainCopies.waitFor(3));
    for (const auto& m : plainCopies.messages())
    {
        EXPECT_FALSE(m->getHeader()->testFlag(MessageHeader::FlagReply));
        EXPECT_EQ(m->getHeader()->replyToken, 0u);
    }
}

TEST_F(BusRoad, PatternSubscriptionsMatchWholeNames)
{
    Inbox matched;
    Inbox done;
    ASSERT_EQ(m_client->subscribeFilter(L"Test[.]Pattern[.].+", matched.handler()), 0u);
    ASSERT_EQ(m_client->subscribe(L"Test.PatternDone", done.handler()), 0u);
    ASSERT_EQ(m_client->publish(Msg(L"Test.EmitPattern")), 0u);
    ASSERT_TRUE(done.waitFor(1));
    ASSERT_TRUE(matched.waitFor(2));
    std::set<std::wstring> names;
    for (const auto& m : matched.messages())
    {
        names.insert(m->getName());
    }
    // "Test.PatternX" and "XTest.Pattern.D" only match part of the pattern.
    EXPECT_EQ(names, (std::set<std::wstring>{L"Test.Pattern.A", L"Test.Pattern.B.C"}));
}

// Patterns run against every topic of every client: one whose matching can explode (nested or counted
// repetition, back-references, too many repeats, too long) is refused at subscription, and the hub keeps
// serving everybody, even with a topic such a pattern would have choked on.
TEST_F(BusRoad, HostilePatternsAreRefusedAndOthersKeepBeingServed)
{
    auto never = [](std::shared_ptr<Message>) { return 0u; };
    const std::wstring hostile[] = {L"(a+)+b",     L"(a|aa)*c",  L"a*a*a*a*a*a*a*b",     L"(a)\\1",
                                    L"a{1,9999}b", L"(.*a){20}", std::wstring(300, L'a')};
    for (const std::wstring& pattern : hostile)
    {
        EXPECT_NE(m_client->subscribeFilter(pattern, never), 0u) << ovtest::Narrow(pattern);
    }
    Inbox inbox;
    const std::wstring topic(40, L'a');
    ASSERT_EQ(m_client->subscribe(topic, inbox.handler()), 0u);
    ASSERT_EQ(m_client->subscribeFilter(L"a[a]*", inbox.handler()), 0u); // bounded patterns still work
    ASSERT_EQ(m_client->publish(Msg(topic)), 0u);
    EXPECT_TRUE(inbox.waitFor(2, 5000)) << "the hub stopped routing";
}

// Each load, open, close and unload of the bus library gives back every handle it took: both when the
// next load finds the library still mapped (its threads wait a while for the next connection) and when
// it had gone.
TEST_F(BusRoad, BusLibraryCyclesLeaveNoHandles)
{
    // A copy of its own, so the library this fixture keeps loaded does not keep it mapped.
    const std::wstring copy = ovtest::ExeDir() + L"\\Busline-cycles.dll";
    ASSERT_TRUE(::CopyFileW(bustest::StandinPath(L"busline\\Busline.dll").c_str(), copy.c_str(), FALSE));
    auto cycle = [&](bool untilUnloaded)
    {
        HMODULE module = ::LoadLibraryW(copy.c_str());
        ASSERT_NE(module, nullptr);
        auto create = reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(module, "CreateObject"));
        auto* table = create != nullptr ? static_cast<MessageBusFunctions*>(create(2001000)) : nullptr;
        ASSERT_NE(table, nullptr);
        void* handle = nullptr;
        ASSERT_EQ(table->open(&handle), 0u);
        // A delivery, so a worker thread runs (and pins the library) too.
        EXPECT_NE(DeliverOnce(table, handle, L"Test.Cycle"), 0u);
        table->close(handle);
        ::FreeLibrary(module);
        if (untilUnloaded)
        {
            // The library's threads give back their own pins on their way out, two idle seconds on.
            for (int k = 0; k < 5000 && ::GetModuleHandleW(copy.c_str()) != nullptr; ++k)
            {
                ::Sleep(2);
            }
            ASSERT_EQ(::GetModuleHandleW(copy.c_str()), nullptr) << "the library stayed mapped";
        }
    };
    cycle(true);
    DWORD before = ovtest::HandleCount();
    for (int i = 0; i < 100; ++i)
    {
        cycle(false);
    }
    cycle(true);
    DWORD after = ovtest::HandleCount();
    EXPECT_LE(after, before + 5) << before << " handles before 100 cycles, " << after << " after";
    before = after;
    for (int i = 0; i < 8; ++i)
    {
        cycle(true);
    }
    after = ovtest::HandleCount();
    ::DeleteFileW(copy.c_str());
    EXPECT_LE(after, before + 5) << before << " handles before 8 unloads, " << after << " after";
}

namespace
{
// Blocks in use on the C runtime's heap, where the bus library's allocations live.
size_t RuntimeHeapBlocks()
{
    const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
    size_t busy = 0;
    PROCESS_HEAP_ENTRY entry{};
    ::HeapLock(heap);
    while (::HeapWalk(heap, &entry))
    {
        busy += (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 ? 1 : 0;
    }
    ::HeapUnlock(heap);
    return busy;
}
} // namespace

// A connection that is the only one of its process starts a reader thread, which ends two idle seconds
// after it has gone: each of those threads gives back what it allocated, so a process that shows an alert
// now and then does not keep blocks for every one.
TEST_F(BusRoad, ReaderThreadsThatEndKeepNoBlocks)
{
    // A copy of its own, so that no connection of this fixture shares the reader thread.
    const std::wstring copy = ovtest::ExeDir() + L"\\Busline-readers.dll";
    ASSERT_TRUE(::CopyFileW(bustest::StandinPath(L"busline\\Busline.dll").c_str(), copy.c_str(), FALSE));
    HMODULE module = ::LoadLibraryW(copy.c_str());
    ASSERT_NE(module, nullptr);
    auto create = reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(module, "CreateObject"));
    auto* table = create != nullptr ? static_cast<MessageBusFunctions*>(create(2001000)) : nullptr;
    ASSERT_NE(table, nullptr);
    const int threads = ovbench::ThreadCount();
    auto cycle = [&]
    {
        void* handle = nullptr;
        ASSERT_EQ(table->open(&handle), 0u);
        table->close(handle);
        ASSERT_TRUE(ovbench::WaitForThreadsBackTo(threads, 8000)) << "the reader thread did not end";
    };
    cycle();
    const size_t before = RuntimeHeapBlocks();
    constexpr int kCycles = 8;
    for (int i = 0; i < kCycles; ++i)
    {
        cycle();
    }
    const size_t after = RuntimeHeapBlocks();
    ::FreeLibrary(module);
    ::DeleteFileW(copy.c_str());
    EXPECT_LT(after, before + kCycles / 2)
        << before << " blocks before " << kCycles << " cycles, " << after << " after";
}

// More connections than one reader thread serves: each is answered, one that closes leaves the others
// served, and the connections cost reader threads by the group and share worker threads, not one each.
TEST_F(BusRoad, ManyConnectionsShareReaderThreadsAndEachKeepsBeingServed)
{
    constexpr int kConnections = 130; // with the fixture's, three groups of at most 63
    const int before = ovbench::ThreadCount();
    struct Connection
    {
        std::unique_ptr<bustest::BusHost> host;
        std::shared_ptr<MessageBusClient> client;
    };
    std::vector<Connection> connections(kConnections);
    auto askAll = [&](int round)
    {
        for (int i = 0; i < kConnections; ++i)
        {
            if (!connections[i].client)
            {
                continue;
            }
            const std::wstring payload = Tessel::FormatWide(L"r%dc%d", round, i);
            std::shared_ptr<Message> answer;
            ASSERT_EQ(Ask(*connections[i].client, L"Test.Request", &answer, 10000, payload),
                      ReplyStatus::Received)
                << i;
            EXPECT_EQ(answer->getPayload(), L"pong:" + payload) << i;
        }
    };
    for (Connection& c : connections)
    {
        c.host = std::make_unique<bustest::BusHost>();
        ASSERT_TRUE(c.host->ok());
        c.client = c.host->makeClient();
    }
    askAll(0);
    // Every connection's reply ran on a worker, one after the other: they shared a few, rather than each
    // keeping one of its own waiting to end.
    EXPECT_LE(ovbench::ThreadCount(), before + 2 + 4) << before << " threads before";
    // Once the idle workers have gone, two more reader threads serve the 130 new connections.
    EXPECT_TRUE(ovbench::WaitForThreadsBackTo(before + 2, 15000))
        << ovbench::ThreadCount() << " threads, " << before << " before";
    for (int i = 0; i < kConnections; i += 2)
    {
        connections[i].client.reset();
        connections[i].host.reset();
    }
    askAll(1);
    connections.clear();
    // The groups end (two idle seconds) after their last connection.
    EXPECT_TRUE(ovbench::WaitForThreadsBackTo(before, 15000))
        << ovbench::ThreadCount() << " threads, " << before << " before";
}

// A connection per alert comes and goes: the ones opened and closed one after another are read by the
// same reader thread and served by the same worker, and start no thread of their own.
TEST_F(BusRoad, ConnectionsOneAfterAnotherReuseTheLibrarysThreads)
{
    PrivateBusLibrary bus(L"Busline-reuse.dll");
    ASSERT_TRUE(bus.ok());
    std::vector<DWORD> threadsAfterFirst;
    std::set<DWORD> callbackThreads;
    for (int i = 0; i < 10; ++i)
    {
        void* handle = nullptr;
        ASSERT_EQ(bus->open(&handle), 0u);
        const DWORD worker =
            DeliverOnce(bus.table(), handle, Tessel::FormatWide(L"Test.Reuse.%d", i).c_str());
        EXPECT_NE(worker, 0u) << i;
        bus->close(handle);
        callbackThreads.insert(worker);
        const std::vector<DWORD> threads = LibraryThreads(bus.module());
        if (i == 0)
        {
            threadsAfterFirst = threads;
        }
        else
        {
            EXPECT_EQ(threads, threadsAfterFirst) << "after connection " << i;
        }
    }
    EXPECT_EQ(threadsAfterFirst.size(), 2u) << "one reader and one worker wait for the next connection";
    EXPECT_EQ(callbackThreads.size(), 1u);
}

// Close waits for the callbacks of its connection that run, drops what is still queued for it, and after
// it returns none of them runs or starts; meanwhile the other connections' deliveries go on.
TEST_F(BusRoad, ClosingAConnectionEndsItsCallbacksWhileAnotherIsServed)
{
    PrivateBusLibrary bus(L"Busline-close.dll");
    ASSERT_TRUE(bus.ok());
    void* closing = nullptr;
    void* other = nullptr;
    ASSERT_EQ(bus->open(&closing), 0u);
    ASSERT_EQ(bus->open(&other), 0u);
    const Tessel::unique_handle gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Tessel::unique_handle entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Tessel::unique_handle otherArrived(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::atomic<bool> closeReturned{false};
    std::atomic<int> runs{0}, late{0};
    RawHandler blocking{[&]
                        {
                            late += closeReturned ? 1 : 0;
                            ++runs;
                            ::SetEvent(entered.get());
                            ::WaitForSingleObject(gate.get(), 10000);
                        }};
    RawHandler served{[&] { ::SetEvent(otherArrived.get()); }};
    ASSERT_NE(bus->subscribe(closing, &blocking, &RawHandler::Callback, L"Test.Closing"), 0u);
    ASSERT_NE(bus->subscribe(other, &served, &RawHandler::Callback, L"Test.Other"), 0u);
    ASSERT_EQ(bus->publish(other, nullptr, L"Test.Closing", L"Test", L""), 0u);
    ASSERT_EQ(::WaitForSingleObject(entered.get(), 10000), WAIT_OBJECT_0);
    // More deliveries for the closing connection are on their way while it closes.
    for (int i = 0; i < 30; ++i)
    {
        ASSERT_EQ(bus->publish(other, nullptr, L"Test.Closing", L"Test", L""), 0u);
    }
    std::thread closer(
        [&]
        {
            bus->close(closing);
            closeReturned = true;
        });
    ASSERT_EQ(bus->publish(other, nullptr, L"Test.Other", L"Test", L""), 0u);
    EXPECT_EQ(::WaitForSingleObject(otherArrived.get(), 10000), WAIT_OBJECT_0)
        << "held up by another connection";
    EXPECT_FALSE(closeReturned) << "close returned while a callback of its connection ran";
    ::SetEvent(gate.get());
    closer.join();
    // A delivery of the other connection after the close has gone through the same pool.
    ASSERT_EQ(bus->publish(other, nullptr, L"Test.Other", L"Test", L""), 0u);
    EXPECT_EQ(::WaitForSingleObject(otherArrived.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(late, 0) << "callbacks started after close returned";
    EXPECT_GE(runs, 1);
    bus->close(other);
}

// A callback may close its own connection: close returns there at once (it does not wait for the callback
// it is called from), no later callback of that connection runs, and the library goes on serving others.
TEST_F(BusRoad, ACallbackClosesItsOwnConnection)
{
    PrivateBusLibrary bus(L"Busline-selfclose.dll");
    ASSERT_TRUE(bus.ok());
    void* handle = nullptr;
    ASSERT_EQ(bus->open(&handle), 0u);
    const Tessel::unique_handle closed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Tessel::unique_handle published(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> closeReturned{false};
    std::atomic<int> runs{0}, late{0};
    RawHandler closer{[&]
                      {
                          late += closeReturned ? 1 : 0;
                          if (++runs == 1)
                          {
                              // The handle is not used by the test once it may be closed.
                              ::WaitForSingleObject(published.get(), 10000);
                              bus->close(handle);
                              closeReturned = true;
                              ::SetEvent(closed.get());
                          }
                      }};
    ASSERT_NE(bus->subscribe(handle, &closer, &RawHandler::Callback, L"Test.SelfClose"), 0u);
    for (int i = 0; i < 20; ++i)
    {
        EXPECT_EQ(bus->publish(handle, nullptr, L"Test.SelfClose", L"Test", L""), 0u);
    }
    ::SetEvent(published.get());
    ASSERT_EQ(::WaitForSingleObject(closed.get(), 10000), WAIT_OBJECT_0)
        << "close from inside its callback hung";

    void* next = nullptr;
    ASSERT_EQ(bus->open(&next), 0u);
    EXPECT_NE(DeliverOnce(bus.table(), next, L"Test.AfterSelfClose"), 0u);
    bus->close(next);
    EXPECT_EQ(late, 0) << "callbacks started after close returned";
}

// Two callbacks, each of its own connection, close each other's connection while both run: both closes
// return, at least the first reporting the callback it left running, no callback of a closed connection
// starts afterwards, and the library goes on serving.
TEST_F(BusRoad, CallbacksClosingEachOthersConnectionsBothFinish)
{
    PrivateBusLibrary bus(L"Busline-mutualclose.dll");
    ASSERT_TRUE(bus.ok());
    void* handles[2] = {nullptr, nullptr};
    ASSERT_EQ(bus->open(&handles[0]), 0u);
    ASSERT_EQ(bus->open(&handles[1]), 0u);
    const Tessel::unique_handle published(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> inside[2] = {{false}, {false}};
    std::atomic<bool> closed[2] = {{false}, {false}};
    std::atomic<int> runs[2] = {{0}, {0}};
    std::atomic<uint32_t> results[2] = {{0xFFFFFFFFu}, {0xFFFFFFFFu}};
    std::atomic<int> late{0}, finished{0};
    auto closing = [&](int slot)
    {
        return [&, slot]
        {
            late += closed[slot] ? 1 : 0;
            if (runs[slot]++ != 0)
            {
                return;
            }
            inside[slot] = true;
            // The test uses neither handle once they may be closed.
            ::WaitForSingleObject(published.get(), 10000);
            const ULONGLONG until = ::GetTickCount64() + 10000;
            while (!(inside[0] && inside[1]) && ::GetTickCount64() < until)
            {
                ::Sleep(1);
            }
            results[slot] = bus->close(handles[1 - slot]);
            closed[1 - slot] = true;
            ++finished;
        };
    };
    RawHandler one{closing(0)};
    RawHandler two{closing(1)};
    ASSERT_NE(bus->subscribe(handles[0], &one, &RawHandler::Callback, L"Test.MutualOne"), 0u);
    ASSERT_NE(bus->subscribe(handles[1], &two, &RawHandler::Callback, L"Test.MutualTwo"), 0u);
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_EQ(bus->publish(handles[0], nullptr, L"Test.MutualOne", L"Test", L""), 0u);
        ASSERT_EQ(bus->publish(handles[0], nullptr, L"Test.MutualTwo", L"Test", L""), 0u);
    }
    ::SetEvent(published.get());
    const ULONGLONG until = ::GetTickCount64() + 60000;
    while (finished < 2 && ::GetTickCount64() < until)
    {
        ::Sleep(10);
    }
    ASSERT_EQ(2, finished.load()) << "the two closes deadlocked";
    // Each close either saw the other callback return or gave up on it. Which, depends on how far apart
    // the two closes started: when they start within a moment of each other both waits run out before
    // the first one's give-up lets the other callback return. The first close to return cannot have seen
    // its callback end (that callback is itself waiting in the other close), so at least one gives up.
    for (const auto& result : results)
    {
        EXPECT_TRUE(result == 0u || result == 0x8000000Du) << std::hex << result.load();
    }
    EXPECT_GE((results[0] == 0x8000000Du ? 1 : 0) + (results[1] == 0x8000000Du ? 1 : 0), 1);
    void* next = nullptr;
    ASSERT_EQ(bus->open(&next), 0u);
    EXPECT_NE(DeliverOnce(bus.table(), next, L"Test.AfterMutualClose"), 0u);
    bus->close(next);
    EXPECT_EQ(late, 0) << "callbacks started after close returned";
}

TEST_F(BusRoad, AlertServiceAnswersAndForwardsToTheViewer)
{
    std::shared_ptr<Message> id1, id2;
    ASSERT_EQ(Ask(*m_client, L"Alarmdesk.Alert.GetId", &id1), ReplyStatus::Received);
    ASSERT_EQ(Ask(*m_client, L"Alarmdesk.Alert.GetId", &id2), ReplyStatus::Received);
    const unsigned long first = std::wcstoul(id1->getPayload().c_str(), nullptr, 10);
    EXPECT_GT(first, 0u);
    EXPECT_EQ(std::wcstoul(id2->getPayload().c_str(), nullptr, 10), first + 1);

    Inbox viewer;
    Inbox shown;
    ASSERT_EQ(m_client->subscribe(L"Test.ViewerSaw", viewer.handler()), 0u);
    ASSERT_EQ(m_client->subscribeFilter(L"Alarmdesk[.]Alert[.]T[.]Shown[.].+", shown.handler()), 0u);
    std::shared_ptr<Message> answer;
    const std::wstring instance = id1->getPayload();
    ASSERT_EQ(Ask(*m_client, L"Alarmdesk.Alert.Show.T_1." + instance, &answer, 5000, L"{\"id\":\"T_1\"}"),
              ReplyStatus::Received);
    EXPECT_EQ(answer->getName(), L"Alarmdesk.Alert.T_1.Queued." + instance);
    // Forwarded to the viewer's show topic (the peer plays the viewer here), which answers Shown.
    ASSERT_TRUE(viewer.waitFor(1));
    EXPECT_EQ(viewer.messages()[0]->getPayload(),
              L"Alarmdesk.Viewer.Legacy.Show." + instance + L"|{\"id\":\"T_1\"}");
    ASSERT_TRUE(shown.waitFor(1));
    EXPECT_EQ(shown.messages()[0]->getName(), L"Alarmdesk.Alert.T.Shown." + instance);

    ASSERT_EQ(Ask(*m_client, L"Alarmdesk.Alert.Delete." + instance, &answer), ReplyStatus::Received);
    EXPECT_EQ(answer->getName(), L"Alarmdesk.Alert..Deleted." + instance);

    ASSERT_EQ(Ask(*m_client, L"Busline.Hub.Control.ShowReply.Suppressed"), ReplyStatus::Received);
    ASSERT_EQ(Ask(*m_client, L"Alarmdesk.Alert.Show.T_2.9", &answer), ReplyStatus::Received);
    EXPECT_EQ(answer->getName(), L"Alarmdesk.Alert.T_2.Suppressed.9");
    ASSERT_EQ(Ask(*m_client, L"Busline.Hub.Control.ShowReply.Queued"), ReplyStatus::Received);
    EXPECT_EQ(viewer.messages().size(), 1u); // a suppressed alert is not forwarded
}

TEST_F(BusRoad, RequestsTimeOutWhenNobodyAnswers)
{
    // A subscriber that never answers: the bus reports the time-out.
    const int64_t start = internal::UnbiasedMilliseconds();
    EXPECT_EQ(Ask(*m_client, L"Test.Silent", nullptr, 300), ReplyStatus::TimedOut);
    const int64_t waited = internal::UnbiasedMilliseconds() - start;
    EXPECT_GE(waited, 280);
    EXPECT_LT(waited, 1300); // the bus answered before the client's own deadline
    // No subscriber at all: refused at once.
    EXPECT_EQ(Ask(*m_client, L"Test.NobodyListens", nullptr, 60000), ReplyStatus::Failed);
    // The alert service scripted to stay silent.
    ASSERT_EQ(Ask(*m_client, L"Busline.Hub.Control.ShowReply.None"), ReplyStatus::Received);
    EXPECT_EQ(Ask(*m_client, L"Alarmdesk.Alert.Show.T.1", nullptr, 200), ReplyStatus::TimedOut);
    ASSERT_EQ(Ask(*m_client, L"Busline.Hub.Control.ShowReply.Queued"), ReplyStatus::Received);
}

TEST_F(BusRoad, UnsubscribeWhileMessagesFlow)
{
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    std::atomic<int> count{0};
    ASSERT_EQ(m_client->subscribe(L"Test.Flow",
                                  [&](std::shared_ptr<Message>)
                                  {
                                      if (returned)
                                      {
                                          ++late;
                                      }
                                      ++count;
                                      return 0u;
                                  }),
              0u);
    ASSERT_EQ(Ask(*m_client, L"Test.StartFlow"), ReplyStatus::Received);
    for (int i = 0; i < 500 && count < 20; ++i)
    {
        ::Sleep(10);
    }
    ASSERT_GE(count, 20);
    EXPECT_EQ(m_client->unsubscribe(L"Test.Flow"), 0u);
    returned = true;
    ::Sleep(200); // messages keep coming from the peer meanwhile
    EXPECT_EQ(Ask(*m_client, L"Test.StopFlow"), ReplyStatus::Received);
    EXPECT_EQ(late, 0);
}

// Handlers that hang far longer than the removal bound, over the real bus library (which waits for its own
// deliveries when a subscription goes): removing a subscription beside one, and ending a client with three,
// each take one bound, not one in the client and one more in the library per subscription.
TEST_F(BusRoad, RemovalsBesideHungHandlersTakeOneBoundEach)
{
    const ULONGLONG bound = MessageBusClient::kHandlerWaitMs;
    const Tessel::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> entered{0};
    const auto hang = [&](std::shared_ptr<Message>)
    {
        ++entered;
        ::WaitForSingleObject(release.get(), 120000);
        return 0u;
    };
    const auto waitEntered = [&](int count)
    {
        for (int i = 0; i < 1000 && entered < count; ++i)
        {
            ::Sleep(10);
        }
        return entered >= count;
    };
    ASSERT_EQ(m_client->subscribe(L"Test.Hung.One", hang), 0u);
    ASSERT_EQ(m_client->publish(Msg(L"Test.Hung.One")), 0u);
    ASSERT_TRUE(waitEntered(1));
    ULONGLONG started = ::GetTickCount64();
    EXPECT_EQ(m_client->unsubscribe(L"Test.Hung.One"), 0u);
    const ULONGLONG removal = ::GetTickCount64() - started;

    std::shared_ptr<MessageBusClient> ending = m_host->makeClient();
    for (const wchar_t* name : {L"Test.Hung.A", L"Test.Hung.B", L"Test.Hung.C"})
    {
        ASSERT_EQ(ending->subscribe(name, hang), 0u);
        ASSERT_EQ(ending->publish(Msg(name)), 0u);
    }
    ASSERT_TRUE(waitEntered(4));
    started = ::GetTickCount64();
    ending.reset();
    const ULONGLONG end = ::GetTickCount64() - started;
    ::SetEvent(release.get());
    std::printf("[          ] removal beside a hung handler %llu ms, end of a client with 3 %llu ms (bound "
                "%llu ms)\n",
                removal, end, bound);
    EXPECT_LT(removal, bound * 3 / 2) << "the removal waited once per layer";
    EXPECT_LT(end, bound * 3 / 2) << "the end waited once per subscription";
    EXPECT_GE(removal + 100, bound) << "the removal did not wait for the handler at all";
}

TEST_F(BusRoad, ADeadClientProcessIsNoticedAndHangsNothing)
{
    bustest::PeerProcess doomed(L"responder");
    ASSERT_TRUE(doomed.waitReady());
    // Two responders now; the doomed one dies while requests are in flight to both.
    doomed.kill();
    for (int i = 0; i < 3; ++i)
    {
        std::shared_ptr<Message> answer;
        EXPECT_EQ(Ask(*m_client, L"Test.Request", &answer, 3000, L"after"), ReplyStatus::Received);
    }
    EXPECT_EQ(Ask(*m_client, L"Alarmdesk.Alert.GetId"), ReplyStatus::Received);
}

TEST(BusRoadHub, ADeadHubFailsPendingRequestsAtOnce)
{
    bustest::HubProcess hub;
    bustest::BusHost host;
    ASSERT_TRUE(host.ok());
    auto client = host.makeClient();
    bustest::PeerProcess peer(L"responder"); // answers nothing on Test.Silent
    ASSERT_TRUE(peer.waitReady());
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(client->request(Msg(L"Test.Silent"), reply, 60000), 0u);
    hub.kill();
    const int64_t start = internal::UnbiasedMilliseconds();
    EXPECT_EQ(reply->wait(), ReplyStatus::Failed);
    EXPECT_LT(internal::UnbiasedMilliseconds() - start, 5000);
    EXPECT_NE(client->publish(Msg(L"Test.Ping")), 0u);
    EXPECT_NE(client->subscribe(L"Test.Any", [](std::shared_ptr<Message>) { return 0u; }), 0u);
}

// The hub's connections share their threads: a dozen clients are served by one thread, not one or two
// each, and clients that connect one after another while it serves are read without a thread start.
TEST(BusRoadHub, ConnectionsShareTheirThreadsAndConnectingStartsNone)
{
    bustest::HubProcess hub;
    ASSERT_TRUE(hub.running());
    const DWORD hubId = hub.processId();
    busline::FrameWriter echo(busline::Echo);
    echo.u32(1);
    echo.u32(0x5a5a5a5a);
    const std::vector<uint8_t> frame = echo.finish();
    auto answered = [&](ovbench::PipeClient& client)
    {
        std::vector<uint8_t> reply(frame.size());
        return client.roundTrip(frame.data(), frame.size(), reply.data(), reply.size());
    };
    // Waits until the hub has at most `threads` threads; false when it keeps more.
    auto settlesTo = [&](int threads)
    {
        for (int k = 0; k < 1000 && ovbench::ThreadCount(hubId) > threads; ++k)
        {
            ::Sleep(10);
        }
        return ovbench::ThreadCount(hubId) <= threads;
    };
    const int before = ovbench::ThreadCount(hubId);
    {
        std::vector<ovbench::PipeClient> many(12);
        for (ovbench::PipeClient& client : many)
        {
            ASSERT_TRUE(client.connect(hub.pipe(), 10000));
            ASSERT_TRUE(answered(client));
        }
        EXPECT_LE(ovbench::ThreadCount(hubId), before + 1) << "threads of their own for the connections";
    }
    EXPECT_TRUE(settlesTo(before + 1))
        << ovbench::ThreadCount(hubId) << " hub threads, " << before << " before the connections";
    const int settled = ovbench::ThreadCount(hubId);

    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const ULONGLONG sequenceStart = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    for (int i = 0; i < 20; ++i)
    {
        {
            ovbench::PipeClient client;
            ASSERT_TRUE(client.connect(hub.pipe(), 10000)) << i;
            ASSERT_TRUE(answered(client)) << i;
        }
        ASSERT_TRUE(settlesTo(settled)) << "the connection's threads did not come back, " << i;
    }
    EXPECT_LT(NewestThreadStart(hubId), sequenceStart) << "the hub started a thread for a connection";
}

// One frame is one pipe message: a message whose bytes disagree with the length its frame declares, or a
// length out of bounds, drops that connection; other connections are served on.
TEST(BusRoadHub, FramesThatLieAboutTheirLengthDropTheirConnection)
{
    bustest::HubProcess hub;
    busline::FrameWriter echo(busline::Echo);
    echo.u32(1);
    echo.u32(0x5a5a5a5a);
    const std::vector<uint8_t> good = echo.finish();
    const struct
    {
        const char* what;
        uint32_t declared;
        size_t sent;
    } cases[] = {
        {"message longer than its frame", static_cast<uint32_t>(good.size()), good.size() + 4},
        {"length shorter than the frame header", 4, good.size()},
        {"length over the limit", busline::kMaxFrame + 1, good.size()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad(good);
        bad.resize(c.sent, 0xEE);
        std::memcpy(bad.data(), &c.declared, 4);
        ovbench::PipeClient liar;
        ASSERT_TRUE(liar.connect(hub.pipe(), 10000));
        ASSERT_TRUE(liar.write(bad.data(), bad.size()));
        uint8_t answer[64];
        EXPECT_FALSE(liar.read(answer, sizeof(answer))); // dropped, not answered

        ovbench::PipeClient honest;
        ASSERT_TRUE(honest.connect(hub.pipe(), 10000));
        std::vector<uint8_t> reply(good.size());
        ASSERT_TRUE(honest.roundTrip(good.data(), good.size(), reply.data(), reply.size()));
        EXPECT_EQ(0, std::memcmp(reply.data() + 8, good.data() + 8, good.size() - 8));
    }
}
