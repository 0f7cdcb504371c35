// The per-call alert object of the show exports: the alert plug-in's questions (hidden, visible, gaming,
// width, saved option choices) and the show pipeline that turns a caller's record into a bus request.
#pragma once

#include "alertclient/AlarmdeskClient.h"
#include "alertclient/AlertCallback.h"
#include "alertclient/AlertPMQHandler.h"
#include "alertclient/AlertTimeouts.h"
#include "Platform/DisplayModes.h"
#include "Platform/COvAltPlugin_Helper.h"
#include "Platform/OvPlatformLocale.h"

#include "alertcontract/OvAlertLib.h"
#include "message/MessageBus.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "alertclient/OvAlert.h"

namespace Beaconry
{

// An option array from the plug-in whose elements are not VARIANTs: the show call ends with E_FAIL.
class AlertOptionsFormatError : public std::runtime_error
{
public:
    explicit AlertOptionsFormatError(HRESULT hr) : std::runtime_error("alert option array"), m_hr(hr) {}
    HRESULT Code() const { return m_hr; }

private:
    HRESULT m_hr;
};

// Frees an option copy made by CAlertHelper::MergeAlertOptions (texts and array, runtime heap).
void FreeAlertOptionCopy(DWORD count, tagOVVIREL_ALERT_OPTION* options);

// What the show pipeline asks of the machine beyond the plug-in and the bus; each empty member means
// the real answer (retail demo mode, the desktop for the gaming test, the configured time-out, the
// installed category map, the UI host's two mutexes of the velocity test).
struct AlertPipelineEnvironment
{
    std::function<bool()> retailDemoMode;
    std::shared_ptr<AlertModeSystemAPI> desktop;
    TimeoutSecondsReader timeoutSeconds;
    std::wstring categoryMapFile;
    std::wstring uiHostInstanceMutex;
    std::wstring uiHostDelayedStartMutex;
};

class CAlertHelper
{
public:
    // Without clients: the show binds its own bus client (and alert-service client over it) when it
    // first needs the bus.
    CAlertHelper();
    // Either client may be empty; an empty bus client is bound at once (Kestro::ModuleException when the
    // bus library cannot be bound).
    CAlertHelper(std::shared_ptr<Kestro::MessageBus> bus, std::shared_ptr<AlarmdeskClient> service,
                 AlertPipelineEnvironment environment = AlertPipelineEnvironment());
    CAlertHelper(const CAlertHelper&) = delete;
    CAlertHelper& operator=(const CAlertHelper&) = delete;
    virtual ~CAlertHelper();

    // Raises one alert: 0 with the instance id when the alert service queued it; otherwise the code of
    // the exit taken (87, 75539, the plug-in's hidden code, 75537, 75538, E_FAIL, 14, a conversion code).
    DWORD ShowZEVAAlert(const wchar_t* pluginId, const tagOVVIREL_ALERT_INFO* alertInfo,
                        PFN_ZEVA_ALERT_CALLBACK callback, void* userData, DWORD timeoutMs, DWORD* instanceId,
                        int legacy);
    // A null text leaves the stored telemetry as it is.
    void SetTelemetry(const wchar_t* telemetry);
    const std::wstring& Telemetry() const { return m_telemetry; }
    // True with the "AlertActionId" configured under the override hives' "AlertsInGamingMode\<type id>".
    bool GetActionIDFromRegForGamingMode(const wchar_t* typeId, DWORD* actionId);
    // The callback of callers that give none: it only notes the outcome in the log.
    static void WINAPI AlertCallBack(DWORD instanceId, DWORD callbackType, ULONG_PTR info, void* userData);

    // 87 for a null or empty id; the binder's code on failure; 0 and the plug-in loaded on success.
    DWORD InitializePlugin(const wchar_t* pluginId);
    // The export's result (non-zero: hidden; a set flag makes `code` the result); 0 without plug-in.
    DWORD IsAlertHidden(const wchar_t* typeId, int* useCode, DWORD* code);
    // 1 when some option has id 0 (the visibility option), else 0; `notVisible` from the plug-in.
    DWORD IsAlertVisible(const wchar_t* typeId, DWORD optionCount, const tagOVVIREL_ALERT_OPTION* options,
                         BOOL* notVisible);
    DWORD GetAlertSettings(BOOL* showInGamingMode);
    DWORD GetAlertWidth(const wchar_t* languageId, const wchar_t* typeId, DWORD priority, WORD* width);
    // Copies the caller's options into (*countAfter, *optionsAfter), updated with the states the plug-in
    // saved for the type; throws AlertOptionsFormatError for arrays of other element types.
    DWORD MergeAlertOptions(const wchar_t* typeId, const wchar_t* typeDescription, DWORD optionCount,
                            const tagOVVIREL_ALERT_OPTION* options, DWORD* countAfter,
                            tagOVVIREL_ALERT_OPTION** optionsAfter, const wchar_t* appId);
    DWORD SaveAlertOptions(const wchar_t* typeId, const wchar_t* typeDescription, const wchar_t* appId,
                           DWORD optionCount, const tagOVVIREL_ALERT_OPTION* options);

    bool IsPluginLoaded() const { return m_pluginLoaded; }
    Platform::CAltPluginHelper& Plugin() { return m_plugin; }

protected:
    // Binds the bus client and the alert-service client that are still missing.
    void EnsureClients();
    bool IsRetailDemoMode();

    Platform::CAltPluginHelper m_plugin;
    bool m_pluginLoaded = false;
    Platform::COvPlatformLocale2 m_locale;
    AlertModeSelector m_modeSelector;
    // The pipeline asks only the category map; the messaging facilitator is never consulted.
    CAlertPMQHandler<CPmqHelper> m_categories;
    std::wstring m_telemetry;
    std::shared_ptr<Kestro::MessageBus> m_bus;
    std::shared_ptr<AlarmdeskClient> m_service;
    AlertPipelineEnvironment m_environment;

private:
    // The stages of ShowZEVAAlert around one show's state. A stage that ends the show returns its code.
    struct ShowState;
    std::optional<DWORD> Admit(ShowState& show);
    std::optional<DWORD> AskPlugin(ShowState& show);
    std::optional<DWORD> BuildContent(ShowState& show);
    DWORD SubscribeAndRequest(ShowState& show);
    ZRN::AlertInfo Envelope(ShowState& show, uint32_t instance);
};

} // namespace Beaconry
