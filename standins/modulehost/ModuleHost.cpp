// Stand-in of the suite's module host, as a program. Usage:
//   modulehost.exe <Busline.dll> <module library> <module name> <stop event> [<ready event> [<footprint
//   event>]]
// Loads the bus library and the module library by their full paths after the trust check, opens a bus
// handle and hands it with the bus function table to the module through InitializeModuleV2, starts the
// module and, once the stop event is set or its console closes, stops, uninitialises and destroys it.
// Every step is logged on standard output with its status, and with the process's thread count at the
// start and the end of the module's life.
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"
#include "message/ModuleFunctions.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>

namespace
{

HANDLE g_stop = nullptr;
HANDLE g_done = nullptr;

void Log(const char* step, unsigned long status)
{
    std::printf("modulehost: %s -> 0x%08lx\n", step, status);
    std::fflush(stdout);
}

unsigned long ThreadCount()
{
    Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
    {
        return 0;
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    unsigned long count = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry))
    {
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    }
    return count;
}

// Closing the console ends the module as the stop event does; the process is ended once the handler
// returns, so it waits for the module to be gone.
BOOL WINAPI OnConsoleEvent(DWORD)
{
    ::SetEvent(g_stop);
    ::WaitForSingleObject(g_done, 20000);
    return TRUE;
}

// Private bytes: the committed private memory of the address space (Wine's process counters leave the
// figure at zero, so it is summed from the regions themselves).
void LogFootprint()
{
    unsigned long long privateBytes = 0;
    MEMORY_BASIC_INFORMATION region = {};
    for (const char* at = nullptr; ::VirtualQuery(at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize)
    {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
        {
            privateBytes += region.RegionSize;
        }
    }
    std::printf("modulehost: footprint %llu private bytes\n", privateBytes);
    std::fflush(stdout);
}

uint32_t ManagerCallback(void*, uint32_t, uintptr_t, void*)
{
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 5)
    {
        std::fprintf(
            stderr,
            "usage: modulehost <Busline.dll> <module library> <module name> <stop event> [ready event "
            "[footprint event]]\n");
        return 2;
    }
    Tessel::unique_handle stop(::CreateEventW(nullptr, TRUE, FALSE, argv[4]));
    Tessel::unique_handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop || !done)
    {
        Log("create events", ::GetLastError());
        return 3;
    }
    g_stop = stop.get();
    g_done = done.get();
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

    Tessel::unique_hmodule busLibrary(TrustedLoadLibraryEx(argv[1], 0));
    Log("load bus library", busLibrary ? 0 : ::GetLastError());
    auto createBus =
        busLibrary ? reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(busLibrary.get(), "CreateObject"))
                   : nullptr;
    auto* busTable =
        createBus ? static_cast<Kestro::MessageBusFunctions*>(createBus(Kestro::kMessageBusInterfaceVersion))
                  : nullptr;
    void* busHandle = nullptr;
    const uint32_t opened = busTable ? busTable->open(&busHandle) : ERROR_PROC_NOT_FOUND;
    Log("open bus", opened);
    if (opened != 0)
    {
        return 4;
    }

    int exitCode = 0;
    {
        const unsigned long threadsBefore = ThreadCount();
        Tessel::unique_hmodule module(TrustedLoadLibraryEx(argv[2], 0));
        Log("load module library", module ? 0 : ::GetLastError());
        auto versionNum =
            module ? reinterpret_cast<uint32_t (*)()>(::GetProcAddress(module.get(), "GetVersionNum"))
                   : nullptr;
        auto createObject = module ? reinterpret_cast<const Kestro::ModuleFunctionTable* (*)()>(
                                         ::GetProcAddress(module.get(), "CreateObject"))
                                   : nullptr;
        const Kestro::ModuleFunctionTable* table =
            createObject && versionNum && versionNum() == 2001000 ? createObject() : nullptr;
        Log("bind module functions", table ? 0 : ERROR_PROC_NOT_FOUND);
        if (table == nullptr)
        {
            busTable->close(busHandle);
            return 5;
        }
        Kestro::ModuleHandleT handle = nullptr;
        uint32_t status = table->NewModule(&handle, argv[3]);
        Log("NewModule", status);
        if (status == 0)
        {
            const wchar_t* keys[] = {L"Host"};
            const wchar_t* values[] = {L"modulehost"};
            status = table->InitializeModuleV2(handle, argv[3], L"", 1, keys, values, nullptr,
                                               ManagerCallback, busHandle, busTable);
            Log("InitializeModuleV2", status);
            if (status == 0)
            {
                Log("StartModule", table->StartModule(handle));
                if (argc > 5)
                {
                    Tessel::unique_handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[5]));
                    if (ready)
                    {
                        ::SetEvent(ready.get());
                    }
                }
                // A test asks for the process's footprint while the module runs: private bytes and handles
                // are read here, as another process under Wine cannot read them.
                Tessel::unique_handle footprint(argc > 6 ? ::CreateEventW(nullptr, FALSE, FALSE, argv[6])
                                                         : nullptr);
                const HANDLE waits[] = {stop.get(), footprint.get()};
                while (::WaitForMultipleObjects(footprint ? 2 : 1, waits, FALSE, INFINITE) ==
                       WAIT_OBJECT_0 + 1)
                {
                    LogFootprint();
                }
                Log("StopModule", table->StopModule(handle));
                Log("UninitializeModule", table->UninitializeModule(handle));
            }
            else
            {
                exitCode = 6;
            }
            Log("DestroyModule", table->DestroyModule(handle));
        }
        else
        {
            exitCode = 6;
        }
        module.reset();
        Log("unload module library", 0);
        std::printf("modulehost: threads before %lu, after %lu\n", threadsBefore, ThreadCount());
        std::fflush(stdout);
    }
    Log("close bus", busTable->close(busHandle));
    ::SetEvent(done.get());
    return exitCode;
}
