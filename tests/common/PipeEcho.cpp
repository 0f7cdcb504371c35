// pipe_echo.exe <pipe name>: the trivial echo server that benchmarks hold their pipe traffic against. One
// message-mode connection; each message is read whole and written back, until the client goes.
#include "core/UniqueHandle.h"

#include <windows.h>

#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
    {
        return 2;
    }
    Tessel::unique_hfile pipe(
        ::CreateNamedPipeW(argv[1], PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                           1, 1 << 16, 1 << 16, 0, nullptr));
    if (!pipe)
    {
        return 3;
    }
    if (!::ConnectNamedPipe(pipe.get(), nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED)
    {
        return 4;
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;)
    {
        DWORD got = 0;
        DWORD put = 0;
        if (!::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
            !::WriteFile(pipe.get(), buffer.data(), got, &put, nullptr) || put != got)
        {
            return 0; // the client went, or sent more than one message holds here
        }
    }
}
