// The UI host's session services: the delayed start behind the tray icon, shutdown requests and the
// replacement of the session's instance, the mode-polling threads and the first-run gates. Start-up, the
// window and the loop reach them through FrameworkSeams.h; the pieces below are what they are made of.
#pragma once

#include "uihost/FrameworkSeams.h"
#include "uihost/helpers/OvUtil.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>

namespace OvSef
{

constexpr const wchar_t* kUiSettingsBase = L"SOFTWARE\\Orvane\\Platform\\Settings";
constexpr const wchar_t* kShutdownSequenceKey = L"SOFTWARE\\Orvane\\Platform\\Settings\\ui\\shSequence";
constexpr const wchar_t* kDelayedStartMutexName = L"4A63B7CC-DE07-4C68-AB86-32D4EEC5D09C";
constexpr UINT kTrayIconId = 786;
// {D881DFCB-DF72-4750-A55B-930C24C111D4}
constexpr GUID kTrayIconGuid = {0xd881dfcb, 0xdf72, 0x4750, {0xa5, 0x5b, 0x93, 0x0c, 0x24, 0xc1, 0x11, 0xd4}};

// ---- delayed start and tray icon -----------------------------------------------------------------------

// The shell's notification-area call, so a test can see what is added and refuse what the shell refuses.
class TrayShell
{
public:
    virtual ~TrayShell() = default;
    virtual BOOL NotifyIcon(DWORD message, NOTIFYICONDATAW* data);
};
// Null restores the shell's own.
void SetTrayShell(std::shared_ptr<TrayShell> shell);

// The delay in milliseconds ("uiLoadTime" seconds, 120 by default); keeps the custom icon settings.
DWORD ReadDelayedStartSettings();
// The icon "uiicondll"/"uiiconres" name, from a library mapped as data only, by absolute path; else null.
HICON LoadCustomTrayIcon();
void ShowTrayIcon(HICON icon);

// ---- shutdown requests ---------------------------------------------------------------------------------

// The longest the replacement waits for the old instance ("uishTaskWaitTime" seconds, 300 by default): a
// larger setting is cut to it, so a mistyped value cannot hold the new instance for weeks.
constexpr DWORD kMaxTaskWaitSeconds = 600;

// ShouldExit with a bound utility library; `program` (null: this process's executable) is what a
// replacement starts.
BOOL ShouldExitWith(COvUtil& ovUtil, const wchar_t* program);
// s_KillUIInstance, where `ownImage` (null: this process's executable) is the image an old instance must
// run to be waited for and terminated.
void KillUIInstanceWith(COvUtil& ovUtil, const wchar_t* ownImage);
// "shSequence\<session>" of this process.
std::wstring UiPidKey();

// ---- mode polling --------------------------------------------------------------------------------------

// "<prefix>_<session>" names of one mode's events.
struct ModeEventNames
{
    std::wstring mode;
    std::wstring metro; // mode 0 only
    std::wstring pollDone;
};
ModeEventNames ModeEventNamesFor(int mode, DWORD session);
const wchar_t* InterestKeyFor(int mode);

int OvIsGamingMode();
int GetAppVisibilityOnPrimaryMonitor();
int IsOnBatteryPower();
int IsUserIdleFor(DWORD ms);
// Totals of the processor times: 0 when they cannot be had.
int GetSystemTimesTotals(ULONGLONG* total, ULONGLONG* idle);
// One processor-usage sample in percent since the previous one; the first call primes for a second. The
// waits end early when `exitEvent` is set: `stopped` then says so and the answer is 0.
unsigned GetCpuUsagePercent(HANDLE exitEvent, bool* stopped);
// Forgets the previous totals (tests).
void ResetCpuSampler();

enum class IdleVerdict
{
    Idle,
    NotIdle,
    Stopped, // the exit event was set while sampling
};
// Mode 2's question: idle input for `idleSeconds` and an average over `samples` one-second samples not
// above `threshold` percent. No samples: not idle.
IdleVerdict EvaluateIdleMode(DWORD idleSeconds, DWORD threshold, DWORD samples, HANDLE exitEvent);

// ---- first run and start-up gates ----------------------------------------------------------------------

constexpr const wchar_t* kOemKey = L"Software\\Orvane\\TLX\\Oem";
constexpr const wchar_t* kOobePopupMutexName = L"471DF888-14CF-4EB8-B452-065CD49E31CD";
constexpr const wchar_t* kOobeDoneMutexName = L"033E7638-DE01-495F-9751-F630B523E548";
constexpr const wchar_t* kOobePopupWindowId = L"FF59F2DE-545A-4C54-BE0F-F07A7ADA9BEF";
constexpr DWORD kOobePopupEndBoundMs = 60000;

int isOOBEDone();
int IsOOBECompleteBeforeWin10Platform();
int IsOOBECompleteWin10Platform();
// Windows' own first run by the Windows version id.
int IsWindowsOOBEComplete();
int IsEulaAccepted();

// Records the launch point when `commandLine` (null: the process's) carries a "desktopicon" switch.
void SetLaunchPoint(const wchar_t* commandLine = nullptr);
void OOBERunkey();
bool OOBEPopup(const Switches& switches);
// The launch source label of the popup ("" when none).
const wchar_t* LaunchSourceLabel(const Switches& switches);
std::wstring BuildContainerCommandLine(const std::wstring& containerFolder,
                                       const std::wstring& platformFolder, const std::wstring& languageTag);
DWORD ReadGlasshouseInstallDir(wchar_t* buffer, DWORD chars, bool addBackslash);
DWORD ReadPlatformCommonFilesDir(wchar_t* buffer, DWORD chars, bool addBackslash);
// The system's common program-files folder with a trailing backslash, or the failure (logged).
HRESULT OvGetCommonFilesPath(std::wstring& folder);

} // namespace OvSef
