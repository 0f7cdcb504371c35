// The common service's client and cache wrappers, and the client's error capture.
#include "Common/XJPClientAPI.h"

#include "core/ComHolders.h"

namespace Kestro
{

namespace
{
// Each wrapper holds one COM object and passes calls on to it, answering E_POINTER while it holds
// none. Create fills only an empty holder, so a second start without Uninitialize gives
// E_UNEXPECTED and keeps the present object; COM must already be initialised on the thread. Calls
// to the client also pass through Capture, which stores the server's text for a failure, while the
// cache wrapper returns its results directly.
template <typename Interface> HRESULT Create(const CLSID& clsid, Microsoft::WRL::ComPtr<Interface>& out)
{
    if (out)
    {
        return E_UNEXPECTED;
    }
    Microsoft::WRL::ComPtr<Interface> created;
    const HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(Interface),
                                          reinterpret_cast<void**>(created.GetAddressOf()));
    if (FAILED(hr))
    {
        return hr;
    }
    // Success without an object is turned into an error, so a successful Create always leaves the
    // holder filled, which IsInitialized relies on.
    if (!created)
    {
        return E_POINTER;
    }
    out = std::move(created);
    return hr;
}

// Clears the member before the release, so that a re-entrant call during Release finds it empty.
template <typename Interface> void Drop(Microsoft::WRL::ComPtr<Interface>& held)
{
    Microsoft::WRL::ComPtr<Interface> old;
    // The release happens when `old` goes out of scope, after the member has become empty.
    old.Swap(held);
}
} // namespace

XJPClientAPI::~XJPClientAPI() = default;

HRESULT XJPClientAPI::Initialize()
{
    return Create(CLSID_XJPClient, m_client);
}

bool XJPClientAPI::IsInitialized() const
{
    return m_client != nullptr;
}

void XJPClientAPI::Uninitialize()
{
    Drop(m_client);
}

std::wstring XJPClientAPI::GetLastErrorDescription() const
{
    return m_lastError;
}

// A failed call replaces the stored description: with the server's text when it gave one, else with
// nothing, so that an old text is never reported as the reason of a newer failure.
HRESULT XJPClientAPI::Capture(HRESULT hr)
{
    // Success leaves the stored text alone, so the description belongs to an earlier failure and
    // not necessarily to the latest call.
    if (SUCCEEDED(hr) || !m_client)
    {
        return hr;
    }
    m_lastError.clear();
    Microsoft::WRL::ComPtr<ISupportErrorInfo> support;
    if (FAILED(m_client.As(&support)) || !support)
    {
        return hr;
    }
    if (FAILED(support->InterfaceSupportsErrorInfo(__uuidof(IXJPClient))))
    {
        return hr;
    }
    Microsoft::WRL::ComPtr<IErrorInfo> info;
    // GetErrorInfo answers S_FALSE, which is not a failure code, when the thread has no error
    // object, hence the extra null test. It also takes the object off the thread, so the text can
    // be fetched only once.
    if (FAILED(::GetErrorInfo(0, info.GetAddressOf())) || !info)
    {
        return hr;
    }
    Tessel::unique_bstr description;
    if (SUCCEEDED(info->GetDescription(description.put())) && description.length() > 0)
    {
        m_lastError.assign(description.get()); // up to the first NUL
    }
    return hr;
}

// The call runs first and Capture then sees its result. Without a client, E_POINTER is returned
// without entering Capture, so the stored description stays as it was; the client's other
// forwarding methods work the same way.
HRESULT XJPClientAPI::GetAppInfo(BSTR request, BSTR* answer)
{
    return m_client ? Capture(m_client->GetAppInfo(request, answer)) : E_POINTER;
}

HRESULT XJPClientAPI::ReportEvent(BSTR event)
{
    return m_client ? Capture(m_client->ReportEvent(event)) : E_POINTER;
}

HRESULT XJPClientAPI::GetTokens(BSTR request, SAFEARRAY** tokens)
{
    return m_client ? Capture(m_client->GetTokens(request, tokens)) : E_POINTER;
}

// The arguments are passed on as they come; the wrapper neither checks nor interprets them.
HRESULT XJPClientAPI::Forward12(void* a, void* b, void* c, uint16_t d)
{
    return m_client ? Capture(m_client->Method12(a, b, c, d)) : E_POINTER;
}

HRESULT XJPClientAPI::GetPolicy(BSTR appId, BSTR* policy)
{
    return m_client ? Capture(m_client->GetPolicy(appId, policy)) : E_POINTER;
}

HRESULT XJPClientAPI::Forward14(void* a, void* b, void* c)
{
    return m_client ? Capture(m_client->Method14(a, b, c)) : E_POINTER;
}

HRESULT XJPClientAPI::Forward15(void* a, void* b)
{
    return m_client ? Capture(m_client->Method15(a, b)) : E_POINTER;
}

HRESULT XJPClientAPI::GetPolicyItem(BSTR appId, BSTR path, BSTR* value)
{
    return m_client ? Capture(m_client->GetPolicyItem(appId, path, value)) : E_POINTER;
}

HRESULT XJPClientAPI::GetAppContext(BSTR appId, BSTR* context)
{
    return m_client ? Capture(m_client->GetAppContext(appId, context)) : E_POINTER;
}

XJPGenericCacheObjectAPI::~XJPGenericCacheObjectAPI() = default;

// Follows the same rules as the client's Initialize, with its own class and holder.
HRESULT XJPGenericCacheObjectAPI::InitObject()
{
    return Create(CLSID_XJPGenericCacheObject, m_cache);
}

HRESULT XJPGenericCacheObjectAPI::Forward7(void* a, void* b, void* c)
{
    return m_cache ? m_cache->Method7(a, b, c) : E_POINTER;
}

// A failure here leaves no description behind: the HRESULT is all the caller gets.
HRESULT XJPGenericCacheObjectAPI::GetData(BSTR appId, BSTR cacheName, BSTR* data)
{
    return m_cache ? m_cache->GetData(appId, cacheName, data) : E_POINTER;
}

HRESULT XJPGenericCacheObjectAPI::Forward10(void* a, void* b, void* c)
{
    return m_cache ? m_cache->Method10(a, b, c) : E_POINTER;
}

bool XJPGenericCacheObjectAPI::IsInitialized() const
{
    return m_cache != nullptr;
}

// Does nothing on an empty holder; afterwards InitObject may be called again.
void XJPGenericCacheObjectAPI::Uninitialize()
{
    Drop(m_cache);
}

} // namespace Kestro
