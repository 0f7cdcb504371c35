// The bus client over a scriptable shim: publication of replies, requests and their deadlines, replies
// that race the request's return, subscriptions, session filtering and the lock rules.
#include "FakeShim.h"
#include "LogRecorder.h"
#include "core/UniqueHandle.h"

#include "message/MessageBusClient.h"
#include "performance/PerfTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Kestro;
using bustest::FakeShim;

namespace
{
class SessionProcess : public ProcessAPI
{
public:
    explicit SessionProcess(DWORD session, bool ok = true) : m_session(session), m_ok(ok) {}
    BOOL ProcessIdToSessionId(DWORD, DWORD* session) override
    {
        *session = m_session;
        return m_ok;
    }

private:
    DWORD m_session;
    bool m_ok;
};

struct ClientFixture : ::testing::Test
{
    std::shared_ptr<FakeShim> shim = std::make_shared<FakeShim>();
    std::shared_ptr<MessageBusClient> client = std::make_shared<MessageBusClient>(shim, nullptr);
};

std::shared_ptr<Message> Msg(const wchar_t* name, const wchar_t* payload = L"")
{
    return Message::create(name, L"Test", payload);
}
} // namespace

TEST_F(ClientFixture, PublishingAReplySendsItThenItsPlainCopy)
{
    auto reply = Msg(L"Answer");
    reply->getHeader()->setFlag(MessageHeader::FlagReply);
    reply->getHeader()->replyToken = 42;
    EXPECT_EQ(client->publish(reply), 0u);
    ASSERT_EQ(shim->published.size(), 2u);
    EXPECT_EQ(shim->published[0].flags, 0x11u);
    EXPECT_EQ(shim->published[0].replyToken, 42u);
    EXPECT_EQ(shim->published[1].flags, 0x10u);
    EXPECT_EQ(shim->published[1].replyToken, 0u);

    for (unsigned marker : {MessageHeader::FlagReplyOnce, MessageHeader::FlagPlainCopy})
    {
        shim->published.clear();
        auto once = Msg(L"Once");
        once->getHeader()->setFlag(MessageHeader::FlagReply);
        once->getHeader()->setFlag(marker);
        EXPECT_EQ(client->publishEx(once), 0u);
        EXPECT_EQ(shim->published.size(), 1u);
        EXPECT_TRUE(shim->alternates.back());
    }
}

TEST_F(ClientFixture, PublishFailuresAndEmptyMessages)
{
    EXPECT_EQ(client->publish(nullptr), MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(shim->published.empty());

    shim->publishResults = {0x80000006};
    auto reply = Msg(L"Answer");
    reply->getHeader()->setFlag(MessageHeader::FlagReply);
    EXPECT_EQ(client->publish(reply), 0x80000006u);
    EXPECT_EQ(shim->published.size(), 1u); // no copy after a failed first publication

    shim->published.clear();
    shim->publishResults = {0, 0x80000006};
    auto second = Msg(L"Answer");
    second->getHeader()->setFlag(MessageHeader::FlagReply);
    EXPECT_EQ(client->publish(second), 0u); // a failed copy is only logged
    EXPECT_EQ(shim->published.size(), 2u);
}

TEST_F(ClientFixture, RequestIndexesAndRefusedRequests)
{
    std::shared_ptr<Reply> reply;
    EXPECT_EQ(client->request(Msg(L"A"), reply, 1000), 0u);
    EXPECT_EQ(client->request(Msg(L"B"), reply, 1000), 0u);
    EXPECT_EQ(shim->requests, (std::vector<uint64_t>{0, 1}));

    shim->requestResult = 0x80000002;
    std::shared_ptr<Reply> untouched;
    EXPECT_EQ(client->requestEx(Msg(L"C"), untouched, 1000), 0x80000002u);
    EXPECT_FALSE(untouched);
    EXPECT_TRUE(shim->alternates.back());
    // The refused request left no pending entry.
    EXPECT_EQ(shim->answer(2, Msg(L"late"), 0), MODULE_STATUS_NOT_FOUND);
}

TEST_F(ClientFixture, ReplyStatusesReachTheCaller)
{
    const struct
    {
        bool withMessage;
        uint32_t status;
        ReplyStatus expected;
    } cases[] = {
        {true, 0, ReplyStatus::Received},
        {false, 0, ReplyStatus::Failed},
        {false, MODULE_STATUS_TIMEOUT, ReplyStatus::TimedOut},
        {false, MODULE_STATUS_UNSUCCESSFUL, ReplyStatus::Failed},
        {false, MODULE_STATUS_NO_SUBSCRIBERS, ReplyStatus::Failed},
    };
    uint64_t index = 0;
    for (const auto& c : cases)
    {
        std::shared_ptr<Reply> reply;
        ASSERT_EQ(client->request(Msg(L"Q"), reply, 5000), 0u);
        auto answer = c.withMessage ? Msg(L"R", L"payload") : nullptr;
        EXPECT_EQ(shim->answer(index, answer, c.status), 0u);
        EXPECT_EQ(reply->getStatus(), ReplyStatus::Pending);
        EXPECT_EQ(reply->wait(), c.expected) << "status " << std::hex << c.status;
        EXPECT_EQ(reply->wait(), c.expected);
        if (c.expected == ReplyStatus::Received)
        {
            ASSERT_TRUE(reply->getMessage());
            EXPECT_EQ(reply->getMessage()->getPayload(), L"payload");
        }
        else
        {
            EXPECT_FALSE(reply->getMessage());
        }
        // Answered once only.
        EXPECT_EQ(shim->answer(index, answer, 0), MODULE_STATUS_NOT_FOUND);
        ++index;
    }
}

TEST_F(ClientFixture, UnansweredRequestTimesOutAtItsDeadline)
{
    std::shared_ptr<Reply> reply;
    const int64_t start = internal::UnbiasedMilliseconds();
    ASSERT_EQ(client->request(Msg(L"Q"), reply, 300), 0u);
    EXPECT_EQ(reply->waitFor(50), ReplyStatus::Pending);
    EXPECT_EQ(reply->wait(), ReplyStatus::TimedOut);
    const int64_t waited = internal::UnbiasedMilliseconds() - start;
    EXPECT_GE(waited, 1300); // time-out plus one second
    EXPECT_LT(waited, 4000);
    // A late answer completes nothing the caller sees.
    EXPECT_EQ(shim->answer(0, Msg(L"late"), 0), 0u);
    EXPECT_EQ(reply->getStatus(), ReplyStatus::TimedOut);
    EXPECT_FALSE(reply->getMessage());
}

TEST_F(ClientFixture, ReplyThatArrivesBeforeTheRequestReturnsIsNotLost)
{
    // The bus library answers on another thread and waits for that answer before it returns.
    shim->onRequest = [this](const std::shared_ptr<Message>&, uint64_t index, ReplyFunction*)
    { std::thread([this, index] { shim->answer(index, Msg(L"Early", L"fast"), 0); }).join(); };
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(client->request(Msg(L"Q"), reply, 100), 0u);
    EXPECT_EQ(reply->waitFor(0), ReplyStatus::Received);
    EXPECT_EQ(reply->getMessage()->getPayload(), L"fast");

    std::promise<std::shared_ptr<Reply>> got;
    ASSERT_EQ(client->requestWithCallback(
                  Msg(L"Q"), [&](std::shared_ptr<Reply> r) { got.set_value(r); }, 100),
              0u);
    auto future = got.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto r = future.get();
    EXPECT_EQ(r->getStatus(), ReplyStatus::Received);
    EXPECT_EQ(r->getMessage()->getName(), L"Early");
}

TEST_F(ClientFixture, CallbackFormReportsFailuresOnce)
{
    std::atomic<int> calls{0};
    ReplyStatus seen = ReplyStatus::Pending;
    ASSERT_EQ(client->requestWithCallbackEx(
                  Msg(L"Q"),
                  [&](std::shared_ptr<Reply> r)
                  {
                      seen = r->getStatus();
                      ++calls;
                  },
                  100),
              0u);
    EXPECT_EQ(calls, 0);
    shim->answer(0, nullptr, MODULE_STATUS_TIMEOUT);
    shim->answer(0, nullptr, MODULE_STATUS_TIMEOUT);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, ReplyStatus::TimedOut);
    // A callback that throws does not reach the bus library.
    ASSERT_EQ(client->requestWithCallback(
                  Msg(L"Q"), [](std::shared_ptr<Reply>) { throw std::runtime_error("boom"); }, 100),
              0u);
    EXPECT_EQ(shim->answer(1, Msg(L"R"), 0), 0u);
}

// Faults the client cannot pass on (the caller's reply callback throwing on a bus thread, a failing
// unsubscribe, a failing clean-up in the destructor) are kept from the bus library and the caller, and
// each is logged at level 4.
TEST(MessageBusClient, FaultsItMustNotPassOnAreLogged)
{
    ovtest::LogRecorder log;
    auto shim = std::make_shared<FakeShim>();
    auto client = std::make_unique<MessageBusClient>(shim, nullptr);
    ASSERT_EQ(client->requestWithCallback(
                  Msg(L"Q"), [](std::shared_ptr<Reply>) { throw std::runtime_error("boom"); }, 100),
              0u);
    EXPECT_EQ(shim->answer(0, Msg(L"R"), 0), 0u);
    EXPECT_EQ(1u, log.Count(4, L"reply callback of request"));

    ASSERT_EQ(client->subscribe(L"Topic", [](std::shared_ptr<Message>) { return 0u; }), 0u);
    shim->throwOnUnsubscribe = true;
    EXPECT_EQ(client->unsubscribe(L"Topic"), 0u);
    EXPECT_EQ(1u, log.Count(4, L"Unsubscribing Topic"));

    shim->throwOnCancel = true;
    EXPECT_NO_THROW(client.reset());
    EXPECT_EQ(1u, log.Count(4, L"Releasing the message bus client"));
}

TEST(MessageBusClient, DestroyingTheClientFailsAWaitingRequest)
{
    auto shim = std::make_shared<FakeShim>();
    auto client = std::make_unique<MessageBusClient>(shim, nullptr);
    std::shared_ptr<Reply> reply;
    ASSERT_EQ(client->request(Message::create(L"Q", L"", L""), reply, 60000), 0u);
    auto waiter = std::async(std::launch::async, [&] { return reply->wait(); });
    ::Sleep(50);
    client.reset();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), ReplyStatus::Failed);
    EXPECT_EQ(shim->cancels, 1);
}

TEST_F(ClientFixture, SubscriptionsUnderOneAliasAreRemovedTogether)
{
    std::atomic<int> count{0};
    auto handler = [&](std::shared_ptr<Message>)
    {
        ++count;
        return 5u;
    };
    EXPECT_EQ(client->subscribe(L"A.One", L"alias", handler), 0u);
    EXPECT_EQ(client->subscribeFilter(L"B[.].+", L"alias", handler), 0u);
    EXPECT_EQ(client->subscribe(L"C", handler), 0u); // alias = name
    ASSERT_EQ(shim->handlers.size(), 3u);
    uint32_t result = 0;
    EXPECT_TRUE(shim->deliver(101, Msg(L"A.One"), &result));
    EXPECT_EQ(result, 5u);
    EXPECT_EQ(client->unsubscribe(L"alias"), 0u);
    EXPECT_EQ(shim->unsubscribed, (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(client->unsubscribe(L"alias"), 0u); // unknown now: logged, still 0
    EXPECT_EQ(client->unsubscribe(L"never"), 0u);
    EXPECT_EQ(client->unsubscribe(L"C"), 0u);
    EXPECT_EQ(shim->unsubscribed.size(), 3u);
    EXPECT_EQ(count, 1);
}

TEST_F(ClientFixture, RefusedAndMalformedSubscriptions)
{
    EXPECT_EQ(client->subscribeFilter(L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+",
                                      [](std::shared_ptr<Message>) { return 0u; }),
              0u);
    const size_t before = shim->subscribedNames.size();
    EXPECT_EQ(client->subscribeFilter(L"Broken(", [](std::shared_ptr<Message>) { return 0u; }),
              MODULE_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(shim->subscribedNames.size(), before); // the bus library was not asked
    shim->refuseSubscriptions = true;
    EXPECT_EQ(client->subscribe(L"X", [](std::shared_ptr<Message>) { return 0u; }),
              MODULE_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(client->subscribeFilter(L"Y.*", [](std::shared_ptr<Message>) { return 0u; }),
              MODULE_STATUS_UNSUCCESSFUL);
    // Nothing was stored under the refused aliases.
    shim->unsubscribed.clear();
    client->unsubscribe(L"X");
    client->unsubscribe(L"Y.*");
    EXPECT_TRUE(shim->unsubscribed.empty());
}

TEST(MessageBusClient, SessionFilterDropsAnotherSessionsMessages)
{
    const struct
    {
        DWORD clientSession;
        uint32_t messageSession;
        bool delivered;
    } cases[] = {
        {3, 5, false},
        {3, 3, true},
        {3, 0, true},
        {0, 5, true},
    };
    for (const auto& c : cases)
    {
        auto shim = std::make_shared<FakeShim>();
        MessageBusClient client(shim, std::make_shared<SessionProcess>(c.clientSession));
        EXPECT_EQ(client.sessionId(), c.clientSession);
        int plain = 0, filtered = 0;
        ASSERT_EQ(client.subscribeSession(L"S",
                                          [&](std::shared_ptr<Message>)
                                          {
                                              ++plain;
                                              return 0u;
                                          }),
                  0u);
        ASSERT_EQ(client.subscribeFilterSession(L"S.*",
                                                [&](std::shared_ptr<Message>)
                                                {
                                                    ++filtered;
                                                    return 0u;
                                                }),
                  0u);
        auto m = Message::create(L"S", L"", L"");
        m->getHeader()->session.sessionId = c.messageSession;
        shim->deliver(101, m);
        shim->deliver(102, m);
        EXPECT_EQ(plain, c.delivered ? 1 : 0) << c.clientSession << "/" << c.messageSession;
        EXPECT_EQ(filtered, c.delivered ? 1 : 0);
    }
    // A failed session lookup leaves session 0, which delivers everything.
    MessageBusClient failed(std::make_shared<FakeShim>(), std::make_shared<SessionProcess>(7, false));
    EXPECT_EQ(failed.sessionId(), 0u);
}

TEST_F(ClientFixture, NoClientLockIsHeldWhileTheBusLibraryRuns)
{
    // A bus library that, while registering a subscription, waits for another thread that uses the same
    // client (as a delivery thread would): with a client lock held across the call this deadlocks.
    ASSERT_EQ(client->subscribe(L"Existing", [](std::shared_ptr<Message>) { return 0u; }), 0u);
    std::atomic<bool> otherDone{false};
    shim->onSubscribe = [&](const std::wstring& name)
    {
        if (name != L"New")
        {
            return;
        }
        auto other = std::async(std::launch::async,
                                [&]
                                {
                                    std::shared_ptr<Reply> reply;
                                    client->request(Msg(L"Q"), reply, 100);
                                    client->unsubscribe(L"Existing");
                                    client->subscribe(L"Other", [](std::shared_ptr<Message>) { return 0u; });
                                    otherDone = true;
                                });
        other.wait_for(std::chrono::seconds(10));
    };
    ASSERT_EQ(client->subscribe(L"New", [](std::shared_ptr<Message>) { return 0u; }), 0u);
    EXPECT_TRUE(otherDone);
    // A handler may call the client, and may remove its own subscription.
    shim->onSubscribe = nullptr;
    std::atomic<int> runs{0};
    ASSERT_EQ(client->subscribe(L"Self",
                                [&](std::shared_ptr<Message>)
                                {
                                    ++runs;
                                    client->publish(Msg(L"FromHandler"));
                                    return client->unsubscribe(L"Self");
                                }),
              0u);
    const uint32_t selfId = shim->nextId;
    EXPECT_TRUE(shim->deliver(selfId, Msg(L"Self")));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(shim->deliver(selfId, Msg(L"Self")));
}

TEST_F(ClientFixture, HandlerNeverRunsAfterUnsubscribeReturned)
{
    // Deliveries keep coming on another thread until the library is told to stop.
    std::atomic<bool> returned{false};
    std::atomic<int> lateRuns{0};
    std::atomic<int> runs{0};
    ASSERT_EQ(client->subscribe(L"Flow",
                                [&](std::shared_ptr<Message>)
                                {
                                    if (returned)
                                    {
                                        ++lateRuns;
                                    }
                                    ++runs;
                                    ::Sleep(2);
                                    return 0u;
                                }),
              0u);
    const uint32_t id = shim->nextId;
    Kestro::MessageHandler* handler = shim->handlers[id];
    std::atomic<bool> stop{false};
    // The library holds its lock around each delivery, so removal waits for a running one.
    std::thread delivering(
        [&]
        {
            while (!stop)
            {
                std::lock_guard<std::mutex> lock(shim->mutex);
                if (shim->handlers.count(id) == 0)
                {
                    break;
                }
                (*handler)(Msg(L"Flow"));
            }
        });
    while (runs < 5)
    {
        ::Sleep(1);
    }
    EXPECT_EQ(client->unsubscribe(L"Flow"), 0u);
    returned = true;
    stop = true;
    delivering.join();
    EXPECT_EQ(lateRuns, 0);
}

namespace
{
// Waits until `done` holds or `ms` pass; true when it holds.
template <typename Done> bool WaitUntil(Done done, ULONGLONG ms)
{
    const ULONGLONG until = ::GetTickCount64() + ms;
    while (!done())
    {
        if (::GetTickCount64() >= until)
        {
            return false;
        }
        ::Sleep(5);
    }
    return true;
}
} // namespace

// Two handlers, each on its own delivery thread, remove each other's subscriptions while both run: both
// removals return (the first to give up reporting the run it could not wait out), and neither handler
// runs again.
TEST(MessageBusClient, HandlersRemovingEachOthersSubscriptionsBothFinish)
{
    ovtest::LogRecorder log;
    auto shim = std::make_shared<FakeShim>();
    auto client = std::make_shared<MessageBusClient>(shim, nullptr);
    std::atomic<int> entered{0}, finished{0};
    auto removing = [&](const wchar_t* other)
    {
        return [&, other](std::shared_ptr<Message>) -> uint32_t
        {
            ++entered;
            WaitUntil([&] { return entered == 2; }, 10000);
            client->unsubscribe(other);
            ++finished;
            return 0u;
        };
    };
    ASSERT_EQ(client->subscribe(L"A", removing(L"B")), 0u);
    const uint32_t idA = shim->nextId;
    ASSERT_EQ(client->subscribe(L"B", removing(L"A")), 0u);
    const uint32_t idB = shim->nextId;
    std::thread first([&] { shim->deliver(idA, Msg(L"A")); });
    std::thread second([&] { shim->deliver(idB, Msg(L"B")); });
    if (!WaitUntil([&] { return finished == 2; }, 2 * MessageBusClient::kHandlerWaitMs + 30000))
    {
        // Deadlocked: the threads and the client stay as they are, for the process's life.
        first.detach();
        second.detach();
        new std::shared_ptr<MessageBusClient>(client);
        FAIL() << "the two removals deadlocked";
    }
    first.join();
    second.join();
    EXPECT_FALSE(shim->deliver(idA, Msg(L"A")));
    EXPECT_FALSE(shim->deliver(idB, Msg(L"B")));
    // The first removal to give up reports the other handler's run; that handler then returns, and the
    // second removal finds nothing left to wait for.
    EXPECT_EQ(1u, log.Count(2, L"Unsubscribed A with 1 handler run(s) still going") +
                      log.Count(2, L"Unsubscribed B with 1 handler run(s) still going"));
}

// A handler that hangs does not hang the removal of its subscription: it returns within the bound, says
// what it left running, and no new run starts.
TEST(MessageBusClient, UnsubscribeBesideAHungHandlerReturnsWithinTheBound)
{
    ovtest::LogRecorder log;
    auto shim = std::make_shared<FakeShim>();
    auto client = std::make_shared<MessageBusClient>(shim, nullptr);
    const Tessel::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> runs{0};
    ASSERT_EQ(client->subscribe(L"Hung",
                                [&](std::shared_ptr<Message>)
                                {
                                    ++runs;
                                    ::WaitForSingleObject(release.get(), 120000);
                                    return 0u;
                                }),
              0u);
    const uint32_t id = shim->nextId;
    std::thread delivering([&] { shim->deliver(id, Msg(L"Hung")); });
    ASSERT_TRUE(WaitUntil([&] { return runs == 1; }, 10000));
    std::atomic<bool> returned{false};
    const ULONGLONG started = ::GetTickCount64();
    std::thread removing(
        [&]
        {
            client->unsubscribe(L"Hung");
            returned = true;
        });
    const bool inTime = WaitUntil([&] { return returned.load(); }, MessageBusClient::kHandlerWaitMs + 20000);
    const ULONGLONG took = ::GetTickCount64() - started;
    ::SetEvent(release.get());
    removing.join();
    delivering.join();
    EXPECT_TRUE(inTime) << "unsubscribe waited for the hung handler for " << took << " ms";
    EXPECT_GE(took + 100, static_cast<ULONGLONG>(MessageBusClient::kHandlerWaitMs)) << "did not wait at all";
    EXPECT_EQ(1u, log.Count(2, L"Unsubscribed Hung with 1 handler run(s) still going"));
    EXPECT_FALSE(shim->deliver(id, Msg(L"Hung")));
    EXPECT_EQ(1, runs.load());
}

// A handler removes its own subscription and runs on; another caller removing the same alias meanwhile
// waits for that handler (within the bound) instead of returning while it still runs.
TEST(MessageBusClient, ASecondRemovalWaitsForAHandlerRemovingItself)
{
    ovtest::LogRecorder log;
    auto shim = std::make_shared<FakeShim>();
    auto client = std::make_shared<MessageBusClient>(shim, nullptr);
    const Tessel::unique_handle removedItself(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const Tessel::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> handlerDone{false};
    ASSERT_EQ(client->subscribe(L"Self",
                                [&](std::shared_ptr<Message>)
                                {
                                    client->unsubscribe(L"Self");
                                    ::SetEvent(removedItself.get());
                                    ::WaitForSingleObject(release.get(), 60000);
                                    handlerDone = true;
                                    return 0u;
                                }),
              0u);
    const uint32_t id = shim->nextId;
    std::thread delivering([&] { shim->deliver(id, Msg(L"Self")); });
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(removedItself.get(), 10000));
    std::atomic<bool> returned{false};
    std::atomic<bool> handlerDoneFirst{false};
    std::thread second(
        [&]
        {
            client->unsubscribe(L"Self");
            handlerDoneFirst = handlerDone.load();
            returned = true;
        });
    // A fifth of the bound: the second removal is still waiting for the handler.
    ::Sleep(MessageBusClient::kHandlerWaitMs / 5);
    const bool returnedEarly = returned.load();
    ::SetEvent(release.get());
    EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, MessageBusClient::kHandlerWaitMs + 20000));
    second.join();
    delivering.join();
    EXPECT_FALSE(returnedEarly) << "the second removal returned while the handler still ran";
    EXPECT_TRUE(handlerDoneFirst.load()) << "the second removal did not wait for the handler";
    EXPECT_EQ(0u, log.Count(2, L"Unsubscribed Self with")) << "the wait ran out";
    EXPECT_FALSE(shim->deliver(id, Msg(L"Self")));
}
