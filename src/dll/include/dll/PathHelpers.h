// Expansion of path variables ("$(App.Folder)", "$(Plenum.InstallDir)", known folders, ...) in the
// directory lists of module libraries.
#pragma once

#include "wrappers/RegistryAPI.h"
#include "wrappers/ShlObjAPI.h"

#include <memory>
#include <string>

namespace Kestro
{

// The operating-system facts the expansion needs.
class OSFacts
{
public:
    virtual ~OSFacts() = default;
    virtual bool isWow64();
    // 0 "win32", 1 "x64", 2 unknown.
    virtual int platform();
};

class PathHelpers
{
public:
    PathHelpers(std::shared_ptr<ShlObjAPI> shell = {}, std::shared_ptr<OSFacts> os = {},
                std::shared_ptr<RegistryAPI> registry = {});
    virtual ~PathHelpers();
    // Expands the variables of `text` in place in one left-to-right pass; unknown ones stay. Always true.
    virtual bool replace(std::wstring& text);

    struct _Impl;

private:
    std::shared_ptr<_Impl> m_impl;
};

} // namespace Kestro
