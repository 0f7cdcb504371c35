// Prints what one alert costs through Beaconry.dll, from the show export's call to its return and to the
// callback with the outcome (the stand-in viewer answers at once), on two roads: the stand-in road (no
// plug-in, no category map) and the installed road (the stand-in plug-in registered under the id the
// export binds, AltCategoryMap.xml in the platform's common-files folder). Both are held against the
// floor of one show, measured bare in the same run: the steps a show cannot do without (a new bus
// connection with two subscriptions and two requests, the plug-in loaded and freed, the category map's
// DOM load, the messaging facilitator's service object, seven registry reads, the caller check's module
// lookup, the gaming-mode process walk), each done directly on Windows and the bus library with no code of
// the system. The callback's floor adds one message through the hub to a subscription of the connection.
// The roads and the floor take turns, each sample after the clean-up of the one before has ended. COM is
// initialised on the calling thread, as in the suite's components that raise alerts.
#include "alertclient/OvAlert.h"
#include "Common/XJPInterfaces.h"
#include "message/Message.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusShim.h"

#include "BenchmarkSupport.h"
#include "BusTestSupport.h"
#include "TestSupport.h"

#include <windows.h>
#include <msxml2.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using ovbench::Figures;
using ovbench::Summarise;
using ovbench::Ticks;

// OvShowZEVAAlert binds the plug-in of this id.
constexpr wchar_t kPluginKey[] = L"SOFTWARE\\Orvane\\Platform\\PlatformAlerts\\tlx_alertplugin";
constexpr wchar_t kTlxKey[] = L"SOFTWARE\\Orvane\\TLX";
constexpr wchar_t kCommonFiles[] = L"CommonFiles Dir";
constexpr wchar_t kTypeId[] = L"Bench.Alert";
// The version-independent DOM document class.
constexpr CLSID kDomDocumentClass = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};

struct Arrival
{
    std::atomic<double> at{0};
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

void CALLBACK OnOutcome(DWORD, DWORD, ULONG_PTR, void* user)
{
    auto* arrival = static_cast<Arrival*>(user);
    arrival->at = Ticks();
    ::SetEvent(arrival->event);
}

// The bus library keeps its reader and worker threads for a while after a connection has gone, for the
// next show: they are not part of an alert's clean-up and are left out of the thread counts.
constexpr wchar_t kBusLibrary[] = L"Busline.dll";

int ThreadsBesideTheBus()
{
    return static_cast<int>(ovbench::ThreadsStartedIn(::GetModuleHandleW(kBusLibrary), false).size());
}

// A category map of an installed suite's size, the benchmark's alert type among its entries.
bool WriteCategoryMap(const std::wstring& path)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<AltCategoryMap>\n  <AlertSettings>\n";
    for (int i = 0; i < 200; ++i)
    {
        out << "    <Alert id=\"Product" << i << ".Alert\" CategoryID=\"Category" << i % 12
            << "\" MarketDesc=\"Market description of alert " << i << "\"/>\n";
    }
    out << "    <Alert id=\"Bench.Alert\" CategoryID=\"Protection\" MarketDesc=\"Benchmark alert\"/>\n"
        << "  </AlertSettings>\n  <MessageSettings>\n";
    for (int i = 0; i < 40; ++i)
    {
        out << "    <Message id=\"Message" << i << "\" CategoryID=\"Category" << i % 12 << "\"/>\n";
    }
    out << "  </MessageSettings>\n</AltCategoryMap>\n";
    return static_cast<bool>(out);
}

// The installed road's settings, switched on and off between samples; the machine's own values come back
// at the end.
class InstalledRoad
{
public:
    InstalledRoad(std::wstring plugin, std::wstring folder)
        : m_plugin(std::move(plugin)), m_folder(std::move(folder))
    {
        wchar_t value[MAX_PATH] = {};
        DWORD bytes = sizeof(value);
        m_hadFolder = ::RegGetValueW(HKEY_LOCAL_MACHINE, kTlxKey, kCommonFiles, RRF_RT_REG_SZ, nullptr, value,
                                     &bytes) == ERROR_SUCCESS;
        m_oldFolder = m_hadFolder ? value : L"";
    }
    ~InstalledRoad() { off(); }
    InstalledRoad(const InstalledRoad&) = delete;
    InstalledRoad& operator=(const InstalledRoad&) = delete;

    bool on() { return Set(kPluginKey, L"dll_path", m_plugin) && Set(kTlxKey, kCommonFiles, m_folder); }
    void off()
    {
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginKey);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPluginKey);
        if (m_hadFolder)
        {
            Set(kTlxKey, kCommonFiles, m_oldFolder);
        }
        else
        {
            ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kTlxKey, kCommonFiles);
        }
    }

private:
    static bool Set(const wchar_t* key, const wchar_t* name, const std::wstring& value)
    {
        return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    std::wstring m_plugin;
    std::wstring m_folder;
    bool m_hadFolder = false;
    std::wstring m_oldFolder;
};

struct ReplyWait
{
    Tessel::unique_handle event{::CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    std::atomic<uint32_t> status{0};
};

uint32_t OnReply(void* context, uint64_t, const Kestro::MessageHeader*, const wchar_t*, const wchar_t*,
                 const wchar_t*, uint32_t status)
{
    auto* wait = static_cast<ReplyWait*>(context);
    wait->status = status;
    ::SetEvent(wait->event.get());
    return 0;
}

uint32_t OnDelivery(void* context, const Kestro::MessageHeader*, const wchar_t*, const wchar_t*,
                    const wchar_t*)
{
    ::SetEvent(static_cast<HANDLE>(context));
    return 0;
}

// The floor's steps, each timed alone, in microseconds.
struct FloorSample
{
    double bus = 0;      // connection, two subscriptions, two requests
    double back = 0;     // one message through the hub to the connection's subscription
    double plugin = 0;   // loaded and freed
    double map = 0;      // DOM document made, the file loaded, released
    double service = 0;  // the facilitator's service object made and released
    double registry = 0; // seven opens, queries and closes
    double caller = 0;   // the module of the caller's address, its path, its file's identity
    double walk = 0;     // the process snapshot walked
    double Export() const { return bus + plugin + map + service + registry + caller + walk; }
};

class Floor
{
public:
    Floor(std::wstring plugin, std::wstring map) : m_plugin(std::move(plugin)), m_map(std::move(map))
    {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        m_self.reset(::CreateFileW(self, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
        // A request's payload of a show request's size.
        m_showPayload.assign(3000, L'x');
    }
    bool ready() const { return static_cast<bool>(m_self); }

    // One sample of every step; false when a step failed.
    bool measure(FloorSample& s)
    {
        return bus(s) && plugin(s) && map(s) && service(s) && registry(s) && caller(s) && walk(s);
    }

private:
    // The bus library that Beaconry.dll binds (the copy beside this program) is held only for the step,
    // so that it never stays loaded on the floor's account between the shows.
    bool bus(FloorSample& s)
    {
        const Tessel::unique_hmodule busline(::LoadLibraryW(bustest::TestBinary(kBusLibrary).c_str()));
        auto create =
            busline ? reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(busline.get(), "CreateObject"))
                    : nullptr;
        m_table = create
                      ? static_cast<Kestro::MessageBusFunctions*>(create(Kestro::kMessageBusInterfaceVersion))
                      : nullptr;
        if (m_table == nullptr)
        {
            return false;
        }
        const std::wstring topic = L"OvBench.Floor." + std::to_wstring(++m_round);
        Tessel::unique_handle delivered(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ReplyWait reply;
        Kestro::MessageHeader header = Kestro::kNewMessageHeader;
        void* handle = nullptr;
        double start = Ticks();
        if (m_table->open(&handle) != 0)
        {
            return false;
        }
        const uint32_t first =
            m_table->subscribe(handle, delivered.get(), &OnDelivery, (topic + L".A").c_str());
        const uint32_t second =
            m_table->subscribe(handle, delivered.get(), &OnDelivery, (topic + L".B").c_str());
        bool ok = first != 0 && second != 0;
        for (uint64_t i = 1; ok && i <= 2; ++i)
        {
            header = Kestro::kNewMessageHeader;
            ok = m_table->request(handle, i, &reply, &OnReply, &header, L"Alarmdesk.Alert.GetId", L"",
                                  i == 1 ? L"" : m_showPayload.c_str(), 10000) == 0 &&
                 ::WaitForSingleObject(reply.event.get(), 10000) == WAIT_OBJECT_0 && reply.status == 0;
        }
        s.bus = Ticks() - start;
        if (ok)
        {
            header = Kestro::kNewMessageHeader;
            start = Ticks();
            ok = m_table->publish(handle, &header, (topic + L".A").c_str(), L"", L"{}") == 0 &&
                 ::WaitForSingleObject(delivered.get(), 10000) == WAIT_OBJECT_0;
            s.back = Ticks() - start;
        }
        m_table->unsubscribe(handle, first);
        m_table->unsubscribe(handle, second);
        m_table->close(handle);
        m_table = nullptr;
        return ok;
    }

    bool plugin(FloorSample& s)
    {
        const double start = Ticks();
        HMODULE module = ::LoadLibraryW(m_plugin.c_str());
        if (module == nullptr)
        {
            return false;
        }
        ::FreeLibrary(module);
        s.plugin = Ticks() - start;
        return true;
    }

    bool map(FloorSample& s)
    {
        const double start = Ticks();
        Microsoft::WRL::ComPtr<IXMLDOMDocument> document;
        HRESULT hr = ::CoCreateInstance(kDomDocumentClass, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                        reinterpret_cast<void**>(document.GetAddressOf()));
        VARIANT_BOOL loaded = VARIANT_FALSE;
        if (SUCCEEDED(hr))
        {
            document->put_async(VARIANT_FALSE);
            VARIANT source;
            ::VariantInit(&source);
            V_VT(&source) = VT_BSTR;
            V_BSTR(&source) = ::SysAllocString(m_map.c_str());
            hr = document->load(source, &loaded);
            ::VariantClear(&source);
        }
        document.Reset();
        s.map = Ticks() - start;
        return hr == S_OK && loaded == VARIANT_TRUE;
    }

    bool service(FloorSample& s)
    {
        const double start = Ticks();
        Microsoft::WRL::ComPtr<IXJPClient> client;
        const HRESULT hr =
            ::CoCreateInstance(Kestro::CLSID_XJPClient, nullptr, CLSCTX_ALL, __uuidof(IXJPClient),
                               reinterpret_cast<void**>(client.GetAddressOf()));
        client.Reset();
        s.service = Ticks() - start;
        return SUCCEEDED(hr);
    }

    bool registry(FloorSample& s)
    {
        const double start = Ticks();
        for (int i = 0; i < 7; ++i)
        {
            HKEY key = nullptr;
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPluginKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            {
                return false;
            }
            wchar_t value[MAX_PATH];
            DWORD bytes = sizeof(value);
            DWORD type = 0;
            const LONG read =
                ::RegQueryValueExW(key, L"dll_path", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
            ::RegCloseKey(key);
            if (read != ERROR_SUCCESS)
            {
                return false;
            }
        }
        s.registry = Ticks() - start;
        return true;
    }

    bool caller(FloorSample& s)
    {
        const double start = Ticks();
        HMODULE module = nullptr;
        wchar_t path[MAX_PATH] = {};
        BY_HANDLE_FILE_INFORMATION file = {};
        const bool ok = ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                             reinterpret_cast<LPCWSTR>(&OnOutcome), &module) &&
                        ::GetModuleFileNameW(module, path, MAX_PATH) > 0 &&
                        ::GetFileInformationByHandle(m_self.get(), &file);
        s.caller = Ticks() - start;
        return ok;
    }

    bool walk(FloorSample& s)
    {
        const double start = Ticks();
        const Tessel::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot)
        {
            return false;
        }
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof(entry);
        int processes = 0;
        for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
             more = ::Process32NextW(snapshot.get(), &entry))
        {
            ++processes;
        }
        s.walk = Ticks() - start;
        return processes > 0;
    }

    std::wstring m_plugin;
    std::wstring m_map;
    Kestro::MessageBusFunctions* m_table = nullptr;
    Tessel::unique_hfile m_self;
    std::wstring m_showPayload;
    int m_round = 0;
};

struct RoadSamples
{
    std::vector<double> toReturn, toCallback;
};

} // namespace

int main()
{
    constexpr int kSamples = 40;
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    {
        std::fprintf(stderr, "no COM apartment\n");
        return 1;
    }
    bustest::HubProcess hub;
    bustest::ViewerProcess viewer(L"action:1", 0); // answers every alert with its first action at once
    HMODULE library =
        ::LoadLibraryW((ovtest::BuildDir() + L"\\src\\alertclient\\Beaconry\\Beaconry.dll").c_str());
    auto show = library ? reinterpret_cast<PFN_OvShowZEVAAlert>(::GetProcAddress(library, "OvShowZEVAAlert"))
                        : nullptr;
    // As installed: the suite's common service is there for the messaging client each show makes.
    const bool serviceRegistered =
        ovbench::RegisterCommonService(ovtest::BuildDir() + L"\\standins\\xjpservice\\XjpStandin.dll");
    struct Unregister
    {
        ~Unregister() { ovbench::UnregisterCommonService(); }
    } unregister;
    const std::wstring folder = ovtest::BuildDir() + L"\\tests\\beaconry\\benchmark-common-files";
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring mapFile = folder + L"\\AltCategoryMap.xml";
    const std::wstring plugin = ovtest::BuildDir() + L"\\standins\\alertplugin\\signed\\AlertPlugin.dll";
    InstalledRoad installed(plugin, folder + L"\\");
    Floor floor(plugin, mapFile);
    if (!hub.running() || !show || !viewer.WaitReady() || !serviceRegistered || !WriteCategoryMap(mapFile) ||
        !floor.ready())
    {
        std::fprintf(stderr, "the bus, the viewer, Beaconry.dll, the common service, the category map or the "
                             "bare bus library could not be set up\n");
        return 1;
    }

    OVVIREL_ALERT_ACTION actions[2] = {{1, const_cast<WCHAR*>(L"Keep")}, {2, const_cast<WCHAR*>(L"Remove")}};
    OVVIREL_ALERT_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(kTypeId);
    info.pwszLangID = const_cast<WCHAR*>(L"1033");
    info.dwPriority = 2;
    info.wWidth = 400;
    info.pwszTitle = const_cast<WCHAR*>(L"Benchmark");
    info.pwszDefaultContent = const_cast<WCHAR*>(L"An alert of typical size.");
    info.dwActionCount = 2;
    info.pActions = actions;
    info.dwDefaultActionID = 1;

    Arrival arrival;
    RoadSamples roads[2]; // the stand-in road, the installed road
    std::vector<double> floorExport, floorCallback, busClient, steps[8];
    int idleThreads = ThreadsBesideTheBus();
    int lateCleanUps = 0;
    int failed = 0;
    int tried = 0;
    // The clean-up thread of the last alert (which closes its bus connection) ends before the next sample;
    // a thread that the first alerts leave for good (the loader's, the platform's) counts as idle.
    const auto settle = [&](bool warmingUp)
    {
        if (!ovbench::WaitForThreadsBackTo(idleThreads, warmingUp ? 2000 : 10000, kBusLibrary))
        {
            if (warmingUp)
            {
                idleThreads = ThreadsBesideTheBus();
            }
            else
            {
                ++lateCleanUps;
            }
        }
    };
    for (int i = -5; i < kSamples; ++i) // the first five warm up
    {
        double returned[2] = {};
        double called[2] = {};
        bool ok = true;
        for (int road = 0; ok && road < 2; ++road)
        {
            if (road == 0)
            {
                installed.off();
            }
            else if (!installed.on())
            {
                std::fprintf(stderr, "the installed road's settings cannot be written\n");
                return 1;
            }
            settle(i < 0);
            DWORD id = 0;
            const double start = Ticks();
            const DWORD result = show(&info, &OnOutcome, &arrival, 0, &id);
            const double back = Ticks();
            if (result != 0 || ::WaitForSingleObject(arrival.event, 10000) != WAIT_OBJECT_0)
            {
                std::printf("sample %d, %s road: the alert failed (result %lu)\n", i,
                            road == 0 ? "stand-in" : "installed", static_cast<unsigned long>(result));
                ok = false;
                break;
            }
            returned[road] = back - start;
            called[road] = arrival.at - start;
        }
        // The floor, with the installed road's settings in place (its registry reads find the plug-in).
        FloorSample bare;
        if (ok)
        {
            settle(i < 0);
            ok = floor.measure(bare);
            if (!ok)
            {
                std::printf("sample %d: a step of the floor failed\n", i);
            }
        }
        // A piece of every show: the bus client each show makes for itself, made and ended alone.
        double clientTime = 0;
        if (ok)
        {
            settle(i < 0);
            const double clientStart = Ticks();
            std::unique_ptr<Kestro::MessageBus> bus = Kestro::MessageBusClient::getInstance();
            ok = bus != nullptr;
            bus.reset();
            clientTime = Ticks() - clientStart;
        }
        installed.off();
        if (i < 0)
        {
            continue;
        }
        ++tried;
        if (!ok)
        {
            ++failed;
            continue;
        }
        for (int road = 0; road < 2; ++road)
        {
            roads[road].toReturn.push_back(returned[road]);
            roads[road].toCallback.push_back(called[road]);
        }
        floorExport.push_back(bare.Export());
        floorCallback.push_back(bare.Export() + bare.back);
        busClient.push_back(clientTime);
        const double parts[8] = {bare.bus,     bare.back,     bare.plugin, bare.map,
                                 bare.service, bare.registry, bare.caller, bare.walk};
        for (int p = 0; p < 8; ++p)
        {
            steps[p].push_back(parts[p]);
        }
    }
    const Figures fe = Summarise(floorExport), fc = Summarise(floorCallback);
    std::printf("[ BENCH    ] alert through OvShowZEVAAlert, %d samples each, microseconds; the floor is the "
                "show's prescribed steps done bare in the same run:\n",
                kSamples);
    const char* stepNames[8] = {"floor: bus connection, 2 subscriptions, 2 requests",
                                "floor: one message back through the hub",
                                "floor: plug-in loaded and freed",
                                "floor: category map's DOM load",
                                "floor: facilitator's service object",
                                "floor: seven registry reads",
                                "floor: caller check's module lookup",
                                "floor: gaming-mode process walk"};
    for (int p = 0; p < 8; ++p)
    {
        ovbench::PrintFigures(stepNames[p], Summarise(steps[p]));
    }
    ovbench::PrintFigures("floor of the export (base)", fe);
    ovbench::PrintFigures("floor of the callback (base)", fc);
    const char* roadNames[2] = {"stand-in road", "installed road"};
    for (int road = 0; road < 2; ++road)
    {
        const std::string toReturn = std::string("export call -> return, ") + roadNames[road];
        const std::string toCallback = std::string("export call -> callback, ") + roadNames[road];
        ovbench::PrintFigures(toReturn.c_str(), Summarise(roads[road].toReturn), "its floor", &fe, 1.2);
        ovbench::PrintFigures(toCallback.c_str(), Summarise(roads[road].toCallback), "its floor", &fc, 1.3);
    }
    ovbench::PrintFigures("piece: a show's own bus client, made and ended", Summarise(busClient));
    ovbench::PrintFailures("samples without a figure", failed, tried);
    std::printf("[ BENCH    ]   (%d waits for the previous clean-up ran out)\n", lateCleanUps);
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
