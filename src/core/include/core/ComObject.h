// Reference counting and QueryInterface for COM classes without a class library: one template over the
// list of interfaces a class implements, each of which must have an interface id known to __uuidof.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <inspectable.h>

#include <type_traits>

namespace Tessel
{

// A COM object implementing `First` and `Rest`. IUnknown (and IInspectable when the first interface
// derives from it) answer with the first interface. The count starts at 0: whoever creates the object
// takes the first reference, and the last Release deletes it.
template <typename First, typename... Rest> class ComObject : public First, public Rest...
{
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid == __uuidof(IUnknown) || iid == __uuidof(First) ||
            (std::is_base_of<IInspectable, First>::value && iid == __uuidof(IInspectable)))
        {
            *out = static_cast<First*>(this);
        }
        else
        {
            FindInterface<Rest...>(iid, out);
        }
        if (*out == nullptr)
        {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const LONG refs = ::InterlockedDecrement(&m_refs);
        if (refs == 0)
        {
            delete this;
        }
        return static_cast<ULONG>(refs);
    }

protected:
    ComObject() = default;
    virtual ~ComObject() = default;
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

private:
    template <typename... None>
    typename std::enable_if<sizeof...(None) == 0>::type FindInterface(REFIID, void**)
    {
    }

    template <typename Interface, typename... Others> void FindInterface(REFIID iid, void** out)
    {
        if (iid == __uuidof(Interface))
        {
            *out = static_cast<Interface*>(this);
            return;
        }
        FindInterface<Others...>(iid, out);
    }

    volatile LONG m_refs = 0;
};

} // namespace Tessel
