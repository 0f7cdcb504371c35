// The SDK's wrapper of the shell's known folders.
#pragma once

#include <windows.h>
#include <shlobj.h>

namespace Kestro
{

class ShlObjAPI
{
public:
    virtual ~ShlObjAPI() = default;
    // The output is freed by the caller with CoTaskMemFree.
    virtual HRESULT getKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);
};

} // namespace Kestro
