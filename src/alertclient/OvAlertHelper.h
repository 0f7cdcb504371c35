// The per-call alert object's questions to the alert plug-in: hidden, visible, gaming, width, and the
// merge and save of the user's option choices per alert type.
#pragma once

#include "COvAltPlugin_Helper.h"

#include "alertserver/OvAlertLib.h"

#include <stdexcept>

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

class CAlertHelper
{
public:
    CAlertHelper() = default;
    CAlertHelper(const CAlertHelper&) = delete;
    CAlertHelper& operator=(const CAlertHelper&) = delete;
    virtual ~CAlertHelper() = default;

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
    CAltPluginHelper& Plugin() { return m_plugin; }

protected:
    CAltPluginHelper m_plugin;
    bool m_pluginLoaded = false;
};
