// The viewer's callback object: copies what the display server reports and hands it to its creator.
#include "viewer/CoOvAlertCallback.h"

#include "Logging/LogFacade.h"

#include <memory>
#include <new>
#include <vector>

namespace Platform
{

namespace
{

// A fresh empty BSTR; throws the COM out-of-memory error as the object's contract says.
BSTR EmptyBstr()
{
    BSTR value = ::SysAllocString(L"");
    if (value == nullptr)
    {
        throw std::bad_alloc();
    }
    return value;
}

// Replaces the field with a copy of its own, so the caller keeps ownership of the BSTR it passed.
// The copy is made before the old value is freed: if the allocation fails, the field still holds
// its former text.
HRESULT Store(Tessel::unique_bstr& field, BSTR value)
{
    // Putting back the very pointer the field holds changes nothing, so no copy is made. Two null
    // pointers also end here.
    if (value == field.get())
    {
        return S_OK;
    }
    if (value == nullptr)
    {
        field.reset();
        return S_OK;
    }
    // Copying by byte length keeps embedded null characters and an odd number of bytes, which a
    // copy up to the first terminator would lose.
    BSTR copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(value), ::SysStringByteLen(value));
    if (copy == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    field.reset(copy);
    return S_OK;
}

// Hands out a new copy that the caller must free with SysFreeString. The result is set to null
// first, so it is defined on failure too; a null field gives null with S_OK.
HRESULT Load(const Tessel::unique_bstr& field, BSTR* value)
{
    if (value == nullptr)
    {
        return E_POINTER;
    }
    *value = nullptr;
    if (field.get() == nullptr)
    {
        return S_OK;
    }
    *value =
        ::SysAllocStringByteLen(reinterpret_cast<const char*>(field.get()), ::SysStringByteLen(field.get()));
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

} // namespace

CoOvAlertCallback::CoOvAlertCallback()
    : m_category(EmptyBstr()), m_description(EmptyBstr()), m_telemetry(EmptyBstr())
{
}

// The user data is kept as a raw pointer and handed back with the outcome, so it must stay valid
// for as long as the server may still call this object.
void CoOvAlertCallback::setOutcome(AlertOutcomeFunction function, void* userData)
{
    m_outcome = function;
    m_userData = userData;
}

void CoOvAlertCallback::setType(std::wstring typeId, std::wstring typeDescription)
{
    m_typeId = std::move(typeId);
    m_typeDescription = std::move(typeDescription);
}

HRESULT CoOvAlertCallback::Callback(DWORD alertId, tagOVVIREL_CALLBACK* info)
{
    if (info == nullptr)
    {
        return E_INVALIDARG;
    }
    if (m_outcome == nullptr)
    {
        return S_OK;
    }
    switch (info->eCallbackType)
    {
    case VIREL_LINK_CLICKED:
        // The link id travels in the pointer value itself: id 7 arrives as a pointer whose numeric
        // value is 7. The receiver must convert it back and never dereference it.
        m_outcome(alertId, VIREL_LINK_CLICKED,
                  reinterpret_cast<const void*>(static_cast<uintptr_t>(info->Info.dwLinkID)), m_userData);
        return S_OK;
    case VIREL_ALERT_CLOSED:
    {
        const tagOVVIREL_ALERT_RESULT* result = info->Info.pAlertResult;
        if (result == nullptr)
        {
            return E_INVALIDARG;
        }
        // Only ids and selected flags are passed on; the display texts stay with the server.
        std::vector<tagOVVIREL_ALERT_OPTION> options;
        if (result->dwOptionCount != 0 && result->pOptions != nullptr)
        {
            try
            {
                options.resize(result->dwOptionCount);
            }
            catch (const std::bad_alloc&)
            {
                return E_OUTOFMEMORY;
            }
            for (DWORD i = 0; i < result->dwOptionCount; ++i)
            {
                options[i].dwID = result->pOptions[i].dwID;
                options[i].pwszDisplay = nullptr;
                options[i].bSelected = result->pOptions[i].bSelected;
            }
        }
        tagOVVIREL_ALERT_RESULT copy{};
        copy.dwReason = result->dwReason;
        copy.dwSelectedActionID = result->dwSelectedActionID;
        // The count comes from the copied list, not from the server's field: a reported count of 3
        // with a null option pointer goes out as 0 options and a null pointer.
        copy.dwOptionCount = static_cast<DWORD>(options.size());
        copy.pOptions = options.empty() ? nullptr : options.data();
        // The copy and its option array live on this stack frame, so the receiver has to take what
        // it needs before it returns.
        m_outcome(alertId, VIREL_ALERT_CLOSED, &copy, m_userData);
        return S_OK;
    }
    default:
        return E_INVALIDARG;
    }
}

HRESULT CoOvAlertCallback::put_Category(BSTR value)
{
    return Store(m_category, value);
}
HRESULT CoOvAlertCallback::put_Description(BSTR value)
{
    return Store(m_description, value);
}
HRESULT CoOvAlertCallback::put_Telemetry(BSTR value)
{
    return Store(m_telemetry, value);
}
HRESULT CoOvAlertCallback::get_Category(BSTR* value)
{
    return Load(m_category, value);
}
HRESULT CoOvAlertCallback::get_Description(BSTR* value)
{
    return Load(m_description, value);
}
HRESULT CoOvAlertCallback::get_Telemetry(BSTR* value)
{
    return Load(m_telemetry, value);
}

} // namespace Platform
