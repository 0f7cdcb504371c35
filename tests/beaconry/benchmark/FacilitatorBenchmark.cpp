// Prints what the messaging facilitator that every alert object makes costs: the factory with the
// stand-in common service registered and without it, against a bare create-and-release of the service
// object the facilitator makes (the floor of the factory) and one alert through Beaconry.dll on the
// stand-in road (which makes one such facilitator itself), measured interleaved in the same run, each
// sample after the previous alert's clean-up has ended.
#include "alertclient/OvAlert.h"
#include "Common/XJPInterfaces.h"
#include "PmqCommon/Facilitator.h"

#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{
using ovbench::Figures;
using ovbench::Summarise;
using ovbench::Ticks;

const wchar_t kAppId[] = L"3f9c2a61-7d4e-4b8a-9c15-2e6f0b7d8a43";

bool RegisterCommonService()
{
    return ovbench::RegisterCommonService(ovtest::BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll");
}

using ovbench::UnregisterCommonService;

struct Arrival
{
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

void CALLBACK OnOutcome(DWORD, DWORD, ULONG_PTR, void* user)
{
    ::SetEvent(static_cast<Arrival*>(user)->event);
}

// The service object the facilitator's platform client makes, made and released with nothing around it;
// microseconds, negative when it could not be made.
double BareServiceObject()
{
    const double start = Ticks();
    Microsoft::WRL::ComPtr<IXJPClient> client;
    const HRESULT hr = ::CoCreateInstance(Kestro::CLSID_XJPClient, nullptr, CLSCTX_ALL, __uuidof(IXJPClient),
                                          reinterpret_cast<void**>(client.GetAddressOf()));
    client.Reset();
    const double took = Ticks() - start;
    return SUCCEEDED(hr) ? took : -1;
}

// The bus library keeps its reader and worker threads for a while after a connection has gone, for the
// next show: they are not part of an alert's clean-up and are left out of the thread counts.
constexpr wchar_t kBusLibrary[] = L"Busline.dll";

int ThreadsBesideTheBus()
{
    return static_cast<int>(ovbench::ThreadsStartedIn(::GetModuleHandleW(kBusLibrary), false).size());
}
} // namespace

int main()
{
    constexpr int kSamples = 40;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        std::fprintf(stderr, "no COM apartment\n");
        return 1;
    }
    bustest::HubProcess hub;
    bustest::ViewerProcess viewer(L"action:1", 0);
    HMODULE library =
        ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    auto show = library ? reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"))
                        : nullptr;
    if (!hub.running() || !show || !viewer.WaitReady() || !RegisterCommonService())
    {
        std::fprintf(stderr, "the bus, the viewer, Beaconry.dll or the common service could not start\n");
        return 1;
    }

    OVVIREL_ALERT_ACTION actions[1] = {{1, const_cast<WCHAR*>(L"Keep")}};
    OVVIREL_ALERT_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(L"Bench.Alert");
    info.pwszLangID = const_cast<WCHAR*>(L"1033");
    info.dwPriority = 2;
    info.wWidth = 400;
    info.pwszTitle = const_cast<WCHAR*>(L"Benchmark");
    info.pwszDefaultContent = const_cast<WCHAR*>(L"An alert of typical size.");
    info.dwActionCount = 1;
    info.pActions = actions;
    info.dwDefaultActionID = 1;

    Arrival arrival;
    std::vector<double> withService, withoutService, alerts, bare;
    int made = 0;
    int lateCleanUps = 0;
    int idleThreads = ThreadsBesideTheBus();
    for (int i = -3; i < kSamples; ++i) // the first three warm up
    {
        RegisterCommonService();
        // The previous alert's clean-up thread (which closes its bus connection) ends first.
        if (!ovbench::WaitForThreadsBackTo(idleThreads, i < 0 ? 2000 : 10000, kBusLibrary))
        {
            if (i < 0)
            {
                idleThreads = ThreadsBesideTheBus(); // what the first alerts leave for good counts as idle
            }
            else
            {
                ++lateCleanUps;
            }
        }
        const double floor = BareServiceObject();
        if (floor < 0)
        {
            std::fprintf(stderr, "the service object could not be made\n");
            return 1;
        }
        double start = Ticks();
        auto facilitator = Messaging::MakeFacilitator(kAppId);
        made += facilitator ? 1 : 0;
        facilitator.reset();
        const double registered = Ticks() - start;

        UnregisterCommonService();
        start = Ticks();
        facilitator = Messaging::MakeFacilitator(kAppId);
        const double unregistered = Ticks() - start;
        if (facilitator)
        {
            std::fprintf(stderr, "a facilitator without the common service\n");
            return 1;
        }

        RegisterCommonService();
        DWORD id = 0;
        start = Ticks();
        const DWORD result = show(&info, &OnOutcome, &arrival, 0, &id);
        const double returned = Ticks() - start;
        if (result != 0 || ::WaitForSingleObject(arrival.event, 10000) != WAIT_OBJECT_0)
        {
            std::fprintf(stderr, "alert %d failed: result %lu\n", i, static_cast<unsigned long>(result));
            return 1;
        }
        if (i >= 0)
        {
            withService.push_back(registered);
            withoutService.push_back(unregistered);
            alerts.push_back(returned);
            bare.push_back(floor);
        }
    }
    UnregisterCommonService();
    const Figures a = Summarise(alerts), w = Summarise(withService), wo = Summarise(withoutService);
    const Figures b = Summarise(bare);
    std::printf("[ BENCH    ] messaging facilitator per alert object, %d samples each, microseconds:\n",
                kSamples);
    ovbench::PrintFigures("service object created and released (base)", b);
    ovbench::PrintFigures("alert: OvShowZEVAAlert call -> return", a);
    ovbench::PrintFigures("facilitator, service registered", w, "its service object", &b);
    ovbench::PrintFigures("facilitator, service registered", w, "of the alert", &a);
    ovbench::PrintFigures("facilitator, no service", wo, "of the alert", &a);
    std::printf("[ BENCH    ]   (%d samples went on before the previous alert's clean-up had ended)\n",
                lateCleanUps);
    std::printf("[ BENCH    ]   (%d of %d facilitators made with the service registered)\n", made,
                kSamples + 3);
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
