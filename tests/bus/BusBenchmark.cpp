// Benchmark (prints figures, asserts only that every path works), each figure against its bare base measured
// interleaved in the same run: a request through MessageBusClient against a bare request over the same bus
// library handle, and the stand-in hub's own echo against a message-mode round trip to a trivial echo server.
#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include "busline/BusProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace Kestro;

namespace
{

// One instance serves every bare request in turn. It sits on the test's stack and is handed to the
// library by address, which works because each request is waited for before the next one starts.
struct BareReply
{
    HANDLE done;
    uint32_t status;
};

// The least a caller of the bus library does with a reply: note it and wake the waiting thread.
uint32_t OnBareReply(void* context, uint64_t, const MessageHeader*, const wchar_t*, const wchar_t*,
                     const wchar_t*, uint32_t status)
{
    auto* reply = static_cast<BareReply*>(context);
    // Stored before the event is set, so the waiting thread reads this reply's status when it
    // wakes, not the previous one's.
    reply->status = status;
    ::SetEvent(reply->done);
    return 0;
}

} // namespace

// Each block runs the four paths one after another, 40 round trips apiece, so a slow spell of the
// machine falls on a path and its base alike instead of skewing one of them. Checks that are not
// part of a round trip come after the end time is taken.
TEST(BusBenchmark, RequestsAndEchoAgainstBareBases)
{
    // Declared before the host and the client, so it is destroyed after them and the hub outlives
    // its users.
    bustest::HubProcess hub;
    bustest::BusHost host;
    ASSERT_TRUE(host.ok());
    auto client = host.makeClient();
    ovbench::EchoServer echoServer(ovtest::BuildDir() + L"\\tests\\pipe_echo.exe");
    ASSERT_TRUE(echoServer.started());
    ovbench::PipeClient toEchoServer;
    ASSERT_TRUE(toEchoServer.connect(echoServer.pipe(), 10000));
    ovbench::PipeClient toHub;
    ASSERT_TRUE(toHub.connect(hub.pipe(), 10000));
    // The raw pipe sends a Hello with this process's id before its first echo. No answer to it is
    // read, so the next frame read from the hub must already be an EchoReply.
    busline::FrameWriter hello(busline::Hello);
    hello.u32(::GetCurrentProcessId());
    const auto& helloFrame = hello.finish();
    ASSERT_TRUE(toHub.write(helloFrame.data(), helloFrame.size()));

    // The event is auto-reset: each successful wait rearms it for the next request. The status
    // starts at 1, so the first 0 can only come from the callback.
    BareReply bareReply{::CreateEventW(nullptr, FALSE, FALSE, nullptr), 1};
    ASSERT_NE(bareReply.done, nullptr);
    // Built once, outside the timed part. The client loop creates its message inside the timed
    // part, so that figure includes the cost of building a message.
    const auto bareMessage = Message::create(L"Alarmdesk.Alert.GetId", L"", L"");
    busline::FrameWriter echo(busline::Echo);
    echo.u32(7);
    const uint8_t payload[64] = {};
    echo.raw(payload, sizeof(payload));
    const std::vector<uint8_t> echoFrame = echo.finish();
    // Both servers answer with a frame as long as the one sent, so a single buffer of that size
    // serves both echo loops.
    std::vector<uint8_t> answer(echoFrame.size());

    std::vector<double> viaClient, bareRequest, hubEcho, bareEcho;
    const int kBlocks = 10;
    const int kPerBlock = 40;
    // Eleven blocks run and ten count, which leaves 10 * 40 = 400 samples for each path.
    for (int block = -1; block < kBlocks; ++block) // block -1 warms every path up and is not counted
    {
        for (int i = 0; i < kPerBlock; ++i)
        {
            const double start = ovbench::Ticks();
            std::shared_ptr<Reply> reply;
            ASSERT_EQ(client->request(Message::create(L"Alarmdesk.Alert.GetId", L"", L""), reply, 5000), 0u);
            // A 0 from the request call does not yet mean a reply, so the wait belongs inside the
            // timed span, just as the event wait does in the bare loop.
            ASSERT_EQ(reply->wait(), ReplyStatus::Received);
            const double end = ovbench::Ticks();
            if (block >= 0)
            {
                viaClient.push_back(end - start);
            }
        }
        for (int i = 0; i < kPerBlock; ++i)
        {
            const double start = ovbench::Ticks();
            ASSERT_EQ(host.table()->request(host.handle(), static_cast<uint64_t>(i), &bareReply, &OnBareReply,
                                            bareMessage->getHeader(), bareMessage->getName().c_str(),
                                            bareMessage->getAlias().c_str(),
                                            bareMessage->getPayload().c_str(), 5000),
                      0u);
            ASSERT_EQ(::WaitForSingleObject(bareReply.done, 5000), WAIT_OBJECT_0);
            const double end = ovbench::Ticks();
            ASSERT_EQ(bareReply.status, 0u);
            if (block >= 0)
            {
                bareRequest.push_back(end - start);
            }
        }
        for (int i = 0; i < kPerBlock; ++i)
        {
            const double start = ovbench::Ticks();
            ASSERT_TRUE(toHub.roundTrip(echoFrame.data(), echoFrame.size(), answer.data(), answer.size()));
            const double end = ovbench::Ticks();
            uint32_t type = 0;
            std::memcpy(&type, answer.data() + 4, 4);
            ASSERT_EQ(type, static_cast<uint32_t>(busline::EchoReply));
            // The type at offset 4 is EchoReply here but Echo in the request, so the comparison
            // starts at byte 8 and covers the number 7 and the 64 payload bytes.
            ASSERT_EQ(0, std::memcmp(answer.data() + 8, echoFrame.data() + 8, echoFrame.size() - 8));
            if (block >= 0)
            {
                hubEcho.push_back(end - start);
            }
        }
        for (int i = 0; i < kPerBlock; ++i)
        {
            const double start = ovbench::Ticks();
            ASSERT_TRUE(
                toEchoServer.roundTrip(echoFrame.data(), echoFrame.size(), answer.data(), answer.size()));
            const double end = ovbench::Ticks();
            // This server knows nothing of frames and returns the bytes as they came, so the whole
            // frame must match, type included.
            ASSERT_EQ(answer, echoFrame);
            if (block >= 0)
            {
                bareEcho.push_back(end - start);
            }
        }
    }
    ::CloseHandle(bareReply.done);

    // Each base is summarised first because its address is passed along with the path measured
    // against it: bare request for the client, bare round trip for the hub's echo.
    const auto base = ovbench::Summarise(bareRequest);
    const auto pipeBase = ovbench::Summarise(bareEcho);
    ovbench::PrintFigures("bare request over Busline.dll (base)", base);
    ovbench::PrintFigures("request via MessageBusClient", ovbench::Summarise(viaClient), "the bare request",
                          &base);
    ovbench::PrintFigures("bare message-mode round trip (base)", pipeBase);
    ovbench::PrintFigures("hub echo round trip", ovbench::Summarise(hubEcho), "the bare round trip",
                          &pipeBase);
}
