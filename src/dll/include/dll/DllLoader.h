// Loading, binding and freeing of module libraries through the SDK's DLL wrapper.
#pragma once

#include "wrappers/DllAPI.h"

#include <memory>
#include <string>

namespace Kestro
{

class DllLoader
{
public:
    explicit DllLoader(std::shared_ptr<DllAPI> dllApi = {});
    virtual ~DllLoader() = default;
    // A library already loaded from that path is reused (its count raised); else the trust-checked load.
    virtual bool loadDLL(const std::wstring& path, HMODULE* handle);
    virtual FARPROC getProcAddress(HMODULE module, const char* name);
    virtual bool freeLibrary(HMODULE module);

private:
    std::shared_ptr<DllAPI> m_dllApi;
};

} // namespace Kestro
