/* An unsigned module that calls Beaconry's exports: every call's return address lies in this file, so the
   exports' caller check sees an untrusted caller. The empty asm after each call keeps the call a call. */
#include "alertclient/OvAlert.h"

/* The asm emits no instruction, but the compiler must place it after the export has returned.
   Without it, `return f(id)` could become a jump, and the export would then see the return address
   of whoever called the wrapper, in another module. */
#define KEEP_CALL() __asm__ volatile("" ::: "memory")

__declspec(dllexport) DWORD CallInit(PFN_OvInitZEVAAlert f)
{
    DWORD r = f();
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallClose(PFN_OvCloseZEVAAlert f, DWORD id)
{
    DWORD r = f(id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallShow(PFN_OvShowZEVAAlert f, const OVVIREL_ALERT_INFO* info,
                                     PFN_ZEVA_ALERT_CALLBACK callback, void* user, DWORD timeout, DWORD* id)
{
    /* The pointers go through untouched, so the caller keeps ownership of them, and whatever the
       export writes through `id` lands directly in the caller's variable. */
    DWORD r = f(info, callback, user, timeout, id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallShow2(PFN_OvShowZEVAAlert2 f, const WCHAR* plugin, const OVVIREL_ALERT_INFO* info,
                                      PFN_ZEVA_ALERT_CALLBACK callback, void* user, DWORD timeout, DWORD* id)
{
    DWORD r = f(plugin, info, callback, user, timeout, id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallShow3(PFN_OvShowZEVAAlert3 f, const WCHAR* plugin, const OVVIREL_ALERT_INFO* info,
                                      PFN_ZEVA_ALERT_CALLBACK callback, void* user, DWORD timeout,
                                      const WCHAR* telemetry, DWORD* id)
{
    DWORD r = f(plugin, info, callback, user, timeout, telemetry, id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallShowNotification(PFN_OvShowVistuleNotification f,
                                                 const VISTULE_NOTIFICATION_INFO* info, DWORD* id)
{
    /* The second argument is fixed, so a test varies only the notification and where its id goes. */
    DWORD r = f(info, L"verify.dll", id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallCloseNotification(PFN_OvCloseVistuleNotification f, DWORD id)
{
    DWORD r = f(id);
    KEEP_CALL();
    return r;
}

__declspec(dllexport) DWORD CallToast(PFN_OvShowMetroToast f, PFN_TOAST_CALLBACK callback)
{
    /* Only the callback is the test's choice. The strings, the NULL and the 1 are the same in each
       call, so results differ only by callback and caller. */
    DWORD r = f(L"Orvane.Suite.Toasts", L"A", L"B", callback, NULL, 1);
    KEEP_CALL();
    return r;
}
