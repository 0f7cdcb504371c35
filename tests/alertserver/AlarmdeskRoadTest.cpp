// The display server for real: regsvr32 registers Alarmdesk.dll in the prefix, a client's verified
// creation makes COM launch the stand-in UI host program with "/platui", Panekit.dll loads the display
// server as a provider, and alerts go through the queue to the display double and back to the client's
// callback object across processes. One host serves the suite; the last test ends it.
#include "AlarmdeskRoadTest.h"

#include "Platform/COvAltPlugin_Helper.h"
#include "alertserver/AlertWindow.h"
#include "core/ComHolders.h"
#include "core/TrustedModule.h"
#include "uihost/CommandLine.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

using namespace alarmdesktest;
using Microsoft::WRL::ComPtr;

namespace
{

constexpr const wchar_t* kClsidKey = L"CLSID\\{132DB361-34A1-43A3-9ECC-5BE245730365}";
constexpr const wchar_t* kAutomationKey = L"CLSID\\{45F5697C-8C8C-4FDF-994E-C452372992E0}";
constexpr const wchar_t* kAppIdKey = L"AppID\\{A1EC2A24-98CD-490E-A9B2-6025C0CB89A0}";
constexpr const wchar_t* kPluginId = L"RoadPlugin";

std::wstring ReadText(HKEY root, const std::wstring& key, const wchar_t* name)
{
    wchar_t value[1024] = {};
    DWORD bytes = sizeof(value) - sizeof(wchar_t);
    if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
    {
        return L"<missing>";
    }
    return value;
}

bool KeyExists(HKEY root, const std::wstring& key)
{
    Tessel::unique_hkey opened;
    return ::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, opened.put()) == ERROR_SUCCESS;
}

// The permission value as SDDL text; empty when missing or unreadable.
std::wstring Permission(const wchar_t* name)
{
    BYTE data[1024] = {};
    DWORD bytes = sizeof(data);
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kAppIdKey, name, RRF_RT_REG_BINARY, nullptr, data, &bytes) !=
        ERROR_SUCCESS)
    {
        return L"";
    }
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(data, SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, &text, nullptr))
    {
        return L"";
    }
    Tessel::unique_hlocal held(text);
    return text;
}

class AlarmdeskRoad : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        EndStrayHost();
        ClearPageScript();
        ::DeleteFileW(TranscriptPath().c_str());
        // The page address names the page library in the platform folder: the layout, for the suite.
        s_install = std::make_unique<InstallFolder>();
        s_comStarted = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        KeepCallbackInterfacesRegistered();
        Register();
    }
    static void TearDownTestSuite()
    {
        s_desk.Reset();
        if (EndHost() == STILL_ACTIVE)
        {
            KillHost();
        }
        if (s_comStarted)
        {
            ::CoUninitialize();
        }
        RegSvr32(true);
        ClearPageScript();
        s_install.reset();
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                         (std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + kPluginId).c_str());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\AlertPlugin");
    }

protected:
    static IOvAlarmdesk2* Desk()
    {
        if (!s_desk)
        {
            EXPECT_EQ(S_OK,
                      TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                              reinterpret_cast<void**>(s_desk.GetAddressOf()), 1));
        }
        return s_desk.Get();
    }
    static DWORD Show(const Alert& alert, Recorder* recorder, HRESULT expected = S_OK)
    {
        DWORD id = 0;
        IOvAlarmdesk2* desk = Desk();
        if (desk == nullptr)
        {
            ADD_FAILURE() << "no display server to show the alert";
            return id;
        }
        EXPECT_EQ(expected,
                  desk->ShowAlert(const_cast<tagOVVIREL_ALERT_INFO*>(&alert.info), recorder, 60000, &id));
        return id;
    }

    static ComPtr<IOvAlarmdesk2> s_desk;
    static bool s_comStarted;
    static std::unique_ptr<InstallFolder> s_install;
};

ComPtr<IOvAlarmdesk2> AlarmdeskRoad::s_desk;
std::unique_ptr<InstallFolder> AlarmdeskRoad::s_install;
bool AlarmdeskRoad::s_comStarted = false;

TEST_F(AlarmdeskRoad, Regsvr32WritesTheClassesAppIdProviderAndProxiesAndRemovesThemAgain)
{
    const std::wstring program = L"\"" + InstallDir() + L"\\ovuicnt.exe\" /platui";
    for (const wchar_t* clsid : {kClsidKey, kAutomationKey})
    {
        const std::wstring key(clsid);
        EXPECT_EQ(program, ReadText(HKEY_CLASSES_ROOT, key + L"\\LocalServer32", nullptr));
        EXPECT_EQ(L"{A1EC2A24-98CD-490E-A9B2-6025C0CB89A0}", ReadText(HKEY_CLASSES_ROOT, key, L"AppID"));
        EXPECT_EQ(L"{51D548DC-523C-415A-9058-95F227C8DCB7}",
                  ReadText(HKEY_CLASSES_ROOT, key + L"\\TypeLib", nullptr));
    }
    EXPECT_EQ(L"Alarmdesk.CoOvAlarmdesk.1",
              ReadText(HKEY_CLASSES_ROOT, std::wstring(kClsidKey) + L"\\ProgID", nullptr));
    EXPECT_EQ(L"Interactive User", ReadText(HKEY_CLASSES_ROOT, kAppIdKey, L"RunAs"));
    for (const wchar_t* name : {L"LaunchPermission", L"AccessPermission"})
    {
        const std::wstring sddl = Permission(name);
        for (const wchar_t* trustee : {L";;;IU)", L";;;SY)", L";;;BA)"})
        {
            EXPECT_NE(std::wstring::npos, sddl.find(trustee))
                << ovtest::Narrow(name) << ": " << ovtest::Narrow(sddl);
        }
        EXPECT_EQ(std::wstring::npos, sddl.find(L";;;WD)")) << ovtest::Narrow(sddl);
    }
    EXPECT_EQ(InstallDir() + L"\\Alarmdesk.dll", ReadText(HKEY_LOCAL_MACHINE, kProviderKey, L"Path"));
    DWORD simple = 0;
    DWORD bytes = sizeof(simple);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"SimpleMode", RRF_RT_REG_DWORD,
                                            nullptr, &simple, &bytes));
    EXPECT_EQ(1u, simple);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\{51D548DC-523C-415A-9058-95F227C8DCB7}"));
    for (const wchar_t* iid :
         {L"{AABF8098-3AC0-4A52-B83D-CDF4C16DF28E}", L"{FA8D6E53-AEBE-464C-8113-0C4691E7696C}",
          L"{FD542581-722E-45BE-BED4-62A1BE46AF03}"})
    {
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, std::wstring(L"Interface\\") + iid + L"\\ProxyStubClsid32"))
            << ovtest::Narrow(iid);
    }

    ASSERT_EQ(0u, RegSvr32(true));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAutomationKey));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProviderKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\{AABF8098-3AC0-4A52-B83D-CDF4C16DF28E}"));
    EXPECT_EQ(L"Interactive User", ReadText(HKEY_CLASSES_ROOT, kAppIdKey, L"RunAs")) << "the AppID stays";
    // Unregistering twice is no error; registering again serves the rest of the suite.
    EXPECT_EQ(0u, RegSvr32(true));
    Register();
    EXPECT_EQ(program, ReadText(HKEY_CLASSES_ROOT, std::wstring(kClsidKey) + L"\\LocalServer32", nullptr));
}

TEST_F(AlarmdeskRoad, Regsvr32FailingMidwayFailsAndLeavesNoClassEntries)
{
    ASSERT_EQ(0u, RegSvr32(true));
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kAppIdKey);
    // A volatile type library key takes no lasting version key: the registration fails after it wrote the
    // classes and the AppID.
    const std::wstring typeLibKey = L"TypeLib\\{51D548DC-523C-415A-9058-95F227C8DCB7}";
    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, typeLibKey.c_str());
    Tessel::unique_hkey volatileKey;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_CLASSES_ROOT, typeLibKey.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, volatileKey.put(), nullptr));
    volatileKey.reset();

    const DWORD failed = RegSvr32(false);
    EXPECT_NE(0u, failed) << "regsvr32 reported success without the type library";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAutomationKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kAppIdKey)) << "the AppID it made stays behind";
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kProviderKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\{AABF8098-3AC0-4A52-B83D-CDF4C16DF28E}"));

    ::RegDeleteTreeW(HKEY_CLASSES_ROOT, typeLibKey.c_str());
    Register();
    EXPECT_EQ(L"Interactive User", ReadText(HKEY_CLASSES_ROOT, kAppIdKey, L"RunAs"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
}

TEST_F(AlarmdeskRoad, VerifiedCreationLaunchesTheUiHostWhichServesTheDisplayServer)
{
    ASSERT_NE(nullptr, Desk());
    // A plain creation asks for IClassFactory, which the class object refuses.
    ComPtr<IOvAlarmdesk> plain;
    EXPECT_TRUE(FAILED(::CoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk,
                                          reinterpret_cast<void**>(plain.GetAddressOf()))));
    // The server is the UI host program that COM started.
    HWND host = ::FindWindowW(OvSef::kDefaultWindowName, nullptr);
    ASSERT_NE(nullptr, host);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(host, &pid);
    Tessel::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ASSERT_TRUE(process);
    wchar_t image[MAX_PATH] = {};
    DWORD chars = MAX_PATH;
    ASSERT_TRUE(::QueryFullProcessImageNameW(process.get(), 0, image, &chars));
    EXPECT_EQ(0, _wcsicmp(image, (InstallDir() + L"\\ovuicnt.exe").c_str())) << ovtest::Narrow(image);

    // Information notifications are not the display server's.
    ComPtr<IOvNotificationMgr> notifications;
    ASSERT_EQ(S_OK, Desk()->QueryInterface(IID_IOvNotificationMgr,
                                           reinterpret_cast<void**>(notifications.GetAddressOf())));
    tagOVVIREL_ALERT_ACTION action = {1, const_cast<WCHAR*>(L"OK")};
    VISTULE_NOTIFICATION_INFO info = {const_cast<WCHAR*>(L"T"), const_cast<WCHAR*>(L"N"), 1, 1, &action};
    DWORD id = 77;
    EXPECT_EQ(E_NOTIMPL, notifications->ShowVistuleNotification(&info, nullptr, &id));
    EXPECT_EQ(E_NOTIMPL, notifications->CloseVistuleNotification(1));
}

// Clients that each take an object, call it once and let it go, one after another: the release of the
// last object serving an interface must never stall the thread that serves every client (under Wine it
// unregisters the interface and waits for its calls, and a call ending at that very moment could be missed
// for good).
TEST_F(AlarmdeskRoad, ObjectsTakenCalledAndReleasedOneAfterAnotherNeverStallTheServer)
{
    ASSERT_NE(nullptr, Desk()); // the host runs
    s_desk.Reset();             // no object of the suite outlives a round
    constexpr int kRounds = 200;
    // Shared with the client thread, which a stalled server leaves behind past the end of the test.
    struct Progress
    {
        std::atomic<int> done{0};
        std::atomic<HRESULT> failure{S_OK};
    };
    const auto progress = std::make_shared<Progress>();
    std::thread client(
        [progress]
        {
            const HRESULT com = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int i = 0; i < kRounds && SUCCEEDED(progress->failure.load()); ++i)
            {
                ComPtr<IOvAlarmdesk2> desk;
                HRESULT hr =
                    TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                            reinterpret_cast<void**>(desk.GetAddressOf()), 1);
                if (SUCCEEDED(hr))
                {
                    hr = desk->CloseAlert(0x7FFFFFFF);
                }
                if (FAILED(hr))
                {
                    progress->failure = hr;
                }
                desk.Reset();
                ++progress->done;
            }
            if (SUCCEEDED(com))
            {
                ::CoUninitialize();
            }
        });
    // A round takes milliseconds; a server that stalls never finishes one again.
    int seen = -1;
    for (ULONGLONG quiet = ::GetTickCount64();
         progress->done.load() < kRounds && SUCCEEDED(progress->failure.load());)
    {
        if (progress->done.load() != seen)
        {
            seen = progress->done.load();
            quiet = ::GetTickCount64();
        }
        else if (::GetTickCount64() - quiet > 60000)
        {
            break;
        }
        ::Sleep(50);
    }
    const int done = progress->done.load();
    const bool finished = done == kRounds || FAILED(progress->failure.load());
    EXPECT_EQ(S_OK, progress->failure.load());
    EXPECT_EQ(kRounds, done) << "the server stopped answering after " << done << " rounds";
    if (finished)
    {
        client.join();
    }
    else
    {
        KillHost(); // the stalled host goes, which ends the client's call
        client.detach();
    }
}

struct Outcome
{
    const char* what;
    const wchar_t* title;
    const wchar_t* answer;
    DWORD scriptedAction;
    const wchar_t* scriptedOptions;
    DWORD reason;
    DWORD action;
    std::vector<std::pair<DWORD, LONG>> options;
    DWORD links; // link calls before the close, each with id 5
};

void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << o.what;
}

class AlarmdeskOutcome : public AlarmdeskRoad, public ::testing::WithParamInterface<Outcome>
{
};

TEST_P(AlarmdeskOutcome, TheClientIsCalledBackExactlyOnceWithTheAnswer)
{
    const Outcome& o = GetParam();
    ScriptAnswer(o.title, o.answer, o.scriptedAction, o.scriptedOptions, 5);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(o.title);
    const DWORD id = Show(alert, recorder.Get());
    ASSERT_NE(0u, id);
    ASSERT_TRUE(recorder->WaitForCalls(o.links + 1));
    // Anything late would arrive while the next alert's round trip runs.
    auto next = Tessel::MakeComObject<Recorder>();
    const std::wstring nextTitle = std::wstring(o.title) + L" next";
    ScriptAnswer(nextTitle, L"action", 1);
    Alert following(nextTitle.c_str());
    Show(following, next.Get());
    ASSERT_TRUE(next->WaitForCalls(1));

    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(o.links + 1, calls.size());
    for (DWORD i = 0; i < o.links; ++i)
    {
        EXPECT_EQ(VIREL_LINK_CLICKED, calls[i].type);
        EXPECT_EQ(5u, calls[i].linkId);
    }
    const Call& closed = calls.back();
    EXPECT_EQ(id, closed.alertId);
    EXPECT_EQ(VIREL_ALERT_CLOSED, closed.type);
    EXPECT_EQ(o.reason, closed.reason);
    EXPECT_EQ(o.action, closed.action);
    EXPECT_EQ(o.options, closed.options);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AlarmdeskOutcome,
    ::testing::Values(
        // The user's choice, with the option states the page read.
        Outcome{"action with options", L"Act", L"action", 3, L"7:1,9:0", 0, 3, {{7, 1}, {9, 0}}, 0},
        // A time-out: the default action and the options as the client gave them.
        Outcome{"time-out", L"Time out", L"timeout", 0, L"", 1, 2, {{7, 0}, {9, 1}}, 0},
        Outcome{"dismissal", L"Dismiss", L"dismiss", 4, L"", 0, 4, {{7, 0}, {9, 1}}, 0},
        Outcome{"link, then the answer", L"Link", L"link", 1, L"", 0, 1, {}, 1},
        Outcome{"aborted by the display", L"Abort", L"abort", 0, L"", 2, 2, {{7, 0}, {9, 1}}, 0}),
    [](const ::testing::TestParamInfo<Outcome>& info)
    {
        std::string name = info.param.what;
        for (char& c : name)
        {
            c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST_F(AlarmdeskRoad, TheQueueOrdersByPriorityRefusesDuplicatesAndClosesQueuedAndShownAlerts)
{
    ScriptAnswer(L"Hold", L"hold");
    for (const wchar_t* title : {L"P3", L"P2a", L"P2b"})
    {
        ScriptAnswer(title, L"action", 1);
    }
    ScriptAnswer(L"Queued", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert hold(L"Hold");
    const DWORD held = Show(hold, recorder.Get());
    // Same texts while it is displayed: refused, and still given an id.
    Alert copy(L"Hold", 9);
    copy.options[0].bSelected = 1;
    const DWORD refused = Show(copy, recorder.Get(), E_INVALIDARG);
    EXPECT_EQ(held + 1, refused);

    Alert p3(L"P3", 3);
    Alert p2a(L"P2a", 2);
    Alert p2b(L"P2b", 2);
    Alert queued(L"Queued", 4);
    const DWORD id3 = Show(p3, recorder.Get());
    const DWORD id2a = Show(p2a, recorder.Get());
    const DWORD id2b = Show(p2b, recorder.Get());
    const DWORD idq = Show(queued, recorder.Get());
    EXPECT_EQ(refused + 1, id3);
    EXPECT_EQ(id3 + 1, id2a);
    EXPECT_EQ(id2a + 1, id2b);
    EXPECT_EQ(id2b + 1, idq);
    // A queued duplicate differing only in priority and options.
    Alert p3again(L"P3", 0);
    p3again.options[1].bSelected = 0;
    EXPECT_EQ(idq + 1, Show(p3again, recorder.Get(), E_INVALIDARG));

    // Closing a queued alert: aborted with its default action, never shown; the held one stays.
    EXPECT_EQ(S_OK, Desk()->CloseAlert(idq));
    ASSERT_TRUE(recorder->WaitForCalls(1));
    EXPECT_EQ(idq, recorder->Calls()[0].alertId);
    EXPECT_EQ(2u, recorder->Calls()[0].reason);
    EXPECT_EQ(2u, recorder->Calls()[0].action);
    // An id never given: nothing happens.
    EXPECT_EQ(S_OK, Desk()->CloseAlert(0x7FFFFFF0));

    // Closing the displayed alert lets the queue go on: priority 2 in arrival order, then 3.
    EXPECT_EQ(S_OK, Desk()->CloseAlert(held));
    ASSERT_TRUE(recorder->WaitForCalls(5));
    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(5u, calls.size());
    const std::vector<DWORD> expected = {idq, held, id2a, id2b, id3};
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(expected[i], calls[i].alertId) << i;
        EXPECT_EQ(VIREL_ALERT_CLOSED, calls[i].type);
    }
    EXPECT_EQ(2u, calls[1].reason);
    EXPECT_EQ(0u, calls[2].reason);
    const std::wstring shown = DisplayList(L"Shown");
    const std::wstring order = std::to_wstring(held) + L"," + std::to_wstring(id2a) + L"," +
                               std::to_wstring(id2b) + L"," + std::to_wstring(id3) + L",";
    EXPECT_NE(std::wstring::npos, shown.find(order)) << ovtest::Narrow(shown);
    EXPECT_EQ(std::wstring::npos, shown.find(L"," + std::to_wstring(idq) + L",")) << ovtest::Narrow(shown);
}

TEST_F(AlarmdeskRoad, AnAnswerNamingAnotherAlertIsDroppedAndTheAlertStays)
{
    ScriptAnswer(L"Earlier", L"action", 1);
    ScriptAnswer(L"Stale", L"stale", 1);
    auto earlier = Tessel::MakeComObject<Recorder>();
    Alert first(L"Earlier");
    Show(first, earlier.Get());
    ASSERT_TRUE(earlier->WaitForCalls(1));

    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert stale(L"Stale");
    const DWORD id = Show(stale, recorder.Get());
    // The stale close, time-out and link name the earlier id; the alert is still shown, so a close of it
    // by the client is what ends it.
    auto probe = Tessel::MakeComObject<Recorder>();
    ScriptAnswer(L"Probe", L"action", 1);
    Alert queuedBehind(L"Probe");
    Show(queuedBehind, probe.Get());
    EXPECT_FALSE(probe->WaitForCalls(1, 1500)) << "the stale answer closed the shown alert";
    EXPECT_EQ(S_OK, Desk()->CloseAlert(id));
    ASSERT_TRUE(probe->WaitForCalls(1));
    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(VIREL_ALERT_CLOSED, calls[0].type);
    EXPECT_EQ(2u, calls[0].reason);
    EXPECT_EQ(1u, earlier->Calls().size()) << "the earlier alert was called back again";
}

TEST_F(AlarmdeskRoad, AnAlertWithoutCallbackIsShownAndClosedQuietly)
{
    ScriptAnswer(L"Quiet", L"action", 1, L"7:1");
    Alert quiet(L"Quiet");
    DWORD id = 0;
    EXPECT_EQ(S_OK, Desk()->ShowAlert(&quiet.info, nullptr, 1000, &id));
    EXPECT_NE(0u, id);
    // The queue goes on to the next alert.
    ScriptAnswer(L"After quiet", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert after(L"After quiet");
    EXPECT_EQ(id + 1, Show(after, recorder.Get()));
    ASSERT_TRUE(recorder->WaitForCalls(1));
    EXPECT_NE(std::wstring::npos, DisplayList(L"Shown").find(std::to_wstring(id) + L","));
}

TEST_F(AlarmdeskRoad, ThePluginSuppressesAlertsOfTheViewerAndSavesTheChosenOptions)
{
    RegisterPlugin(kPluginId, L"signed");
    const wchar_t* script = L"Software\\Orvane\\Standins\\AlertPlugin";
    DWORD one = 1;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, script, L"ShownInViewer", REG_DWORD, &one, sizeof(one));
    Tessel::unique_bstr pluginId(kPluginId);

    ScriptAnswer(L"Suppressed", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert suppressed(L"Suppressed");
    DWORD id = 0;
    ASSERT_EQ(S_OK, Desk()->ShowAlert2(pluginId.get(), &suppressed.info, recorder.Get(), 1000, &id));
    ASSERT_TRUE(recorder->WaitForCalls(1));
    EXPECT_EQ(2u, recorder->Calls()[0].reason);
    EXPECT_EQ(std::wstring::npos, DisplayList(L"Shown").find(L"," + std::to_wstring(id) + L","));

    // Shown as a popup, answered with options: the plug-in is asked to keep them.
    DWORD zero = 0;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, script, L"ShownInViewer", REG_DWORD, &zero, sizeof(zero));
    ::RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(script) + L"\\Saved").c_str());
    ScriptAnswer(L"Saving", L"action", 1, L"7:0,9:1");
    auto saving = Tessel::MakeComObject<Recorder>();
    Alert shown(L"Saving");
    ASSERT_EQ(S_OK, Desk()->ShowAlert2(pluginId.get(), &shown.info, saving.Get(), 1000, &id));
    ASSERT_TRUE(saving->WaitForCalls(1));
    EXPECT_EQ(0u, saving->Calls()[0].reason);
    const auto saved = SavedOptions(L"Road.Alert");
    EXPECT_EQ((std::vector<DWORD>{7, 9}), saved.first);
    EXPECT_EQ((std::vector<DWORD>{0, 1}), saved.second);
}

TEST_F(AlarmdeskRoad, AClientHangingInItsCallbackDoesNotHoldTheQueue)
{
    ScriptAnswer(L"Slow", L"action", 1);
    ScriptAnswer(L"After slow", L"action", 1);
    auto slow = Tessel::MakeComObject<Recorder>();
    slow->HoldCalls();
    // The slow client lives in an apartment of its own, which its hanging callback blocks.
    std::thread client(
        [&slow]
        {
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                ComPtr<IOvAlarmdesk2> desk;
                if (SUCCEEDED(TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                                      IID_IOvAlarmdesk2,
                                                      reinterpret_cast<void**>(desk.GetAddressOf()), 1)))
                {
                    Alert alert(L"Slow");
                    DWORD id = 0;
                    desk->ShowAlert(&alert.info, slow.Get(), 1000, &id);
                    slow->WaitForCalls(1, 40000);
                }
            }
            ::CoUninitialize();
        });
    ASSERT_TRUE(PumpUntil(slow->Entered(), 20000));
    auto fast = Tessel::MakeComObject<Recorder>();
    Alert after(L"After slow");
    Show(after, fast.Get());
    const ULONGLONG start = ::GetTickCount64();
    const bool answered = fast->WaitForCalls(1, 20000);
    const ULONGLONG waited = ::GetTickCount64() - start;
    slow->ReleaseCalls();
    client.join();
    EXPECT_TRUE(answered) << "the queue waited for the hanging client";
    EXPECT_GE(waited + 200, kCallbackBoundMs / 2) << "the next alert did not wait for the bound at all";
    EXPECT_EQ(1u, slow->Calls().size());
}

// Distinct colours in the screen's pixels under `rect` (a blank area has one).
size_t DistinctColours(const RECT& rect)
{
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    std::set<DWORD> colours;
    const DWORD* pixel = static_cast<const DWORD*>(bits);
    for (int i = 0; pixel != nullptr && i < width * height; ++i)
    {
        colours.insert(pixel[i] & 0xFFFFFF);
    }
    ::SelectObject(memory, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return colours.size();
}

TEST_F(AlarmdeskRoad, ThePopupShowsTheAlertTopmostInItsPlaceAndARealClickAnswersIt)
{
    ScriptAnswer(L"Drawn", L"click"); // the page waits for the user
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Drawn");
    const DWORD id = Show(alert, recorder.Get());
    const HWND popup = VisiblePopup(15000);
    ASSERT_NE(nullptr, popup);
    const LONG exStyle = ::GetWindowLongW(popup, GWL_EXSTYLE);
    EXPECT_EQ(WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE,
              exStyle & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE));
    EXPECT_NE(popup, ::GetForegroundWindow()) << "the popup took the foreground";
    // The page asked for 400 x 300 at 96 dpi: bottom-right of the work area.
    RECT work = {};
    Alarmdesk::ComputeWorkArea(*Alarmdesk::DefaultDisplayEnvironment(), &work);
    RECT rect = {};
    ::GetWindowRect(popup, &rect);
    EXPECT_EQ(400, rect.right - rect.left);
    EXPECT_EQ(300, rect.bottom - rect.top);
    EXPECT_EQ(work.right, rect.right);
    EXPECT_EQ(work.bottom, rect.bottom);

    // Drawn from what GetAlert returned: texts, options and buttons are the page's child windows.
    for (const wchar_t* text : {L"Drawn", L"Details", L"Remember", L"Tell me more", L"Fix", L"Ignore"})
    {
        EXPECT_NE(nullptr, PopupChild(popup, text)) << ovtest::Narrow(text);
    }
    // The screen catches up with the popup's painting.
    size_t colours = 0;
    for (int attempt = 0; attempt < 30 && colours <= 2; ++attempt)
    {
        Tessel::unique_handle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        PumpUntil(never.get(), 100);
        colours = DistinctColours(rect);
    }
    EXPECT_GT(colours, 2u) << "nothing drawn on the screen";

    // The user ticks "Remember" and presses "Ignore".
    const POINT box = CentreOf(PopupChild(popup, L"Remember"));
    const POINT button = CentreOf(PopupChild(popup, L"Ignore"));
    ASSERT_TRUE(Xdotool(L"mousemove " + std::to_wstring(box.x) + L" " + std::to_wstring(box.y) +
                        L" click 1 sleep 0.3 mousemove " + std::to_wstring(button.x) + L" " +
                        std::to_wstring(button.y) + L" click 1"));
    ASSERT_TRUE(recorder->WaitForCalls(1, 20000));
    const Call closed = recorder->Calls()[0];
    EXPECT_EQ(id, closed.alertId);
    EXPECT_EQ(0u, closed.reason);
    EXPECT_EQ(2u, closed.action);
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{7, 1}, {9, 1}}), closed.options);
}

// The properties GetAlert writes for an alert, as the page's result object received them.
std::vector<std::string> GetAlertPuts(DWORD id)
{
    const std::string first = "GetAlert put AlertId=u4:" + std::to_string(id);
    std::vector<std::string> puts;
    bool inBlock = false;
    for (const std::string& line : Transcript())
    {
        if (line == first)
        {
            inBlock = true;
        }
        else if (inBlock && line.compare(0, 13, "GetAlert put ") != 0)
        {
            break;
        }
        if (inBlock)
        {
            puts.push_back(line == first ? "GetAlert put AlertId=u4:{id}" : line);
        }
    }
    return puts;
}

TEST_F(AlarmdeskRoad, GetAlertWritesEveryPropertyOfTheReviewedTranscript)
{
    ScriptAnswer(L"Fixture", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Fixture", 3);
    alert.actions[1].pwszDisplay = nullptr; // a null action text is an empty element
    alert.info.pwszRecommendedText = const_cast<WCHAR*>(L"Fix it now");
    alert.info.pwszDetailLinkText = const_cast<WCHAR*>(L"More");
    alert.info.dwDetailLinkType = 4;
    const DWORD id = Show(alert, recorder.Get());
    ASSERT_TRUE(recorder->WaitForCalls(1));
    std::ifstream fixture((std::wstring(OV_ALERTSERVER_FIXTURES) + L"/getalert-transcript.txt").c_str());
    ASSERT_TRUE(fixture.good());
    std::vector<std::string> expected;
    for (std::string line; std::getline(fixture, line);)
    {
        if (!line.empty())
        {
            expected.push_back(line);
        }
    }
    EXPECT_EQ(expected, GetAlertPuts(id));
}

TEST_F(AlarmdeskRoad, ThePageShowsTheAlertsTextsAlsoWhenItHasOnlyTheRequiredOnes)
{
    struct TextsCase
    {
        const char* what;
        const wchar_t* title;
        const wchar_t* defaultContent;
        const wchar_t* details;
        const wchar_t* recommended;
    };
    for (const TextsCase& c :
         {TextsCase{"only the required fields", L"Required only", L"The main text of the alert", nullptr,
                    nullptr},
          TextsCase{"every text", L"Every text", L"The main text", L"More about it", L"Fix it now"}})
    {
        SCOPED_TRACE(c.what);
        tagOVVIREL_ALERT_INFO info = {};
        info.pwszTypeID = const_cast<WCHAR*>(L"Road.Alert");
        info.pwszTitle = const_cast<WCHAR*>(c.title);
        info.pwszDefaultContent = const_cast<WCHAR*>(c.defaultContent);
        info.pwszDetailsContent = const_cast<WCHAR*>(c.details);
        info.pwszRecommendedText = const_cast<WCHAR*>(c.recommended);
        info.dwPriority = 5;
        info.wWidth = 400;
        auto recorder = Tessel::MakeComObject<Recorder>();
        DWORD id = 0;
        ASSERT_EQ(S_OK, Desk()->ShowAlert(&info, recorder.Get(), 0xFFFFFFFF, &id));
        const HWND popup = VisiblePopup(15000);
        ASSERT_NE(nullptr, popup);
        for (const wchar_t* text : {c.title, c.defaultContent, c.details, c.recommended})
        {
            if (text != nullptr)
            {
                const HWND drawn = PopupChild(popup, text);
                EXPECT_NE(nullptr, drawn) << "not drawn: " << ovtest::Narrow(text);
                EXPECT_TRUE(drawn == nullptr || ::IsWindowVisible(drawn)) << ovtest::Narrow(text);
            }
        }
        EXPECT_EQ(S_OK, Desk()->CloseAlert(id));
        ASSERT_TRUE(recorder->WaitForCalls(1, 15000));
        EXPECT_EQ(2u, recorder->Calls()[0].reason);
    }
}

TEST_F(AlarmdeskRoad, MalformedPageCallsGiveCodesAndTheAlertStays)
{
    ScriptAnswer(L"Malformed", L"malformed");
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Malformed");
    const DWORD id = Show(alert, recorder.Get());
    ASSERT_NE(nullptr, VisiblePopup(15000));
    // Every malformed call is answered before the page goes quiet.
    const ULONGLONG end = ::GetTickCount64() + 15000;
    std::vector<std::string> results;
    while (::GetTickCount64() < end)
    {
        results.clear();
        bool seen = false;
        for (const std::string& line : Transcript())
        {
            seen = seen || line == "malformed timed-out-as-number";
            if (seen && line.compare(0, 5, "page ") == 0)
            {
                results.push_back(line);
            }
        }
        if (results.size() >= 7)
        {
            break;
        }
        Tessel::unique_handle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        PumpUntil(never.get(), 200);
    }
    EXPECT_EQ((std::vector<std::string>{"page AlertAction -> 9999", "page AlertAction -> 9999",
                                        "page AlertAction -> 9999", "page AlertAction -> 9999",
                                        "page AlertAction -> 9999", "page ResizeWindow -> -2147467259",
                                        "page LinkClicked -> 9999"}),
              results);
    EXPECT_TRUE(recorder->Calls().empty()) << "a malformed call closed the alert";
    EXPECT_EQ(S_OK, Desk()->CloseAlert(id));
    ASSERT_TRUE(recorder->WaitForCalls(1));
    EXPECT_EQ(2u, recorder->Calls()[0].reason);
}

TEST_F(AlarmdeskRoad, APopupThatCannotBeMadeOrAPageNeverShownIsAbortedAndTheNextAlertShown)
{
    struct Variant
    {
        const char* what;
        const wchar_t* title;
    };
    for (const Variant& v : {Variant{"no control object", L"No control"},
                             Variant{"never sized", L"Never sized"}, Variant{"address refused", L"Refused"}})
    {
        const std::string what = v.what;
        if (what == "no control object")
        {
            ScriptPage(L"library", L"CreateObject", L"no");
        }
        else if (what == "never sized")
        {
            ScriptAnswer(v.title, L"abort");
        }
        else
        {
            // Neither the configured address (remote) nor the built-in one (no signed page library in the
            // platform folder) passes: nothing is navigated and the page objects are never handed out.
            const std::wstring nowhere = InstallDir() + L"\\nowhere";
            ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir", REG_SZ,
                              nowhere.c_str(), static_cast<DWORD>((nowhere.size() + 1) * sizeof(wchar_t)));
            const std::wstring remote = L"http://example.com/alert.html";
            ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"alert_startup", REG_SZ,
                              remote.c_str(), static_cast<DWORD>((remote.size() + 1) * sizeof(wchar_t)));
            ScriptAnswer(v.title, L"action", 1);
        }
        const size_t before = Transcript().size();
        auto recorder = Tessel::MakeComObject<Recorder>();
        Alert alert(v.title);
        const DWORD id = Show(alert, recorder.Get());
        ASSERT_TRUE(recorder->WaitForCalls(1, 20000)) << v.what;
        EXPECT_EQ(id, recorder->Calls()[0].alertId) << v.what;
        EXPECT_EQ(2u, recorder->Calls()[0].reason) << v.what;
        ScriptPage(L"library", L"CreateObject", L"yes");
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"alert_startup");
        if (what == "address refused")
        {
            const std::wstring dir = InstallDir();
            ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir", REG_SZ,
                              dir.c_str(), static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t)));
            const std::vector<std::string> lines = Transcript();
            for (size_t i = before; i < lines.size(); ++i)
            {
                EXPECT_EQ(std::string::npos, lines[i].find("Navigate")) << lines[i];
                EXPECT_EQ(std::string::npos, lines[i].find("SetNamedValue")) << lines[i];
            }
        }
        // The queue goes on.
        const std::wstring nextTitle = std::wstring(v.title) + L" next";
        ScriptAnswer(nextTitle, L"action", 1);
        auto next = Tessel::MakeComObject<Recorder>();
        Alert following(nextTitle.c_str());
        Show(following, next.Get());
        ASSERT_TRUE(next->WaitForCalls(1, 20000)) << v.what;
        EXPECT_EQ(0u, next->Calls()[0].reason) << v.what;
    }
}

TEST_F(AlarmdeskRoad, AnAlertOutlivingItsTimeOutIsClosedByTheServer)
{
    ScriptAnswer(L"Silent page", L"hold");
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Silent page");
    DWORD id = 0;
    ASSERT_EQ(S_OK, Desk()->ShowAlert(&alert.info, recorder.Get(), 1500, &id));
    ASSERT_TRUE(recorder->WaitForCalls(1, 20000));
    EXPECT_EQ(id, recorder->Calls()[0].alertId);
    EXPECT_EQ(1u, recorder->Calls()[0].reason) << "closed as timed out";
}

// The display server's hidden window in the UI host (not one of this program's own), as another program
// on the desktop would find it by its class: a top-level or a message-only window.
HWND HostHiddenWindow(DWORD* processId)
{
    constexpr const wchar_t* kClass = L"90E4A62F-EDC2-458E-A6BC-1D7903E60926";
    for (HWND parent : {static_cast<HWND>(nullptr), HWND_MESSAGE})
    {
        for (HWND window = ::FindWindowExW(parent, nullptr, kClass, nullptr); window != nullptr;
             window = ::FindWindowExW(parent, window, kClass, nullptr))
        {
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner != ::GetCurrentProcessId())
            {
                *processId = owner;
                return window;
            }
        }
    }
    return nullptr;
}

bool ProcessAlive(DWORD processId)
{
    Tessel::unique_handle process(::OpenProcess(SYNCHRONIZE, FALSE, processId));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

void PumpFor(DWORD ms)
{
    Tessel::unique_handle never(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    PumpUntil(never.get(), ms);
}

// Where a neighbour posts: the hidden window or the popup, or the thread of either.
enum class PostTarget
{
    Hidden,
    HiddenThread,
    Popup,
    PopupThread
};

struct NeighbourPost
{
    PostTarget target;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool withAlertId; // the alert's id in the high half of wParam, as the server's own messages carry it
};

struct NeighbourCase
{
    const char* what;
    std::vector<NeighbourPost> posts;
    bool beforeVisible = false; // posted over and over from ShowAlert until the popup shows
};

bool PostAsNeighbour(const NeighbourPost& p, HWND hidden, HWND popup, DWORD alertId)
{
    const WPARAM wParam = p.withAlertId ? (static_cast<WPARAM>(alertId) << 32) | p.wParam : p.wParam;
    switch (p.target)
    {
    case PostTarget::Hidden:
        return ::PostMessageW(hidden, p.message, wParam, p.lParam) != FALSE;
    case PostTarget::Popup:
        return popup != nullptr && ::PostMessageW(popup, p.message, wParam, p.lParam) != FALSE;
    case PostTarget::HiddenThread:
    case PostTarget::PopupThread:
    {
        const HWND window = p.target == PostTarget::HiddenThread ? hidden : popup;
        const DWORD thread = window != nullptr ? ::GetWindowThreadProcessId(window, nullptr) : 0;
        return thread != 0 && ::PostThreadMessageW(thread, p.message, wParam, p.lParam) != FALSE;
    }
    }
    return false;
}

TEST_F(AlarmdeskRoad, NoMessageFromAnotherProgramEndsAnAlertAndTheUsersAnswerStillArrivesOnce)
{
    const LPARAM madeUp = static_cast<LPARAM>(0x00007FF0DEAD0000ull);
    using T = PostTarget;
    const std::vector<NeighbourCase> cases = {
        {"private messages with made-up tokens",
         {
             {T::Hidden, 1124, 0, madeUp, true}, // an answer "with" a record
             {T::Hidden, 1124, 1, 0, true},      // timed out, guessed id
             {T::Hidden, 1124, 2, 0, true},      // aborted, guessed id
             {T::Hidden, 1124, 2, madeUp, true}, // aborted "with" a queued item
             {T::Hidden, 1125, 0, 5, true},      // a link, guessed id
             {T::Hidden, 1126, 0, madeUp, true}, // an automation close "with" its record
             {T::Hidden, 1126, 0, 1, false},     // the same with no id
             {T::Popup, 0x8003, static_cast<WPARAM>(madeUp), 0,
              false}, // navigate "to" an address in the host
             {T::Popup, 0x8003, 0, 0, false},
         }},
        {"WM_TIMER 1 (visible) to the hidden window", {{T::Hidden, WM_TIMER, 1, 0, false}}},
        {"WM_TIMER 1 before the popup shows", {{T::Hidden, WM_TIMER, 1, 0, false}}, true},
        {"WM_TIMER 2 (backstop) to the hidden window", {{T::Hidden, WM_TIMER, 2, 0, false}}},
        {"WM_TIMER 2 with a made-up timer procedure", {{T::Hidden, WM_TIMER, 2, madeUp, false}}},
        {"WM_CLOSE to the hidden window", {{T::Hidden, WM_CLOSE, 0, 0, false}}},
        {"WM_SYSCOMMAND SC_CLOSE to the hidden window", {{T::Hidden, WM_SYSCOMMAND, SC_CLOSE, 0, false}}},
        {"WM_DESTROY to the hidden window", {{T::Hidden, WM_DESTROY, 0, 0, false}}},
        {"WM_NCDESTROY to the hidden window", {{T::Hidden, WM_NCDESTROY, 0, 0, false}}},
        {"WM_ENDSESSION to the hidden window",
         {{T::Hidden, WM_QUERYENDSESSION, 0, 0, false}, {T::Hidden, WM_ENDSESSION, TRUE, 0, false}}},
        {"WM_QUIT to the hidden window", {{T::Hidden, WM_QUIT, 0, 0, false}}},
        {"WM_QUIT to the queue thread", {{T::HiddenThread, WM_QUIT, 0, 0, false}}},
        {"WM_TIMER of every id to the popup",
         {{T::Popup, WM_TIMER, 1, 0, false},
          {T::Popup, WM_TIMER, 2, 0, false},
          {T::Popup, WM_TIMER, Alarmdesk::kFindContentTimer, 0, false},
          {T::Popup, WM_TIMER, Alarmdesk::kZoomTimer, 0, false},
          {T::Popup, WM_TIMER, 2, madeUp, false}}},
        {"WM_CLOSE to the popup", {{T::Popup, WM_CLOSE, 0, 0, false}}},
        {"WM_SYSCOMMAND SC_CLOSE to the popup", {{T::Popup, WM_SYSCOMMAND, SC_CLOSE, 0, false}}},
        {"WM_DESTROY to the popup", {{T::Popup, WM_DESTROY, 0, 0, false}}},
        {"WM_ENDSESSION to the popup",
         {{T::Popup, WM_QUERYENDSESSION, 0, 0, false}, {T::Popup, WM_ENDSESSION, TRUE, 0, false}}},
        {"WM_QUIT to the popup", {{T::Popup, WM_QUIT, 0, 0, false}}},
        {"WM_QUIT to the popup's thread", {{T::PopupThread, WM_QUIT, 0, 0, false}}},
    };
    ScriptAnswer(L"Guarded", L"click"); // the page waits for the user
    ScriptAnswer(L"Guarded late", L"click");
    // Comes up a while after its popup was made: well inside the server's bound for it to become visible.
    ScriptPage(L"Guarded late", L"ResizeDelayMs", L"1000");
    // One case; an ASSERT ends that case only.
    const auto run = [&](const NeighbourCase& c)
    {
        auto recorder = Tessel::MakeComObject<Recorder>();
        Alert alert(c.beforeVisible ? L"Guarded late" : L"Guarded");
        DWORD id = 0;
        // No time-out of its own: only the user's answer may end it.
        ASSERT_EQ(S_OK, Desk()->ShowAlert(&alert.info, recorder.Get(), 0xFFFFFFFF, &id));
        DWORD owner = 0;
        HWND found = nullptr;
        for (int i = 0; i < 500 && (found = HostHiddenWindow(&owner)) == nullptr; ++i)
        {
            PumpFor(10);
        }
        ASSERT_NE(nullptr, found);
        HWND popup = nullptr;
        if (c.beforeVisible)
        {
            const ULONGLONG end = ::GetTickCount64() + 15000;
            while (popup == nullptr && ::GetTickCount64() < end && recorder->Calls().empty())
            {
                for (const NeighbourPost& p : c.posts)
                {
                    PostAsNeighbour(p, found, nullptr, id);
                }
                popup = VisiblePopup(20);
            }
        }
        else
        {
            popup = VisiblePopup(15000);
            ASSERT_NE(nullptr, popup);
            for (const NeighbourPost& p : c.posts)
            {
                EXPECT_TRUE(PostAsNeighbour(p, found, popup, id)) << p.message;
            }
            PumpFor(600);
        }
        EXPECT_TRUE(ProcessAlive(owner)) << "the UI host died";
        EXPECT_TRUE(recorder->Calls().empty())
            << "answered on the user's behalf: reason " << recorder->Calls()[0].reason;
        ASSERT_NE(nullptr, popup) << "the popup never showed";
        EXPECT_TRUE(::IsWindowVisible(popup)) << "the popup went away";
        EXPECT_TRUE(::IsWindow(found)) << "the hidden window went away";

        // The user still answers, and that answer is the alert's one outcome.
        const HWND button = PopupChild(popup, L"Ignore");
        ASSERT_NE(nullptr, button);
        const POINT at = CentreOf(button);
        ASSERT_TRUE(
            Xdotool(L"mousemove " + std::to_wstring(at.x) + L" " + std::to_wstring(at.y) + L" click 1"));
        ASSERT_TRUE(recorder->WaitForCalls(1, 15000)) << "the user's answer never arrived";
        const Call closed = recorder->Calls()[0];
        EXPECT_EQ(id, closed.alertId);
        EXPECT_EQ(0u, closed.reason);
        EXPECT_EQ(2u, closed.action);
        PumpFor(300);
        EXPECT_EQ(1u, recorder->Calls().size());
    };
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    std::vector<std::string> failed;
    for (const NeighbourCase& c : cases)
    {
        const int before = result->total_part_count();
        {
            SCOPED_TRACE(c.what);
            run(c);
        }
        if (result->total_part_count() != before)
        {
            // Judged on its own: the next case gets a host of its own.
            failed.push_back(c.what);
            s_desk.Reset();
            if (EndHost(30000) == STILL_ACTIVE)
            {
                KillHost();
            }
        }
    }
    std::string list;
    for (const std::string& what : failed)
    {
        list += "\n  " + what;
    }
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << cases.size() << " cases failed:" << list;
    // The server still shows and ends alerts: one closed by its client.
    ScriptAnswer(L"Guarded after", L"hold");
    auto after = Tessel::MakeComObject<Recorder>();
    Alert last(L"Guarded after");
    const DWORD lastId = Show(last, after.Get());
    ASSERT_NE(nullptr, VisiblePopup(15000));
    EXPECT_EQ(S_OK, Desk()->CloseAlert(lastId));
    ASSERT_TRUE(after->WaitForCalls(1, 15000));
    EXPECT_EQ(2u, after->Calls()[0].reason);
}

TEST_F(AlarmdeskRoad, APopupDestroyedFromOutsideEndsItsAlertOnceAndTheNextIsShown)
{
    ScriptAnswer(L"Destroyed", L"click");
    ScriptAnswer(L"After destroyed", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Destroyed");
    DWORD id = 0;
    // No time-out: nothing but the server's own bookkeeping can end it.
    ASSERT_EQ(S_OK, Desk()->ShowAlert(&alert.info, recorder.Get(), 0xFFFFFFFF, &id));
    const HWND popup = VisiblePopup(15000);
    ASSERT_NE(nullptr, popup);
    auto next = Tessel::MakeComObject<Recorder>();
    Alert following(L"After destroyed");
    Show(following, next.Get());

    EXPECT_TRUE(::PostMessageW(popup, 0x8002, 0, 0));
    ASSERT_TRUE(recorder->WaitForCalls(1, 15000)) << "the destroyed popup's alert never called back";
    EXPECT_EQ(id, recorder->Calls()[0].alertId);
    EXPECT_EQ(2u, recorder->Calls()[0].reason);
    ASSERT_TRUE(next->WaitForCalls(1, 20000)) << "the next alert was never shown";
    EXPECT_EQ(0u, next->Calls()[0].reason);
    PumpFor(500);
    EXPECT_EQ(1u, recorder->Calls().size());
}

// Disabled while the texts are read inside the client's own call again (see ReadClientTexts).
TEST_F(AlarmdeskRoad, AClientHangingInItsTextsDoesNotHoldAnotherClientsShowAlert)
{
    ScriptAnswer(L"Hanging texts", L"action", 1);
    ScriptAnswer(L"Beside hanging", L"action", 1);
    auto hanging = Tessel::MakeComObject<Recorder>();
    hanging->HoldTexts();
    HRESULT hangingResult = E_FAIL;
    // The hanging client lives in an apartment of its own, which its hanging read blocks.
    std::thread client(
        [&hanging, &hangingResult]
        {
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                ComPtr<IOvAlarmdesk2> desk;
                if (SUCCEEDED(TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                                      IID_IOvAlarmdesk2,
                                                      reinterpret_cast<void**>(desk.GetAddressOf()), 1)))
                {
                    Alert alert(L"Hanging texts");
                    DWORD id = 0;
                    hangingResult = desk->ShowAlert(&alert.info, hanging.Get(), 60000, &id);
                    hanging->WaitForCalls(1, 40000);
                }
            }
            ::CoUninitialize();
        });
    if (!PumpUntil(hanging->Entered(), 40000))
    {
        hanging->ReleaseCalls();
        client.join();
        FAIL() << "the hanging client's texts were never asked";
    }
    auto beside = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Beside hanging");
    const ULONGLONG start = ::GetTickCount64();
    Show(alert, beside.Get());
    const ULONGLONG took = ::GetTickCount64() - start;
    const bool answered = beside->WaitForCalls(1, 20000);
    hanging->ReleaseCalls();
    client.join();
    // Within the bound on a client's calls (with room for a loaded machine), never the client's 15 s.
    EXPECT_LT(took, kCallbackBoundMs + 6000u) << "ShowAlert waited for another client";
    EXPECT_TRUE(answered);
    EXPECT_EQ(S_OK, hangingResult);
    EXPECT_EQ(1u, hanging->Calls().size()) << "the hanging client's alert is still shown and answered";
}

TEST_F(AlarmdeskRoad, AtStopEveryClientHearsItsAbortOnceWhileAnotherHangsInItsCallback)
{
    // A callback bound longer than the host's stop: however long a client may take, one that hangs in its
    // abort must cost the others nothing.
    s_desk.Reset();
    EndHost();
    const DWORD longBound = 60000;
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"CallbackTimeoutMs",
                                               REG_DWORD, &longBound, sizeof(longBound)));
    auto hung = Tessel::MakeComObject<Recorder>();
    hung->HoldCalls(120000);
    Tessel::unique_handle shown(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    Tessel::unique_handle finish(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HRESULT hungResult = E_PENDING;
    // The hanging client lives in an apartment of its own, which its hanging callback blocks; its alert is
    // the one displayed, so that the stop comes to it first.
    std::thread client(
        [&]
        {
            ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                ComPtr<IOvAlarmdesk2> desk;
                if (SUCCEEDED(TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                                      IID_IOvAlarmdesk2,
                                                      reinterpret_cast<void**>(desk.GetAddressOf()), 1)))
                {
                    Alert alert(L"Hung at stop");
                    DWORD id = 0;
                    hungResult = desk->ShowAlert(&alert.info, hung.Get(), 0xFFFFFFFF, &id);
                }
                ::SetEvent(shown.get());
                PumpUntil(finish.get(), 200000);
            }
            ::CoUninitialize();
        });
    const auto release = [&]
    {
        hung->ReleaseCalls();
        ::SetEvent(finish.get());
        client.join();
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"CallbackTimeoutMs", REG_DWORD,
                          &kCallbackBoundMs, sizeof(kCallbackBoundMs));
    };
    if (!PumpUntil(shown.get(), 40000) || hungResult != S_OK || VisiblePopup(15000) == nullptr)
    {
        release();
        FAIL() << "the hanging client's alert was not shown (" << std::hex << hungResult << ")";
    }
    constexpr int kQueued = 4;
    std::vector<std::wstring> titles;
    std::vector<ComPtr<Recorder>> queued;
    for (int i = 0; i < kQueued; ++i)
    {
        titles.push_back(L"Queued at stop " + std::to_wstring(i));
        queued.push_back(Tessel::MakeComObject<Recorder>());
        Alert alert(titles.back().c_str());
        DWORD id = 0;
        EXPECT_EQ(S_OK, Desk()->ShowAlert(&alert.info, queued.back().Get(), 0xFFFFFFFF, &id));
    }
    s_desk.Reset();
    const DWORD exitCode = EndHost(90000);
    PumpFor(500);
    const bool hungCalled = ::WaitForSingleObject(hung->Entered(), 0) == WAIT_OBJECT_0;
    release();
    EXPECT_NE(static_cast<DWORD>(STILL_ACTIVE), exitCode) << "the host did not end";
    EXPECT_TRUE(hungCalled) << "the hanging client was never told";
    for (int i = 0; i < kQueued; ++i)
    {
        const std::vector<Call> calls = queued[i]->Calls();
        ASSERT_EQ(1u, calls.size()) << "queued client " << i << " heard " << calls.size() << " callbacks";
        EXPECT_EQ(2u, calls[0].reason) << "queued client " << i;
    }
}

// Ten clients, each in a process of its own, hang in the texts they give beside their alert: from then on
// their apartments answer nothing, reference counting included. Each call into them is bounded, so another
// client's ShowAlert waits at most the bound of one such call, and its alert is shown and answered.
TEST_F(AlarmdeskRoad, TenHungClientsHoldNoOtherClientsShowAlertBeyondTheCallBound)
{
    constexpr int kHung = 10;
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring helper(self);
    helper = helper.substr(0, helper.find_last_of(L'\\')) + L"\\alarmdesk_hung_client.exe";
    std::vector<Tessel::unique_handle> processes;
    const auto endAll = [&processes]
    {
        for (Tessel::unique_handle& process : processes)
        {
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 10000);
        }
    };
    for (int i = 0; i < kHung; ++i)
    {
        ScriptAnswer(L"Hung client " + std::to_wstring(i), L"action", 1);
        const std::wstring event = L"Local\\AlarmdeskHungClient." + std::to_wstring(::GetCurrentProcessId()) +
                                   L"." + std::to_wstring(i);
        Tessel::unique_handle entered(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
        std::wstring command =
            L"\"" + helper + L"\" " + event + L" \"Hung client " + std::to_wstring(i) + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        ASSERT_TRUE(::CreateProcessW(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, &startup, &info))
            << ::GetLastError();
        ::CloseHandle(info.hThread);
        processes.emplace_back(info.hProcess);
        if (!PumpUntil(entered.get(), 30000))
        {
            endAll();
            FAIL() << "hung client " << i << " was never asked for its texts";
        }
    }
    ScriptAnswer(L"Beside ten hung", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert alert(L"Beside ten hung", 0); // before the hung clients' alerts, which wait on their callbacks
    const ULONGLONG start = ::GetTickCount64();
    Show(alert, recorder.Get());
    const ULONGLONG took = ::GetTickCount64() - start;
    const bool answered = recorder->WaitForCalls(1, 30000);
    endAll();
    // The hung clients' alerts end once their processes are gone; this one comes after them.
    ScriptAnswer(L"After ten hung", L"action", 1);
    auto last = Tessel::MakeComObject<Recorder>();
    Alert after(L"After ten hung", 9);
    Show(after, last.Get());
    EXPECT_TRUE(last->WaitForCalls(1, 60000)) << "the hung clients' alerts did not end";
    // The last hung client's texts may still be waited for; anything more is a call outside the bound.
    EXPECT_LT(took, kCallbackBoundMs + 8000u) << "ShowAlert waited for hung clients";
    EXPECT_TRUE(answered) << "the alert beside the hung clients was not shown and answered";
}

// A client whose callback object lives in an apartment that answers nothing shows an alert from another
// thread: nothing of it is waited for without bound on the module thread (neither the registration of its
// callback nor the texts), so the host's stop still aborts another client's shown alert and ends.
TEST_F(AlarmdeskRoad, AClientWhoseApartmentAnswersNothingDoesNotHoldTheHostsStop)
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring helper(self);
    helper = helper.substr(0, helper.find_last_of(L'\\')) + L"\\alarmdesk_hung_client.exe";
    ScriptAnswer(L"Held beside a blocked client", L"hold");
    ScriptAnswer(L"Blocked client", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert held(L"Held beside a blocked client");
    const DWORD id = Show(held, recorder.Get());
    ASSERT_NE(nullptr, VisiblePopup(15000));

    const std::wstring event = L"Local\\AlarmdeskBlockedClient." + std::to_wstring(::GetCurrentProcessId());
    Tessel::unique_handle entered(::CreateEventW(nullptr, TRUE, FALSE, event.c_str()));
    std::wstring command = L"\"" + helper + L"\" " + event + L" \"Blocked client\" blocked";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(::CreateProcessW(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &info))
        << ::GetLastError();
    ::CloseHandle(info.hThread);
    Tessel::unique_handle process(info.hProcess);
    const bool showing = PumpUntil(entered.get(), 30000);
    PumpFor(kCallbackBoundMs + 1000); // its ShowAlert reaches the server, which reads its texts in vain

    s_desk.Reset();
    const DWORD ended = EndHost();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
    EXPECT_TRUE(showing) << "the blocked client never showed its alert";
    EXPECT_EQ(1u, ended) << "the host did not end cleanly";
    ASSERT_EQ(1u, recorder->ClosedFor(id).size()) << "the shown alert was not aborted at the host's stop";
    EXPECT_EQ(2u, recorder->ClosedFor(id)[0].reason);
}

// What a client on a thread of its own saw of an alert with very many actions and of the alert after it.
// Shared with that thread, which a hanging server may keep past the test.
struct ManyActionsRun
{
    Tessel::unique_handle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ComPtr<Recorder> many = Tessel::MakeComObject<Recorder>();
    ComPtr<Recorder> next = Tessel::MakeComObject<Recorder>();
    HRESULT created = E_PENDING;
    HRESULT shownMany = E_PENDING;
    HRESULT shownNext = E_PENDING;
    DWORD manyId = 0;
    DWORD nextId = 0;
    bool manyCalled = false;
    bool nextCalled = false;
    ULONGLONG nextShowMs = 0;
};

TEST_F(AlarmdeskRoad, AnAlertWithVeryManyActionsEndsOnceAndTheNextAlertIsShownAndAnswered)
{
    struct ManyCase
    {
        const char* what;
        const wchar_t* title;
        DWORD actions;
        const wchar_t* windows; // the page's "Windows" script
    };
    // 100,000 actions on a page drawn in one window; and a page asking for a window per control, more than
    // the desktop's window table holds (which the wine server does not survive): the popup refuses it
    // the windows beyond its bound.
    for (const ManyCase& c : {ManyCase{"a page in one window", L"Many actions", 100000, L"view"},
                              ManyCase{"a window per control", L"Many windows", 40000, L"every"}})
    {
        const std::wstring nextTitle = std::wstring(c.title) + L" next";
        ScriptAnswer(c.title, L"action", 1);
        ScriptPage(c.title, L"Windows", c.windows);
        ScriptAnswer(nextTitle, L"action", 1);
        auto run = std::make_shared<ManyActionsRun>();
        ASSERT_TRUE(run->done);
        const DWORD count = c.actions;
        const std::wstring title = c.title;
        // The client runs on a thread of its own, so that a server that never answers a call fails this
        // test within its bound instead of hanging the suite.
        std::thread client(
            [run, count, title, nextTitle]
            {
                ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                {
                    std::vector<std::wstring> names(count);
                    std::vector<tagOVVIREL_ALERT_ACTION> actions(count);
                    for (DWORD i = 0; i < count; ++i)
                    {
                        names[i] = std::to_wstring(i + 1);
                        actions[i] = {i + 1, &names[i][0]};
                    }
                    Alert many(title.c_str());
                    many.info.dwActionCount = count;
                    many.info.pActions = actions.data();
                    many.info.dwDefaultActionID = 1;
                    ComPtr<IOvAlarmdesk2> desk;
                    run->created = TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                                           IID_IOvAlarmdesk2,
                                                           reinterpret_cast<void**>(desk.GetAddressOf()), 1);
                    if (SUCCEEDED(run->created))
                    {
                        // A time-out of its own: the server ends the alert even if its page never answers.
                        run->shownMany = desk->ShowAlert(&many.info, run->many.Get(), 120000, &run->manyId);
                        run->manyCalled = SUCCEEDED(run->shownMany) && run->many->WaitForCalls(1, 150000);
                        Alert after(nextTitle.c_str());
                        const ULONGLONG start = ::GetTickCount64();
                        run->shownNext = desk->ShowAlert(&after.info, run->next.Get(), 60000, &run->nextId);
                        run->nextShowMs = ::GetTickCount64() - start;
                        run->nextCalled = SUCCEEDED(run->shownNext) && run->next->WaitForCalls(1, 60000);
                    }
                }
                ::CoUninitialize();
                ::SetEvent(run->done.get());
            });
        const bool finished = PumpUntil(run->done.get(), 240000);
        if (!finished)
        {
            client.detach();
            s_desk.Reset();
            KillHost();
        }
        else
        {
            client.join();
        }
        ASSERT_TRUE(finished) << c.what << ": a call to the display server never returned (accepted "
                              << std::hex << run->shownMany << ", next " << run->shownNext << std::dec
                              << ", called back " << run->many->Calls().size() << ")";
        ASSERT_EQ(S_OK, run->created) << c.what;
        ASSERT_EQ(S_OK, run->shownMany) << c.what << ": within the bounds of a client's alert";
        ASSERT_TRUE(run->manyCalled) << c.what << ": the alert with many actions never ended";
        EXPECT_EQ(S_OK, run->shownNext) << c.what;
        EXPECT_LT(run->nextShowMs, 20000u) << c.what << ": ShowAlert of the next alert waited";
        ASSERT_TRUE(run->nextCalled) << c.what << ": the next alert was never answered";
        PumpFor(500);
        const std::vector<Call> many = run->many->ClosedFor(run->manyId);
        ASSERT_EQ(1u, many.size()) << c.what << ": one callback for the alert with many actions";
        EXPECT_EQ(1u, run->many->Calls().size()) << c.what;
        if (std::wstring(c.windows) == L"view")
        {
            EXPECT_EQ(0u, many[0].reason) << c.what << ": its page answered";
            EXPECT_EQ(1u, many[0].action) << c.what;
        }
        else
        {
            // Its page answers, or, when laying out took longer than a popup may take to come up,
            // nobody did.
            EXPECT_TRUE((many[0].reason == 0 && many[0].action == 1) || many[0].reason == 2)
                << c.what << ": reason " << many[0].reason << ", action " << many[0].action;
        }
        const std::vector<Call> next = run->next->ClosedFor(run->nextId);
        ASSERT_EQ(1u, next.size()) << c.what;
        EXPECT_EQ(0u, next[0].reason) << c.what;
        EXPECT_EQ(1u, next[0].action) << c.what;
    }
}

// Two clients whose texts hang, the second asking while the first is being asked: the first client's
// ShowAlert returns within the bound however long the second one hangs, and both alerts are still shown
// with their texts asked for and answered. The second keeps serving its apartment while it hangs (as a
// client showing a dialog of its own would): under Wine a thread stuck outright in an incoming call holds
// the replies of every other apartment of its process, which no server can help.
TEST_F(AlarmdeskRoad, AClientHangingInItsTextsNeverHoldsAnEarlierClientsShowAlert)
{
    ScriptAnswer(L"First hanging", L"action", 1);
    ScriptAnswer(L"Second hanging", L"action", 1);
    struct Client
    {
        ComPtr<Recorder> recorder = Tessel::MakeComObject<Recorder>();
        Tessel::unique_handle returned{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HRESULT result = E_FAIL;
        ULONGLONG took = 0;
        std::thread thread;
        // In an apartment of its own, which its hanging read blocks.
        void Start(const wchar_t* title, bool pumping)
        {
            if (pumping)
            {
                recorder->HoldTextsPumping();
            }
            else
            {
                recorder->HoldTexts();
            }
            thread = std::thread(
                [this, title]
                {
                    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                    {
                        ComPtr<IOvAlarmdesk2> desk;
                        if (SUCCEEDED(TrustedCoCreateInstance(
                                kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk2,
                                reinterpret_cast<void**>(desk.GetAddressOf()), 1)))
                        {
                            Alert alert(title);
                            DWORD id = 0;
                            const ULONGLONG start = ::GetTickCount64();
                            result = desk->ShowAlert(&alert.info, recorder.Get(), 60000, &id);
                            took = ::GetTickCount64() - start;
                            ::SetEvent(returned.get());
                            recorder->WaitForCalls(1, 60000);
                        }
                    }
                    ::CoUninitialize();
                });
        }
    };
    Client first;
    Client second;
    first.Start(L"First hanging", false);
    if (!PumpUntil(first.recorder->Entered(), 40000))
    {
        first.recorder->ReleaseCalls();
        first.thread.join();
        FAIL() << "the first client's texts were never asked";
    }
    second.Start(L"Second hanging", true);
    // Wherever the server asks the second client, it has the time to do so before the first lets go.
    PumpUntil(second.recorder->Entered(), 3000);
    first.recorder->ReleaseCalls();
    const bool firstReturned = PumpUntil(first.returned.get(), 30000);
    // Only now may the second client go on.
    second.recorder->ReleaseCalls();
    first.thread.join();
    second.thread.join();
    ASSERT_TRUE(firstReturned);
    EXPECT_LT(first.took, kCallbackBoundMs + 6000u) << "the first client's ShowAlert waited for the second's";
    EXPECT_EQ(S_OK, first.result);
    EXPECT_EQ(S_OK, second.result);
    for (Client* client : {&first, &second})
    {
        EXPECT_EQ(1, client->recorder->TextsAsked());
        EXPECT_EQ(1u, client->recorder->Calls().size()) << "each alert is still shown and answered";
    }
}

TEST_F(AlarmdeskRoad, TheQueueRefusesAlertsBeyondItsBoundsAndOversizedTexts)
{
    ScriptAnswer(L"Flood holder", L"hold");
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert holder(L"Flood holder");
    const DWORD held = Show(holder, recorder.Get());
    VisiblePopup(15000);

    std::vector<DWORD> queued;
    std::vector<std::wstring> titles;
    const auto queue = [&](const wchar_t* plugin, size_t n, HRESULT expected) -> bool
    {
        Tessel::unique_bstr pluginId(plugin);
        titles.push_back(std::wstring(plugin) + L" " + std::to_wstring(n));
        Alert alert(titles.back().c_str());
        DWORD id = 0;
        const HRESULT hr = Desk()->ShowAlert2(pluginId.get(), &alert.info, recorder.Get(), 60000, &id);
        if (hr == S_OK)
        {
            queued.push_back(id);
        }
        EXPECT_EQ(expected, hr) << ovtest::Narrow(titles.back());
        return hr == expected;
    };
    constexpr DWORD kPerClient = 64; // the default bound of one client
    for (size_t i = 0; i < kPerClient; ++i)
    {
        ASSERT_TRUE(queue(L"Flood", i, S_OK));
    }
    EXPECT_TRUE(queue(L"Flood", kPerClient, static_cast<HRESULT>(0x80040301))) << "one client's bound";
    for (size_t i = 0; i < kMaxQueued - kPerClient; ++i)
    {
        ASSERT_TRUE(queue(L"Other", i, S_OK));
    }
    EXPECT_TRUE(queue(L"Third", 0, static_cast<HRESULT>(0x80040301))) << "the bound in all";
    // A refused alert costs no call into its client: its texts are never asked for.
    auto refusedClient = Tessel::MakeComObject<Recorder>();
    Tessel::unique_bstr third(L"Third");
    Alert refused(L"Refused with texts");
    DWORD refusedId = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x80040301),
              Desk()->ShowAlert2(third.get(), &refused.info, refusedClient.Get(), 60000, &refusedId));
    EXPECT_EQ(0, refusedClient->TextsAsked()) << "the texts of a refused alert were read";

    // A title of more than 2^20 units is refused whatever the queue holds.
    std::wstring huge(static_cast<size_t>(1u << 20) + 1, L'x');
    Alert oversized(huge.c_str());
    DWORD id = 0;
    EXPECT_EQ(E_INVALIDARG, Desk()->ShowAlert(&oversized.info, recorder.Get(), 60000, &id));

    for (DWORD queuedId : queued)
    {
        EXPECT_EQ(S_OK, Desk()->CloseAlert(queuedId));
    }
    EXPECT_EQ(S_OK, Desk()->CloseAlert(held));
    ASSERT_TRUE(recorder->WaitForCalls(queued.size() + 1, 30000));
    for (const Call& call : recorder->Calls())
    {
        EXPECT_EQ(2u, call.reason);
    }
}

// A popup whose window thread stops answering and does not end when told to (as one stuck in a COM call
// that cannot return): its alert and every alert waiting behind it end with reason 2, and new alerts are
// refused instead of accepted and never shown, until that thread has ended; then alerts are shown again.
TEST_F(AlarmdeskRoad, APopupThreadThatDoesNotEndAbortsTheHeldAlertsAndRefusesNewOnesUntilItEnds)
{
    ScriptAnswer(L"Frozen", L"freeze");
    ScriptPage(L"Frozen", L"FreezeMs", L"70000");
    ScriptAnswer(L"Behind frozen 1", L"action", 1);
    ScriptAnswer(L"Behind frozen 2", L"action", 1);
    ScriptAnswer(L"After frozen", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert frozen(L"Frozen");
    Alert behind1(L"Behind frozen 1");
    Alert behind2(L"Behind frozen 2");
    const std::set<DWORD> held = {Show(frozen, recorder.Get()), Show(behind1, recorder.Get()),
                                  Show(behind2, recorder.Get())};
    // The popup never shows (4 s), its thread does not end when told to (10 s), nor while the next alert
    // waits to be shown (10 s to close it again, 20 s to start).
    ASSERT_TRUE(recorder->WaitForCalls(3, 60000)) << recorder->Calls().size() << " of 3 held alerts ended";
    std::set<DWORD> ended;
    for (const Call& call : recorder->Calls())
    {
        ended.insert(call.alertId);
        EXPECT_EQ(2u, call.reason) << "alert " << call.alertId;
    }
    EXPECT_EQ(held, ended);

    auto after = Tessel::MakeComObject<Recorder>();
    Alert next(L"After frozen");
    DWORD id = 0;
    EXPECT_EQ(static_cast<HRESULT>(0x80040302), Desk()->ShowAlert(&next.info, after.Get(), 60000, &id))
        << "an alert was accepted while no popup can be shown";
    // Once the thread has ended, the server takes and shows alerts again.
    HRESULT hr = E_FAIL;
    const ULONGLONG end = ::GetTickCount64() + 60000;
    while (FAILED(hr) && ::GetTickCount64() < end)
    {
        PumpFor(500);
        hr = Desk()->ShowAlert(&next.info, after.Get(), 60000, &id);
    }
    ASSERT_EQ(S_OK, hr);
    ASSERT_TRUE(after->WaitForCalls(1, 20000));
    EXPECT_EQ(0u, after->Calls()[0].reason);
    EXPECT_EQ(3u, recorder->Calls().size()) << "a held alert was called back twice";
}

// One UI host shows popup after popup, each on a window thread of its own: every alert is shown and answered
// by its page, far beyond the some sixty apartments whose endpoints the platform's COM listener can wait
// on (a popup's thread must not export anything nor call out of its apartment). In batches, to keep it
// short; a fresh host, so that every popup counts.
TEST_F(AlarmdeskRoad, OneHostShowsAThousandPopupsInARow)
{
    constexpr int kPopups = 1000;
    constexpr int kBatch = 40; // below the queue's bound of the tests
    s_desk.Reset();
    EndHost();
    ScriptAnswer(L"default", L"action", 1);
    auto recorder = Tessel::MakeComObject<Recorder>();
    std::vector<DWORD> ids;
    const ULONGLONG start = ::GetTickCount64();
    for (int first = 0; first < kPopups; first += kBatch)
    {
        for (int i = first; i < first + kBatch; ++i)
        {
            const std::wstring title = L"Popup " + std::to_wstring(i);
            Alert alert(title.c_str());
            DWORD id = 0;
            ASSERT_EQ(S_OK, Desk()->ShowAlert(&alert.info, recorder.Get(), 60000, &id)) << "alert " << i;
            ids.push_back(id);
        }
        ASSERT_TRUE(recorder->WaitForCalls(ids.size(), 60000))
            << recorder->Calls().size() << " of " << ids.size() << " alerts called back";
        const std::vector<Call> calls = recorder->Calls();
        const auto unanswered =
            std::find_if(calls.begin(), calls.end(), [](const Call& call) { return call.reason != 0; });
        ASSERT_EQ(calls.end(), unanswered)
            << "popup " << (unanswered - calls.begin()) << " of this host ended "
            << "with reason " << unanswered->reason;
    }
    std::printf("%d popups in one host: %llu ms\n", kPopups,
                static_cast<unsigned long long>(::GetTickCount64() - start));
    ClearPageScript();
    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(ids.size(), calls.size());
    size_t answered = 0;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(ids[i], calls[i].alertId) << i;
        answered += calls[i].reason == 0 ? 1 : 0;
    }
    EXPECT_EQ(ids.size(), answered) << "alerts not answered by their page";
}

// Four clients, each in an apartment of its own, show alerts at once and race their closes with the display:
// 40% are closed at once, 20% after 0 to 40 ms, the rest are answered by their page; now and then a popup
// is destroyed from outside. Every alert is accepted and ends with exactly one closed callback, and the
// host keeps serving.
TEST_F(AlarmdeskRoad, FourRacingClientsGetEveryAlertCalledBackExactlyOnce)
{
    constexpr int kClients = 4;
    constexpr int kAlertsPerClient = 500;
    constexpr size_t kInFlight = 8; // per client: the four stay below the queue's bound
    s_desk.Reset();
    EndHost();
    ScriptAnswer(L"default", L"action", 1);
    ASSERT_NE(nullptr, Desk()) << "the host did not start"; // before the clients race to start it
    struct Client
    {
        std::vector<DWORD> ids;
        std::vector<Call> calls;
        HRESULT failed = S_OK;
        bool allCalled = false;
    };
    std::vector<Client> clients(kClients);
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    const ULONGLONG start = ::GetTickCount64();
    for (int c = 0; c < kClients; ++c)
    {
        threads.emplace_back(
            [c, &clients]
            {
                Client& client = clients[c];
                ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                {
                    ComPtr<IOvAlarmdesk2> desk;
                    client.failed = TrustedCoCreateInstance(kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                                            IID_IOvAlarmdesk2,
                                                            reinterpret_cast<void**>(desk.GetAddressOf()), 1);
                    auto recorder = Tessel::MakeComObject<Recorder>();
                    unsigned seed = 7919u * (c + 1);
                    for (int i = 0; SUCCEEDED(client.failed) && i < kAlertsPerClient; ++i)
                    {
                        // Keeps the queue below its bound: waits for the oldest alerts to end.
                        if (client.ids.size() >= recorder->Calls().size() + kInFlight &&
                            !recorder->WaitForCalls(client.ids.size() - kInFlight + 1, 60000))
                        {
                            client.failed = E_ABORT;
                            break;
                        }
                        const std::wstring title = L"Race " + std::to_wstring(c) + L"." + std::to_wstring(i);
                        Alert alert(title.c_str());
                        DWORD id = 0;
                        const HRESULT hr = desk->ShowAlert(&alert.info, recorder.Get(), 60000, &id);
                        if (FAILED(hr))
                        {
                            client.failed = hr;
                            break;
                        }
                        client.ids.push_back(id);
                        seed = seed * 1103515245u + 12345u;
                        const unsigned roll = (seed >> 16) % 100;
                        if (roll < 40)
                        {
                            desk->CloseAlert(id);
                        }
                        else if (roll < 60)
                        {
                            PumpFor((seed >> 8) % 41);
                            desk->CloseAlert(id);
                        }
                    }
                    client.allCalled = recorder->WaitForCalls(client.ids.size(), 60000);
                    PumpFor(300); // a second callback would come now
                    client.calls = recorder->Calls();
                }
                ::CoUninitialize();
            });
    }
    // A neighbour destroys a popup from outside now and then.
    std::thread destroyer(
        [&running]
        {
            while (running)
            {
                const HWND popup = ::FindWindowW(L"OvAlarmdeskShellMainWnd", nullptr);
                if (popup != nullptr)
                {
                    ::PostMessageW(popup, 0x8002, 0, 0);
                }
                ::Sleep(97);
            }
        });
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    running = false;
    destroyer.join();
    std::printf("%d alerts of %d racing clients: %llu ms\n", kClients * kAlertsPerClient, kClients,
                static_cast<unsigned long long>(::GetTickCount64() - start));
    ClearPageScript();
    for (int c = 0; c < kClients; ++c)
    {
        const Client& client = clients[c];
        EXPECT_EQ(S_OK, client.failed) << "client " << c << " after " << client.ids.size() << " alerts";
        EXPECT_TRUE(client.allCalled) << "client " << c;
        EXPECT_EQ(static_cast<size_t>(kAlertsPerClient), client.ids.size()) << "client " << c;
        std::map<DWORD, int> closed;
        for (const Call& call : client.calls)
        {
            if (call.type == VIREL_ALERT_CLOSED)
            {
                ++closed[call.alertId];
            }
        }
        for (const DWORD id : client.ids)
        {
            EXPECT_EQ(1, closed[id]) << "client " << c << ", alert " << id;
        }
        EXPECT_EQ(client.ids.size(), closed.size()) << "client " << c;
    }
    // The host still serves.
    ScriptAnswer(L"After the race", L"action", 1);
    auto after = Tessel::MakeComObject<Recorder>();
    Alert last(L"After the race");
    Show(last, after.Get());
    ASSERT_TRUE(after->WaitForCalls(1, 20000));
    EXPECT_EQ(0u, after->Calls()[0].reason);
}

// Last: ends the host. Alerts still displayed or queued are aborted in queue order, and the host ends.
TEST_F(AlarmdeskRoad, ShutdownAbortsTheShownAndQueuedAlertsAndTheHostEnds)
{
    ScriptAnswer(L"Shut hold", L"hold");
    auto recorder = Tessel::MakeComObject<Recorder>();
    Alert hold(L"Shut hold");
    Alert first(L"Shut queued 1", 7);
    Alert second(L"Shut queued 2", 7);
    const DWORD idHold = Show(hold, recorder.Get());
    const DWORD id1 = Show(first, recorder.Get());
    const DWORD id2 = Show(second, recorder.Get());

    ASSERT_NE(nullptr, ::FindWindowW(OvSef::kDefaultWindowName, nullptr));
    EXPECT_EQ(1u, EndHost()) << "the host did not end cleanly";

    // Each once, aborted; the aborts start together (the shown one first, then in queue order), so they
    // may arrive in any order.
    const std::vector<Call> calls = recorder->Calls();
    ASSERT_EQ(3u, calls.size());
    std::multiset<DWORD> ids;
    for (const Call& call : calls)
    {
        ids.insert(call.alertId);
        EXPECT_EQ(2u, call.reason);
    }
    EXPECT_EQ((std::multiset<DWORD>{idHold, id1, id2}), ids);
    // The server's objects are gone with it.
    DWORD id = 0;
    Alert late(L"Late");
    EXPECT_TRUE(FAILED(s_desk->ShowAlert(&late.info, nullptr, 0, &id)));
    s_desk.Reset();
}

// A client whose shown alert is aborted at shutdown and that closes another of its alerts, still queued,
// from inside that callback: the close is posted while the queue is being cleaned up.
class ClosesAnotherWhenAborted final : public Tessel::ComObject<IOvAlertCallback>
{
public:
    ClosesAnotherWhenAborted(IOvAlarmdesk* desk, Recorder* recorder) : m_desk(desk), m_recorder(recorder) {}
    void CloseOnCallback(DWORD alertId) { m_other = alertId; }
    HRESULT closeResult() const { return m_closeResult; }

    HRESULT STDMETHODCALLTYPE Callback(DWORD alertId, tagOVVIREL_CALLBACK* info) override
    {
        if (m_other != 0)
        {
            m_closeResult = m_desk->CloseAlert(std::exchange(m_other, 0u));
        }
        return m_recorder->Callback(alertId, info);
    }

private:
    ComPtr<IOvAlarmdesk> m_desk;
    ComPtr<Recorder> m_recorder;
    DWORD m_other = 0;
    HRESULT m_closeResult = E_PENDING;
};

TEST_F(AlarmdeskRoad, AQueuedAlertClosedWhileShutdownAbortsTheOthersIsStillCalledBack)
{
    ScriptAnswer(L"Shut close hold", L"hold");
    auto recorder = Tessel::MakeComObject<Recorder>();
    auto closer = Tessel::MakeComObject<ClosesAnotherWhenAborted>(Desk(), recorder.Get());
    Alert hold(L"Shut close hold");
    Alert closed(L"Shut close queued", 7);
    Alert other(L"Shut close other", 7);
    DWORD idHold = 0;
    ASSERT_EQ(S_OK, Desk()->ShowAlert(const_cast<tagOVVIREL_ALERT_INFO*>(&hold.info), closer.Get(), 60000,
                                      &idHold));
    const DWORD idClosed = Show(closed, recorder.Get());
    const DWORD idOther = Show(other, recorder.Get());
    closer->CloseOnCallback(idClosed);

    ASSERT_NE(nullptr, ::FindWindowW(OvSef::kDefaultWindowName, nullptr));
    EXPECT_EQ(1u, EndHost()) << "the host did not end cleanly";

    EXPECT_EQ(S_OK, closer->closeResult());
    const std::vector<Call> calls = recorder->Calls();
    std::vector<DWORD> ids;
    for (const Call& call : calls)
    {
        ids.push_back(call.alertId);
        EXPECT_EQ(2u, call.reason) << "alert " << call.alertId;
    }
    std::sort(ids.begin(), ids.end());
    std::vector<DWORD> expected = {idHold, idClosed, idOther};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, ids) << "each alert is called back once";
    s_desk.Reset();
}

} // namespace
