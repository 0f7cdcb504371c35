// Stand-in of the suite's common service as an in-process server: the client and cache objects answer as
// a test scripts them in the registry and log every call as one JSON line.
#include "Common/XJPInterfaces.h"
#include "core/ComHolders.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"
#include "message/JSONFormatter.h"

#include <windows.h>
#include <oaidl.h>
#include <wrl/client.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace
{
// Bounds text in both directions. ReadText refuses a value of more than 2 MiB (1,048,576
// characters of two bytes), and Arg cuts a longer argument to 1,048,576 characters.
constexpr size_t kMaxText = 1u << 20;
// Held by LogCall while the log file is opened, written and closed, so that lines from calls on
// different threads of this process do not mix.
std::mutex g_logMutex;

// The variable is read again on every lookup and nothing is cached, so a change to it or to the
// registry takes effect from the next call.
std::wstring ScriptKey()
{
    wchar_t key[512] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"XJP_STANDIN_KEY", key, 512);
    // An unset variable gives 0. A value that does not fit gives the size it needs, which is at
    // least 512, so both cases fall back to the fixed key; 511 characters still fit.
    return (n == 0 || n >= 512) ? std::wstring(L"Software\\OvTests\\XjpStandin") : std::wstring(key, n);
}

// Reads a text value in two passes, size first and then data. The result and the type are written
// only on success, so a caller's variables stay as they were when this returns false.
bool ReadText(const std::wstring& subKey, const std::wstring& name, std::wstring& out, DWORD* type = nullptr)
{
    const std::wstring key = subKey.empty() ? ScriptKey() : ScriptKey() + L"\\" + subKey;
    DWORD bytes = 0;
    DWORD kind = 0;
    // The type filter makes a value of another kind, such as a DWORD, look the same as a missing
    // one. The size is checked before anything is allocated.
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ,
                       &kind, nullptr, &bytes) != ERROR_SUCCESS ||
        bytes > kMaxText * sizeof(wchar_t))
    {
        return false;
    }
    // The two extra characters keep the buffer non-empty and zero-ended whatever size was
    // reported. A value that grows between the two calls fails the second one and counts as
    // missing.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ,
                       &kind, buffer.data(), &bytes) != ERROR_SUCCESS)
    {
        return false;
    }
    size_t chars = bytes / sizeof(wchar_t);
    // The byte count includes the terminator: "abc" comes back as 8 bytes, or 4 characters, and is
    // trimmed to 3. A REG_MULTI_SZ value keeps its zeros, because GetTokens splits on them.
    if (kind == REG_SZ)
    {
        while (chars > 0 && buffer[chars - 1] == L'\0')
        {
            --chars;
        }
    }
    out.assign(buffer.data(), chars);
    if (type != nullptr)
    {
        *type = kind;
    }
    return true;
}

// Numbers are looked up directly under the script key, never in a subkey. A missing value and one
// of another type both give the fallback.
DWORD ReadDword(const std::wstring& name, DWORD fallback)
{
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    return ::RegGetValueW(HKEY_CURRENT_USER, ScriptKey().c_str(), name.c_str(), RRF_RT_REG_DWORD, nullptr,
                          &value, &bytes) == ERROR_SUCCESS
               ? value
               : fallback;
}

// Makes a null BSTR visible in the log, where it would otherwise look like an empty string. The
// result also serves as a registry value name in GetPolicyItem and GetData, so a null name there
// looks up a value called "<null>".
std::wstring Arg(BSTR text)
{
    if (text == nullptr)
    {
        return L"<null>";
    }
    // The length comes from the BSTR's own prefix, so text after an embedded zero is kept.
    const UINT length = ::SysStringLen(text);
    return std::wstring(text, length > kMaxText ? kMaxText : length);
}

// Appends one UTF-8 JSON line with the object, the method and the arguments in call order. Nothing
// is written unless the environment names a log path shorter than MAX_PATH.
void LogCall(const wchar_t* object, const wchar_t* method, const std::vector<std::wstring>& args)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"XJP_STANDIN_LOG", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
    {
        return;
    }
    Kestro::JSONFormatter line;
    line.setString(L"object", object);
    line.setString(L"method", method);
    line.setStringArray(L"args", args);
    const std::wstring text = line.toString();
    // The length is passed explicitly, so the size does not count a terminator and no zero byte
    // ends up in the log.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
    {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size,
                              nullptr, nullptr);
    }
    bytes += "\n";
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Append access puts each write at the end of the file, and OPEN_ALWAYS creates the file on
    // the first call. The handle is declared after the lock, so the file is closed before the next
    // thread may enter.
    Tessel::unique_hfile file(::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
    {
        DWORD written = 0;
        ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    }
}

// The scripted result of a method; a failure carries the scripted description as error information.
HRESULT Outcome(const wchar_t* method, const IID& iid)
{
    // The value name is the method name plus "Result", such as GetTokensResult. A DWORD of
    // 0x80004005 becomes the negative HRESULT E_FAIL; a missing value means S_OK.
    const HRESULT hr = static_cast<HRESULT>(ReadDword(std::wstring(method) + L"Result", S_OK));
    std::wstring description;
    // The description is looked up only for a failure. Success, and a failure without a
    // description, take the else branch, which clears the thread's error object so that the text
    // of an earlier call is not taken for this one's.
    if (FAILED(hr) && ReadText(L"", std::wstring(method) + L"Description", description))
    {
        Microsoft::WRL::ComPtr<ICreateErrorInfo> create;
        if (SUCCEEDED(::CreateErrorInfo(create.GetAddressOf())))
        {
            // Records which interface the error belongs to, so each caller of Outcome passes the
            // interface its method is part of.
            create->SetGUID(iid);
            create->SetDescription(const_cast<wchar_t*>(description.c_str()));
            Microsoft::WRL::ComPtr<IErrorInfo> info;
            if (SUCCEEDED(create.As(&info)))
            {
                ::SetErrorInfo(0, info.Get());
            }
        }
    }
    else
    {
        ::SetErrorInfo(0, nullptr);
    }
    return hr;
}

// Hands out a new BSTR that the caller must free. A missing value gives the fallback, or S_OK with
// a null BSTR when there is no fallback; an empty value gives an empty BSTR that is not null.
HRESULT AnswerText(const std::wstring& subKey, const std::wstring& name, BSTR* out, const wchar_t* fallback)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    std::wstring text;
    if (!ReadText(subKey, name, text))
    {
        if (fallback == nullptr)
        {
            return S_OK; // no text
        }
        text = fallback;
    }
    *out = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // Even empty text gets a BSTR of its own, so null here can only mean that the allocation
    // failed.
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The scripted outcome of a method answering one text: its failure (and no text), or the text.
HRESULT Answer(const wchar_t* method, const IID& iid, const std::wstring& subKey, const std::wstring& name,
               BSTR* out)
{
    const HRESULT hr = Outcome(method, iid);
    // The scripted failure comes before the check of the output pointer: a null pointer gets the
    // scripted code here, and E_POINTER only when the call is to succeed.
    if (FAILED(hr))
    {
        if (out != nullptr)
        {
            *out = nullptr;
        }
        return hr;
    }
    return AnswerText(subKey, name, out, nullptr);
}

// Holds no state of its own: all answers come from the registry at the time of the call, so every
// instance behaves alike.
class Client final : public Tessel::ComObject<IXJPClient, ISupportErrorInfo>
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        // A SupportErrorInfo value of 0 hides the interface, which lets a test play a server that
        // does not offer error information. Without the value the interface is offered.
        if (iid == __uuidof(ISupportErrorInfo) && ReadDword(L"SupportErrorInfo", 1) == 0)
        {
            if (out != nullptr)
            {
                *out = nullptr;
            }
            return E_NOINTERFACE;
        }
        return ComObject::QueryInterface(iid, out);
    }

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override
    {
        return iid == __uuidof(IXJPClient) ? S_OK : S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE GetAppInfo(BSTR request, BSTR* answer) override
    {
        // Logged before the outcome is looked up, so calls scripted to fail appear in the log too.
        // The other methods here keep the same order.
        LogCall(L"client", L"GetAppInfo", {Arg(request)});
        const HRESULT hr = Outcome(L"GetAppInfo", __uuidof(IXJPClient));
        if (FAILED(hr))
        {
            return hr;
        }
        // Without a scripted AppInfo the caller still gets a usable answer: a JSON array with one
        // device and one service address on the local machine.
        return AnswerText(
            L"", L"AppInfo", answer,
            L"[{\"deviceid\":\"standin-device\",\"urls\":[{\"service_name\":\"XJP_NextGen_Messaging_V3\","
            L"\"primary_url\":\"https://localhost/\"}]}]");
    }

    HRESULT STDMETHODCALLTYPE ReportEvent(BSTR event) override
    {
        LogCall(L"client", L"ReportEvent", {Arg(event)});
        // There is no text to answer, so the scripted code goes back unchanged, including success
        // codes such as S_FALSE.
        return Outcome(L"ReportEvent", __uuidof(IXJPClient));
    }

    HRESULT STDMETHODCALLTYPE GetTokens(BSTR request, SAFEARRAY** tokens) override
    {
        LogCall(L"client", L"GetTokens", {Arg(request)});
        if (tokens == nullptr)
        {
            return E_POINTER;
        }
        *tokens = nullptr;
        const HRESULT hr = Outcome(L"GetTokens", __uuidof(IXJPClient));
        if (FAILED(hr))
        {
            return hr;
        }
        std::wstring multi;
        std::vector<std::wstring> texts;
        if (ReadText(L"", L"Tokens", multi))
        {
            // Splits at the zeros and skips empty pieces. For "a", 0, "b", 0, 0 it takes "a" at 0
            // and "b" at 2, finds nothing at 4 and stops at 5.
            for (size_t at = 0; at < multi.size();)
            {
                const size_t end = multi.find(L'\0', at);
                const size_t stop = end == std::wstring::npos ? multi.size() : end;
                if (stop > at)
                {
                    texts.push_back(multi.substr(at, stop - at));
                }
                at = stop + 1;
            }
        }
        // Each row is a pair of neighbouring texts: four texts make two rows, and a fifth is left
        // out. With no Tokens value the array has no rows, but it is still created and returned.
        SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(texts.size() / 2), 0}, {2, 0}};
        // The holder destroys the array when a later step returns early; release() passes it to
        // the caller only once every cell is filled.
        Tessel::unique_safearray array(::SafeArrayCreate(VT_BSTR, 2, bounds));
        if (!array.get())
        {
            return E_OUTOFMEMORY;
        }
        for (size_t row = 0; row < texts.size() / 2; ++row)
        {
            for (LONG column = 0; column < 2; ++column)
            {
                LONG index[2] = {static_cast<LONG>(row), column}; // in the order of the bounds above
                Tessel::unique_bstr cell(texts[row * 2 + static_cast<size_t>(column)]);
                const HRESULT put = ::SafeArrayPutElement(array.get(), index, cell.get()); // copies the text
                if (FAILED(put))
                {
                    return put;
                }
            }
        }
        *tokens = array.release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPolicy(BSTR appId, BSTR* policy) override
    {
        LogCall(L"client", L"GetPolicy", {Arg(appId)});
        const HRESULT hr = Outcome(L"GetPolicy", __uuidof(IXJPClient));
        return FAILED(hr) ? hr : AnswerText(L"", L"Policy", policy, nullptr);
    }

    HRESULT STDMETHODCALLTYPE GetPolicyItem(BSTR appId, BSTR path, BSTR* value) override
    {
        LogCall(L"client", L"GetPolicyItem", {Arg(appId), Arg(path)});
        // The path is the name of a value under the PolicyItems subkey. The application id is only
        // logged and does not affect the answer.
        return Answer(L"GetPolicyItem", __uuidof(IXJPClient), L"PolicyItems", Arg(path), value);
    }

    HRESULT STDMETHODCALLTYPE GetAppContext(BSTR appId, BSTR* context) override
    {
        LogCall(L"client", L"GetAppContext", {Arg(appId)});
        const HRESULT hr = Outcome(L"GetAppContext", __uuidof(IXJPClient));
        // Unscripted context is an empty JSON object, whereas GetPolicy above answers a null BSTR
        // when nothing is scripted.
        return FAILED(hr) ? hr : AnswerText(L"", L"AppContext", context, L"{}");
    }

    // These methods answer E_NOTIMPL without a log line or a scripted result, so a call to one of
    // them leaves no trace in the log.
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Method12(void*, void*, void*, uint16_t) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Method14(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Method15(void*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
};

class Cache final : public Tessel::ComObject<IXJPGenericCacheObject>
{
public:
    HRESULT STDMETHODCALLTYPE GetData(BSTR appId, BSTR cacheName, BSTR* data) override
    {
        LogCall(L"cache", L"GetData", {Arg(appId), Arg(cacheName)});
        // The cache name selects a value under the Cache subkey; the application id is only
        // logged, so all applications see the same data.
        return Answer(L"GetData", __uuidof(IXJPGenericCacheObject), L"Cache", Arg(cacheName), data);
    }
    HRESULT STDMETHODCALLTYPE Reserved3() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Method7(void*, void*, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved9() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Method10(void*, void*, void*) override { return E_NOTIMPL; }
};

// One template serves both classes; the type argument decides what CreateInstance makes.
template <typename Object> class Factory final : public Tessel::ComObject<IClassFactory>
{
public:
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (outer != nullptr)
        {
            return CLASS_E_NOAGGREGATION;
        }
        const HRESULT scripted = static_cast<HRESULT>(ReadDword(L"CreateResult", S_OK));
        // Calls with a null output pointer or an outer object have already returned and are not
        // logged; a creation scripted to fail is. CreateResult sets no error information, as it
        // does not go through Outcome.
        LogCall(L"factory", L"CreateInstance", {});
        if (FAILED(scripted))
        {
            return scripted;
        }
        return Tessel::MakeComObjectFor<Object>(iid, out);
    }
    // No lock count is needed, since DllGetClassObject pins the module and DllCanUnloadNow never
    // agrees to an unload.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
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
    // Stay loaded once used: COM frees in-process servers when an apartment ends, and this module's static
    // C++ runtime must not be unloaded under its own thread callbacks.
    HMODULE self = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&DllGetClassObject), &self);
    // The caller receives a class factory, not the object itself, so iid names an interface of the
    // factory. A class id matching neither test leaves the output null.
    if (IsEqualCLSID(clsid, Kestro::CLSID_XJPClient))
    {
        return Tessel::MakeComObjectFor<Factory<Client>>(iid, out);
    }
    if (IsEqualCLSID(clsid, Kestro::CLSID_XJPGenericCacheObject))
    {
        return Tessel::MakeComObjectFor<Factory<Cache>>(iid, out);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    // Matches the pin taken in DllGetClassObject: COM is told that the module is still in use.
    return S_FALSE;
}
