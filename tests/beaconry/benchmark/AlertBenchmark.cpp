// Prints what one alert costs through Beaconry.dll on the stand-in bus: from the show export's call to
// its return and to the callback with the viewer's outcome, against two bare request round trips to the
// alert service on the same bus (what the export needs at least), measured in turns in the same run.
#include "OvAlert.h"

#include "BusTestSupport.h"
#include "BenchmarkSupport.h"
#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
using ovbench::Figures;
using ovbench::Summarise;
using ovbench::Ticks;

struct Arrival
{
    std::atomic<double> at{0};
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

void CALLBACK OnOutcome(DWORD, DWORD, ULONG_PTR, void* user)
{
    auto* arrival = static_cast<Arrival*>(user);
    arrival->at = Ticks();
    ::SetEvent(arrival->event);
}

// Each alert's bus client goes, with the bus library beside this program, on the alert's own clean-up
// thread after the callback; the next alert starts once that is over, so that each sample is one alert.
void WaitForTheLastAlertsCleanUp(const std::wstring& busLibrary)
{
    for (int i = 0; i < 500 && ::GetModuleHandleW(busLibrary.c_str()) != nullptr; ++i)
    {
        ::Sleep(2);
    }
}

bool RoundTrip(Kestro::MessageBus& bus)
{
    std::shared_ptr<Kestro::Reply> reply;
    return bus.request(Kestro::Message::create(L"Alarmdesk.Alert.GetId", L"", L""), reply, 30000) == 0 &&
           reply->wait() == Kestro::ReplyStatus::Received;
}

} // namespace

int main()
{
    constexpr int kSamples = 60;
    bustest::HubProcess hub;
    bustest::BusHost host;
    bustest::ViewerProcess viewer(L"action:1", 0); // answers every alert with its first action at once
    HMODULE library =
        ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    auto show = library ? reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"))
                        : nullptr;
    if (!host.ok() || !show || !viewer.WaitReady())
    {
        std::fprintf(stderr, "the bus, the viewer or Beaconry.dll could not start\n");
        return 1;
    }
    auto bus = host.makeClient();

    OVVIREL_ALERT_ACTION actions[2] = {{1, const_cast<WCHAR*>(L"Keep")}, {2, const_cast<WCHAR*>(L"Remove")}};
    OVVIREL_ALERT_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(L"Bench.Alert");
    info.pwszLangID = const_cast<WCHAR*>(L"1033");
    info.dwPriority = 2;
    info.wWidth = 400;
    info.pwszTitle = const_cast<WCHAR*>(L"Benchmark");
    info.pwszDefaultContent = const_cast<WCHAR*>(L"An alert of typical size.");
    info.dwActionCount = 2;
    info.pActions = actions;
    info.dwDefaultActionID = 1;

    const std::wstring busLibrary = ovtest::ExeDir() + L"\\Busline.dll";
    Arrival arrival;
    std::vector<double> toReturn, toCallback, bare;
    for (int i = -5; i < kSamples; ++i) // the first five warm up
    {
        WaitForTheLastAlertsCleanUp(busLibrary);
        DWORD id = 0;
        const double start = Ticks();
        const DWORD result = show(&info, &OnOutcome, &arrival, 0, &id);

        const double returned = Ticks();
        if (result != 0 || ::WaitForSingleObject(arrival.event, 10000) != WAIT_OBJECT_0)
        {
            std::fprintf(stderr, "alert %d failed: result %lu\n", i, static_cast<unsigned long>(result));
            return 1;
        }
        const double called = arrival.at;
        const double bareStart = Ticks();
        if (!RoundTrip(*bus) || !RoundTrip(*bus))
        {
            std::fprintf(stderr, "bare round trip failed\n");
            return 1;
        }
        const double bareEnd = Ticks();
        if (i >= 0)
        {
            toReturn.push_back(returned - start);
            toCallback.push_back(called - start);
            bare.push_back(bareEnd - bareStart);
        }
    }
    const Figures r = Summarise(toReturn);
    const Figures c = Summarise(toCallback);
    const Figures b = Summarise(bare);
    std::printf(
        "[ BENCH    ] alert through OvShowZEVAAlert on the stand-in bus, %d samples each, microseconds:\n",
        kSamples);
    std::printf("[ BENCH    ]   export call -> return             median %9.1f  p90 %9.1f\n", r.median,
                r.p90);
    std::printf("[ BENCH    ]   export call -> callback           median %9.1f  p90 %9.1f\n", c.median,
                c.p90);
    std::printf("[ BENCH    ]   two bare request round trips      median %9.1f  p90 %9.1f\n", b.median,
                b.p90);
    std::printf("[ BENCH    ]   return / two round trips          %.2fx\n", r.median / b.median);
    std::fflush(stdout);
    return 0;
}
