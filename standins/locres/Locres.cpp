// Stand-in of the localized resource library: the fourteen "RtMUI" exports, "DllAddRef"/"DllRelease",
// and a few scripting exports so a test can set the mapped language and see which exports were called.
#include <windows.h>

#include <atomic>
#include <cstring>

namespace
{
// Each value indexes both g_counters and kCounterNames, and kCounterCount, which must stay last,
// gives their size.
enum Counter
{
    kGetMappedLocale,
    kLoadLibrary,
    kLoadLibraryEx,
    kLoadLibraryImpl,
    kLoadString,
    kLoadStringEx,
    kFindResource,
    kFindResourceEx,
    kLoadImage,
    kLoadImageEx,
    kLoadBitmap,
    kLoadBitmapEx,
    kLoadIcon,
    kLoadIconEx,
    kDllAddRef,
    kDllRelease,
    kCounterCount
};

// Must keep the order of Counter: StandinCallCount finds a name here and reads the counter at the
// same index.
const char* const kCounterNames[kCounterCount] = {
    "RtMUIGetMappedLocale", "RtMUILoadLibrary",  "RtMUILoadLibraryEx", "RtMUILoadLibraryImpl",
    "RtMUILoadString",      "RtMUILoadStringEx", "RtMUIFindResource",  "RtMUIFindResourceEx",
    "RtMUILoadImage",       "RtMUILoadImageEx",  "RtMUILoadBitmap",    "RtMUILoadBitmapEx",
    "RtMUILoadIcon",        "RtMUILoadIconEx",   "DllAddRef",          "DllRelease"};

std::atomic<long> g_counters[kCounterCount];
// Language used by the exports that take no language argument. 1033 is US English, the same
// language as the fallback in FindInLanguage.
std::atomic<LCID> g_mappedLocale{1033};

// Arguments of the latest RtMUILoadImage or RtMUILoadImageEx call, as the caller passed them.
// Unlike the counters it is not atomic, so read it once the call has returned.
struct ImageCall
{
    int cx;
    int cy;
    UINT flags;
    DWORD_PTR reserved;
};
ImageCall g_lastImageCall = {};

// The exports call this before doing their work, so calls that then fail are counted too.
void Count(Counter c)
{
    ++g_counters[c];
}

// With "OV_LOCRES_STANDIN_TRACE" naming a file, the library's use and release are appended to it, so a
// test can see what happened in a process that has ended.
void Trace(const char* line)
{
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"OV_LOCRES_STANDIN_TRACE", path, MAX_PATH);
    // Zero means the variable is unset or empty; MAX_PATH or more means the path did not fit.
    // Either way tracing is off.
    if (length == 0 || length >= MAX_PATH)
    {
        return;
    }
    // Append access puts each write at the end of the file, and the sharing flags let several
    // processes keep the same trace open.
    HANDLE file = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        return;
    }
    DWORD written = 0;
    ::WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    ::CloseHandle(file);
}

const LANGID kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The requested language, then US English, then whatever the loader picks.
HRSRC FindInLanguage(HMODULE module, LPCWSTR name, LPCWSTR type, LCID language)
{
    // The Ex function takes type before name, the plain one below name before type. Only the
    // language part of the LCID counts: 0x00010407 is searched as 0x0407.
    HRSRC found = ::FindResourceExW(module, type, name, LANGIDFROMLCID(language));
    if (found == nullptr)
    {
        found = ::FindResourceExW(module, type, name, kEnglishUs);
    }
    if (found == nullptr)
    {
        found = ::FindResourceW(module, name, type);
    }
    return found;
}

// Accepts a null handle and then gives null and size 0, so callers can pass a search result
// straight in. The bytes belong to the module: they are not freed, and they are valid only while
// it stays loaded.
const void* ResourceBytes(HMODULE module, HRSRC found, DWORD* size)
{
    HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    *size = found != nullptr ? ::SizeofResource(module, found) : 0;
    return loaded != nullptr ? ::LockResource(loaded) : nullptr;
}

// Returns the number of characters without the terminator, or 0 when there is no buffer or no
// block for the id.
int LoadStringIn(HMODULE module, UINT id, LPWSTR buffer, int length, LCID language)
{
    if (buffer == nullptr)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD size = 0;
    // Strings are stored in blocks numbered from 1. Id 101 is in block (101 >> 4) + 1 = 7, at
    // position 101 & 15 = 5.
    const WCHAR* p = static_cast<const WCHAR*>(ResourceBytes(
        module, FindInLanguage(module, MAKEINTRESOURCEW((id >> 4) + 1), RT_STRING, language), &size));
    if (p == nullptr)
    {
        return 0;
    }
    // A string block holds 16 counted strings.
    for (UINT i = 0; i < (id & 15); ++i)
    {
        // Each string is a length followed by that many characters, with no terminator. An unused
        // slot is a lone 0, so the step is then just 1.
        p += *p + 1;
    }
    const int count = *p;
    // With length 0 the buffer is taken as the address of a pointer, which receives the text
    // inside the resource itself. That text is read-only and not terminated, so the caller needs
    // the returned count.
    if (length == 0)
    {
        *reinterpret_cast<const WCHAR**>(buffer) = p + 1;
        return count;
    }
    // Leaves room for the terminator: 8 characters into a buffer of 5 give 4 characters and the
    // final zero.
    const int copied = count < length - 1 ? count : length - 1;
    std::memcpy(buffer, p + 1, copied * sizeof(WCHAR));
    buffer[copied] = L'\0';
    return copied;
}

// An icon is stored in two parts: a group directory listing its images, and the images as separate
// resources. Both are searched with the same language fallback.
HICON LoadIconIn(HMODULE module, LPCWSTR name, int cx, int cy, UINT flags, LCID language)
{
    DWORD size = 0;
    const void* directory =
        ResourceBytes(module, FindInLanguage(module, name, RT_GROUP_ICON, language), &size);
    if (directory == nullptr)
    {
        return nullptr;
    }
    // Picks from the directory the id of the image that best fits the wanted size and colour
    // depth.
    const int id = ::LookupIconIdFromDirectoryEx(static_cast<PBYTE>(const_cast<void*>(directory)), TRUE, cx,
                                                 cy, flags & LR_MONOCHROME);
    const void* bits =
        ResourceBytes(module, FindInLanguage(module, MAKEINTRESOURCEW(id), RT_ICON, language), &size);
    if (bits == nullptr)
    {
        return nullptr;
    }
    // The sharing and file flags are removed because the icon is built from memory. Each call
    // makes a new icon, which the caller has to destroy.
    return ::CreateIconFromResourceEx(static_cast<PBYTE>(const_cast<void*>(bits)), size, TRUE, 0x00030000, cx,
                                      cy, flags & ~static_cast<UINT>(LR_SHARED | LR_LOADFROMFILE));
}

// Builds a device-dependent bitmap from the packed resource: header, colour table, then pixels.
// The caller owns the result and has to delete it.
HBITMAP LoadBitmapIn(HMODULE module, LPCWSTR name, LCID language)
{
    DWORD size = 0;
    const auto* info = static_cast<const BITMAPINFO*>(
        ResourceBytes(module, FindInLanguage(module, name, RT_BITMAP, language), &size));
    // The header must fit in the resource before its fields are read.
    if (info == nullptr || size < sizeof(BITMAPINFOHEADER))
    {
        return nullptr;
    }
    const BITMAPINFOHEADER& header = info->bmiHeader;
    DWORD colours = header.biClrUsed;
    // A count of 0 at 8 bits per pixel or fewer means a full table: 4 bits give 16 colours, or 64
    // bytes. At 24 bits a 0 really means no table.
    if (colours == 0 && header.biBitCount <= 8)
    {
        colours = 1u << header.biBitCount;
    }
    const BYTE* bits = reinterpret_cast<const BYTE*>(info) + header.biSize + colours * sizeof(RGBQUAD);
    // The screen's device context decides the format of the new bitmap; it is released once the
    // bitmap exists.
    HDC screen = ::GetDC(nullptr);
    HBITMAP bitmap = ::CreateDIBitmap(screen, &header, CBM_INIT, bits, info, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, screen);
    return bitmap;
}

// Icons and bitmaps go through the language search; other types, such as cursors, go to Windows
// without it. A bitmap keeps its stored size, as cx, cy and flags are not passed on.
HANDLE LoadImageIn(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags, LCID language)
{
    switch (type)
    {
    case IMAGE_ICON:
        return LoadIconIn(module, name, cx, cy, flags, language);
    case IMAGE_BITMAP:
        return LoadBitmapIn(module, name, language);
    default:
        return ::LoadImageW(module, name, type, cx, cy, flags);
    }
}
} // namespace

// C linkage keeps the C++ name decoration off the exports, so they can be looked up by the names
// in kCounterNames.
extern "C"
{

    LCID RtMUIGetMappedLocale()
    {
        Count(kGetMappedLocale);
        return g_mappedLocale;
    }

    // The three library loaders each call Windows directly and not one another, so one call raises
    // one counter.
    HMODULE RtMUILoadLibraryImpl(LPCWSTR path, HANDLE file, DWORD flags)
    {
        Count(kLoadLibraryImpl);
        return ::LoadLibraryExW(path, file, flags);
    }

    HMODULE RtMUILoadLibrary(LPCWSTR path, DWORD_PTR /*reserved*/)
    {
        Count(kLoadLibrary);
        return ::LoadLibraryExW(path, nullptr, 0);
    }

    HMODULE RtMUILoadLibraryEx(LPCWSTR path, HANDLE file, DWORD flags, DWORD_PTR /*reserved*/)
    {
        Count(kLoadLibraryEx);
        return ::LoadLibraryExW(path, file, flags);
    }

    int RtMUILoadString(HINSTANCE module, UINT id, LPWSTR buffer, int length, DWORD_PTR /*reserved*/)
    {
        Count(kLoadString);
        return LoadStringIn(module, id, buffer, length, g_mappedLocale);
    }

    int RtMUILoadStringEx(HINSTANCE module, UINT id, LPWSTR buffer, int length, LCID language,
                          DWORD_PTR /*reserved*/)
    {
        Count(kLoadStringEx);
        return LoadStringIn(module, id, buffer, length, language);
    }

    HRSRC RtMUIFindResource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD_PTR /*reserved*/)
    {
        Count(kFindResource);
        return FindInLanguage(module, name, type, g_mappedLocale);
    }

    HRSRC RtMUIFindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, LCID language,
                              DWORD_PTR /*reserved*/)
    {
        Count(kFindResourceEx);
        return FindInLanguage(module, name, type, language);
    }

    HANDLE RtMUILoadImage(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags,
                          DWORD_PTR reserved)
    {
        Count(kLoadImage);
        // Recorded before loading, so the arguments can be read back even when the load fails.
        g_lastImageCall = {cx, cy, flags, reserved};
        return LoadImageIn(module, name, type, cx, cy, flags, g_mappedLocale);
    }

    HANDLE RtMUILoadImageEx(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy, UINT flags,
                            LCID language, DWORD_PTR reserved)
    {
        Count(kLoadImageEx);
        g_lastImageCall = {cx, cy, flags, reserved};
        return LoadImageIn(module, name, type, cx, cy, flags, language);
    }

    HBITMAP RtMUILoadBitmap(HINSTANCE module, LPCWSTR name, DWORD_PTR /*reserved*/)
    {
        Count(kLoadBitmap);
        return LoadBitmapIn(module, name, g_mappedLocale);
    }

    HBITMAP RtMUILoadBitmapEx(HINSTANCE module, LPCWSTR name, LCID language, DWORD_PTR /*reserved*/)
    {
        Count(kLoadBitmapEx);
        return LoadBitmapIn(module, name, language);
    }

    HICON RtMUILoadIcon(HINSTANCE module, LPCWSTR name, DWORD_PTR /*reserved*/)
    {
        Count(kLoadIcon);
        return LoadIconIn(module, name, 0, 0, 0, g_mappedLocale);
    }

#ifndef LOCRES_WITHOUT_ICON_EX
    // A build with LOCRES_WITHOUT_ICON_EX lacks this export, but its counter and name remain, so
    // StandinCallCount gives 0 for it and not -1.
    HICON RtMUILoadIconEx(HINSTANCE module, LPCWSTR name, LCID language, DWORD_PTR /*reserved*/)
    {
        Count(kLoadIconEx);
        return LoadIconIn(module, name, 0, 0, 0, language);
    }
#endif

    ULONG DllAddRef()
    {
        Count(kDllAddRef);
        Trace("DllAddRef\n");
        // The reference count is not stored but worked out from the two counters: after two
        // DllAddRef calls and one DllRelease it is 1.
        return static_cast<ULONG>(g_counters[kDllAddRef] - g_counters[kDllRelease]);
    }

    ULONG DllRelease()
    {
        Count(kDllRelease);
        Trace("DllRelease\n");
        return static_cast<ULONG>(g_counters[kDllAddRef] - g_counters[kDllRelease]);
    }

    // Scripting exports for tests.
    void StandinSetMappedLocale(LCID language)
    {
        // Affects later calls of the exports without a language argument; the Ex forms keep using
        // the one they are given.
        g_mappedLocale = language;
    }

    // Gives -1 for a null or unknown name, which keeps a misspelt export apart from one that was
    // not called (0).
    long StandinCallCount(const char* exportName)
    {
        for (int i = 0; i < kCounterCount; ++i)
        {
            if (exportName != nullptr && std::strcmp(exportName, kCounterNames[i]) == 0)
            {
                return g_counters[i];
            }
        }
        return -1;
    }

    // All four pointers must be valid. Before the first image call the values are zero.
    void StandinLastImageCall(int* cx, int* cy, UINT* flags, DWORD_PTR* reserved)
    {
        *cx = g_lastImageCall.cx;
        *cy = g_lastImageCall.cy;
        *flags = g_lastImageCall.flags;
        *reserved = g_lastImageCall.reserved;
    }

} // extern "C"
