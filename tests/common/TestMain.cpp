// Entry point of every test executable.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

namespace
{

// A crash anywhere in the process fails the run at once, with the fault printed, instead of handing the
// process to a debugger that may wait for an answer.
LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    void* address = record != nullptr ? record->ExceptionAddress : nullptr;
    HMODULE module = nullptr;
    wchar_t name[MAX_PATH] = L"?";
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             static_cast<LPCWSTR>(address), &module))
    {
        ::GetModuleFileNameW(module, name, MAX_PATH);
    }
    std::fprintf(stderr, "\nTEST PROCESS CRASHED: exception 0x%08lx at %p (%ls+0x%llx) in thread %lu\n",
                 record != nullptr ? static_cast<unsigned long>(record->ExceptionCode) : 0ul, address, name,
                 static_cast<unsigned long long>(static_cast<char*>(address) - reinterpret_cast<char*>(module)),
                 static_cast<unsigned long>(::GetCurrentThreadId()));
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv)
{
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(&EndOnCrash);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The verdict is in: end here, without the process-exit teardown of stand-in libraries and their
    // threads, which under Wine has crashed a finished run now and then and turned it into a hang.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
