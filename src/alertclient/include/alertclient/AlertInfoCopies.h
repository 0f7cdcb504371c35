// Checks of the callers' alert and notification records, and the runtime-heap copies of their actions and
// options that the show pipeline and the notification export work on.
#pragma once

#include "alertcontract/OvAlertLib.h"

#include <windows.h>

#include <cstdlib>

namespace Platform
{
class COvPlatformLocale2;
}

namespace Beaconry
{

// The rules a caller's alert record must meet (each failure logged); the type id is not checked here.
bool ValidateAlertInfo(const tagOVVIREL_ALERT_INFO* alertInfo);
// Notes present, actions with texts; an unknown default action is only a warning.
bool ValidateNtfInfo(const tagVISTULE_NOTIFICATION_INFO* notificationInfo);

// 0, 87 (no out array) or 14 (no memory). No actions give count 0 and a null array.
DWORD ConvertZevaActionsToVirel(DWORD count, const tagOVVIREL_ALERT_ACTION* actions, DWORD* countOut,
                                tagOVVIREL_ALERT_ACTION** actionsOut);
// As the actions, and an option without text whose id is at most 1000 takes resource string 17350 + id from
// `locale`; a failure to load it ends the conversion with its code (the copies made so far stay in the out
// array, counted in *countOut).
DWORD ConvertZevaOptionsToVirel(Platform::COvPlatformLocale2& locale, DWORD count,
                                const tagOVVIREL_ALERT_OPTION* options, DWORD* countOut,
                                tagOVVIREL_ALERT_OPTION** optionsOut);

void FreeVirelActions(DWORD count, tagOVVIREL_ALERT_ACTION* actions);
void FreeVirelOptions(DWORD count, tagOVVIREL_ALERT_OPTION* options);

// Owners of such copies, so that every exit frees them.
struct VirelActions
{
    DWORD count = 0;
    tagOVVIREL_ALERT_ACTION* items = nullptr;
    VirelActions() = default;
    VirelActions(const VirelActions&) = delete;
    VirelActions& operator=(const VirelActions&) = delete;
    ~VirelActions() { FreeVirelActions(count, items); }
};

struct VirelOptions
{
    DWORD count = 0;
    tagOVVIREL_ALERT_OPTION* items = nullptr;
    VirelOptions() = default;
    VirelOptions(const VirelOptions&) = delete;
    VirelOptions& operator=(const VirelOptions&) = delete;
    ~VirelOptions() { FreeVirelOptions(count, items); }
};

} // namespace Beaconry
