// Benchmark (prints figures, asserts only that every client got in): the stand-in hub's commit with a
// thousand clients connected and waiting, each with the exact subscription a waiting alert holds, against
// the same hub with none.
#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include "busline/BusProtocol.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <memory>
#include <string>
#include <vector>

namespace
{

// The hub's committed private memory in bytes, and its threads.
struct HubFootprint
{
    double commit = 0;
    int threads = 0;
};

HubFootprint Measure(DWORD processId)
{
    HubFootprint footprint;
    const Tessel::unique_handle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId));
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (process && ::GetProcessMemoryInfo(process.get(), &counters, sizeof(counters)))
    {
        footprint.commit = static_cast<double>(counters.PagefileUsage);
    }
    footprint.threads = ovbench::ThreadCount(processId);
    return footprint;
}

} // namespace

TEST(HubBenchmark, CommitAtAThousandConnectedClients)
{
    constexpr int kClients = 1000;
    bustest::HubProcess hub;
    {
        // One client in and out first, so what the hub sets up once is in the base.
        ovbench::PipeClient warm;
        ASSERT_TRUE(warm.connect(hub.pipe(), 10000));
    }
    ::Sleep(500);
    const HubFootprint before = Measure(hub.processId());

    std::vector<std::unique_ptr<ovbench::PipeClient>> clients;
    clients.reserve(kClients);
    const double start = ovbench::Ticks();
    for (int i = 0; i < kClients; ++i)
    {
        auto client = std::make_unique<ovbench::PipeClient>();
        ASSERT_TRUE(client->connect(hub.pipe(), 10000)) << "client " << i;
        busline::FrameWriter hello(busline::Hello);
        hello.u32(::GetCurrentProcessId());
        const auto& helloFrame = hello.finish();
        ASSERT_TRUE(client->write(helloFrame.data(), helloFrame.size()));
        // What a waiting alert holds: the subscription of its result topic, acknowledged.
        busline::FrameWriter subscribe(busline::Subscribe);
        subscribe.u32(1);
        subscribe.u32(1);
        subscribe.u32(0);
        subscribe.str(L"LegacyViewer.Result." + std::to_wstring(i));
        const auto& subscribeFrame = subscribe.finish();
        uint32_t ack[4] = {};
        ASSERT_TRUE(client->write(subscribeFrame.data(), subscribeFrame.size()));
        ASSERT_TRUE(client->read(ack, sizeof(ack))) << "client " << i;
        ASSERT_EQ(0u, ack[3]);
        clients.push_back(std::move(client));
    }
    const double connectMs = (ovbench::Ticks() - start) / 1000.0;
    ::Sleep(500);
    const HubFootprint with = Measure(hub.processId());
    clients.clear();

    std::printf("[ BENCH    ] stand-in hub with %d clients connected, each holding one subscription:\n",
                kClients);
    std::printf("[ BENCH    ]   hub commit with none            %10.1f KB  threads %d\n",
                before.commit / 1024, before.threads);
    std::printf("[ BENCH    ]   hub commit with %d clients    %10.1f KB  threads %d  (+%.1f KB per client)\n",
                kClients, with.commit / 1024, with.threads, (with.commit - before.commit) / 1024 / kClients);
    std::printf("[ BENCH    ]   connecting them took            %10.1f ms\n", connectMs);
}
