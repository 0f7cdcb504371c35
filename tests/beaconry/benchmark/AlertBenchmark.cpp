// Prints what one alert costs through Beaconry.dll on the stand-in road (the viewer answers at once): from
// the show export's call to its return and to the callback with the outcome, held against bare
// message-mode pipe round trips to a trivial echo server, measured interleaved in the same run, each
// sample after the clean-up of the one before has ended. One piece of every show is measured alone beside
// it: the bus client each show makes for itself and ends again. The suite's common service (its stand-in)
// is registered, as on an installed machine.
#include "alertclient/OvAlert.h"
#include "message/MessageBusClient.h"

#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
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

// One bare message-mode round trip of a 512-byte message through the trivial echo server, in
// microseconds; negative when it failed.
double BareRoundTrip(ovbench::PipeClient& echo)
{
    static char message[512] = {'m'};
    char reply[sizeof(message)];
    const double start = ovbench::Ticks();
    if (!echo.roundTrip(message, sizeof(message), reply, sizeof(reply)))
    {
        return -1;
    }
    return ovbench::Ticks() - start;
}

// The bus library keeps its reader and worker threads for a while after a connection has gone, for the
// next show: they are not part of an alert's clean-up and are left out of the thread counts.
constexpr wchar_t kBusLibrary[] = L"Busline.dll";

int ThreadsBesideTheBus()
{
    return static_cast<int>(ovbench::ThreadsStartedIn(::GetModuleHandleW(kBusLibrary), false).size());
}

bool WaitForThreadsBackTo(int threads, DWORD limitMs = 10000)
{
    return ovbench::WaitForThreadsBackTo(threads, limitMs, kBusLibrary);
}

} // namespace

int main()
{
    constexpr int kSamples = 60;
    bustest::HubProcess hub;
    bustest::ViewerProcess viewer(L"action:1", 0); // answers every alert with its first action at once
    ovbench::EchoServer echoServer(ovtest::BuildDir() + L"\\tests\\pipe_echo.exe");
    ovbench::PipeClient echo;
    const bool echoReady = echoServer.started() && echo.connect(echoServer.pipe(), 10000);
    HMODULE library =
        ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    auto show = library ? reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"))
                        : nullptr;
    // The road as installed: the suite's common service is there for the messaging client each show makes.
    const bool serviceRegistered =
        ovbench::RegisterCommonService(ovtest::BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll");
    struct Unregister
    {
        ~Unregister() { ovbench::UnregisterCommonService(); }
    } unregister;
    if (!hub.running() || !show || !viewer.WaitReady() || !echoReady || !serviceRegistered)
    {
        std::fprintf(
            stderr,
            "the bus, the viewer, the echo server, Beaconry.dll or the common service could not start\n");
        return 1;
    }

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

    Arrival arrival;
    std::vector<double> toReturn, toCallback, twoBare, fourBare, busClient;
    int idleThreads = ThreadsBesideTheBus();
    int lateCleanUps = 0;
    for (int i = -5; i < kSamples; ++i) // the first five warm up
    {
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
        // The alert's clean-up thread, which closes its bus connection, ends before the bare sample.
        if (i < 0)
        {
            // A thread that the first alerts leave for good (the loader's, the platform's) counts as idle.
            if (!WaitForThreadsBackTo(idleThreads, 2000))
            {
                idleThreads = ThreadsBesideTheBus();
            }
        }
        else if (!WaitForThreadsBackTo(idleThreads))
        {
            ++lateCleanUps;
        }
        double bare[4];
        for (double& one : bare)
        {
            one = BareRoundTrip(echo);
            if (one < 0)
            {
                std::fprintf(stderr, "bare round trip failed\n");
                return 1;
            }
        }
        // A piece of every show: the bus client each show makes for itself, made and ended alone.
        const double clientStart = Ticks();
        bool clientMade = false;
        {
            std::unique_ptr<Kestro::MessageBus> bus = Kestro::MessageBusClient::getInstance();
            clientMade = bus != nullptr;
        }
        const double clientEnded = Ticks();
        if (!clientMade)
        {
            std::fprintf(stderr, "the bus client could not be made\n");
            return 1;
        }
        if (i >= 0 && !WaitForThreadsBackTo(idleThreads))
        {
            ++lateCleanUps;
        }
        if (i >= 0)
        {
            busClient.push_back(clientEnded - clientStart);
            toReturn.push_back(returned - start);
            toCallback.push_back(called - start);
            twoBare.push_back(bare[0] + bare[1]);
            fourBare.push_back(bare[0] + bare[1] + bare[2] + bare[3]);
        }
    }
    const Figures r = Summarise(toReturn), c = Summarise(toCallback);
    const Figures two = Summarise(twoBare), four = Summarise(fourBare), client = Summarise(busClient);
    std::printf(
        "[ BENCH    ] alert through OvShowZEVAAlert on the stand-in road, %d samples each, microseconds:\n",
        kSamples);
    ovbench::PrintFigures("two bare message-mode pipe round trips (base)", two);
    ovbench::PrintFigures("four bare message-mode pipe round trips (base)", four);
    ovbench::PrintFigures("export call -> return", r, "the two round trips", &two, 3);
    ovbench::PrintFigures("export call -> callback", c, "the four round trips", &four, 4);
    ovbench::PrintFigures("piece: a show's own bus client, made and ended", client, "the two round trips",
                          &two);
    if (lateCleanUps > 0)
    {
        std::printf("[ BENCH    ]   (%d samples went on before their clean-up had ended)\n", lateCleanUps);
    }
    std::fflush(stdout);
    return 0;
}
