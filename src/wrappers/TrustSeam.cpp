// Where the SDK meets the trust validation of the core library: every module library load passes here.
#include "wrappers/DllAPI.h"

#include "core/TrustedModule.h"

namespace Kestro
{
namespace internal
{

HMODULE TrustedLoadLibrary(const wchar_t* path, DWORD flags)
{
    return ::TrustedLoadLibraryEx(path, flags);
}

DWORD ValidateTrusted(const wchar_t* path)
{
    return ::ValidateTrustedFile(path);
}

} // namespace internal
} // namespace Kestro
