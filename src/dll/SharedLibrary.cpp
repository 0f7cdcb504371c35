// The module library loader: search, block list, trust-checked load, the four entry points.
#include "dll/SharedLibrary.h"

#include "Logging/LogFacade.h"
#include "core/ObfuscatedRegKey.h"
#include "core/UniqueHandle.h"
#include "wrappers/ModuleException.h"
#include "wrappers/ModuleStatus.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <vector>

namespace Kestro
{

namespace
{
// Brings a module library into the process during construction, so an object that exists has its
// module loaded and its four entry points bound. The constructor runs loadLibrary (expand the
// folders, find the file, consult the block list, load) and then importFunctions; a failure in
// either throws. m_module being non-null is the sign that there is something to free, which
// unloadLibrary relies on. The block list check can also be called by itself for a folder and file
// name.
const wchar_t* const kAlwaysAllowed[] = {L"watchpost.dll", L"prefkeep.dll", L"unitwarden.dll",
                                         L"busline.dll"};
// Ends in a backslash so that the file name can be appended directly as the subkey.
const wchar_t kBlockListKey[] = L"SOFTWARE\\Orvane\\Plenum\\List\\";

std::wstring Lower(std::wstring text)
{
    for (auto& c : text)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

} // namespace

SharedLibrary::SharedLibrary(const LibraryInfo& info, std::shared_ptr<DllLoader> loader,
                             std::shared_ptr<PathHelpers> pathHelpers, std::shared_ptr<PathSearch> pathSearch,
                             std::shared_ptr<Tessel::FileVersionInfo> versionReader,
                             std::shared_ptr<Tessel::CRegKey> blockListKey)
    : m_info(info), m_loader(loader ? std::move(loader) : std::make_shared<DllLoader>()),
      m_pathHelpers(pathHelpers ? std::move(pathHelpers) : std::make_shared<PathHelpers>()),
      m_pathSearch(pathSearch ? std::move(pathSearch) : std::make_shared<PathSearch>()),
      m_blockListKey(std::move(blockListKey)), m_versionReader(std::move(versionReader))
{
    if (loadLibrary() != MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to load library: %ls. Throwing ModuleException.", m_info.fileName.c_str());
        throw ModuleException("Failed to load library");
    }
    if (importFunctions() != MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to import functions from library: %ls. Throwing ModuleException.",
                    m_info.fileName.c_str());
        // A constructor that throws gets no destructor call, so the module loaded above has to be
        // released here.
        unloadLibrary();
        throw ModuleException("Failed to import functions from library");
    }
}

SharedLibrary::~SharedLibrary()
{
    unloadLibrary();
}

bool SharedLibrary::isBlocked(const std::wstring& directory, const std::wstring& fileName,
                              std::shared_ptr<Tessel::FileVersionInfo> versionReader,
                              std::shared_ptr<Tessel::CRegKey> blockListKey)
{
    if (directory.empty() || fileName.empty())
    {
        return false;
    }
    const std::wstring folder = Lower(directory);
    // The names in kAlwaysAllowed are written in lower case and compared exactly, so "BusLine.DLL"
    // matches only after this step.
    const std::wstring file = Lower(fileName);
    // These names are let through before the version or the registry is read, so a block list
    // entry has no effect on them.
    for (const wchar_t* allowed : kAlwaysAllowed)
    {
        if (file == allowed)
        {
            return false;
        }
    }
    if (!versionReader)
    {
        versionReader = std::make_shared<Tessel::FileVersionInfo>();
    }
    if (!versionReader->Load((folder + L"\\" + file).c_str()))
    {
        return false; // no version resource
    }
    const std::wstring version = versionReader->QueryValue(L"FileVersion");
    if (!blockListKey)
    {
        blockListKey = std::make_shared<Tessel::CObfuscatedRegKey>();
    }
    if (blockListKey->Open(HKEY_LOCAL_MACHINE, (std::wstring(kBlockListKey) + file).c_str(), KEY_READ) !=
        ERROR_SUCCESS)
    {
        return false;
    }
    std::wstring stored;
    if (blockListKey->QueryStringValueStd(version.c_str(), stored) != ERROR_SUCCESS)
    {
        stored.clear();
    }
    return stored == version;
}

uint32_t SharedLibrary::loadLibrary()
{
    // Expands in place in this object's own copy, so info() afterwards shows the expanded folders.
    for (auto& directory : m_info.searchDirectories)
    {
        if (!m_pathHelpers->replace(directory))
        {
            OV_LOG_FAIL(L"Failed to resolve file path, %ls, for library: %ls.", directory.c_str(),
                        m_info.fileName.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
    }
    // Adds to whatever the PathSearch already holds: folders put into a passed-in one earlier are
    // searched before these.
    m_pathSearch->addPaths(m_info.searchDirectories);
    std::wstring directory;
    if (!m_pathSearch->findFilePath(m_info.fileName, directory))
    {
        OV_LOG_FAIL(L"Failed to find valid path for library: %ls.", m_info.fileName.c_str());
        return MODULE_STATUS_NOT_FOUND;
    }
    OV_LOG(OV_LOG_NORMAL, L"Loading %ls from %ls.", m_info.fileName.c_str(), directory.c_str());
    const std::wstring fullPath = directory + L"\\" + m_info.fileName;
    // Has to come before loadDLL, because loading already runs the library's DllMain. Only the
    // first folder holding the file is considered; a blocked file does not send the search on to
    // the next folder.
    if (isBlocked(directory, m_info.fileName, m_versionReader, m_blockListKey))
    {
        OV_LOG(OV_LOG_INFORMATION, L"Blocked library: %ls.", fullPath.c_str());
        return MODULE_STATUS_NOT_SUPPORTED;
    }
    if (!m_loader->loadDLL(fullPath, &m_module))
    {
        // loadDLL may have written the handle before failing; null keeps the rule that a set
        // m_module is one to free.
        m_module = nullptr;
        OV_LOG_FAIL(L"Failed to load library: %ls.", m_info.fileName.c_str());
        return MODULE_STATUS_UNSUCCESSFUL;
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t SharedLibrary::importFunctions()
{
    struct Entry
    {
        const char* name;
        void** slot;
    };
    // Pairs each exported name with the member that receives it. A new entry point needs a row
    // here and a field in ModuleEntryPoints, and then becomes mandatory for every library.
    const Entry entries[] = {
        {"CreateObject", reinterpret_cast<void**>(&m_entryPoints.CreateObject)},
        {"ReleaseObject", reinterpret_cast<void**>(&m_entryPoints.ReleaseObject)},
        {"GetVersionStr", reinterpret_cast<void**>(&m_entryPoints.GetVersionStr)},
        {"GetVersionNum", reinterpret_cast<void**>(&m_entryPoints.GetVersionNum)},
    };
    for (const auto& entry : entries)
    {
        FARPROC address = m_loader->getProcAddress(m_module, entry.name);
        // One missing export rejects the library. Slots filled before it are not seen by callers,
        // as the constructor throws.
        if (address == nullptr)
        {
            OV_LOG_FAIL(L"Failed to load %hs function from library: %ls.", entry.name,
                        m_info.fileName.c_str());
            return MODULE_STATUS_NOT_FOUND;
        }
        *entry.slot = reinterpret_cast<void*>(address);
    }
    return MODULE_STATUS_SUCCESS;
}

uint32_t SharedLibrary::unloadLibrary()
{
    // Makes a repeated call harmless: after a successful unload there is nothing left to free.
    if (m_module == nullptr)
    {
        return MODULE_STATUS_SUCCESS;
    }
    try
    {
        if (!m_loader->freeLibrary(m_module))
        {
            OV_LOG_FAIL(L"Failed to free library: %ls.", m_info.fileName.c_str());
            return MODULE_STATUS_UNSUCCESSFUL;
        }
        // Cleared together with the entry points, which would otherwise point into unmapped code.
        // After a failed free both keep their values.
        m_module = nullptr;
        m_entryPoints = ModuleEntryPoints();
        return MODULE_STATUS_SUCCESS;
    }
    catch (...)
    {
        // The destructor calls this method, and an exception leaving a destructor would end the
        // process.
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

} // namespace Kestro
