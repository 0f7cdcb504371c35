// Creating or replacing the logon task through the Task Scheduler 2.0, one logged step at a time.
#include "platcmd/WinLogonTask.h"

#include "Logging/LogFacade.h"
#include "core/ComHolders.h"
#include "core/FormatString.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <wrl/client.h>

#include <string>

using Microsoft::WRL::ComPtr;

namespace
{

// Ends the helper with the failing call's result, naming the call as the log texts name it.
#define WINLOGON_STEP(call, name)                                                                            \
    do                                                                                                       \
    {                                                                                                        \
        const HRESULT stepResult = (call);                                                                   \
        if (FAILED(stepResult))                                                                              \
        {                                                                                                    \
            OV_LOG_FAIL(L"CreateWinLogonTaskHelper failed to call " name L", hr = 0x%x",                     \
                        static_cast<unsigned>(stepResult));                                                  \
            return stepResult;                                                                               \
        }                                                                                                    \
    } while (false)

// Builds the whole definition in memory and hands it to the scheduler only in the last call. Each
// step returns at its first failure, and the holders release whatever was obtained up to then. The
// caller must have checked the three required strings and the delay's range, as nothing here tests
// them again.
HRESULT CreateTask(const wchar_t* taskName, const wchar_t* programPath, const wchar_t* arguments,
                   DWORD delaySeconds, BOOL perUser, const wchar_t* description, TaskSchedulerAPI& scheduler)
{
    // COM security is set once per process and has to be in place before the first interface is
    // used, hence ahead of CreateService.
    HRESULT security = scheduler.InitializeSecurity();
    if (security == RPC_E_TOO_LATE)
    {
        security = S_OK; // set before us, by this program or by COM
    }
    // The stored result goes through the macro so that any failure other than RPC_E_TOO_LATE is
    // logged and ends the helper.
    WINLOGON_STEP(security, L"CoInitializeSecurity");

    ComPtr<ITaskService> service;
    WINLOGON_STEP(scheduler.CreateService(service.GetAddressOf()), L"CoCreateInstance");
    // Server, user, domain and password, all left empty: the local machine, under the caller's own
    // token.
    Tessel::unique_variant none[4];
    WINLOGON_STEP(service->Connect(*none[0].get(), *none[1].get(), *none[2].get(), *none[3].get()),
                  L"pService->Connect");
    ComPtr<ITaskFolder> folder;
    const Tessel::unique_bstr root(L"\\");
    WINLOGON_STEP(service->GetFolder(root.get(), folder.GetAddressOf()), L"pService->GetFolder");

    // A task of that name stays until the new definition replaces it (create-or-update at the end): a step
    // that fails on the way leaves the logon start there was, never none.
    const Tessel::unique_bstr name(taskName);
    ComPtr<ITaskDefinition> task;
    WINLOGON_STEP(service->NewTask(0, task.GetAddressOf()), L"pService->NewTask");

    ComPtr<IRegistrationInfo> registration;
    WINLOGON_STEP(task->get_RegistrationInfo(registration.GetAddressOf()), L"pTask->get_RegistrationInfo");
    // The description is optional: null or empty leaves it unset.
    if (description != nullptr && *description != L'\0')
    {
        // The temporary BSTR lives until the end of the full statement, so it outlasts the call.
        // The same holds for the other temporaries passed this way below.
        const HRESULT described = registration->put_Description(Tessel::unique_bstr(description).get());
        if (FAILED(described))
        {
            OV_LOG_FAIL(L"RegistrationInfo call to put_Description failed, hr = 0x%x",
                        static_cast<unsigned>(described));
            return described;
        }
    }
    WINLOGON_STEP(registration->put_Author(Tessel::unique_bstr(L"Orvane").get()), L"pRegInfo->put_Author");

    // Used twice, for the principal here and again in RegisterTaskDefinition, so that the
    // definition and its registration agree. With TASK_LOGON_GROUP the task runs as the members of
    // a group who are logged on, not as one named account.
    const TASK_LOGON_TYPE logonType = perUser ? TASK_LOGON_INTERACTIVE_TOKEN : TASK_LOGON_GROUP;
    ComPtr<IPrincipal> principal;
    WINLOGON_STEP(task->get_Principal(principal.GetAddressOf()), L"pTask->get_Principal");
    WINLOGON_STEP(principal->put_LogonType(logonType), L"pPrincipal->put_LogonType");

    ComPtr<ITaskSettings> settings;
    WINLOGON_STEP(task->get_Settings(settings.GetAddressOf()), L"pTask->get_Settings");
    WINLOGON_STEP(settings->put_StartWhenAvailable(VARIANT_TRUE), L"pSettings->put_StartWhenAvailable");
    WINLOGON_STEP(settings->put_WakeToRun(VARIANT_FALSE), L"pSettings->put_WakeToRun");
    WINLOGON_STEP(settings->put_RunOnlyIfIdle(VARIANT_FALSE), L"pSettings->put_RunOnlyIfIdle");
    WINLOGON_STEP(settings->put_AllowHardTerminate(VARIANT_FALSE), L"pSettings->put_AllowHardTerminate");
    // An instance still running for one user must not keep the next logon from starting its own.
    WINLOGON_STEP(settings->put_MultipleInstances(TASK_INSTANCES_PARALLEL),
                  L"pSettings->put_MultipleInstances");
    // The scheduler's default for this setting and the next is true, which would keep the program
    // from starting, or stop it, on a laptop running on battery.
    WINLOGON_STEP(settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE),
                  L"pSettings->put_DisallowStartIfOnBatteries");
    WINLOGON_STEP(settings->put_StopIfGoingOnBatteries(VARIANT_FALSE),
                  L"pSettings->put_StopIfGoingOnBatteries");
    WINLOGON_STEP(settings->put_AllowDemandStart(VARIANT_TRUE), L"pSettings->put_AllowDemandStart");
    // PT0S means no limit. Without it the scheduler's default of three days would apply to a
    // program meant to stay up for the whole session.
    WINLOGON_STEP(settings->put_ExecutionTimeLimit(Tessel::unique_bstr(L"PT0S").get()),
                  L"pSettings->put_ExecutionTimeLimit");
    // The scheduler's default of 7 gives a below-normal process priority; 6 is the lowest level
    // that still runs at normal.
    WINLOGON_STEP(settings->put_Priority(6), L"pSettings->put_Priority");
    ComPtr<IIdleSettings> idle;
    WINLOGON_STEP(settings->get_IdleSettings(idle.GetAddressOf()), L"pSettings->get_IdleSettings");
    WINLOGON_STEP(idle->put_StopOnIdleEnd(VARIANT_FALSE), L"pIdleSettings->put_StopOnIdleEnd");
    WINLOGON_STEP(idle->put_RestartOnIdle(VARIANT_FALSE), L"pIdleSettings->put_RestartOnIdle");

    ComPtr<IActionCollection> actions;
    WINLOGON_STEP(task->get_Actions(actions.GetAddressOf()), L"pTask->get_Actions");
    ComPtr<IAction> action;
    WINLOGON_STEP(actions->Create(TASK_ACTION_EXEC, action.GetAddressOf()), L"pActionCollection->Create");
    ComPtr<IExecAction> exec;
    // The collection hands back the general IAction; the path and arguments exist only on
    // IExecAction.
    WINLOGON_STEP(action.As(&exec), L"pAction->QueryInterface");
    WINLOGON_STEP(exec->put_Path(Tessel::unique_bstr(programPath).get()), L"pExecAction->put_Path");
    WINLOGON_STEP(exec->put_Arguments(Tessel::unique_bstr(arguments).get()), L"pExecAction->put_Arguments");

    ComPtr<ITriggerCollection> triggers;
    WINLOGON_STEP(task->get_Triggers(triggers.GetAddressOf()), L"pTask->get_Triggers");
    ComPtr<ITrigger> trigger;
    WINLOGON_STEP(triggers->Create(TASK_TRIGGER_LOGON, trigger.GetAddressOf()),
                  L"pTriggerCollection->Create");
    ComPtr<ILogonTrigger> logon;
    WINLOGON_STEP(trigger.As(&logon), L"pTrigger->QueryInterface");
    // The scheduler takes the delay as an ISO 8601 duration, so the seconds are split into hours,
    // minutes and seconds. For 3725: 3725 / 3600 = 1, 3725 % 3600 / 60 = 125 / 60 = 2 and 3725 %
    // 60 = 5, giving PT1H2M5S.
    const std::wstring delay =
        Tessel::FormatWide(L"PT%dH%dM%dS", static_cast<int>(delaySeconds / 3600),
                           static_cast<int>(delaySeconds % 3600 / 60), static_cast<int>(delaySeconds % 60));
    WINLOGON_STEP(logon->put_Delay(Tessel::unique_bstr(delay).get()), L"pLogonTrigger->put_Delay");
    // A logon trigger without a user id fires for every user's logon, which is what the group form
    // wants; the per-user form has to narrow it.
    if (perUser)
    {
        wchar_t user[512] = {};
        ULONG length = 512;
        if (!::GetUserNameExW(NameSamCompatible, user, &length) || user[0] == L'\0')
        {
            return E_FAIL;
        }
        // A copy of the text (the array itself is no BSTR to take over).
        const Tessel::unique_bstr userId(static_cast<const wchar_t*>(user));
        WINLOGON_STEP(logon->put_UserId(userId.get()), L"pLogonTrigger->put_UserId");
    }

    // The group form runs for everyone who logs on; the per-user form for the current user, and its task
    // may be changed only by the system and administrators.
    Tessel::unique_variant userId;
    // Stays empty in both forms: neither logon type needs a stored password.
    Tessel::unique_variant password;
    Tessel::unique_variant sddl;
    if (perUser)
    {
        // Only the per-user form sets a security descriptor; its user id stays empty. The group
        // form does the reverse. VT_BSTR marks the string as the variant's own, to be freed when
        // it is cleared.
        sddl->vt = VT_BSTR;
        sddl->bstrVal = ::SysAllocString(kPerUserTaskSddl);
    }
    else
    {
        userId->vt = VT_BSTR;
        // The SID of Everyone, given as a SID because the group's name differs with the language
        // of Windows.
        userId->bstrVal = ::SysAllocString(L"S-1-1-0");
    }
    // A null BSTR counts as an empty string, so without this test a failed allocation would reach
    // the registration as an empty descriptor or user.
    if ((perUser && sddl->bstrVal == nullptr) || (!perUser && userId->bstrVal == nullptr))
    {
        return E_OUTOFMEMORY;
    }
    ComPtr<IRegisteredTask> registered;
    WINLOGON_STEP(folder->RegisterTaskDefinition(name.get(), task.Get(), TASK_CREATE_OR_UPDATE, *userId.get(),
                                                 *password.get(), logonType, *sddl.get(),
                                                 registered.GetAddressOf()),
                  L"pOrvaneFolder->RegisterTaskDefinition");
    return S_OK;
}

#undef WINLOGON_STEP

} // namespace

// The apartment guard comes first and outlives CreateTask, whose interface pointers are all
// released on its return, before COM is left. `description` and `scheduler` may be null; the other
// three pointers may not.
HRESULT CreateWinLogonTaskHelper(const wchar_t* taskName, const wchar_t* programPath,
                                 const wchar_t* arguments, DWORD delaySeconds, BOOL perUser,
                                 const wchar_t* description, TaskSchedulerAPI* scheduler)
{
    // In a thread that is already in a single-threaded apartment this fails, and the calls run there.
    const CComInitGuard guard;
    // The limit itself is still accepted. This test precedes the pointer checks, so a call wrong
    // in both ways gets E_INVALIDARG.
    if (delaySeconds > kMaxWinLogonTaskDelay)
    {
        return E_INVALIDARG;
    }
    if (taskName == nullptr || programPath == nullptr || arguments == nullptr)
    {
        return E_POINTER;
    }
    try
    {
        return CreateTask(taskName, programPath, arguments, delaySeconds, perUser, description,
                          scheduler != nullptr ? *scheduler : TaskSchedulerAPI::Default());
    }
    catch (const std::bad_alloc&)
    {
        // The strings built on the way can throw; callers get an HRESULT instead of an exception.
        OV_LOG_FAIL(L"CreateWinLogonTaskHelper ran out of memory");
        return E_OUTOFMEMORY;
    }
}
