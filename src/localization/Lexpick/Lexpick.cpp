// The language selection: CLexpick loads the map (its own folder, the TLX install folder, then that
// folder plus the registry sub-folder) and maps the user's Windows language, and the plain exports.
#include "localization/Lexpick.h"

#include "Logging/LogFacade.h"
#include "core/ProtectedReg.h"
#include "core/RegKey.h"

#include <shlobj.h>

#include <cwchar>
#include <deque>
#include <vector>

namespace
{
// Picks the language id to use by running the Windows language, or an id given by the caller,
// through the table in langmap.dat. The exports check their pointers, build a CLexpick for that
// one call and turn exceptions into an error code. Each lookup method first calls Initialize,
// which finds and loads the map, then asks the reader for candidates and leaves the choice to
// ChooseFromLookup. Results are Win32 error codes with 0 for success. The module handle is the one
// piece of state shared between objects.
constexpr DWORD kUnhandledException = 574; // ERROR_UNHANDLED_EXCEPTION
constexpr wchar_t kTlxKey[] = L"SOFTWARE\\Orvane\\TLX";
constexpr wchar_t kSubstituteKey[] = L"SOFTWARE\\Orvane\\TLX\\AppInfo\\Substitute";
constexpr wchar_t kServerClass[] = L"{7323885B-407F-4839-9695-96F545FF6286}";

HMODULE g_module = nullptr;

std::wstring SystemMessage(DWORD code)
{
    wchar_t* text = nullptr;
    ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code without a system text leaves the pointer null, which becomes an empty string;
    // LocalFree accepts that null as well.
    std::wstring message = text ? text : L"";
    ::LocalFree(text);
    return message;
}

void SetUpLogging()
{
    ETWLogging::InitLogging(nullptr, L"Tessel", LexpickModule(), nullptr, 0);
}

// A plain string value under HKLM\SOFTWARE\Orvane\TLX in the given view, read through the ANSI registry
// functions; empty when missing, not REG_SZ or empty.
std::wstring ReadInstallDirValue(DWORD viewFlag)
{
    wchar_t text[520] = {};
    // Offers one character less than the zeroed buffer has, 1038 of 1040 bytes, so the text is
    // terminated even if the registry data lacks its own terminator.
    DWORD bytes = sizeof(text) - sizeof(wchar_t);
    DWORD type = 0;
    if (ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, kTlxKey, L"Install Dir", &type, text, &bytes, viewFlag) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
    {
        return std::wstring();
    }
    return std::wstring(text);
}

// The folder of the registered server of the TLX class, from its InprocServer32 or LocalServer32 key.
// Only the machine's classes count: HKCR merges in the user's own keys, which would let any user move
// the language map of every program that asks.
std::wstring RegisteredServerFolder()
{
    for (const wchar_t* kind : {L"\\InprocServer32", L"\\LocalServer32"})
    {
        const std::wstring path = std::wstring(L"SOFTWARE\\Classes\\CLSID\\") + kServerClass + kind;
        // Tries the process's default view, then the 32-bit and the 64-bit one. The first key that
        // opens decides: if its default value is unreadable or no string, the search ends with an
        // empty result.
        for (REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}, REGSAM{KEY_WOW64_64KEY}})
        {
            Tessel::CRegKey key;
            if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view) != ERROR_SUCCESS)
            {
                continue;
            }
            wchar_t text[520] = {};
            DWORD bytes = sizeof(text) - sizeof(wchar_t);
            DWORD type = 0;
            if (key.QueryValue(nullptr, &type, text, &bytes) != ERROR_SUCCESS ||
                (type != REG_SZ && type != REG_EXPAND_SZ))
            {
                return std::wstring();
            }
            std::wstring server(text);
            // Removes quotes only when they enclose the whole text. A command line such as
            // "C:\TLX\srv.exe" -x, quoted just around the program, keeps its leading quote, which
            // GetTlxInstallDir skips later.
            if (server.size() > 2 && server.front() == L'"' && server.back() == L'"')
            {
                server = server.substr(1, server.size() - 2);
            }
            const size_t slash = server.rfind(L'\\');
            if (slash != std::wstring::npos && slash != 0)
            {
                // Cuts behind the last backslash and keeps it: "C:\TLX\srv.exe" has it at index 6,
                // so 7 characters remain, "C:\TLX\".
                server.resize(slash + 1);
            }
            return server;
        }
    }
    return std::wstring();
}
} // namespace

HMODULE LexpickModule()
{
    if (g_module)
    {
        return g_module;
    }
    // Without a handle set by SetLexpickModule, the module is found from this function's own
    // address. The reference count stays as it was, so the caller must not free the handle.
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&LexpickModule), &module);
    return module;
}

void SetLexpickModule(HMODULE module)
{
    // Must be stored before logging is set up, since SetUpLogging reads it back through
    // LexpickModule.
    g_module = module;
    SetUpLogging();
}

DWORD GetTlxInstallDir(wchar_t* buffer, DWORD size, bool addBackslash)
{
    // `size` counts characters including the terminator. With a null buffer or size 0 there is
    // nowhere to put even an empty string, so nothing is written; the later failures leave an
    // empty string.
    if (!buffer || size == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Three sources in falling priority: the "Install Dir" value, the folder of the registered
    // server, and a fixed sub-folder of Program Files. A later one is asked only when those before
    // it gave nothing.
    std::wstring folder = ReadInstallDirValue(ProtectedReg::kView64);
    if (folder.empty())
    {
        folder = RegisteredServerFolder();
    }
    if (folder.empty())
    {
        wchar_t programFiles[MAX_PATH] = {};
        if (FAILED(
                ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles)))
        {
            buffer[0] = L'\0';
            return ERROR_NO_DATA; // 232: no Program Files folder
        }
        folder = std::wstring(programFiles) + L"\\Orvane\\TLX";
    }
    // The sources differ in their ending: the server folder usually has a backslash, the Program
    // Files one has none. Both branches below bring them to the form the caller asked for, so
    // "C:\TLX\" without the backslash comes out as "C:\TLX".
    const bool endsWithSlash = !folder.empty() && folder.back() == L'\\';
    if (addBackslash && !endsWithSlash)
    {
        folder += L'\\';
    }
    else if (!addBackslash && endsWithSlash)
    {
        folder.pop_back();
    }
    const wchar_t* start = folder.c_str();
    if (*start == L'"')
    {
        ++start;
    }
    const size_t length = std::wcslen(start);
    // "C:\TLX" has 6 characters and needs a size of 7. A path that does not fit is refused whole,
    // not shortened, as a cut path could name another folder.
    if (length + 1 > size)
    {
        buffer[0] = L'\0';
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::wmemcpy(buffer, start, length + 1);
    return length == 0 ? ::GetLastError() : 0;
}

CLexpick::CLexpick() : CLexpick(nullptr) {}

// A null folder is stored as an empty string, which Initialize takes as leave to try the other
// places. The map is not loaded here but on the first lookup.
CLexpick::CLexpick(const wchar_t* mapFolder) : m_mapFolder(mapFolder ? mapFolder : L"")
{
    SetUpLogging();
}

CLexpick::CLexpick(const CLexpick& other) = default;
// Moving copies: the source is passed on as const, so it is still usable with its own folder and
// state afterwards.
CLexpick::CLexpick(CLexpick&& other) : CLexpick(static_cast<const CLexpick&>(other)) {}
CLexpick& CLexpick::operator=(const CLexpick& other) = default;
CLexpick& CLexpick::operator=(CLexpick&& other)
{
    return *this = static_cast<const CLexpick&>(other);
}

CLexpick::~CLexpick()
{
    m_reader.Reset();
}

int CLexpick::Initialize()
{
    // The map is loaded once per object; later lookups on the same object go straight to the
    // reader.
    if (m_initialized)
    {
        return 0;
    }
    // With an empty folder this asks for the map beside the module; otherwise for the one in the
    // caller's folder.
    int result = LoadLanguageMap(m_mapFolder.c_str());
    if (result == 0)
    {
        m_initialized = true;
        return 0;
    }
    // A folder named by the caller is binding: its error is returned, and no map from another
    // place is used in its stead.
    if (!m_mapFolder.empty())
    {
        OV_LOG_FAIL(L"Failed to initialize language map: (%d) %s", result, SystemMessage(result).c_str());
        return result;
    }
    // Each fallback runs only after the one before it failed, so the code logged and returned is
    // that of the last attempt.
    result = LoadZEVALanguage();
    if (result != 0)
    {
        result = LoadZEVALanguageFromRegistry();
    }
    if (result != 0)
    {
        OV_LOG_FAIL(L"Failed to initialize language map: (%d) %s", result, SystemMessage(result).c_str());
    }
    // Stays false after a failure, so the next call goes through all the places again.
    m_initialized = result == 0;
    return result;
}

int CLexpick::LoadLanguageMap(const wchar_t* folder)
{
    const LONG result = m_reader._Init(folder ? folder : L"", L"langmap.dat");
    if (result != 0)
    {
        return result;
    }
    OV_LOG(OV_LOG_INFORMATION, L"%s loaded from %s.", L"langmap.dat",
           folder && *folder ? folder : L"module path");
    return 0;
}

int CLexpick::LoadZEVALanguage()
{
    wchar_t folder[MAX_PATH] = {};
    const DWORD result = GetTlxInstallDir(folder, MAX_PATH, false);
    if (result != 0)
    {
        return static_cast<int>(result);
    }
    return LoadLanguageMap(folder);
}

int CLexpick::LoadZEVALanguageFromRegistry()
{
    std::wstring subFolder;
    int result = GetRegistryString(kSubstituteKey, subFolder);
    if (result != 0)
    {
        return result;
    }
    wchar_t folder[MAX_PATH] = {};
    // Reserves space for the sub-folder within MAX_PATH. It has at most 15 characters, so the
    // subtraction cannot wrap: 15 leaves room for 245, that is 244 characters and a terminator,
    // and 244 + 15 + 1 is exactly 260.
    const DWORD room = MAX_PATH - static_cast<DWORD>(subFolder.size());
    result = static_cast<int>(GetTlxInstallDir(folder, room, true));
    if (result != 0)
    {
        return result;
    }
    // Joined without a separator, which is why the install folder was requested with its trailing
    // backslash: "C:\TLX\" and "fr" give "C:\TLX\fr".
    const std::wstring full = std::wstring(folder) + subFolder;
    return LoadLanguageMap(full.c_str());
}

// The key is fixed; `valueName` selects a value inside it. `value` is changed only when 0 is
// returned.
int CLexpick::GetRegistryString(const std::wstring& valueName, std::wstring& value)
{
    if (valueName.empty())
    {
        return ERROR_INVALID_PARAMETER;
    }
    Tessel::CRegKey key;
    const LONG opened = key.Open(HKEY_LOCAL_MACHINE, kSubstituteKey, KEY_READ);
    if (opened != ERROR_SUCCESS)
    {
        return opened;
    }
    // 32 bytes: at most 15 characters and the terminator.
    wchar_t buffer[16] = {};
    DWORD bytes = sizeof(buffer);
    DWORD type = 0;
    const LONG read = key.QueryValue(valueName.c_str(), &type, buffer, &bytes);
    if (read != ERROR_SUCCESS)
    {
        return read;
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ)
    {
        return ERROR_INVALID_DATA;
    }
    // Handled before the terminator check below, which would otherwise index the buffer at -1.
    if (bytes == 0)
    {
        value.clear();
        return 0;
    }
    // The whole buffer was offered for reading, so the stored data must bring its own terminator.
    // "fr" takes 6 bytes and needs a zero at index 2; an odd byte count is no valid wide text.
    if (bytes % sizeof(wchar_t) != 0 || buffer[bytes / sizeof(wchar_t) - 1] != L'\0')
    {
        return ERROR_INVALID_DATA;
    }
    value = buffer;
    return 0;
}

// Shared last step of the lookups. `lcid` must not be null and is written only on success, while
// `usedDefault` may be null when the caller has no use for it. `fromOperatingSystem` changes
// nothing but the log text.
DWORD CLexpick::ChooseFromLookup(LONG lookup, const std::vector<DWORD>& mapped, DWORD* lcid, int* usedDefault,
                                 bool fromOperatingSystem)
{
    DWORD result = 0;
    // A lookup that succeeds with an empty list counts as no match. Of several candidates the
    // first is taken.
    if (lookup == 0 && !mapped.empty())
    {
        if (usedDefault)
        {
            *usedDefault = 0;
        }
        OV_LOG_TRACE(fromOperatingSystem ? L"OS to Orvane mapping is 1 to %d"
                                         : L"lcid to Orvane mapping is 1 to %d",
                     static_cast<int>(mapped.size()));
        OV_LOG_TRACE(L"Orvane mapped lcid=%u found in xml file", mapped.front());
        result = mapped.front();
    }
    else
    {
        OV_LOG_TRACE(fromOperatingSystem
                         ? L"no OS LCID mapping found, returning default lcid"
                         : L"no LCID mapping found with Orvane langmap, returning default lcid");
        if (usedDefault)
        {
            *usedDefault = 1;
        }
        std::deque<DWORD> defaults;
        m_reader.GetDefaultLCIDs(defaults);
        // At this point `usedDefault` is already 1 although no default exists, so it means
        // something only together with a return of 0.
        if (defaults.empty())
        {
            OV_LOG_FAIL(L"error, failed to read default lcid values from xml file");
            OV_LOG_FAIL(L"error code %d", ERROR_NO_MATCH);
            return ERROR_NO_MATCH;
        }
        OV_LOG_TRACE(L"default Orvane mapping is 1 to %d", static_cast<int>(defaults.size()));
        OV_LOG_TRACE(L"default lcid=%u", defaults.front());
        result = defaults.front();
    }
    *lcid = result;
    return 0;
}

DWORD CLexpick::_GetLCID(DWORD* lcid)
{
    // Receives the flag this caller does not want; whether the id is a match or the default is not
    // passed on.
    int ignored = 0;
    return _GetLCIDForJNW(lcid, ignored);
}

DWORD CLexpick::_GetLCIDForJNW(DWORD* lcid, int& usedDefault)
{
    const int initialized = Initialize();
    if (initialized != 0)
    {
        return static_cast<DWORD>(initialized);
    }
    std::vector<DWORD> mapped;
    const LONG lookup = m_reader.GetOSSupportedLCID(mapped);
    return ChooseFromLookup(lookup, mapped, lcid, &usedDefault, true);
}

// Same path as _GetLCIDForJNW, but for a language and locale given by the caller instead of those
// of the running system.
DWORD CLexpick::_GetLCIDForLocale(LANGID uiLanguage, const wchar_t* localeName, DWORD* lcid, int* usedDefault)
{
    const int initialized = Initialize();
    if (initialized != 0)
    {
        return static_cast<DWORD>(initialized);
    }
    std::vector<DWORD> mapped;
    const LONG lookup = m_reader.GetOSSupportedLCID(uiLanguage, localeName, mapped);
    return ChooseFromLookup(lookup, mapped, lcid, usedDefault, true);
}

DWORD CLexpick::_GetLCIDFromOrvaneLangMap(DWORD lcid, DWORD* mapped)
{
    const int initialized = Initialize();
    if (initialized != 0)
    {
        return static_cast<DWORD>(initialized);
    }
    std::vector<DWORD> products;
    const LONG lookup = m_reader.GetMappedOrvaneLCID(lcid, products);
    // With no flag passed, an unmapped id yields the map's default and a return of 0, which the
    // caller cannot tell from a real match.
    return ChooseFromLookup(lookup, products, mapped, nullptr, false);
}

extern "C"
{

    DWORD WINAPI GetLCID(DWORD* lcid)
    {
        OV_LOG_TRACE(L"--------------------------------");
        OV_LOG_TRACE(L"GetLCID ...");
        OV_LOG_TRACE(L"GetLCID(0x%x) called", lcid);
        if (!lcid)
        {
            OV_LOG_FAIL(L"invalid parameter was passed in to GetLCID. Returning ERROR_INVALID_PARAMETER");
            return ERROR_INVALID_PARAMETER;
        }
        try
        {
            // The null folder allows the full search for the map. The object lives for this call
            // only, so each call loads the map anew.
            CLexpick lexpick(nullptr);
            return lexpick._GetLCID(lcid);
        }
        catch (...)
        {
            // No exception may cross the C interface, whose callers may be built without C++
            // exception support; it is reported as an error code instead.
            OV_LOG_FAIL(L"GetLCID caught an exception. Returning ERROR_UNHANDLED_EXCEPTION");
            return kUnhandledException;
        }
    }

    DWORD WINAPI GetLCIDFromMap(DWORD* lcid, const wchar_t* mapFolder)
    {
        OV_LOG_TRACE(L"--------------------------------");
        OV_LOG_TRACE(L"GetLCIDFromMap ...");
        OV_LOG_TRACE(L"GetLCIDFromMap(0x%x, %s)", lcid, mapFolder ? mapFolder : L"(null)");
        // An empty folder is refused as well: CLexpick would treat it like no folder and search
        // the default places, though the caller asked for a particular map.
        if (!lcid || !mapFolder || !*mapFolder)
        {
            OV_LOG_FAIL(
                L"invalid parameter was passed in to GetLCIDFromMap. Returning ERROR_INVALID_PARAMETER");
            return ERROR_INVALID_PARAMETER;
        }
        try
        {
            CLexpick lexpick(mapFolder);
            return lexpick._GetLCID(lcid);
        }
        catch (...)
        {
            OV_LOG_FAIL(L"GetLCIDFromMap caught an exception. Returning ERROR_UNHANDLED_EXCEPTION");
            return kUnhandledException;
        }
    }

    DWORD WINAPI GetLCIDFromOrvaneLangMap(DWORD lcid, DWORD* mappedLcid, const wchar_t* mapFolder)
    {
        OV_LOG_TRACE(L"--------------------------------");
        OV_LOG_TRACE(L"GetLCIDFromOrvaneLangMap ...");
        OV_LOG_TRACE(L"GetLCIDFromOrvaneLangMap(%d, 0x%x, %s)", lcid, mappedLcid,
                     mapFolder ? mapFolder : L"(null)");
        if (!mappedLcid || !mapFolder || !*mapFolder)
        {
            OV_LOG_FAIL(
                L"invalid parameter was passed in to GetLCIDFromMap. Returning ERROR_INVALID_PARAMETER");
            return ERROR_INVALID_PARAMETER;
        }
        try
        {
            // Only this folder is tried, as Initialize does not fall back once a folder is given.
            CLexpick lexpick(mapFolder);
            return lexpick._GetLCIDFromOrvaneLangMap(lcid, mappedLcid);
        }
        catch (...)
        {
            OV_LOG_FAIL(L"GetLCIDFromOrvaneLangMap caught an exception. Returning ERROR_UNHANDLED_EXCEPTION");
            return kUnhandledException;
        }
    }

    DWORD WINAPI GetLCIDForJNW(DWORD* lcid, int* usedDefault)
    {
        OV_LOG_TRACE(L"--------------------------------");
        OV_LOG_TRACE(L"GetLCID(0x%x) called", lcid);
        // Both are written: a null one is refused rather than written through.
        if (!lcid || !usedDefault)
        {
            OV_LOG_FAIL(L"invalid parameter was passed in to GetLCID. Returning ERROR_INVALID_PARAMETER");
            return ERROR_INVALID_PARAMETER;
        }
        try
        {
            CLexpick lexpick(nullptr);
            // `usedDefault` is left untouched if the map cannot be loaded, because the choice that
            // sets it is then not reached.
            return lexpick._GetLCIDForJNW(lcid, *usedDefault);
        }
        catch (...)
        {
            OV_LOG_FAIL(L"GetLCID caught an exception. Returning ERROR_UNHANDLED_EXCEPTION");
            return kUnhandledException;
        }
    }

} // extern "C"
