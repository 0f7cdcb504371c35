// The SDK's path variables: the common eighteen plus "$(Plenum.InstallDir)".
#include "dll/PathHelpers.h"

#include "core/UniqueHandle.h"

#include <windows.h>

#include <functional>
#include <mutex>
#include <regex>
#include <unordered_map>

namespace Kestro
{

// Expands "$(...)" variables in a string by looking each one up in a table of producers. A
// producer gets its text from the shell's known folders, the registry, the platform query or the
// host program's own path, and runs when its variable is met, not when the table is built. The
// wrappers it needs sit in this struct, while the program path is split once and shared by the
// whole process. An empty result means "no value": the variable then stays in the text as written.
struct PathHelpers::_Impl
{
    std::shared_ptr<ShlObjAPI> shell;
    std::shared_ptr<OSInfo> os;
    std::shared_ptr<RegistryAPI> registry;

    std::wstring Platform()
    {
        switch (os->GetPlatform())
        {
        case 0:
            return L"win32";
        case 1:
            return L"x64";
        // This text is not empty, so replace puts it in place of the variable instead of leaving
        // the variable standing.
        default:
            return L"PlatformUnknown";
        }
    }

    std::wstring KnownFolder(const KNOWNFOLDERID& id)
    {
        PWSTR path = nullptr;
        const HRESULT hr = shell->getKnownFolderPath(id, 0, nullptr, &path);
        // Takes ownership before the result is looked at, so the buffer is released on the failure
        // path too.
        Tessel::unique_cotaskmem holder(path);
        return SUCCEEDED(hr) && path != nullptr ? std::wstring(path) : std::wstring();
    }

    std::wstring PlenumInstallDir()
    {
        // Stays empty if the read stores nothing, which makes replace keep "$(Plenum.InstallDir)"
        // as it is.
        std::wstring value;
        registry->getString(L"SOFTWARE\\ORVANE\\PLENUM", os->IsWow64() ? L"Install Dir32" : L"Install Dir",
                            value);
        return value;
    }
};

namespace
{
struct ProgramPath
{
    std::wstring drive, folder, name, extension;
};

// The host program's path, split once per process.
const ProgramPath& Program()
{
    static std::once_flag once;
    static ProgramPath parts;
    std::call_once(once,
                   []
                   {
                       wchar_t path[MAX_PATH] = {};
                       const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
                       // A length of MAX_PATH means the path was cut off. `parts` then stays empty
                       // for the rest of the process, because call_once counts this early return
                       // as done, and the "$(App...)" variables are left unexpanded.
                       if (length == 0 || length >= MAX_PATH)
                       {
                           return;
                       }
                       wchar_t drive[_MAX_DRIVE] = {}, folder[_MAX_DIR] = {}, name[_MAX_FNAME] = {},
                               extension[_MAX_EXT] = {};
                       if (::_wsplitpath_s(path, drive, folder, name, extension) == 0)
                       {
                           parts = {drive, folder, name, extension};
                       }
                   });
    return parts;
}

// The mask adds up 1 drive, 2 folder, 4 name, 8 extension, joined in path order. For
// "C:\Apps\host.exe", mask 1 | 2 gives "C:\Apps\" with its trailing backslash, and 4 | 8 gives
// "host.exe".
std::wstring ProgramParts(unsigned mask)
{
    const auto& p = Program();
    std::wstring out;
    if (mask & 1)
    {
        out += p.drive;
    }
    if (mask & 2)
    {
        out += p.folder;
    }
    if (mask & 4)
    {
        out += p.name;
    }
    if (mask & 8)
    {
        out += p.extension;
    }
    return out;
}

using Producer = std::function<std::wstring(PathHelpers::_Impl&)>;

Producer Folder(const KNOWNFOLDERID& id)
{
    // Captures the id by value, since the producer is called long after this function has
    // returned.
    return [id](PathHelpers::_Impl& impl) { return impl.KnownFolder(id); };
}

Producer Parts(unsigned mask)
{
    return [mask](PathHelpers::_Impl&) { return ProgramParts(mask); };
}

// Built during static initialisation, read-only afterwards.
const std::wregex kVariable(L"\\$\\([^$()]+\\)", std::regex_constants::ECMAScript);
// Keys are the complete variable with "$(" and ")", compared case-sensitively, so they must match
// what kVariable cuts out of the text.
const std::unordered_map<std::wstring, Producer> kTokens = {
    {L"$(OS.Platform)", [](PathHelpers::_Impl& impl) { return impl.Platform(); }},
    {L"$(App.Binary)", Parts(4 | 8)},
    {L"$(App.Name)", Parts(4)},
    {L"$(App.Folder)", Parts(1 | 2)},
    {L"$(App.Path)", Parts(1 | 2 | 4 | 8)},
    {L"$(FOLDERID_Profile)", Folder(FOLDERID_Profile)},
    {L"$(FOLDERID_Desktop)", Folder(FOLDERID_Desktop)},
    {L"$(FOLDERID_Documents)", Folder(FOLDERID_Documents)},
    {L"$(FOLDERID_LocalAppDataLow)", Folder(FOLDERID_LocalAppDataLow)},
    {L"$(FOLDERID_LocalAppData)", Folder(FOLDERID_LocalAppData)},
    {L"$(FOLDERID_RoamingAppData)", Folder(FOLDERID_RoamingAppData)},
    {L"$(FOLDERID_ProgramData)", Folder(FOLDERID_ProgramData)},
    {L"$(FOLDERID_ProgramFiles)", Folder(FOLDERID_ProgramFiles)},
    {L"$(FOLDERID_ProgramFilesX64)", Folder(FOLDERID_ProgramFilesX64)},
    {L"$(FOLDERID_ProgramFilesX86)", Folder(FOLDERID_ProgramFilesX86)},
    {L"$(FOLDERID_ProgramFilesCommon)", Folder(FOLDERID_ProgramFilesCommon)},
    {L"$(FOLDERID_ProgramFilesCommonX64)", Folder(FOLDERID_ProgramFilesCommonX64)},
    {L"$(FOLDERID_ProgramFilesCommonX86)", Folder(FOLDERID_ProgramFilesCommonX86)},
    {L"$(Plenum.InstallDir)", [](PathHelpers::_Impl& impl) { return impl.PlenumInstallDir(); }},
};
} // namespace

PathHelpers::PathHelpers(std::shared_ptr<ShlObjAPI> shell, std::shared_ptr<OSInfo> os,
                         std::shared_ptr<RegistryAPI> registry)
    : m_impl(std::make_shared<_Impl>())
{
    m_impl->shell = shell ? std::move(shell) : std::make_shared<ShlObjAPI>();
    m_impl->os = os ? std::move(os) : std::make_shared<OSInfo>();
    m_impl->registry = registry ? std::move(registry) : std::make_shared<RegistryAPI>();
}

PathHelpers::~PathHelpers() = default;

bool PathHelpers::replace(std::wstring& text)
{
    std::wstring work;
    // The source moves into `work`, which must not change during the loop because `begin` and
    // `match` point into it; `text` starts empty and is rebuilt.
    work.swap(text);
    std::wsmatch match;
    auto begin = work.cbegin();
    // Neither "$", "(" nor ")" may occur between the parentheses, so in "$($(App.Name))" the inner
    // variable is the one found.
    while (std::regex_search(begin, work.cend(), match, kVariable))
    {
        const std::wstring token = match.str(0);
        std::wstring value;
        auto it = kTokens.find(token);
        if (it != kTokens.end())
        {
            value = it->second(*m_impl);
        }
        // Copies the literal stretch before the variable, then its value. With the program in
        // "C:\Apps", "$(App.Folder)mods" becomes "C:\Apps\mods".
        text.append(begin, match[0].first);
        text += value.empty() ? token : value;
        // Continues behind the variable in the source, so a value that itself contains "$(...)" is
        // not expanded again and cannot cause an endless loop.
        begin = match[0].second;
    }
    text.append(begin, work.cend());
    return true;
}

} // namespace Kestro
