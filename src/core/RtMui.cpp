// Localized-resource client: binds Locres.dll's "RtMUI" exports by name, else the plain Windows calls.
#include "core/RtMui.h"
#include "core/SecureLoading.h"
#include "core/UniqueHandle.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <mutex>

namespace
{
// Loads localized strings, images, icons and libraries through functions bound by name from one
// library, and falls back to the plain Windows calls when it is not available. The RtMui functions
// forward to a single RtMuiImpl, created on first use by Instance from either the path given to
// SetLibraryPath or the default under the common program files folder. The path must therefore be
// set before anything else is called. An exit handler registered at creation unloads or abandons
// the library. ReplaceToken is a separate text helper.
const LCID kFallbackLocale = 1033;
// Counts the terminator, so the longest path accepted is 259 characters.
const size_t kPathRoom = MAX_PATH;

// The override path; written only before the client's first use.
wchar_t g_libraryPath[kPathRoom] = {};
std::once_flag g_instanceOnce;
// Never deleted, so the object outlives static destruction and the exit handler can still reach
// it.
RtMuiImpl* g_instance = nullptr;

// The check is looked up by name in ntdll.dll; if it is missing, the answer is false and the exit
// handler takes the ordinary unload path.
bool ProcessIsTerminating()
{
    using ShutdownInProgressFn = BOOLEAN(NTAPI*)();
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto inProgress =
        ntdll != nullptr
            ? reinterpret_cast<ShutdownInProgressFn>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress"))
            : nullptr;
    return inProgress != nullptr && inProgress() != FALSE;
}

void UnloadAtModuleExit()
{
    if (g_instance != nullptr)
    {
        g_instance->OnModuleUnload(ProcessIsTerminating());
    }
}

// Writes the slot even when the export is missing, leaving it null, which the callers below test
// for.
template <typename Fn> bool Bind(HMODULE module, const char* name, Fn& slot)
{
    slot = reinterpret_cast<Fn>(::GetProcAddress(module, name));
    return slot != nullptr;
}
} // namespace

// Returns an empty string if the folder cannot be found or the full path would not fit in
// kPathRoom; the constructor turns that into ERROR_PATH_NOT_FOUND.
std::wstring RtMuiImpl::DefaultLibraryPath()
{
    Tessel::unique_cotaskmem_ptr<wchar_t> folder;
    if (FAILED(::SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, folder.put())) || !folder)
    {
        return std::wstring();
    }
    std::wstring path = folder.get();
    path += L"\\Orvane\\Platform\\Locres.dll";
    return path.size() < kPathRoom ? path : std::wstring();
}

// Never fails outright: the outcome is kept in m_status, where 0 means that the library loaded and
// every export was bound. A given path is used alone, with no second try at the default one.
RtMuiImpl::RtMuiImpl(const wchar_t* libraryPath)
{
    if (libraryPath != nullptr)
    {
        m_status = BindExports(libraryPath);
        return;
    }
    const std::wstring path = DefaultLibraryPath();
    m_status = path.empty() ? static_cast<DWORD>(ERROR_PATH_NOT_FOUND) : BindExports(path.c_str());
}

RtMuiImpl::~RtMuiImpl()
{
    Unload();
}

DWORD RtMuiImpl::BindExports(const wchar_t* path)
{
    const DWORD loaded = Load(path);
    if (loaded != 0)
    {
        return loaded;
    }
    HMODULE module = GetModule();
    // The chain stops at the first missing export, so the last GetProcAddress call is the one that
    // failed and GetLastError below describes it. The later slots are not assigned.
    const bool all =
        Bind(module, "RtMUIGetMappedLocale", m_getMappedLocale) &&
        Bind(module, "RtMUILoadLibrary", m_loadLibrary) &&
        Bind(module, "RtMUILoadLibraryEx", m_loadLibraryEx) &&
        Bind(module, "RtMUILoadLibraryImpl", m_loadLibraryImpl) &&
        Bind(module, "RtMUILoadString", m_loadString) && Bind(module, "RtMUILoadStringEx", m_loadStringEx) &&
        Bind(module, "RtMUIFindResource", m_findResource) &&
        Bind(module, "RtMUIFindResourceEx", m_findResourceEx) &&
        Bind(module, "RtMUILoadImage", m_loadImage) && Bind(module, "RtMUILoadImageEx", m_loadImageEx) &&
        Bind(module, "RtMUILoadBitmap", m_loadBitmap) && Bind(module, "RtMUILoadBitmapEx", m_loadBitmapEx) &&
        Bind(module, "RtMUILoadIcon", m_loadIcon) && Bind(module, "RtMUILoadIconEx", m_loadIconEx);
    if (!all)
    {
        const DWORD error = ::GetLastError();
        // Zero would read as success in m_status, so a missing error code is replaced.
        return error != 0 ? error : ERROR_PROC_NOT_FOUND;
    }
    return 0;
}

RtMuiImpl& RtMuiImpl::Instance()
{
    // Concurrent first callers wait here until the one instance is complete. Registering the exit
    // handler inside the same block means it is added once, and only if the client was used at
    // all.
    std::call_once(g_instanceOnce,
                   []
                   {
                       g_instance = new RtMuiImpl(g_libraryPath[0] != L'\0' ? g_libraryPath : nullptr);
                       std::atexit(UnloadAtModuleExit);
                   });
    return *g_instance;
}

// While the process is terminating, Abandon is called in place of Unload, since freeing libraries
// at that stage is unreliable.
void RtMuiImpl::OnModuleUnload(bool processTerminating)
{
    if (processTerminating)
    {
        Abandon();
        return;
    }
    Unload();
}

LCID RtMuiImpl::GetMappedLocale() const
{
    if (!IsAvailable())
    {
        return kFallbackLocale;
    }
    // Without the library the answer is kFallbackLocale; 0 means only that this slot is empty.
    return m_getMappedLocale != nullptr ? m_getMappedLocale() : 0;
}

HMODULE RtMuiImpl::LoadLibrary(const wchar_t* path) const
{
    if (!IsAvailable())
    {
        return Tessel::LoadLibraryAbsolute(path);
    }
    return m_loadLibrary != nullptr ? m_loadLibrary(path, 0) : nullptr;
}

HMODULE RtMuiImpl::LoadLibraryEx(const wchar_t* path, HANDLE file, DWORD flags) const
{
    if (!IsAvailable())
    {
        // Same path rule as in LoadLibrary. The file argument is ignored on this route, while the
        // flags are passed on.
        return Tessel::LoadLibraryAbsolute(path, file, flags);
    }
    return m_loadLibraryEx != nullptr ? m_loadLibraryEx(path, file, flags, 0) : nullptr;
}

// A language of 0 means no particular language and selects the plain export; any other value
// selects the Ex export. The Windows fallback takes no language, so the argument has no effect
// there. FindResource, LoadImage, LoadBitmap and LoadIcon follow the same pattern, returning null
// where this returns 0.
int RtMuiImpl::LoadString(HINSTANCE module, UINT id, wchar_t* buffer, int bufferLength, LCID language) const
{
    if (!IsAvailable())
    {
        return ::LoadStringW(module, id, buffer, bufferLength);
    }
    if (language != 0)
    {
        return m_loadStringEx != nullptr ? m_loadStringEx(module, id, buffer, bufferLength, language, 0) : 0;
    }
    return m_loadString != nullptr ? m_loadString(module, id, buffer, bufferLength, 0) : 0;
}

HRSRC RtMuiImpl::FindResource(HMODULE module, const wchar_t* name, const wchar_t* type, LCID language) const
{
    if (!IsAvailable())
    {
        return ::FindResourceW(module, name, type);
    }
    if (language != 0)
    {
        return m_findResourceEx != nullptr ? m_findResourceEx(module, name, type, language, 0) : nullptr;
    }
    return m_findResource != nullptr ? m_findResource(module, name, type, 0) : nullptr;
}

HANDLE RtMuiImpl::LoadImage(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT loadFlags,
                            LCID language) const
{
    if (!IsAvailable())
    {
        return ::LoadImageW(module, name, type, cx, cy, loadFlags);
    }
    if (language != 0)
    {
        // An empty slot gives null instead of going on to LoadImageW; the Windows call serves only
        // when the whole library is unavailable.
        return m_loadImageEx != nullptr ? m_loadImageEx(module, name, type, cx, cy, loadFlags, language, 0)
                                        : nullptr;
    }
    return m_loadImage != nullptr ? m_loadImage(module, name, type, cx, cy, loadFlags, 0) : nullptr;
}

HBITMAP RtMuiImpl::LoadBitmap(HINSTANCE module, const wchar_t* name, LCID language) const
{
    if (!IsAvailable())
    {
        return ::LoadBitmapW(module, name);
    }
    if (language != 0)
    {
        return m_loadBitmapEx != nullptr ? m_loadBitmapEx(module, name, language, 0) : nullptr;
    }
    return m_loadBitmap != nullptr ? m_loadBitmap(module, name, 0) : nullptr;
}

HICON RtMuiImpl::LoadIcon(HINSTANCE module, const wchar_t* name, LCID language) const
{
    if (!IsAvailable())
    {
        return ::LoadIconW(module, name);
    }
    if (language != 0)
    {
        return m_loadIconEx != nullptr ? m_loadIconEx(module, name, language, 0) : nullptr;
    }
    return m_loadIcon != nullptr ? m_loadIcon(module, name, 0) : nullptr;
}

namespace RtMui
{

// Copies the path, so the caller's buffer need not outlive the call. A null or overlong path
// returns false and keeps the earlier setting. Instance reads the path once, so a later call still
// returns true but changes nothing.
bool SetLibraryPath(const wchar_t* path)
{
    if (path == nullptr)
    {
        return false;
    }
    // The bounded count stops at 260, so an overlong or unterminated input is not read beyond
    // that.
    const size_t length = wcsnlen(path, kPathRoom);
    if (length >= kPathRoom)
    {
        return false;
    }
    wmemcpy(g_libraryPath, path, length);
    g_libraryPath[length] = L'\0';
    return true;
}

bool IsAvailable()
{
    // Even this query creates the instance, and so fixes the library path for the rest of the run.
    return RtMuiImpl::Instance().IsAvailable();
}

LCID GetMappedLocale()
{
    return RtMuiImpl::Instance().GetMappedLocale();
}

HMODULE LoadLibrary(const wchar_t* path)
{
    return RtMuiImpl::Instance().LoadLibrary(path);
}

HMODULE LoadLibraryEx(const wchar_t* path, HANDLE file, DWORD flags)
{
    return RtMuiImpl::Instance().LoadLibraryEx(path, file, flags);
}

int LoadString(HINSTANCE module, UINT id, wchar_t* buffer, int bufferLength, LCID language)
{
    return RtMuiImpl::Instance().LoadString(module, id, buffer, bufferLength, language);
}

HRSRC FindResource(HMODULE module, const wchar_t* name, const wchar_t* type, LCID language)
{
    return RtMuiImpl::Instance().FindResource(module, name, type, language);
}

HANDLE LoadImage(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT loadFlags,
                 LCID language)
{
    return RtMuiImpl::Instance().LoadImage(module, name, type, cx, cy, loadFlags, language);
}

HBITMAP LoadBitmap(HINSTANCE module, const wchar_t* name, LCID language)
{
    return RtMuiImpl::Instance().LoadBitmap(module, name, language);
}

HICON LoadIcon(HINSTANCE module, const wchar_t* name, LCID language)
{
    return RtMuiImpl::Instance().LoadIcon(module, name, language);
}

} // namespace RtMui

// Replaces every occurrence in place, and returns true whether or not anything was found.
bool ReplaceToken(std::wstring& text, const std::wstring& token, const std::wstring& value)
{
    // An empty token matches everywhere: searching for it would never end.
    if (token.empty())
    {
        return true;
    }
    // For this one token a single space stands for no name, so the token is removed and no stray
    // blank is left in the text.
    const bool removeOnly = token == L"%COMPANY_NAME_NEUTRAL%" && value == L" ";
    size_t position = text.find(token);
    while (position != std::wstring::npos)
    {
        if (removeOnly)
        {
            text.erase(position, token.size());
        }
        else
        {
            text.replace(position, token.size(), value);
            // Moves past the inserted text so that it is not searched again. With token "X" and
            // value "XX", "aXb" becomes "aXXb" and the search goes on at "b"; without the step it
            // would match its own output forever.
            position += value.size();
        }
        position = text.find(token, position);
    }
    return true;
}
