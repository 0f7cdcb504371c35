// Base for a library that is loaded at run time by full path and told when it gains and loses a user.
#pragma once

#include <windows.h>

namespace Tessel
{

class CDllWrapperBase
{
public:
    CDllWrapperBase() = default;
    CDllWrapperBase(const CDllWrapperBase&) = delete;
    CDllWrapperBase& operator=(const CDllWrapperBase&) = delete;
    virtual ~CDllWrapperBase() = default;

    // Loads the library by its full local path (nothing else is accepted) and calls its "DllAddRef".
    // 0, or a Windows error. A second load of a loaded wrapper does nothing and returns 0.
    DWORD Load(const wchar_t* path);
    // Calls "DllRelease" when exported, then frees the library.
    void Unload();
    // Forgets the library without calling into it: for process termination, where the loader lock is held
    // and the library may already be gone.
    void Abandon() { m_module = nullptr; }

    HMODULE GetModule() const { return m_module; }
    bool IsLoaded() const { return m_module != nullptr; }

protected:
    // Called before every load; a nonzero value stops the load and is returned as its result.
    virtual DWORD OnBeforeLoad(const wchar_t* path);

private:
    HMODULE m_module = nullptr;
};

} // namespace Tessel
