// Stand-in browser-control library: the four exports, a control object with the slots the display server
// calls, and a native page that shows the alert it reads through "OvDispAlerts" (title, details, one check
// box per option, one button per action, the detail link) and answers through it by name, as the alert
// page's script would: on a click, at a scripted time, or when the alert's time-out runs out. A script file
// beside the library drives it; every call and result goes to a transcript file beside it.
#include "alertcontract/BrowserControl.h"
#include "core/ComObject.h"
#include "core/UniqueHandle.h"

#include <windows.h>
#include <oleauto.h>

#include <cwchar>
#include <map>
#include <new>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Navigate posts this to the page window, so loading starts from the message loop and not inside
// the Navigate call.
constexpr UINT WM_PAGE_LOAD = WM_APP + 1;
constexpr UINT_PTR kAnswerTimer = 1;
constexpr UINT_PTR kTimeoutTimer = 2;
constexpr UINT_PTR kPresentTimer = 3;
// Control ids carry the list index: the button of action 2 is 1002 and the check box of option 2
// is 2002. OnCommand subtracts the base again, so the ranges must stay apart from each other and
// from kLinkId.
constexpr int kActionBase = 1000;
constexpr int kOptionBase = 2000;
constexpr int kLinkId = 900;
constexpr const wchar_t* kPageClass = L"DuDuzuPage";

// Set in DllMain at process attach. Beside needs it to find the library's directory, and the
// page's window class and windows are created with it.
HMODULE g_self = nullptr;
// Set by a successful OvBrwInit and cleared by OvBrwDeInit; Navigate checks it for null before
// calling it.
PFN_OvBrwNotify g_handler = nullptr;
std::mutex g_transcriptLock;

// Turns a file name into a full path in the library's own directory. For a library at
// C:\dir\x.dll, "a.txt" becomes C:\dir\a.txt.
std::wstring Beside(const wchar_t* name)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(g_self, path, MAX_PATH);
    // A returned length of MAX_PATH means the path was cut off. That case, like a failed call,
    // falls back to the bare name, which Windows resolves against the current directory.
    wchar_t* slash = chars != 0 && chars < MAX_PATH ? wcsrchr(path, L'\\') : nullptr;
    if (slash == nullptr)
    {
        return name;
    }
    slash[1] = L'\0';
    return std::wstring(path) + name;
}

// Reads `key` of `section` from the script file as it is on disk now (the test rewrites it from another
// process, so no cached copy is used): UTF-16 with a byte-order mark, else 8-bit text.
std::wstring Script(const std::wstring& section, const wchar_t* key, const wchar_t* fallback)
{
    // All three sharing modes are granted so that another process can rewrite, replace or delete
    // the script while it is being read here.
    Tessel::unique_hfile file(::CreateFileW(Beside(L"duduzu-script.ini").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        // Without a script file each key takes its caller's fallback, so the library also runs
        // unscripted.
        return fallback;
    }
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    // Reading stops at the end of the file, on an error, or once 1 MiB has been collected, which
    // bounds the memory used.
    while (bytes.size() < 1024 * 1024 && ::ReadFile(file.get(), chunk, sizeof(chunk), &read, nullptr) &&
           read != 0)
    {
        bytes.append(chunk, read);
    }
    // The handle is closed before parsing, so the file is held open no longer than the read takes.
    file.reset();
    std::wstring text;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE)
    {
        // The two mark bytes are skipped and the rest is taken as UTF-16 units; the division drops
        // an odd last byte.
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / sizeof(wchar_t));
    }
    else
    {
        // Each byte becomes one character with no code page conversion, so text outside ASCII
        // needs the UTF-16 form.
        text.assign(bytes.begin(), bytes.end());
    }
    bool inSection = false;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find_first_of(L"\r\n", start);
        if (end == std::wstring::npos)
        {
            end = text.size();
        }
        const std::wstring line = text.substr(start, end - start);
        // One separator is stepped over at a time. A CR LF pair therefore yields an extra empty
        // line, which matches neither a header nor a key.
        start = end + 1;
        if (!line.empty() && line[0] == L'[')
        {
            const size_t close = line.find(L']');
            // Any header line ends the section before it. One without a closing bracket matches
            // nothing, so the keys below it are skipped until the next good header.
            inSection = close != std::wstring::npos &&
                        _wcsicmp(line.substr(1, close - 1).c_str(), section.c_str()) == 0;
            continue;
        }
        const size_t equals = line.find(L'=');
        // Names are compared without regard to case but are not trimmed: "Width=400" matches
        // Width, "Width = 400" does not. The first match in the section wins.
        if (inSection && equals != std::wstring::npos && _wcsicmp(line.substr(0, equals).c_str(), key) == 0)
        {
            // Everything after the first equals sign is the value, including further equals signs.
            // A key with nothing after it returns empty text, not the fallback.
            return line.substr(equals + 1);
        }
    }
    return fallback;
}

// Appends one line (UTF-8) to the transcript, which tests in other processes read.
void Note(const std::wstring& line)
{
    // Held from opening the file to closing it, so lines written by different threads of this
    // process do not mix.
    std::lock_guard<std::mutex> guard(g_transcriptLock);
    // Append access puts each write at the end of the file. Opening and closing per line lets
    // another process read a line as soon as Note returns.
    Tessel::unique_hfile file(::CreateFileW(Beside(L"duduzu-transcript.txt").c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        // A transcript that cannot be opened is ignored, so logging never changes what the library
        // answers.
        return;
    }
    const std::wstring text = line + L"\r\n";
    // The first conversion just measures. The text always has at least the line ending, so the
    // buffer is never empty and taking the address of its first character is valid.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                            0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr,
                          nullptr);
    DWORD written = 0;
    ::WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// Gives a value as type and content for the transcript, calling itself for array elements: an
// array of the VT_UI4 values 7 and 9 becomes "list[u4:7,u4:9]".
std::wstring Describe(const VARIANT& value)
{
    VARIANT copy;
    ::VariantInit(&copy);
    std::wstring text;
    if ((V_VT(&value) & VT_ARRAY) != 0)
    {
        SAFEARRAY* array = V_ARRAY(&value);
        LONG lower = 0;
        // With these start values a null array runs the loop zero times and is shown as "list[]".
        LONG upper = -1;
        if (array != nullptr)
        {
            ::SafeArrayGetLBound(array, 1, &lower);
            ::SafeArrayGetUBound(array, 1, &upper);
        }
        text = L"list[";
        for (LONG i = lower; i <= upper; ++i)
        {
            VARIANT element;
            ::VariantInit(&element);
            ::SafeArrayGetElement(array, &i, &element);
            text += (i == lower ? L"" : L",") + Describe(element);
            ::VariantClear(&element);
        }
        return text + L"]";
    }
    switch (V_VT(&value))
    {
    case VT_EMPTY:
        return L"empty";
    case VT_UI4:
        return L"u4:" + std::to_wstring(V_UI4(&value));
    case VT_I4:
        return L"i4:" + std::to_wstring(V_I4(&value));
    case VT_BOOL:
        return V_BOOL(&value) == VARIANT_TRUE ? L"bool:true" : L"bool:false";
    case VT_BSTR:
        return L"text:" + std::wstring(V_BSTR(&value) ? V_BSTR(&value) : L"");
    default:
        // Types without a case of their own go through Automation's text conversion: a VT_I2
        // holding 5 becomes "vt2:5". If that fails, the type number stands alone.
        if (SUCCEEDED(::VariantChangeType(&copy, const_cast<VARIANT*>(&value), 0, VT_BSTR)))
        {
            text = L"vt" + std::to_wstring(V_VT(&value)) + L":" + V_BSTR(&copy);
            ::VariantClear(&copy);
            return text;
        }
        return L"vt" + std::to_wstring(V_VT(&value));
    }
}

// The script object a page passes for results: any name is a property; every put is kept and noted.
class ResultObject final : public IDispatch
{
public:
    // The count starts at one, which belongs to the creator, who must call Release. An empty
    // `known` list lets the object accept any property name; otherwise other names are refused.
    explicit ResultObject(std::wstring call, std::vector<std::wstring> known = {})
        : m_call(std::move(call)), m_known(std::move(known))
    {
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch)
        {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The new count is kept in a local because the object, and m_refs with it, may be gone by
        // the time of the return.
        const LONG refs = ::InterlockedDecrement(&m_refs);
        if (refs == 0)
        {
            // The map holds raw VARIANTs, which do not free themselves, so their strings and
            // object references are released here before the delete.
            for (auto& entry : m_values)
            {
                ::VariantClear(&entry.second);
            }
            delete this;
        }
        return static_cast<ULONG>(refs);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        // One name at a time: named arguments would arrive as further names and are not supported.
        if (count != 1 || names == nullptr || ids == nullptr)
        {
            return E_INVALIDARG;
        }
        const std::wstring name(names[0]);
        if (!m_known.empty())
        {
            bool found = false;
            for (const auto& known : m_known)
            {
                found = found || known == name;
            }
            if (!found)
            {
                ids[0] = DISPID_UNKNOWN;
                return DISP_E_UNKNOWNNAME;
            }
        }
        // An id is the name's position in m_names plus one. Names are appended and never removed,
        // so an id once handed out stays valid for the object's life.
        for (size_t i = 0; i < m_names.size(); ++i)
        {
            if (m_names[i] == name)
            {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        // Asking for a new name is enough to create it. The first one gets id 1, the second id 2,
        // whether or not a value is ever put.
        m_names.push_back(name);
        ids[0] = static_cast<DISPID>(m_names.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO*, UINT*) override
    {
        // Ids start at 1, so 0, which Automation uses for a default member, is refused as well.
        if (id < 1 || static_cast<size_t>(id) > m_names.size())
        {
            return DISP_E_MEMBERNOTFOUND;
        }
        const std::wstring& name = m_names[static_cast<size_t>(id - 1)];
        if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0)
        {
            if (params == nullptr || params->cArgs != 1)
            {
                return DISP_E_BADPARAMCOUNT;
            }
            // A new map entry is zero-initialised, which is VT_EMPTY, so clearing it is valid on
            // the first put too. On later puts the clear frees the old value before the copy.
            VARIANT& slot = m_values[name];
            ::VariantClear(&slot);
            ::VariantCopy(&slot, &params->rgvarg[0]);
            Note(m_call + L" put " + name + L"=" + Describe(slot));
            return S_OK;
        }
        if (result != nullptr)
        {
            ::VariantInit(result);
            // Reading a name that was never put succeeds with an empty VARIANT, much as script
            // sees an undefined property.
            auto found = m_values.find(name);
            return found != m_values.end() ? ::VariantCopy(result, &found->second) : S_OK;
        }
        return S_OK;
    }

    // The pointer leads into the map: the value changes with the next put of that name and is gone
    // after the last Release. Null means the name was never put.
    const VARIANT* Get(const wchar_t* name) const
    {
        auto found = m_values.find(name);
        return found != m_values.end() ? &found->second : nullptr;
    }

private:
    // Private, so the object cannot live on the stack or be deleted from outside; Release is the
    // way it ends.
    ~ResultObject() = default;
    volatile LONG m_refs = 1;
    std::wstring m_call;
    std::vector<std::wstring> m_known;
    std::vector<std::wstring> m_names;
    std::map<std::wstring, VARIANT> m_values;
};

// Converts by Automation rules, so the text "12" gives 12. The fallback is for a missing value or
// one that does not convert; an empty VARIANT converts to 0 instead.
DWORD NumberOf(const VARIANT* value, DWORD fallback)
{
    if (value == nullptr)
    {
        return fallback;
    }
    VARIANT copy;
    ::VariantInit(&copy);
    if (FAILED(::VariantChangeType(&copy, const_cast<VARIANT*>(value), 0, VT_UI4)))
    {
        return fallback;
    }
    return V_UI4(&copy);
}

// There is no conversion here: a number, an empty value and a null string all give empty text.
std::wstring TextOf(const VARIANT* value)
{
    return value != nullptr && V_VT(value) == VT_BSTR && V_BSTR(value) != nullptr ? V_BSTR(value) : L"";
}

// Anything but an array of VARIANTs gives an empty list, so callers need no type check. The
// elements are copies with strings of their own, which the receiver has to clear, as Layout does.
std::vector<VARIANT> ListOf(const VARIANT* value)
{
    std::vector<VARIANT> items;
    if (value == nullptr || V_VT(value) != (VT_ARRAY | VT_VARIANT) || V_ARRAY(value) == nullptr)
    {
        return items;
    }
    LONG lower = 0;
    LONG upper = -1;
    ::SafeArrayGetLBound(V_ARRAY(value), 1, &lower);
    ::SafeArrayGetUBound(V_ARRAY(value), 1, &upper);
    // The loop follows the array's own bounds, so an array starting at index 1 still fills the
    // vector from 0.
    for (LONG i = lower; i <= upper; ++i)
    {
        VARIANT element;
        ::VariantInit(&element);
        ::SafeArrayGetElement(V_ARRAY(value), &i, &element);
        items.push_back(element);
    }
    return items;
}

// A SAFEARRAY of VARIANTs (or of `type` when not VT_VARIANT) with lower bound `lower`.
VARIANT MakeArray(const std::vector<VARIANT>& items, LONG lower = 0, VARTYPE type = VT_VARIANT)
{
    // The bound is the count followed by the first index: one item with lower bound 1 is stored at
    // index 1, and index 0 does not exist.
    SAFEARRAYBOUND bound = {static_cast<ULONG>(items.size()), lower};
    SAFEARRAY* array = ::SafeArrayCreate(type, 1, &bound);
    for (size_t i = 0; array != nullptr && i < items.size(); ++i)
    {
        LONG index = lower + static_cast<LONG>(i);
        if (type == VT_VARIANT)
        {
            ::SafeArrayPutElement(array, &index, const_cast<VARIANT*>(&items[i]));
        }
        else
        {
            // The raw element is a four-byte LONG, so `type` must be an integer type of that size,
            // such as the VT_I4 that Malformed passes.
            LONG number = static_cast<LONG>(NumberOf(&items[i], 0));
            ::SafeArrayPutElement(array, &index, &number);
        }
    }
    VARIANT value;
    ::VariantInit(&value);
    // The result owns the array; when it is passed to Call, it is freed there with the other
    // arguments.
    V_VT(&value) = static_cast<VARTYPE>(VT_ARRAY | type);
    V_ARRAY(&value) = array;
    return value;
}

VARIANT Number(DWORD number)
{
    VARIANT value;
    ::VariantInit(&value);
    V_VT(&value) = VT_UI4;
    V_UI4(&value) = number;
    return value;
}

VARIANT Bool(bool flag)
{
    VARIANT value;
    ::VariantInit(&value);
    V_VT(&value) = VT_BOOL;
    V_BOOL(&value) = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return value;
}

// Adds a reference for the VARIANT, which Call gives back through VariantClear. The creator's own
// reference is untouched and still needs its Release.
VARIANT Dispatch(IDispatch* object)
{
    VARIANT value;
    ::VariantInit(&value);
    V_VT(&value) = VT_DISPATCH;
    V_DISPATCH(&value) = object;
    object->AddRef();
    return value;
}

// The control's browser: only the optical zoom does real work (the display sets it to fit the page to the
// screen's DPI and asks for what was applied); every other operation is not implemented. The zoom the
// browser applies is the one asked for, or the script's "ActualZoom" (a browser that has zoom steps of its
// own), and each set and query is noted in the transcript.
class WebBrowser final
    : public Tessel::ComObject<Tessel::Chain<IWebBrowser2, IWebBrowserApp, IWebBrowser, IDispatch>>
{
public:
    // The browser's own zoom bounds, in per cent.
    static constexpr LONG kMinZoom = 10;
    static constexpr LONG kMaxZoom = 1000;

    // Handles the optical zoom in two forms: an empty `in` asks for the current zoom, a VT_I4 sets
    // it. Both outputs are cleared before being filled, so a caller must pass an initialised
    // VARIANT.
    HRESULT STDMETHODCALLTYPE ExecWB(OLECMDID command, OLECMDEXECOPT, VARIANT* in, VARIANT* out) override
    {
        if (command != OLECMDID_OPTICAL_ZOOM)
        {
            Note(L"browser ExecWB " + std::to_wstring(command) + L" not supported");
            return OLECMDERR_E_NOTSUPPORTED;
        }
        if (in == nullptr || V_VT(in) == VT_EMPTY || V_VT(in) == VT_NULL)
        {
            // The query form: what is applied now.
            if (out == nullptr)
            {
                return E_POINTER;
            }
            ::VariantClear(out);
            V_VT(out) = VT_I4;
            V_I4(out) = m_zoom;
            Note(L"browser OpticalZoom query -> " + std::to_wstring(m_zoom));
            return S_OK;
        }
        // A value of another type or outside 10 to 1000 is refused before m_zoom changes, so a
        // later query still reports the earlier zoom.
        if (V_VT(in) != VT_I4 || V_I4(in) < kMinZoom || V_I4(in) > kMaxZoom)
        {
            Note(L"browser OpticalZoom " + Describe(*in) + L" refused");
            return E_INVALIDARG;
        }
        const std::wstring actual = Script(L"library", L"ActualZoom", L"");
        // A missing key gives 0, which lies below kMinZoom and so means "use the value asked for".
        const LONG scripted = actual.empty() ? 0 : static_cast<LONG>(wcstol(actual.c_str(), nullptr, 10));
        // Asked for 150 with ActualZoom=125, the zoom becomes 125 and the transcript shows "150 ->
        // 125". With ActualZoom=5, which is out of bounds, it becomes 150.
        m_zoom = scripted >= kMinZoom && scripted <= kMaxZoom ? scripted : V_I4(in);
        if (out != nullptr)
        {
            ::VariantClear(out);
            V_VT(out) = VT_I4;
            V_I4(out) = m_zoom;
        }
        Note(L"browser OpticalZoom " + std::to_wstring(V_I4(in)) + L" -> " + std::to_wstring(m_zoom));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override
    {
        if (count == nullptr)
        {
            return E_POINTER;
        }
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override
    {
        return E_NOTIMPL;
    }
    // These unimplemented operations leave their output parameters untouched, so a caller must
    // check the HRESULT before reading one.
    HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoHome() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GoSearch() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate(BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Refresh() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Refresh2(VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Application(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Parent(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Container(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Document(IDispatch**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TopLevelContainer(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Type(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Left(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Left(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Top(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Top(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Width(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Width(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Height(LONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Height(LONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocationName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_LocationURL(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Busy(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Quit() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ClientToWindow(int*, int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HWND(SHANDLE_PTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FullName(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_StatusText(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_StatusText(BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ToolBar(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_ToolBar(int) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_MenuBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_MenuBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_FullScreen(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Navigate2(VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueryStatusWB(OLECMDID, OLECMDF*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ShowBrowserBar(VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_ReadyState(READYSTATE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Offline(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Offline(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Silent(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Silent(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RegisterAsBrowser(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RegisterAsBrowser(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_RegisterAsDropTarget(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_RegisterAsDropTarget(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TheaterMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_TheaterMode(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AddressBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_AddressBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }

private:
    // What a query reports before the first set: 100 per cent, unscaled.
    LONG m_zoom = 100;
};

class Page;

// The control object: the table the display server calls.
class Control final : public OvBrwObject
{
public:
    // The numbers in the Reserved names count the slots in declaration order: Init is slot 2,
    // Navigate slot 8, Relayout slot 14 and GetWebBrowser slot 25.
    HRESULT STDMETHODCALLTYPE Reserved0() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Init() override
    {
        Note(L"control Init");
        return S_OK;
    }
    void STDMETHODCALLTYPE Destroy() override;
    HRESULT STDMETHODCALLTYPE CreateInWindow(HWND parent) override;
    // Fails before CreateInWindow has made the page and after Destroy. The window still belongs to
    // the control.
    HRESULT STDMETHODCALLTYPE GetContentWindow(HWND* window) override
    {
        if (window == nullptr)
        {
            return E_POINTER;
        }
        *window = m_page;
        return m_page != nullptr ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
    // Leaves a line in the transcript and nothing else; the window and the object last until
    // Destroy.
    HRESULT STDMETHODCALLTYPE Close() override
    {
        Note(L"control Close");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(BSTR address) override;
    // Reports the key as not taken, which leaves its handling to the caller.
    HRESULT STDMETHODCALLTYPE TranslateAccel(MSG*, int, int* taken) override
    {
        if (taken != nullptr)
        {
            *taken = 0;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetNamedValue(BSTR name, VARIANT value) override
    {
        const std::wstring key(name ? name : L"");
        Note(L"control SetNamedValue " + key + L" vt" + std::to_wstring(V_VT(&value)));
        // Other names are noted and accepted without effect. This one has to arrive before the
        // page loads, since Load stops at once when there is no object to ask for the alert.
        if (key == L"OvDispAlerts" && V_VT(&value) == VT_DISPATCH && V_DISPATCH(&value) != nullptr)
        {
            if (m_alerts != nullptr)
            {
                m_alerts->Release();
            }
            // The control holds a reference of its own, released when another object replaces this
            // one or in the destructor; the VARIANT stays the caller's.
            m_alerts = V_DISPATCH(&value);
            m_alerts->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reserved11() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved12() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved13() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Relayout() override;
    HRESULT STDMETHODCALLTYPE Reserved15() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved16() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved17() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved18() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved19() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved20() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved21() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved22() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved23() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reserved24() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetWebBrowser(IWebBrowser2** browser) override
    {
        if (browser == nullptr)
        {
            return E_POINTER;
        }
        *browser = nullptr;
        if (!m_browser)
        {
            m_browser = Tessel::MakeComObject<WebBrowser>();
            if (!m_browser)
            {
                return E_OUTOFMEMORY;
            }
        }
        // The query gives the caller a separate reference, while m_browser keeps the object alive
        // between requests so that its zoom is not lost.
        return m_browser->QueryInterface(__uuidof(IWebBrowser2), reinterpret_cast<void**>(browser));
    }

    // The page, on the window thread. Entry points hold the object while they run (Enter/Leave; Leave
    // returns false when it was destroyed meanwhile and is gone now).
    void Enter();
    bool Leave();
    // To be checked after a call into the alert object, because Destroy may have run meanwhile.
    // The members still exist until Leave, but the page window is gone.
    bool Gone() const { return m_destroyPending; }
    void Load();
    // Asks for the page's size (the popup then shows) and arms the scripted answer and the time-out.
    void Present();
    void OnCommand(int id);
    void OnTimer(UINT_PTR id);
    void Layout();

private:
    // Private, because the object ends itself, in Destroy or in the last Leave. The browser
    // reference is dropped by its smart pointer.
    ~Control()
    {
        if (m_alerts != nullptr)
        {
            m_alerts->Release();
        }
        if (m_result != nullptr)
        {
            m_result->Release();
        }
    }
    // Calls `method` of the page object by name with `args` (in call order) and the result object last;
    // its plResult, or the HRESULT when the call itself failed.
    LONG Call(const wchar_t* method, std::vector<VARIANT> args, IDispatch* result = nullptr);
    void Act(const std::wstring& answer);
    void Action(DWORD alertId, DWORD actionId, bool fromBoxes, const std::wstring& scripted);
    void Malformed();

    HWND m_parent = nullptr;
    HWND m_page = nullptr;
    IDispatch* m_alerts = nullptr;
    // Made on the first request; it keeps its zoom for the life of the control.
    Microsoft::WRL::ComPtr<WebBrowser> m_browser;
    // The answer of GetAlert. It is kept after loading because Layout takes the texts from it and
    // Present the time-out.
    ResultObject* m_result = nullptr;
    // The script section for this alert, chosen once by Load: the one named by its title, or
    // "default".
    std::wstring m_section;
    DWORD m_alertId = 0;
    DWORD m_defaultAction = 0;
    // Index i belongs to the control with id kActionBase + i. The option vectors below run in
    // parallel in the same way, with kOptionBase.
    std::vector<DWORD> m_actionIds;
    std::vector<DWORD> m_optionIds;
    std::vector<HWND> m_optionBoxes;  // null for a box out of view
    std::vector<bool> m_optionChecks; // the state each box was drawn with
    std::vector<HWND> m_children;
    // Every control the page laid out, in view or not, as a browser keeps its document's elements.
    struct Laid
    {
        std::wstring text;
        RECT place;
    };
    std::vector<Laid> m_laid;
    // Set once an answer for this alert has been accepted; from then on clicks and timers are
    // ignored.
    bool m_answered = false;
    // Counts message handlers now running, which can nest when a call into the alert object pumps
    // messages. Destroy may delete the object at once only while this is zero.
    int m_busy = 0;
    bool m_destroyPending = false;
};

// Null until CreateInWindow has stored the pointer and again after Destroy has cleared it, so
// PageProc checks it before use.
Control* ControlOf(HWND window)
{
    return reinterpret_cast<Control*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Each handler runs between Enter and Leave. After Leave the control may have been deleted, so
// nothing touches it from there on.
LRESULT CALLBACK PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Control* control = ControlOf(window);
    switch (message)
    {
    case WM_PAGE_LOAD:
        if (control != nullptr)
        {
            control->Enter();
            control->Load();
            control->Leave();
        }
        return 0;
    case WM_COMMAND:
        // Check boxes and buttons both report clicks this way; other notifications are dropped.
        if (control != nullptr && HIWORD(wParam) == BN_CLICKED)
        {
            control->Enter();
            control->OnCommand(LOWORD(wParam));
            control->Leave();
        }
        return 0;
    case WM_TIMER:
        if (control != nullptr)
        {
            control->Enter();
            control->OnTimer(wParam);
            control->Leave();
        }
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// Ends the control: at once when no handler is running, otherwise through the Leave of the
// outermost one. The caller must not use the pointer afterwards in either case.
void Control::Destroy()
{
    Note(L"control Destroy");
    // The pointer is taken off the window before the window is destroyed, so messages sent during
    // destruction find no control. The child controls go with their parent window.
    if (m_page != nullptr && ::IsWindow(m_page))
    {
        ::SetWindowLongPtrW(m_page, GWLP_USERDATA, 0);
        ::DestroyWindow(m_page);
    }
    m_page = nullptr;
    // A page in the middle of a script call (the popup can close while the call waits) goes when the
    // call is over, like a browser keeping its script alive.
    if (m_busy > 0)
    {
        m_destroyPending = true;
        return;
    }
    delete this;
}

void Control::Enter()
{
    ++m_busy;
}

bool Control::Leave()
{
    // Just the outermost Leave reaches zero, so a Destroy made during a nested message does not
    // delete the object under the handlers still running.
    if (--m_busy == 0 && m_destroyPending)
    {
        delete this;
        return false;
    }
    return true;
}

// Creates the page as a child filling the parent. Registering the class again for a second control
// fails harmlessly, because the class from the first is still there, so that result is not
// checked.
HRESULT Control::CreateInWindow(HWND parent)
{
    WNDCLASSEXW windowClass = {};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = PageProc;
    windowClass.hInstance = g_self;
    windowClass.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kPageClass;
    ::RegisterClassExW(&windowClass);
    m_parent = parent;
    RECT client = {};
    ::GetClientRect(parent, &client);
    // A client rectangle starts at 0,0, so its right and bottom are the width and height.
    m_page = ::CreateWindowExW(0, kPageClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                               client.right, client.bottom, parent, nullptr, g_self, nullptr);
    if (m_page == nullptr)
    {
        return HRESULT_FROM_WIN32(::GetLastError());
    }
    ::SetWindowLongPtrW(m_page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    Note(L"control CreateInWindow");
    return S_OK;
}

HRESULT Control::Navigate(BSTR address)
{
    std::wstring text(address ? address : L"");
    // The handler gets a writable copy and may replace the address in place. The outcome goes to
    // the transcript alone: the same native page loads whatever the address is.
    wchar_t buffer[kBrwAddressChars] = {};
    // Stays -1 when no handler is registered or the address, with its terminator, does not fit the
    // buffer.
    int translated = -1;
    if (text.size() < kBrwAddressChars && g_handler != nullptr)
    {
        wcscpy(buffer, text.c_str());
        translated = g_handler(1, buffer);
    }
    Note(L"control Navigate " + text + L" -> " + buffer + L" (" + std::to_wstring(translated) + L")");
    // Like a browser: the page loads after the call has returned.
    ::PostMessageW(m_page, WM_PAGE_LOAD, 0, 0);
    return S_OK;
}

// Fits the page window to its parent again. The controls on it keep their places; Layout is not
// run from here.
HRESULT Control::Relayout()
{
    if (m_page != nullptr && m_parent != nullptr)
    {
        RECT client = {};
        ::GetClientRect(m_parent, &client);
        ::MoveWindow(m_page, 0, 0, client.right, client.bottom, TRUE);
    }
    return S_OK;
}

// Takes over `args` and clears them after the call, so a caller must not reuse a string or array
// it has passed. The script object is reached by name, as script would do it, not through a fixed
// table.
LONG Control::Call(const wchar_t* method, std::vector<VARIANT> args, IDispatch* result)
{
    if (m_alerts == nullptr)
    {
        return E_POINTER;
    }
    if (result != nullptr)
    {
        args.push_back(Dispatch(result));
    }
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(method)};
    HRESULT hr = m_alerts->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // Automation expects arguments last to first: for ResizeWindow the result object is element 0
    // and the alert id the last. The reversed vector holds plain copies of the same VARIANTs, so
    // clearing `args` alone is right.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT answer;
    ::VariantInit(&answer);
    if (SUCCEEDED(hr))
    {
        hr = m_alerts->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &answer, nullptr,
                              nullptr);
    }
    for (VARIANT& arg : args)
    {
        ::VariantClear(&arg);
    }
    // A failed lookup or call gives its HRESULT. After a successful one the returned value counts
    // if it converts to a number, so S_OK with an answer of 5 gives 5.
    LONG code = hr;
    VARIANT converted;
    ::VariantInit(&converted);
    if (SUCCEEDED(hr) && SUCCEEDED(::VariantChangeType(&converted, &answer, 0, VT_I4)))
    {
        code = V_I4(&converted);
    }
    ::VariantClear(&answer);
    // Written after the call, so the puts made on the result object come before this line in the
    // transcript.
    Note(std::wstring(L"page ") + method + L" -> " + std::to_wstring(code));
    return code;
}

// Builds the page from the GetAlert result. The controls of an earlier layout are destroyed first,
// and the vectors are emptied so that indexes and control ids start again from zero.
void Control::Layout()
{
    for (HWND child : m_children)
    {
        ::DestroyWindow(child);
    }
    m_children.clear();
    m_optionBoxes.clear();
    m_optionChecks.clear();
    m_laid.clear();
    RECT view = {};
    if (!::GetClientRect(m_page, &view) || ::IsRectEmpty(&view))
    {
        // Not sized yet: the size the page will ask for.
        view = {0, 0, _wtoi(Script(m_section, L"Width", L"400").c_str()),
                _wtoi(Script(m_section, L"Height", L"300").c_str())};
    }
    // Like a browser, the page draws in its one window: only a control in view is given a window of its
    // own (so that a test can find and click it); the others are laid out without one. Scripted "Windows"
    // "every": a page whose every control is a window of its own (as one full of embedded objects).
    const bool windowEach = Script(m_section, L"Windows", L"view") == L"every";
    auto add = [this, &view, windowEach](const wchar_t* type, const std::wstring& text, DWORD style, int id,
                                         int x, int y, int w, int h) -> HWND
    {
        // The place is recorded before the view test, so m_laid also has the controls that get no
        // window. In a view 300 high, a box at y 310 is recorded and null is returned for it.
        const RECT place = {x, y, x + w, y + h};
        m_laid.push_back({text, place});
        RECT shown = {};
        if (!windowEach && !::IntersectRect(&shown, &place, &view))
        {
            return nullptr;
        }
        HWND child =
            ::CreateWindowExW(0, type, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_page,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), g_self, nullptr);
        m_children.push_back(child);
        return child;
    };
    // The page grows downwards from here: the title at 40, a main text at 70, then without other
    // texts two options at 114 and 142, the action buttons at 170 and the link at 210.
    int y = 40; // the top band drags the popup
    add(L"STATIC", TextOf(m_result->Get(L"Title")), SS_LEFT, 0, 10, y, 360, 24);
    y += 30;
    // The texts of the alert as its page shows them: the main text (which every alert has), the details
    // and the recommendation, each only when there is one.
    for (const wchar_t* name : {L"DefaultContent", L"DetailsContent", L"RecommendedText"})
    {
        const std::wstring text = TextOf(m_result->Get(name));
        if (!text.empty())
        {
            add(L"STATIC", text, SS_LEFT, 0, 10, y, 360, 40);
            y += 44;
        }
    }
    const std::vector<VARIANT> optionTexts = ListOf(m_result->Get(L"OptionTexts"));
    const std::vector<VARIANT> optionIds = ListOf(m_result->Get(L"OptionIds"));
    const std::vector<VARIANT> optionStates = ListOf(m_result->Get(L"OptionEnabledValues"));
    m_optionIds.clear();
    // The ids decide how many options there are. A missing text gives an empty label and a missing
    // state an unchecked box, so shorter parallel lists are never read past their end.
    for (size_t i = 0; i < optionIds.size(); ++i)
    {
        m_optionIds.push_back(NumberOf(&optionIds[i], 0));
        HWND box = add(L"BUTTON", i < optionTexts.size() ? TextOf(&optionTexts[i]) : L"", BS_AUTOCHECKBOX,
                       kOptionBase + static_cast<int>(i), 10, y, 360, 24);
        const bool checked = i < optionStates.size() && NumberOf(&optionStates[i], 0) != 0;
        if (box != nullptr)
        {
            ::SendMessageW(box, BM_SETCHECK, checked, 0);
        }
        // A null box is stored too, so that index i means the same option in all three vectors;
        // Action falls back to the drawn state for it.
        m_optionBoxes.push_back(box);
        m_optionChecks.push_back(checked);
        y += 28;
    }
    const std::vector<VARIANT> actionNames = ListOf(m_result->Get(L"ActionNames"));
    const std::vector<VARIANT> actionIds = ListOf(m_result->Get(L"ActionIds"));
    m_actionIds.clear();
    for (size_t i = 0; i < actionIds.size(); ++i)
    {
        m_actionIds.push_back(NumberOf(&actionIds[i], 0));
        // Actions stand side by side, 120 apart and 110 wide: the third begins at x 250.
        add(L"BUTTON", i < actionNames.size() ? TextOf(&actionNames[i]) : L"", BS_PUSHBUTTON,
            kActionBase + static_cast<int>(i), 10 + static_cast<int>(i) * 120, y, 110, 30);
    }
    y += 40;
    const std::wstring link = TextOf(m_result->Get(L"DetailLinkText"));
    if (!link.empty())
    {
        add(L"BUTTON", link, BS_PUSHBUTTON | BS_FLAT, kLinkId, 10, y, 200, 24);
    }
    for (auto* list : {&optionTexts, &optionIds, &optionStates, &actionNames, &actionIds})
    {
        // The loop variable is a plain copy pointing at the same string as the list's element, so
        // clearing it frees that string. The lists must not be read after this.
        for (VARIANT item : *list)
        {
            ::VariantClear(&item);
        }
    }
}

// Fetches the alert, picks its script section and lays out the page. The popup gets its size in
// Present, directly or after a scripted delay.
void Control::Load()
{
    if (m_alerts == nullptr)
    {
        Note(L"page without OvDispAlerts");
        return;
    }
    if (m_result != nullptr)
    {
        // A second Navigate loads again, so the result of the previous load is released first.
        m_result->Release();
    }
    m_result = new ResultObject(L"GetAlert");
    // A nonzero code, or a control destroyed during the call, leaves the page empty with no timers
    // set.
    if (Call(L"GetAlert", {}, m_result) != 0 || Gone())
    {
        return;
    }
    m_alertId = NumberOf(m_result->Get(L"AlertId"), 0);
    const std::wstring title = TextOf(m_result->Get(L"Title"));
    // The title's section counts only if it has a non-empty Answer. Otherwise all keys come from
    // "default"; the two sections are never mixed for one alert.
    m_section = Script(title, L"Answer", L"").empty() ? L"default" : title;
    if (Script(m_section, L"Answer", L"") == L"freeze")
    {
        // A page whose thread stops answering for a while, as one stuck in a call that does not return.
        Note(L"page script [" + m_section + L"] freeze");
        ::Sleep(static_cast<DWORD>(_wtoi(Script(m_section, L"FreezeMs", L"30000").c_str())));
        // The sleep blocks the window thread itself. Afterwards the page stays without controls,
        // size request or timers.
        return;
    }
    const std::vector<VARIANT> actionIds = ListOf(m_result->Get(L"ActionIds"));
    const std::vector<VARIANT> defaults = ListOf(m_result->Get(L"DefaultActionStates"));
    // The first action is the default unless another is marked: ids 1, 2, 3 with states false,
    // true, false give 2. Without actions it is 0.
    m_defaultAction = actionIds.empty() ? 0 : NumberOf(&actionIds[0], 0);
    for (size_t i = 0; i < actionIds.size() && i < defaults.size(); ++i)
    {
        if (V_VT(&defaults[i]) == VT_BOOL && V_BOOL(&defaults[i]) == VARIANT_TRUE)
        {
            m_defaultAction = NumberOf(&actionIds[i], 0);
            break;
        }
    }
    Layout();
    // A page that takes its time to come up (as one loading its resources).
    const UINT presentDelay = static_cast<UINT>(_wtoi(Script(m_section, L"ResizeDelayMs", L"0").c_str()));
    // A timer is used rather than a sleep so that the window keeps handling messages during the
    // delay; OnTimer then calls Present.
    if (presentDelay != 0)
    {
        ::SetTimer(m_page, kPresentTimer, presentDelay, nullptr);
        return;
    }
    Present();
}

void Control::Present()
{
    const std::wstring resize = Script(m_section, L"Resize", L"yes");
    if (resize != L"no")
    {
        const DWORD width = _wtoi(Script(m_section, L"Width", L"400").c_str());
        const DWORD height = _wtoi(Script(m_section, L"Height", L"300").c_str());
        ResultObject* result = new ResultObject(L"ResizeWindow");
        Call(L"ResizeWindow", {Number(m_alertId), Number(width), Number(height), Bool(false)}, result);
        result->Release();
        // The popup can be closed while it is being resized; no timers may be set then, as the
        // page window no longer exists.
        if (Gone())
        {
            return;
        }
    }
    const std::wstring answer = Script(m_section, L"Answer", L"click");
    Note(L"page script [" + m_section + L"] " + answer);
    // "click" waits for a real click and "never" for nothing. Other answers go through a timer
    // even with a delay of 0, so Act runs from the message loop after this method has returned.
    if (answer != L"click" && answer != L"never")
    {
        ::SetTimer(m_page, kAnswerTimer,
                   static_cast<UINT>(_wtoi(Script(m_section, L"DelayMs", L"0").c_str())), nullptr);
    }
    // 0xFFFFFFFF means no time-out, and a missing value is treated the same way. With "never" the
    // time-out is not armed either, so the page stays up unanswered unless it is clicked.
    const DWORD timeout = NumberOf(m_result->Get(L"Timeout"), 0xFFFFFFFF);
    if (timeout != 0xFFFFFFFF && answer != L"never")
    {
        ::SetTimer(m_page, kTimeoutTimer, timeout, nullptr);
    }
}

void Control::OnTimer(UINT_PTR id)
{

    // Windows timers repeat, so each is stopped at its first tick; without this an answer would be
    // sent again and again.
    if (m_page != nullptr)
    {
        ::KillTimer(m_page, id);
    }
    if (m_answered)
    {
        return;
    }
    if (id == kPresentTimer)
    {
        Present();
    }
    else if (id == kTimeoutTimer)
    {
        Act(L"timeout");
    }
    else if (id == kAnswerTimer)
    {
        // The answer is read afresh when the timer fires, so a script changed during the delay
        // takes effect.
        Act(Script(m_section, L"Answer", L"click"));
    }
}

void Control::OnCommand(int id)
{
    if (m_answered)
    {
        return;
    }
    // Check box ids fall outside this range and need no code: the boxes toggle themselves and
    // Action reads them when a button is pressed.
    if (id >= kActionBase && id < kActionBase + static_cast<int>(m_actionIds.size()))
    {
        Action(m_alertId, m_actionIds[static_cast<size_t>(id - kActionBase)], true, L"");
    }
    else if (id == kLinkId)
    {
        // Following the link is no answer: m_answered stays false, so the action buttons still
        // work afterwards.
        ResultObject* result = new ResultObject(L"LinkClicked");
        Call(L"LinkClicked", {Number(m_alertId), Number(_wtoi(Script(m_section, L"Link", L"1").c_str()))},
             result);
        result->Release();
    }
}

// Answers with `actionId` and the option states: the check boxes as the user left them, or the scripted
// "id:state" list.
void Control::Action(DWORD alertId, DWORD actionId, bool fromBoxes, const std::wstring& scripted)
{
    std::vector<VARIANT> ids;
    std::vector<VARIANT> states;
    if (fromBoxes)
    {
        for (size_t i = 0; i < m_optionIds.size() && i < m_optionBoxes.size(); ++i)
        {
            ids.push_back(Number(m_optionIds[i]));
            // A visible box is asked for its present state, so the user's changes count. An option
            // laid out without a window reports the state it was drawn with, since nobody could
            // have clicked it.
            const bool checked = m_optionBoxes[i] != nullptr
                                     ? ::SendMessageW(m_optionBoxes[i], BM_GETCHECK, 0, 0) == BST_CHECKED
                                     : m_optionChecks[i];
            states.push_back(Bool(checked));
        }
    }
    else
    {
        // Reads "7:1,9:0" as option 7 on and option 9 off.
        const wchar_t* at = scripted.c_str();
        while (*at != L'\0')
        {
            wchar_t* end = nullptr;
            const DWORD option = wcstoul(at, &end, 10);
            // A piece without a number and colon ends the list, and the pairs before it are still
            // sent: "7:1,x" gives option 7 alone.
            if (end == at || *end != L':')
            {
                break;
            }
            const long state = wcstol(end + 1, &end, 10);
            ids.push_back(Number(option));
            states.push_back(Bool(state != 0));
            // Without a comma the position stays at the odd character, where the next round finds
            // no number and stops.
            at = *end == L',' ? end + 1 : end;
        }
    }
    ResultObject* result = new ResultObject(L"AlertAction");
    const LONG code =
        Call(L"AlertAction",
             {Number(alertId), Number(actionId), MakeArray(ids), MakeArray(states), Bool(false)}, result);
    result->Release();
    // An accepted answer for another alert does not count, and a refused one leaves the page open
    // for another try. An earlier true is never taken back.
    m_answered = m_answered || (code == 0 && alertId == m_alertId);
}

void Control::Act(const std::wstring& answer)
{
    // Without a scripted Action the alert's default action from Load is used.
    const DWORD action =
        _wtoi(Script(m_section, L"Action", std::to_wstring(m_defaultAction).c_str()).c_str());
    if (answer == L"action")
    {
        // Without scripted Options both arrays are sent empty; the state of the boxes is not used.
        Action(m_alertId, action, false, Script(m_section, L"Options", L""));
    }
    else if (answer == L"dismiss")
    {
        Action(m_alertId, action, true, L"");
    }
    else if (answer == L"timeout")
    {
        VARIANT empty;
        ::VariantInit(&empty);
        ResultObject* result = new ResultObject(L"AlertAction");
        // A time-out names no action and no options: three empty values, with the last flag true
        // where the other answers pass false.
        m_answered = Call(L"AlertAction", {Number(m_alertId), empty, empty, empty, Bool(true)}, result) == 0;
        result->Release();
    }
    else if (answer == L"link")
    {
        ResultObject* result = new ResultObject(L"LinkClicked");
        Call(L"LinkClicked", {Number(m_alertId), Number(_wtoi(Script(m_section, L"Link", L"1").c_str()))},
             result);
        result->Release();
        // The click may have closed the popup and destroyed the control; the action follows only
        // if it is still there.
        if (!Gone())
        {
            Action(m_alertId, action, false, L"");
        }
    }
    else if (answer == L"stale")
    {
        // Answers naming another alert: none may close this one.
        Action(m_alertId - 1, action, false, L"");
        if (Gone())
        {
            return;
        }
        // The same wrong id is tried on the link as well, so both ways of naming another alert are
        // covered.
        ResultObject* result = new ResultObject(L"LinkClicked");
        Call(L"LinkClicked", {Number(m_alertId - 1), Number(5)}, result);
        result->Release();
    }
    else if (answer == L"malformed")
    {
        Malformed();
    }
}

// Calls a page script could make by mistake; each must come back as a code, never as a fault.
void Control::Malformed()
{
    VARIANT empty;
    ::VariantInit(&empty);
    // Runs one case and notes its label first, so the transcript shows which case a result code
    // belongs to. Once the control is gone, further cases are skipped, but their arguments are
    // still freed because Call will not do it.
    auto call = [this](const wchar_t* what, const wchar_t* method, std::vector<VARIANT> args, bool withResult)
    {
        if (Gone())
        {
            for (VARIANT& arg : args)
            {
                ::VariantClear(&arg);
            }
            return;
        }
        Note(std::wstring(L"malformed ") + what);
        ResultObject* result = new ResultObject(method);
        // Without a result object, the last entry of `args` stands in its place;
        // "result-not-object" puts the number 7 there.
        Call(method, std::move(args), withResult ? result : nullptr);
        result->Release();
    };
    // A number where AlertAction takes the boolean time-out flag.
    VARIANT one;
    ::VariantInit(&one);
    V_VT(&one) = VT_I4;
    V_I4(&one) = 1;
    VARIANT letters;
    ::VariantInit(&letters);
    V_VT(&letters) = VT_BSTR;
    V_BSTR(&letters) = ::SysAllocString(L"abc");
    // Two cases need this text, and Call frees the string it is given, so each gets its own copy.
    VARIANT letters2;
    ::VariantInit(&letters2);
    ::VariantCopy(&letters2, &letters);
    // An id from the page itself when there is one, so that the form of the arrays is what differs
    // from a normal answer.
    const std::vector<VARIANT> ids = {Number(m_optionIds.empty() ? 1 : m_optionIds[0])};
    const std::vector<VARIANT> states = {Bool(true)};
    call(L"timed-out-as-number", L"AlertAction",
         {Number(m_alertId), Number(m_defaultAction), empty, empty, one}, true);
    call(L"result-not-object", L"AlertAction",
         {Number(m_alertId), Number(m_defaultAction), empty, empty, Bool(false), Number(7)}, false);
    // Here the arrays hold their one element at index 1, so code that assumes index 0 fails to
    // read it.
    call(L"lower-bound-1", L"AlertAction",
         {Number(m_alertId), Number(m_defaultAction), MakeArray(ids, 1), MakeArray(states, 1), Bool(false)},
         true);
    call(L"elements-not-variants", L"AlertAction",
         {Number(m_alertId), Number(m_defaultAction), MakeArray(ids, 0, VT_I4), MakeArray(states, 0, VT_I4),
          Bool(false)},
         true);
    call(L"alert-id-letters", L"AlertAction", {letters, Number(m_defaultAction), empty, empty, Bool(false)},
         true);
    call(L"width-letters", L"ResizeWindow", {Number(m_alertId), letters2, Number(300), Bool(false)}, true);
    // No case here sets m_answered, so a click or the time-out can still answer the alert.
    call(L"missing-link", L"LinkClicked", {Number(m_alertId), empty}, true);
}

} // namespace

// Hands out a new control that the receiver ends with Destroy. FALSE covers a null pointer, a
// scripted refusal and lack of memory; in the last two the output is null.
extern "C" BOOL WINAPI OvGetBrwObject2(OvBrwObject** object)
{
    if (object == nullptr)
    {
        return FALSE;
    }
    *object = nullptr;
    if (Script(L"library", L"CreateObject", L"yes") == L"no")
    {
        Note(L"library OvGetBrwObject2 refused");
        return FALSE;
    }
    *object = new (std::nothrow) Control();
    return *object != nullptr;
}

#ifndef DUDUZU_WITHOUT_EX
// The second argument is ignored, so both exports follow the same script and transcript.
extern "C" BOOL WINAPI OvGetBrwObject2Ex(OvBrwObject** object, DWORD)
{
    return OvGetBrwObject2(object);
}
#endif

extern "C" DWORD WINAPI OvBrwInit(DWORD flags, PFN_OvBrwNotify handler, void*)
{
    const DWORD result = static_cast<DWORD>(_wtoi(Script(L"library", L"InitResult", L"0").c_str()));
    Note(L"library OvBrwInit flags " + std::to_wstring(flags) + L" -> " + std::to_wstring(result));
    // A scripted failure does not store the handler, so a later Navigate reports -1 unless an
    // earlier call had already set one.
    if (result == 0)
    {
        g_handler = handler;
    }
    return result;
}

extern "C" void WINAPI OvBrwDeInit()
{
    Note(L"library OvBrwDeInit");
    // Controls may outlive this call; their Navigate then skips the handler and still loads the
    // page.
    g_handler = nullptr;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH)
    {
        // Stored at attach, before any export can run, because the script and transcript paths are
        // built from it.
        g_self = instance;
        ::DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
