// One instance per session: the single-instance mutex, the hand-over of a second start to the running
// instance, its serving there, and the start-up trigger event.
#include "uihost/Framework.h"
#include "uihost/FrameworkSeams.h"

#include "Logging/LogFacade.h"
#include "WardhallCommon/VellumHelper.h"

namespace OvSef
{

namespace
{
// Uses the mere existence of a named mutex to decide whether this process may run; nobody ever
// waits on it. A start that hands over stores its result first and then posts kMsgSecondInstance
// to the running instance's window. In that process SecondInstanceInitialize lets the modules
// react and, in simple mode, may also launch the newer UI. The mutex handle and the switches live
// in the shared FrameworkState, so the switches must be filled in before these functions run.
constexpr DWORD kSecondStartReadBytes = 4160;
}

// Returns 1 when this process created the mutex and 0 when it may not run. On 1 the handle stays
// in the state, because the name disappears with its last handle and a later start would then see
// no instance.
int CheckIfOkToRun()
{
    FrameworkState& state = State();
    if (state.switches.shRequest)
    {
        KillUIInstance();
    }
    state.instanceMutex.reset(::CreateMutexW(nullptr, FALSE, kInstanceMutexName));
    if (!state.instanceMutex)
    {
        OV_LOG_FAIL(L"Cannot create mutex. LastError - %u", ::GetLastError());
        return 0;
    }
    // CreateMutexW also succeeds for a name that exists, so only the last error tells the two
    // cases apart.
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
    {
        return 1;
    }
    OV_LOG_FAIL(L"Application is already running - exiting");
    // Our own handle must go before the pause: it would keep the name alive, and the second try
    // would find the mutex even if the other instance had ended meanwhile.
    state.instanceMutex.reset();
    ::Sleep(500);
    state.instanceMutex.reset(::CreateMutexW(nullptr, FALSE, kInstanceMutexName));
    if (!state.instanceMutex)
    {
        OV_LOG_FAIL(L"Second Try: Cannot create mutex. LastError - %u", ::GetLastError());
        return 0;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
    {
        return 1;
    }
    OV_LOG_FAIL(L"Second Try: Application is already running - exiting");
    state.instanceMutex.reset();
    return 0;
}

void HandOverToRunningInstance()
{
    FrameworkState& state = State();
    HWND mainUi = ::FindWindowW(kMainUiWindowClass, nullptr);
    if (mainUi != nullptr)
    {
        if (!::SetForegroundWindow(mainUi))
        {
            OV_LOG_FAIL(L"SetForegroundWindow() failed");
        }
    }
    else
    {
        OV_LOG_FAIL(L"Can't find the main UI window:%d", ::GetLastError());
    }
    HWND running = ::FindWindowW(state.switches.windowClass, nullptr);
    const SecondStart start = ComputeSecondStart(::GetCommandLineW(), state.switches.ovhg, IsRestartPending);
    // Stored before the message is posted, since the receiver reads the hand-over as soon as it
    // handles the message.
    StoreSecondStart(start);
    if (running != nullptr)
    {
        ::PostMessageW(running, kMsgSecondInstance, start.defer ? 1 : 0, 0);
        if (mainUi == nullptr && !::SetForegroundWindow(running))
        {
            OV_LOG_FAIL(L"SimpleMode SetForegroundWindow() failed");
        }
    }
}

namespace
{

// The hand-over as the running instance found it, before any module's reader takes it away; empty when
// there is none.
std::wstring ReadSecondStartCopy()
{
    wchar_t text[kSecondStartReadBytes / sizeof(wchar_t)] = {};
    // One character less than the buffer holds, 4158 of 4160 bytes, so the zero-filled last
    // character stays a terminator. A longer value makes the read fail and counts as no hand-over.
    DWORD bytes = sizeof(text) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, kSecondInstanceKey, kSecondInstanceValue, RRF_RT_REG_SZ, nullptr,
                       text, &bytes) != ERROR_SUCCESS)
    {
        return std::wstring();
    }
    return text;
}

} // namespace

int SecondInstanceInitialize(HINSTANCE instance)
{
    // Read once, not deleted, before the modules: their reader (getSecondCmdLine) deletes the value, and
    // the newer UI must still be opened for a start that any module has read.
    const bool simpleMode = State().switches.simpleMode;
    const std::wstring handedOver = simpleMode ? ReadSecondStartCopy() : std::wstring();
    for (const ModuleRecord& record : Registry().RunList())
    {
        if (record.module != nullptr)
        {
            record.module->moduleSecondInstance(instance, Api());
        }
    }
    if (OVSEFModuleEntryPoints* main = Registry().MainModule())
    {
        main->moduleSecondInstance(instance, Api());
    }
    // Outside simple mode no copy was taken, so the work ends with the modules.
    if (!simpleMode || handedOver.empty())
    {
        return 0;
    }
    // Lowered so that the searches below ignore case; they match anywhere in the text, not whole
    // arguments.
    std::wstring lower(handedOver);
    for (wchar_t& c : lower)
    {
        c = static_cast<wchar_t>(::towlower(c));
    }
    const bool desktop = lower.find(L"desktopicon") != std::wstring::npos;
    if (!desktop && lower.find(L"firewall_settings") == std::wstring::npos &&
        lower.find(L"home") == std::wstring::npos)
    {
        return 0;
    }
    if (!WardhallCommon::VellumHelper::IsEnabled())
    {
        return 0;
    }
    if (desktop)
    {
        Tessel::unique_hkey key;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"SOFTWARE\\Orvane\\Vellum", 0, nullptr, 0, KEY_WRITE,
                              nullptr, key.put(), nullptr) == ERROR_SUCCESS)
        {
            // An array rather than a pointer, so that sizeof counts the bytes with the terminator,
            // as REG_SZ data needs: 8 characters, 16 bytes.
            static const wchar_t kDesktop[] = L"Desktop";
            ::RegSetValueExW(key.get(), L"launcher_id", 0, REG_SZ, reinterpret_cast<const BYTE*>(kDesktop),
                             sizeof(kDesktop));
        }
    }
    static const wchar_t kArguments[] = L"/update_installing /source=desktopicon";
    OV_LOG_TRACE(L"Calling VellumHelper::Launch(%s)", kArguments);
    const DWORD launched = WardhallCommon::VellumHelper::Launch(kArguments);
    if (launched != 0)
    {
        OV_LOG_FAIL(L"VellumHelper::Launch(): returned error code=0x%x", launched);
    }
    return 0;
}

// Returns 1 if the event exists and was opened. On failure it returns 0 and passes the error code
// to a caller that gave a pointer; on success *error is left untouched.
int TriggerCmdHandler(DWORD* error)
{
    Tessel::unique_handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kStartupTriggerEvent));
    if (event)
    {
        ::SetEvent(event.get());
        return 1;
    }
    // Taken before logging, which could change the last error.
    const DWORD last = ::GetLastError();
    if (error != nullptr)
    {
        *error = last;
    }
    OV_LOG_FAIL(L"TriggerCmdHandler - Failed to open event to launch cmd handler.Error = %ld\n", last);
    return 0;
}

} // namespace OvSef
