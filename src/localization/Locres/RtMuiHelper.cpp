// The mapped locale of the process, its updates under the console user's token in services, and the
// session monitor thread that follows console connects and logons.
#include "localization/RtMuiHelper.h"

#include "Logging/LogFacade.h"
#include "RtMuiHelperState.h"
#include "localization/RtMuiResources.h"
#include "localization/SessionChangeNotifier.h"

#include <wtsapi32.h>

#include <mutex>
#include <new>

namespace
{
// Holds the language that resource calls use by default and keeps it in step with the console user
// when the process is not interactive. Building the helper initializes the Lexpick client,
// computes a first locale and then starts the monitor thread, in that order. On that thread
// session changes reach State::OnSessionChange, which recomputes the locale or marks it stale for
// the next reader. Resource calls resolve language 0 to the mapped locale and pass on to
// RtMuiResources. The state lock guards the locale data and a separate lock guards starting and
// stopping.
constexpr DWORD kStopTimeoutMs = 5000;
constexpr DWORD kLogonSettleMs = 1000;

// Adds nothing of its own: the behaviour comes from the RtMuiSystemAPI bodies below.
class DefaultRtMuiSystemAPI final : public RtMuiSystemAPI
{
};

// Pinning keeps this DLL mapped until the process ends, so the monitor thread cannot lose the code
// it is running. The function's own address identifies the module.
void PinModule()
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCWSTR>(&PinModule), &module);
}

HMODULE HostProgram()
{
    return ::GetModuleHandleW(nullptr);
}

} // namespace

// Looks for the INTERACTIVE group (S-1-5-4) in the process token; tokens of services normally lack
// it. Each failure answers true, which means no impersonation and no monitor thread.
bool RtMuiSystemAPI::IsInteractiveProcess()
{
    Tessel::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()))
    {
        return true;
    }
    // The first call passes no buffer and is expected to fail; it is made for the size it reports.
    DWORD bytes = 0;
    ::GetTokenInformation(token.get(), TokenGroups, nullptr, 0, &bytes);
    if (bytes == 0)
    {
        return true;
    }
    // The non-throwing new sends an allocation failure down the same "interactive" path as the
    // other errors.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[bytes]);
    if (!buffer || !::GetTokenInformation(token.get(), TokenGroups, buffer.get(), bytes, &bytes))
    {
        return true;
    }
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID interactiveSid = nullptr;
    if (!::AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                    &interactiveSid))
    {
        return true;
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.get());
    bool found = false;
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i)
    {
        found = ::EqualSid(groups->Groups[i].Sid, interactiveSid) != FALSE;
    }
    ::FreeSid(interactiveSid);
    return found;
}

// Windows returns 0xFFFFFFFF while no session is attached to the console, and that value is passed
// on as it is.
DWORD RtMuiSystemAPI::ActiveConsoleSessionId()
{
    return ::WTSGetActiveConsoleSessionId();
}

// The caller owns the token and must close it. Windows grants this call to highly privileged
// services such as those running as LocalSystem.
bool RtMuiSystemAPI::QueryUserToken(DWORD session, HANDLE* token)
{
    return ::WTSQueryUserToken(session, token) != FALSE;
}

// Packs two languages into one cache key: system locale 0x0409 with UI language 0x0407 gives
// 0x04090407. The shift drops the locale's sort bits, and the UI language fills just the low 16,
// so the halves cannot overlap.
DWORD RtMuiSystemAPI::LanguageCacheKey()
{
    return (static_cast<DWORD>(::GetSystemDefaultLCID()) << 16) | ::GetUserDefaultUILanguage();
}

std::shared_ptr<RtMuiSystemAPI> MakeDefaultRtMuiSystemAPI()
{
    return std::make_shared<DefaultRtMuiSystemAPI>();
}

RtMUIHelper::State::State(std::shared_ptr<RtMuiSystemAPI> systemApi, std::unique_ptr<Lexpick> lexpick)
    : api(std::move(systemApi)), client(std::move(lexpick))
{
    session = api->ActiveConsoleSessionId();
    interactive = api->IsInteractiveProcess();
    ::InitializeCriticalSectionAndSpinCount(&lock, 4000);
}

// Runs when the last holder lets go. Monitor tasks hold the state as well, so this can come later
// than the helper's own destruction.
RtMUIHelper::State::~State()
{
    ::DeleteCriticalSection(&lock);
}

// Reading and refreshing happen under one lock, so a caller that finds the locale stale returns
// the value it has just tried to refresh. UpdateMappedLocale enters the same critical section
// again, which its owner may do.
DWORD RtMUIHelper::State::GetMappedLocale()
{
    Lock guard(*this);
    if (stale)
    {
        UpdateMappedLocale();
    }
    return mappedLocale;
}

// Outside interactive processes the lookup runs as the console session's user, because
// GetMappedLCID publishes to HKEY_CURRENT_USER and the cache key includes the user's UI language.
void RtMUIHelper::State::UpdateMappedLocale()
{
    Lock guard(*this);
    Tessel::unique_handle userToken;
    bool impersonating = false;
    if (!interactive)
    {
        if (api->QueryUserToken(session, userToken.put()))
        {
            // Windows caches the HKEY_CURRENT_USER handle per process. Disabling that cache makes
            // the key follow the impersonated user instead of the service account.
            impersonating = ::ImpersonateLoggedOnUser(userToken.get()) != FALSE;
            ::RegDisablePredefinedCache();
        }
        else if (::GetLastError() != ERROR_NO_TOKEN)
        {
            OV_LOG(OV_LOG_WARNING, L"Error getting user token (0x%08X)", ::GetLastError());
            // The old locale and the stale flag stay as they were, so a value already marked stale
            // is tried again on the next read. ERROR_NO_TOKEN, meaning nobody is logged on, does
            // not come here: the lookup then runs without impersonation.
            return;
        }
    }
    DWORD lcid = 0;
    // An exception must not leave the thread running under the user's token, so impersonation ends
    // before it travels on. The locale and stale flag are then unchanged.
    try
    {
        lcid = client->GetMappedLCID(api->LanguageCacheKey());
    }
    catch (...)
    {
        if (impersonating)
        {
            ::RevertToSelf();
        }
        throw;
    }
    if (impersonating)
    {
        ::RevertToSelf();
    }
    mappedLocale = lcid;
    OV_LOG_TRACE(L"Current mapped locale for session %d is %d", session, mappedLocale);
    stale = false;
}

// A console connect updates at once, while a logon marks the locale stale and updates after a
// pause. Other events are ignored.
void RtMUIHelper::State::OnSessionChange(DWORD eventCode, DWORD newSession)
{
    if (eventCode == WTS_CONSOLE_CONNECT)
    {
        Lock guard(*this);
        session = newSession;
        UpdateMappedLocale();
    }
    else if (eventCode == WTS_SESSION_LOGON)
    {
        {
            // This scope ends before the sleep, so readers are not held up for the whole pause.
            Lock guard(*this);
            session = newSession;
            stale = true;
        }
        // Give the new user's profile a moment; an export call in the meantime updates by itself.
        ::Sleep(kLogonSettleMs);
        Lock guard(*this);
        // A reader may have refreshed the locale during the pause, which clears the flag and makes
        // a second update needless.
        if (stale)
        {
            UpdateMappedLocale();
        }
    }
}

void RtMUIHelper::State::BeginMonitoring(HANDLE stop)
{
    OV_LOG_TRACE(L"Session monitor thread 0x%08X started.", ::GetCurrentThreadId());
    Tessel::unique_handle ready(::OpenEventW(SYNCHRONIZE, FALSE, L"Global\\TermSrvReadyEvent"));
    if (!ready)
    {
        OV_LOG_FAIL(L"Failed to open TermSrvReadyEvent (0x%08X)", ::GetLastError());
        ::PostQuitMessage(0); // nothing to follow: the monitor ends
        return;
    }
    const HANDLE startWait[] = {stop, ready.get()};
    // Goes on just when the second handle, the ready event, ends the wait. If both are signalled
    // the lower index wins, so a stop takes precedence, and a failed wait also returns.
    if (::WaitForMultipleObjects(2, startWait, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
    {
        return;
    }
    auto created = std::make_unique<SessionChangeNotifier>(this);
    if (!created->Create(WS_POPUP))
    {
        OV_LOG_FAIL(L"Failed to create notification window (0x%08X)", ::GetLastError());
        created->Destroy();
        ::PostQuitMessage(0);
        return;
    }
    // From here the monitor thread pumps the window's messages and runs the session changes, which come
    // as APCs on it, until its last task.
    notifier = std::move(created);
}

// Must run on the monitor thread, since a window can be destroyed only by the thread that created
// it. The notifier is empty when BeginMonitoring ended early.
void RtMUIHelper::State::EndMonitoring()
{
    if (notifier)
    {
        notifier->Destroy();
        notifier.reset();
    }
    OV_LOG_TRACE(L"Session monitor thread 0x%08X exiting.", ::GetCurrentThreadId());
}

// Null arguments select the real system calls and a real client, so callers can supply their own
// for either.
RtMUIHelper::RtMUIHelper(std::shared_ptr<RtMuiSystemAPI> api, std::unique_ptr<Lexpick> client)
{
    if (!api)
    {
        api = MakeDefaultRtMuiSystemAPI();
    }
    if (!client)
    {
        client = std::make_unique<Lexpick>();
    }
    m_state = std::make_shared<State>(std::move(api), std::move(client));
    ETWLogging::InitLogging(nullptr, L"Tessel", HostProgram(), L"RtMui", 0);
    // Not fatal: without the library the client still answers from its registry settings or 1033.
    if (!m_state->client->Initialize())
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to initialize the lexpick dll.");
    }
    // The first locale is computed before the monitor thread exists, so the two cannot compete
    // over it.
    UpdateMappedLocale();
    StartNotification();
}

RtMUIHelper::~RtMUIHelper()
{
    StopNotification();
}

// The mutex makes concurrent first callers share one helper. If construction throws, the pointer
// stays empty and the next call tries again.
RtMUIHelper& RtMUIHelper::GetInstance()
{
    static std::mutex creation;
    static std::unique_ptr<RtMUIHelper> instance;
    std::lock_guard<std::mutex> guard(creation);
    if (!instance)
    {
        instance = std::make_unique<RtMUIHelper>();
    }
    return *instance;
}

DWORD RtMUIHelper::GetMappedLocale()
{
    return m_state->GetMappedLocale();
}

void RtMUIHelper::UpdateMappedLocale()
{
    m_state->UpdateMappedLocale();
}

void RtMUIHelper::OnSessionChange(DWORD eventCode, DWORD session)
{
    m_state->OnSessionChange(eventCode, session);
}

DWORD RtMUIHelper::Session() const
{
    State::Lock guard(*m_state);
    return m_state->session;
}

bool RtMUIHelper::IsMonitorRunning() const
{
    std::lock_guard<std::mutex> guard(m_state->monitorLock);
    return m_state->monitor && m_state->monitor->IsRunning();
}

// Does nothing for an interactive process or when a monitor is already held. A failed start leaves
// the slot empty, so a later call can try again.
void RtMUIHelper::StartNotification()
{
    std::lock_guard<std::mutex> guard(m_state->monitorLock);
    if (m_state->interactive)
    {
        OV_LOG_TRACE(L"Running as an interactive process.");
        return;
    }
    if (m_state->monitor)
    {
        OV_LOG_TRACE(L"Thread already started.");
        return;
    }
    OV_LOG_TRACE(L"Running as a service, will start the session monitor thread.");
    Tessel::WorkerOptions options;
    options.name = L"session monitor";
    // The notification window lives on this thread and gets its messages through the thread's
    // pump.
    options.pumpMessages = true;
    auto monitor = std::make_shared<Tessel::WorkerThread>(options);
    // Each task holds the state: the thread keeps it alive while it works, whatever happens to the helper.
    const std::shared_ptr<State> state = m_state;
    const HANDLE stop = monitor->StopEvent();
    // Posted before the thread starts, so BeginMonitoring is the first task it finds.
    if (!monitor->Post([state, stop] { state->BeginMonitoring(stop); }) || !monitor->Start())
    {
        OV_LOG_FAIL(L"Failed to start the session monitor thread");
        return;
    }
    m_state->monitor = std::move(monitor);
    PinModule();
}

// Returns true when no monitor is held or it stopped within the timeout. Moving the pointer out
// under the lock means a second caller arriving meanwhile finds nothing to stop.
bool RtMUIHelper::StopNotification()
{
    std::shared_ptr<Tessel::WorkerThread> monitor;
    {
        std::lock_guard<std::mutex> guard(m_state->monitorLock);
        if (!m_state->monitor)
        {
            return true;
        }
        monitor = std::move(m_state->monitor);
    }
    const std::shared_ptr<State> state = m_state;
    // Queued ahead of the stop request, so the window can be taken down on its own thread.
    monitor->Post([state] { state->EndMonitoring(); });
    // Waited for without any lock: the thread may need the state lock to finish an update in progress.
    if (monitor->Stop(kStopTimeoutMs))
    {
        OV_LOG_TRACE(L"Session monitor thread stopped.");
        return true;
    }
    OV_LOG_FAIL(L"Failed to stop the session monitor thread.");
    std::lock_guard<std::mutex> guard(m_state->monitorLock);
    // Put back so that a later call can retry the stop, unless a new monitor has been started in
    // the meantime.
    if (!m_state->monitor)
    {
        m_state->monitor = std::move(monitor);
    }
    return false;
}

// Language 0 stands for the mapped locale. The mask keeps the language id and drops the sort bits:
// 0x00010407 becomes 0x0407.
LANGID RtMUIHelper::ResolveLanguage(DWORD language)
{
    return static_cast<LANGID>((language != 0 ? language : GetMappedLocale()) & 0xFFFF);
}

HRSRC RtMUIHelper::FindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language)
{
    return RtMuiResources::FindResourceEx(module, name, type, ResolveLanguage(language));
}

int RtMUIHelper::LoadStringEx(HMODULE module, UINT id, LPWSTR buffer, int size, DWORD language)
{
    // Tested before ResolveLanguage, which may trigger a locale update with registry and token
    // work.
    if (!buffer)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return RtMuiResources::LoadStringEx(module, id, buffer, size, ResolveLanguage(language));
}

HANDLE RtMUIHelper::LoadImageEx(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                                DWORD language)
{
    // Images from files and the system's own images have no language variants here, so Windows
    // handles them and no locale is resolved.
    if (!module || (flags & LR_LOADFROMFILE))
    {
        return ::LoadImageW(module, name, type, width, height, flags);
    }
    return RtMuiResources::LoadImageEx(module, name, type, width, height, flags, ResolveLanguage(language));
}

std::vector<std::wstring> RtMUIHelper::GetAlternateFileLocations(const wchar_t* path)
{
    return RtMuiResources::GetAlternateFileLocations(path, GetMappedLocale());
}

HMODULE RtMUIHelper::LoadLibraryImpl(const wchar_t* path, HANDLE file, DWORD flags)
{
    return RtMuiResources::LoadLibraryImpl(path, file, flags, GetMappedLocale());
}
