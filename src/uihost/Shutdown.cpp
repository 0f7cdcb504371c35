// Shutdown requests through the trigger key: a forced exit, or, while the machine is idle, the replacement
// of this instance by a fresh one, which ends the old instance if it does not go by itself.
#include "uihost/Framework.h"
#include "uihost/SessionSeams.h"
#include "uihost/SessionServices.h"
#include "uihost/helpers/OvTLXPartnerCustomization.h"
#include "uihost/helpers/ProtectedRegWriter.h"
#include "uihost/helpers/RegistryDword.h"

#include "Logging/LogFacade.h"
#include "core/ComScope.h"
#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"

#include <string>

namespace OvSef
{

namespace
{

constexpr const wchar_t* kUiPidValue = L"uipid";

void Decline(COvUtil& ovUtil)
{
    SetRegistryDWORDValue(&ovUtil, kShutdownSequenceKey, L"uishDecline", 1);
    OV_LOG_TRACE(L"ShouldExit return FALSE");
}

std::wstring OwnExecutable()
{
    wchar_t path[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(nullptr, path, ARRAYSIZE(path));
    return chars == 0 || chars >= ARRAYSIZE(path) ? std::wstring() : std::wstring(path);
}

DWORD ReadWaitSeconds()
{
    DWORD seconds = 300;
    OvTLXPartnerCustomization overlay;
    if (SUCCEEDED(overlay.Initialize(kUiSettingsBase)) &&
        SUCCEEDED(overlay.OpenKey(L"ui", KEY_READ | KEY_WOW64_64KEY)))
    {
        DWORD value = 0;
        DWORD type = 0;
        DWORD bytes = sizeof(value);
        if (SUCCEEDED(overlay.ReadValue(L"uishTaskWaitTime", &type, &value, &bytes, 0)) &&
            type == REG_DWORD && bytes == sizeof(value))
        {
            seconds = value;
        }
    }
    if (seconds > kMaxTaskWaitSeconds)
    {
        OV_LOG_FAIL(L"uishTaskWaitTime %lu is above %lu seconds: waiting %lu",
                    static_cast<unsigned long>(seconds), static_cast<unsigned long>(kMaxTaskWaitSeconds),
                    static_cast<unsigned long>(kMaxTaskWaitSeconds));
        seconds = kMaxTaskWaitSeconds;
    }
    return seconds;
}

// Whether `process` runs `image` in `session`: only then is it the instance this process replaces.
bool IsOurInstance(HANDLE process, const std::wstring& image, DWORD session)
{
    wchar_t path[MAX_PATH] = {};
    DWORD chars = ARRAYSIZE(path);
    if (!::QueryFullProcessImageNameW(process, 0, path, &chars) || _wcsicmp(path, image.c_str()) != 0)
    {
        return false;
    }
    DWORD processSession = 0;
    return ::ProcessIdToSessionId(::GetProcessId(process), &processSession) && processSession == session;
}

// Removes "uipid" the way it was written. An administrator deletes it. A process without the rights wrote
// it through the elevated helper, which can only set values: it sets 0, which names no instance, so no
// stale id stays for a later replacement to act on.
void DeleteUiPid(COvUtil& ovUtil, const std::wstring& key)
{
    if (WritesThroughElevatedHelper(&ovUtil))
    {
        // A replacement runs this before start-up initialises COM for its thread.
        Tessel::ComCallScope com;
        const DWORD cleared = SetRegistryDWORDValue(&ovUtil, key.c_str(), kUiPidValue, 0);
        if (cleared != 0)
        {
            OV_LOG_FAIL(L"uipid could not be cleared through the elevated helper. Error:%x",
                        static_cast<unsigned>(cleared));
        }
        return;
    }
    const LONG deleted = ProtectedReg::DeleteValue(HKEY_LOCAL_MACHINE, key.c_str(), kUiPidValue, 0);
    if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND)
    {
        OV_LOG_FAIL(L"uipid could not be deleted. Error:%ld", static_cast<long>(deleted));
    }
}

} // namespace

std::wstring UiPidKey()
{
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
    {
        return std::wstring();
    }
    return std::wstring(kShutdownSequenceKey) + L"\\" + std::to_wstring(session);
}

BOOL ShouldExitWith(COvUtil& ovUtil, const wchar_t* program)
{
    DWORD type = 0;
    {
        Tessel::unique_hkey sequence;
        const LONG opened =
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kShutdownSequenceKey, 0, KEY_QUERY_VALUE, sequence.put());
        if (opened != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"RegOpenKeyEx(HKEY_LOCAL_MACHINE, REGKEY_UI_SHUTDOWN_SEQUENCE, 0, KEY_QUERY_VALUE) "
                        L"failed. Error:%d",
                        static_cast<int>(opened));
            Decline(ovUtil);
            return FALSE;
        }
        DWORD bytes = sizeof(type);
        DWORD valueType = 0;
        const LONG read = ::RegQueryValueExW(sequence.get(), L"uishType", nullptr, &valueType,
                                             reinterpret_cast<BYTE*>(&type), &bytes);
        // Only a REG_DWORD is a type: four bytes of any other type holding 1 are no forced exit.
        if (read != ERROR_SUCCESS || valueType != REG_DWORD || bytes != sizeof(type))
        {
            const LONG error = read != ERROR_SUCCESS ? read : static_cast<LONG>(ERROR_INVALID_DATATYPE);
            OV_LOG_FAIL(L"RegQueryValueEx(hKey,REGVALUE_SETTINGS_UISHTRIGGER_TYPE) failed. Error:%d. Use "
                        L"default value 0",
                        static_cast<int>(error));
            type = 0;
        }
    }
    if (type == 1)
    {
        SetRegistryDWORDValue(&ovUtil, kShutdownSequenceKey, L"uishDecline", 0);
        OV_LOG_TRACE(L"It is a force exit, ShouldExit return TURE");
        return TRUE;
    }
    if (ovUtil.OvIsIdleMode == nullptr || !ovUtil.OvIsIdleMode())
    {
        SetRegistryDWORDValue(&ovUtil, kShutdownSequenceKey, L"uishDecline", 1);
        OV_LOG_TRACE(L"It is not in Idle mode, ShouldExit return FALSE");
        return FALSE;
    }
    const std::wstring pidKey = UiPidKey();
    if (pidKey.empty())
    {
        OV_LOG_FAIL(L"ProcessIdToSessionId failed. Error:%d", static_cast<int>(::GetLastError()));
        Decline(ovUtil);
        return FALSE;
    }
    const DWORD written =
        SetRegistryDWORDValue(&ovUtil, pidKey.c_str(), kUiPidValue, ::GetCurrentProcessId());
    if (written != 0)
    {
        OV_LOG_FAIL(L"SetRegistryDWORDValue(&ovUtil, szSubKey,REGVALUE_SETTINGS_OVUI_PID) failed. Error:%d",
                    static_cast<int>(written));
        Decline(ovUtil);
        return FALSE;
    }
    const std::wstring executable = program != nullptr ? std::wstring(program) : OwnExecutable();
    if (executable.empty())
    {
        OV_LOG_FAIL(L"GetModuleFileName failed. Error:%d", static_cast<int>(::GetLastError()));
        Decline(ovUtil);
        return FALSE;
    }
    if (ovUtil.OvCreateProcessW == nullptr ||
        ovUtil.OvCreateProcessW(executable.c_str(), L"/platui /shRequest", TRUE) != 0)
    {
        OV_LOG_FAIL(L"ovUtil.OvCreateProcess failed.");
        // No replacement will read it: the recorded id must not outlive this answer.
        DeleteUiPid(ovUtil, pidKey);
        Decline(ovUtil);
        return FALSE;
    }
    OV_LOG_TRACE(L"ShouldExit return TRUE");
    SetRegistryDWORDValue(&ovUtil, kShutdownSequenceKey, L"uishDecline", 0);
    return TRUE;
}

BOOL ShouldExit()
{
    COvUtil ovUtil;
    ovUtil.Initialize();
    return ShouldExitWith(ovUtil, nullptr);
}

void KillUIInstanceWith(COvUtil& ovUtil, const wchar_t* ownImage)
{
    OV_LOG_TRACE(L"Kill last instance");
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
    {
        OV_LOG_FAIL(L"ProcessIdToSessionId failed. Error:%d", static_cast<int>(::GetLastError()));
        return;
    }
    const std::wstring key = std::wstring(kShutdownSequenceKey) + L"\\" + std::to_wstring(session);
    DWORD pid = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(pid);
    if (ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, key.c_str(), kUiPidValue, &type, &pid, &bytes, 0) !=
            ERROR_SUCCESS ||
        bytes != sizeof(pid))
    {
        OV_LOG_FAIL(L"Failed to read from registry key:%d, value:uipid", static_cast<int>(session));
        return;
    }
    if (pid == 0)
    {
        // What a replacement without administrator rights leaves in place of a deletion.
        OV_LOG_TRACE(L"uipid of session %d names no instance", static_cast<int>(session));
        return;
    }
    OV_LOG_TRACE(L"OpenProcess session id:%d, process id:%d", static_cast<int>(session),
                 static_cast<int>(pid));
    const std::wstring image = ownImage != nullptr ? std::wstring(ownImage) : OwnExecutable();
    // Only what waiting and ending need; and only our own program in our own session is ended.
    Tessel::unique_handle process(
        ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process || image.empty() || !IsOurInstance(process.get(), image, session))
    {
        OV_LOG_TRACE(L"OpenProcess(%d) failed. Assume the process has exited.", static_cast<int>(pid));
    }
    else
    {
        const DWORD seconds = ReadWaitSeconds();
        OV_LOG_TRACE(L"dwWaitTime :%d", static_cast<int>(seconds));
        const std::shared_ptr<WaitApi> wait = CurrentSeams().wait;
        const DWORD ms = seconds * 1000; // bounded by kMaxTaskWaitSeconds
        if (wait->WaitOne(process.get(), ms) == WAIT_TIMEOUT)
        {
            OV_LOG(OV_LOG_INFORMATION, L"Wait for process exit failed. terminate the process");
            ::TerminateProcess(process.get(), 0);
            wait->WaitOne(process.get(), 1000);
        }
        else
        {
            OV_LOG_TRACE(L"The process has exited.");
        }
    }
    DeleteUiPid(ovUtil, key);
}

void KillUIInstance()
{
    COvUtil ovUtil;
    ovUtil.Initialize();
    KillUIInstanceWith(ovUtil, nullptr);
}

} // namespace OvSef
