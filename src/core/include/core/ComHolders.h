// Small RAII holders for the OLE automation types that cross COM boundaries: BSTR, VARIANT, SAFEARRAY.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>

namespace Tessel
{

// Owns a BSTR, a VARIANT or a SAFEARRAY and frees it with the matching OLE call when the holder
// goes. In all three, get lends the value and put empties the holder before handing out its
// address for an out parameter. The BSTR and SAFEARRAY holders can also give up ownership through
// release.
class unique_bstr
{
public:
    unique_bstr() = default;
    // Takes ownership without copying. BSTR is a plain wchar_t*, so a non-const wchar_t buffer
    // selects this overload too; pass only strings from the SysAllocString family.
    explicit unique_bstr(BSTR value) noexcept : m_value(value) {}
    explicit unique_bstr(const wchar_t* text) : m_value(text ? ::SysAllocString(text) : nullptr) {}
    // Copies by length, so embedded null characters survive; str() reads them back the same way.
    explicit unique_bstr(const std::wstring& text)
        : m_value(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())))
    {
    }
    unique_bstr(const unique_bstr&) = delete;
    unique_bstr& operator=(const unique_bstr&) = delete;
    unique_bstr(unique_bstr&& other) noexcept : m_value(other.release()) {}
    unique_bstr& operator=(unique_bstr&& other) noexcept
    {
        if (this != &other)
        {
            reset(other.release());
        }
        return *this;
    }
    ~unique_bstr() { reset(); }

    BSTR get() const noexcept { return m_value; }
    // SysStringLen gives 0 for a null BSTR, so an empty holder needs no check.
    UINT length() const noexcept { return ::SysStringLen(m_value); }
    std::wstring str() const { return m_value ? std::wstring(m_value, ::SysStringLen(m_value)) : std::wstring(); }
    void reset(BSTR value = nullptr) noexcept
    {
        if (m_value)
        {
            ::SysFreeString(m_value);
        }
        m_value = value;
    }
    BSTR release() noexcept
    {
        BSTR value = m_value;
        m_value = nullptr;
        return value;
    }
    // Frees the old string first, since the callee overwrites the pointer and the string would
    // leak.
    BSTR* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    BSTR m_value = nullptr;
};

class unique_variant
{
public:
    // VariantClear reads the type tag, so the tag must be valid before put, reset or the
    // destructor runs.
    unique_variant() noexcept { ::VariantInit(&m_value); }
    unique_variant(const unique_variant&) = delete;
    unique_variant& operator=(const unique_variant&) = delete;
    ~unique_variant() { ::VariantClear(&m_value); }

    VARIANT* get() noexcept { return &m_value; }
    const VARIANT* get() const noexcept { return &m_value; }
    VARIANT* put() noexcept
    {
        ::VariantClear(&m_value);
        return &m_value;
    }
    VARIANT* operator->() noexcept { return &m_value; }
    // VariantClear leaves VT_EMPTY behind, so clearing again in the destructor does no harm.
    void reset() noexcept { ::VariantClear(&m_value); }

private:
    VARIANT m_value;
};

class unique_safearray
{
public:
    unique_safearray() = default;
    explicit unique_safearray(SAFEARRAY* value) noexcept : m_value(value) {}
    unique_safearray(const unique_safearray&) = delete;
    unique_safearray& operator=(const unique_safearray&) = delete;
    // There is move construction but no move assignment; to replace a held array, use
    // reset(other.release()).
    unique_safearray(unique_safearray&& other) noexcept : m_value(other.release()) {}
    ~unique_safearray() { reset(); }

    SAFEARRAY* get() const noexcept { return m_value; }
    void reset(SAFEARRAY* value = nullptr) noexcept
    {
        if (m_value)
        {
            ::SafeArrayDestroy(m_value);
        }
        m_value = value;
    }
    // The caller must destroy the returned array or pass it to an owner.
    SAFEARRAY* release() noexcept
    {
        SAFEARRAY* value = m_value;
        m_value = nullptr;
        return value;
    }
    SAFEARRAY** put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    SAFEARRAY* m_value = nullptr;
};

} // namespace Tessel
