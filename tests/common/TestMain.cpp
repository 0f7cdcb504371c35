// Entry point of every test executable.
#include <gtest/gtest.h>

#include <windows.h>

int main(int argc, char** argv)
{
    // A test that crashes must fail its run, not stop on a Wine error dialog.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
