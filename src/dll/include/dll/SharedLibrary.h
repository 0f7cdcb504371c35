// A module library found in a directory list, checked against the block list, loaded only through the
// trust-checked loader and bound by its four entry points; unloaded on destruction.
#pragma once

#include "dll/DllLoader.h"
#include "dll/LibraryInfo.h"
#include "dll/PathHelpers.h"
#include "dll/PathSearch.h"

#include "core/FileUtils.h"
#include "core/RegKey.h"

#include <memory>
#include <string>

namespace Kestro
{

class SharedLibrary
{
public:
    // Throws ModuleException("Failed to load library") or ("Failed to import functions from library").
    explicit SharedLibrary(const LibraryInfo& info, std::shared_ptr<DllLoader> loader = {},
                           std::shared_ptr<PathHelpers> pathHelpers = {},
                           std::shared_ptr<PathSearch> pathSearch = {},
                           std::shared_ptr<Tessel::FileVersionInfo> versionReader = {},
                           std::shared_ptr<Tessel::CRegKey> blockListKey = {});
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    virtual const ModuleEntryPoints* functions() const { return &m_entryPoints; }

    HMODULE module() const { return m_module; }
    const LibraryInfo& info() const { return m_info; }

    // The block list check for one file (directory and file name as found). Empty reader or key: fresh
    // ones (a protected key) for this check. Blocked when HKLM "SOFTWARE\Orvane\Plenum\List\<file>"
    // holds a protected string value named after the file's version and holding that same text.
    static bool isBlocked(const std::wstring& directory, const std::wstring& fileName,
                          std::shared_ptr<Tessel::FileVersionInfo> versionReader,
                          std::shared_ptr<Tessel::CRegKey> blockListKey);

private:
    uint32_t loadLibrary();
    uint32_t importFunctions();
    uint32_t unloadLibrary();

    LibraryInfo m_info;
    std::shared_ptr<DllLoader> m_loader;
    std::shared_ptr<PathHelpers> m_pathHelpers;
    std::shared_ptr<PathSearch> m_pathSearch;
    std::shared_ptr<Tessel::CRegKey> m_blockListKey;
    std::shared_ptr<Tessel::FileVersionInfo> m_versionReader;
    HMODULE m_module = nullptr;
    ModuleEntryPoints m_entryPoints;
};

} // namespace Kestro
