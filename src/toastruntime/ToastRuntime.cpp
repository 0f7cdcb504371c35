// The Windows Runtime for toasts, bound at run time from combase.dll in the System folder.
#include "toastruntime/ToastRuntime.h"

#include "core/SecureLoading.h"
#include "core/UniqueHandle.h"

#include <roapi.h>
#include <winstring.h>

#include <mutex>

namespace OvWinRT
{

namespace
{
using RoInitializeFn = HRESULT(WINAPI*)(RO_INIT_TYPE);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using WindowsCreateStringReferenceFn = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);
using WindowsGetStringRawBufferFn = PCWSTR(WINAPI*)(HSTRING, UINT32*);
} // namespace

// Holds the lazily bound part of the layer. The public methods call Bind first and use the
// function pointers only after it succeeds, so a pointer is never called while null. A system
// without combase.dll gets an error code from the first call instead of failing when the program
// loads.
struct ToastRuntimeAPI::State
{
    // The lambda returns normally on failure too, so a failed bind also counts as done: later
    // calls get the stored error and do not try the load again.
    std::once_flag bound;
    // Must stay loaded as long as the pointers below are in use, since they point into this
    // module.
    Tessel::unique_hmodule combase;
    DWORD bindError = ERROR_SUCCESS;
    RoInitializeFn roInitialize = nullptr;
    RoGetActivationFactoryFn getFactory = nullptr;
    WindowsCreateStringReferenceFn createReference = nullptr;
    WindowsGetStringRawBufferFn rawBuffer = nullptr;

    // S_OK once the functions are bound, else the failure of loading or binding.
    HRESULT Bind()
    {
        // Threads that arrive during the first bind wait here, so the plain fields written inside
        // can be read afterwards without a lock.
        std::call_once(bound,
                       [this]
                       {
                           combase.reset(Tessel::LoadSystemLibrary(L"combase.dll"));
                           if (!combase)
                           {
                               bindError = ::GetLastError();
                               return;
                           }
                           HMODULE module = combase.get();
                           roInitialize =
                               reinterpret_cast<RoInitializeFn>(::GetProcAddress(module, "RoInitialize"));
                           getFactory = reinterpret_cast<RoGetActivationFactoryFn>(
                               ::GetProcAddress(module, "RoGetActivationFactory"));
                           createReference = reinterpret_cast<WindowsCreateStringReferenceFn>(
                               ::GetProcAddress(module, "WindowsCreateStringReference"));
                           rawBuffer = reinterpret_cast<WindowsGetStringRawBufferFn>(
                               ::GetProcAddress(module, "WindowsGetStringRawBuffer"));
                           // One missing export rejects the whole set; a caller never meets a
                           // half-bound runtime.
                           if (roInitialize == nullptr || getFactory == nullptr ||
                               createReference == nullptr || rawBuffer == nullptr)
                           {
                               bindError = ERROR_PROC_NOT_FOUND;
                           }
                       });
        if (bindError != ERROR_SUCCESS)
        {
            // For example ERROR_PROC_NOT_FOUND (127) becomes 0x8007007F.
            return HRESULT_FROM_WIN32(bindError);
        }
        return S_OK;
    }
};

ToastRuntimeAPI::ToastRuntimeAPI() : m_state(std::make_unique<State>()) {}

// Defined here, where State is complete; unique_ptr cannot delete the type that the header only
// declares.
ToastRuntimeAPI::~ToastRuntimeAPI() = default;

HRESULT ToastRuntimeAPI::GetActivationFactory(const wchar_t* className, REFIID iid, void** factory)
{
    if (factory == nullptr || className == nullptr)
    {
        return E_POINTER;
    }
    *factory = nullptr;
    HRESULT hr = m_state->Bind();
    if (FAILED(hr))
    {
        return hr;
    }
    // A thread already in an apartment keeps it; the answer does not matter here.
    m_state->roInitialize(RO_INIT_SINGLETHREADED);
    // The string built on this header has no storage of its own and is not released; both only
    // need to last until getFactory returns.
    HSTRING_HEADER header;
    HSTRING name = nullptr;
    hr = m_state->createReference(className, static_cast<UINT32>(wcslen(className)), &header, &name);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = m_state->getFactory(name, iid, factory);
    // Success with a null factory is turned into a failure, so a caller may use the pointer after
    // checking the result alone.
    if (SUCCEEDED(hr) && *factory == nullptr)
    {
        hr = E_NOINTERFACE;
    }
    return hr;
}

HRESULT ToastRuntimeAPI::CreateStringReference(const wchar_t* text, UINT32 length, HSTRING_HEADER* header,
                                               HSTRING* string)
{
    if (string == nullptr)
    {
        return E_POINTER;
    }
    *string = nullptr;
    const HRESULT hr = m_state->Bind();
    if (FAILED(hr))
    {
        return hr;
    }
    return m_state->createReference(text, length, header, string);
}

const wchar_t* ToastRuntimeAPI::GetStringBuffer(HSTRING string, UINT32* length)
{
    // The literal has static storage, so the pointer stays valid for the caller, and the length of
    // 0 agrees with it.
    if (FAILED(m_state->Bind()))
    {
        if (length != nullptr)
        {
            *length = 0;
        }
        return L"";
    }
    return m_state->rawBuffer(string, length);
}

} // namespace OvWinRT
