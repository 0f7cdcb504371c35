// The callback object the viewer hands to the display server with each alert: it keeps the alert's
// category, description and telemetry texts for the server and passes each outcome to its creator.
#pragma once

#include "alertcontract/OvAlertLib.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"

#include <cstdint>
#include <string>

namespace Platform
{

// (alert id, callback type, information, user data): for a closed alert the information points to a
// result owned by the callback object for the duration of the call; for a link click it is the link id.
using AlertOutcomeFunction = void (*)(uint32_t alertId, uint32_t type, const void* info, void* userData);

class CoOvAlertCallback final : public Tessel::ComObject<Tessel::Chain<IOvAlertCallback2, IOvAlertCallback>>
{
public:
    // Made through Tessel::MakeComObject; the three texts start as empty strings (std::bad_alloc when they
    // cannot be made).
    CoOvAlertCallback();

    void setOutcome(AlertOutcomeFunction function, void* userData);
    void setType(std::wstring typeId, std::wstring typeDescription);

    HRESULT STDMETHODCALLTYPE Callback(DWORD alertId, tagOVVIREL_CALLBACK* info) override;
    HRESULT STDMETHODCALLTYPE put_Category(BSTR value) override;
    HRESULT STDMETHODCALLTYPE put_Description(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Category(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE get_Description(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Telemetry(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Telemetry(BSTR* value) override;

    const std::wstring& typeId() const { return m_typeId; }
    const std::wstring& typeDescription() const { return m_typeDescription; }

private:
    ~CoOvAlertCallback() override = default;

    AlertOutcomeFunction m_outcome = nullptr;
    void* m_userData = nullptr;
    std::wstring m_typeId;
    std::wstring m_typeDescription;
    Tessel::unique_bstr m_category;
    Tessel::unique_bstr m_description;
    Tessel::unique_bstr m_telemetry;
};

} // namespace Platform
