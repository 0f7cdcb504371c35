// A module library for the loader and binding tests: the four entry points and a bus function table
// whose behaviour the environment variable BUS_TESTMODULE_MODE picks ("nullobject", "openfail"); it
// records the entries called, in order, for TestModuleCalls.
#include <windows.h>

#include <cstdint>
#include <string>

namespace
{
// Plays a bus library without any bus: each table function appends its slot digit to one shared
// string and returns a fixed result. A caller gets the table from CreateObject, calls through it
// by position, and reads the string through TestModuleCalls. The string lives as long as the
// module stays loaded, so a fresh load starts with an empty record.
std::string g_calls;

// Reads the variable on every call, so a test can change the behaviour while the module is loaded.
bool Mode(const char* mode)
{
    char buffer[64] = {};
    const DWORD n = ::GetEnvironmentVariableA("BUS_TESTMODULE_MODE", buffer, sizeof(buffer));
    // The system returns 0 for an unset variable and the needed size when the buffer is too small,
    // so both ends are ruled out before the text is compared.
    return n > 0 && n < sizeof(buffer) && std::string(buffer) == mode;
}

char g_handle;

extern "C"
{
    uint32_t Open(void** handle)
    {
        // Recorded before the mode is checked, so a failed open shows in the record as well.
        g_calls += "0";
        if (Mode("openfail"))
        {
            return 0x80000002;
        }
        *handle = &g_handle;
        return 0;
    }
    uint32_t Close(void*)
    {
        g_calls += "1";
        return 0;
    }
    uint32_t Publish(void*, void*, const wchar_t*, const wchar_t*, const wchar_t*)
    {
        g_calls += "2";
        return 0;
    }
    uint32_t Request(void*, uint64_t, void*, void*, void*, const wchar_t*, const wchar_t*, const wchar_t*,
                     uint64_t)
    {
        g_calls += "3";
        return 0;
    }
    uint32_t Subscribe(void*, void*, void*, const wchar_t*)
    {
        g_calls += "4";
        // A subscription returns its id and not a status: 1 here and 2 for the filter form, so a
        // caller can tell them apart.
        return 1;
    }
    uint32_t SubscribeFilter(void*, void*, void*, const wchar_t*)
    {
        g_calls += "5";
        return 2;
    }
    uint32_t Unsubscribe(void*, uint32_t)
    {
        g_calls += "6";
        return 0;
    }
    uint32_t CancelRequests(void*, void*)
    {
        g_calls += "7";
        return 0;
    }
    // The order is the interface, since callers pick functions by position. Slots 8 and 9 reuse
    // Publish and Request and therefore record 2 and 3.
    void* const kTable[10] = {
        reinterpret_cast<void*>(&Open),        reinterpret_cast<void*>(&Close),
        reinterpret_cast<void*>(&Publish),     reinterpret_cast<void*>(&Request),
        reinterpret_cast<void*>(&Subscribe),   reinterpret_cast<void*>(&SubscribeFilter),
        reinterpret_cast<void*>(&Unsubscribe), reinterpret_cast<void*>(&CancelRequests),
        reinterpret_cast<void*>(&Publish),     reinterpret_cast<void*>(&Request)};
}
} // namespace

extern "C"
{
    __declspec(dllexport) void* CreateObject(uint32_t version)
    {
        // Any other requested version gets null, just as the nullobject mode does. The table is
        // static, so ReleaseObject has nothing to free.
        return version == 2001000 && !Mode("nullobject") ? const_cast<void**>(kTable) : nullptr;
    }
    __declspec(dllexport) void ReleaseObject(void*) {}
    __declspec(dllexport) const char* GetVersionStr()
    {
        return "1.2.3.4";
    }
#ifndef TESTMODULE_WITHOUT_VERSION_NUM
    __declspec(dllexport) uint32_t GetVersionNum()
    {
        return 1020304;
    }
#endif
    __declspec(dllexport) const char* TestModuleCalls()
    {
        return g_calls.c_str();
    }
}
