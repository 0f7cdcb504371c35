// Path variables: the default table (platform, host program path parts, known folders) and the
// one-pass expansion.
#include "core/CommonReplacements.h"
#include "core/UniqueHandle.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <functional>
#include <regex>

namespace Tessel
{

// Expands variables of the form "$(name)" in a text, going from left to right. Each match is
// looked up in the caller's map first and then in a static table whose handlers work out the
// platform, a part of the program's path or a known folder on demand. The public class forwards to
// this implementation and reads its two counters, which describe the latest pass only. Nothing
// here locks those counters, so passes on one object must not overlap.
class CommonReplacements::_Impl
{
public:
    // A null argument is replaced by a default object, so the handlers can use both members
    // without a null test.
    _Impl(std::shared_ptr<ShlObjAPI> shellFolders, std::shared_ptr<OSInfo> osInfo)
        : m_shlObjAPI(shellFolders ? std::move(shellFolders) : std::make_shared<ShlObjAPI>()),
          m_osInfo(osInfo ? std::move(osInfo) : std::make_shared<OSInfo>())
    {
    }

    bool ReplaceAll(std::wstring& text, const ReplacementMap& map);
    std::wstring ExpandToken(const std::wstring& token, const ReplacementMap& map);

    std::wstring PlatformName();
    std::wstring KnownFolder(REFKNOWNFOLDERID id);

    std::shared_ptr<ShlObjAPI> m_shlObjAPI;
    std::shared_ptr<OSInfo> m_osInfo;
    // Variables matched in the latest pass, and below it those whose text really changed.
    // "$(App.Name) $(Nope)" with an empty map gives 2 and 1 when the program name is known.
    uint64_t m_found = 0;
    uint64_t m_changed = 0;
};

namespace
{
// Part mask of the host program's path.
enum : unsigned
{
    kDrive = 1,
    kFolder = 2,
    kName = 4,
    kExtension = 8
};

// All parts start empty. A path that cannot be read therefore yields empty values, which
// ExpandToken turns back into the variable as written.
struct ProgramPath
{
    wchar_t drive[3 + 1] = {};
    wchar_t folder[256 + 1] = {};
    wchar_t name[256 + 1] = {};
    wchar_t extension[256 + 1] = {};
};

// The program's path (not this library's), split into its parts.
ProgramPath SplitProgramPath()
{
    ProgramPath parts;
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result equal to the size passed in means the path was cut, and splitting a cut path would
    // give a wrong name or extension.
    if (length == 0 || length >= MAX_PATH)
    {
        return parts;
    }
    if (_wsplitpath_s(path, parts.drive, _countof(parts.drive), parts.folder, _countof(parts.folder),
                      parts.name, _countof(parts.name), parts.extension, _countof(parts.extension)) != 0)
    {
        return ProgramPath();
    }
    return parts;
}

// The same, split once per module image.
const ProgramPath& HostProgramPath()
{
    // A local static rather than std::call_once, whose per-thread bookkeeping leaves a record of the
    // runtime behind every outside thread that calls here.
    static const ProgramPath parts = SplitProgramPath();
    return parts;
}

// The parts carry their own separators, so joining them is enough: for "C:\Tools\app.exe" they are
// "C:", "\Tools\", "app" and ".exe". The mask kDrive | kFolder gives "C:\Tools\", with the
// trailing backslash.
std::wstring ProgramPathParts(unsigned mask)
{
    const ProgramPath& parts = HostProgramPath();
    std::wstring value;
    if (mask & kDrive)
    {
        value += parts.drive;
    }
    if (mask & kFolder)
    {
        value += parts.folder;
    }
    if (mask & kName)
    {
        value += parts.name;
    }
    if (mask & kExtension)
    {
        value += parts.extension;
    }
    return value;
}

using Handler = std::function<std::wstring(CommonReplacements::_Impl&)>;

Handler ProgramPathHandler(unsigned mask)
{
    return [mask](CommonReplacements::_Impl&) { return ProgramPathParts(mask); };
}

Handler KnownFolderHandler(const KNOWNFOLDERID& id)
{
    // The id is captured by value, so the stored handler does not depend on the lifetime of the
    // reference it was made from.
    return [id](CommonReplacements::_Impl& impl) { return impl.KnownFolder(id); };
}

const std::unordered_map<std::wstring, Handler>& DefaultTable()
{
    // Keys are the whole variable with "$(" and ")", because ExpandToken looks up the matched text
    // unchanged; the lookup is case-sensitive. Handlers receive the implementation at call time,
    // so this one table serves every object.
    static const std::unordered_map<std::wstring, Handler> table = {
        {L"$(OS.Platform)", [](CommonReplacements::_Impl& impl) { return impl.PlatformName(); }},
        {L"$(App.Binary)", ProgramPathHandler(kName | kExtension)},
        {L"$(App.Name)", ProgramPathHandler(kName)},
        {L"$(App.Folder)", ProgramPathHandler(kDrive | kFolder)},
        {L"$(App.Path)", ProgramPathHandler(kDrive | kFolder | kName | kExtension)},
        {L"$(FOLDERID_Profile)", KnownFolderHandler(FOLDERID_Profile)},
        {L"$(FOLDERID_Desktop)", KnownFolderHandler(FOLDERID_Desktop)},
        {L"$(FOLDERID_Documents)", KnownFolderHandler(FOLDERID_Documents)},
        {L"$(FOLDERID_LocalAppDataLow)", KnownFolderHandler(FOLDERID_LocalAppDataLow)},
        {L"$(FOLDERID_LocalAppData)", KnownFolderHandler(FOLDERID_LocalAppData)},
        {L"$(FOLDERID_RoamingAppData)", KnownFolderHandler(FOLDERID_RoamingAppData)},
        {L"$(FOLDERID_ProgramData)", KnownFolderHandler(FOLDERID_ProgramData)},
        {L"$(FOLDERID_ProgramFiles)", KnownFolderHandler(FOLDERID_ProgramFiles)},
        {L"$(FOLDERID_ProgramFilesX64)", KnownFolderHandler(FOLDERID_ProgramFilesX64)},
        {L"$(FOLDERID_ProgramFilesX86)", KnownFolderHandler(FOLDERID_ProgramFilesX86)},
        {L"$(FOLDERID_ProgramFilesCommon)", KnownFolderHandler(FOLDERID_ProgramFilesCommon)},
        {L"$(FOLDERID_ProgramFilesCommonX64)", KnownFolderHandler(FOLDERID_ProgramFilesCommonX64)},
        {L"$(FOLDERID_ProgramFilesCommonX86)", KnownFolderHandler(FOLDERID_ProgramFilesCommonX86)},
    };
    return table;
}

// "$(" + one or more characters other than '$', '(' and ')' + ")": an empty name never matches.
const std::wregex& VariableSyntax()
{
    // Excluding '$' and the parentheses from the name makes the innermost variable match: in
    // "$(A$(App.Name))" only "$(App.Name)" is found, and the text around it is kept.
    static const std::wregex syntax(L"\\$\\([^$()]+\\)", std::regex_constants::ECMAScript);
    return syntax;
}
} // namespace

std::wstring CommonReplacements::_Impl::PlatformName()
{
    switch (m_osInfo->GetPlatform())
    {
    case OSPlatform_Win32:
        return L"win32";
    case OSPlatform_X64:
        return L"x64";
    default:
        return L"PlatformUnknown";
    }
}

std::wstring CommonReplacements::_Impl::KnownFolder(REFKNOWNFOLDERID id)
{
    // The holder frees the shell's buffer on every way out, including a failed call.
    unique_cotaskmem_ptr<wchar_t> path;
    if (FAILED(m_shlObjAPI->GetKnownFolderPath(id, 0, nullptr, path.put())) || !path)
    {
        return std::wstring();
    }
    return path.get();
}

std::wstring CommonReplacements::_Impl::ExpandToken(const std::wstring& token, const ReplacementMap& map)
{
    std::wstring value;
    const auto mapped = map.find(token);
    // The caller's entry wins over a default of the same name. An empty entry does not fall back
    // to the table: value stays empty and the variable is kept.
    if (mapped != map.end())
    {
        value = mapped->second;
    }
    else
    {
        const auto& table = DefaultTable();
        const auto handler = table.find(token);
        value = handler != table.end() ? handler->second(*this) : token;
    }
    // An unknown value (empty map entry, failed folder, no program path) leaves the variable as written.
    return value.empty() ? token : value;
}

bool CommonReplacements::_Impl::ReplaceAll(std::wstring& text, const ReplacementMap& map)
{
    // The input moves to work and text is rebuilt from empty. Replaced values go straight to text
    // and are not searched again, so a value that itself contains "$(App.Name)" stays literal and
    // cannot cause an endless loop.
    std::wstring work = std::move(text);
    text.clear();
    m_found = 0;
    m_changed = 0;
    std::wsmatch match;
    while (std::regex_search(work, match, VariableSyntax()))
    {
        ++m_found;
        const std::wstring token = match.str(0);
        const std::wstring value = ExpandToken(token, map);
        if (value != token)
        {
            ++m_changed;
        }
        // The match refers to characters inside work, so the prefix must be copied out before work
        // is overwritten. The suffix is likewise copied to a new string before the assignment.
        text += match.prefix().str();
        text += value;
        work = match.suffix().str();
    }
    text += work;
    // True is returned even if nothing matched; GetCounters tells whether anything was found or
    // changed.
    return true;
}

CommonReplacements::CommonReplacements(std::shared_ptr<ShlObjAPI> shellFolders,
                                       std::shared_ptr<OSInfo> osInfo)
    : m_impl(std::make_shared<_Impl>(std::move(shellFolders), std::move(osInfo)))
{
}

bool CommonReplacements::ReplaceWithMap(std::wstring& text, const ReplacementMap& map)
{
    return m_impl->ReplaceAll(text, map);
}

bool CommonReplacements::Replace(std::wstring& text)
{
    return ReplaceWithMap(text, ReplacementMap());
}

std::pair<uint64_t, uint64_t> CommonReplacements::GetCounters() const
{
    return {m_impl->m_found, m_impl->m_changed};
}

} // namespace Tessel
