// Reference counting and QueryInterface for COM classes without a class library: one template over the
// list of interfaces a class implements, each of which must have an interface id known to __uuidof, and
// MakeComObject, the one way to create such an object.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <inspectable.h>
#include <wrl/client.h>

#include <new>
#include <type_traits>
#include <utility>

namespace Tessel
{

// An interface with the interfaces it derives from: the object derives from `Interface` only, and
// QueryInterface answers for `Bases` too (with the same pointer, which is a valid `Bases*`), e.g.
// ComObject<Chain<IOvAlertCallback2, IOvAlertCallback>>.
template <typename Interface, typename... Bases> struct Chain
{
};

namespace detail
{

// What a class derives from for one entry of the interface list, and which ids that entry answers.
template <typename Entry> struct InterfaceEntry
{
    using Type = Entry;
    static bool Answers(REFIID iid) { return iid == __uuidof(Entry); }
};

template <typename Interface, typename... Bases> struct InterfaceEntry<Chain<Interface, Bases...>>
{
    static_assert((std::is_base_of<Bases, Interface>::value && ...),
                  "a chain names the interfaces its first interface derives from");
    using Type = Interface;
    static bool Answers(REFIID iid)
    {
        return iid == __uuidof(Interface) || ((iid == __uuidof(Bases)) || ...);
    }
};

} // namespace detail

// A COM object implementing `First` and `Rest` (each an interface or a Chain). IUnknown (and IInspectable
// when the first interface derives from it) answer with the first interface. The count starts at 0:
// whoever creates the object takes the first reference (MakeComObject does), and the last Release deletes it.
template <typename First, typename... Rest>
class ComObject : public detail::InterfaceEntry<First>::Type, public detail::InterfaceEntry<Rest>::Type...
{
    using FirstInterface = typename detail::InterfaceEntry<First>::Type;

public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr)
        {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid == __uuidof(IUnknown) || detail::InterfaceEntry<First>::Answers(iid) ||
            (std::is_base_of<IInspectable, FirstInterface>::value && iid == __uuidof(IInspectable)))
        {
            *out = static_cast<FirstInterface*>(this);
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

    template <typename Entry, typename... Others> void FindInterface(REFIID iid, void** out)
    {
        if (detail::InterfaceEntry<Entry>::Answers(iid))
        {
            *out = static_cast<typename detail::InterfaceEntry<Entry>::Type*>(this);
            return;
        }
        FindInterface<Others...>(iid, out);
    }

    volatile LONG m_refs = 0;
};

// Creates a COM object holding its first reference: empty when memory runs out; an exception from the
// constructor passes to the caller (whose boundary turns it into a code).
template <typename T, typename... Args> Microsoft::WRL::ComPtr<T> MakeComObject(Args&&... args)
{
    Microsoft::WRL::ComPtr<T> object;
    T* created = new (std::nothrow) T(std::forward<Args>(args)...);
    if (created != nullptr)
    {
        object = created; // the first reference
    }
    return object;
}

// Creates a COM object and asks it for `iid`: E_OUTOFMEMORY when it cannot be made; the object goes
// again when it does not answer `iid`.
template <typename T, typename... Args> HRESULT MakeComObjectFor(REFIID iid, void** out, Args&&... args)
{
    if (out == nullptr)
    {
        return E_POINTER;
    }
    *out = nullptr;
    const Microsoft::WRL::ComPtr<T> object = MakeComObject<T>(std::forward<Args>(args)...);
    if (!object)
    {
        return E_OUTOFMEMORY;
    }
    return object->QueryInterface(iid, out);
}

} // namespace Tessel
