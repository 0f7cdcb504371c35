// A small library that the trust tests sign in every way that matters and then validate and load.
#include <windows.h>

extern "C" __declspec(dllexport) int WINAPI TrustSampleAnswer()
{
    return 42;
}
