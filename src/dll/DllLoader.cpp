// Loading, binding and freeing of module libraries, and finding them in a directory list.
#include "dll/DllLoader.h"
#include "dll/PathSearch.h"

#include "Logging/LogFacade.h"
#include "wrappers/ModuleStatus.h"

#include <cwctype>

namespace Kestro
{

// Loads a library by full path, binds names in it, frees it, and searches an ordered folder list
// for the one holding a file. DllLoader turns exceptions thrown while loading or looking up names
// into false or null, so its callers test one result. PathSearch collects folders through its add
// methods and then walks them in that order; what it reports is a folder, to be joined with the
// file name before loadDLL. Both fall back to a wrapper of their own when none is passed in.
DllLoader::DllLoader(std::shared_ptr<DllAPI> dllApi)
    : m_dllApi(dllApi ? std::move(dllApi) : std::make_shared<DllAPI>())
{
}

bool DllLoader::loadDLL(const std::wstring& path, HMODULE* handle)
{
    if (handle == nullptr)
    {
        OV_LOG(OV_LOG_WARNING, L"Invalid pHandle specified. Exiting.");
        return false;
    }
    HMODULE existing = nullptr;
    // With flags 0 a hit raises the module's reference count, so this branch owes one freeLibrary
    // just as a real load does.
    if (m_dllApi->getModuleHandleEx(0, path.c_str(), &existing) && existing != nullptr)
    {
        *handle = existing;
        return true;
    }
    uint32_t status = MODULE_STATUS_SUCCESS;
    try
    {
        if (!m_dllApi->loadLibrary(path, handle))
        {
            status = MODULE_STATUS_UNSUCCESSFUL;
        }
    }
    catch (...)
    {
        status = MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
    if (status != MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to load library. Error code: %ls(%lu).", getModuleStatusName(status),
                    static_cast<unsigned long>(status));
        return false;
    }
    return true;
}

// A missing name and a throwing lookup both end as null, so a null test covers each case.
FARPROC DllLoader::getProcAddress(HMODULE module, const char* name)
{
    FARPROC address = nullptr;
    try
    {
        address = m_dllApi->getProcAddress(module, name);
    }
    catch (...)
    {
        address = nullptr;
    }
    if (address == nullptr)
    {
        OV_LOG(OV_LOG_WARNING, L"getProcAddress was unsuccessful in finding the handle's address");
    }
    return address;
}

bool DllLoader::freeLibrary(HMODULE module)
{
    return m_dllApi->freeLibrary(module);
}

PathSearch::PathSearch(std::shared_ptr<PathAPI> pathApi, std::shared_ptr<DllAPI> dllApi)
    : m_pathApi(pathApi ? std::move(pathApi) : std::make_shared<PathAPI>()),
      m_dllApi(dllApi ? std::move(dllApi) : std::make_shared<DllAPI>())
{
}

std::vector<std::wstring> PathSearch::getPaths() const
{
    return m_paths;
}

void PathSearch::addPaths(const std::vector<std::wstring>& paths)
{
    // Appends without removing duplicates; the order of the calls is the search order.
    m_paths.insert(m_paths.end(), paths.begin(), paths.end());
}

void PathSearch::addPath(const wchar_t* path)
{
    // Constructing a std::wstring from a null pointer is undefined, so null is dropped here.
    if (path != nullptr)
    {
        m_paths.emplace_back(path);
    }
}

void PathSearch::addPath(const std::wstring& path)
{
    m_paths.push_back(path);
}

namespace
{
// "X:\..." or a UNC path "\\server\share\...".
bool IsAbsoluteFolder(const std::wstring& folder)
{
    const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    // The size test comes first because it guards the three index reads. "C:\Mods" passes;
    // "C:Mods" fails at index 2, being relative to the drive's current directory, and "\Mods"
    // fails both tests.
    if (folder.size() >= 3 && iswalpha(folder[0]) && folder[1] == L':' && slash(folder[2]))
    {
        return true;
    }
    return folder.size() >= 3 && slash(folder[0]) && slash(folder[1]) && !slash(folder[2]);
}
} // namespace

bool PathSearch::findFilePath(const std::wstring& fileName, std::wstring& directory)
{
    OV_LOG(OV_LOG_NORMAL, L"Entering findFilePath for file %ls", fileName.c_str());
    for (const auto& folder : m_paths)
    {
        if (!IsAbsoluteFolder(folder))
        {
            // Empty, relative or left unexpanded ("$(Name)"): it would be searched from the current
            // directory, which anyone may choose for the process.
            OV_LOG(OV_LOG_WARNING, L"Skipped search folder that is not absolute: %ls", folder.c_str());
            continue;
        }
        if (checkIfExists(folder + L"\\" + fileName))
        {
            directory = folder;
            // Callers put their own backslash before the file name: "C:\Mods\" is reported as
            // "C:\Mods", and "C:\" as "C:", which becomes "C:\a.dll" again once joined.
            if (!directory.empty() && directory.back() == L'\\')
            {
                directory.pop_back();
            }
            OV_LOG(OV_LOG_NORMAL, L"File found at path %ls. Returning success.", directory.c_str());
            return true;
        }
    }
    // `directory` keeps the caller's content when nothing was found, so the return value has to be
    // checked first.
    OV_LOG(OV_LOG_WARNING, L"File not found.");
    return false;
}

bool PathSearch::checkIfExists(const std::wstring& path)
{
    OV_LOG(OV_LOG_NORMAL, L"Entering checkIfExists for %ls", path.c_str());
    if (m_pathApi->fileExists(path))
    {
        OV_LOG(OV_LOG_NORMAL, L"File exists");
        return true;
    }
    OV_LOG(OV_LOG_WARNING, L"File does not exist.");
    return false;
}

} // namespace Kestro
