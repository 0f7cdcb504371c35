// Benchmark of the display server: ShowAlert until the client's callback through the display double,
// against two bare out-of-process calls on the same server in the same run (a round trip costs at least
// the call in and the call back). Prints figures; asserts nothing.
#include "AlarmdeskRoadTest.h"
#include "BenchmarkSupport.h"

#include "core/TrustedModule.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace alarmdesktest;

int main()
{
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kDisplayKey);
    if (RegSvr32(false) != 0)
    {
        std::printf("regsvr32 failed\n");
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    int status = 0;
    {
        Microsoft::WRL::ComPtr<IOvAlarmdesk2> desk;
        const double startCreate = ovbench::Ticks();
        const HRESULT hr =
            TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                    reinterpret_cast<void**>(desk.GetAddressOf()), 1);
        const double created = ovbench::Ticks() - startCreate;
        if (FAILED(hr))
        {
            std::printf("creation failed: 0x%08lX\n", static_cast<unsigned long>(hr));
            status = 1;
        }
        else
        {
            std::printf("first creation (launches the UI host): %.0f ms\n", created / 1000.0);
            constexpr int kRounds = 100;
            int missed = 0;
            std::vector<double> bare;
            std::vector<double> shows;
            auto recorder = Tessel::MakeComObject<Recorder>();
            for (int round = 0; round < kRounds; ++round)
            {
                // Two bare calls: a close of an id that was never given.
                double start = ovbench::Ticks();
                desk->CloseAlert(0x7FFFFFF0);
                desk->CloseAlert(0x7FFFFFF0);
                bare.push_back(ovbench::Ticks() - start);

                const std::wstring title = L"Bench " + std::to_wstring(round);
                ScriptAnswer(title, L"action", 1);
                Alert alert(title.c_str());
                DWORD id = 0;
                const size_t before = recorder->Calls().size();
                start = ovbench::Ticks();
                desk->ShowAlert(&alert.info, recorder.Get(), 1000, &id);
                if (!recorder->WaitForCalls(before + 1, 40000))
                {
                    // Figures only: the road tests hold the server to one callback per alert.
                    std::printf("no callback within 40 s for alert %lu\n", static_cast<unsigned long>(id));
                    ++missed;
                    continue;
                }
                shows.push_back(ovbench::Ticks() - start);
                ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(kDisplayKey) + L"\\" + title).c_str());
            }
            if (!shows.empty())
            {
                const ovbench::Figures b = ovbench::Summarise(bare);
                const ovbench::Figures s = ovbench::Summarise(shows);
                std::printf("two bare out-of-process calls:       median %8.0f us  p90 %8.0f us\n", b.median,
                            b.p90);
                std::printf(
                    "ShowAlert -> callback (display double): median %8.0f us  p90 %8.0f us  (%.1fx)\n",
                    s.median, s.p90, s.median / b.median);
            }
        }
        desk.Reset();
        EndHost(); // the host this run started
    }
    ::CoUninitialize();
    RegSvr32(true);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kDisplayKey);
    return status;
}
