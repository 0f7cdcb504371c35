// The show pipeline of the per-call alert object: the checks that may answer an alert on the caller's
// thread, the completion of the alert, its outcome messages, the subscriptions and the show request.
#include "alertclient/OvAlertHelper.h"

#include "alertclient/AlertInfoCopies.h"

#include "Logging/LogFacade.h"
#include "WardhallCommon/OvDetectRetailMode.h"
#include "WardhallCommon/OvPartnerCustomizationCommon.h"
#include "core/ComHolders.h"
#include "message/JSONFormatter.h"

#include <wrl/client.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

namespace Beaconry
{

namespace
{

// String resource id of the button text used when the caller supplies no actions.
constexpr UINT kDefaultActionString = 25000;
constexpr DWORD kResourceStringChars = 260;

// Constructing a std::wstring from a null pointer is undefined, so absent optional texts become
// empty strings here.
std::wstring Text(const wchar_t* text)
{
    return text ? std::wstring(text) : std::wstring();
}

// Used to find out whether the caller's default action is really among the converted ones.
bool HasAction(const VirelActions& actions, DWORD id)
{
    for (DWORD i = 0; i < actions.count; ++i)
    {
        if (actions.items[i].dwID == id)
        {
            return true;
        }
    }
    return false;
}

// The merged option copy of the plug-in binder, freed on every exit.
struct MergedOptions
{
    DWORD count = 0;
    tagOVVIREL_ALERT_OPTION* items = nullptr;
    MergedOptions() = default;
    // The destructor frees items, so a copy would free the same block twice.
    MergedOptions(const MergedOptions&) = delete;
    MergedOptions& operator=(const MergedOptions&) = delete;
    ~MergedOptions() { FreeAlertOptionCopy(count, items); }
};

// The subscriptions of a show that has not been queued are given back on every exit, exceptions
// included, unless the alert service took the alert.
class SubscriptionRollback
{
public:
    // The object is made before the first subscription, so a subscription that succeeds only in
    // part is undone as well.
    SubscriptionRollback(AlertCallback* callback, uint32_t instanceId, std::wstring typeId)
        : m_callback(callback), m_instanceId(instanceId), m_typeId(std::move(typeId))
    {
    }
    SubscriptionRollback(const SubscriptionRollback&) = delete;
    SubscriptionRollback& operator=(const SubscriptionRollback&) = delete;
    ~SubscriptionRollback()
    {
        if (m_callback)
        {
            m_callback->AbandonSubscriptions(m_instanceId, m_typeId);
        }
    }
    // Disarms the destructor. To be called once the service has accepted the alert; from then on
    // the subscriptions must survive this call.
    void Keep() { m_callback = nullptr; }

private:
    // Not a counted reference: the ShowState that owns the outcome object must outlive the
    // rollback. It does, as the rollback is a local of SubscribeAndRequest and the state belongs
    // to ShowZEVAAlert.
    AlertCallback* m_callback;
    uint32_t m_instanceId;
    std::wstring m_typeId;
};

// One outcome record of this alert, carrying the alert's token.
std::wstring OutcomeRecord(const std::wstring& token, uint32_t reason, DWORD selectedAction,
                           const VirelOptions& options)
{
    // The reason tells the outcomes apart: Envelope passes 0 for a chosen action, 1 for the
    // time-out and 2 for a dismissal.
    ZRN::CallbackInfo info;
    info.callbackType = 0;
    info.reason = reason;
    info.selectedActionID = selectedAction;
    info.token = token;
    for (DWORD i = 0; i < options.count; ++i)
    {
        // The text field is left empty; an option is identified by its id and its selected state.
        info.options.push_back({options.items[i].dwID, std::wstring(), options.items[i].bSelected != 0});
    }
    return ZRN::CallbackInfo::ToJson(info);
}

// Session 0 stands in when the lookup fails, so an alert is not refused for want of a session id.
DWORD CurrentSessionId()
{
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session))
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to get current process session id. Using 0.");
        return 0;
    }
    return session;
}

} // namespace

// Makes neither bus nor service. BuildContent calls EnsureClients before it needs them, so an
// alert answered by the earlier checks creates no client here.
CAlertHelper::CAlertHelper() : m_categories(std::wstring()) {}

// Members are initialised in the order of their declaration, not of this list. As environment is
// moved into m_environment, that member has to be declared after m_modeSelector and m_categories,
// which read from it.
CAlertHelper::CAlertHelper(std::shared_ptr<Kestro::MessageBus> bus, std::shared_ptr<AlarmdeskClient> service,
                           AlertPipelineEnvironment environment)
    : m_modeSelector(environment.desktop), m_categories(environment.categoryMapFile), m_bus(std::move(bus)),
      m_service(std::move(service)), m_environment(std::move(environment))
{
    EnsureClients();
}

// The service is dropped before the bus, the reverse of the order in which EnsureClients makes
// them.
CAlertHelper::~CAlertHelper()
{
    m_pluginLoaded = false;
    m_service.reset();
    m_bus.reset();
}

// The bus comes first because a new service is built on it. Clients that exist already are kept,
// so repeated calls do no harm.
void CAlertHelper::EnsureClients()
{
    if (!m_bus)
    {
        m_bus = MakeMessageBusClient();
    }
    if (!m_service)
    {
        m_service = std::make_shared<AlarmdeskClient>(m_bus);
    }
}

// A test supplied by the environment takes precedence over the system's own check.
bool CAlertHelper::IsRetailDemoMode()
{
    return m_environment.retailDemoMode ? m_environment.retailDemoMode()
                                        : WardhallCommon::checkForRetailDemoMode();
}

// Null leaves the earlier text in place; an empty string clears it.
void CAlertHelper::SetTelemetry(const wchar_t* telemetry)
{
    if (telemetry)
    {
        m_telemetry = telemetry;
    }
}

void WINAPI CAlertHelper::AlertCallBack(DWORD, DWORD, ULONG_PTR, void*)
{
    OV_LOG(OV_LOG_WARNING,
           L"This is a default call back this will be invoked for caller who doesn't register any callback");
}

// Reads the action that answers this alert type in gaming mode. It returns false for a missing id,
// key or value and for a value of the wrong type or size; *actionId is written on success only.
bool CAlertHelper::GetActionIDFromRegForGamingMode(const wchar_t* typeId, DWORD* actionId)
{
    if (!typeId || !*typeId || !actionId)
    {
        return false;
    }
    // The id becomes part of a key path below, so it must be a plain key name. A separator in it,
    // for instance, would lead to another key.
    if (!Platform::IsSafeRegistryId(typeId))
    {
        OV_LOG_FAIL(L"Refused alert type id that cannot name a registry key");
        return false;
    }
    WardhallCommon::OvPartnerCustomizationBase customization;
    if (FAILED(customization.Initialize(nullptr)))
    {
        return false;
    }
    // For the type id "Sample" the key is AlertsInGamingMode\Sample, opened in the 64-bit view of
    // the registry even from a 32-bit process.
    const std::wstring key = std::wstring(L"AlertsInGamingMode\\") + typeId;
    if (FAILED(customization.RegistryOverride().OpenKey(key.c_str(), KEY_READ | KEY_WOW64_64KEY)))
    {
        return false;
    }
    DWORD type = 0;
    DWORD value = 0;
    DWORD length = sizeof(value);
    // The read changes length to the size actually found. Only a value of exactly four bytes
    // counts, stored as REG_DWORD or REG_BINARY; a shorter one would fill value just in part.
    if (FAILED(customization.RegistryOverride().ReadValue(L"AlertActionId", &type, &value, &length, 0)) ||
        length != sizeof(value) || (type != REG_DWORD && type != REG_BINARY))
    {
        return false;
    }
    *actionId = value;
    OV_LOG_TRACE(L"Get ActionId (%d) for Alert (%s) from registry", static_cast<int>(value), typeId);
    return true;
}

// Everything one show carries from stage to stage: the caller's arguments, the plug-in's answers, the
// converted choices, the outcome object and the content sent.
struct CAlertHelper::ShowState
{
    // This pointer and the caller's other pointers are borrowed, not copied; they need to stay
    // valid until ShowZEVAAlert returns.
    const wchar_t* pluginId = nullptr;
    const tagOVVIREL_ALERT_INFO* info = nullptr;
    PFN_ZEVA_ALERT_CALLBACK callback = nullptr;
    void* userData = nullptr;
    DWORD callerTimeoutMs = 0;
    DWORD* instanceId = nullptr;
    int legacy = 0;

    // Admitted: a missing type id is carried as an empty one, as the other optional texts are.
    const wchar_t* typeId = L"";
    // Asked of the plug-in.
    Tessel::unique_variant oemPath;
    // Owned by the state, so the options last through all stages and are freed when the show ends,
    // whichever stage ends it.
    MergedOptions merged;
    // Built.
    DWORD alertTimeoutMs = 0;
    VirelOptions options;
    VirelActions actions;
    DWORD defaultAction = 0;
    WORD width = 0;
    // Holds the callback and the token that every outcome record repeats. Made in BuildContent, so
    // Envelope must not run before that.
    Microsoft::WRL::ComPtr<AlertCallback> outcome;
    ZRN::LegacyAlertContent content;
};

// Runs four stages over one state. An engaged optional from a stage is the final result and ends
// the show; nullopt lets the next stage run. The last stage gives the result itself, 0 meaning
// that the alert was queued.
DWORD CAlertHelper::ShowZEVAAlert(const wchar_t* pluginId, const tagOVVIREL_ALERT_INFO* alertInfo,
                                  PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs,
                                  DWORD* instanceId, int legacy)
{
    ShowState show;
    show.pluginId = pluginId;
    show.info = alertInfo;
    show.callback = callback;
    show.userData = userData;
    show.callerTimeoutMs = timeoutMs;
    show.instanceId = instanceId;
    show.legacy = legacy;
    // The first two stages come before any content is built, so an alert that is refused or
    // answered there costs no instance id and no bus request.
    if (const std::optional<DWORD> ended = Admit(show))
    {
        return *ended;
    }
    if (const std::optional<DWORD> answered = AskPlugin(show))
    {
        return *answered;
    }
    if (const std::optional<DWORD> failed = BuildContent(show))
    {
        return *failed;
    }
    return SubscribeAndRequest(show);
}

// A record that passes the checks, while the UI host is not in its delayed start.
std::optional<DWORD> CAlertHelper::Admit(ShowState& show)
{
    const tagOVVIREL_ALERT_INFO* alertInfo = show.info;
    if (!alertInfo)
    {
        OV_LOG_FAIL(L"pAlertInfo is NULL");
        return ERROR_INVALID_PARAMETER;
    }
    // The null test above has to come first; the stages that follow read the record's fields
    // without checking the record again.
    if (!ValidateAlertInfo(alertInfo))
    {
        OV_LOG_FAIL(L"Failed to validate pAlertInfo structure");
        return ERROR_INVALID_PARAMETER;
    }
    show.typeId = alertInfo->pwszTypeID ? alertInfo->pwszTypeID : L"";
    const std::wstring& instanceMutex = m_environment.uiHostInstanceMutex;
    const std::wstring& delayedStartMutex = m_environment.uiHostDelayedStartMutex;
    // An empty mutex name in the environment means the default one, so a caller may override
    // either name without the other.
    if (GetVelocityMode(instanceMutex.empty() ? OV_UIHOST_INSTANCE_MUTEX : instanceMutex.c_str(),
                        delayedStartMutex.empty() ? OV_UIHOST_DELAYED_START_MUTEX
                                                  : delayedStartMutex.c_str()) == 1)
    {
        OV_LOG(OV_LOG_INFORMATION, L"OvAgent is in velocity mode. We will not show the alert: %s",
               alertInfo->pwszTitle);
        return OVERROR_ALERT_VELOCITY_MODE;
    }
    return std::nullopt;
}

// The plug-in's say: hidden, its texts, the saved option states, visibility; with retail demo and gaming
// mode, an alert that is not to be shown is answered here, on the caller's thread.
std::optional<DWORD> CAlertHelper::AskPlugin(ShowState& show)
{
    const tagOVVIREL_ALERT_INFO* alertInfo = show.info;
    const wchar_t* typeId = show.typeId;
    // Must precede the test of m_pluginLoaded, which decides whether the plug-in's functions are
    // asked at all.
    InitializePlugin(show.pluginId);
    const wchar_t* oemResourcePath = nullptr;
    if (m_pluginLoaded)
    {
        int useCode = 0;
        DWORD hiddenCode = OVERROR_ALERT_DISABLED;
        // The plug-in's own code is passed on only if it is flagged for use and is not 0. With
        // useCode 1 and hiddenCode 0 the caller still gets OVERROR_ALERT_DISABLED.
        if (IsAlertHidden(typeId, &useCode, &hiddenCode) != 0)
        {
            OV_LOG_TRACE(L"The alert (%s) is hidden, return OVERROR_ALERT_DISABLED", typeId);
            // A hidden alert is never shown and never called back: it must not look queued (0).
            return useCode && hiddenCode != 0 ? hiddenCode : OVERROR_ALERT_DISABLED;
        }
        VARIANT* oemPath = show.oemPath.get();
        // Only a non-empty BSTR counts as a path; anything else leaves the pointer null. The
        // string belongs to show.oemPath, so the pointer stays valid beyond this block.
        if (m_plugin.m_pfnGetOEMResourcePath && m_plugin.m_pfnGetOEMResourcePath(oemPath) == 0 &&
            V_VT(oemPath) == VT_BSTR && V_BSTR(oemPath) && *V_BSTR(oemPath))
        {
            oemResourcePath = V_BSTR(oemPath);
        }
    }
    // Has to happen before BuildContent, which converts the options and loads the default button
    // text through m_locale.
    m_locale.Initialize(oemResourcePath);
    // From here on every exit without a queued alert leaves 0 in the caller's variable. The exits
    // above, for a refused record, velocity mode or a hidden alert, do not touch it.
    if (show.instanceId)
    {
        *show.instanceId = 0;
    }

    MergedOptions& merged = show.merged;
    // From here on the merged list replaces the caller's options: it feeds the visibility test,
    // the callback's result and the content for the viewer.
    const DWORD mergedResult =
        MergeAlertOptions(typeId, alertInfo->pwszTypeDescription, alertInfo->dwOptionCount,
                          alertInfo->pOptions, &merged.count, &merged.items, alertInfo->pwszAppID);
    if (mergedResult != 0)
    {
        OV_LOG_FAIL(L"MergeAlertOptions() failed");
        return mergedResult;
    }

    // Two separate answers: the return value feeds the gaming-mode test below, while notVisible
    // suppresses the alert.
    BOOL notVisible = FALSE;
    const bool offersVisibilityOption = IsAlertVisible(typeId, merged.count, merged.items, &notVisible) != 0;
    const bool retail = IsRetailDemoMode();
    OV_LOG_TRACE(L"Demo mode is : %s", retail ? L"ENABLED" : L"DISABLED");
    const bool hidden = retail || notVisible;
    // The reason handed to the callback: 2 in retail demo mode, otherwise 0, even if the alert is
    // also marked as not visible.
    const DWORD hiddenReason = retail ? 2 : 0;

    // Starts as TRUE, so alerts are shown in gaming mode unless the settings say otherwise.
    BOOL showInGamingMode = TRUE;
    GetAlertSettings(&showInGamingMode);
    bool gaming = false;
    DWORD gamingAction = 0;
    bool haveGamingAction = false;
    // An alert of priority 1 without the visibility option is thus shown even during a game. The
    // desktop is examined last, and only if the cheaper conditions hold.
    if ((offersVisibilityOption || alertInfo->dwPriority == 2 || alertInfo->dwPriority == 3) &&
        !showInGamingMode && m_modeSelector.IsGamingMode())
    {
        gaming = true;
        haveGamingAction = GetActionIDFromRegForGamingMode(typeId, &gamingAction);
        // Without a configured action there is nothing to answer with, so the show fails, and the
        // callback is not called.
        if (!haveGamingAction)
        {
            OV_LOG_FAIL(L"It is in gaming mode, but no action is configured for the alert: %s", typeId);
            return static_cast<DWORD>(E_FAIL);
        }
    }
    if (!hidden && !gaming)
    {
        return std::nullopt;
    }

    OV_LOG(OV_LOG_INFORMATION, L"It is in gaming mode. We will not show the alert: %s", alertInfo->pwszTitle);
    if (show.callback)
    {
        // Reached by an alert that is hidden outside gaming mode. The registry action is preferred
        // here too, but if there is none the caller's default action is used instead of failing.
        if (!haveGamingAction)
        {
            haveGamingAction = GetActionIDFromRegForGamingMode(typeId, &gamingAction);
        }
        // The result and its option list live only as long as this call, so the callback must copy
        // whatever it wants to keep.
        tagOVVIREL_ALERT_RESULT result = {hiddenReason,
                                          haveGamingAction ? gamingAction : alertInfo->dwDefaultActionID,
                                          merged.count, merged.items};
        // Called before ShowZEVAAlert returns, on the same thread, with instance 0 because no id
        // has been requested.
        show.callback(0, VIREL_ALERT_CLOSED, reinterpret_cast<ULONG_PTR>(&result), show.userData);
    }
    // Gaming mode takes precedence in the return value. With retail demo mode and gaming mode both
    // on, the callback sees reason 2 and the caller gets OVERROR_ALERT_GAMING_MODE_ANSWERED.
    return gaming ? OVERROR_ALERT_GAMING_MODE_ANSWERED : OVERROR_ALERT_DISABLED;
}

// The alert's time-out, its options and actions in the viewer's form, its width, the outcome object that
// will carry the caller's callback, and the content the viewer shows.
std::optional<DWORD> CAlertHelper::BuildContent(ShowState& show)
{
    const tagOVVIREL_ALERT_INFO* alertInfo = show.info;
    // The environment may supply its own reader of configured time-outs; otherwise
    // ReadInformationalTimeoutSeconds is used.
    const TimeoutSecondsReader configured = m_environment.timeoutSeconds
                                                ? m_environment.timeoutSeconds
                                                : TimeoutSecondsReader(ReadInformationalTimeoutSeconds);
    show.alertTimeoutMs = AlertTimeoutMs(alertInfo->dwPriority, show.callerTimeoutMs, configured);

    // Works on the merged options, not on those in alertInfo, so the saved states reach the
    // viewer.
    const DWORD optionResult = ConvertZevaOptionsToVirel(m_locale, show.merged.count, show.merged.items,
                                                         &show.options.count, &show.options.items);
    if (optionResult != 0)
    {
        OV_LOG_FAIL(L"ConvertZevaOptionsToVirel() failed. Error: %d", static_cast<int>(optionResult));
        return optionResult;
    }

    DWORD actionCount = alertInfo->dwActionCount;
    const tagOVVIREL_ALERT_ACTION* sourceActions = alertInfo->pActions;
    wchar_t okText[kResourceStringChars] = {};
    // The action points into okText, so the text loaded below is seen through it. Both are locals
    // of the whole function because the conversion reads them after this block.
    tagOVVIREL_ALERT_ACTION okAction = {0, okText};
    if (actionCount == 0 || !sourceActions)
    {
        // A failed load and an empty string are treated alike: the single button then reads "OK".
        if (m_locale.LoadString(kDefaultActionString, okText, kResourceStringChars) != 0 || !*okText)
        {
            wcscpy_s(okText, kResourceStringChars, L"OK");
        }
        actionCount = 1;
        sourceActions = &okAction;
    }
    const DWORD actionResult =
        ConvertZevaActionsToVirel(actionCount, sourceActions, &show.actions.count, &show.actions.items);
    if (actionResult != 0)
    {
        OV_LOG_FAIL(L"ConvertZevaActionsToVirel() failed. Error: %d", static_cast<int>(actionResult));
        return actionResult;
    }
    // The default must be one of the actions offered. With actions 5 and 6 and a requested default
    // of 9, it becomes 5. Reading items[0] relies on the conversion having been given at least one
    // action, which the block above ensures.
    show.defaultAction = HasAction(show.actions, alertInfo->dwDefaultActionID) ? alertInfo->dwDefaultActionID
                                                                               : show.actions.items[0].dwID;

    show.width = alertInfo->wWidth;
    WORD pluginWidth = 0;
    // A return of 0 means that a width was supplied, and it then overrides the caller's.
    if (GetAlertWidth(alertInfo->pwszLangID, show.typeId, alertInfo->dwPriority, &pluginWidth) == 0)
    {
        show.width = pluginWidth;
    }

    // Needed for a helper built by the default constructor, which has no bus yet; the outcome
    // object is made with m_bus.
    EnsureClients();
    try
    {
        show.outcome = Tessel::MakeComObject<AlertCallback>(m_bus);
    }
    catch (const std::bad_alloc&)
    {
        // reported below, as for any object that could not be made
    }
    if (!show.outcome)
    {
        OV_LOG_FAIL(L"Failed to create AlertCallback object.");
        return ERROR_OUTOFMEMORY;
    }
    if (show.callback)
    {
        show.outcome->SetCallback(show.callback, show.userData);
    }
    else
    {
        // The object ends with this call: the default callback gets no pointer to it.
        show.outcome->SetCallback(&CAlertHelper::AlertCallBack, nullptr);
    }

    std::wstring category;
    std::wstring marketDescription;
    // The results of the two lookups are not tested. A text that a lookup does not fill stays
    // empty, and the alert goes out all the same.
    m_categories.GetCategory(show.typeId, category);
    m_categories.GetMarketDescription(show.typeId, marketDescription);
    {
        // By COM rules an input BSTR remains the caller's, so one holder serves for all three
        // texts and frees each when the next takes its place.
        Tessel::unique_bstr text(::SysAllocString(category.c_str()));
        show.outcome->put_Category(text.get());
        text.reset(::SysAllocString(marketDescription.c_str()));
        show.outcome->put_Description(text.get());
        text.reset(::SysAllocString(m_telemetry.c_str()));
        show.outcome->put_Telemetry(text.get());
    }

    ZRN::LegacyAlertContent& content = show.content;
    content.title = Text(alertInfo->pwszTitle);
    content.category = category;
    content.shortdescription = Text(alertInfo->pwszDefaultContent);
    content.longdescription = Text(alertInfo->pwszDetailsContent);
    content.timeout = show.alertTimeoutMs;
    content.langid = Text(alertInfo->pwszLangID);
    content.detailscontent = Text(alertInfo->pwszDetailsContent);
    content.defaultcontent = Text(alertInfo->pwszDefaultContent);
    content.recommendedtext = Text(alertInfo->pwszRecommendedText);
    content.detaillinktext = Text(alertInfo->pwszDetailLinkText);
    content.detaillinkcontext = Text(alertInfo->pwszDetailLinkContext);
    content.appid = Text(alertInfo->pwszAppID);
    content.plugin = Text(show.pluginId);
    content.alertmarketdescription = marketDescription;
    content.typedescription = Text(alertInfo->pwszTypeDescription);
    content.telemetry = m_telemetry;
    content.legacy = show.legacy != 0;
    content.width = show.width;
    content.detaillinktype = alertInfo->dwDetailLinkType;
    content.status = alertInfo->dwStatus;
    content.SuppressAlertByDefault = false;

    // The viewer reads the envelope through a size-bounded reader: an alert whose text would exceed it
    // would be queued and never shown nor answered. Measured with the longest instance id, before any
    // request is sent.
    const ZRN::AlertInfo largest = Envelope(show, UINT32_MAX);
    // UINT32_MAX is written 4294967295, ten digits, the longest an id can be, so the real envelope
    // is no longer than this one. The outer text is measured on its own because the content is a
    // string inside it, and escaping makes its quotation marks longer.
    if (largest.context.size() > Kestro::JSONFormatter::MaxTextLength ||
        ZRN::AlertInfo::ToJson(largest).size() > Kestro::JSONFormatter::MaxTextLength)
    {
        OV_LOG_FAIL(L"The alert is too large for the bus: %s", show.typeId);
        return ERROR_INVALID_PARAMETER;
    }
    return std::nullopt;
}

// The outcome records name the result topic, so the content's actions and the envelope carrying it are
// made for one instance id.
ZRN::AlertInfo CAlertHelper::Envelope(ShowState& show, uint32_t instance)
{
    const tagOVVIREL_ALERT_INFO* alertInfo = show.info;
    ZRN::LegacyAlertContent& content = show.content;
    const std::wstring resultTopic = AlertBusNames::Result(instance);
    const std::wstring& token = show.outcome->Token();
    const VirelOptions& options = show.options;
    const VirelActions& actions = show.actions;
    // For actions 5 and 6 with default 5, the records are reason 1 with action 5 for the time-out,
    // reason 2 with action 5 for a dismissal, and reason 0 with action 5 or 6 for a click.
    content.timeoutactions = {{resultTopic, OutcomeRecord(token, 1, show.defaultAction, options)}};
    content.dismissalactions = {{resultTopic, OutcomeRecord(token, 2, show.defaultAction, options)}};
    // This function runs twice per show, once to measure and once to send. Without clearing, the
    // second run would list each action twice; the same holds for the options below.
    content.actions.clear();
    for (DWORD i = 0; i < actions.count; ++i)
    {
        ZRN::LegacyAlertAction action;
        action.id = std::to_wstring(actions.items[i].dwID);
        action.text = Text(actions.items[i].pwszDisplay);
        action.isDefault = actions.items[i].dwID == show.defaultAction;
        action.defaultmessage = {resultTopic, OutcomeRecord(token, 0, actions.items[i].dwID, options)};
        content.actions.push_back(std::move(action));
    }
    content.options.clear();
    for (DWORD i = 0; i < options.count; ++i)
    {
        content.options.push_back({std::to_wstring(options.items[i].dwID), Text(options.items[i].pwszDisplay),
                                   options.items[i].bSelected != 0});
    }
    // The content is turned into JSON at this point, so its actions, options and outcome records
    // must be complete by now; later changes would not be sent.
    ZRN::AlertInfo envelope(show.typeId, static_cast<int32_t>(alertInfo->dwPriority), L"QTV", 0, {L"Legacy"},
                            false, content.ToJson(), EnvelopeTimeoutSeconds(show.alertTimeoutMs),
                            CurrentSessionId());
    envelope.instanceId = std::to_wstring(instance);
    return envelope;
}

// An instance id, the outcome records under it, the subscriptions, then the show request; the
// subscriptions are given back on every way out unless the alert service queued the alert.
DWORD CAlertHelper::SubscribeAndRequest(ShowState& show)
{
    const wchar_t* typeId = show.typeId;
    uint32_t instance = 0;
    // The id is needed first, as it names the result topic written into every outcome record.
    if (!m_service->requestInstance(instance))
    {
        OV_LOG_FAIL(L"Failed to get an instance id for the alert: %s", typeId);
        return static_cast<DWORD>(E_FAIL);
    }
    // Rebuilds the records for the real id, replacing those made for the size check. The
    // subscription below uses the dismissal record from this run.
    const ZRN::AlertInfo envelope = Envelope(show, instance);

    SubscriptionRollback rollback(show.outcome.Get(), instance, typeId);
    // Subscribing comes before the request. The other way round, a quick answer could be published
    // while nobody listens.
    if (!show.outcome->SetDismissMessageHandler(instance, typeId, show.content.dismissalactions.front()))
    {
        OV_LOG_FAIL(L"Failed to subscribe for the outcome of alert instance %u", instance);
        return static_cast<DWORD>(E_FAIL);
    }

    const HRESULT requested = m_service->requestAlert(instance, envelope);
    // Anything but S_OK counts as not queued, other success codes included: S_FALSE would be
    // returned to the caller as 1, and the rollback gives the subscriptions back.
    if (requested != S_OK)
    {
        OV_LOG_FAIL(L"Alert request failed with error: %x", static_cast<unsigned>(requested));
        return static_cast<DWORD>(requested);
    }
    // The alert is queued now, so the subscriptions have to stay in order to receive its outcome.
    rollback.Keep();
    if (show.instanceId)
    {
        *show.instanceId = instance;
    }
    // Comes last, so the caller's instance id is already filled in when the outcome object is
    // told.
    show.outcome->SetReceivedResponse();
    return 0;
}

} // namespace Beaconry
