// The start-up gates over the shared helpers of platformcmn.cpp: Windows' own first run, the product's first
// run (a logon start waits for it; a start by the user shows the first-run popup in the web-UI container
// and waits for it), and the launch point of a desktop-icon start before the EULA was accepted.
#include "uihost/Framework.h"
#include "uihost/SessionSeams.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/ClassObjectCreation.h"
#include "uihost/helpers/OvAdminPrivilegeHelper.h"
#include "uihost/helpers/PlatformLocale.h"
#include "uihost/helpers/ProtectedRegWriter.h"
#include "uihost/helpers/RegistryDword.h"

#include "AnalyticsAPI/Event.h"
#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/HeldPath.h"
#include "core/ComScope.h"
#include "core/ProtectedReg.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "message/Message.h"
#include "message/MessageBusClient.h"

#include <shellapi.h>
#include <shlobj.h>
#include <wrl/client.h>

#include <cwchar>
#include <string>

namespace OvSef
{

namespace
{

// FirstRunGates decides whether a start may go on. An unfinished Windows setup stops it; an
// unfinished first run of the product makes a run-key start wait quietly, while another start must
// get through the popup flow. Both ways share WaitForOobeDone, which sleeps on registry
// notifications and rechecks the state on each change. Named mutexes keep a second process from
// showing the popup or joining the long wait at the same time. A desktop-icon start without an
// accepted EULA leaves its launch point in the registry and still passes.
constexpr const wchar_t* kLaunchPointKey = L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute\\QueryParams";
constexpr const wchar_t* kLaunchEventName = L"OrvaneOOBELaunchEvent";

// The folder from the registry, or `suffix` under the common program-files folder, or the fixed default.
std::wstring FolderOrDefault(DWORD (*read)(wchar_t*, DWORD, bool), const wchar_t* suffix,
                             const wchar_t* fixed, const wchar_t* failureLine)
{
    // Zero-filled and two characters longer than the size given to the reader, so the text stays
    // terminated even if all MAX_PATH characters are used.
    wchar_t folder[MAX_PATH + 2] = {};
    const DWORD result = read(folder, MAX_PATH, true);
    if (result == 0)
    {
        return folder;
    }
    OV_LOG_FAIL(failureLine, static_cast<unsigned long>(result));
    std::wstring common;
    // Callers append file names directly to the result, which is why both the suffix and the fixed
    // folder end in a backslash.
    return SUCCEEDED(OvGetCommonFilesPath(common)) ? common + suffix : std::wstring(fixed);
}

void SendOobeEvent(const wchar_t* id, const wchar_t* action, const wchar_t* label,
                   const std::wstring* seconds)
{
    Kestro::Analytics::v2::CEvent event(id);
    event.Category(L"OOBE").Action(action).Label(label);
    event.setDimension(L"Interactive", L"true");
    event.setDimension(L"UserInitiated", L"true");
    if (seconds != nullptr)
    {
        event.setDimension(L"Duration.Seconds", *seconds);
    }
    event.send();
}

void ClosePopupOverBus()
{
    std::unique_ptr<Kestro::MessageBus> bus = Kestro::MessageBusClient::getInstance();
    if (!bus)
    {
        OV_LOG_FAIL(L"Error getting MessageBusClient");
        return;
    }
    // The window id is the one that BuildContainerCommandLine passes as uniqueId, which ties this
    // message to the popup's window.
    std::shared_ptr<Kestro::Message> message =
        Kestro::Message::create(L"UI_CONTAINER.DESTROY_WINDOW", L"OvSingleExeFramework",
                                std::wstring(L"{\"windowID\":\"") + kOobePopupWindowId + L"\"}");
    if (!message)
    {
        OV_LOG_FAIL(L"Failed to create OBEE Popup close message.");
        return;
    }
    // A failed publish is only logged; OOBEPopup then relies on its bounded wait for the popup's
    // end.
    const uint32_t status = bus->publish(message);
    if (status != 0)
    {
        OV_LOG_FAIL(L"Failed to publish UI_CONTAINER.DESTROY_WINDOW message,  error code:%d",
                    static_cast<int>(status));
    }
    else
    {
        OV_LOG(OV_LOG_INFORMATION, L"Published UI_CONTAINER.DESTROY_WINDOW message successfully!");
    }
}

// Waits on the OEM key until the product's first run is done; `popup`, while it runs, wakes the wait too
// (its end releases `popupMutex`). False when the wait could not be set up or failed.
bool WaitForOobeDone(const wchar_t* enterLine, const wchar_t* openLine, const wchar_t* eventLine,
                     const wchar_t* monitorLine, HANDLE popup, Tessel::unique_handle* popupMutex)
{
    Tessel::unique_hkey oem;
    const LONG opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kOemKey, 0, KEY_NOTIFY, oem.put());
    if (opened != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(openLine, static_cast<long>(opened));
        return false;
    }
    Tessel::unique_handle event(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!event)
    {
        OV_LOG_FAIL(eventLine);
        return false;
    }
    // A registration is used up by the change it reports, so it is renewed only after the event
    // fired. A wake-up by the popup leaves it pending, and arming again then would register twice.
    bool arm = true;
    bool firstArm = true;
    // Goes false once the popup has ended. An ended process stays signalled, so leaving it in the
    // wait would make the loop spin.
    bool popupRunning = popup != nullptr;
    for (;;)
    {
        OV_LOG(OV_LOG_INFORMATION, enterLine);
        if (arm)
        {
            const LONG armed =
                ::RegNotifyChangeKeyValue(oem.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event.get(), TRUE);
            if (armed != ERROR_SUCCESS)
            {
                OV_LOG_FAIL(monitorLine, static_cast<long>(armed));
                return false;
            }
            arm = false;
            // A first run finished before the notification was armed would never be seen by it.
            if (firstArm && isOOBEDone())
            {
                return true;
            }
            firstArm = false;
        }
        DWORD woke = WAIT_FAILED;
        if (popupRunning)
        {
            // When both are signalled the lower index is reported, so a registry change is looked
            // at before the popup's end.
            const HANDLE handles[2] = {event.get(), popup};
            woke = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        }
        else
        {
            woke = ::WaitForSingleObject(event.get(), INFINITE);
        }
        bool done = false;
        if (woke == WAIT_OBJECT_0)
        {
            // The notification tells of a change to any value of the key, so the state itself is
            // asked and an unrelated write just leads to another round.
            done = isOOBEDone() != 0;
            arm = true;
        }
        else if (popupRunning && woke == WAIT_OBJECT_0 + 1)
        {
            // Closing the popup does not end the wait. Its mutex is let go, so a later start can
            // show the popup again while this one keeps waiting.
            popupRunning = false;
            if (popupMutex != nullptr)
            {
                popupMutex->reset();
            }
        }
        else
        {
            return false;
        }
        ::ResetEvent(event.get());
        if (done)
        {
            return true;
        }
    }
}

} // namespace

int IsWindowsOOBEComplete()
{
    return CurrentSeams().osId->OsId() < 11 ? IsOOBECompleteBeforeWin10Platform()
                                            : IsOOBECompleteWin10Platform();
}

void SetLaunchPoint(const wchar_t* commandLine)
{
    int count = 0;
    Tessel::unique_hlocal holder;
    // Null stands for the command line of this process. The array and its strings are one local
    // allocation, which the holder frees on each return.
    LPWSTR* arguments =
        ::CommandLineToArgvW(commandLine != nullptr ? commandLine : ::GetCommandLineW(), &count);
    holder.reset(arguments);
    long launchPoint = 0;
    // Index 0 is the program and is skipped. A failed parse gives null, and the launch point then
    // stays 0.
    for (int index = 1; arguments != nullptr && index < count; ++index)
    {
        // Finds the first dash or slash anywhere in the argument and compares all that follows it.
        // "/DesktopIcon" and "x-desktopicon" match; "--desktopicon" does not, since "-desktopicon"
        // is left over.
        const wchar_t* mark = wcspbrk(arguments[index], L"-/");
        if (mark != nullptr && _wcsicmp(mark + 1, L"desktopicon") == 0)
        {
            launchPoint = 1;
            break;
        }
    }
    OV_LOG(OV_LOG_INFORMATION, L"LaunchPoint = %ld", launchPoint);
    if (launchPoint != 1)
    {
        return;
    }
    COvUtil ovUtil;
    ovUtil.Initialize();
    static const wchar_t kOne[] = L"1";
    if (!WritesThroughElevatedHelper(&ovUtil))
    {
        // The size is 4 bytes, the digit and its terminator, as a REG_SZ value is stored with its
        // ending zero.
        ProtectedReg::WriteValue(HKEY_LOCAL_MACHINE, kLaunchPointKey, L"LaunchPoint", REG_SZ, kOne,
                                 sizeof(kOne), 0);
        return;
    }
    // Start-up has not initialised COM yet at this step.
    Tessel::ComCallScope com;
    // Declared after the COM scope, so the pointer is released before that scope ends.
    Microsoft::WRL::ComPtr<IOvAdminPrivilegeOperationHelper> helper;
    const HRESULT hr = CreateInstanceByOvClassFactory(
        CLSID_OvAdminPrivilegeOperationHelper, nullptr, CLSCTX_LOCAL_SERVER,
        IID_IOvAdminPrivilegeOperationHelper, reinterpret_cast<void**>(helper.GetAddressOf()));
    if (FAILED(hr))
    {
        OV_LOG_FAIL(
            L"We failed in pAdminPrivilegeHelper for IOvAdminPrivilegeOperationHelper helper with Error %x",
            static_cast<unsigned>(hr));
        return;
    }
    Tessel::unique_bstr key(::SysAllocString(kLaunchPointKey));
    Tessel::unique_bstr name(::SysAllocString(L"LaunchPoint"));
    // Either allocation can fail and give null; the write is then skipped.
    if (key.get() != nullptr && name.get() != nullptr)
    {
        helper->SetRegistryValue(reinterpret_cast<LONG_PTR>(HKEY_LOCAL_MACHINE), key.get(), name.get(),
                                 REG_SZ, sizeof(kOne), reinterpret_cast<const BYTE*>(kOne), 0);
    }
}

void OOBERunkey()
{
    // The result is not used: a run-key start goes on after a wait that could not be set up just
    // as after a finished first run.
    WaitForOobeDone(L"Enter OOBEDone Regkey Wait", L"Failed to open OEM Reg Key for Runkey: %ld",
                    L"Unable to Create OOBEDone Reg Event for Runkey",
                    L"Failed to monitor OEM Reg Key for Runkey: %ld", nullptr, nullptr);
}

// The first switch that is set wins, so a start with both desktopIcon and quickScan is labelled
// DesktopIcon. An empty label means that no known source applies, and OOBEPopup then ends without
// showing anything.
const wchar_t* LaunchSourceLabel(const Switches& switches)
{
    return switches.desktopIcon ? L"DesktopIcon"
           : switches.liveTile  ? L"LiveTile"
           : switches.ovhg      ? L"OVHG"
           : switches.quickScan ? L"Scan"
           : switches.shredder  ? L"Shred"
                                : L"";
}

std::wstring BuildContainerCommandLine(const std::wstring& containerFolder,
                                       const std::wstring& platformFolder, const std::wstring& languageTag)
{
    // The inner quotes are escaped for the argument parser, so a tag of en-US reaches the
    // container as {"langid":"en-US"}. Each quoted path ends in a file name, so no trailing
    // backslash can escape its closing quote.
    return L"\"" + containerFolder + L"GlasshouseHost.exe\" /uniqueId=" + kOobePopupWindowId +
           L" /context=\"{\\\"langid\\\":\\\"" + languageTag + L"\\\"}\" /pam=\"" + platformFolder +
           L"OOBEMessagebox.pam\" /url=index.html /height=385 /width=500 /center=true";
}

// True means that this process went through the wait and start-up may go on; each false makes
// FirstRunGates stop. The launch is reported to analytics before the label is tested, so a start
// from an unknown source is counted as well.
bool OOBEPopup(const Switches& switches)
{
    OV_LOG(OV_LOG_INFORMATION, L"OOBE Not Done: Entering OOBEPopup Flow");
    const wchar_t* label = LaunchSourceLabel(switches);
    SendOobeEvent(L"Pre_OOBE_User_Experience", L"User launched the UI before OOBE is finished", label,
                  nullptr);
    if (label[0] == L'\0')
    {
        return false;
    }
    const ULONGLONG began = ::GetTickCount64();
    {
        // Opened and never created here, so it is found only while another process keeps it. A
        // missing event is logged and the popup flow goes on.
        Tessel::unique_handle launch(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kLaunchEventName));
        if (launch)
        {
            if (!::SetEvent(launch.get()))
            {
                OV_LOG_FAIL(L"Unable to set ORVANE_OOBE_LAUNCH_EVENT");
            }
            launch.reset();
            OV_LOG_TRACE(L"Successfully set ORVANE_OOBE_LAUNCH_EVENT");
        }
        else
        {
            OV_LOG_FAIL(L"Unable to open ORVANE_OOBE_LAUNCH_EVENT");
        }
    }
    Tessel::unique_handle popupMutex(::CreateMutexW(nullptr, FALSE, kOobePopupMutexName));
    if (!popupMutex)
    {
        OV_LOG_FAIL(L"Cannot create OOBEPopUp mutex. LastError - %u", ::GetLastError());
        return false;
    }
    // Creation succeeds even when the name is taken, and only the last error tells the difference,
    // so it is read before another API call can overwrite it.
    if (::GetLastError() == ERROR_ALREADY_EXISTS)
    {
        OV_LOG_FAIL(L"OOBEPopUp is already running - exiting");
        return false;
    }
    const std::wstring container =
        FolderOrDefault(ReadGlasshouseInstallDir, L"orvane\\glasshouse\\",
                        L"C:\\Program Files\\Common Files\\orvane\\glasshouse\\",
                        L"Failed to read the Glasshouse install folder - error %lu");
    const std::wstring platform =
        FolderOrDefault(ReadPlatformCommonFilesDir, L"orvane\\platform\\",
                        L"C:\\Program Files\\Common Files\\orvane\\platform\\",
                        L"Failed to get Platform path - using default path - error %lu");
    // Not const, because CreateProcessW may write into the command line buffer it is given.
    std::wstring line = BuildContainerCommandLine(container, platform, getLocaleforPlatform());

    Tessel::unique_handle popup;
    // Must name the same file as the first quoted part of the command line: this path is the one
    // checked, while the process is started from that part.
    const std::wstring program = container + L"GlasshouseHost.exe";
    // The container runs only when it is the maker's program, and it is held from the check until the
    // process has started from it, the folders on its way included, so the file checked is the file
    // started: nobody may write, move or delete it, or swap a folder above it for another, meanwhile.
    Tessel::HeldPath held;
    DWORD trusted = held.Hold(program.c_str());
    if (trusted == ERROR_SUCCESS)
    {
        // Runs only once the file is held. An error from either step leaves a nonzero code, and no
        // process is started.
        trusted = CurrentSeams().trust->Validate(program.c_str());
    }
    if (trusted != 0)
    {
        OV_LOG_FAIL(L"Failed to launch OOBEPopUp - error %lu", static_cast<unsigned long>(trusted));
    }
    else
    {
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        // A failed start leaves the popup handle null, and the code below still waits for the
        // first run, only without a popup to watch.
        if (::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                             container.c_str(), &startup, &process))
        {
            popup.reset(process.hProcess);
            // The thread handle is not needed and closes at the end of this block; the process
            // handle is kept for the waits.
            Tessel::unique_handle thread(process.hThread);
        }
        else
        {
            OV_LOG_FAIL(L"Failed to launch OOBEPopUp - error %lu", ::GetLastError());
        }
    }
    held.Release();

    bool result = false;
    Tessel::unique_handle doneMutex(::CreateMutexW(nullptr, FALSE, kOobeDoneMutexName));
    // Saved at once, since later calls may change the last error and both branches below depend on
    // it.
    const DWORD doneError = ::GetLastError();
    if (!doneMutex)
    {
        OV_LOG_FAIL(L"Cannot create OOBEDone mutex. LastError - %u", doneError);
    }
    else if (doneError == ERROR_ALREADY_EXISTS)
    {
        OV_LOG_FAIL(L"OOBEDone Mutex is already running - exiting");
        doneMutex.reset();
    }
    else
    {
        // Handing over the popup's mutex lets the wait free it as soon as the popup ends, long
        // before this method returns.
        const bool waited = WaitForOobeDone(L"Enter OOBEDone Wait", L"Failed to open OEM Reg Key %ld",
                                            L"Unable to Create OOBEDone Reg Event",
                                            L"Failed to monitor OEM Reg Key %ld", popup.get(), &popupMutex);
        const std::shared_ptr<WaitApi> wait = CurrentSeams().wait;
        // The pause comes before the popup is told to close, after a failed wait too. It also
        // counts in the reported duration: a first run that ends 60 seconds after the start is
        // reported as about 80.
        wait->Sleep(20000);
        ClosePopupOverBus();
        if (waited)
        {
            const std::wstring seconds = std::to_wstring((::GetTickCount64() - began) / 1000);
            SendOobeEvent(L"Pre_OOBE_User_Experience_Done", L"UI is launched after Orvane OOBE finished",
                          label, &seconds);
        }
        doneMutex.reset();
        // Set even when the wait failed, so trouble with the registry key does not block start-up;
        // only the closing analytics event is left out.
        result = true;
    }
    if (popup)
    {
        // Bounded: a container that never ends must not hold start-up for good.
        if (CurrentSeams().wait->WaitOne(popup.get(), kOobePopupEndBoundMs) == WAIT_TIMEOUT)
        {
            OV_LOG_FAIL(L"the first-run popup did not end within %lu ms; start-up goes on",
                        static_cast<unsigned long>(kOobePopupEndBoundMs));
        }
    }
    popup.reset();
    // Freed after the popup has ended or the bound has passed, so a second start normally cannot
    // put its popup beside one that is still open.
    popupMutex.reset();
    return result;
}

GateAnswer FirstRunGates(const Switches& switches)
{
    // Read before the Windows check and used after it. A first run that finishes in between is
    // still caught, because WaitForOobeDone asks again once its notification is armed.
    const int productDone = isOOBEDone();
    if (!IsWindowsOOBEComplete())
    {
        OV_LOG(OV_LOG_INFORMATION, L"Windows OOBE Not Complete");
        return GateAnswer::Stop;
    }
    if (!productDone)
    {
        if (switches.runKey)
        {
            OV_LOG(OV_LOG_INFORMATION, L"Runkey Start during OOBE");
            OOBERunkey();
        }
        else if (!OOBEPopup(switches))
        {
            return GateAnswer::Stop;
        }
    }
    // Asked after the waits above, so an EULA accepted during the first run counts and no launch
    // point is written for it.
    if (switches.desktopIcon && !IsEulaAccepted())
    {
        SetLaunchPoint();
    }
    return GateAnswer::Pass;
}

} // namespace OvSef
