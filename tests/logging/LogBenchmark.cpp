// Prints the cost of one text-log line against writing the same bytes directly, in the same run:
// raw open-append-close (what the logger does per line) and a WriteFile on a handle kept open.
#include "Logging/TextLogging.h"
#include "LogTestSupport.h"
#include "BenchmarkSupport.h"
#include "TestSupport.h"
#include "core/FormatString.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using ovbench::Figures;
using ovbench::Summarise;
using ovbench::Ticks;

// Times one write at a time in three ways, each adding one sample per line to its own vector: 5
// rounds of 400 lines give 2,000 samples a series. The exit code is 1 only when the logger cannot
// start; slow figures are printed and do not change it.
int main()
{
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash, so the format adds none. The process id keeps
    // two runs at the same time in separate folders.
    const std::wstring root = Tessel::FormatWide(L"%sovlogbench.%lu", temp, GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);

    constexpr int kRounds = 5;
    constexpr int kLines = 400;
    const std::wstring message =
        L"Alert 1042 queued for session 1 with priority 3 (benchmark line of typical length)";

    ovtest::RootedLogging logger(root);
    // The warm-up line is written before any timing, so the cost of a first write stays out of the
    // samples. It is tried only once Initialize has returned 0.
    if (logger.Initialize(L"Bench", GetModuleHandleW(nullptr), nullptr, 0) != 0 ||
        logger.Write(L"bench.cpp", L"Bench::Main", 1, 4, L"warm-up") != 0)
    {
        std::fprintf(stderr, "the logger could not start\n");
        return 1;
    }
    // The same bytes the logger writes for the message with the default options.
    const std::wstring line = L"12/17/2026 01:02:03 AM$ -- (Error)$  " + message + L"\r\n";
    const std::wstring rawPath = root + L"\\raw.log";

    std::vector<double> logged, rawReopen, rawKept;
    // Opened once, outside the rounds, so the third series measures WriteFile alone, with no open
    // or close in it.
    HANDLE kept = CreateFileW((root + L"\\kept.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Interleaved rounds, so that all three see the same conditions.
    for (int round = 0; round < kRounds; ++round)
    {
        for (int i = 0; i < kLines; ++i)
        {
            const double start = Ticks();
            logger.Write(L"bench.cpp", L"Bench::Main", 1, 4, message.c_str());
            // The difference is worked out before push_back runs, so a growing vector adds nothing
            // to the sample.
            logged.push_back(Ticks() - start);
        }
        for (int i = 0; i < kLines; ++i)
        {
            const double start = Ticks();
            HANDLE file =
                CreateFileW(rawPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            // OPEN_ALWAYS leaves the position at the start of an existing file; without this move
            // each line would overwrite the one before instead of appending.
            SetFilePointer(file, 0, nullptr, FILE_END);
            DWORD written = 0;
            // WriteFile counts bytes and a wchar_t is two here: the line has 37 characters of
            // prefix, 82 of message and 2 of line end, so 121 characters make 242 bytes.
            WriteFile(file, line.data(), static_cast<DWORD>(line.size() * 2), &written, nullptr);
            CloseHandle(file);
            rawReopen.push_back(Ticks() - start);
        }
        for (int i = 0; i < kLines; ++i)
        {
            const double start = Ticks();
            DWORD written = 0;
            WriteFile(kept, line.data(), static_cast<DWORD>(line.size() * 2), &written, nullptr);
            rawKept.push_back(Ticks() - start);
        }
    }
    // This handle was opened without delete sharing, so it must be closed before RemoveTree can
    // remove kept.log and its folder.
    CloseHandle(kept);

    const Figures a = Summarise(logged), b = Summarise(rawReopen), c = Summarise(rawKept);
    std::printf("[ BENCH    ] text-log line (%zu bytes), %d rounds of %d interleaved:\n", line.size() * 2,
                kRounds, kLines);
    ovbench::PrintFigures("CLogging::Write", a, "raw open+append+close", &b, 1.3);
    ovbench::PrintFigures("raw open+append+close (the base)", b);
    ovbench::PrintFigures("raw WriteFile on a kept handle", c);
    logger.Close();
    ovtest::RemoveTree(root);
    return 0;
}
