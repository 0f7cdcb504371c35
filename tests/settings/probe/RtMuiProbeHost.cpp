// Test program: loads the probe library, lets it use Locres.dll, then frees it ("free") or ends the
// process with it still loaded ("exit"). Exit code 0 when the probe loaded and bound the library.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4)
    {
        return 2;
    }
    HMODULE probe = ::LoadLibraryW(argv[2]);
    using UseFn = BOOL (*)(const wchar_t*);
    auto use =
        probe != nullptr ? reinterpret_cast<UseFn>(::GetProcAddress(probe, "ProbeUseLocres")) : nullptr;
    if (use == nullptr || !use(argv[3]))
    {
        return 3;
    }
    if (std::wcscmp(argv[1], L"free") == 0)
    {
        ::FreeLibrary(probe);
    }
    ::ExitProcess(0);
}
