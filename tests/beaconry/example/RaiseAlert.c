/* RaiseAlert.c: a component raises one alert through Beaconry.dll and prints its outcome. */
#include <stdio.h>
#include <windows.h>
#include "alertclient/OvAlert.h"

/* Runs on a bus thread once the alert has ended; the result is valid during the call only. */
static void CALLBACK OnOutcome(DWORD instance, DWORD type, ULONG_PTR info, void* done)
{
    const OVVIREL_ALERT_RESULT* r = (const OVVIREL_ALERT_RESULT*)info;
    /* The result is read only when the type says the alert closed. Any other type still sets the
       event, so the program ends without printing an outcome. */
    if (type == VIREL_ALERT_CLOSED)
        printf("alert %lu closed: reason %lu, action %lu\n", instance, r->dwReason, r->dwSelectedActionID);
    /* Set last: once the event is signalled, `wmain` may return and end the process, which could
       cut off a later printf. */
    SetEvent((HANDLE)done);
}

int wmain(int argc, wchar_t** argv)
{
    OVVIREL_ALERT_ACTION actions[] = {{1, L"OK"}, {2, L"Tell me more"}};
    OVVIREL_ALERT_INFO alert = {.pwszTypeID = L"MYCOMPONENT_HELLO",
                                .pwszLangID = L"1033",
                                .dwPriority = 2,
                                .wWidth = 400,
                                .pwszTitle = argc > 1 ? argv[1] : L"Hello from my component",
                                .pwszDefaultContent = L"Raised through Beaconry.dll.",
                                .pwszDetailsContent = L"Raised through Beaconry.dll by RaiseAlert.exe.",
                                .dwActionCount = 2,
                                .pActions = actions,
                                .dwDefaultActionID = 1};
    /* Created before the alert is raised because the callback runs on another thread and may
       finish first. Being manual-reset, the event stays signalled until the wait begins. */
    HANDLE done = CreateEventW(NULL, TRUE, FALSE, NULL);
    DWORD instance = 0;
    DWORD result = OvShowZEVAAlert(&alert, OnOutcome, done, 30000, &instance);
    printf("OvShowZEVAAlert returned %lu, instance %lu\n", result, instance);
    fflush(stdout);
    /* A refused alert skips the wait and gives exit code 1. Otherwise 0 needs the event within 60
       seconds, so a lost callback cannot hang the program. */
    return result != 0 || WaitForSingleObject(done, 60000) != WAIT_OBJECT_0;
}
