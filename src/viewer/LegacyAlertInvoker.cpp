// Shows and closes alerts on the display server and routes their outcomes.
#include "viewer/LegacyAlertInvoker.h"

#include "viewer/CoOvAlertCallback.h"

#include "core/ComHolders.h"
#include "core/ComScope.h"
#include "core/InterfaceKeeper.h"
#include "core/TrustedModule.h"

#include "Logging/LogFacade.h"

#include <wrl/client.h>

#include <cerrno>
#include <cwchar>
#include <mutex>

using Microsoft::WRL::ComPtr;

namespace Platform
{

namespace
{

// Decimal id text read as std::stoul reads it: leading blanks and a sign, at least one digit, parsing
// stops at the first non-digit, values beyond 32 bits rejected.
bool ParseId(const std::wstring& text, uint32_t& id)
{
    const wchar_t* begin = text.c_str();
    wchar_t* end = nullptr;
    // wcstoul sets errno on an error but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good id look out of range.
    errno = 0;
    const unsigned long value = std::wcstoul(begin, &end, 10);
    // An unmoved end pointer means that no digit was read. " 12x" gives 12, "abc" is refused here,
    // and "4294967296" is refused through ERANGE because unsigned long has 32 bits on Windows.
    // "-1" is accepted and wraps to 4294967295.
    if (end == begin || errno == ERANGE)
    {
        return false;
    }
    id = static_cast<uint32_t>(value);
    return true;
}

// The server's structures take non-const pointers. The result borrows the string's buffer, so the
// string must stay alive and unchanged for as long as the structure is in use.
WCHAR* Text(const std::wstring& text)
{
    return const_cast<WCHAR*>(text.c_str());
}

HRESULT CreateDisplayServer(ComPtr<IOvAlarmdesk>& desk)
{
    const HRESULT hr =
        TrustedCoCreateInstance(CLSID_CoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvAlarmdesk,
                                reinterpret_cast<void**>(desk.ReleaseAndGetAddressOf()), 1);
    // A success code without an interface becomes E_NOINTERFACE, so the callers need to test only
    // the HRESULT before they use the pointer.
    return SUCCEEDED(hr) && !desk ? E_NOINTERFACE : hr;
}

// The display server takes each alert's callback object and lets it go when the alert ends; each release
// of the last one would unregister the callback interfaces on the thread that shows the alerts, in a wait
// that Wine can leave for ever (see Tessel::KeepInterfacesRegistered). They stay registered instead, once
// for the process, before the first callback object goes out.
void KeepCallbackInterfacesRegistered()
{
    static std::once_flag once;
    std::call_once(
        once,
        []
        {
            static const IID kInterfaces[] = {IID_IUnknown, IID_IOvAlertCallback, IID_IOvAlertCallback2};
            const HRESULT hr = Tessel::KeepInterfacesRegistered<CoOvAlertCallback>(kInterfaces);
            // A failure is logged and the alert is still shown. The lambda returns normally either
            // way, so call_once counts it as done and later alerts do not try again.
            if (FAILED(hr))
            {
                OV_LOG(OV_LOG_WARNING,
                       L"The callback interfaces could not be kept registered (%x); the display "
                       L"server's release of a callback may unregister them",
                       static_cast<unsigned>(hr));
            }
        });
}

} // namespace

// Turns the request into the server's structures and a routing table, shows the alert, then files
// the table and the handler under the id the server returns. The outcome comes later through
// Callback, onOutcome and route. Bad content or ids give E_FAIL and COM trouble gives
// kInvokerComFailure; in these cases the handler is not called, so the caller has to act on the
// return value.
uint32_t LegacyAlertInvoker::ShowAlert(const ZRN::AlertInfo& request, const std::wstring& key,
                                       DismissalHandler handler)
{
    ZRN::LegacyAlertContent content;
    if (!readLegacyAlertContent(request.context, content))
    {
        OV_LOG_FAIL(L"Failed to get alert context. Invalid message payload.");
        return static_cast<uint32_t>(E_FAIL);
    }
    ActionRouting routing;
    routing.dismissalMessages = content.dismissalactions;
    routing.timeoutMessages = content.timeoutactions;

    std::vector<tagOVVIREL_ALERT_ACTION> actions;
    DWORD defaultAction = 0;
    // The loop variable has to be a reference: Text stores pointers into the strings of content,
    // and pointers into a copy made for one round would dangle after that round. The same holds
    // for the options below.
    for (const ZRN::LegacyAlertAction& action : content.actions)
    {
        uint32_t id = 0;
        if (!ParseId(action.id, id))
        {
            OV_LOG_FAIL(L"Alert id is invalid.");
            return static_cast<uint32_t>(E_FAIL);
        }
        actions.push_back({id, Text(action.text)});
        // If several actions are marked as default, the last one wins; if none is, the id stays 0.
        if (action.isDefault)
        {
            defaultAction = id;
        }
        // Ids are compared as numbers: "7" and "07" both become 7, so the server gets two actions
        // but the routing keeps only the first one's message.
        routing.actionMessages.emplace(id, action.defaultmessage); // the first action of an id answers
    }
    std::vector<tagOVVIREL_ALERT_OPTION> options;
    for (const ZRN::LegacyAlertOption& option : content.options)
    {
        uint32_t id = 0;
        if (!ParseId(option.id, id))
        {
            OV_LOG_FAIL(L"Option id is invalid.");
            return static_cast<uint32_t>(E_FAIL);
        }
        options.push_back({id, Text(option.text), option.selected ? 1 : 0});
    }

    // The structure owns nothing. Its pointers lead into request, content, actions and options,
    // which therefore must not change or go away before desk->ShowAlert has returned.
    tagOVVIREL_ALERT_INFO info{};
    info.pwszTypeID = Text(request.id);
    info.pwszTypeDescription = Text(content.typedescription);
    info.pwszLangID = Text(content.langid);
    info.dwPriority = static_cast<DWORD>(request.priority);
    info.dwStatus = content.status;
    // Only the low 16 bits fit the field, so a width of 70000 would arrive as 4464.
    info.wWidth = static_cast<WORD>(content.width & 0xFFFF);
    info.pwszTitle = Text(content.title);
    info.pwszAppID = Text(content.appid);
    info.pwszDetailsContent = Text(content.detailscontent);
    info.pwszDefaultContent = Text(content.defaultcontent);
    info.pwszRecommendedText = Text(content.recommendedtext);
    info.dwActionCount = static_cast<DWORD>(actions.size());
    info.dwDefaultActionID = defaultAction;
    info.pActions = actions.empty() ? nullptr : actions.data();
    info.dwOptionCount = static_cast<DWORD>(options.size());
    info.pOptions = options.empty() ? nullptr : options.data();
    info.pwszDetailLinkText = Text(content.detaillinktext);
    info.dwDetailLinkType = content.detaillinktype;
    info.pwszDetailLinkContext = Text(content.detaillinkcontext);

    // The worker is already an apartment (S_FALSE, balanced); a multithreaded caller keeps its state.
    Tessel::ComCallScope com;
    // The scope is declared before the callback and desk pointers, so it is destroyed after them
    // and both interfaces are released before the scope ends.
    if (!com.usable())
    {
        OV_LOG_FAIL(L"Failed to initialize COM library. hr = %x", static_cast<unsigned>(com.result()));
        return kInvokerComFailure;
    }
    KeepCallbackInterfacesRegistered();
    ComPtr<CoOvAlertCallback> callback;
    try
    {
        callback = Tessel::MakeComObject<CoOvAlertCallback>();
    }
    catch (const std::exception&)
    {
        // An exception during creation, such as the bad_alloc thrown when an empty BSTR cannot be
        // allocated, ends up as a null pointer, so one test below handles both kinds of failure.
        callback.Reset();
    }
    if (!callback)
    {
        OV_LOG_FAIL(L"Failed to create CoOvAlertCallback object.");
        return kInvokerComFailure;
    }
    // The callback object keeps this invoker as a raw pointer, and the server may hold the object
    // long after this method returns. The invoker must therefore outlive the alerts it has shown.
    callback->setOutcome(&LegacyAlertInvoker::Callback, this);
    callback->setType(request.id, content.typedescription);
    {
        const Tessel::unique_bstr category(content.category);
        const Tessel::unique_bstr description(content.alertmarketdescription);
        const Tessel::unique_bstr telemetry(content.telemetry);
        // The put methods store copies, so the temporary strings can go at the end of this block.
        // A put that runs out of memory leaves the empty string from the constructor in place, and
        // the alert is shown with that.
        callback->put_Category(category.get());
        callback->put_Description(description.get());
        callback->put_Telemetry(telemetry.get());
    }
    ComPtr<IOvAlarmdesk> desk;
    HRESULT hr = CreateDisplayServer(desk);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"Failed to create IOvAlarmdesk interface. hr = %x", static_cast<unsigned>(hr));
        return kInvokerComFailure;
    }
    DWORD alertId = 0;
    // The server can report an outcome before its ShowAlert call has returned, when the alert's id
    // is not known here yet. While this flag is set, onOutcome keeps such outcomes in m_held
    // instead of refusing them.
    m_showInFlight = true;
    m_held.clear();
    hr = desk->ShowAlert(&info, callback.Get(), content.timeout, &alertId);
    m_showInFlight = false;
    std::vector<HeldOutcome> held;
    // Swapping into a local list leaves m_held empty before any handler runs. A handler called
    // from route may show another alert and fill m_held again without disturbing the loop below.
    held.swap(m_held);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"ShowAlert() failed. hr = %x", static_cast<unsigned>(hr));
        for (const HeldOutcome& outcome : held)
        {
            OV_LOG_FAIL(L"Failed to invoke callback. Cannot find callback for instance.");
            (void)outcome;
        }
        return kInvokerComFailure;
    }
    // A key leads to the alert shown last under it. If "a" was shown as alert 5 and then as 6,
    // CloseAlert closes 6, while 5 stays in m_alerts and its outcome is still routed.
    m_keys[key] = alertId;
    // The lookup creates an empty entry for a new id, so a handler already in place shows that the
    // id was in use before.
    Alert& alert = m_alerts[alertId];
    if (alert.handler)
    {
        // The server reused an id it reported before: the earlier alert's routing stays, as it was shown.
        OV_LOG(OV_LOG_WARNING, L"Alert id %lu shown again.", static_cast<unsigned long>(alertId));
    }
    else
    {
        alert.routing = std::move(routing);
    }
    alert.key = key;
    alert.handler = std::move(handler);
    // Held outcomes can be replayed only now, because route looks the alert up in the maps filled
    // above. It also erases the entry, so the reference alert must not be used from here on.
    for (const HeldOutcome& outcome : held)
    {
        if (outcome.alertId == alertId)
        {
            route(outcome.alertId, outcome.type, outcome.reason, outcome.selectedActionId);
        }
        else
        {
            OV_LOG_FAIL(L"Failed to invoke callback. Cannot find callback for instance.");
        }
    }
    return 0;
}

// Only asks the server to close the alert. The entries in the maps stay until the server reports
// the close and route removes them, so the handler still gets its call. A key that was never
// shown, or whose alert has already ended, gives kInvokerUnknownKey.
uint32_t LegacyAlertInvoker::CloseAlert(const std::wstring& key)
{
    auto found = m_keys.find(key);
    if (found == m_keys.end())
    {
        return kInvokerUnknownKey;
    }
    const DWORD alertId = found->second;
    Tessel::ComCallScope com;
    if (!com.usable())
    {
        OV_LOG_FAIL(L"..Failed to initialize COM library. hr = %x", static_cast<unsigned>(com.result()));
        return kInvokerComFailure;
    }
    OV_LOG_TRACE(L"About to call alarmdesk interface to close the alert");
    ComPtr<IOvAlarmdesk> desk;
    HRESULT hr = CreateDisplayServer(desk);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"..Faile to create IOvAlarmdesk interface. hr = %x", static_cast<unsigned>(hr));
        return kInvokerComFailure;
    }
    hr = desk->CloseAlert(alertId);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"..CloseAlert() failed. hr = %x", static_cast<unsigned>(hr));
        return kInvokerComFailure;
    }
    return 0;
}

// The callback object needs a plain function, so this static method takes the invoker that
// ShowAlert passed as user data and continues in the member function.
void LegacyAlertInvoker::Callback(uint32_t alertId, uint32_t type, const void* info, void* userData)
{
    if (userData == nullptr)
    {
        OV_LOG_FAIL(L"Failed to invoke callback. Context is invalid.");
        return;
    }
    static_cast<LegacyAlertInvoker*>(userData)->onOutcome(alertId, type, info);
}

// Copies the reason and the action id out of the server's result, because that structure is valid
// only during the call and the outcome may have to wait in m_held. Only a close goes further than
// this method.
void LegacyAlertInvoker::onOutcome(uint32_t alertId, uint32_t type, const void* info)
{
    HeldOutcome outcome;
    outcome.alertId = alertId;
    outcome.type = type;
    if (type == VIREL_ALERT_CLOSED)
    {
        const auto* result = static_cast<const tagOVVIREL_ALERT_RESULT*>(info);
        if (result == nullptr)
        {
            OV_LOG_FAIL(L"Failed to invoke callback. Cannot find id.");
            return;
        }
        outcome.reason = result->dwReason;
        outcome.selectedActionId = result->dwSelectedActionID;
    }
    else if (type == VIREL_LINK_CLICKED)
    {
        // The content names no message for a link; the alert stays open and routed for its close.
        OV_LOG_TRACE(L"Link %lu clicked in alert %lu.",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info)),
                     static_cast<unsigned long>(alertId));
        return;
    }
    else
    {
        OV_LOG_FAIL(L"Failed to invoke callback. Invalid callback type.");
        return;
    }
    if (m_alerts.find(alertId) == m_alerts.end())
    {
        // An unknown id during a running ShowAlert call may belong to the alert being shown, so it
        // is held until the id is known. At other times nobody is waiting for it.
        if (m_showInFlight)
        {
            m_held.push_back(outcome);
            return;
        }
        OV_LOG_FAIL(L"Failed to invoke callback. Cannot find callback for instance.");
        return;
    }
    route(outcome.alertId, outcome.type, outcome.reason, outcome.selectedActionId);
}

// Ends one alert: takes it out of the maps, picks the message for the close reason and calls the
// handler once. Reason 0 is a chosen action, 1 a timeout and 2 a dismissal. A second outcome for
// the same id finds no entry and is only logged.
void LegacyAlertInvoker::route(uint32_t alertId, uint32_t, uint32_t reason, uint32_t selectedActionId)
{
    auto found = m_alerts.find(alertId);
    if (found == m_alerts.end())
    {
        OV_LOG_FAIL(L"Action message map doesn't have the action corresponding to AlertId %d ",
                    static_cast<int>(alertId));
        return;
    }
    // The alert has ended: it leaves every map before its message goes out, so nothing is kept per alert.
    Alert alert = std::move(found->second);
    m_alerts.erase(found);
    auto key = m_keys.find(alert.key);
    // The key may already lead to a newer alert: if "a" now means alert 6, the end of alert 5 must
    // leave that entry alone, or 6 could no longer be closed by its key.
    if (key != m_keys.end() && key->second == alertId)
    {
        m_keys.erase(key);
    }
    const ActionMessage* message = nullptr;
    ActionMessage empty;
    switch (reason)
    {
    case 0:
    {
        OV_LOG_TRACE(L"selected action id is %d", static_cast<int>(selectedActionId));
        auto action = alert.routing.actionMessages.find(selectedActionId);
        // An action id without a message gives a pointer to an empty message, not null, so the
        // handler can tell a chosen action from a close that has no message.
        message = action != alert.routing.actionMessages.end() ? &action->second : &empty;
        break;
    }
    case 1:
        // Only the first message of the list is used, here and for a dismissal; an empty list
        // gives the handler null.
        message = alert.routing.timeoutMessages.empty() ? nullptr : &alert.routing.timeoutMessages.front();
        break;
    case 2:
        message =
            alert.routing.dismissalMessages.empty() ? nullptr : &alert.routing.dismissalMessages.front();
        break;
    default:
        OV_LOG_FAIL(L"Invalid callback reason.");
        break;
    }
    if (alert.handler)
    {
        // An unknown reason also gets here, with a null message, so the caller still learns that
        // the alert has ended. The message points into local objects, so the handler must copy
        // whatever it wants to keep.
        alert.handler(message);
    }
}

} // namespace Platform
