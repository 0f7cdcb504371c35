// Benchmark of the display server's popup: ShowAlert until the popup is visible, and a click on its action
// button until the client's callback, against a bare cross-thread SendMessage and a bare out-of-process COM
// call to a trivial server of the benchmark's own (no code of the system in it), measured in the same run.
// The click's time is split at each hop (click -> page answer -> queue thread -> call helper thread ->
// client), from the stamps the display server records when asked ("RecordHopTimes"), each beside the bare
// step it stands for: a click on a button of another process (this program started again with
// "--bare-window"), a message posted to a window on another thread (for each of the two hand-overs between
// threads) and the COM call; their sum is the click's floor, and the click is held against twice that.
// Rounds that give no figure are counted and printed. Prints figures; asserts nothing.
#include "AlarmdeskRoadTest.h"
#include "BenchmarkSupport.h"

#include "core/TrustedModule.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace alarmdesktest;

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && std::wstring(argv[1]) == L"--bare-window")
    {
        return RunBareWindow(argv[2]);
    }
    EndStrayHost();
    ClearPageScript();
    InstallFolder install; // the page library lies in the platform folder: the layout
    ScriptAnswer(L"default", L"click");
    if (RegSvr32(false) != 0)
    {
        std::printf("regsvr32 failed\n");
        return 1;
    }
    const DWORD record = 1;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, kRecordHopTimes, REG_DWORD, &record, sizeof(record));
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    KeepCallbackInterfacesRegistered();
    int status = 0;
    {
        // The bare cross-thread base: a window on a thread of its own, sent a message that does nothing.
        HWND target = nullptr;
        Tessel::unique_handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::thread owner(
            [&target, &ready]
            {
                target =
                    ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
                ::SetEvent(ready.get());
                MSG message;
                while (::GetMessageW(&message, nullptr, 0, 0) > 0)
                {
                    ::DispatchMessageW(&message);
                }
                ::DestroyWindow(target);
            });
        ::WaitForSingleObject(ready.get(), INFINITE);

        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        BareSteps steps(self);
        ovbench::BareComServer bare(ovtest::BuildDir() + L"\\tests\\bare_com_server.exe");
        Microsoft::WRL::ComPtr<IOvAlarmdesk2> desk;
        const HRESULT hr =
            TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                    reinterpret_cast<void**>(desk.GetAddressOf()), 1);
        if (FAILED(hr) || !bare.ready())
        {
            std::printf("creation failed: 0x%08lX, the bare server's 0x%08lX\n",
                        static_cast<unsigned long>(hr), static_cast<unsigned long>(bare.created()));
            status = 1;
        }
        else
        {
            constexpr int kRounds = 20;
            std::vector<double> sends;
            std::vector<double> calls;
            std::vector<double> visible;
            std::vector<double> clicks;
            std::vector<double> floors, beforeCall, toClient;
            ovbench::ClickSplit split;
            int failed = 0;
            auto recorder = Tessel::MakeComObject<Recorder>();
            for (int round = 0; round < kRounds; ++round)
            {
                double start = ovbench::Ticks();
                ::SendMessageW(target, WM_NULL, 0, 0);
                sends.push_back(ovbench::Ticks() - start);
                const double call = bare.call();
                if (call < 0)
                {
                    std::printf("round %d: the bare COM call failed\n", round);
                    ++failed;
                    continue;
                }
                calls.push_back(call);
                const double bareClick = steps.Click();
                const double bareMessage = steps.Message();
                if (bareClick < 0 || bareMessage < 0)
                {
                    std::printf("round %d: a bare step of a click failed\n", round);
                    ++failed;
                    continue;
                }

                const std::wstring title = L"Bench " + std::to_wstring(round);
                Alert alert(title.c_str());
                DWORD id = 0;
                const size_t before = recorder->Calls().size();
                start = ovbench::Ticks();
                desk->ShowAlert(&alert.info, recorder.Get(), 60000, &id);
                const HWND popup = VisiblePopup(20000);
                if (popup == nullptr)
                {
                    std::printf("alert %lu never became visible\n", static_cast<unsigned long>(id));
                    ++failed;
                    desk->CloseAlert(id);
                    recorder->WaitForCalls(before + 1, 20000);
                    continue;
                }
                visible.push_back(ovbench::Ticks() - start);
                const HWND button = PopupChild(popup, L"Fix");
                start = ovbench::Ticks();
                ::PostMessageW(button, BM_CLICK, 0, 0);
                if (!recorder->WaitForCalls(before + 1, 20000))
                {
                    std::printf("no callback within 20 s for alert %lu\n", static_cast<unsigned long>(id));
                    ++failed;
                    continue;
                }
                const double clicked = ovbench::Ticks();
                clicks.push_back(clicked - start);
                split.AddBareSteps(bareClick, bareMessage);
                floors.push_back(bareClick + 2 * bareMessage + call);
                HopStamps hops;
                if (ReadHops(&hops) && hops.answer >= start && hops.client <= clicked)
                {
                    split.AddHops(start, hops.answer, hops.queue, hops.helper);
                    beforeCall.push_back(hops.client - hops.helper);
                    toClient.push_back(clicked - hops.client);
                }
                else
                {
                    ++split.noStamps;
                }
                // The next popup waits for this one's window thread; let it go first.
                const ULONGLONG until = ::GetTickCount64() + 5000;
                while (::FindWindowW(L"OvAlarmdeskShellMainWnd", nullptr) != nullptr &&
                       ::GetTickCount64() < until)
                {
                    ::Sleep(1);
                }
            }
            const ovbench::Figures s = ovbench::Summarise(sends);
            const ovbench::Figures c = ovbench::Summarise(calls);
            std::printf(
                "[ BENCH    ] display server popup, microseconds (the page's zoom timer waits 1 s before "
                "the popup shows, by design):\n");
            ovbench::PrintFigures("bare cross-thread SendMessage (base)", s);
            ovbench::PrintFigures("bare out-of-process COM call (base)", c);
            ovbench::PrintFailures("rounds without a figure", failed, kRounds);
            if (!visible.empty() && !clicks.empty())
            {
                const ovbench::Figures v = ovbench::Summarise(visible);
                const ovbench::Figures k = ovbench::Summarise(clicks);
                ovbench::PrintFigures("ShowAlert -> popup visible", v, "a COM call", &c);
                ovbench::PrintFigures("click -> callback", k, "a COM call", &c);
                ovbench::PrintFigures("click -> callback", k, "a SendMessage", &s);
                const ovbench::Figures f = ovbench::Summarise(floors);
                ovbench::PrintClickSplit(split, "the server's", kRounds);
                if (!split.toAnswer.empty())
                {
                    ovbench::PrintFigures("call helper thread, before its call",
                                          ovbench::Summarise(beforeCall));
                    ovbench::PrintFigures("call into the client -> its callback ran",
                                          ovbench::Summarise(toClient), "a COM call", &c);
                }
                ovbench::PrintFigures("floor: bare click + 2 messages + COM call", f);
                ovbench::PrintFigures("click -> callback", k, "its floor", &f, 2.0);
            }
        }
        ::PostMessageW(target, WM_QUIT, 0, 0);
        owner.join();
        desk.Reset();
        if (EndHost() == STILL_ACTIVE) // the host this run started
        {
            KillHost();
        }
    }
    ::CoUninitialize();
    ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, kRecordHopTimes);
    RegSvr32(true);
    ClearPageScript();
    return status;
}
