// A module library found in a directory list, checked against the block list, loaded only through the
// trust-checked loader and bound by its four entry points; unloaded on destruction.
#pragma once

#include "dll/DllLoader.h"
#include "dll/LibraryInfo.h"
#include "dll/PathHelpers.h"
#include "dll/PathSearch.h"

#include <memory>
#include <string>

namespace Kestro
{

// The block list's registry key: HKLM "SOFTWARE\Orvane\Plenum\List\<file name>", protected string values.
class BlockListKey
{
public:
    virtual ~BlockListKey() = default;
    virtual bool open(const std::wstring& keyPath) = 0;
    // The unwrapped text of a protected string value; false when it cannot be read.
    virtual bool readString(const std::wstring& valueName, std::wstring& value) = 0;
};

// The version resource reader of the block check.
class FileVersionReader
{
public:
    virtual ~FileVersionReader() = default;
    // False when the file has no version resource; else its "FileVersion" string (empty when absent).
    virtual bool fileVersion(const std::wstring& path, std::wstring& version);
};

class SharedLibrary
{
public:
    // Throws ModuleException("Failed to load library") or ("Failed to import functions from library").
    explicit SharedLibrary(const LibraryInfo& info, std::shared_ptr<DllLoader> loader = {},
                           std::shared_ptr<PathHelpers> pathHelpers = {},
                           std::shared_ptr<PathSearch> pathSearch = {},
                           std::shared_ptr<FileVersionReader> versionReader = {},
                           std::shared_ptr<BlockListKey> blockListKey = {});
    virtual ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    virtual const ModuleEntryPoints* functions() const { return &m_entryPoints; }

    HMODULE module() const { return m_module; }
    const LibraryInfo& info() const { return m_info; }

    // The block list check for one file (directory and file name as found).
    static bool isBlocked(const std::wstring& directory, const std::wstring& fileName,
                          const std::shared_ptr<FileVersionReader>& versionReader,
                          const std::shared_ptr<BlockListKey>& blockListKey);

private:
    uint32_t loadLibrary();
    uint32_t importFunctions();
    uint32_t unloadLibrary();

    LibraryInfo m_info;
    std::shared_ptr<DllLoader> m_loader;
    std::shared_ptr<PathHelpers> m_pathHelpers;
    std::shared_ptr<PathSearch> m_pathSearch;
    std::shared_ptr<BlockListKey> m_blockListKey;
    std::shared_ptr<FileVersionReader> m_versionReader;
    HMODULE m_module = nullptr;
    ModuleEntryPoints m_entryPoints;
};

} // namespace Kestro
