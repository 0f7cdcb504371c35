// What the display server's road tests and benchmark share: the installed layout (UI host program,
// Panekit.dll, Alarmdesk.dll and the stand-in browser control in a folder with a space), its registration
// through regsvr32, the stand-in page's script and transcript, and a client callback object that records
// what it is told.
#pragma once

#include "TestSupport.h"

#include "alertcontract/OvAlertLib.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace alarmdesktest
{

extern const CLSID kCoOvAlarmdesk;
constexpr const wchar_t* kProviderKey = L"Software\\Orvane\\Platform\\PlatformMgrs\\Alarmdesk";

// <build>\tests\alertserver\layout\Install Dir
std::wstring InstallDir();
// Runs regsvr32 (silent) on the layout's Alarmdesk.dll, with the install folder set while it registers;
// its exit code.
DWORD RegSvr32(bool unregister);

// Bounds the tests give the display server: a client's callback, a popup that never shows, and the
// grace after an alert's time-out before the server closes it.
constexpr DWORD kCallbackBoundMs = 2000;
constexpr DWORD kVisibleBoundMs = 4000;
constexpr DWORD kGraceMs = 1000;
// The queue's bound in all (the bound of one client stays at its default).
constexpr DWORD kMaxQueued = 80;
// Registers the layout's display server (RegSvr32) and sets those bounds in its provider key.
void Register();

// The install folder the registration reads, set for the life of the object and restored after.
class InstallFolder
{
public:
    InstallFolder();
    ~InstallFolder();

private:
    std::wstring m_previous;
    bool m_hadPrevious = false;
};

// The stand-in browser library's script in `folder` (where a copy of the library is), removed again at
// the end.
class LibraryScript
{
public:
    explicit LibraryScript(const std::wstring& folder) : m_path(folder + L"\\duduzu-script.ini") {}
    ~LibraryScript() { ::DeleteFileW(m_path.c_str()); }
    LibraryScript(const LibraryScript&) = delete;
    LibraryScript& operator=(const LibraryScript&) = delete;
    void Set(const wchar_t* section, const wchar_t* key, const wchar_t* value)
    {
        ::WritePrivateProfileStringW(section, key, value, m_path.c_str());
    }

private:
    std::wstring m_path;
};

constexpr const wchar_t* kPluginScriptKey = L"Software\\Orvane\\Standins\\AlertPlugin";
// Registers the stand-in plug-in (`variant`: signed, noexports) for `pluginId`.
void RegisterPlugin(const wchar_t* pluginId, const wchar_t* variant);
// The option ids and states the stand-in plug-in saved for `typeId` (two each, zero when missing).
std::pair<std::vector<DWORD>, std::vector<DWORD>> SavedOptions(const wchar_t* typeId);

// The stand-in page's script and transcript beside the layout's DuDuzuv2.dll.
std::wstring PageScriptPath();
std::wstring TranscriptPath();
void ScriptPage(const std::wstring& section, const wchar_t* key, const std::wstring& value);
void ClearPageScript();
// The transcript's lines; `path` names another copy's transcript (the build's, for tests in this process).
std::vector<std::string> Transcript(const std::wstring& path = TranscriptPath());
// Scripts the stand-in page's answer for alerts of one title: action, dismiss, timeout, link, stale, hold
// (never answers) or abort (never asks for its size, so the server aborts the alert).
void ScriptAnswer(const std::wstring& title, const std::wstring& answer, DWORD action = 0,
                  const std::wstring& options = L"", DWORD link = 0);
// "Shown": the ids the page read, each followed by a comma.
std::wstring DisplayList(const wchar_t* name);

struct Call
{
    DWORD alertId;
    OVVIREL_CALLBACK_TYPE type;
    DWORD reason;
    DWORD action;
    DWORD linkId;
    std::vector<std::pair<DWORD, LONG>> options;
};

// A client's callback object: records every call; optionally holds each call until released.
class Recorder final : public Tessel::ComObject<Tessel::Chain<IOvAlertCallback2, IOvAlertCallback>>
{
public:
    Recorder();
    HRESULT STDMETHODCALLTYPE Callback(DWORD alertId, tagOVVIREL_CALLBACK* info) override;
    HRESULT STDMETHODCALLTYPE put_Category(BSTR text) override;
    HRESULT STDMETHODCALLTYPE put_Description(BSTR text) override;
    HRESULT STDMETHODCALLTYPE get_Category(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE put_Telemetry(BSTR text) override;
    HRESULT STDMETHODCALLTYPE get_Telemetry(BSTR* text) override;

    std::vector<Call> Calls() const;
    // The closed calls for `alertId`.
    std::vector<Call> ClosedFor(DWORD alertId) const;
    // Pumps this thread's messages until `count` calls arrived (at most `ms`).
    bool WaitForCalls(size_t count, DWORD ms = 20000) const;
    // Holds each call until Release (at most `ms`).
    void HoldCalls(DWORD ms = 30000)
    {
        m_holdMs = ms;
        m_hold = true;
    }
    // Holds the server's read of its category until Release (at most 15 s), without serving other calls.
    void HoldTexts() { m_holdTexts = true; }
    // The same, serving its apartment's calls meanwhile (as a client that shows a dialog of its own).
    void HoldTextsPumping()
    {
        m_holdTexts = true;
        m_pumpWhileHeld = true;
    }
    void ReleaseCalls() { ::SetEvent(m_release.get()); }
    HANDLE Entered() const { return m_entered.get(); }
    // How many times the server asked for the category text.
    LONG TextsAsked() const { return m_textsAsked.load(); }

private:
    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
    Tessel::unique_handle m_changed;
    Tessel::unique_handle m_entered;
    Tessel::unique_handle m_release;
    bool m_hold = false;
    DWORD m_holdMs = 30000;
    bool m_holdTexts = false;
    bool m_pumpWhileHeld = false;
    std::atomic<LONG> m_textsAsked{0};
};

// Ends the UI host that serves the display server, if one runs, through its window (pumping, so the
// aborted alerts' callbacks reach this thread's clients); its exit code, or STILL_ACTIVE.
DWORD EndHost(DWORD ms = 40000);
// Ends the UI host by force: after a server that stopped answering, the tests after this one start a
// host of their own instead of waiting on the stuck one. True when one was ended.
bool KillHost();
// Before a suite starts a host of its own: ends by force one that a run before left behind (a test
// program that crashed or was stopped never ended its host, and the next client would be served by it).
void EndStrayHost();
// Keeps the callback interfaces this test program hands to the display server registered for its life
// (once; the server releases each callback when its alert ends, as it does the viewer's).
void KeepCallbackInterfacesRegistered();

// The popup of the displayed alert once it is visible (at most `ms`, pumping); null otherwise.
HWND VisiblePopup(DWORD ms);
// The popup's child window (drawn by the page) whose text is `text`; null when none.
HWND PopupChild(HWND popup, const wchar_t* text);

// The centre of a window, in screen coordinates.
POINT CentreOf(HWND window);
// Runs xdotool (a program of the X server's machine, started through Wine) with `arguments`; false when
// it could not be started.
bool Xdotool(const std::wstring& arguments);

// Pumps messages until `handle` is signalled (at most `ms`); true when it was.
bool PumpUntil(HANDLE handle, DWORD ms);

// Benchmarks ----------------------------------------------------------------------------------------------

// The provider key's DWORD that makes the display server record the hop times of an answer.
constexpr const wchar_t* kRecordHopTimes = L"RecordHopTimes";
// Performance-counter stamps of the last answer's hops in the UI host (microseconds): the page's answer,
// its arrival on the queue thread, the call helper thread taking the callback, the call into the client.
struct HopStamps
{
    double answer = 0;
    double queue = 0;
    double helper = 0;
    double client = 0;
};
// Reads them from the running UI host; false when there are none (or they are not in order).
bool ReadHops(HopStamps* stamps);
// Microseconds on the performance counter.
double Microseconds();

// The bare steps of a click, for the benchmarks' floors: a message posted to a window on a thread of this
// process, and a click on a button of another process (`program` started with "--bare-window <name>",
// which must call RunBareWindow). -1 when a step did not complete.
class BareSteps
{
public:
    explicit BareSteps(const std::wstring& program);
    ~BareSteps();
    BareSteps(const BareSteps&) = delete;
    BareSteps& operator=(const BareSteps&) = delete;
    double Message();
    double Click();
    // The window on this process's thread (also a target for a bare SendMessage).
    HWND Window() const { return m_window; }

private:
    HWND m_window = nullptr;
    HWND m_button = nullptr;
    DWORD m_threadId = 0;
    Tessel::unique_handle m_thread;
    Tessel::unique_handle m_messaged;
    Tessel::unique_handle m_clicked;
    Tessel::unique_handle m_process;
};
// The bare click's window of another process: a button whose click sets the named event `done`; returns
// when the process is ended.
int RunBareWindow(const wchar_t* done);

// An alert record over texts the caller keeps.
struct Alert
{
    explicit Alert(const wchar_t* title, DWORD priority = 5);
    tagOVVIREL_ALERT_INFO info = {};
    tagOVVIREL_ALERT_ACTION actions[2];
    tagOVVIREL_ALERT_OPTION options[2];
};

} // namespace alarmdesktest
