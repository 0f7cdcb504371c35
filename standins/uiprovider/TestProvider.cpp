// Stand-in provider of the UI host: registers the modules its script names and logs every call it gets.
// The script is an INI file named by OV_UIPROVIDER_SCRIPT; its section named after this library's file
// name describes the provider, [module.<name>] sections the modules. Calls go to the file named by
// OV_UIPROVIDER_LOG, one line each: "<who> <call> [details]".
#include "uihost/OvSefContract.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Set in DllMain at process attach; SelfName needs it to find this library's name rather than the
// host program's.
HMODULE g_self = nullptr;
// Set first thing in ProviderWinMain; the restart and broadcast actions call through it without a
// check.
OVSEFHostCallbacks* g_host = nullptr;

std::wstring Env(const wchar_t* name)
{
    wchar_t value[1024] = {};
    const DWORD chars = ::GetEnvironmentVariableW(name, value, ARRAYSIZE(value));
    // When the buffer is too small the call returns the size it needs, so a value of 1024
    // characters or more reads as empty, just like an unset variable.
    return chars > 0 && chars < ARRAYSIZE(value) ? std::wstring(value) : std::wstring();
}

std::wstring SelfName()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(g_self, path, ARRAYSIZE(path));
    const wchar_t* slash = wcsrchr(path, L'\\');
    return slash ? slash + 1 : path;
}

// Goes back to the script on each call, so a change to the file can affect later answers of a
// running module. Values are cut at 511 characters.
std::wstring Read(const std::wstring& section, const wchar_t* key, const wchar_t* fallback = L"")
{
    wchar_t value[512] = {};
    ::GetPrivateProfileStringW(section.c_str(), key, fallback, value, ARRAYSIZE(value),
                               Env(L"OV_UIPROVIDER_SCRIPT").c_str());
    return value;
}

long ReadNumber(const std::wstring& section, const wchar_t* key, long fallback)
{
    const std::wstring text = Read(section, key);
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Parsing as unsigned lets
    // failure codes through: 0x80004005 is read as 2147500037 and becomes -2147467259 as a long.
    // The fallback covers only a missing or empty value; text that is no number gives 0.
    return text.empty() ? fallback : static_cast<long>(wcstoul(text.c_str(), nullptr, 0));
}

void Log(const std::wstring& line)
{
    const std::wstring path = Env(L"OV_UIPROVIDER_LOG");
    if (path.empty())
    {
        return;
    }
    // Opened and closed for each line and shared for writing, so several providers or processes
    // can log to the same file.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return;
    }
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    // The length -1 makes the count include the terminating null; the string leaves it out so that
    // the line ending follows the text directly.
    std::string text(bytes > 0 ? bytes - 1 : 0, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &text[0], bytes, nullptr, nullptr);
    text += "\r\n";
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Splits at commas and drops empty items: "a,,b," gives "a" and "b". Blanks are kept, so "a, b"
// gives "a" and " b", and the second would match no action name.
std::vector<std::wstring> List(const std::wstring& text)
{
    std::vector<std::wstring> items;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(L',', start);
        if (end == std::wstring::npos)
        {
            end = text.size();
        }
        if (end > start)
        {
            items.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return items;
}

// A module whose behaviour comes from its script section. Most calls log first, then run the
// actions listed for that call, then answer, so the log shows a call ahead of whatever its actions
// cause.
class ScriptedModule final : public OVSEFModuleDefaults
{
public:
    explicit ScriptedModule(const std::wstring& name) : m_name(name), m_section(L"module." + name) {}

    const wchar_t* Name() const { return m_name.c_str(); }
    int Order() const { return static_cast<int>(ReadNumber(m_section, L"order", 100)); }

    HRESULT STDMETHODCALLTYPE moduleInitialize(HINSTANCE, OVSEFApi* api) override
    {
        // Kept before Act runs, because the exit, event and query actions go through m_api.
        m_api = api;
        Log(m_name + L" init");
        Act(L"oninit");
        // Read after the actions, so they take place even when the script makes the call fail.
        return Result(L"init");
    }
    HRESULT STDMETHODCALLTYPE moduleRun(HINSTANCE, OVSEFApi* api) override
    {
        m_api = api;
        Log(m_name + L" run");
        Act(L"onrun");
        return Result(L"run");
    }
    HRESULT STDMETHODCALLTYPE moduleStop(HINSTANCE) override
    {
        Log(m_name + L" stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleBroadcastClear() override
    {
        Log(m_name + L" broadcastClear");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleBroadcastSet() override
    {
        Log(m_name + L" broadcastSet");
        return S_OK;
    }
    // Succeeds with a null object, which a query action elsewhere logs as result 0 and "null".
    HRESULT STDMETHODCALLTYPE moduleQueryObject(void** out) override
    {
        Log(m_name + L" queryObject");
        if (out != nullptr)
        {
            *out = nullptr;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleSecondInstance(HINSTANCE, OVSEFApi* api) override
    {
        wchar_t text[1024] = {};
        // The command line is read through the interface passed in, while the actions below use
        // the one kept by moduleInitialize or moduleRun.
        const DWORD read = api->getSecondCmdLine(text, ARRAYSIZE(text));
        Log(m_name + L" secondInstance " + std::to_wstring(read) + L" [" + text + L"]");
        Act(L"onsecond");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleHandleEvent(HANDLE handle, void* context, DWORD index) override
    {
        // The name is found by comparing handles; a handle this module did not create leaves it
        // empty, and the action key is then just "onevent.".
        std::wstring event;
        for (auto& e : m_events)
        {
            if (e.second.get() == handle)
            {
                event = e.first;
            }
        }
        Log(m_name + L" handleEvent " + event + L" context=" +
            std::to_wstring(reinterpret_cast<uintptr_t>(context)) + L" index=" + std::to_wstring(index));
        Act((L"onevent." + event).c_str());
        return S_OK;
    }
    // "shouldload" is one answer, or a list of answers for the first builds in turn (the last repeats).
    DWORD STDMETHODCALLTYPE moduleShouldLoad() override
    {
        Log(m_name + L" shouldLoad");
        const std::vector<std::wstring> answers = List(Read(m_section, L"shouldload"));
        if (answers.empty())
        {
            return 1;
        }
        // With "0,1" the first call answers 0 and the second 1; from the third on the index is
        // held at 1. The counter moves only when the script has a list.
        const size_t at = m_shouldLoadCalls < answers.size() ? m_shouldLoadCalls : answers.size() - 1;
        ++m_shouldLoadCalls;
        return static_cast<DWORD>(wcstoul(answers[at].c_str(), nullptr, 0));
    }

private:
    // Without an entry the answer is 0, that is S_OK.
    HRESULT Result(const wchar_t* call) { return static_cast<HRESULT>(ReadNumber(m_section, call, 0)); }

    // Actions, separated by commas: exit, restart<mode>, add:<event>, remove:<event>, query:<module>,
    // broadcast<flag>.
    void Act(const wchar_t* key)
    {
        // Actions run in the order listed, and a word that matches none is passed over silently.
        // The rfind calls with position 0 test for a prefix only.
        for (const std::wstring& action : List(Read(m_section, key)))
        {
            if (action == L"exit")
            {
                Log(m_name + L" requestExit " + std::to_wstring(m_api->RequestExit()));
            }
            else if (action.rfind(L"restart", 0) == 0)
            {
                // Skips the 7 letters of "restart": "restart2" passes 2, and a bare "restart"
                // passes 0.
                g_host->s_RequestRestart(_wtoi(action.c_str() + 7));
            }
            else if (action.rfind(L"add:", 0) == 0)
            {
                const std::wstring event = action.substr(4);
                // Named so that a test can signal it; the context tells the handler which one came.
                HANDLE handle =
                    ::CreateEventW(nullptr, FALSE, FALSE, (L"Local\\OvUiProvider." + event).c_str());
                // Stored before it is offered to the host, so the handle has an owner even if
                // addEvent refuses it. The size read below then includes this entry: the first
                // event gets context 1, the second 2.
                m_events.emplace_back(event, Handle(handle));
                // The host knows the agent module by a name from its contract header; other
                // modules go by their own.
                const wchar_t* owner = m_name == L"agent" ? OVSEF_AGENT_MODULE_NAME : m_name.c_str();
                HANDLE added = m_api->addEvent(owner, handle, reinterpret_cast<void*>(m_events.size()));
                Log(m_name + L" addEvent " + event + (added == handle ? L" ok" : L" refused"));
            }
            else if (action.rfind(L"remove:", 0) == 0)
            {
                // Only takes the event back from the host. The entry and its open handle stay in
                // m_events, so numbers already given out remain unique, and a later removal of the
                // same name tries each entry with that name again.
                for (auto& e : m_events)
                {
                    if (e.first == action.substr(7))
                    {
                        Log(m_name + L" removeEvent " + e.first + L" " +
                            std::to_wstring(m_api->removeEvent(e.second.get())));
                    }
                }
            }
            else if (action.rfind(L"query:", 0) == 0)
            {
                void* object = nullptr;
                const HRESULT hr = m_api->QueryModule(action.substr(6).c_str(), &object);
                Log(m_name + L" query " + action.substr(6) + L" " + std::to_wstring(hr) +
                    (object == nullptr ? L" null" : L" object"));
            }
            else if (action.rfind(L"broadcast", 0) == 0)
            {
                g_host->s_BroadcastModules(_wtoi(action.c_str() + 9));
            }
        }
    }

    // Closes an event when its entry goes. unique_ptr skips the closer for null, which is what
    // CreateEventW returns on failure.
    struct HandleCloser
    {
        void operator()(HANDLE h) const { ::CloseHandle(h); }
    };
    using Handle = std::unique_ptr<void, HandleCloser>;

    std::wstring m_name;
    std::wstring m_section;
    OVSEFApi* m_api = nullptr;
    size_t m_shouldLoadCalls = 0;
    std::vector<std::pair<std::wstring, Handle>> m_events;
};

// Owns the modules through pointers, so their addresses hold while the vector grows; the host is
// given raw pointers to them.
std::vector<std::unique_ptr<ScriptedModule>>& Modules()
{
    static std::vector<std::unique_ptr<ScriptedModule>> modules;
    return modules;
}

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        g_self = instance;
    }
    else if (reason == DLL_PROCESS_DETACH)
    {
        Log(SelfName() + L" unloaded");
    }
    return TRUE;
}

extern "C" __declspec(dllexport) int STDMETHODCALLTYPE ProviderWinMain(OVSEFHostCallbacks* host)
{
    // Must come before registration, since a module's actions may use the host's callbacks as soon
    // as the host calls it.
    g_host = host;
    const std::wstring section = SelfName();
    Log(section + L" ProviderWinMain");
    for (const std::wstring& name : List(Read(section, L"modules")))
    {
        Modules().push_back(std::make_unique<ScriptedModule>(name));
        ScriptedModule& module = *Modules().back();
        // The name passed points into the module's own string and stays valid as long as the
        // module. A refused registration is only logged; the module stays in the list.
        const HRESULT hr = host->s_RegisterModule(module.Name(), module.Order(), &module, nullptr);
        Log(section + L" register " + name + L" " + std::to_wstring(hr));
    }
    const std::wstring main = Read(section, L"main");
    if (!main.empty())
    {
        // The main module is an object of its own even if "modules" lists the same name: both read
        // the same section, but each has its own events and shouldLoad counter.
        Modules().push_back(std::make_unique<ScriptedModule>(main));
        host->s_SetMainModule(Modules().back().get());
        Log(section + L" setMain " + main);
    }
    return static_cast<int>(ReadNumber(section, L"result", 0));
}

extern "C" __declspec(dllexport) int STDMETHODCALLTYPE ProviderCleanup()
{
    // Only logs; the modules and their event handles last until the library's static objects are
    // destroyed.
    Log(SelfName() + L" ProviderCleanup");
    return 0;
}
