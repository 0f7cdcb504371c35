// Benchmark of the whole road: an export until the popup is visible, and a click on its action button
// until the caller's callback, against the sum of the road's bare hops (named-pipe round trips and
// out-of-process COM calls) measured interleaved in the same run. Prints figures; asserts nothing.
#include "RoadSupport.h"

#include "BenchmarkSupport.h"
#include "core/TrustedModule.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace roadtest;

namespace
{

// The hops of an alert's way to the screen: the instance id and the show request (caller and hub), the
// forward to the viewer and the viewer's reply; the verified creation's class object and instance, and
// ShowAlert.
constexpr int kShowPipeTrips = 4;
constexpr int kShowComCalls = 3;
// And back: the display server's callback into the viewer; the outcome's way through the hub to the
// caller and the caller's two unsubscriptions before its callback runs.
constexpr int kOutcomePipeTrips = 3;
constexpr int kOutcomeComCalls = 1;
constexpr int kRounds = 15;

} // namespace

int main()
{
    Road road;
    const std::string why = road.start();
    if (!why.empty())
    {
        std::printf("the road did not come up: %s\n", why.c_str());
        return 1;
    }
    alarmdesktest::ScriptAnswer(L"default", L"click"); // the page waits for the user
    ovbench::EchoServer echo(ovtest::BuildDir() + L"\\tests\\pipe_echo.exe");
    ovbench::PipeClient pipe;
    if (!echo.started() || !pipe.connect(echo.pipe(), 10000))
    {
        std::printf("the echo server did not come up\n");
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    {
        Microsoft::WRL::ComPtr<IOvAlarmdesk2> desk;
        const HRESULT hr =
            TrustedCoCreateInstance(alarmdesktest::kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                    IID_IOvAlarmdesk2, reinterpret_cast<void**>(desk.GetAddressOf()), 1);
        if (FAILED(hr))
        {
            std::printf("creation failed: 0x%08lX\n", static_cast<unsigned long>(hr));
            status = 1;
        }
        std::vector<double> trips, calls, visible, clicks, showHops, outcomeHops;
        std::vector<std::unique_ptr<Outcome>> outcomes;
        for (int round = 0; status == 0 && round < kRounds; ++round)
        {
            char out[64] = {1};
            char in[64] = {};
            double start = ovbench::Ticks();
            pipe.roundTrip(out, sizeof(out), in, sizeof(in));
            const double trip = ovbench::Ticks() - start;
            start = ovbench::Ticks();
            desk->CloseAlert(0x7FFFFFF0); // an id never given: one bare call
            const double call = ovbench::Ticks() - start;
            trips.push_back(trip);
            calls.push_back(call);
            showHops.push_back(kShowPipeTrips * trip + kShowComCalls * call);
            outcomeHops.push_back(kOutcomePipeTrips * trip + kOutcomeComCalls * call);

            CallerAlert alert(L"Road bench " + std::to_wstring(round));
            // Kept to the end: a round given up on may still be answered later.
            outcomes.push_back(std::make_unique<Outcome>());
            Outcome& outcome = *outcomes.back();
            DWORD id = 0;
            start = ovbench::Ticks();
            if (road.show(alert, &outcome, &id) != 0)
            {
                std::printf("round %d: the export failed\n", round);
                std::fflush(stdout);
                continue;
            }
            const HWND popup = alarmdesktest::VisiblePopup(20000);
            if (popup == nullptr)
            {
                std::printf("round %d: alert %lu never became visible\n", round,
                            static_cast<unsigned long>(id));
                road.close(id);
                ::WaitForSingleObject(outcome.arrived.get(), 20000);
                continue;
            }
            visible.push_back(ovbench::Ticks() - start);
            const HWND button = alarmdesktest::PopupChild(popup, L"Fix");
            start = ovbench::Ticks();
            ::PostMessageW(button, BM_CLICK, 0, 0);
            if (::WaitForSingleObject(outcome.arrived.get(), 20000) != WAIT_OBJECT_0)
            {
                std::printf("round %d: no callback within 20 s\n", round);
                std::fflush(stdout);
                continue;
            }
            clicks.push_back(ovbench::Ticks() - start);
            WaitNoPopup(5000); // the next popup waits for this one's window thread
        }
        if (status == 0)
        {
            std::printf(
                "[ BENCH    ] whole alert road, microseconds (the page's zoom timer waits 1 s before the "
                "popup shows, by design):\n");
            const ovbench::Figures t = ovbench::Summarise(trips);
            const ovbench::Figures c = ovbench::Summarise(calls);
            const ovbench::Figures s = ovbench::Summarise(showHops);
            const ovbench::Figures o = ovbench::Summarise(outcomeHops);
            ovbench::PrintFigures("bare named-pipe round trip (base)", t);
            ovbench::PrintFigures("bare out-of-process COM call (base)", c);
            ovbench::PrintFigures("sum of the bare hops to the screen (base)", s);
            ovbench::PrintFigures("sum of the bare hops back (base)", o);
            if (!visible.empty() && !clicks.empty())
            {
                ovbench::PrintFigures("export -> popup visible", ovbench::Summarise(visible), "its bare hops",
                                      &s);
                ovbench::PrintFigures("click -> caller's callback", ovbench::Summarise(clicks),
                                      "its bare hops", &o);
            }
            else
            {
                status = 1;
            }
        }
    }
    ::CoUninitialize();
    return status;
}
