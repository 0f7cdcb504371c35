// Benchmark of the whole road: an export until the popup is visible, and a click on its action button
// until the caller's callback, against the sum of the road's bare hops measured interleaved in the same
// run: the messages that crossed the hub during that stretch (counted from the hub's message ids, each
// priced as one leg of a bare named-pipe round trip) and the out-of-process COM calls, priced as a bare call
// to a trivial server of the benchmark's own. The click's time is split at each hop (click -> page answer ->
// queue thread -> call helper thread -> the viewer's callback -> the outcome message in this process -> the
// caller's callback) from the display server's hop stamps and the arrival of the bus observer's copy of the
// outcome message, each beside the bare step it stands for (a click on a button of another process, a
// message to another thread, the bare hops back); their sum is the click's floor, and the click is held
// against twice that. Rounds that give no figure are counted and printed. Prints figures; asserts nothing.
#include "RoadSupport.h"

#include "BenchmarkSupport.h"
#include "alertcontract/AlertTopics.h"
#include "core/TrustedModule.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace roadtest;

namespace
{

// The COM calls of the road, which no counter outside the viewer's and the display server's processes
// sees: to the screen, the verified creation's class object and instance, and ShowAlert; back, the display
// server's callback into the viewer.
constexpr int kShowComCalls = 3;
constexpr int kOutcomeComCalls = 1;
constexpr int kRounds = 15;

// Reads the hub's message counter: a probe published to a topic of its own comes back stamped with the
// hub's next message id, so two probes tell how many messages the hub stamped between them.
class HubCounter
{
public:
    explicit HubCounter(Kestro::MessageBusClient& bus)
        : m_bus(bus), m_topic(L"OvBench.Probe." + std::to_wstring(::GetCurrentProcessId())),
          m_arrived(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        m_subscribed = m_bus.subscribe(m_topic, L"ovbench.probe",
                                       [this](std::shared_ptr<Kestro::Message> message)
                                       {
                                           m_last = message->getHeader()->messageId;
                                           ::SetEvent(m_arrived.get());
                                           return 0u;
                                       }) == 0;
    }
    ~HubCounter()
    {
        if (m_subscribed)
        {
            m_bus.unsubscribe(L"ovbench.probe");
        }
    }
    HubCounter(const HubCounter&) = delete;
    HubCounter& operator=(const HubCounter&) = delete;

    // The message id the hub gave the probe; 0 when it did not come back.
    uint64_t probe()
    {
        ::ResetEvent(m_arrived.get());
        const auto message = Kestro::Message::create(m_topic, L"", L"{}");
        if (!m_subscribed || !message || m_bus.publish(message) != 0 ||
            ::WaitForSingleObject(m_arrived.get(), 10000) != WAIT_OBJECT_0)
        {
            return 0;
        }
        return m_last;
    }

private:
    Kestro::MessageBusClient& m_bus;
    std::wstring m_topic;
    Tessel::unique_handle m_arrived;
    std::atomic<uint64_t> m_last{0};
    bool m_subscribed = false;
};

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
    // The display server records the hops of each answer (read when its UI host starts, at the first alert).
    const DWORD record = 1;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, alarmdesktest::kProviderKey, alarmdesktest::kRecordHopTimes,
                      REG_DWORD, &record, sizeof(record));
    alarmdesktest::BareSteps steps(ovtest::BuildDir() + L"\\tests\\alertserver\\alertserver_benchmark.exe");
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
        ovbench::BareComServer bare(ovtest::BuildDir() + L"\\tests\\bare_com_server.exe");
        HubCounter hub(road.observer().client());
        if (!bare.ready() || hub.probe() == 0)
        {
            std::printf("the bare COM server (0x%08lX) or the hub's counter did not come up\n",
                        static_cast<unsigned long>(bare.created()));
            status = 1;
        }
        std::vector<double> trips, calls, visible, clicks, showHops, outcomeHops, showMessages,
            outcomeMessages, floors, toViewer, toCaller, toOutcomeHere, outcomeToCallback;
        ovbench::ClickSplit split;
        std::vector<std::unique_ptr<Outcome>> outcomes;
        int failed = 0;
        for (int round = 0; status == 0 && round < kRounds; ++round)
        {
            char out[64] = {1};
            char in[64] = {};
            double start = ovbench::Ticks();
            const bool tripped = pipe.roundTrip(out, sizeof(out), in, sizeof(in));
            const double trip = ovbench::Ticks() - start;
            const double call = bare.call();
            if (!tripped || call < 0)
            {
                std::printf("round %d: a bare hop failed\n", round);
                ++failed;
                continue;
            }
            const double bareClick = steps.Click();
            const double bareMessage = steps.Message();
            if (bareClick < 0 || bareMessage < 0)
            {
                std::printf("round %d: a bare step of a click failed\n", round);
                ++failed;
                continue;
            }
            trips.push_back(trip);
            calls.push_back(call);

            CallerAlert alert(L"Road bench " + std::to_wstring(round));
            // Kept to the end: a round given up on may still be answered later.
            outcomes.push_back(std::make_unique<Outcome>());
            Outcome& outcome = *outcomes.back();
            DWORD id = 0;
            const uint64_t before = hub.probe();
            start = ovbench::Ticks();
            if (road.show(alert, &outcome, &id) != 0)
            {
                std::printf("round %d: the export failed\n", round);
                std::fflush(stdout);
                ++failed;
                continue;
            }
            const HWND popup = alarmdesktest::VisiblePopup(20000);
            if (popup == nullptr)
            {
                std::printf("round %d: alert %lu never became visible\n", round,
                            static_cast<unsigned long>(id));
                ++failed;
                road.close(id);
                ::WaitForSingleObject(outcome.arrived.get(), 20000);
                continue;
            }
            const double shown = ovbench::Ticks() - start;
            const uint64_t onScreen = hub.probe();
            const HWND button = alarmdesktest::PopupChild(popup, L"Fix");
            start = ovbench::Ticks();
            ::PostMessageW(button, BM_CLICK, 0, 0);
            if (::WaitForSingleObject(outcome.arrived.get(), 20000) != WAIT_OBJECT_0)
            {
                std::printf("round %d: no callback within 20 s\n", round);
                std::fflush(stdout);
                ++failed;
                continue;
            }
            const double clickedAt = ovbench::Ticks();
            const double clicked = clickedAt - start;
            alarmdesktest::HopStamps hops;
            const bool stamped =
                alarmdesktest::ReadHops(&hops) && hops.answer >= start && hops.client <= clickedAt;
            const uint64_t after = hub.probe();
            WaitNoPopup(5000); // the next popup waits for this one's window thread
            if (before == 0 || onScreen <= before || after <= onScreen)
            {
                std::printf("round %d: the hub's counter did not answer\n", round);
                ++failed;
                continue;
            }
            // The probe itself is one of the messages counted between two probes.
            const double toScreen = static_cast<double>(onScreen - before - 1);
            const double back = static_cast<double>(after - onScreen - 1);
            visible.push_back(shown);
            clicks.push_back(clicked);
            showMessages.push_back(toScreen);
            outcomeMessages.push_back(back);
            showHops.push_back(toScreen * trip / 2 + kShowComCalls * call);
            outcomeHops.push_back(back * trip / 2 + kOutcomeComCalls * call);
            split.AddBareSteps(bareClick, bareMessage);
            floors.push_back(bareClick + 2 * bareMessage + outcomeHops.back());
            if (stamped)
            {
                split.AddHops(start, hops.answer, hops.queue, hops.helper);
                toViewer.push_back(hops.client - hops.helper);
                toCaller.push_back(clickedAt - hops.client);
                // The observer's copy of the outcome message arrives in this process beside the caller's.
                const double here = road.observer().arrivedAt(ZRN::AlertTopics::Result(id));
                if (here >= hops.client && here <= clickedAt)
                {
                    toOutcomeHere.push_back(here - hops.client);
                    outcomeToCallback.push_back(clickedAt - here);
                }
            }
            else
            {
                ++split.noStamps;
            }
        }
        if (status == 0)
        {
            std::printf(
                "[ BENCH    ] whole alert road, microseconds (the page's zoom timer waits 1 s before the "
                "popup shows, by design; a message through the hub is priced as half a bare pipe round "
                "trip):\n");
            const ovbench::Figures t = ovbench::Summarise(trips);
            const ovbench::Figures c = ovbench::Summarise(calls);
            const ovbench::Figures s = ovbench::Summarise(showHops);
            const ovbench::Figures o = ovbench::Summarise(outcomeHops);
            const ovbench::Figures m = ovbench::Summarise(showMessages);
            const ovbench::Figures b = ovbench::Summarise(outcomeMessages);
            ovbench::PrintFigures("bare named-pipe round trip (base)", t);
            ovbench::PrintFigures("bare out-of-process COM call (base)", c);
            std::printf(
                "[ BENCH    ] %-46s median %.0f (%.0f - %.0f) messages through the hub + %d COM calls\n",
                "hops to the screen, measured", m.median, m.p10, m.p90, kShowComCalls);
            std::printf(
                "[ BENCH    ] %-46s median %.0f (%.0f - %.0f) messages through the hub + %d COM call\n",
                "hops back, measured", b.median, b.p10, b.p90, kOutcomeComCalls);
            ovbench::PrintFigures("sum of the bare hops to the screen (base)", s);
            ovbench::PrintFigures("sum of the bare hops back (base)", o);
            ovbench::PrintFailures("rounds without a figure", failed, kRounds);
            if (!visible.empty() && !clicks.empty())
            {
                ovbench::PrintFigures("export -> popup visible", ovbench::Summarise(visible), "its bare hops",
                                      &s);
                ovbench::PrintFigures("click -> caller's callback", ovbench::Summarise(clicks),
                                      "its bare hops", &o);
                const ovbench::Figures f = ovbench::Summarise(floors);
                ovbench::PrintClickSplit(split, "the display server's", kRounds);
                if (!split.toAnswer.empty())
                {
                    ovbench::PrintFigures("call helper thread, before its call",
                                          ovbench::Summarise(toViewer));
                    ovbench::PrintFigures("call into the viewer -> caller's callback",
                                          ovbench::Summarise(toCaller), "the bare hops back", &o);
                    if (!toOutcomeHere.empty())
                    {
                        ovbench::PrintFigures("  call into the viewer -> outcome in this process",
                                              ovbench::Summarise(toOutcomeHere), "the bare hops back", &o);
                        ovbench::PrintFigures("  outcome in this process -> caller's callback",
                                              ovbench::Summarise(outcomeToCallback));
                    }
                }
                ovbench::PrintFigures("floor: bare click + 2 messages + hops back", f);
                ovbench::PrintFigures("click -> caller's callback", ovbench::Summarise(clicks), "its floor",
                                      &f, 2.0);
            }
            else
            {
                status = 1;
            }
        }
    }
    ::CoUninitialize();
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, alarmdesktest::kProviderKey, alarmdesktest::kRecordHopTimes);
    return status;
}
