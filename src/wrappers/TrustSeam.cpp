// Where the SDK meets the trust validation of the core library: every module library load passes here.
#include "wrappers/DllAPI.h"

#include "core/SecureLoading.h"

namespace Kestro
{
namespace internal
{

HMODULE TrustedLoadLibrary(const wchar_t* path, DWORD flags)
{
    if (ValidateTrusted(path) != 0)
    {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Tessel::LoadLibraryAbsolute(path, nullptr, flags);
}

DWORD ValidateTrusted(const wchar_t* path)
{
    if (path == nullptr || *path == L'\0')
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Fails closed until the core library's signer checks are linked in here.
    return ERROR_ACCESS_DENIED;
}

} // namespace internal
} // namespace Kestro
