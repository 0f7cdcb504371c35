// Benchmark (prints figures, asserts only that both paths work): the round trip of a request through the
// bus client against a bare frame round trip over the same hub pipe, measured in one run, interleaved.
#include "BusTestSupport.h"

#include "busline/BusProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace Kestro;

namespace
{
double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to)
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return (to.QuadPart - from.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

void Report(const char* what, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
    {
        sum += s;
    }
    std::printf("[ BENCH    ] %-44s n=%zu median=%.1f us p90=%.1f us mean=%.1f us\n", what, samples.size(),
                samples[samples.size() / 2], samples[samples.size() * 9 / 10], sum / samples.size());
}
} // namespace

TEST(BusBenchmark, RequestThroughClientAgainstBarePipeRoundTrip)
{
    bustest::HubProcess hub;
    bustest::BusHost host;
    ASSERT_TRUE(host.ok());
    auto client = host.makeClient();

    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt)
    {
        ::WaitNamedPipeW(hub.pipe().c_str(), 100); // the hub opens its next instance after each connection
        pipe = ::CreateFileW(hub.pipe().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
    }
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    busline::FrameWriter hello(busline::Hello);
    hello.u32(::GetCurrentProcessId());
    const auto& helloFrame = hello.finish();
    ASSERT_TRUE(busline::PipeWriteAll(pipe, helloFrame.data(), helloFrame.size()));

    const int kBlocks = 8;
    const int kPerBlock = 50;
    std::vector<double> viaClient, bare;
    uint8_t payload[64] = {};
    for (int block = 0; block < kBlocks; ++block)
    {
        for (int i = 0; i < kPerBlock; ++i)
        {
            LARGE_INTEGER a, b;
            ::QueryPerformanceCounter(&a);
            std::shared_ptr<Reply> reply;
            ASSERT_EQ(client->request(Message::create(L"Alarmdesk.Alert.GetId", L"", L""), reply, 5000), 0u);
            ASSERT_EQ(reply->wait(), ReplyStatus::Received);
            ::QueryPerformanceCounter(&b);
            viaClient.push_back(Microseconds(a, b));
        }
        for (int i = 0; i < kPerBlock; ++i)
        {
            LARGE_INTEGER a, b;
            ::QueryPerformanceCounter(&a);
            busline::FrameWriter echo(busline::Echo);
            echo.u32(static_cast<uint32_t>(i));
            echo.raw(payload, sizeof(payload));
            auto& frame = echo.finish();
            ASSERT_TRUE(busline::PipeWriteAll(pipe, frame.data(), frame.size()));
            uint32_t type = 0;
            std::vector<uint8_t> body;
            ASSERT_TRUE(busline::PipeReadFrame(pipe, type, body));
            ASSERT_EQ(type, static_cast<uint32_t>(busline::EchoReply));
            ::QueryPerformanceCounter(&b);
            bare.push_back(Microseconds(a, b));
        }
    }
    ::CloseHandle(pipe);
    Report("request via MessageBusClient (hub answers)", viaClient);
    Report("bare frame round trip, same pipe", bare);
    std::sort(viaClient.begin(), viaClient.end());
    std::sort(bare.begin(), bare.end());
    std::printf("[ BENCH    ] client overhead: median %.1f us (%.2fx the bare round trip)\n",
                viaClient[viaClient.size() / 2] - bare[bare.size() / 2],
                viaClient[viaClient.size() / 2] / bare[bare.size() / 2]);
}
