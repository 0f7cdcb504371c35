// Expansion of path variables ("$(App.Folder)", "$(Plenum.InstallDir)", known folders, ...) in the
// directory lists of module libraries.
#pragma once

#include "wrappers/RegistryAPI.h"
#include "wrappers/ShlObjAPI.h"

#include "core/WinOSVersion.h"

#include <memory>
#include <string>

namespace Kestro
{

using OSInfo = Tessel::internal::OSInfoProxy<Tessel::WinOSVersionAPI>;

class PathHelpers
{
public:
    PathHelpers(std::shared_ptr<ShlObjAPI> shell = {}, std::shared_ptr<OSInfo> os = {},
                std::shared_ptr<RegistryAPI> registry = {});
    virtual ~PathHelpers();
    // Expands the variables of `text` in place in one left-to-right pass; unknown ones stay. Always true.
    virtual bool replace(std::wstring& text);

    struct _Impl;

private:
    std::shared_ptr<_Impl> m_impl;
};

} // namespace Kestro
