// Ownership of Windows handles: one traits-based unique-handle template and the traits the system uses.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace Tessel
{

// Traits: `type`, `invalid()` and `close(type)`.
template <typename Traits> class unique_any
{
public:
    using pointer = typename Traits::type;

    unique_any() noexcept : m_value(Traits::invalid()) {}
    // Takes ownership without duplicating the handle. A value equal to `invalid()` gives an empty
    // object, so the result of a failed call can be wrapped directly and then tested.
    explicit unique_any(pointer value) noexcept : m_value(value) {}
    unique_any(const unique_any&) = delete;
    unique_any& operator=(const unique_any&) = delete;
    unique_any(unique_any&& other) noexcept : m_value(other.release()) {}
    unique_any& operator=(unique_any&& other) noexcept
    {
        if (this != &other)
        {
            // `release()` runs first, so `other` is already empty when the handle held here is
            // closed, and no handle ever has two owners.
            reset(other.release());
        }
        return *this;
    }
    ~unique_any() { reset(); }

    pointer get() const noexcept { return m_value; }
    bool is_valid() const noexcept { return m_value != Traits::invalid(); }
    explicit operator bool() const noexcept { return is_valid(); }

    // Stores the new value before closing the old one. `value` must not be the handle already
    // held, because that would be closed while still stored here.
    void reset(pointer value = Traits::invalid()) noexcept
    {
        pointer old = m_value;
        m_value = value;
        if (old != Traits::invalid())
        {
            Traits::close(old);
        }
    }
    // Closes nothing: from here on the caller must close the returned handle.
    pointer release() noexcept
    {
        pointer value = m_value;
        m_value = Traits::invalid();
        return value;
    }
    // For out parameters: closes what is held and hands out the slot.
    pointer* put() noexcept
    {
        // The callee overwrites the slot without looking at it, so a handle left there would leak.
        // If the callee writes nothing, the object stays empty.
        reset();
        return &m_value;
    }

private:
    // Either `Traits::invalid()` or a handle that this object alone has to close.
    pointer m_value;
};

namespace handle_traits
{
struct handle_null
{
    using type = HANDLE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
// CreateFile reports failure with INVALID_HANDLE_VALUE, not null. Under these traits a null handle
// counts as held, and under `handle_null` INVALID_HANDLE_VALUE does, so the traits must match the
// call that made the handle.
struct handle_invalid
{
    using type = HANDLE;
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(type h) noexcept { ::CloseHandle(h); }
};
struct hkey
{
    using type = HKEY;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::RegCloseKey(h); }
};
// FreeLibrary gives back one load reference, so this fits a handle from LoadLibrary but not one
// from GetModuleHandle, which adds no reference.
struct hmodule
{
    using type = HMODULE;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::FreeLibrary(h); }
};
struct hlocal
{
    using type = HLOCAL;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::LocalFree(h); }
};
// Fails with the same value as a file handle, but search handles must go to FindClose, not
// CloseHandle.
struct find_file
{
    using type = HANDLE;
    static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(type h) noexcept { ::FindClose(h); }
};
struct cotaskmem
{
    using type = void*;
    static type invalid() noexcept { return nullptr; }
    static void close(type p) noexcept { ::CoTaskMemFree(p); }
};
// Needs the base address that MapViewOfFile returned, not a pointer further into the view.
struct mapped_view
{
    using type = void*;
    static type invalid() noexcept { return nullptr; }
    static void close(type p) noexcept { ::UnmapViewOfFile(p); }
};
struct hhook
{
    using type = HHOOK;
    static type invalid() noexcept { return nullptr; }
    static void close(type h) noexcept { ::UnhookWindowsHookEx(h); }
};
} // namespace handle_traits

using unique_handle = unique_any<handle_traits::handle_null>;   // events, mutexes, threads, processes
using unique_hfile = unique_any<handle_traits::handle_invalid>; // CreateFile and pipes
using unique_hkey = unique_any<handle_traits::hkey>;
using unique_hmodule = unique_any<handle_traits::hmodule>;
using unique_hlocal = unique_any<handle_traits::hlocal>;
using unique_hfind = unique_any<handle_traits::find_file>;
using unique_cotaskmem = unique_any<handle_traits::cotaskmem>;
using unique_mapped_view = unique_any<handle_traits::mapped_view>; // MapViewOfFile
using unique_hhook = unique_any<handle_traits::hhook>;             // SetWindowsHookEx

// Typed view of memory from CoTaskMemAlloc (known-folder paths, COM out strings).
template <typename T> class unique_cotaskmem_ptr
{
public:
    unique_cotaskmem_ptr() = default;
    explicit unique_cotaskmem_ptr(T* p) : m_mem(p) {}
    T* get() const { return static_cast<T*>(m_mem.get()); }
    // Frees any earlier block first, then lets the callee write its typed pointer straight into
    // the untyped slot. Only the memory is freed later; no destructor of T runs.
    T** put() { return reinterpret_cast<T**>(m_mem.put()); }
    explicit operator bool() const { return static_cast<bool>(m_mem); }

private:
    unique_cotaskmem m_mem;
};

} // namespace Tessel
