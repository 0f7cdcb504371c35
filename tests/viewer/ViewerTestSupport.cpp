// Helpers of the viewer's road tests.
#include "ViewerTestSupport.h"

#include "alertcontract/AlertPayloads.h"
#include "TestSupport.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../../standins/ovclassserver/DisplayScript.h"

namespace viewertest
{

namespace
{
// Relative to HKEY_LOCAL_MACHINE. The destructor deletes this whole tree, not just the
// LocalServer32 value the constructor writes.
const wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{132DB361-34A1-43A3-9ECC-5BE245730365}";
}

// Registers the server executable so that COM can start it for this class, then loads and
// registers the proxy DLL. Answers left in the registry by an earlier run are cleared last, so
// they cannot reach a new alert. Writing under HKEY_LOCAL_MACHINE normally needs elevated rights;
// if it fails, the rest is skipped and ok() is what the fixture checks.
DisplayServerRegistration::DisplayServerRegistration()
{
    const std::wstring server =
        L"\"" + ovtest::BuildDir() + L"\\standins\\ovclassserver\\OvClassServer.exe\"";
    // Creates the subkey when it is missing. The size is in bytes and includes the terminating
    // null: a path of 10 characters is written as 22 bytes.
    if (::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(kServerKey) + L"\\LocalServer32").c_str(),
                          nullptr, REG_SZ, server.c_str(),
                          static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
    {
        return;
    }
    m_proxies = TrustedLoadLibraryEx((ovtest::BuildDir() + L"\\tests\\trust\\ovalertps.dll").c_str(), 0);
    auto registerServer =
        m_proxies ? reinterpret_cast<HRESULT(WINAPI*)()>(::GetProcAddress(m_proxies, "DllRegisterServer"))
                  : nullptr;
    // The null check comes first, so a DLL that did not load or lacks the export gives false
    // instead of a call through a null pointer.
    m_ok = registerServer != nullptr && SUCCEEDED(registerServer());
    ::RegDeleteTreeW(HKEY_CURRENT_USER, DisplayScript::kAnswersKey);
}

// The DLL must unregister itself before it is freed, because the function called is part of it.
DisplayServerRegistration::~DisplayServerRegistration()
{
    if (m_proxies != nullptr)
    {
        auto unregisterServer =
            reinterpret_cast<HRESULT(WINAPI*)()>(::GetProcAddress(m_proxies, "DllUnregisterServer"));
        if (unregisterServer != nullptr)
        {
            unregisterServer();
        }
        ::FreeLibrary(m_proxies);
    }
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServerKey);
}

// Records every message with a non-empty name, in order of arrival. The callback keeps a pointer
// to this object, so the subscription must end before the object does; the destructor sees to
// that, using the same name, "observer".
Observer::Observer(bustest::BusHost& host) : m_client(host.makeClient())
{
    m_client->subscribeFilter(L".+", L"observer",
                              [this](std::shared_ptr<Kestro::Message> message)
                              {
                                  // The time is taken before the lock, so waiting for a reader
                                  // does not make a message look later. The result is in
                                  // microseconds: a count of 25000000 at 10000000 per second gives
                                  // 2500000.
                                  LARGE_INTEGER now, frequency;
                                  ::QueryPerformanceCounter(&now);
                                  ::QueryPerformanceFrequency(&frequency);
                                  const double arrived = static_cast<double>(now.QuadPart) * 1e6 /
                                                         static_cast<double>(frequency.QuadPart);
                                  std::lock_guard<std::mutex> lock(m_lock);
                                  // Messages are only appended, so an index stays valid and a
                                  // smaller index means an earlier arrival; the order checks in
                                  // the tests rest on this.
                                  m_seen.push_back({message->getName(), message->getPayload(), arrived});
                                  m_arrived.notify_all();
                                  return 0u;
                              });
}

Observer::~Observer()
{
    m_client->unsubscribe(L"observer");
}

// Returns at once if the message has already arrived, since the condition is tested before the
// first sleep and again after each wake-up. With several messages of one name, the earliest
// supplies the payload. On a timeout the payload is left as it was.
bool Observer::waitFor(const std::wstring& name, DWORD ms, std::wstring* payload)
{
    std::unique_lock<std::mutex> lock(m_lock);
    const bool found = m_arrived.wait_for(lock, std::chrono::milliseconds(ms),
                                          [&]
                                          {
                                              for (const Seen& s : m_seen)
                                              {
                                                  if (s.name == name)
                                                  {
                                                      if (payload != nullptr)
                                                      {
                                                          *payload = s.payload;
                                                      }
                                                      return true;
                                                  }
                                              }
                                              return false;
                                          });
    return found;
}

// Looks only at what has arrived so far and does not wait. A false result therefore proves
// something only after a later message has been waited for.
bool Observer::seen(const std::wstring& name)
{
    return indexOf(name) >= 0;
}

// Gives the position of the first message with this name, or -1. Callers that compare two
// positions must rule out -1 first, as it is smaller than any real one.
int Observer::indexOf(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (size_t i = 0; i < m_seen.size(); ++i)
    {
        if (m_seen[i].name == name)
        {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Microseconds on the performance counter's scale, useful for differences between two messages; -1
// when the message has not arrived.
double Observer::arrivedAt(const std::wstring& name)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Seen& s : m_seen)
    {
        if (s.name == name)
        {
            return s.arrived;
        }
    }
    return -1;
}

// Sends a request and blocks for its reply, with a limit of 30 seconds. Only the reply's name is
// returned, because the name carries the verdict, such as Shown or Failed.
std::wstring Observer::request(const std::wstring& name, const std::wstring& payload, uint32_t* status)
{
    std::shared_ptr<Kestro::Reply> reply;
    const uint32_t result =
        m_client->request(Kestro::Message::create(name, L"ViewerTests", payload), reply, 30000);
    if (status != nullptr)
    {
        *status = result;
    }
    if (result != 0 || !reply || reply->wait() != Kestro::ReplyStatus::Received || !reply->getMessage())
    {
        // A failed send has already stored its own code. If the send worked but no usable reply
        // came, the 0 is replaced by the reply's status, or by 1 when there is no reply object.
        if (status != nullptr && result == 0)
        {
            *status = reply ? static_cast<uint32_t>(reply->getStatus()) : 1u;
        }
        return L"";
    }
    return reply->getMessage()->getName();
}

// Builds the standard content: actions 12 (Fix, the default) and 13 (Skip), two options, and the
// optional timeout and dismissal messages. The title doubles as the script for the display server.
// The record test compares these values literally, so change both together.
std::wstring AlertRequest(const std::wstring& key, const std::wstring& title, const AlertMessages& messages,
                          const std::wstring& actionId)
{
    const std::wstring topic =
        messages.resultTopic.empty() ? L"LegacyViewer.Result." + key : messages.resultTopic;
    ZRN::LegacyAlertContent content;
    content.title = title;
    content.category = L"Firewall";
    content.alertmarketdescription = L"Market";
    content.telemetry = L"Tele";
    content.typedescription = L"Blocked program";
    content.langid = L"1033";
    content.detailscontent = L"Details";
    content.timeout = 20000;
    content.width = 420;
    if (messages.timeout)
    {
        // Two timeout messages share one topic. The tests expect the payload "timeout", which is
        // the first entry, because waitFor reports the earliest arrival.
        content.timeoutactions = {{topic, L"timeout"}, {topic, L"timeout2"}};
    }
    if (messages.dismissal)
    {
        content.dismissalactions = {{topic, L"dismissal"}};
    }
    content.options = {{L"5", L"Five", true}, {L"6", L"Six", false}};
    ZRN::LegacyAlertAction fix;
    // Only this id can be replaced by the caller; the payload stays action12 whatever the id is.
    // Passing abc is how a test makes a request with an id that is not a number.
    fix.id = actionId;
    fix.text = L"Fix";
    fix.defaultmessage = {topic, L"action12"};
    fix.isDefault = true;
    ZRN::LegacyAlertAction skip;
    skip.id = L"13";
    skip.text = L"Skip";
    skip.defaultmessage = {topic, L"action13"};
    content.actions = {fix, skip};
    return AlertRequest(key, content);
}

// The content is turned into JSON first and then carried inside the alert's own JSON. The name
// Test.Alert is the one the tests expect in the replies, and instanceId has to be the key that
// ends the request's name.
std::wstring AlertRequest(const std::wstring& key, const ZRN::LegacyAlertContent& content)
{
    ZRN::AlertInfo info(L"Test.Alert", 2, L"Tests", 0, {}, false, content.ToJson(), 30, 0);
    info.instanceId = key;
    return ZRN::AlertInfo::ToJson(info);
}

// Hands an outcome to a held alert through the registry: the value is named after the title, the
// event wakes the server, and the server removes the value when it takes it. ASSERT returns from
// this function only, so the calling test goes on after a failure here.
void Answer(const std::wstring& title, const std::wstring& outcome)
{
    static std::atomic<int> next{0};
    // The number keeps two answers to one alert apart, for example "hold link 432101#1" and "hold
    // link 432101#2"; without it the second could overwrite the first.
    const std::wstring name = title + L"#" + std::to_wstring(++next);
    Tessel::unique_hkey key;
    // KEY_NOTIFY is needed for RegNotifyChangeKeyValue below, KEY_SET_VALUE and KEY_QUERY_VALUE
    // for writing the answer and checking on it.
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_CURRENT_USER, DisplayScript::kAnswersKey, 0, nullptr, 0,
                                KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_NOTIFY, nullptr, key.put(), nullptr));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(outcome.c_str()),
                                              static_cast<DWORD>((outcome.size() + 1) * sizeof(wchar_t))));
    // The value is already written at this point, so the server finds it when the event wakes it.
    Tessel::unique_handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, DisplayScript::kAnswerEvent));
    ASSERT_TRUE(event) << "the stand-in display server is not running";
    ::SetEvent(event.get());
    // Returns once the server has taken the answer, so answers given one after another arrive in order.
    Tessel::unique_handle changed(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    for (;;)
    {
        // The notification is requested before the value is looked up. The other way round, a
        // removal between the two steps would go unnoticed and the wait would run its full 10
        // seconds. A notification covers one change and may concern another value of the key,
        // hence the loop.
        ASSERT_EQ(ERROR_SUCCESS, ::RegNotifyChangeKeyValue(key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                                           changed.get(), TRUE));
        if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
            ERROR_FILE_NOT_FOUND)
        {
            return;
        }
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(changed.get(), 10000)) << "the server took no answer";
    }
}

std::wstring LastAlert()
{
    // The buffer starts as zeros and the call is offered 8190 of its 8192 bytes, so the text stays
    // terminated. When there is no record yet, the result is an empty string.
    wchar_t text[4096] = {};
    DWORD size = sizeof(text) - sizeof(wchar_t);
    ::RegGetValueW(HKEY_CURRENT_USER, DisplayScript::kStateKey, L"LastAlert", RRF_RT_REG_SZ, nullptr, text,
                   &size);
    return text;
}

std::wstring RetroviewPath()
{
    return ovtest::BuildDir() + L"\\src\\viewer\\Retroview.dll";
}

// Ends a process that is still running, so a failed test leaves none behind. The wait of 0 ms only
// asks whether it has exited. The handles are closed after that, since the calls before need them.
HostProcess::~HostProcess()
{
    if (m_process.hProcess != nullptr)
    {
        if (::WaitForSingleObject(m_process.hProcess, 0) == WAIT_TIMEOUT)
        {
            ::TerminateProcess(m_process.hProcess, 9);
            ::WaitForSingleObject(m_process.hProcess, 10000);
        }
        ::CloseHandle(m_process.hProcess);
        ::CloseHandle(m_process.hThread);
    }
    // start may have returned early, so each handle is checked by itself.
    for (HANDLE h : {m_stop, m_ready, m_footprint})
    {
        if (h != nullptr)
        {
            ::CloseHandle(h);
        }
    }
}

// Starts the module host with three named events and a log file. Tag and process id make the names
// unique: tag "a" in process 4321 gives Local\ov_modulehost_stop.a.4321. On failure, whatever was
// created stays in the members for the destructor to close.
bool HostProcess::start(const std::wstring& tag)
{
    const std::wstring unique = tag + L"." + std::to_wstring(::GetCurrentProcessId());
    const std::wstring stopName = L"Local\\ov_modulehost_stop." + unique;
    const std::wstring readyName = L"Local\\ov_modulehost_ready." + unique;
    const std::wstring footprintName = L"Local\\ov_modulehost_footprint." + unique;
    // Stop and ready are manual-reset events and stay set once signalled, so a late waiter still
    // sees them. Footprint resets itself, so one signal releases one wait.
    m_stop = ::CreateEventW(nullptr, TRUE, FALSE, stopName.c_str());
    m_footprint = ::CreateEventW(nullptr, FALSE, FALSE, footprintName.c_str());
    m_ready = ::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    m_output = ovtest::ExeDir() + L"\\modulehost." + unique + L".log";
    // The handle must be inheritable for the child to write to it, and the sharing flags let log()
    // read the file while the child still has it open.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    Tessel::unique_hfile output(::CreateFileW(m_output.c_str(), GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                                              nullptr));
    if (!output || m_stop == nullptr || m_ready == nullptr)
    {
        return false;
    }
    const std::wstring exe = bustest::StandinPath(L"modulehost\\modulehost.exe");
    // The paths are quoted because they may contain spaces. The event names are not, so the tag
    // must have none.
    std::wstring commandLine = L"\"" + exe + L"\" \"" + bustest::StandinPath(L"busline\\Busline.dll") +
                               L"\" \"" + RetroviewPath() + L"\" Retroview " + stopName + L" " + readyName +
                               L" " + footprintName;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    // CreateProcessW may write to the command line, so it gets the string's own buffer. Handle
    // inheritance has to be TRUE for the output handles to reach the child; the copy here closes
    // on return while the child keeps its own.
    return ::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &m_process) != FALSE;
}

// Waits for the ready event and the process together, so a host that dies early gives false at
// once and not after the full time. If both are signalled, the lower index wins and the host
// counts as ready.
bool HostProcess::waitReady(DWORD ms)
{
    const HANDLE waits[] = {m_ready, m_process.hProcess};
    return m_process.hProcess != nullptr && ::WaitForMultipleObjects(2, waits, FALSE, ms) == WAIT_OBJECT_0;
}

// Asks the host to end and waits for it. On a timeout the process is left running, exitCode is not
// set, and the destructor or kill() has to end it.
bool HostProcess::stop(DWORD& exitCode, DWORD ms)
{
    ::SetEvent(m_stop);
    if (m_process.hProcess == nullptr || ::WaitForSingleObject(m_process.hProcess, ms) != WAIT_OBJECT_0)
    {
        return false;
    }
    return ::GetExitCodeProcess(m_process.hProcess, &exitCode) != FALSE;
}

// Ends the process without asking it to stop, with exit code 9. TerminateProcess returns before
// the process is gone, so the wait follows.
void HostProcess::kill()
{
    if (m_process.hProcess != nullptr && ::TerminateProcess(m_process.hProcess, 9))
    {
        ::WaitForSingleObject(m_process.hProcess, 10000);
    }
}

// Asks the host for its footprint and reads the answer from its log. Returns 0 when no new line
// appears in time, so callers should treat 0 as no reading.
unsigned long long HostProcess::privateBytes(DWORD ms)
{
    static const std::string kMarker = "modulehost: footprint ";
    auto count = [this]
    {
        const std::string text = log();
        size_t found = 0;
        for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + 1))
        {
            ++found;
        }
        return found;
    };
    // Counted before the signal, so the loop below can tell a new line from those of earlier
    // calls: with two markers already there, it waits for a third.
    const size_t before = count();
    ::SetEvent(m_footprint);
    const ULONGLONG end = ::GetTickCount64() + ms;
    while (count() == before)
    {
        if (::GetTickCount64() >= end)
        {
            return 0;
        }
        ::Sleep(20);
    }
    const std::string text = log();
    // Takes the number after the last marker, and strtoull stops at the first character that is
    // not a digit: "modulehost: footprint 1048576" gives 1048576.
    return std::strtoull(text.c_str() + text.rfind(kMarker) + kMarker.size(), nullptr, 10);
}

// Reads the whole file afresh on each call, so it includes what the child has written up to now. A
// file that cannot be opened gives an empty string.
std::string HostProcess::log() const
{
    std::ifstream in(ovtest::Narrow(m_output), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace viewertest
