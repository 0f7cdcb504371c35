// A suite component in miniature: raises and closes alerts, notifications and toasts through the exports
// of Beaconry.dll from the command line, and prints each result and the outcome the callback receives.
#include "alertclient/OvAlert.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Drives the alert library from the command line. wmain loads the DLL, picks the command and looks
// up the export it needs by name; Show fills the alert structure from the options and raises the
// alerts in turn. OnAlert may run on another thread, so it copies the result into g_outcome under
// g_lock and sets g_arrived, on which Show waits before printing. Show must clear both before each
// call, since OnAlert keeps only the first outcome. The exit code is 1 for a failed call or absent
// outcome, 2 for wrong usage and 3 when the DLL cannot be loaded.
void Usage()
{
    fwprintf(stderr,
             L"usage: AlertCaller [--dll PATH] COMMAND\n"
             L"  init\n"
             L"  show [--api 1|2|3] [--plugin ID] [--type ID] [--priority N] [--timeout MS] [--title T]\n"
             L"       [--content C] [--details D] [--actions ID:TEXT,...] [--default ID]\n"
             L"       [--options ID:TEXT:SELECTED,...] [--telemetry T] [--wait MS] [--count N]\n"
             L"  close INSTANCE\n"
             L"  notify NOTES\n"
             L"  toast TEXT1 [TEXT2]\n");
}

// Holds values, not pointers into the library's result, so Show can still read it after the
// callback has returned.
struct Outcome
{
    bool arrived = false;
    DWORD instance = 0;
    DWORD type = 0;
    DWORD reason = 0;
    DWORD action = 0;
    DWORD link = 0;
    std::vector<std::pair<DWORD, LONG>> options;
    DWORD thread = 0;
};

std::mutex g_lock;
Outcome g_outcome;
HANDLE g_arrived = nullptr;

void CALLBACK OnAlert(DWORD instance, DWORD type, ULONG_PTR info, void* /*userData*/)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // Until Show clears the outcome, a second callback is dropped, so it cannot overwrite the one
    // that is about to be printed.
    if (g_outcome.arrived)
    {
        return;
    }
    g_outcome.arrived = true;
    g_outcome.instance = instance;
    g_outcome.type = type;
    g_outcome.thread = ::GetCurrentThreadId();
    // The meaning of info depends on type: for a closed alert it is the address of a result
    // structure, otherwise a plain number kept as link. A closed alert with info 0 also takes the
    // second branch and leaves link at 0.
    if (type == VIREL_ALERT_CLOSED && info != 0)
    {
        const auto* result = reinterpret_cast<const OVVIREL_ALERT_RESULT*>(info);
        g_outcome.reason = result->dwReason;
        g_outcome.action = result->dwSelectedActionID;
        for (DWORD i = 0; i < result->dwOptionCount && result->pOptions != nullptr; ++i)
        {
            g_outcome.options.emplace_back(result->pOptions[i].dwID, result->pOptions[i].bSelected);
        }
    }
    else
    {
        g_outcome.link = static_cast<DWORD>(info);
    }
    ::SetEvent(g_arrived);
}

void CALLBACK OnToast(DWORD code)
{
    wprintf(L"toast outcome=%lu\n", static_cast<unsigned long>(code));
    fflush(stdout);
}

// "A:B,C:D" into its parts.
std::vector<std::vector<std::wstring>> SplitList(const std::wstring& text)
{
    // For "1:OK,2:Later" the first comma is at 4, so the first item is "1:OK", split at its colon
    // into "1" and "OK". The search goes on at 5, finds no comma and takes the rest up to 12;
    // start then becomes 13, past the size, and the loop ends.
    std::vector<std::vector<std::wstring>> items;
    size_t start = 0;
    // Empty text gives no items. The <= makes an empty piece after a trailing comma count, so
    // "1:OK," gives two items, the second with one empty part. Each item thus has at least one
    // part, and Show reads p[0] without a check.
    while (start <= text.size() && !text.empty())
    {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos)
        {
            end = text.size();
        }
        std::vector<std::wstring> parts;
        const std::wstring item = text.substr(start, end - start);
        size_t from = 0;
        for (;;)
        {
            const size_t colon = item.find(L':', from);
            parts.push_back(
                item.substr(from, colon == std::wstring::npos ? std::wstring::npos : colon - from));
            if (colon == std::wstring::npos)
            {
                break;
            }
            from = colon + 1;
        }
        items.push_back(parts);
        start = end + 1;
    }
    return items;
}

DWORD Number(const std::wstring& text)
{
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, but "010" gives 8. Text
    // that does not start with a number gives 0.
    return static_cast<DWORD>(wcstoul(text.c_str(), nullptr, 0));
}

int Show(HMODULE library, int argc, wchar_t** argv, int first)
{
    std::wstring api = L"1", plugin, type = L"Demo.Alert", title = L"Alert", content = L"Something happened.",
                 details, actionsText = L"1:OK", optionsText, telemetry;
    DWORD priority = 2, timeout = 0, defaultAction = 1, waitMs = 120000, count = 1;
    for (int i = first; i + 1 < argc; i += 2)
    {
        const std::wstring key = argv[i], value = argv[i + 1];
        if (key == L"--api")
            api = value;
        else if (key == L"--plugin")
            plugin = value;
        else if (key == L"--type")
            type = value;
        else if (key == L"--priority")
            priority = Number(value);
        else if (key == L"--timeout")
            timeout = Number(value);
        else if (key == L"--title")
            title = value;
        else if (key == L"--content")
            content = value;
        else if (key == L"--details")
            details = value;
        else if (key == L"--actions")
            actionsText = value;
        else if (key == L"--default")
            defaultAction = Number(value);
        else if (key == L"--options")
            optionsText = value;
        else if (key == L"--telemetry")
            telemetry = value;
        else if (key == L"--wait")
            waitMs = Number(value);
        else if (key == L"--count")
            count = Number(value);
        else
        {
            Usage();
            return 2;
        }
    }
    // The action and option structures below hold pointers into these strings, so both lists must
    // stay alive and unchanged until the last alert has been shown.
    const auto actionParts = SplitList(actionsText);
    const auto optionParts = SplitList(optionsText);
    std::vector<OVVIREL_ALERT_ACTION> actions;
    for (const auto& p : actionParts)
    {
        actions.push_back({Number(p[0]), const_cast<WCHAR*>(p.size() > 1 ? p[1].c_str() : L"")});
    }
    std::vector<OVVIREL_ALERT_OPTION> options;
    for (const auto& p : optionParts)
    {
        // "3:Remember:1" gives id 3, its text and selected 1; "3::1" gives a null text;
        // "3:Remember" leaves the option unselected.
        options.push_back({Number(p[0]),
                           p.size() > 1 && !p[1].empty() ? const_cast<WCHAR*>(p[1].c_str()) : nullptr,
                           p.size() > 2 ? static_cast<LONG>(Number(p[2])) : 0});
    }
    OVVIREL_ALERT_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(type.c_str());
    info.pwszTypeDescription = const_cast<WCHAR*>(type.c_str());
    info.pwszLangID = const_cast<WCHAR*>(L"1033");
    info.dwPriority = priority;
    info.wWidth = 400;
    info.pwszTitle = const_cast<WCHAR*>(title.c_str());
    info.pwszAppID = const_cast<WCHAR*>(L"AlertCaller");
    info.pwszDefaultContent = const_cast<WCHAR*>(content.c_str());
    info.pwszDetailsContent = const_cast<WCHAR*>(details.c_str());
    info.dwActionCount = static_cast<DWORD>(actions.size());
    info.pActions = actions.empty() ? nullptr : actions.data();
    info.dwDefaultActionID = defaultAction;
    info.dwOptionCount = static_cast<DWORD>(options.size());
    info.pOptions = options.empty() ? nullptr : options.data();

    // Manual reset matters: after a non-zero result the event is tested once without waiting and
    // then waited on again, and an auto-reset event would be used up by the first test.
    g_arrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // One alert after another, as a component raising several would: each waits for its outcome only.
    int worst = 0;
    for (DWORD n = 0; n < count; ++n)
    {
        {
            // Outcome and event are cleared before the call, because the callback can run before
            // the export returns; clearing them afterwards would lose its outcome.
            std::lock_guard<std::mutex> lock(g_lock);
            g_outcome = Outcome();
        }
        ::ResetEvent(g_arrived);
        DWORD instance = 0;
        DWORD result = 0;
        // Only versions 2 and 3 pass the plugin id, and only 3 the telemetry text; an empty one
        // goes as null. Any other --api value falls through to the first version.
        if (api == L"2")
        {
            auto fn = reinterpret_cast<PFN_OvShowZEVAAlert2>(::GetProcAddress(library, "OvShowZEVAAlert2"));
            result =
                fn(plugin.empty() ? nullptr : plugin.c_str(), &info, &OnAlert, nullptr, timeout, &instance);
        }
        else if (api == L"3")
        {
            auto fn = reinterpret_cast<PFN_OvShowZEVAAlert3>(::GetProcAddress(library, "OvShowZEVAAlert3"));
            result = fn(plugin.empty() ? nullptr : plugin.c_str(), &info, &OnAlert, nullptr, timeout,
                        telemetry.empty() ? nullptr : telemetry.c_str(), &instance);
        }
        else
        {
            auto fn = reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"));
            result = fn(&info, &OnAlert, nullptr, timeout, &instance);
        }
        const DWORD callerThread = ::GetCurrentThreadId();
        wprintf(L"show result=%lu instance=%lu\n", static_cast<unsigned long>(result),
                static_cast<unsigned long>(instance));
        fflush(stdout);
        // Alerts the library answered itself have had their callback already; queued ones get it later.
        if (result == 0 || ::WaitForSingleObject(g_arrived, 0) == WAIT_OBJECT_0)
        {
            // After a zero result this can block for up to waitMs, 120000 milliseconds by default;
            // after a non-zero result the event is already set and the wait returns at once.
            if (::WaitForSingleObject(g_arrived, waitMs) != WAIT_OBJECT_0)
            {
                wprintf(L"outcome none\n");
                fflush(stdout);
                // Stopping here rather than going on keeps a late callback of this alert from
                // being taken for the outcome of the next.
                return 1;
            }
            std::lock_guard<std::mutex> lock(g_lock);
            std::wstring opts;
            for (const auto& o : g_outcome.options)
            {
                opts +=
                    (opts.empty() ? L"" : L",") + std::to_wstring(o.first) + L":" + std::to_wstring(o.second);
            }
            wprintf(L"outcome instance=%lu type=%lu reason=%lu action=%lu link=%lu options=%ls thread=%ls\n",
                    static_cast<unsigned long>(g_outcome.instance),
                    static_cast<unsigned long>(g_outcome.type), static_cast<unsigned long>(g_outcome.reason),
                    static_cast<unsigned long>(g_outcome.action), static_cast<unsigned long>(g_outcome.link),
                    opts.c_str(), g_outcome.thread == callerThread ? L"caller" : L"other");
        }
        fflush(stdout);
        if (result != 0)
        {
            // One failed show is enough to make the exit code 1, while the remaining alerts are
            // still raised.
            worst = 1;
        }
    }
    return worst;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    int first = 1;
    std::wstring dll;
    if (argc > 2 && std::wstring(argv[1]) == L"--dll")
    {
        dll = argv[2];
        first = 3;
    }
    else
    {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        dll = self;
        // Looks for the DLL beside the program. For C:\Tools\AlertCaller.exe the last backslash is
        // at 8, so the first 9 characters, C:\Tools\, are kept. Without a backslash npos + 1 wraps
        // to 0, and the bare file name remains.
        dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"Beaconry.dll";
    }
    if (argc <= first)
    {
        Usage();
        return 2;
    }
    // With this flag the folder of the DLL, not that of the program, is searched for the libraries
    // it depends on.
    HMODULE library = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr)
    {
        fwprintf(stderr, L"cannot load %ls: %lu\n", dll.c_str(), ::GetLastError());
        return 3;
    }
    const std::wstring command = argv[first];
    DWORD result = 0;
    if (command == L"init")
    {
        result = reinterpret_cast<PFN_OvInitZEVAAlert>(::GetProcAddress(library, "OvInitZEVAAlert"))();
        wprintf(L"init result=%lu\n", static_cast<unsigned long>(result));
    }
    else if (command == L"show")
    {
        return Show(library, argc, argv, first + 1);
    }
    else if (command == L"close" && argc > first + 1)
    {
        result = reinterpret_cast<PFN_OvCloseZEVAAlert>(::GetProcAddress(library, "OvCloseZEVAAlert"))(
            Number(argv[first + 1]));
        wprintf(L"close result=%lu\n", static_cast<unsigned long>(result));
    }
    else if (command == L"notify" && argc > first + 1)
    {
        OVVIREL_ALERT_ACTION action = {1, const_cast<WCHAR*>(L"OK")};
        VISTULE_NOTIFICATION_INFO info = {const_cast<WCHAR*>(L"Demo.Notification"), argv[first + 1], 1, 1,
                                          &action};
        DWORD id = 0;
        result = reinterpret_cast<PFN_OvShowVistuleNotification>(
            ::GetProcAddress(library, "OvShowVistuleNotification"))(&info, nullptr, &id);
        wprintf(L"notify result=%lu id=%lu\n", static_cast<unsigned long>(result),
                static_cast<unsigned long>(id));
    }
    else if (command == L"toast" && argc > first + 1)
    {
        // OnToast prints its code by itself; unlike Show, this command does not wait for the
        // callback.
        result = reinterpret_cast<PFN_OvShowMetroToast>(::GetProcAddress(library, "OvShowMetroToast"))(
            L"Orvane.Suite.Toasts", argv[first + 1], argc > first + 2 ? argv[first + 2] : nullptr, &OnToast,
            nullptr, 1);
        wprintf(L"toast result=0x%lx\n", static_cast<unsigned long>(result));
    }
    else
    {
        Usage();
        return 2;
    }
    fflush(stdout);
    return result == 0 ? 0 : 1;
}
