/* The callers' header compiled as C: its prototypes agree with its pointer types, and the record layouts
   it declares are published for the C++ test to compare with the display server's type library. */
#include "alertclient/OvAlert.h"

#include <stddef.h>

/* Checks at compile time that each exported function's prototype and its PFN_ pointer type
   describe the same signature, then publishes sizes and field offsets as the C compiler sees them.
   A mismatch stops the build with the function's name as the message, so a prototype and its
   pointer type must be changed together. */
#define SAME_TYPE(fn, pfn) _Static_assert(__builtin_types_compatible_p(__typeof__(&fn), pfn), #fn)
SAME_TYPE(OvInitZEVAAlert, PFN_OvInitZEVAAlert);
SAME_TYPE(OvCloseZEVAAlert, PFN_OvCloseZEVAAlert);
SAME_TYPE(OvShowZEVAAlert, PFN_OvShowZEVAAlert);
SAME_TYPE(OvShowZEVAAlert2, PFN_OvShowZEVAAlert2);
SAME_TYPE(OvShowVistuleNotification, PFN_OvShowVistuleNotification);
SAME_TYPE(OvCloseVistuleNotification, PFN_OvCloseVistuleNotification);
SAME_TYPE(OvShowMetroToast, PFN_OvShowMetroToast);
SAME_TYPE(OvShowZEVAAlert3, PFN_OvShowZEVAAlert3);

/* The values carry no labels, so whoever compares them depends on this exact order; adding or
   moving an entry means changing the other side too. In C a const at file scope has external
   linkage, which lets another source file link to it. */
const size_t g_cHeaderLayout[] = {
    sizeof(OVVIREL_ALERT_ACTION),
    offsetof(OVVIREL_ALERT_ACTION, pwszDisplay),
    sizeof(OVVIREL_ALERT_OPTION),
    offsetof(OVVIREL_ALERT_OPTION, pwszDisplay),
    offsetof(OVVIREL_ALERT_OPTION, bSelected),
    sizeof(OVVIREL_ALERT_INFO),
    offsetof(OVVIREL_ALERT_INFO, pwszLangID),
    offsetof(OVVIREL_ALERT_INFO, dwPriority),
    offsetof(OVVIREL_ALERT_INFO, wWidth),
    offsetof(OVVIREL_ALERT_INFO, pwszTitle),
    offsetof(OVVIREL_ALERT_INFO, dwActionCount),
    offsetof(OVVIREL_ALERT_INFO, pActions),
    offsetof(OVVIREL_ALERT_INFO, dwOptionCount),
    offsetof(OVVIREL_ALERT_INFO, pOptions),
    offsetof(OVVIREL_ALERT_INFO, pwszDetailLinkText),
    offsetof(OVVIREL_ALERT_INFO, dwDetailLinkType),
    offsetof(OVVIREL_ALERT_INFO, pwszDetailLinkContext),
    sizeof(OVVIREL_ALERT_RESULT),
    offsetof(OVVIREL_ALERT_RESULT, dwSelectedActionID),
    offsetof(OVVIREL_ALERT_RESULT, pOptions),
    sizeof(VISTULE_NOTIFICATION_INFO),
    offsetof(VISTULE_NOTIFICATION_INFO, dwActionCount),
    offsetof(VISTULE_NOTIFICATION_INFO, pActions),
    sizeof(OVVIREL_CALLBACK_TYPE),
};
/* An extern declaration of the array need not give its length, so the count is published next to
   it. */
const size_t g_cHeaderLayoutCount = sizeof(g_cHeaderLayout) / sizeof(g_cHeaderLayout[0]);
