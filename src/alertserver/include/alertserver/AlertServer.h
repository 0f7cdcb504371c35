// What the display server's parts may ask of the server: the COM objects, the page object, the automation
// object, the toast handler and the browser binding are handed this, never the module itself.
#pragma once

#include "alertcontract/AlertRecords.h"
#include "alertcontract/OvAlertLib.h"

#include <windows.h>
#include <objidl.h>
#include <oaidl.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessel
{
class ComServerModule;
}

namespace Alarmdesk
{

struct ALERT_MGR_ITEM;
using AlertItemPtr = std::shared_ptr<ALERT_MGR_ITEM>;
class AutomationCallerCheck;

class AlertServer
{
public:
    // Clients' calls (module thread).
    virtual HRESULT ShowAlert(const wchar_t* pluginId, tagOVVIREL_ALERT_INFO* info,
                              IOvAlertCallback* callback, DWORD timeout, DWORD* alertId) = 0;
    virtual void CloseAlert(DWORD alertId) = 0;

    // Outcomes for the queue thread: a close of `alertId` with `reason` (reason 0 with the page's record,
    // which travels owned) and a link notice. False when nothing could be posted.
    virtual bool PostClose(DWORD alertId, DWORD reason, unique_callback_record record = nullptr) = 0;
    virtual bool PostLink(DWORD alertId, DWORD linkId) = 0;

    // The displayed alert: its item (null when none) and id (0xFFFFFFFF when none).
    virtual AlertItemPtr CurrentItem() const = 0;
    virtual DWORD CurrentId() const = 0;
    // The process's global interface table.
    virtual IGlobalInterfaceTable* Git() const = 0;
    // The page's resize of the popup: 0, 6 without a popup, or an error.
    virtual LONG ResizeAlertWindow(const VARIANT& width, const VARIANT& height, const VARIANT& unused) = 0;
    // The server's lock count (objects and strong connections).
    virtual Tessel::ComServerModule& Server() = 0;

    // Automation (module thread).
    virtual void SetQueueCallback(IDispatch* callback) = 0;
    virtual std::vector<AlertItemPtr> QueuedItems() const = 0;
    virtual DWORD DisplayedItem(AlertItemPtr* item) = 0;
    virtual DWORD RemoveForAutomation(DWORD alertId, bool useDefault, DWORD actionId) = 0;
    virtual AutomationCallerCheck& CallerCheck() = 0;

    // The page's resource addresses through the displayed alert's plug-in.
    virtual int ProcessCobrandedResource(const wchar_t* source, wchar_t* buffer, DWORD size) = 0;
    virtual DWORD ProcessTokenLogoExtension(const wchar_t* token, const wchar_t* source, wchar_t* buffer,
                                            DWORD size) = 0;

protected:
    ~AlertServer() = default;
};

} // namespace Alarmdesk
