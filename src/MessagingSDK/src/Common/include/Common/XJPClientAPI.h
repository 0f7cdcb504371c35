// Thin owners of the common service's client and cache objects: each creates its object on request and
// forwards every operation to one interface method by position; the client keeps the server's last error.
#pragma once

#include "Common/XJPInterfaces.h"

#include <wrl/client.h>

#include <string>

namespace Kestro
{

class XJPClientAPI
{
public:
    XJPClientAPI() = default;
    XJPClientAPI(const XJPClientAPI&) = delete;
    XJPClientAPI& operator=(const XJPClientAPI&) = delete;

    // The slot order of the virtual operations below is part of the contract: keep it.
    virtual ~XJPClientAPI();
    // E_UNEXPECTED when already created; CoCreateInstance's result otherwise (E_POINTER for success
    // without a pointer). The calling thread must already be in a COM apartment.
    virtual HRESULT Initialize();
    virtual HRESULT GetAppInfo(BSTR request, BSTR* answer);
    virtual HRESULT ReportEvent(BSTR event);
    virtual HRESULT GetTokens(BSTR request, SAFEARRAY** tokens);
    virtual HRESULT Forward12(void* a, void* b, void* c, uint16_t d);
    virtual HRESULT GetPolicy(BSTR appId, BSTR* policy);
    virtual HRESULT Forward14(void* a, void* b, void* c);
    virtual HRESULT Forward15(void* a, void* b);
    virtual bool IsInitialized() const;
    virtual HRESULT GetPolicyItem(BSTR appId, BSTR path, BSTR* value);
    virtual HRESULT GetAppContext(BSTR appId, BSTR* context);
    virtual void Uninitialize();
    // The description the server gave with the last failed call; empty when that call gave none.
    virtual std::wstring GetLastErrorDescription() const;

private:
    HRESULT Capture(HRESULT hr);

    Microsoft::WRL::ComPtr<IXJPClient> m_client;
    std::wstring m_lastError;
};

class XJPGenericCacheObjectAPI
{
public:
    XJPGenericCacheObjectAPI() = default;
    XJPGenericCacheObjectAPI(const XJPGenericCacheObjectAPI&) = delete;
    XJPGenericCacheObjectAPI& operator=(const XJPGenericCacheObjectAPI&) = delete;

    virtual ~XJPGenericCacheObjectAPI();
    virtual HRESULT InitObject();
    virtual HRESULT Forward7(void* a, void* b, void* c);
    virtual HRESULT GetData(BSTR appId, BSTR cacheName, BSTR* data);
    virtual HRESULT Forward10(void* a, void* b, void* c);
    virtual bool IsInitialized() const;
    virtual void Uninitialize();

private:
    Microsoft::WRL::ComPtr<IXJPGenericCacheObject> m_cache;
};

} // namespace Kestro
