// Path variables such as "$(App.Folder)" or "$(FOLDERID_ProgramFilesCommon)" in settings and names,
// expanded in one left-to-right pass from the caller's map, then from the fixed table of eighteen.
#pragma once

#include "core/FileUtils.h"
#include "core/WinOSVersion.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace Tessel
{

class CommonReplacements
{
public:
    // Variable text (with "$(" and ")") to its value.
    using ReplacementMap = std::unordered_map<std::wstring, std::wstring>;
    using OSInfo = internal::OSInfoProxy<WinOSVersionAPI>;

    // Either may be empty: a default one calling Windows is made.
    CommonReplacements(std::shared_ptr<ShlObjAPI> shellFolders = nullptr,
                       std::shared_ptr<OSInfo> osInfo = nullptr);
    virtual ~CommonReplacements() = default;

    // Expands every variable of `text`; values are not searched again. True.
    virtual bool ReplaceWithMap(std::wstring& text, const ReplacementMap& map);
    virtual bool Replace(std::wstring& text);
    // {tokens found, tokens changed} of the last expansion.
    virtual std::pair<uint64_t, uint64_t> GetCounters() const;

    class _Impl;

private:
    std::shared_ptr<_Impl> m_impl;
};

} // namespace Tessel
