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
    std::fprintf(stderr, "\nTEST PROCESS CRASHED: exception 0x%08lx at %p in thread %lu\n",
                 record != nullptr ? static_cast<unsigned long>(record->ExceptionCode) : 0ul,
                 record != nullptr ? record->ExceptionAddress : nullptr,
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
