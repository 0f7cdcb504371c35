// Run-time library wrapper: full-path loading with "DllAddRef"/"DllRelease" around its use.
#include "core/DllWrapperBase.h"
#include "core/SecureLoading.h"

namespace Tessel
{

DWORD CDllWrapperBase::OnBeforeLoad(const wchar_t* /*path*/)
{
    return 0;
}

DWORD CDllWrapperBase::Load(const wchar_t* path)
{
    const DWORD before = OnBeforeLoad(path);
    if (before != 0)
    {
        return before;
    }
    if (m_module != nullptr)
    {
        return 0;
    }
    // Only a full local path: never the search order, never a share.
    m_module = LoadLibraryAbsolute(path);
    if (m_module == nullptr)
    {
        const DWORD error = ::GetLastError();
        return error != 0 ? error : ERROR_MOD_NOT_FOUND;
    }
    using AddRefFn = void(WINAPI*)();
    const DWORD savedError = ::GetLastError();
    auto addRef = reinterpret_cast<AddRefFn>(::GetProcAddress(m_module, "DllAddRef"));
    ::SetLastError(savedError);
    if (addRef != nullptr)
    {
        addRef();
    }
    return 0;
}

void CDllWrapperBase::Unload()
{
    if (m_module == nullptr)
    {
        return;
    }
    using ReleaseFn = void(WINAPI*)();
    auto release = reinterpret_cast<ReleaseFn>(::GetProcAddress(m_module, "DllRelease"));
    if (release != nullptr)
    {
        release();
    }
    ::FreeLibrary(m_module);
    m_module = nullptr;
}

} // namespace Tessel
