// Secure library loading: System-folder-only and full-path-only loaders, and the process search switch.
#include "core/SecureLoading.h"
#include "core/FormatString.h"
#include "core/UniqueHandle.h"

#include <shlobj.h>
#include <knownfolders.h>

#include <cwctype>

bool InitSecureDllLoading()
{
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    if (kernel32 == nullptr)
    {
        return false;
    }
    using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
    auto setDirectories =
        reinterpret_cast<SetDefaultDllDirectoriesFn>(::GetProcAddress(kernel32, "SetDefaultDllDirectories"));
    if (setDirectories == nullptr)
    {
        return false;
    }
    return setDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) == 1;
}

namespace Tessel
{

HMODULE LoadSystemLibraryEx(const wchar_t* name, HANDLE /*reserved*/, DWORD flags)
{
    if (name == nullptr)
    {
        return nullptr;
    }
    unique_cotaskmem_ptr<wchar_t> systemFolder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_System, 0, nullptr, systemFolder.put())) || !systemFolder)
    {
        return nullptr;
    }
    std::wstring path;
    FormatString(path, L"%s\\%s", systemFolder.get(), name);
    return ::LoadLibraryExW(path.c_str(), nullptr, flags & ~static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
}

HMODULE LoadSystemLibrary(const wchar_t* name)
{
    return LoadSystemLibraryEx(name, nullptr, 0);
}

static bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

bool IsAbsoluteLibraryPath(const wchar_t* path)
{
    if (path == nullptr)
    {
        return false;
    }
    const std::wstring p(path);
    // Root name must be a drive ("C:"), followed by the root directory: a path starting with a
    // separator (UNC, device, rooted-on-current-drive) or a drive-relative path would let the
    // current directory or a remote share decide which code runs.
    if (p.size() < 4 || !std::iswalpha(p[0]) || p[1] != L':' || !IsSeparator(p[2]))
    {
        return false;
    }
    const size_t lastSeparator = p.find_last_of(L"\\/");
    const std::wstring fileName = p.substr(lastSeparator + 1);
    if (fileName.empty() || fileName == L"." || fileName == L"..")
    {
        return false;
    }
    const size_t dot = fileName.rfind(L'.');
    // An extension needs a stem before the dot and at least one character after it.
    return dot != std::wstring::npos && dot > 0 && dot + 1 < fileName.size();
}

HMODULE LoadLibraryAbsolute(const wchar_t* path, HANDLE /*reserved*/, DWORD flags)
{
    if (!IsAbsoluteLibraryPath(path))
    {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    return ::LoadLibraryExW(path, nullptr, flags);
}

HMODULE LoadLibraryAbsolute(const wchar_t* path)
{
    return LoadLibraryAbsolute(path, nullptr, 0);
}

} // namespace Tessel
