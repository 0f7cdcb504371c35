// Prints what waiting alerts cost in memory: the commit of this process, calling Beaconry.dll, and of the
// stand-in hub (which plays the alert service and keeps every waiting alert), with 1,000 alerts shown and
// held by the stand-in viewer, and again once they are closed and their clean-up has ended, each against
// the commit before the first of them.
#include "alertclient/OvAlert.h"

#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

constexpr int kAlerts = 1000;

struct Arrivals
{
    std::atomic<int> count{0};
    int expected = 0;
    HANDLE all = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

void CALLBACK OnOutcome(DWORD, DWORD, ULONG_PTR, void* user)
{
    auto* arrivals = static_cast<Arrivals*>(user);
    if (++arrivals->count == arrivals->expected)
    {
        ::SetEvent(arrivals->all);
    }
}

// The commit charge of a process (this one by default) in bytes; 0 when it cannot be read.
double Commit(HANDLE process = ::GetCurrentProcess())
{
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::GetProcessMemoryInfo(process, &counters, sizeof(counters)))
    {
        return 0;
    }
    return static_cast<double>(counters.PagefileUsage);
}

// The goals are the caller's (Beaconry.dll's); the hub is a stand-in of the outside alert service, shown
// so that what it keeps per waiting alert is in view, with no goal.
void PrintCommits(const char* what, double baseline, double held, double after, bool ended, bool goals)
{
    const double perAlert = (held - baseline) / kAlerts;
    std::printf("[ BENCH    ]   %s commit before                  %10.1f KB\n", what, baseline / 1024);
    std::printf("[ BENCH    ]   %s commit while they wait         %10.1f KB  (+%.1f KB per alert", what,
                held / 1024, perAlert / 1024);
    if (goals)
    {
        std::printf("; goal <= 256 KB: %s", perAlert <= 256 * 1024 ? "met" : "not met");
    }
    std::printf(")\n");
    std::printf("[ BENCH    ]   %s commit once they have ended    %10.1f KB  (%+.1f MB against before", what,
                after / 1024, (after - baseline) / (1024 * 1024));
    if (goals)
    {
        std::printf("; goal within 5 MB: %s", after - baseline <= 5.0 * 1024 * 1024 ? "met" : "not met");
    }
    std::printf(")%s\n", ended ? "" : " (clean-up still running)");
}

struct Road
{
    PFN_OvShowZEVAAlert show = nullptr;
    PFN_OvCloseZEVAAlert close = nullptr;
    OVVIREL_ALERT_INFO info = {};
    OVVIREL_ALERT_ACTION actions[2] = {{1, const_cast<WCHAR*>(L"Keep")}, {2, const_cast<WCHAR*>(L"Remove")}};

    Road()
    {
        info.pwszTypeID = const_cast<WCHAR*>(L"Bench.Held");
        info.pwszLangID = const_cast<WCHAR*>(L"1033");
        info.dwPriority = 2;
        info.wWidth = 400;
        info.pwszTitle = const_cast<WCHAR*>(L"Benchmark");
        info.pwszDefaultContent = const_cast<WCHAR*>(L"An alert of typical size that waits.");
        info.dwActionCount = 2;
        info.pActions = actions;
        info.dwDefaultActionID = 1;
    }

    // Shows `count` alerts, which wait, then closes them and waits for every outcome; false on a failure.
    bool ShowAndClose(int count, Arrivals& arrivals, const std::function<void()>& whileHeld)
    {
        arrivals.count = 0;
        arrivals.expected = count;
        ::ResetEvent(arrivals.all);
        std::vector<DWORD> ids;
        for (int i = 0; i < count; ++i)
        {
            DWORD id = 0;
            const DWORD result = show(&info, &OnOutcome, &arrivals, 0, &id);
            if (result != 0)
            {
                std::fprintf(stderr, "alert %d failed: result %lu\n", i, static_cast<unsigned long>(result));
                return false;
            }
            ids.push_back(id);
        }
        whileHeld();
        for (DWORD id : ids)
        {
            const DWORD result = close(id);
            if (result != 0)
            {
                std::fprintf(stderr, "closing alert %lu failed: %lu\n", static_cast<unsigned long>(id),
                             static_cast<unsigned long>(result));
                return false;
            }
        }
        if (::WaitForSingleObject(arrivals.all, 120000) != WAIT_OBJECT_0)
        {
            std::fprintf(stderr, "%d of %d outcomes arrived\n", arrivals.count.load(), count);
            return false;
        }
        return true;
    }
};

} // namespace

int main()
{
    bustest::HubProcess hub;
    bustest::ViewerProcess viewer(L"hold", 0); // shows every alert until it is deleted
    HMODULE library =
        ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    Road road;
    if (library)
    {
        road.show = reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"));
        road.close = reinterpret_cast<PFN_OvCloseZEVAAlert>(::GetProcAddress(library, "OvCloseZEVAAlert"));
    }
    if (!hub.running() || !road.show || !road.close || !viewer.WaitReady())
    {
        std::fprintf(stderr, "the bus, the viewer or Beaconry.dll could not start\n");
        return 1;
    }
    const Tessel::unique_handle hubProcess(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, hub.processId()));
    if (!hubProcess || Commit(hubProcess.get()) <= 0)
    {
        std::fprintf(stderr, "the hub's commit cannot be read\n");
        return 1;
    }
    Arrivals arrivals;
    // A few alerts first, so that what every alert shares (libraries, their first allocations) is there.
    const int idleThreads = ovbench::ThreadCount();
    if (!road.ShowAndClose(5, arrivals, [] {}))
    {
        return 1;
    }
    ovbench::WaitForThreadsBackTo(idleThreads, 5000);
    const double baseline = Commit();
    const double hubBaseline = Commit(hubProcess.get());
    double held = 0;
    double hubHeld = 0;
    int heldThreads = 0;
    const double start = ovbench::Ticks();
    if (!road.ShowAndClose(kAlerts, arrivals,
                           [&]
                           {
                               held = Commit();
                               hubHeld = Commit(hubProcess.get());
                               heldThreads = ovbench::ThreadCount();
                           }))
    {
        return 1;
    }
    const double shownAndClosed = ovbench::Ticks();
    const bool ended = ovbench::WaitForThreadsBackTo(idleThreads, 60000);
    const double after = Commit();
    // The hub lets go of an ended alert once its viewer has answered the delete: give it a moment.
    ::Sleep(1000);
    const double hubAfter = Commit(hubProcess.get());
    std::printf("[ BENCH    ] %d alerts waiting at once through OvShowZEVAAlert on the stand-in road:\n",
                kAlerts);
    PrintCommits("caller:", baseline, held, after, ended, true);
    PrintCommits("hub:   ", hubBaseline, hubHeld, hubAfter, true, false);
    std::printf("[ BENCH    ]   threads while they wait        %10d  (%+.2f per alert)\n", heldThreads,
                static_cast<double>(heldThreads - idleThreads) / kAlerts);
    std::printf("[ BENCH    ]   shown and closed in            %10.1f s\n", (shownAndClosed - start) / 1e6);
    std::fflush(stdout);
    return 0;
}
