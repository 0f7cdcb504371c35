// The display server's installed layout, its registration, the display double's script and the recording
// client callback shared by the road tests and the benchmark.
#include "AlarmdeskRoadTest.h"

#include "core/InterfaceKeeper.h"
#include "uihost/CommandLine.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>

namespace alarmdesktest
{

const CLSID kCoOvAlarmdesk = {0x132DB361, 0x34A1, 0x43A3, {0x9E, 0xCC, 0x5B, 0xE2, 0x45, 0x73, 0x03, 0x65}};

// Besides Alarmdesk.dll, which regsvr32 loads from here, the page's script and transcript files
// lie in this folder. Its name contains a space, so a command line that carries it must quote it.
std::wstring InstallDir()
{
    return ovtest::BuildDir() + L"\\tests\\alertserver\\layout\\Install Dir";
}

// Other test programs serve the display server's class from the stand-in COM server, which stays up for
// a while after its last client. While it runs, its class object answers for the class instead of the
// one the UI host registers: wait until it has ended (it ends by itself) before registering the real one.
static bool StandInServerRunning()
{
    // Both values are tested because CreateToolhelp32Snapshot reports failure as
    // INVALID_HANDLE_VALUE, not as null. Without a process list the answer is "not running", so
    // registration goes ahead instead of waiting.
    Tessel::unique_handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE)
    {
        return false;
    }
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    PROCESSENTRY32W entry = {sizeof(entry)};
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry))
    {
        if (_wcsicmp(entry.szExeFile, L"OvClassServer.exe") == 0)
        {
            return true;
        }
    }
    return false;
}

// Runs the system's regsvr32 silently on Alarmdesk.dll and returns 0 on success. Any other value
// is regsvr32's own exit code, the error of a failed start, or WAIT_TIMEOUT when it has not ended
// within 60 s.
DWORD RegSvr32(bool unregister)
{
    if (!unregister)
    {
        const ULONGLONG until = ::GetTickCount64() + 30000;
        while (StandInServerRunning() && ::GetTickCount64() < until)
        {
            ::Sleep(100);
        }
    }
    // Registration reads the install folder; it is set only while regsvr32 runs, since other tests read
    // the same value.
    std::unique_ptr<InstallFolder> install(unregister ? nullptr : new InstallFolder());
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    // The line is kept in a writable string because CreateProcessW may modify the buffer it is
    // given. Both paths are quoted, the second because of the space in the install folder.
    std::wstring line = L"\"" + std::wstring(system) + L"\\regsvr32.exe\" /s " + (unregister ? L"/u " : L"") +
                        L"\"" + InstallDir() + L"\\Alarmdesk.dll\"";
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
    {
        return ::GetLastError();
    }
    Tessel::unique_handle processHandle(process.hProcess);
    Tessel::unique_handle thread(process.hThread);
    if (::WaitForSingleObject(processHandle.get(), 60000) != WAIT_OBJECT_0)
    {
        return WAIT_TIMEOUT;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(processHandle.get(), &code);
    return code;
}

// Registers the server and then writes its bounds under the provider key. ASSERT_EQ returns from
// this function on failure, so after a failed registration none of the values is written; the
// caller has to check for the fatal failure itself.
void Register()
{
    ASSERT_EQ(0u, RegSvr32(false));
    const DWORD bound = kCallbackBoundMs;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"CallbackTimeoutMs", REG_DWORD, &bound,
                      sizeof(bound));
    // A popup that never shows is aborted after this long; alerts outliving their time-out after it.
    const DWORD visible = kVisibleBoundMs;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"PopupVisibleTimeoutMs", REG_DWORD, &visible,
                      sizeof(visible));
    const DWORD grace = kGraceMs;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"TimeoutGraceMs", REG_DWORD, &grace, sizeof(grace));
    const DWORD queued = kMaxQueued;
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kProviderKey, L"MaxQueuedAlerts", REG_DWORD, &queued,
                      sizeof(queued));
}

// Saves the machine-wide install folder and points it at the test layout until the destructor
// runs. Objects must be destroyed in the reverse order of their creation, or an older value is
// written back over a newer one.
InstallFolder::InstallFolder()
{
    wchar_t previous[MAX_PATH] = {};
    // One character is held back from the size, so the zero-filled buffer stays terminated
    // whatever is read.
    DWORD bytes = sizeof(previous) - sizeof(wchar_t);
    // Whether a value existed is kept apart from its text, since the destructor must delete a
    // value that was absent before and not leave an empty one in its place.
    m_hadPrevious = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir",
                                   RRF_RT_REG_SZ, nullptr, previous, &bytes) == ERROR_SUCCESS;
    m_previous = previous;
    const std::wstring dir = InstallDir();
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir", REG_SZ, dir.c_str(),
                      static_cast<DWORD>((dir.size() + 1) * sizeof(wchar_t)));
}

InstallFolder::~InstallFolder()
{
    if (m_hadPrevious)
    {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir", REG_SZ,
                          m_previous.c_str(), static_cast<DWORD>((m_previous.size() + 1) * sizeof(wchar_t)));
    }
    else
    {
        ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"Install Dir");
    }
}

// Enters the variant's DLL under the plugin's id, replacing an earlier dll_path for that id. Being
// a void function with ASSERT_EQ, it reports a failed write as a fatal test failure.
void RegisterPlugin(const wchar_t* pluginId, const wchar_t* variant)
{
    const std::wstring path =
        ovtest::BuildDir() + L"\\standins\\alertplugin\\" + variant + L"\\AlertPlugin.dll";
    const std::wstring key = std::wstring(L"SOFTWARE\\Orvane\\Platform\\PlatformAlerts\\") + pluginId;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"dll_path", REG_SZ, path.c_str(),
                                static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
}

// Returns the option ids and their states as two parallel lists, where entry i of one belongs to
// entry i of the other. Both have two entries whatever is stored: a missing value leaves its
// zeros.
std::pair<std::vector<DWORD>, std::vector<DWORD>> SavedOptions(const wchar_t* typeId)
{
    std::vector<DWORD> ids(2, 0);
    std::vector<DWORD> states(2, 0);
    const std::wstring key = std::wstring(kPluginScriptKey) + L"\\Saved\\" + typeId;
    DWORD bytes = 2 * sizeof(DWORD);
    ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"Ids", RRF_RT_REG_BINARY, nullptr, ids.data(), &bytes);
    // RegGetValueW overwrites the size with the number of bytes it read, or needed, so it is set
    // again before the second read.
    bytes = 2 * sizeof(DWORD);
    ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"States", RRF_RT_REG_BINARY, nullptr, states.data(),
                   &bytes);
    return {ids, states};
}

// The full path matters: the private profile functions look for a bare file name in the Windows
// folder.
std::wstring PageScriptPath()
{
    return InstallDir() + L"\\duduzu-script.ini";
}

std::wstring TranscriptPath()
{
    return InstallDir() + L"\\duduzu-transcript.txt";
}

// Sets one key in the section named after an alert's title. Forty attempts 25 ms apart give up
// after about a second; the failure is then recorded without stopping the test.
void ScriptPage(const std::wstring& section, const wchar_t* key, const std::wstring& value)
{
    // The page reads the file from another process at any time: a write that meets its read is retried.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        if (::WritePrivateProfileStringW(section.c_str(), key, value.c_str(), PageScriptPath().c_str()))
        {
            return;
        }
        ::Sleep(25);
    }
    ADD_FAILURE() << "the page script could not be written";
}

// Writes all five keys each time, so nothing from an earlier answer for the same title remains.
// For example "hold" gives Answer=never with Resize=yes, "abort" gives Answer=never with
// Resize=no, and "click" is passed through with Resize=yes.
void ScriptAnswer(const std::wstring& title, const std::wstring& answer, DWORD action,
                  const std::wstring& options, DWORD link)
{
    // "hold": the page never answers; "abort": it never asks for its size, so the popup never shows and
    // the server aborts the alert.
    const std::wstring pageAnswer = answer == L"hold" || answer == L"abort" ? L"never" : answer;
    ScriptPage(title, L"Answer", pageAnswer);
    ScriptPage(title, L"Resize", answer == L"abort" ? L"no" : L"yes");
    ScriptPage(title, L"Action", std::to_wstring(action));
    ScriptPage(title, L"Options", options);
    ScriptPage(title, L"Link", std::to_wstring(link));
}

void ClearPageScript()
{
    ::DeleteFileW(PageScriptPath().c_str());
}

// Reads the whole file and splits it at CR LF. A missing file gives an empty list, the same as an
// empty file.
std::vector<std::string> Transcript(const std::wstring& path)
{
    std::vector<std::string> lines;
    // All three sharing modes are granted so that another process can go on writing, or delete the
    // file, while it is read here.
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return lines;
    }
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read != 0)
    {
        text.append(buffer, read);
    }
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
        {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        // Skips the two characters of the line end. With "a\r\nb" the first line ends at 1 and the
        // next starts at 3; "b" then ends at 4, start becomes 6 and the loop stops. A line end at
        // the very end of the file adds no empty line.
        start = end + 2;
    }
    return lines;
}

std::wstring DisplayList(const wchar_t* name)
{
    // "Shown": the ids the page read, in order, each followed by a comma.
    std::wstring list;
    if (std::wstring(name) != L"Shown")
    {
        return list;
    }
    const std::string marker = "GetAlert put AlertId=u4:";
    for (const std::string& line : Transcript())
    {
        // The marker must stand at the very start of the line. Lines ending in u4:7 and u4:12 give
        // "7,12,". A repeated id is listed again, so a double read shows up.
        if (line.compare(0, marker.size(), marker) == 0)
        {
            const std::string id = line.substr(marker.size());
            list += std::wstring(id.begin(), id.end()) + L",";
        }
    }
    return list;
}

// Polls about once a millisecond, which also limits how finely a caller can time the popup's
// appearance. The window is looked for before the clock is checked, so even ms = 0 gives one look.
HWND VisiblePopup(DWORD ms)
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (;;)
    {
        HWND popup = ::FindWindowW(L"OvAlarmdeskShellMainWnd", nullptr);
        if (popup != nullptr && ::IsWindowVisible(popup))
        {
            return popup;
        }
        if (::GetTickCount64() >= end)
        {
            return nullptr;
        }
        // The caller's thread may be a COM apartment whose incoming calls arrive as window
        // messages. Without this loop a call from the server into the client would stay blocked
        // while the popup is awaited.
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        ::Sleep(1);
    }
}

// Returns the first descendant whose text equals the given one exactly, case included, or null.
// Text is compared from a buffer of 256 characters, so a label longer than 255 cannot match.
HWND PopupChild(HWND popup, const wchar_t* text)
{
    struct Search
    {
        const wchar_t* text;
        HWND found;
    } search = {text, nullptr};
    ::EnumChildWindows(
        popup,
        [](HWND window, LPARAM parameter) -> BOOL
        {
            auto* wanted = reinterpret_cast<Search*>(parameter);
            wchar_t found[256] = {};
            ::GetWindowTextW(window, found, 256);
            if (wcscmp(found, wanted->text) == 0)
            {
                wanted->found = window;
                // FALSE ends the enumeration, which keeps the first match from being replaced by a
                // later one.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Asks the UI host to close and returns its exit code. 0 also stands for "no host was running",
// and STILL_ACTIVE means it did not end within ms or could not be opened; the benchmark then falls
// back on KillHost.
DWORD EndHost(DWORD ms)
{
    HWND host = ::FindWindowW(OvSef::kDefaultWindowName, nullptr);
    if (host == nullptr)
    {
        return 0;
    }
    DWORD pid = 0;
    ::GetWindowThreadProcessId(host, &pid);
    // The process is opened before WM_CLOSE is posted: afterwards the host could be gone and its
    // id no longer usable. The open handle keeps the exit code readable after the process ends.
    Tessel::unique_handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ::PostMessageW(host, WM_CLOSE, 0, 0);
    if (!process || !PumpUntil(process.get(), ms))
    {
        return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

// Ends the host by force and returns true once termination was accepted. The wait of up to 10 s
// follows because TerminateProcess returns before the process is really gone, and its window could
// still be found until then.
bool KillHost()
{
    const HWND host = ::FindWindowW(OvSef::kDefaultWindowName, nullptr);
    DWORD pid = 0;
    if (host == nullptr || ::GetWindowThreadProcessId(host, &pid) == 0)
    {
        return false;
    }
    Tessel::unique_handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!process || !::TerminateProcess(process.get(), 1))
    {
        return false;
    }
    ::WaitForSingleObject(process.get(), 10000);
    return true;
}

void EndStrayHost()
{
    if (KillHost())
    {
        std::printf("a UI host left running by an earlier run was ended\n");
        std::fflush(stdout);
    }
}

void KeepCallbackInterfacesRegistered()
{
    static std::once_flag once;
    std::call_once(
        once,
        []
        {
            static const IID kInterfaces[] = {IID_IUnknown, IID_IOvAlertCallback, IID_IOvAlertCallback2};
            const HRESULT hr = Tessel::KeepInterfacesRegistered<Recorder>(kInterfaces);
            if (FAILED(hr))
            {
                std::printf("the callback interfaces could not be kept registered: 0x%08lX\n",
                            static_cast<unsigned long>(hr));
            }
        });
}

// Gives screen coordinates, not client ones. A window from (100, 50) to (300, 150) gives (200,
// 100).
POINT CentreOf(HWND window)
{
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    return {(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

// Starts the Unix tool through the Z: drive, which Wine maps to the root of the file system. True
// means that the tool was started; its input may arrive only after this returns, so callers must
// wait for the effect.
bool Xdotool(const std::wstring& arguments)
{
    std::wstring line = L"Z:\\usr\\bin\\xdotool " + arguments;
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
    {
        return false;
    }
    Tessel::unique_handle thread(process.hThread);
    Tessel::unique_handle started(process.hProcess);
    return true;
}

// Waits for the handle while serving this thread's messages, so COM calls into its apartment and
// sent window messages still get through. A wait that succeeds on an auto-reset event consumes its
// signal.
bool PumpUntil(HANDLE handle, DWORD ms)
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    for (;;)
    {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= end)
        {
            // A last look without waiting, so a handle signalled just at the deadline, or a call
            // with ms = 0, still counts.
            return ::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
        }
        const DWORD wait =
            ::MsgWaitForMultipleObjects(1, &handle, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        if (wait == WAIT_OBJECT_0)
        {
            return true;
        }
        MSG message;
        // The queue is emptied completely before the next wait, since MsgWaitForMultipleObjects
        // wakes for new input and not for messages a previous call has already seen.
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

// m_changed resets itself, one wake-up per wait, while m_entered and m_release stay set until
// reset by hand, so a test that looks late still sees that a call was entered.
Recorder::Recorder()
    : m_changed(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      m_entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_release(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

HRESULT STDMETHODCALLTYPE Recorder::Callback(DWORD alertId, tagOVVIREL_CALLBACK* info)
{
    if (info == nullptr)
    {
        return E_POINTER;
    }
    Call call = {alertId, info->eCallbackType, 0, 0, 0, {}};
    // Info is read according to the callback type: for a link click it holds the link id, and
    // taking it for the result pointer would read a wild address.
    if (info->eCallbackType == VIREL_LINK_CLICKED)
    {
        call.linkId = info->Info.dwLinkID;
    }
    else if (info->Info.pAlertResult != nullptr)
    {
        const tagOVVIREL_ALERT_RESULT& result = *info->Info.pAlertResult;
        call.reason = result.dwReason;
        call.action = result.dwSelectedActionID;
        // Options are copied by value, because the caller's array need not outlive this call. A
        // null array counts as no options, whatever the count says.
        for (DWORD i = 0; result.pOptions != nullptr && i < result.dwOptionCount; ++i)
        {
            call.options.push_back({result.pOptions[i].dwID, result.pOptions[i].bSelected});
        }
    }
    // A held call reports that it was entered and then blocks without pumping messages until
    // released or until m_holdMs has passed. It is recorded after that, so Calls does not show it
    // while it is held.
    if (m_hold)
    {
        ::SetEvent(m_entered.get());
        ::WaitForSingleObject(m_release.get(), m_holdMs);
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Recorded before m_changed is set, so a waiter woken by the event finds the call in the
        // list.
        m_calls.push_back(call);
    }
    ::SetEvent(m_changed.get());
    return S_OK;
}

HRESULT STDMETHODCALLTYPE Recorder::put_Category(BSTR)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Recorder::put_Description(BSTR)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Recorder::put_Telemetry(BSTR)
{
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Recorder::get_Category(BSTR* text)
{
    ++m_textsAsked;
    if (m_holdTexts)
    {
        ::SetEvent(m_entered.get());
        // The two ways of holding differ for a single-threaded apartment: pumping lets other COM
        // calls into it proceed, the plain wait blocks them as well. Either way the hold ends
        // after 15 s.
        if (m_pumpWhileHeld)
        {
            PumpUntil(m_release.get(), 15000);
        }
        else
        {
            ::WaitForSingleObject(m_release.get(), 15000);
        }
    }
    *text = ::SysAllocString(L"Protection");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Recorder::get_Description(BSTR* text)
{
    *text = ::SysAllocString(L"A road test alert");
    return S_OK;
}
HRESULT STDMETHODCALLTYPE Recorder::get_Telemetry(BSTR* text)
{
    *text = ::SysAllocString(L"{\"test\":1}");
    return S_OK;
}

// Returns a copy made under the lock, so callers can go through it while further callbacks arrive
// on another thread.
std::vector<Call> Recorder::Calls() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calls;
}

// Returns a list and not a flag, so a test can tell an alert that was closed twice from one closed
// once.
std::vector<Call> Recorder::ClosedFor(DWORD alertId) const
{
    std::vector<Call> closed;
    for (const Call& call : Calls())
    {
        if (call.alertId == alertId && call.type == VIREL_ALERT_CLOSED)
        {
            closed.push_back(call);
        }
    }
    return closed;
}

// The count is the total since the recorder was made, not the number of new calls; for one more
// call, pass the earlier size plus one, as the benchmark does.
bool Recorder::WaitForCalls(size_t count, DWORD ms) const
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    while (Calls().size() < count)
    {
        const ULONGLONG now = ::GetTickCount64();
        // The event is only a hint: several calls may share one signal, or a signal may be left
        // from an earlier call. The loop therefore goes by the size of the list.
        if (now >= end || !PumpUntil(m_changed.get(), static_cast<DWORD>(end - now)))
        {
            return Calls().size() >= count;
        }
    }
    return true;
}

// Fills a complete alert whose info points into this object's own arrays and at the caller's
// title. Both must stay alive while info is used, and a copied Alert would still point at the
// arrays of the original.
Alert::Alert(const wchar_t* title, DWORD priority)
{
    actions[0] = {1, const_cast<WCHAR*>(L"Fix")};
    actions[1] = {2, const_cast<WCHAR*>(L"Ignore")};
    options[0] = {7, const_cast<WCHAR*>(L"Remember"), 0};
    options[1] = {9, const_cast<WCHAR*>(L"Tell me more"), 1};
    info.pwszTypeID = const_cast<WCHAR*>(L"Road.Alert");
    info.pwszTypeDescription = const_cast<WCHAR*>(L"A road alert");
    info.pwszAppID = const_cast<WCHAR*>(L"RoadApp");
    info.dwPriority = priority;
    info.wWidth = 400;
    info.pwszTitle = const_cast<WCHAR*>(title);
    info.pwszDetailsContent = const_cast<WCHAR*>(L"Details");
    info.pwszDefaultContent = const_cast<WCHAR*>(L"Default");
    info.dwActionCount = 2;
    info.dwDefaultActionID = 2;
    info.pActions = actions;
    info.dwOptionCount = 2;
    info.pOptions = options;
}

// Benchmarks ----------------------------------------------------------------------------------------------

namespace
{

constexpr UINT kBareMessage = WM_APP + 1;
constexpr int kBareButton = 100;

// A bare window: a posted message and a click on its button each set the event in its user data.
LRESULT CALLBACK BareProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kBareMessage || (message == WM_COMMAND && LOWORD(wParam) == kBareButton))
    {
        ::SetEvent(reinterpret_cast<HANDLE>(::GetWindowLongPtrW(window, GWLP_USERDATA)));
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// Must be called on the thread that will run the message loop, since a window's messages go to the
// thread that created it. The window is never shown, and done is stored, not owned.
HWND MakeBareWindow(const wchar_t* className, const wchar_t* title, HANDLE done)
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = BareProc;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className;
    ::RegisterClassExW(&windowClass);
    const HWND window = ::CreateWindowExW(0, className, title, WS_POPUP, 0, 0, 100, 100, nullptr, nullptr,
                                          windowClass.hInstance, nullptr);
    if (window != nullptr)
    {
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(done));
        ::CreateWindowExW(0, L"BUTTON", L"Bare", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 80, 30, window,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(kBareButton)), windowClass.hInstance,
                          nullptr);
    }
    return window;
}

} // namespace

double Microseconds()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Reads the host's four stamps, in the order answer, queue, helper, client, and turns counter
// ticks into microseconds: at 10,000,000 ticks a second the scale is 0.1. The performance counter
// is shared by all processes, so they can be compared with this program's own times.
bool ReadHops(HopStamps* stamps)
{
    const HWND host = ::FindWindowW(OvSef::kDefaultWindowName, nullptr);
    DWORD pid = 0;
    if (host == nullptr || ::GetWindowThreadProcessId(host, &pid) == 0)
    {
        return false;
    }
    const std::wstring name = L"Local\\Alarmdesk.HopTimes." + std::to_wstring(pid);
    Tessel::unique_handle section(::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    if (!section)
    {
        return false;
    }
    const void* view = ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 4 * sizeof(LONGLONG));
    if (view == nullptr)
    {
        return false;
    }
    LONGLONG raw[4] = {};
    std::memcpy(raw, view, sizeof(raw));
    ::UnmapViewOfFile(view);
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    const double scale = 1e6 / static_cast<double>(frequency.QuadPart);
    *stamps = {raw[0] * scale, raw[1] * scale, raw[2] * scale, raw[3] * scale};
    // False if no answer was stamped or the stamps are out of order. A later stamp still at zero
    // fails the order test too, so an incomplete set is refused.
    return raw[0] != 0 && raw[0] <= raw[1] && raw[1] <= raw[2] && raw[2] <= raw[3];
}

BareSteps::BareSteps(const std::wstring& program) : m_messaged(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    Tessel::unique_handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    struct Start
    {
        // This structure lies on the constructor's stack and the thread reads it through a
        // pointer, so the constructor waits for ready before going on. The same wait makes
        // m_window visible to this thread.
        BareSteps* self;
        HANDLE ready;
    } start = {this, ready.get()};
    m_thread.reset(::CreateThread(
        nullptr, 0,
        [](void* parameter) -> DWORD
        {
            const Start* s = static_cast<const Start*>(parameter);
            BareSteps* self = s->self;
            self->m_window = MakeBareWindow(L"OvBenchBareThread", L"", self->m_messaged.get());
            ::SetEvent(s->ready);
            MSG message;
            while (::GetMessageW(&message, nullptr, 0, 0) > 0)
            {
                ::DispatchMessageW(&message);
            }
            ::DestroyWindow(self->m_window);
            return 0;
        },
        &start, 0, &m_threadId));
    if (m_thread)
    {
        ::WaitForSingleObject(ready.get(), 10000);
    }
    // The process id keeps simultaneous runs apart. The name serves twice, as the event's name and
    // as the title of the other process's window, so the search below finds the window of this
    // run.
    const std::wstring name = L"Local\\OvBenchBareClick." + std::to_wstring(::GetCurrentProcessId());
    // Created before the process starts, because the other side opens the event and does not
    // create it. It resets itself, so each click waits for its own signal.
    m_clicked.reset(::CreateEventW(nullptr, FALSE, FALSE, name.c_str()));
    std::wstring command = L"\"" + program + L"\" --bare-window " + name;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (m_clicked && ::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &info))
    {
        ::CloseHandle(info.hThread);
        m_process.reset(info.hProcess);
        // Looks for the button for up to 1000 times 10 ms, about 10 s. If it never appears,
        // m_button stays null and Click returns -1.
        for (int i = 0; i < 1000 && m_button == nullptr; ++i)
        {
            const HWND window = ::FindWindowW(L"OvBenchBareProcess", name.c_str());
            m_button = window != nullptr ? ::FindWindowExW(window, nullptr, L"BUTTON", nullptr) : nullptr;
            ::Sleep(10);
        }
    }
}

BareSteps::~BareSteps()
{
    if (m_process)
    {
        ::TerminateProcess(m_process.get(), 0);
        ::WaitForSingleObject(m_process.get(), 5000);
    }
    if (m_thread)
    {
        ::PostThreadMessageW(m_threadId, WM_QUIT, 0, 0);
        ::WaitForSingleObject(m_thread.get(), 5000);
    }
}

// Times one message from posting until this thread is awake again, so the figure covers a
// hand-over to the other thread and the event's way back. -1 means no figure.
double BareSteps::Message()
{
    const double start = Microseconds();
    if (m_window == nullptr || !::PostMessageW(m_window, kBareMessage, 0, 0) ||
        ::WaitForSingleObject(m_messaged.get(), 5000) != WAIT_OBJECT_0)
    {
        return -1;
    }
    return Microseconds() - start;
}

double BareSteps::Click()
{
    const double start = Microseconds();
    if (m_button == nullptr || !::PostMessageW(m_button, BM_CLICK, 0, 0) ||
        ::WaitForSingleObject(m_clicked.get(), 5000) != WAIT_OBJECT_0)
    {
        return -1;
    }
    return Microseconds() - start;
}

// Runs in the second process until BareSteps terminates it. Exit code 1 means the event or the
// window was not available; the parent then finds no button.
int RunBareWindow(const wchar_t* done)
{
    Tessel::unique_handle clicked(::OpenEventW(EVENT_MODIFY_STATE, FALSE, done));
    if (!clicked || MakeBareWindow(L"OvBenchBareProcess", done, clicked.get()) == nullptr)
    {
        return 1;
    }
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0)
    {
        ::DispatchMessageW(&message);
    }
    return 0;
}

} // namespace alarmdesktest
