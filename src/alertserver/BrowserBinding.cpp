// The browser-control library's binding, the notification handler and its resource addresses, and the
// rule for the page's own address.
#include "alertserver/BrowserBinding.h"
#include "alertserver/AlarmdeskModule.h"

#include "Platform/COvAltPlugin_Helper.h"
#include "Logging/LogFacade.h"
#include "Platform/OvPlatformLocale.h"
#include "WardhallCommon/VellumHelper.h"
#include "core/ProtectedReg.h"
#include "core/TrustedModule.h"

#include <shlobj.h>

#include <cwchar>
#include <cwctype>
#include <atomic>
#include <mutex>

namespace Alarmdesk
{

namespace
{

// Matched case-sensitively and in full. kZevaLength counts the seven characters without the
// terminator and has to change with the literal, because SkipZevaPrefix uses it both to compare
// and to index past the prefix.
constexpr const wchar_t* kZeva = L"zeva://";
constexpr size_t kZevaLength = 7;
constexpr const wchar_t* kTlxShimClsid = L"{AD6E7ABF-E06F-4ff6-B734-D04F22DAE042}";
constexpr const wchar_t* kTlxClsid = L"{7323885B-407F-4839-9695-96F545FF6286}";

// Guards g_handlerLibrary only, not calls through the handler pointer already given out. The
// handle kept there holds the handler's code in memory.
std::mutex g_handlerLock;
HMODULE g_handlerLibrary = nullptr;

using PFN_ProcessCobrandedResource = int(WINAPI*)(const wchar_t* source, wchar_t* buffer, DWORD size);
using PFN_ProcessTokenLogoExtension = DWORD(WINAPI*)(const wchar_t* token, const wchar_t* source,
                                                     wchar_t* buffer, DWORD size);

std::wstring Lower(std::wstring text)
{
    for (wchar_t& c : text)
    {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

// The server whose displayed alert's plug-in resolves token addresses; the handler has no context of its own.
std::atomic<AlertServer*> g_resourceServer{nullptr};

bool StartsWithNoCase(const wchar_t* text, const wchar_t* prefix)
{
    return _wcsnicmp(text, prefix, wcslen(prefix)) == 0;
}

// Writes `text` into `buffer` of `size` characters: 0, or 122 (the buffer keeps what was there) when it
// would not fit.
DWORD CopyBounded(const std::wstring& text, wchar_t* buffer, DWORD size)
{
    // The extra 1 is the terminator: a text of 9 characters needs a size of at least 10.
    if (buffer == nullptr || size == 0 || text.size() + 1 > size)
    {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    wmemcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
}

// The path after "zeva://" and at most two slashes or backslashes; false when there is nothing.
bool SkipZevaPrefix(const wchar_t* address, const wchar_t** path, std::wstring* kept)
{
    // The prefix alone is refused, so at least one character follows it from here on.
    if (wcsncmp(address, kZeva, kZevaLength) != 0 || address[kZevaLength] == L'\0')
    {
        return false;
    }
    const wchar_t* at = address + kZevaLength;
    for (int i = 0; i < 2 && (*at == L'/' || *at == L'\\'); ++i)
    {
        ++at;
    }
    *kept = std::wstring(address + kZevaLength, at);
    *path = at;
    return true;
}

std::wstring AfterLastBackslash(const std::wstring& text)
{
    // Forward slashes do not separate here: "a\b.png" becomes "b.png", while "a/b.png" stays
    // whole. A text ending in a backslash gives an empty string.
    const size_t slash = text.find_last_of(L'\\');
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
}

bool HasFolderPart(const std::wstring& library)
{
    // The colon counts as well, so "C:x.dll" goes through the full path checks instead of being
    // appended to the install folder as if it were a bare name.
    return library.find_first_of(L"\\/:") != std::wstring::npos;
}

// A library named without a folder must name a file: "." and ".." (and names Windows would trim to them,
// ending in a dot or a space) name folders.
bool IsBareFileName(const std::wstring& library)
{
    return !library.empty() && library.back() != L'.' && library.back() != L' ';
}

// The library a resource address names with a folder part is used only when it is a plain local path
// inside the suite's folders or one the trust check accepts.
bool IsAllowedResourceLibrary(const std::wstring& library)
{
    // The order matters: IsInSuiteFolders merely compares text, which means something only once
    // the path is known to be in its plain, final form. After that either test is enough here,
    // whereas IsTrustedPageAddress demands both.
    return IsPlainLocalPath(library) &&
           (IsInSuiteFolders(library) || ValidateTrustedFile(library.c_str()) == 0);
}

DWORD TranslateTlxFolderUrl(const wchar_t* path, wchar_t* buffer)
{
    wchar_t folder[520] = {};
    const DWORD status = GetTlxInstallDir(folder, 520, true);
    if (status != 0)
    {
        return status;
    }
    // `path` starts at the '@', so what follows it is taken as relative to the TLX folder. A ".."
    // could climb out of that folder and a colon could name a drive or a stream, so both are
    // refused.
    const std::wstring relative(path + 1);
    if (relative.find(L"..") != std::wstring::npos || relative.find(L':') != std::wstring::npos)
    {
        return ERROR_INVALID_DATA;
    }
    // Source and destination are the same array, which works because the helper copies with
    // wmemmove. It returns the length copied, so 0 means the folder was empty or did not fit.
    if (OvGetShortPathName(folder, folder, 520) == 0)
    {
        return ERROR_INVALID_DATA;
    }
    return CopyBounded(std::wstring(kZeva) + folder + L"\\" + relative, buffer, kBrwAddressChars);
}

DWORD TranslateAtUrl(const wchar_t* path, wchar_t* buffer)
{
    // `path` must point at the '@'. Without a brace after it the rest is a file under the TLX
    // folder; "{tk:logo_" and "{tk:appid_" go to the alert's plug-in through the resource server;
    // every other brace form is answered with ERROR_CALL_NOT_IMPLEMENTED.
    if (path == nullptr || *path == L'\0' || buffer == nullptr)
    {
        return ERROR_INVALID_DATA;
    }
    // The buffer is written only with a result: a refused address leaves it as it was.
    if (path[1] != L'{')
    {
        return TranslateTlxFolderUrl(path, buffer);
    }
    const wchar_t* token = path + 1;
    if (!StartsWithNoCase(token, L"{tk:"))
    {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    if (StartsWithNoCase(token, L"{tk:logo_"))
    {
        // Reduces the token to its lower-case name. "{tk:" holds no 'l', so the first one found is
        // that of "logo_": "{TK:Logo_ABC}\x.png" becomes "logo_abc". Without a closing brace the
        // rest of the text, cut at 259 characters, is passed on. The untouched `path` goes along
        // as the source.
        std::wstring lower = Lower(std::wstring(token).substr(0, 259));
        lower = lower.substr(lower.find(L'l'));
        const size_t close = lower.find(L'}');
        if (close != std::wstring::npos)
        {
            lower.resize(close);
        }
        // Loaded once, so the null test and the call use the same pointer even if
        // SetResourceServer changes it in between.
        AlertServer* server = g_resourceServer.load();
        return server != nullptr
                   ? server->ProcessTokenLogoExtension(lower.c_str(), path, buffer, kBrwAddressChars)
                   : ERROR_INVALID_DATA;
    }
    if (StartsWithNoCase(token, L"{tk:appid_"))
    {
        AlertServer* server = g_resourceServer.load();
        // This call reports success with a nonzero value, the reverse of the status codes used
        // around it, so the result is turned round here.
        return server != nullptr && server->ProcessCobrandedResource(path, buffer, kBrwAddressChars) != 0
                   ? 0
                   : ERROR_INVALID_DATA;
    }
    return ERROR_CALL_NOT_IMPLEMENTED;
}

} // namespace

// Library binding ------------------------------------------------------------------------------------

void SetResourceServer(AlertServer* server)
{
    // The pointer is borrowed. The atomic makes the exchange whole but does not keep the server
    // alive, so it must outlive any translation that has already loaded it. With null, token
    // addresses fail with ERROR_INVALID_DATA.
    g_resourceServer.store(server);
}

void BrowserLibrary::Reset()
{
    // The library's own shutdown has to run while its module is still loaded, hence before
    // module.reset(). It is skipped unless init succeeded, and since the flag and pointers are
    // cleared afterwards, calling Reset again does nothing more.
    if (initialised && deinit != nullptr)
    {
        deinit();
    }
    initialised = false;
    getObject = nullptr;
    getObjectEx = nullptr;
    init = nullptr;
    deinit = nullptr;
    module.reset();
}

DWORD BindBrowserLibrary(const wchar_t* path, DWORD flags, PFN_OvBrwNotify handler, void* context,
                         BrowserLibrary& library)
{
    // Any earlier binding is given up first, so a failed call does not leave the old one in place.
    // On every failure `library` ends up empty, never half bound.
    library.Reset();
    library.module.reset(TrustedLoadLibraryEx(path, 0));
    if (!library.module)
    {
        // A load that fails without setting an error must still not return 0, which callers read
        // as success.
        const DWORD error = ::GetLastError();
        return error != 0 ? error : ERROR_MOD_NOT_FOUND;
    }
    library.getObject =
        reinterpret_cast<PFN_OvGetBrwObject2>(::GetProcAddress(library.module.get(), "OvGetBrwObject2"));
    library.getObjectEx =
        reinterpret_cast<PFN_OvGetBrwObject2Ex>(::GetProcAddress(library.module.get(), "OvGetBrwObject2Ex"));
    if (library.getObject == nullptr || library.getObjectEx == nullptr)
    {
        library.Reset();
        return ERROR_PROC_NOT_FOUND;
    }
    // With bit 0 set the caller gets the object functions without initialisation. `handler` and
    // `context` are then unused, and Reset will not call deinit because `initialised` stays false.
    if ((flags & 1) != 0)
    {
        return 0;
    }
    library.init = reinterpret_cast<PFN_OvBrwInit>(::GetProcAddress(library.module.get(), "OvBrwInit"));
    library.deinit = reinterpret_cast<PFN_OvBrwDeInit>(::GetProcAddress(library.module.get(), "OvBrwDeInit"));
    if (library.init == nullptr || library.deinit == nullptr)
    {
        library.Reset();
        return ERROR_PROC_NOT_FOUND;
    }
    const DWORD result = library.init(flags, handler, context);
    if (result != 0)
    {
        // `initialised` is still false here, so this Reset unloads the module without shutting
        // down something that never started.
        library.Reset();
        return result;
    }
    library.initialised = true;
    return 0;
}

DWORD BindBrowserLibraryFromSuite(DWORD flags, PFN_OvBrwNotify handler, void* context,
                                  BrowserLibrary& library)
{
    // Tries the folder of the running program first, then the platform's common folder. The status
    // returned is that of the last attempt made; if neither path could be built it stays
    // ERROR_MOD_NOT_FOUND.
    wchar_t path[MAX_PATH] = {};
    DWORD status = ERROR_MOD_NOT_FOUND;
    const DWORD chars = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so only a smaller
    // count is a complete path.
    wchar_t* slash = chars != 0 && chars < MAX_PATH ? wcsrchr(path, L'\\') : nullptr;
    if (slash != nullptr && (slash - path) + 1 + wcslen(kBrowserLibraryName) < MAX_PATH)
    {
        wcscpy(slash + 1, kBrowserLibraryName);
        status = BindBrowserLibrary(path, flags, handler, context, library);
        if (status == 0)
        {
            return 0;
        }
    }
    wchar_t common[MAX_PATH] = {};
    // The name is appended directly, so the folder has to arrive with its trailing backslash. If
    // this folder cannot be used, the error of the first attempt is what the caller sees.
    if (GetPlatformCommonFilesDir(common, MAX_PATH, true) == ERROR_SUCCESS &&
        wcslen(common) + wcslen(kBrowserLibraryName) < MAX_PATH)
    {
        wcscat(common, kBrowserLibraryName);
        status = BindBrowserLibrary(common, flags, handler, context, library);
    }
    return status;
}

// Notification handler lookup ------------------------------------------------------------------------

void GetBrwNfyHandler(PFN_OvBrwNotify* handler)
{
    *handler = nullptr;
    wchar_t path[MAX_PATH] = {};
    // The handler's library is expected beside the registered shim, so the shim's path is cut to
    // its folder and the other name added. `*handler` was cleared beforehand and stays null on
    // every early return.
    if (!_ModulePathFromCLSID(kTlxShimClsid, path, MAX_PATH))
    {
        return;
    }
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash == nullptr)
    {
        OV_LOG_FAIL(L"GetBrwNfyHandler - After _ModulePathFromCLSID(CLSID_CoOvTlxCShim) could not get last "
                    L"slash in %s",
                    path);
        return;
    }
    *slash = L'\0';
    // The name added is 13 characters with its backslash, 14 with the terminator. A folder of up
    // to 245 characters passes.
    if (wcslen(path) + 14 >= MAX_PATH)
    {
        return;
    }
    wcscat(path, L"\\OvTlxHlp.dll");
    Tessel::unique_hmodule library(TrustedLoadLibraryEx(path, 0));
    if (!library)
    {
        return;
    }
    auto found = reinterpret_cast<PFN_OvBrwNotify>(::GetProcAddress(library.get(), "TlxBrwNfHandler"));
    if (found == nullptr)
    {
        return;
    }
    // The new load happens before the old handle is freed, so when both are the same module its
    // reference count never drops to zero and a handler given out earlier stays valid.
    std::lock_guard<std::mutex> guard(g_handlerLock);
    if (g_handlerLibrary != nullptr)
    {
        ::FreeLibrary(g_handlerLibrary);
    }
    // Ownership moves from the local holder to the global; otherwise the library would be released
    // on return and `*handler` would point at unloaded code.
    g_handlerLibrary = library.release();
    *handler = found;
}

void FreeBrwNfyHandlerLib()
{
    // Call this only when nothing can call the handler any more, since it may unload the handler's
    // code. A repeated call finds null and does nothing.
    std::lock_guard<std::mutex> guard(g_handlerLock);
    if (g_handlerLibrary != nullptr)
    {
        ::FreeLibrary(g_handlerLibrary);
        g_handlerLibrary = nullptr;
    }
}

bool _ModulePathFromCLSID(const wchar_t* clsid, wchar_t* buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
    {
        return false;
    }
    buffer[0] = L'\0';
    if (clsid == nullptr || *clsid == L'\0')
    {
        return false;
    }
    // The class id is accepted with or without braces and completed here, because the registry
    // keys are named with them.
    std::wstring id(clsid);
    if (id.front() != L'{')
    {
        id = L"{" + id;
    }
    if (id.back() != L'}')
    {
        id += L"}";
    }
    // An in-process server is preferred to a local one, and each is looked for in the default,
    // 32-bit and 64-bit registry views. The first key that opens decides: if its value cannot be
    // read or does not fit, the search ends instead of moving on.
    for (const wchar_t* sub : {L"\\InprocServer32", L"\\LocalServer32"})
    {
        const std::wstring key = L"CLSID\\" + id + sub;
        for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)})
        {
            Tessel::unique_hkey opened;
            if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE | view, opened.put()) !=
                ERROR_SUCCESS)
            {
                continue;
            }
            DWORD bytes = (size - 1) * sizeof(wchar_t);
            if (::RegGetValueW(opened.get(), nullptr, nullptr, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
                ERROR_SUCCESS)
            {
                buffer[0] = L'\0';
                return false;
            }
            const size_t length = wcslen(buffer);
            // Quotes are removed only when they enclose the whole value: a 10-character value
            // "C:\a.exe", quotes included, has its 8 inner characters moved to the front and is
            // ended at index 8. A quoted path followed by arguments is left alone. The ranges
            // overlap, hence wmemmove.
            if (length > 2 && buffer[0] == L'"' && buffer[length - 1] == L'"')
            {
                wmemmove(buffer, buffer + 1, length - 2);
                buffer[length - 2] = L'\0';
            }
            return buffer[0] != L'\0';
        }
    }
    return false;
}

// Path helpers ---------------------------------------------------------------------------------------

DWORD OvGetShortPathName(const wchar_t* path, wchar_t* buffer, DWORD size)
{
    OV_LOG(OV_LOG_INFORMATION, L"GetShortPathName %s", path);
    const size_t length = wcslen(path);
    // Zero is tested first because `size - 1` would wrap round to a huge number. Unlike the
    // Windows function, a buffer that is too small gives 0, not the size required.
    if (size == 0 || size - 1 < length)
    {
        OV_LOG_FAIL(L"GetShortPathName %s buffer %d is too small", path, size);
        // The caller reports the last error: it must say why, never success.
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The path is copied as it stands, with no conversion to short names. `buffer` may be `path`
    // itself, as in TranslateTlxFolderUrl.
    wmemmove(buffer, path, length + 1);
    return static_cast<DWORD>(length);
}

std::wstring PlatformInstallDir()
{
    wchar_t folder[MAX_PATH] = {};
    if (Platform::ReadPlatformInstallDir(folder, MAX_PATH) != 0)
    {
        return std::wstring();
    }
    std::wstring text(folder);
    // Callers add their own separator, so every trailing backslash goes, even that of a drive
    // root. An empty result means the folder could not be read.
    while (!text.empty() && text.back() == L'\\')
    {
        text.pop_back();
    }
    return text;
}

DWORD GetDefaultResDllPath(wchar_t* buffer, DWORD size)
{
    const std::wstring folder = PlatformInstallDir();
    if (folder.empty())
    {
        return ERROR_NOT_FOUND;
    }
    // DefaultPageAddress makes the same choice between the two names, so both places must change
    // together. Whether the file exists is not checked here.
    const wchar_t* name = WardhallCommon::VellumHelper::IsEnabled() ? L"ScriptpackO.dll" : L"Scriptpack.dll";
    return CopyBounded(folder + L"\\" + name, buffer, size) == 0 ? 0 : ERROR_NOT_FOUND;
}

DWORD GetTlxInstallDir(wchar_t* buffer, DWORD size, bool trailingBackslash)
{
    if (buffer == nullptr || size == 0)
    {
        return ERROR_INVALID_PARAMETER;
    }
    wchar_t folder[520] = {};
    // One character is held back from the size given to the registry call. The lookup then goes
    // through three sources in turn: the 64-bit registry value, the folder of the registered TLX
    // class, and a fixed folder under Program Files.
    DWORD bytes = sizeof(folder) - sizeof(wchar_t);
    bool found =
        ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", L"Install Dir",
                       RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, folder, &bytes) == ERROR_SUCCESS &&
        folder[0] != L'\0';
    if (!found && _ModulePathFromCLSID(kTlxClsid, folder, 520))
    {
        wchar_t* slash = wcsrchr(folder, L'\\');
        found = slash != nullptr && slash != folder;
        if (found)
        {
            slash[1] = L'\0';
        }
    }
    if (!found)
    {
        // The text added is 11 characters, 12 with the terminator, so a folder of up to 507
        // characters passes. Both failures clear the caller's buffer.
        if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, 0, folder)) ||
            wcslen(folder) + 12 >= 520)
        {
            buffer[0] = L'\0';
            return ERROR_NO_DATA;
        }
        wcscat(folder, L"\\Orvane\\TLX");
    }
    // An opening quote can remain when a quoted server path carried arguments: `"C:\T\a.exe" /x`
    // is cut after its last backslash to `"C:\T\`, and dropping the quote gives `C:\T\`.
    std::wstring text(folder[0] == L'"' ? folder + 1 : folder);
    if (trailingBackslash && (text.empty() || text.back() != L'\\'))
    {
        text += L'\\';
    }
    else if (!trailingBackslash && !text.empty() && text.back() == L'\\')
    {
        text.pop_back();
    }
    return CopyBounded(text, buffer, size);
}

bool IsPlainLocalPath(const std::wstring& path)
{
    if (path.size() < 3 || !std::iswalpha(path[0]) || path[1] != L':' || path[2] != L'\\')
    {
        return false; // also every UNC ("\\server"), device ("\\.\", "\\?\") and relative path
    }
    // The colon search starts at index 2 to pass over the drive's own colon. A tilde is refused
    // because it can mark a short 8.3 name, which would be a second spelling of the same folder
    // and defeat text comparison.
    if (path.find(L"..") != std::wstring::npos || path.find(L'/') != std::wstring::npos ||
        path.find(L':', 2) != std::wstring::npos || path.find(L'~') != std::wstring::npos)
    {
        return false;
    }
    // Windows works out the final form from the text alone, so the file need not exist. Any
    // difference beyond letter case is a refusal: "C:\a\.\b.dll" comes back as "C:\a\b.dll" and
    // fails, as do doubled backslashes. Paths that do not fit in MAX_PATH fail too.
    wchar_t full[MAX_PATH] = {};
    const DWORD chars = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return chars != 0 && chars < MAX_PATH && _wcsicmp(full, path.c_str()) == 0;
}

bool IsInSuiteFolders(const std::wstring& path)
{
    auto inside = [&path](std::wstring folder)
    {
        while (!folder.empty() && folder.back() == L'\\')
        {
            folder.pop_back();
        }
        // The backslash test keeps the match on a folder boundary: for "C:\Apps", "C:\AppsX\a.dll"
        // has 'X' at index 7 and is outside. The folder itself is not inside, and an empty folder,
        // left by a failed lookup, contains nothing. `path` should already have passed
        // IsPlainLocalPath.
        return !folder.empty() && path.size() > folder.size() + 1 && path[folder.size()] == L'\\' &&
               _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0;
    };
    if (inside(PlatformInstallDir()))
    {
        return true;
    }
    wchar_t tlx[520] = {};
    return GetTlxInstallDir(tlx, 520, false) == 0 && inside(tlx);
}

bool IsTrustedPageAddress(const wchar_t* address)
{
    if (address == nullptr)
    {
        return false;
    }
    const wchar_t* path = nullptr;
    std::wstring kept;
    if (!SkipZevaPrefix(address, &path, &kept))
    {
        return false;
    }
    const std::wstring rest(path);
    const size_t split = rest.find(L"::");
    // A page must name both a library and a resource, and ".." is refused on either side of the
    // "::".
    if (split == std::wstring::npos || split == 0 || rest.find(L"..") != std::wstring::npos)
    {
        return false;
    }
    std::wstring library = rest.substr(0, split);
    if (!HasFolderPart(library))
    {
        if (!IsBareFileName(library))
        {
            return false;
        }
        const std::wstring folder = PlatformInstallDir();
        if (folder.empty())
        {
            return false;
        }
        library = folder + L"\\" + library;
    }
    return IsPlainLocalPath(library) && IsInSuiteFolders(library) &&
           ValidateTrustedFile(library.c_str()) == 0;
}

std::wstring DefaultPageAddress()
{
    // Without an install folder the address carries just the library's name. IsTrustedPageAddress
    // and the handler both complete that form from the same folder, so it is accepted only once
    // the folder can be read.
    const std::wstring folder = PlatformInstallDir();
    return std::wstring(kZeva) + (folder.empty() ? L"" : folder + L"\\") +
           (WardhallCommon::VellumHelper::IsEnabled() ? L"scriptpackO.dll::alert.html"
                                                      : L"scriptpack.dll::alert.html");
}

// The handler ----------------------------------------------------------------------------------------

int WINAPI TlxBrwNfHandler(int code, wchar_t* buffer)
{
    // Code 1 asks for an address to be translated in place; other codes return 0 with the buffer
    // untouched.
    if (code != 1)
    {
        return 0;
    }
    if (buffer == nullptr)
    {
        return ERROR_INVALID_PARAMETER;
    }
    // Exceptions, such as a failed string allocation, must not pass through this callback into the
    // library that calls it, so they all end as one error code.
    try
    {
        // The caller's buffer holds at most kBrwAddressChars characters; anything longer is not an address.
        const size_t length = wcsnlen(buffer, kBrwAddressChars);
        if (length >= kBrwAddressChars)
        {
            return ERROR_INVALID_DATA;
        }
        // A copy is needed because the result overwrites `buffer` while `path` still points into
        // the input.
        const std::wstring input(buffer, length);
        OV_LOG_TRACE(L"URL Input:%s", input.c_str());
        const wchar_t* path = nullptr;
        std::wstring kept;
        if (!SkipZevaPrefix(input.c_str(), &path, &kept))
        {
            return ERROR_INVALID_DATA;
        }
        if (*path == L'@')
        {
            return static_cast<int>(TranslateAtUrl(path, buffer));
        }
        const std::wstring rest(path);
        std::wstring output;
        const size_t split = rest.find(L"::");
        if (split != std::wstring::npos)
        {
            const std::wstring library = rest.substr(0, split);
            const std::wstring resource = rest.substr(split + 2);
            if (resource.find(L"..") != std::wstring::npos)
            {
                return ERROR_INVALID_DATA;
            }
            if (HasFolderPart(library))
            {
                // A full path is already complete, so success leaves the address in the buffer as
                // it came. A ".." in the library part is caught by the plain path check.
                return IsAllowedResourceLibrary(library) ? 0 : ERROR_INVALID_DATA;
            }
            if (!IsBareFileName(library))
            {
                return ERROR_INVALID_DATA;
            }
            wchar_t defaultPath[MAX_PATH] = {};
            const DWORD status = GetDefaultResDllPath(defaultPath, MAX_PATH);
            if (status != 0)
            {
                return static_cast<int>(status);
            }
            // Only the folder of the default library is wanted; the resize keeps its trailing
            // backslash so the name can follow directly.
            std::wstring folder(defaultPath);
            folder.resize(folder.find_last_of(L'\\') + 1);
            output = std::wstring(kZeva) + kept + folder + library + L"::" + AfterLastBackslash(resource);
        }
        else
        {
            // Without "::" the whole rest is a resource of the default library, so a text that
            // names a library but no resource is refused.
            if (rest.find(L".dll") != std::wstring::npos || rest.find(L"..") != std::wstring::npos)
            {
                return ERROR_INVALID_DATA;
            }
            wchar_t defaultPath[MAX_PATH] = {};
            const DWORD status = GetDefaultResDllPath(defaultPath, MAX_PATH);
            if (status != 0)
            {
                return static_cast<int>(status);
            }
            output = std::wstring(kZeva) + kept + defaultPath + L"::" + AfterLastBackslash(rest);
        }
        // Completing the address can make it too long for the buffer; the caller then gets 122 and
        // still has its original address.
        const DWORD written = CopyBounded(output, buffer, kBrwAddressChars);
        if (written != 0)
        {
            return static_cast<int>(written);
        }
        OV_LOG_TRACE(L"URL Output:%s", buffer);
        return 0;
    }
    catch (...)
    {
        OV_LOG_FAIL(L"The address could not be translated");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

// Module operations the handler reaches ---------------------------------------------------------------

int CAlarmdeskModule::ProcessCobrandedResource(const wchar_t* source, wchar_t* buffer, DWORD size)
{
    // Serves the "{tk:appid_" addresses through the current alert's plug-in. Here 0 means failure,
    // whether the plug-in is missing, does not initialise or lacks the function; TranslateAtUrl
    // relies on that.
    const std::wstring pluginId = CurrentPluginId();
    if (pluginId.empty())
    {
        OV_LOG(OV_LOG_WARNING, L"The plugin ID is NULL or empty");
        return 0;
    }
    Platform::CAltPluginHelper plugin;
    const DWORD status = plugin.Initialize(pluginId.c_str());
    if (status != 0)
    {
        OV_LOG_FAIL(L"Failed to intialize plugin DLL. Error: %d", status);
        return 0;
    }
    // The stored pointer is cast to the signature assumed here, so the two must agree. It is used
    // while `plugin` is still in scope.
    auto process = reinterpret_cast<PFN_ProcessCobrandedResource>(plugin.m_pfnProcessCobrandedResource);
    return process != nullptr ? process(source, buffer, size) : 0;
}

DWORD CAlarmdeskModule::ProcessTokenLogoExtension(const wchar_t* token, const wchar_t* source,
                                                  wchar_t* buffer, DWORD size)
{
    // The logo counterpart returns a status instead, with 0 for success, and TranslateAtUrl hands
    // it on unchanged. A plug-in that does not initialise passes on its own error, and one without
    // the function gives ERROR_CALL_NOT_IMPLEMENTED.
    const std::wstring pluginId = CurrentPluginId();
    if (pluginId.empty())
    {
        OV_LOG(OV_LOG_WARNING, L"The plugin ID is NULL or empty");
        return ERROR_INVALID_DATA;
    }
    Platform::CAltPluginHelper plugin;
    const DWORD status = plugin.Initialize(pluginId.c_str());
    if (status != 0)
    {
        OV_LOG_FAIL(L"Failed to intialize plugin DLL. Error: %d", status);
        return status;
    }
    auto process = reinterpret_cast<PFN_ProcessTokenLogoExtension>(plugin.m_pfnProcessTokenLogoExtension);
    return process != nullptr ? process(token, source, buffer, size) : ERROR_CALL_NOT_IMPLEMENTED;
}

} // namespace Alarmdesk
