// What a caller asks the module library loader for, and what a loaded module library offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Kestro
{

struct LibraryInfo
{
    std::wstring fileName;
    std::vector<std::wstring> searchDirectories; // in order; may hold path variables such as "$(App.Folder)"
};

extern "C"
{
    typedef void* (*CreateObjectFunction)(uint32_t interfaceVersion);
    typedef void (*ReleaseObjectFunction)(void* object);
    typedef const char* (*GetVersionStrFunction)();
    typedef uint32_t (*GetVersionNumFunction)();
}

struct ModuleEntryPoints
{
    CreateObjectFunction CreateObject = nullptr;
    ReleaseObjectFunction ReleaseObject = nullptr;
    GetVersionStrFunction GetVersionStr = nullptr;
    GetVersionNumFunction GetVersionNum = nullptr;
};

} // namespace Kestro
