// A stand-in for the Windows Runtime toast platform: template documents in a small DOM of its own,
// a notifier that records every toast shown (application id, XML and expiration time), boxed date-time
// values, and toasts whose Activated, Dismissed and Failed events a test fires. Failures can be injected
// at each step the toast code takes.
#pragma once

#include "toastruntime/ToastRuntime.h"

#include "core/ComObject.h"

#include <wrl/client.h>

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace toastdouble
{

// One node of the double's DOM: an element (with attributes and children), an attribute or a text.
struct DomNode
{
    enum Kind
    {
        Element,
        Attribute,
        Text
    };
    Kind kind = Element;
    std::wstring name;
    std::wstring text; // text nodes
    std::vector<std::shared_ptr<DomNode>> attributes;
    std::vector<std::shared_ptr<DomNode>> children;

    std::wstring Xml() const;
    std::wstring InnerText() const;
};

// The XML of the Windows toast template `type` (0..7) as a DOM; null for other numbers.
std::shared_ptr<DomNode> MakeTemplate(int32_t type);

// Steps at which a test can make the platform fail.
struct Failures
{
    HRESULT managerFactory = S_OK;
    HRESULT notificationFactory = S_OK;
    HRESULT templateContent = S_OK;
    HRESULT notifierWithId = S_OK;
    HRESULT createNotification = S_OK;
    HRESULT addActivated = S_OK;
    HRESULT addDismissed = S_OK;
    HRESULT addFailed = S_OK;
    HRESULT show = S_OK;
    HRESULT propertyValues = S_OK; // the property value statics' activation
    HRESULT putExpiration = S_OK;
    // Results of successive CreateTextNode calls (S_OK once the list is used up).
    std::vector<HRESULT> createTextNode;
};

class FakeToast;

// A toast the notifier showed.
struct ShownToast
{
    std::wstring appId;
    std::wstring xml;
    std::wstring templateName;       // the binding's "template" attribute
    std::vector<std::wstring> texts; // contents of the "text" elements, in order
    std::wstring imageSrc;           // the first image's "src", empty when there is none
    std::optional<INT64> expiration; // the expiration time set before it was shown (a file time)
    Microsoft::WRL::ComPtr<FakeToast> toast;

    // Fire the toast's events as the platform would.
    HRESULT Activate() const;
    HRESULT Dismiss(OvWinRT::ToastDismissalReason reason, HRESULT readResult = S_OK) const;
    HRESULT Fail(HRESULT errorCode) const;
};

// What the double saw: shared by the runtime and every object it made.
struct Record
{
    std::mutex lock;
    Failures failures;
    size_t textNodesCreated = 0;
    std::vector<std::wstring> notifierIds;
    std::vector<ShownToast> shown;
};

class FakeToastRuntime : public OvWinRT::ToastRuntimeAPI
{
public:
    FakeToastRuntime() : record(std::make_shared<Record>()) {}

    HRESULT GetActivationFactory(const wchar_t* className, REFIID iid, void** factory) override;

    std::shared_ptr<Record> record;
    std::vector<std::wstring> activatedClasses;
};

// Exposed so that ShownToast can fire events.
template <typename... Interfaces> class Inspectable : public Tessel::ComObject<Interfaces...>
{
public:
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override
    {
        *count = 0;
        *iids = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override
    {
        *name = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override
    {
        *level = BaseTrust;
        return S_OK;
    }
};

class FakeToast : public Inspectable<OvWinRT::IToastNotification>
{
public:
    FakeToast(std::shared_ptr<Record> record, Microsoft::WRL::ComPtr<OvWinRT::IXmlDocument> content)
        : m_record(std::move(record)), m_content(std::move(content))
    {
    }

    HRESULT STDMETHODCALLTYPE get_Content(OvWinRT::IXmlDocument** content) override;
    HRESULT STDMETHODCALLTYPE put_ExpirationTime(OvWinRT::IDateTimeReference* value) override;
    HRESULT STDMETHODCALLTYPE get_ExpirationTime(OvWinRT::IDateTimeReference**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_Dismissed(OvWinRT::IToastDismissedHandler* handler,
                                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Dismissed(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_Activated(OvWinRT::IToastActivatedHandler* handler,
                                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Activated(EventRegistrationToken) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE add_Failed(OvWinRT::IToastFailedHandler* handler,
                                         EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Failed(EventRegistrationToken) override { return E_NOTIMPL; }

    Microsoft::WRL::ComPtr<OvWinRT::IToastActivatedHandler> activated;
    Microsoft::WRL::ComPtr<OvWinRT::IToastDismissedHandler> dismissed;
    Microsoft::WRL::ComPtr<OvWinRT::IToastFailedHandler> failed;
    std::optional<INT64> expiration;

private:
    std::shared_ptr<Record> m_record;
    Microsoft::WRL::ComPtr<OvWinRT::IXmlDocument> m_content;
};

} // namespace toastdouble
