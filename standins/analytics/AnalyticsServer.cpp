// Stand-in of the suite's analytics COM server, as an in-process server: its class object answers the
// suite's class-factory interface (so the verified creation can check it) and the standard one; the
// server object takes records through the first method after IUnknown and appends each, one per line
// (UTF-8), to the file named by the environment variable ANALYTICS_STANDIN_LOG.
#include "core/ComObject.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <mutex>
#include <string>

struct IAnalyticsStandin : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE Send(BSTR first, BSTR record, BSTR third) = 0;
};
__CRT_UUID_DECL(IAnalyticsStandin, 0xAC29BAF7, 0x7EFF, 0x4A82, 0x8B, 0x29, 0x76, 0xB1, 0xA3, 0xE2, 0x7A, 0x6D)

// The suite's class-factory interface: IUnknown, then CreateInstance(iid, out) without an outer object.
struct IOvClassFactoryStandin : public IUnknown
{
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** out) = 0;
};
__CRT_UUID_DECL(IOvClassFactoryStandin, 0xFD542581, 0x722E, 0x45BE, 0xBE, 0xD4, 0x62, 0xA1, 0xBE, 0x46, 0xAF,
                0x03)

namespace
{
const CLSID kClsid = {0xE782BE15, 0x9936, 0x4A7F, {0x8D, 0xF9, 0x9A, 0xB9, 0x5D, 0x22, 0x9D, 0xF1}};
std::mutex g_fileMutex;

std::string Utf8(const wchar_t* text, UINT length)
{
    if (length == 0)
    {
        return {};
    }
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], n, nullptr, nullptr);
    return out;
}

class Server : public Tessel::ComObject<IAnalyticsStandin>
{
public:
    HRESULT STDMETHODCALLTYPE Send(BSTR first, BSTR record, BSTR third) override
    {
        if (::SysStringLen(first) != 0 || ::SysStringLen(third) != 0 || ::SysStringLen(record) == 0)
        {
            return E_INVALIDARG;
        }
        wchar_t path[MAX_PATH] = {};
        const DWORD n = ::GetEnvironmentVariableW(L"ANALYTICS_STANDIN_LOG", path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH)
        {
            return S_OK; // accepted, kept nowhere
        }
        std::lock_guard<std::mutex> lock(g_fileMutex);
        const Tessel::unique_hfile file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
        {
            return HRESULT_FROM_WIN32(::GetLastError());
        }
        const std::string line = Utf8(record, ::SysStringLen(record)) + "\n";
        DWORD written = 0;
        const BOOL ok =
            ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return ok ? S_OK : E_FAIL;
    }
};

class Factory : public Tessel::ComObject<IOvClassFactoryStandin, IClassFactory>
{
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(REFIID iid, void** out) override { return Create(iid, out); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (outer != nullptr)
        {
            return CLASS_E_NOAGGREGATION;
        }
        return Create(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    static HRESULT Create(REFIID iid, void** out)
    {
        auto* server = new (std::nothrow) Server();
        if (server == nullptr)
        {
            return E_OUTOFMEMORY;
        }
        server->AddRef();
        const HRESULT hr = server->QueryInterface(iid, out);
        server->Release();
        return hr;
    }
};
} // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    DllGetClassObject(REFCLSID clsid, REFIID iid, void** out)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    if (!IsEqualCLSID(clsid, kClsid))
    {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Stay loaded once used: COM frees in-process servers when an apartment ends, and this module's
    // static C++ runtime must not be unloaded under its own thread callbacks.
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&DllGetClassObject), &self);
    auto* factory = new (std::nothrow) Factory();
    if (factory == nullptr)
    {
        return E_OUTOFMEMORY;
    }
    factory->AddRef();
    const HRESULT hr = factory->QueryInterface(iid, out);
    factory->Release();
    return hr;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return S_FALSE;
}
