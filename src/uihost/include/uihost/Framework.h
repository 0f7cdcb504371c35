// The framework's process-wide state and the operations start-up, the window and the host callbacks share.
#pragma once

#include "core/ComServerModule.h"
#include "core/UniqueHandle.h"
#include "uihost/CommandLine.h"
#include "uihost/EventManager.h"
#include "uihost/ModuleRegistry.h"
#include "uihost/OvSefContract.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

namespace OvSef
{

constexpr UINT kMsgSecondInstance = WM_USER + 9001; // 10025
constexpr UINT kMsgStartPolling = WM_USER + 9002;   // 10026
constexpr UINT kMsgTray = WM_USER + 100;            // 1124
constexpr UINT_PTR kDelayedStartTimer = 8208;
constexpr UINT_PTR kFreeUnusedTimer = 8209;
constexpr const wchar_t* kInstanceMutexName = L"20F6B72C-973E-4227-97AB-8E7534B4A3F2";
constexpr const wchar_t* kMainUiWindowClass = L"AB80AD1E41A445efAB585BDC60B29776";
constexpr const wchar_t* kStartupTriggerEvent = L"Global\\3dbeb82c-40d3-476f-8272-ec20f585409f";

struct FrameworkState
{
    HINSTANCE instance = nullptr;
    WORD showCommand = 0;
    HMODULE library = nullptr;
    HWND window = nullptr;
    Switches switches;
    bool trayIdentity = false;
    bool trayShown = false;
    bool waiting = false;
    bool deferredSecond = false;
    Tessel::unique_handle instanceMutex;
    std::atomic<int> relaunchRequested{0};
    std::atomic<int> relaunchMode{0};
    HANDLE pollingExit[3] = {};
    HANDLE pollingThread[3] = {};
    int freeUnusedTicks = 0;
};

FrameworkState& State();
ModuleRegistry& Registry();
// The process-wide event manager, made on first need; DeleteEventManager ends it at teardown.
OvEventManager& EventManager();
void DeleteEventManager();
OVSEFApi* Api();
OVSEFHostCallbacks* HostCallbacks();

// The module object of the process: lock count (the last unlock quits the main thread's loop, an unlock
// without a lock is refused), the main thread and the global interface table.
class OvSefModule
{
public:
    OvSefModule();
    ~OvSefModule();
    OvSefModule(const OvSefModule&) = delete;
    OvSefModule& operator=(const OvSefModule&) = delete;

    LONG Lock() { return m_server.Lock(); }
    LONG Unlock() { return m_server.Unlock(); }
    LONG GetLockCount() const { return m_server.LockCount(); }
    HRESULT GetGITPtr(IGlobalInterfaceTable** out);
    DWORD MainThreadId() const { return m_mainThread; }
    // Releases the global interface table (unload).
    void Release();

private:
    DWORD m_mainThread;
    Tessel::ComServerModule m_server;
    IGlobalInterfaceTable* m_git = nullptr;
    CRITICAL_SECTION m_gitLock;
};
OvSefModule& Module();

// Window (Window.cpp).
ATOM RegisterWindowClass(HINSTANCE instance);
int CreateMainWindow(HINSTANCE instance, int showCommand);
LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

enum class LoopEnd
{
    Quit,
    WaitFailed,
    ShouldExit,
};
// The loop's wait on `count` handles and the thread's input (MsgWaitForMultipleObjectsEx, no time-out); a
// test hands in its own to show a failure that the platform does not produce.
using LoopWait = std::function<DWORD(DWORD count, const HANDLE* handles)>;
DWORD WaitForHandlesAndInput(DWORD count, const HANDLE* handles);
// Waits for window messages and the manager's handles until WM_QUIT, a failed wait or a TRUE answer.
LoopEnd RunMessageLoop(OvEventManager& manager, const std::function<BOOL()>& shouldExit,
                       const LoopWait& wait = WaitForHandlesAndInput);

// Single instance and second starts (SingleInstance.cpp).
int CheckIfOkToRun();
void HandOverToRunningInstance();
int SecondInstanceInitialize(HINSTANCE instance);
int TriggerCmdHandler(DWORD* error);

// Start-up and teardown (Framework.cpp): 1 after a full run, 0 when start-up stopped early.
int OVSEFPluginWinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);

// Providers (Providers.cpp).
HRESULT LoadModules();
bool LoadServiceProvider(const wchar_t* path);
// Whether a "Path" value as read passes: type, length, termination. `chars` receives the text.
bool AcceptProviderPath(DWORD type, const BYTE* data, DWORD bytes, std::wstring& path);

} // namespace OvSef
