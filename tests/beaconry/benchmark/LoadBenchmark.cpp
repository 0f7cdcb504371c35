// Prints what loading Beaconry.dll costs a process, against a bare LoadLibrary of a small DLL and of a copy of
// Beaconry.dll stripped of all symbols, measured in the same run, interleaved: the time LoadLibraryW takes
// and the commit it adds. Each sample is the first load in a fresh process of its own (this program started
// again with --load), so no sample finds the previous one's modules still mapped. Two kinds of host: a bare
// one, where the load also brings in the system libraries the file imports, and one that has them already,
// as a suite component would.
#include "BenchmarkSupport.h"
#include "TestSupport.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Committed bytes of the whole address space, images included (Wine reports no private-bytes counter).
SIZE_T Commit()
{
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info = {};
    for (const char* at = nullptr; ::VirtualQuery(at, &info, sizeof(info)) == sizeof(info);
         at = static_cast<const char*>(info.BaseAddress) + info.RegionSize)
    {
        if (info.State == MEM_COMMIT)
        {
            total += info.RegionSize;
        }
    }
    return total;
}

// Loads the libraries `file` imports, without running or keeping `file` itself.
bool LoadImportsOf(const wchar_t* file)
{
    HMODULE image = ::LoadLibraryExW(file, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (image == nullptr)
    {
        return false;
    }
    const auto* base = reinterpret_cast<const BYTE*>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (directory.VirtualAddress != 0)
    {
        for (const auto* entry =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
             entry->Name != 0; ++entry)
        {
            names.push_back(reinterpret_cast<const char*>(base + entry->Name));
        }
    }
    ::FreeLibrary(image);
    for (const auto& name : names)
    {
        if (::LoadLibraryA(name.c_str()) == nullptr)
        {
            return false;
        }
    }
    return true;
}

// The child's part: one load, its figures on stdout as "<microseconds> <bytes>".
int LoadOnce(const wchar_t* file, bool importsFirst)
{
    if (importsFirst && !LoadImportsOf(file))
    {
        std::fprintf(stderr, "cannot load the imports of %ls\n", file);
        return 1;
    }
    const SIZE_T before = Commit();
    const double start = ovbench::Ticks();
    HMODULE module = ::LoadLibraryW(file);
    const double end = ovbench::Ticks();
    const SIZE_T after = Commit();
    if (module == nullptr)
    {
        std::fprintf(stderr, "cannot load %ls: error %lu\n", file, ::GetLastError());
        return 1;
    }
    std::printf("%.1f %lld\n", end - start, static_cast<long long>(after) - static_cast<long long>(before));
    std::fflush(stdout);
    return 0; // the module goes with the process
}

struct Sample
{
    double microseconds;
    double commitKb;
};

// Runs this program with --load <file> (or --load-after-imports) and reads back its figures.
bool Measure(const std::wstring& file, bool importsFirst, Sample& sample)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
    {
        return false;
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " +
                               (importsFirst ? L"--load-after-imports" : L"--load") + L" \"" + file + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    const bool started = ::CreateProcessW(self, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process) != FALSE;
    ::CloseHandle(writeEnd);
    std::string output;
    char buffer[256];
    DWORD got = 0;
    while (started && ::ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    {
        output.append(buffer, got);
    }
    ::CloseHandle(readEnd);
    if (!started)
    {
        return false;
    }
    ::WaitForSingleObject(process.hProcess, 60000); // its clean-up ends before the next sample starts
    DWORD code = 1;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    double microseconds = 0;
    long long bytes = 0;
    if (code != 0 || std::sscanf(output.c_str(), "%lf %lld", &microseconds, &bytes) != 2)
    {
        return false;
    }
    sample = {microseconds, static_cast<double>(bytes) / 1024.0};
    return true;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && (std::wstring(argv[1]) == L"--load" || std::wstring(argv[1]) == L"--load-after-imports"))
    {
        return LoadOnce(argv[2], std::wstring(argv[1]) != L"--load");
    }
    const std::wstring beaconry = ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll";
    const std::wstring small = ovtest::ExeDir() + L"\\LoadBase.dll";
    const std::wstring stripped = ovtest::ExeDir() + L"\\BeaconryStripped.dll";
    constexpr int kRounds = 12;
    for (const bool importsFirst : {false, true})
    {
        std::vector<double> baseTime, baseCommit, loadTime, loadCommit, strippedTime;
        for (int round = -1; round < kRounds; ++round) // round -1 warms the file cache and is not counted
        {
            Sample a = {}, b = {}, c = {};
            if (!Measure(small, importsFirst, a) || !Measure(beaconry, importsFirst, b) ||
                !Measure(stripped, importsFirst, c))
            {
                std::fprintf(stderr, "a load failed\n");
                return 1;
            }
            if (round >= 0)
            {
                baseTime.push_back(a.microseconds);
                baseCommit.push_back(a.commitKb);
                loadTime.push_back(b.microseconds);
                loadCommit.push_back(b.commitKb);
                strippedTime.push_back(c.microseconds);
            }
        }
        std::printf("[ BENCH    ] %s:\n", importsFirst ? "host with the imported system libraries loaded"
                                                       : "bare host (the load brings in the imports)");
        const auto base = ovbench::Summarise(baseTime);
        ovbench::PrintFigures("LoadLibrary of a small DLL (base)", base);
        const auto strippedCopy = ovbench::Summarise(strippedTime);
        ovbench::PrintFigures("LoadLibrary of Beaconry.dll", ovbench::Summarise(loadTime), "the small DLL",
                              &base);
        ovbench::PrintFigures("LoadLibrary of a copy stripped of all symbols", strippedCopy);
        ovbench::PrintFigures("LoadLibrary of Beaconry.dll, against that copy", ovbench::Summarise(loadTime),
                              "the stripped copy", &strippedCopy, 2);
        const auto commitBase = ovbench::Summarise(baseCommit);
        const auto commit = ovbench::Summarise(loadCommit);
        std::printf("[ BENCH    ] commit added, KB: small DLL median %.0f (%.0f - %.0f), Beaconry.dll median "
                    "%.0f (%.0f - %.0f)\n",
                    commitBase.median, commitBase.p10, commitBase.p90, commit.median, commit.p10, commit.p90);
    }
    return 0;
}
