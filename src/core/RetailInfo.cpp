// Retail demo-mode flag through the Windows Runtime, bound at run time from combase.dll in the System folder.
#include "core/RetailInfo.h"
#include "core/SecureLoading.h"
#include "core/UniqueHandle.h"

#include <roapi.h>
#include <winstring.h>
#include <wrl/client.h>

namespace Tessel
{

namespace
{
// Asks the Windows Runtime whether the device is in retail demo mode, without linking to the
// runtime's functions. ActivateStatics loads combase.dll, looks up the functions it needs and
// stores the class's static interface in State; IsDemoModeEnabled then reads the flag through that
// interface. ActivateStatics must therefore succeed first, otherwise the query returns
// ERROR_INVALID_STATE as an HRESULT.
const wchar_t kRetailInfoClass[] = L"Windows.System.Profile.RetailInfo";
// IRetailInfoStatics.
const IID kRetailInfoStaticsId = {
    0x0712C6B8, 0x8B92, 0x4F2A, {0x84, 0x99, 0x03, 0x1F, 0x17, 0x98, 0xD6, 0xEF}};

// The statics interface as laid out after IInspectable.
struct IRetailInfoStatics : public IUnknown
{
    // These three hold the places of IInspectable's methods and are not called here. With
    // IUnknown's three before them, get_IsDemoModeEnabled lands in the seventh vtable slot;
    // removing or reordering any would call the wrong function.
    virtual HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTrustLevel(int* level) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_IsDemoModeEnabled(unsigned char* value) = 0;
};

using RoInitializeFn = HRESULT(WINAPI*)(RO_INIT_TYPE);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using WindowsCreateStringFn = HRESULT(WINAPI*)(LPCWSTR, UINT32, HSTRING*);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING);
} // namespace

struct RetailInfoAPI::State
{
    // Declared before statics on purpose: members are destroyed in reverse order, so the interface
    // is released before the library handle goes.
    unique_hmodule combase;
    Microsoft::WRL::ComPtr<IRetailInfoStatics> statics;
};

RetailInfoAPI::RetailInfoAPI() : m_state(std::make_unique<State>()) {}

// Defined here because destroying the state needs the complete State type.
RetailInfoAPI::~RetailInfoAPI() = default;

HRESULT RetailInfoAPI::ActivateStatics()
{
    // Drops any earlier interface, so a failed repeat call leaves none behind for
    // IsDemoModeEnabled to use.
    m_state->statics.Reset();
    if (!m_state->combase)
    {
        m_state->combase.reset(LoadSystemLibrary(L"combase.dll"));
        if (!m_state->combase)
        {
            return HRESULT_FROM_WIN32(::GetLastError());
        }
    }
    HMODULE combase = m_state->combase.get();
    auto roInitialize = reinterpret_cast<RoInitializeFn>(::GetProcAddress(combase, "RoInitialize"));
    auto getFactory =
        reinterpret_cast<RoGetActivationFactoryFn>(::GetProcAddress(combase, "RoGetActivationFactory"));
    auto createString =
        reinterpret_cast<WindowsCreateStringFn>(::GetProcAddress(combase, "WindowsCreateString"));
    auto deleteString =
        reinterpret_cast<WindowsDeleteStringFn>(::GetProcAddress(combase, "WindowsDeleteString"));
    if (roInitialize == nullptr || getFactory == nullptr || createString == nullptr ||
        deleteString == nullptr)
    {
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    roInitialize(RO_INIT_SINGLETHREADED);
    HSTRING className = nullptr;
    HRESULT hr = createString(kRetailInfoClass, static_cast<UINT32>(wcslen(kRetailInfoClass)), &className);
    if (FAILED(hr))
    {
        return hr;
    }
    hr = getFactory(className, kRetailInfoStaticsId,
                    reinterpret_cast<void**>(m_state->statics.GetAddressOf()));
    // Freed before the result is looked at, so the string is released on success and failure
    // alike.
    deleteString(className);
    // Ensures that a success code always comes with a usable interface.
    if (SUCCEEDED(hr) && !m_state->statics)
    {
        hr = E_NOINTERFACE;
    }
    return hr;
}

HRESULT RetailInfoAPI::IsDemoModeEnabled(bool& enabled)
{
    // Set first, so every failure path reports demo mode as off.
    enabled = false;
    if (!m_state->statics)
    {
        return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    unsigned char value = 0;
    const HRESULT hr = m_state->statics->get_IsDemoModeEnabled(&value);
    if (SUCCEEDED(hr))
    {
        enabled = value != 0;
    }
    return hr;
}

} // namespace Tessel
