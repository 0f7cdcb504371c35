// Finds the first directory of a list that holds a file.
#pragma once

#include "wrappers/DllAPI.h"
#include "wrappers/PathAPI.h"

#include <memory>
#include <string>
#include <vector>

namespace Kestro
{

class PathSearch
{
public:
    PathSearch(std::shared_ptr<PathAPI> pathApi = {}, std::shared_ptr<DllAPI> dllApi = {});
    virtual ~PathSearch() = default;
    virtual std::vector<std::wstring> getPaths() const;
    virtual void addPaths(const std::vector<std::wstring>& paths);
    virtual void addPath(const wchar_t* path);
    virtual void addPath(const std::wstring& path);
    // The first directory, in list order, holding `fileName`; reported without a trailing backslash.
    virtual bool findFilePath(const std::wstring& fileName, std::wstring& directory);
    virtual bool checkIfExists(const std::wstring& path);

private:
    std::shared_ptr<PathAPI> m_pathApi;
    std::shared_ptr<DllAPI> m_dllApi;
    std::vector<std::wstring> m_paths;
};

} // namespace Kestro
