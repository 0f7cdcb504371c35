// The contract between the UI host framework and its providers and modules: the host callback table a
// provider receives, the module interface every registered module implements and the API object handed to
// module calls. Slot numbers are the contract: pure abstract structs without a virtual destructor (GCC gives
// a virtual destructor two slots), slot 0 standing in for the destructor a module's compiler may put there.
#pragma once

#include <windows.h>

struct OVSEFApi;

// Sixteen slots; the framework calls only 1-3 and 10-15.
struct OVSEFModuleEntryPoints
{
    // Slot 0: where a module's own destructor lives; never called by the framework.
    virtual void* STDMETHODCALLTYPE moduleDestroy(unsigned int flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleInitialize(HINSTANCE instance, OVSEFApi* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleRun(HINSTANCE instance, OVSEFApi* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleStop(HINSTANCE instance) = 0;
    // Slots 4 to 9: not used by the framework; modules fill them with functions that return 0.
    virtual HRESULT STDMETHODCALLTYPE moduleReserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleReserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleReserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleReserved7() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleReserved8() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleReserved9() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleBroadcastClear() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleBroadcastSet() = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleQueryObject(void** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleSecondInstance(HINSTANCE instance, OVSEFApi* api) = 0;
    virtual HRESULT STDMETHODCALLTYPE moduleHandleEvent(HANDLE handle, void* context, DWORD index) = 0;
    virtual DWORD STDMETHODCALLTYPE moduleShouldLoad() = 0;
};

// A module's base for the slots the framework never calls: the destructor's slot and slots 4 to 9, which
// answer 0 as the contract asks.
struct OVSEFModuleDefaults : OVSEFModuleEntryPoints
{
    void* STDMETHODCALLTYPE moduleDestroy(unsigned int) override { return this; }
    HRESULT STDMETHODCALLTYPE moduleReserved4() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleReserved5() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleReserved6() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleReserved7() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleReserved8() override { return 0; }
    HRESULT STDMETHODCALLTYPE moduleReserved9() override { return 0; }
};

// Eleven slots: the framework's services as module calls see them.
struct OVSEFApi
{
    virtual void* STDMETHODCALLTYPE apiDestroy(unsigned int flags) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterModule(const wchar_t* name, int order,
                                                     OVSEFModuleEntryPoints* module) = 0;
    virtual HRESULT STDMETHODCALLTYPE Lock() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unlock() = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryModule(const wchar_t* name, void** out) = 0;
    virtual HRESULT STDMETHODCALLTYPE RequestExit() = 0;
    virtual HWND STDMETHODCALLTYPE GetMainWindow() = 0;
    virtual int STDMETHODCALLTYPE GetShowCmd() = 0;
    virtual DWORD STDMETHODCALLTYPE getSecondCmdLine(wchar_t* buffer, DWORD chars) = 0;
    virtual HANDLE STDMETHODCALLTYPE addEvent(const wchar_t* moduleName, HANDLE handle, void* context) = 0;
    virtual DWORD STDMETHODCALLTYPE removeEvent(HANDLE handle) = 0;
};

// The fourteen host callbacks, in table order; the table stays valid for the life of the process.
struct OVSEFHostCallbacks
{
    HRESULT(STDMETHODCALLTYPE* s_RegisterModule)
    (const wchar_t* name, int order, OVSEFModuleEntryPoints* module, void* reserved);
    HRESULT(STDMETHODCALLTYPE* s_LockModules)();
    HRESULT(STDMETHODCALLTYPE* s_UnlockModules)();
    HRESULT(STDMETHODCALLTYPE* s_QueryModule)(const wchar_t* name, void** out);
    HRESULT(STDMETHODCALLTYPE* s_RequestExit)();
    HRESULT(STDMETHODCALLTYPE* s_BroadcastModules)(int flag);
    HRESULT(STDMETHODCALLTYPE* s_SetMainModule)(OVSEFModuleEntryPoints* module);
    int(STDMETHODCALLTYPE* s_HasNoOtherAppUI)();
    HWND(STDMETHODCALLTYPE* s_GetMainWindow)();
    int(STDMETHODCALLTYPE* s_GetShowCmd)();
    HANDLE(STDMETHODCALLTYPE* s_AddEvent)(const wchar_t* moduleName, HANDLE handle, void* context);
    DWORD(STDMETHODCALLTYPE* s_RemoveEvent)(HANDLE handle);
    int(STDMETHODCALLTYPE* s_RequestRestart)(int mode);
    int(STDMETHODCALLTYPE* s_IsSimpleMode)();
};

// A provider's exports: ProviderWinMain takes the table and returns 0 on success; ProviderCleanup must
// exist but is never called.
using PFN_ProviderWinMain = int(STDMETHODCALLTYPE*)(OVSEFHostCallbacks* callbacks);
using PFN_ProviderCleanup = int(STDMETHODCALLTYPE*)();

// The host program's entry into Panekit.dll.
using PFN_PluginWinMain = int(STDMETHODCALLTYPE*)(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine,
                                                  int showCommand);

// The name that stands for the main module in queries and event registration.
constexpr const wchar_t* OVSEF_AGENT_MODULE_NAME = L"OvAgentModule";
