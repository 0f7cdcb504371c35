/* The interface of Beaconry.dll for the suite's components, usable from C and C++: the eight exports,
   the alert and notification records, the callback types and the result codes. */
#ifndef OV_ALERT_H
#define OV_ALERT_H

#include <windows.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* The records have the layouts of the display server's type library; code that includes its generated
   header (first) gets them from there. */
#if !defined(__ovalertlib_h__) && !defined(OV_ALERT_RECORDS_DEFINED)
#define OV_ALERT_RECORDS_DEFINED

    typedef struct tagOVVIREL_ALERT_ACTION
    {
        DWORD dwID;
        WCHAR* pwszDisplay;
    } OVVIREL_ALERT_ACTION;

    typedef struct tagOVVIREL_ALERT_OPTION
    {
        DWORD dwID;
        WCHAR* pwszDisplay;
        LONG bSelected;
    } OVVIREL_ALERT_OPTION;

    typedef struct tagOVVIREL_ALERT_INFO
    {
        WCHAR* pwszTypeID;
        WCHAR* pwszTypeDescription;
        WCHAR* pwszLangID;
        DWORD dwPriority; /* 1 (most urgent, never times out) to 3 */
        DWORD dwStatus;
        WORD wWidth;
        WCHAR* pwszTitle;
        WCHAR* pwszAppID;
        WCHAR* pwszDetailsContent;
        WCHAR* pwszDefaultContent;
        WCHAR* pwszRecommendedText;
        DWORD dwActionCount;
        DWORD dwDefaultActionID;
        struct tagOVVIREL_ALERT_ACTION* pActions;
        DWORD dwOptionCount;
        struct tagOVVIREL_ALERT_OPTION* pOptions;
        WCHAR* pwszDetailLinkText;
        DWORD dwDetailLinkType;
        WCHAR* pwszDetailLinkContext;
    } OVVIREL_ALERT_INFO;

    typedef struct tagOVVIREL_ALERT_RESULT
    {
        DWORD dwReason; /* 0 action chosen, 1 timed out, 2 aborted */
        DWORD dwSelectedActionID;
        DWORD dwOptionCount;
        struct tagOVVIREL_ALERT_OPTION* pOptions;
    } OVVIREL_ALERT_RESULT;

    typedef enum tagOVVIREL_CALLBACK_TYPE
    {
        VIREL_ALERT_CLOSED = 0,
        VIREL_LINK_CLICKED = 1
    } OVVIREL_CALLBACK_TYPE;

    typedef struct tagVISTULE_NOTIFICATION_INFO
    {
        WCHAR* pwszTypeID;
        WCHAR* pwszNotificationNotes;
        DWORD dwActionCount;
        DWORD dwDefaultActionID;
        struct tagOVVIREL_ALERT_ACTION* pActions;
    } VISTULE_NOTIFICATION_INFO;

#endif

    /* The outcome of an alert: instance id (0 for alerts answered during the show call), callback type
       (VIREL_ALERT_CLOSED or VIREL_LINK_CLICKED), for type 0 a pointer to an OVVIREL_ALERT_RESULT valid
       during the call and for type 1 the link id, and the caller's user data. */
    typedef void(CALLBACK* PFN_ZEVA_ALERT_CALLBACK)(DWORD instanceId, DWORD callbackType, ULONG_PTR info,
                                                    void* userData);

    /* The end of a toast: one of the OV_TOAST_* codes. */
    typedef void(CALLBACK* PFN_TOAST_CALLBACK)(DWORD code);

#define OV_TOAST_ACTIVATED 0u
#define OV_TOAST_DISMISSED 1u
#define OV_TOAST_USER_CANCELED 2u
#define OV_TOAST_NO_APP_VISIBLE 3u
#define OV_TOAST_FAILED 4u

/* Result codes of the exports beside Windows error codes and E_FAIL. */
#ifndef OVERROR_ALERT_DISABLED
#define OVERROR_ALERT_DISABLED 75537u /* hidden, not visible or suppressed */
#endif
#define OVERROR_ALERT_GAMING_MODE_ANSWERED 75538u /* answered with the gaming-mode action */
#define OVERROR_ALERT_VELOCITY_MODE 75539u        /* the UI host waits out its delayed start */

    /* Ordinal 1. */
    DWORD WINAPI OvInitZEVAAlert(void);
    /* Ordinal 2. */
    DWORD WINAPI OvCloseZEVAAlert(DWORD instanceId);
    /* Ordinal 3: time-out in ms (0: the configured default; 4294967295: none); instanceId may be null. */
    DWORD WINAPI OvShowZEVAAlert(const OVVIREL_ALERT_INFO* alertInfo, PFN_ZEVA_ALERT_CALLBACK callback,
                                 void* userData, DWORD timeoutMs, DWORD* instanceId);
    /* Ordinal 4: pluginId may be null or empty for the default plug-in. */
    DWORD WINAPI OvShowZEVAAlert2(const WCHAR* pluginId, const OVVIREL_ALERT_INFO* alertInfo,
                                  PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs,
                                  DWORD* instanceId);
    /* Ordinal 5. */
    DWORD WINAPI OvShowVistuleNotification(const VISTULE_NOTIFICATION_INFO* notificationInfo,
                                           const WCHAR* verifyDll, DWORD* notificationId);
    /* Ordinal 6. */
    DWORD WINAPI OvCloseVistuleNotification(DWORD notificationId);
    /* Ordinal 7: templateType is a Windows toast template number (0-7; others give 1). */
    DWORD WINAPI OvShowMetroToast(const WCHAR* appUserModelId, const WCHAR* text1, const WCHAR* text2,
                                  PFN_TOAST_CALLBACK callback, const WCHAR* imagePath, INT templateType);
    /* Ordinal 8. */
    DWORD WINAPI OvShowZEVAAlert3(const WCHAR* pluginId, const OVVIREL_ALERT_INFO* alertInfo,
                                  PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs,
                                  const WCHAR* telemetry, DWORD* instanceId);

    /* Pointer types for callers that bind the library at run time. */
    typedef DWORD(WINAPI* PFN_OvInitZEVAAlert)(void);
    typedef DWORD(WINAPI* PFN_OvCloseZEVAAlert)(DWORD);
    typedef DWORD(WINAPI* PFN_OvShowZEVAAlert)(const OVVIREL_ALERT_INFO*, PFN_ZEVA_ALERT_CALLBACK, void*,
                                               DWORD, DWORD*);
    typedef DWORD(WINAPI* PFN_OvShowZEVAAlert2)(const WCHAR*, const OVVIREL_ALERT_INFO*,
                                                PFN_ZEVA_ALERT_CALLBACK, void*, DWORD, DWORD*);
    typedef DWORD(WINAPI* PFN_OvShowVistuleNotification)(const VISTULE_NOTIFICATION_INFO*, const WCHAR*,
                                                         DWORD*);
    typedef DWORD(WINAPI* PFN_OvCloseVistuleNotification)(DWORD);
    typedef DWORD(WINAPI* PFN_OvShowMetroToast)(const WCHAR*, const WCHAR*, const WCHAR*, PFN_TOAST_CALLBACK,
                                                const WCHAR*, INT);
    typedef DWORD(WINAPI* PFN_OvShowZEVAAlert3)(const WCHAR*, const OVVIREL_ALERT_INFO*,
                                                PFN_ZEVA_ALERT_CALLBACK, void*, DWORD, const WCHAR*, DWORD*);

#ifdef __cplusplus
}
#endif

#endif /* OV_ALERT_H */
