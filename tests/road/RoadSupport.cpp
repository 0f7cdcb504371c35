// The whole road's processes and the caller's side of it.
#include "RoadSupport.h"

#include "core/IniReader.h"
#include "core/ObfuscatedRegKey.h"
#include "uihost/CommandLine.h"

#include <shlobj.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>

namespace roadtest
{

namespace
{

constexpr const wchar_t* kLoggingKey = L"SOFTWARE\\Orvane\\Logging";
constexpr const wchar_t* kMechanism = L"Logging Mechanism";
// Beaconry, the alert service and the display server run the same road for every alert type.
constexpr const wchar_t* kTypeId = L"Road.Alert";

// Counts recorded outcomes across all alerts in this process; the value after each increment
// becomes that outcome's order, so the first one recorded gets 1.
std::atomic<int> g_outcomes{0};

// The alert structures take non-const strings; the cast lets literals fill them, so nothing may
// write through the resulting pointers.
WCHAR* W(const wchar_t* text)
{
    return const_cast<WCHAR*>(text);
}

// Retroview's text log in the module host: ProgramData\Orvane\OVLOGS\<log name>\<library>.
std::wstring HostLogFolder()
{
    Tessel::unique_cotaskmem_ptr<wchar_t> path;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_CREATE, nullptr, path.put())) || !path)
    {
        return L"";
    }
    return std::wstring(path.get()) + L"\\Orvane\\OVLOGS\\Retroview\\Retroview";
}

// Reads a file as raw UTF-16 text. Sharing read, write and delete lets it open a log that another
// process still holds open for writing. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::wstring ReadWide(const std::wstring& path)
{
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    std::wstring text;
    if (!file)
    {
        return text;
    }
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read != 0)
    {
        bytes.append(buffer, read);
    }
    // The division drops an odd trailing byte, as when a character is half written: 7 bytes give 3
    // characters.
    text.assign(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    if (!text.empty() && text[0] == 0xFEFF)
    {
        text.erase(0, 1);
    }
    return text;
}

// The outcomes that live; a callback holds the lock while it records into one of them.
std::mutex g_liveLock;
// Holds addresses only, so a late callback's pointer can be looked up here without being
// dereferenced.
std::set<const Outcome*> g_live;

// The callback that Road::show hands to both exports, with the Outcome as its user pointer. That
// Outcome may already be destroyed, so membership in g_live is checked before anything in it is
// touched.
void CALLBACK RecordInOrder(DWORD instance, DWORD type, ULONG_PTR info, void* user)
{
    auto* outcome = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> live(g_liveLock);
    if (g_live.count(outcome) == 0)
    {
        std::printf("an outcome of alert %lu came after its test had stopped waiting for it\n",
                    static_cast<unsigned long>(instance));
        std::fflush(stdout);
        return;
    }
    {
        // This inner scope frees the outcome's own lock before Record runs, while g_liveLock stays
        // held to the end so that the outcome cannot be destroyed meanwhile.
        std::lock_guard<std::mutex> lock(outcome->lock);
        outcome->order = ++g_outcomes;
    }
    beaconrytest::Record(instance, type, info, outcome);
}

} // namespace

Outcome::Outcome()
{
    std::lock_guard<std::mutex> live(g_liveLock);
    g_live.insert(this);
}

// Waits for g_liveLock, so a callback that is still recording finishes before the members go away;
// later callbacks no longer find the address.
Outcome::~Outcome()
{
    std::lock_guard<std::mutex> live(g_liveLock);
    g_live.erase(this);
}

// Fills info with pointers into this object's own title, actions and options, so the object must
// stay alive and in place while info is in use.
CallerAlert::CallerAlert(const std::wstring& text, DWORD priority) : title(text)
{
    actions[0] = {1, W(L"Fix")};
    actions[1] = {2, W(L"Ignore")};
    options[0] = {7, W(L"Remember"), 0};
    options[1] = {9, W(L"Tell me more"), 1};
    info.pwszTypeID = W(kTypeId);
    info.pwszTypeDescription = W(L"A road alert");
    info.pwszLangID = W(L"1033");
    info.dwPriority = priority;
    info.wWidth = 400;
    // Points at the member copy, not at the text parameter, which may be a temporary that ends
    // with the constructor call.
    info.pwszTitle = W(title.c_str());
    info.pwszDetailsContent = W(L"Details");
    info.pwszDefaultContent = W(L"Default");
    info.dwActionCount = 2;
    info.dwDefaultActionID = 2;
    info.pActions = actions;
    info.dwOptionCount = 2;
    info.pOptions = options;
}

int OutcomesSoFar()
{
    return g_outcomes.load();
}

// Returns an empty string on success, otherwise the reason. An early return leaves later members
// unset, and the destructor copes with such a partial start.
std::string Road::start()
{
    alarmdesktest::EndStrayHost();
    alarmdesktest::ClearPageScript();
    ::DeleteFileW(alarmdesktest::TranscriptPath().c_str());
    // The page address names the page library in the platform folder: the layout.
    m_install = std::make_unique<alarmdesktest::InstallFolder>();
    alarmdesktest::Register();
    // Set before the failure check, so the destructor also undoes a registration that failed
    // partway.
    m_registered = true;
    if (::testing::Test::HasFatalFailure())
    {
        return "the display server could not be registered";
    }

    // The module host writes its text log, in a fresh folder, with room for a long run in one file.
    {
        Tessel::CObfuscatedRegKey key;
        if (key.Create(HKEY_LOCAL_MACHINE, kLoggingKey) != ERROR_SUCCESS)
        {
            return "the logging key cannot be written";
        }
        // Remembers whether a value existed and what it was, so the destructor can either restore
        // it or delete it.
        m_hadMechanism = key.QueryDWORDValue(kMechanism, m_mechanism) == ERROR_SUCCESS;
        m_mechanismSet = key.SetDWORDValue(kMechanism, 1) == ERROR_SUCCESS;
    }
    const std::wstring logFolder = HostLogFolder();
    // Old logs go first, since MapLines would otherwise pick up lines from earlier runs.
    ovtest::RemoveTree(logFolder);
    ::SHCreateDirectoryExW(nullptr, logFolder.c_str(), nullptr);
    Tessel::CObfuscatedIniReader settings;
    settings.Load((logFolder + L"\\log.ini").c_str());
    settings.WriteInt(L"Config", L"MaxSize", 0xA00000);
    settings.WriteInt(L"Config", L"Severity", 3);

    m_hub = std::make_unique<bustest::HubProcess>();
    if (!m_hub->running())
    {
        return "the hub did not start";
    }
    m_bus = std::make_unique<bustest::BusHost>();
    if (!m_bus->ok())
    {
        return "no bus handle";
    }
    m_observer = std::make_unique<viewertest::Observer>(*m_bus);
    m_host = std::make_unique<viewertest::HostProcess>();
    // The counter gives each host its own name: road1 here, road2 after the first replaceHost.
    if (!m_host->start(L"road" + std::to_wstring(++m_hosts)) || !m_host->waitReady())
    {
        return "the module host did not start the module:\n" + m_host->log();
    }
    m_beaconry = ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    return m_beaconry != nullptr ? "" : "Beaconry.dll did not load";
}

Road::~Road()
{
    if (m_host)
    {
        DWORD exitCode = 0;
        m_host->stop(exitCode);
        m_host.reset();
    }
    // Released in reverse order of creation, because the observer was built on the bus object.
    m_observer.reset();
    m_bus.reset();
    m_hub.reset();
    if (alarmdesktest::EndHost() == STILL_ACTIVE)
    {
        alarmdesktest::KillHost();
    }
    if (m_registered)
    {
        alarmdesktest::RegSvr32(true);
    }
    alarmdesktest::ClearPageScript();
    m_install.reset();
    // The logging value is touched only if start managed to change it.
    if (m_mechanismSet)
    {
        Tessel::CObfuscatedRegKey key;
        if (key.Open(HKEY_LOCAL_MACHINE, kLoggingKey, KEY_ALL_ACCESS) == ERROR_SUCCESS)
        {
            if (m_hadMechanism)
            {
                key.SetDWORDValue(kMechanism, m_mechanism);
            }
            else
            {
                key.DeleteValue(kMechanism);
            }
        }
    }
    // Beaconry stays loaded: its bus threads may still be ending, and the process ends right after.
}

// Without a plugin the plain export is called, otherwise the one that takes the plugin name. The
// outcome must be non-null, as it is written to after the call.
DWORD Road::show(const CallerAlert& alert, Outcome* outcome, DWORD* id, DWORD timeoutMs,
                 const wchar_t* plugin)
{
    DWORD result = 0;
    if (plugin != nullptr)
    {
        auto show2 = reinterpret_cast<PFN_OvShowZEVAAlert2>(::GetProcAddress(m_beaconry, "OvShowZEVAAlert2"));
        result = show2(plugin, &alert.info, &RecordInOrder, outcome, timeoutMs, id);
    }
    else
    {
        auto show = reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(m_beaconry, "OvShowZEVAAlert"));
        result = show(&alert.info, &RecordInOrder, outcome, timeoutMs, id);
    }
    // Set whatever the result; the callback may already have run by then if it comes on another
    // thread.
    outcome->returned = true;
    return result;
}

DWORD Road::close(DWORD id)
{
    auto close = reinterpret_cast<PFN_OvCloseZEVAAlert>(::GetProcAddress(m_beaconry, "OvCloseZEVAAlert"));
    return close(id);
}

// Kills the host instead of stopping it, and keeps the hub, bus and observer running for its
// successor.
bool Road::replaceHost()
{
    m_host->kill();
    m_host = std::make_unique<viewertest::HostProcess>();
    return m_host->start(L"road" + std::to_wstring(++m_hosts)) && m_host->waitReady();
}

// Gathers matching lines from Retroview000.log to Retroview002.log in index order; a missing file
// simply adds none.
std::vector<std::wstring> Road::MapLines()
{
    const std::wstring folder = HostLogFolder();
    std::vector<std::wstring> lines;
    for (int index = 0; index < 3; ++index)
    {
        wchar_t name[32];
        swprintf(name, 32, L"\\Retroview%03d.log", index);
        std::wistringstream text(ReadWide(folder + name));
        for (std::wstring line; std::getline(text, line);)
        {
            if (line.find(L"ended; maps:") != std::wstring::npos)
            {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

Footprint FootprintOf(viewertest::HostProcess& host)
{
    Footprint footprint;
    footprint.privateBytes = static_cast<SIZE_T>(host.privateBytes());
    footprint.handles = ovtest::HandleCountOf(host.process());
    return footprint;
}

// Polls every 20 ms for a window of that class, visible or not. The window is looked for before
// the deadline is tested, so ms = 0 still checks once.
bool WaitNoPopup(DWORD ms)
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    while (::FindWindowW(L"OvAlarmdeskShellMainWnd", nullptr) != nullptr)
    {
        if (::GetTickCount64() >= end)
        {
            return false;
        }
        ::Sleep(20);
    }
    return true;
}

} // namespace roadtest
