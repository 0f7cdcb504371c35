// The stand-in hub under a client that subscribes patterns by the thousand and publishes long topics:
// its subscriptions are capped and matching them stays cheap, so an alert beside it is answered at once.
#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include "busline/BusProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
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

// Milliseconds a request takes to be answered, and the name of its answer.
double TimedRequest(MessageBus& bus, const std::wstring& name, std::wstring& answer)
{
    const double start = ovbench::Ticks();
    std::shared_ptr<Reply> reply;
    if (bus.request(Message::create(name, L"OvAlert", L"{}"), reply, 30000) != 0 ||
        reply->wait() != ReplyStatus::Received)
    {
        answer.clear();
    }
    else
    {
        answer = reply->getMessage()->getName();
    }
    return (ovbench::Ticks() - start) / 1000.0;
}

TEST(HubLoad, ThousandsOfPatternsOfOneClientDoNotHoldUpAnAlert)
{
    bustest::HubProcess hub;
    bustest::BusHost host;
    ASSERT_TRUE(host.ok());
    auto alerts = host.makeClient();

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

    std::wstring answer;
    const double idMs = TimedRequest(*alerts, L"Alarmdesk.Alert.GetId", answer);
    EXPECT_EQ(L"Alarmdesk.Alert.Id", answer);
    EXPECT_LT(idMs, 1000.0) << "the instance id took " << idMs << " ms";
    const double showMs = TimedRequest(*alerts, L"Alarmdesk.Alert.Show.Load.Alert.7", answer);
    EXPECT_EQ(L"Alarmdesk.Alert.Load.Alert.Queued.7", answer);
    EXPECT_LT(showMs, 1000.0) << "the alert took " << showMs << " ms";
}

} // namespace
