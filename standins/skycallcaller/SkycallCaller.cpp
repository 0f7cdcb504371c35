// A caller of Skycall.dll's export, as a suite component would call it: by name, from several threads.
#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace
{
using SkycallFunction = BOOLEAN(WINAPI*)(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int,
                                         const wchar_t*, wchar_t**);

// What one thread got back. hasText keeps a null text apart from an empty one, which would look
// the same in the string alone.
struct Outcome
{
    BOOLEAN result = 0;
    bool hasText = false;
    std::wstring text;
};

// A command line cannot carry a null pointer, so the word "<null>" stands for one. Other texts,
// the empty one included, pass through as pointers into argv, which outlives the threads.
const wchar_t* Argument(const wchar_t* text)
{
    return std::wcscmp(text, L"<null>") == 0 ? nullptr : text;
}

std::string Utf8(const std::wstring& text)
{
    // WideCharToMultiByte treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
    {
        return {};
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                           0, nullptr, nullptr);
    std::string out(size > 0 ? size : 0, '\0');
    if (size > 0)
    {
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], size, nullptr,
                              nullptr);
    }
    return out;
}
} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 10)
    {
        std::fwprintf(stderr,
                      L"usage: SkycallCaller <dll> <out> <threads> <key> <credential> <url> <operation> "
                      L"<port> <body>\n");
        return 2;
    }
    // _wtoi gives 0 for text that is no number, which the range check then turns away.
    const int threads = _wtoi(argv[3]);
    if (threads < 1 || threads > 64)
    {
        return 2;
    }
    // With this flag the library's own dependencies are looked up from its folder; Windows
    // requires a full path for that.
    Tessel::unique_hmodule library(::LoadLibraryExW(argv[1], nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!library)
    {
        return 2;
    }
    const auto call = reinterpret_cast<SkycallFunction>(::GetProcAddress(library.get(), "Skycall"));
    if (call == nullptr)
    {
        return 2;
    }
    const int port = _wtoi(argv[8]);
    // Sized before any thread starts and not resized afterwards: each thread writes only its own
    // element, so no lock is needed.
    std::vector<Outcome> outcomes(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
    {
        // The index is copied because the loop goes on changing it; the rest is captured by
        // reference and stays valid until the joins below.
        workers.emplace_back(
            [&, i]
            {
                wchar_t* text = nullptr;
                outcomes[i].result = call(Argument(argv[4]), Argument(argv[5]), Argument(argv[6]),
                                          Argument(argv[7]), port, Argument(argv[9]), &text);
                // Takes ownership of the returned text at once, so it is released when the lambda
                // ends, after the copy below.
                Tessel::unique_hlocal owned(text);
                outcomes[i].hasText = text != nullptr;
                if (text != nullptr)
                {
                    outcomes[i].text = text;
                }
            });
    }
    for (std::thread& worker : workers)
    {
        worker.join();
    }
    std::string report;
    for (const Outcome& outcome : outcomes)
    {
        // Result 1 with text "ok" gives the line "1 2" and then "ok"; a null text gives "1 <null>"
        // and an empty line. The size counts UTF-16 units, not the UTF-8 bytes written.
        report += std::to_string(outcome.result) + " " +
                  (outcome.hasText ? std::to_string(outcome.text.size()) : std::string("<null>")) + "\n" +
                  Utf8(outcome.text) + "\n";
    }
    Tessel::unique_hfile out(
        ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!out || !::WriteFile(out.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr))
    {
        return 2;
    }
    return 0;
}
