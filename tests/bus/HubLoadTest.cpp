// The stand-in hub under clients that try to stall or swell it: patterns by the thousand with long topics,
// from one connection or from many of one process, a frame that stops short while its client holds the
// pipe, and a client that never reads its answers. An alert beside each is answered.
#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include "busline/BusProtocol.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

using namespace Kestro;

namespace
{

// A raw connection to the hub, speaking the frames of the bus library itself.
class RawClient
{
public:
    bool connect(const std::wstring& pipe)
    {
        if (!m_pipe.connect(pipe, 10000))
        {
            return false;
        }
        busline::FrameWriter hello(busline::Hello);
        hello.u32(::GetCurrentProcessId());
        const auto& frame = hello.finish();
        return m_pipe.write(frame.data(), frame.size());
    }

    // The hub's status for the subscription, or 0xFFFFFFFF when no acknowledgement came.
    uint32_t subscribePattern(uint32_t id, const std::wstring& pattern)
    {
        busline::FrameWriter w(busline::Subscribe);
        w.u32(id); // sequence
        w.u32(id);
        w.u32(1);
        w.str(pattern);
        const auto& frame = w.finish();
        uint32_t ack[4] = {};
        if (!m_pipe.write(frame.data(), frame.size()) || !m_pipe.read(ack, sizeof(ack)) ||
            ack[1] != busline::Ack || ack[2] != id)
        {
            return 0xFFFFFFFF;
        }
        return ack[3];
    }

    bool write(const std::vector<uint8_t>& frame) { return m_pipe.write(frame.data(), frame.size()); }

    bool publish(const std::wstring& name)
    {
        busline::FrameWriter w(busline::Publish);
        w.header(nullptr);
        w.str(name);
        w.str(L"");
        w.str(L"");
        const auto& frame = w.finish();
        return m_pipe.write(frame.data(), frame.size());
    }

private:
    ovbench::PipeClient m_pipe;
};

// The name of the answer to a request that the hub must answer within `timeoutMs` (its own time-out
// answers the request as failed), or empty.
std::wstring Answer(MessageBus& bus, const std::wstring& name, uint64_t timeoutMs = 20000)
{
    std::shared_ptr<Reply> reply;
    if (bus.request(Message::create(name, L"OvAlert", L"{}"), reply, timeoutMs) != 0 ||
        reply->wait() != ReplyStatus::Received)
    {
        return std::wstring();
    }
    return reply->getMessage()->getName();
}

// The hub's committed private memory, and the highest of it while the watch lives.
class HubCommit
{
public:
    explicit HubCommit(DWORD processId)
        : m_process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId)),
          m_peak(Now())
    {
        m_thread = std::thread(
            [this]
            {
                while (!m_stop)
                {
                    const size_t now = Now();
                    if (now > m_peak)
                    {
                        m_peak = now;
                    }
                    ::Sleep(5);
                }
            });
    }
    ~HubCommit()
    {
        m_stop = true;
        m_thread.join();
    }
    size_t Now() const
    {
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof(counters);
        return m_process && ::GetProcessMemoryInfo(m_process.get(), &counters, sizeof(counters))
                   ? counters.PagefileUsage
                   : 0;
    }
    size_t Peak() const { return m_peak; }

private:
    Tessel::unique_handle m_process;
    std::atomic<size_t> m_peak;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

constexpr size_t kMiB = 1u << 20;

// Each case has a hub of its own and, on a host beside it, the alert client whose answer shows that the
// hub still serves everyone else.
class HubLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ok());
        alerts = host.makeClient();
    }

    bustest::HubProcess hub;
    bustest::BusHost host;
    std::shared_ptr<MessageBusClient> alerts;
};

TEST_F(HubLoad, ThousandsOfPatternsOfOneClientDoNotHoldUpAnAlert)
{
    {
        RawClient hostile;
        ASSERT_TRUE(hostile.connect(hub.pipe()));
        uint32_t accepted = 0;
        for (uint32_t i = 1; i <= 2000; ++i)
        {
            const uint32_t status = hostile.subscribePattern(i, L"[a-z]*[a-z]*!" + std::to_wstring(i));
            ASSERT_NE(0xFFFFFFFFu, status) << "no acknowledgement for subscription " << i;
            accepted += status == 0 ? 1 : 0;
        }
        EXPECT_GT(accepted, 0u) << "an allowed pattern was refused";
        EXPECT_LT(accepted, 2000u) << "one connection's subscriptions are not capped";
        // Topics just within the length that patterns are matched against, matching none of them.
        const std::wstring topic(510, L'a');
        for (int i = 0; i < 20; ++i)
        {
            ASSERT_TRUE(hostile.publish(topic));
        }
    } // and the client leaves

    // The hub answers within the requests' own time-outs (an exponential matcher never would).
    EXPECT_EQ(L"Alarmdesk.Alert.Id", Answer(*alerts, L"Alarmdesk.Alert.GetId"));
    EXPECT_EQ(L"Alarmdesk.Alert.Load.Alert.Queued.7", Answer(*alerts, L"Alarmdesk.Alert.Show.Load.Alert.7"));
}

// A process that opens connection after connection takes no more of the hub's matching than one
// connection could: the pattern characters of all its connections share one budget.
TEST_F(HubLoad, PatternsOfManyConnectionsOfOneProcessDoNotHoldUpAnAlert)
{
    std::vector<std::unique_ptr<RawClient>> hostile;
    size_t acceptedCharacters = 0;
    for (int c = 0; c < 160; ++c)
    {
        hostile.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(hostile.back()->connect(hub.pipe())) << c;
        for (uint32_t i = 1; i <= 64; ++i)
        {
            // Any prefix of letters, then 240 characters: every step of a long topic keeps about 240
            // positions of the automaton alive.
            const std::wstring pattern =
                L"[a-z]*" + std::wstring(240, L'.') + L"!" + std::to_wstring(c) + L"_" + std::to_wstring(i);
            const uint32_t status = hostile.back()->subscribePattern(i, pattern);
            ASSERT_NE(0xFFFFFFFFu, status) << "no acknowledgement for subscription " << c << "/" << i;
            acceptedCharacters += status == 0 ? pattern.size() : 0;
        }
    }
    EXPECT_GT(acceptedCharacters, 0u) << "an allowed pattern was refused";
    EXPECT_LE(acceptedCharacters, 64u * 256u) << "connections multiply one process's share of the matching";
    // Long topics from every connection in turn while the alert is asked for, not before it: what the hub
    // has matched by the time the alert comes is no measure of what it makes others wait for.
    std::atomic<bool> asked{false};
    std::thread publisher(
        [&]
        {
            const std::wstring topic(510, L'a');
            for (size_t i = 0; i < 400 && !asked; ++i)
            {
                hostile[i % hostile.size()]->publish(topic);
            }
        });
    ::Sleep(100);
    EXPECT_EQ(L"Alarmdesk.Alert.Id", Answer(*alerts, L"Alarmdesk.Alert.GetId"));
    EXPECT_EQ(L"Alarmdesk.Alert.Load.Alert.Queued.7", Answer(*alerts, L"Alarmdesk.Alert.Show.Load.Alert.7"));
    asked = true;
    publisher.join();
}

// A message shorter than the frame its header announces is refused at once: the connection that sent
// it is dropped, and the thread it shares with other connections does not wait for the rest while the
// client keeps its end open.
TEST_F(HubLoad, AFrameThatStopsShortHoldsOnlyItsOwnConnection)
{
    RawClient holder;
    ASSERT_TRUE(holder.connect(hub.pipe()));
    busline::FrameWriter echo(busline::Echo);
    echo.u32(1);
    echo.raw("0123456789abcdef", 16);
    std::vector<uint8_t> shortFrame = echo.finish();
    const uint32_t announced = static_cast<uint32_t>(shortFrame.size()) + 100;
    std::memcpy(shortFrame.data(), &announced, 4);
    ASSERT_TRUE(holder.write(shortFrame));

    // The holder keeps its pipe open all along.
    EXPECT_EQ(L"Alarmdesk.Alert.Id", Answer(*alerts, L"Alarmdesk.Alert.GetId"));
    EXPECT_EQ(L"Alarmdesk.Alert.Load.Alert.Queued.8", Answer(*alerts, L"Alarmdesk.Alert.Show.Load.Alert.8"));
    // Dropped: what it writes next has nobody to read it (a short wait, for the hub to get to it).
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i)
    {
        dropped = !holder.write(shortFrame);
        ::Sleep(dropped ? 0 : 50);
    }
    EXPECT_TRUE(dropped) << "the connection that sent a short frame is still served";
}

// A client that sends echoes and never reads the answers is dropped once what waits for it passes the
// bound, with all it made the hub hold; an alert beside it is answered.
TEST_F(HubLoad, AClientThatNeverReadsIsDroppedAndItsQueueFreed)
{
    ASSERT_EQ(L"Alarmdesk.Alert.Id", Answer(*alerts, L"Alarmdesk.Alert.GetId")); // the hub has settled
    HubCommit commit(hub.processId());
    const size_t before = commit.Now();
    ASSERT_GT(before, 0u);

    int sent = 0;
    {
        RawClient reader;
        ASSERT_TRUE(reader.connect(hub.pipe()));
        busline::FrameWriter echo(busline::Echo);
        echo.u32(1);
        const std::vector<uint8_t> payload(4 * kMiB, 0x5a);
        echo.raw(payload.data(), payload.size());
        const std::vector<uint8_t> frame = echo.finish();
        while (sent < 100 && reader.write(frame))
        {
            ++sent;
        }
        EXPECT_EQ(L"Alarmdesk.Alert.Load.Alert.Queued.9",
                  Answer(*alerts, L"Alarmdesk.Alert.Show.Load.Alert.9"));
    } // and the client leaves
    EXPECT_LT(sent, 100) << "the client was never dropped";
    EXPECT_LT(commit.Peak(), before + 64 * kMiB)
        << "the hub grew from " << before / kMiB << " MiB to " << commit.Peak() / kMiB << " MiB";
    size_t after = commit.Now();
    for (int i = 0; i < 100 && after > before + 16 * kMiB; ++i)
    {
        ::Sleep(50);
        after = commit.Now();
    }
    EXPECT_LE(after, before + 16 * kMiB) << "the hub kept " << (after - before) / kMiB << " MiB";
    EXPECT_EQ(L"Alarmdesk.Alert.Id", Answer(*alerts, L"Alarmdesk.Alert.GetId"));
}

} // namespace
