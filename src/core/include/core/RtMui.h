// Client of the localized resource library (Locres.dll): strings, images, bitmaps, icons and resource
// libraries in the language mapped for the user, with the plain Windows calls and 1033 when it is absent.
#pragma once

#include "core/DllWrapperBase.h"

#include <windows.h>

#include <string>

// The wrappers' operations; the process-wide client implements them over Locres.dll.
class RtMuiDllInterface
{
public:
    virtual ~RtMuiDllInterface() = default;
    virtual bool IsAvailable() const = 0;
    virtual LCID GetMappedLocale() const = 0;
    virtual HMODULE LoadLibrary(const wchar_t* path) const = 0;
    virtual HMODULE LoadLibraryEx(const wchar_t* path, HANDLE file, DWORD flags) const = 0;
    // Language 0 means the mapped language.
    virtual int LoadString(HINSTANCE module, UINT id, wchar_t* buffer, int bufferLength,
                           LCID language) const = 0;
    virtual HRSRC FindResource(HMODULE module, const wchar_t* name, const wchar_t* type,
                               LCID language) const = 0;
    virtual HANDLE LoadImage(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT loadFlags,
                             LCID language) const = 0;
    virtual HBITMAP LoadBitmap(HINSTANCE module, const wchar_t* name, LCID language) const = 0;
    virtual HICON LoadIcon(HINSTANCE module, const wchar_t* name, LCID language) const = 0;
};

class RtMuiImpl : public RtMuiDllInterface, public Tessel::CDllWrapperBase
{
public:
    // Binds from `libraryPath`, or from Locres.dll in the platform folder under Common Files when null.
    explicit RtMuiImpl(const wchar_t* libraryPath);
    ~RtMuiImpl() override;

    // The process-wide client, built on first use (from the path set by RtMui::SetLibraryPath, if any).
    static RtMuiImpl& Instance();

    // Full path of Locres.dll in its fixed place: the Common Files known folder (never the environment)
    // followed by "\Orvane\Platform\Locres.dll". Empty when the folder is not known.
    static std::wstring DefaultLibraryPath();

    // 0 when the library is loaded and every export bound, else the Windows error of the failing step.
    DWORD GetLoadStatus() const { return m_status; }

    // Told when the module image that holds this client unloads. At process termination the library is
    // only forgotten: the loader lock is held then, and calling into it could deadlock or run freed code.
    void OnModuleUnload(bool processTerminating);

    bool IsAvailable() const override { return m_status == 0; }
    LCID GetMappedLocale() const override;
    HMODULE LoadLibrary(const wchar_t* path) const override;
    HMODULE LoadLibraryEx(const wchar_t* path, HANDLE file, DWORD flags) const override;
    int LoadString(HINSTANCE module, UINT id, wchar_t* buffer, int bufferLength,
                   LCID language) const override;
    HRSRC FindResource(HMODULE module, const wchar_t* name, const wchar_t* type,
                       LCID language) const override;
    HANDLE LoadImage(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT loadFlags,
                     LCID language) const override;
    HBITMAP LoadBitmap(HINSTANCE module, const wchar_t* name, LCID language) const override;
    HICON LoadIcon(HINSTANCE module, const wchar_t* name, LCID language) const override;

private:
    DWORD BindExports(const wchar_t* path);

    // Every export but the first and RtMUILoadLibraryImpl ends in a pointer-sized reserved argument, always
    // 0.
    using GetMappedLocaleFn = LCID(WINAPI*)();
    using LoadLibraryFn = HMODULE(WINAPI*)(LPCWSTR, DWORD_PTR);
    using LoadLibraryExFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD, DWORD_PTR);
    using LoadLibraryImplFn = HMODULE(WINAPI*)(LPCWSTR, HANDLE, DWORD);
    using LoadStringFn = int(WINAPI*)(HINSTANCE, UINT, LPWSTR, int, DWORD_PTR);
    using LoadStringExFn = int(WINAPI*)(HINSTANCE, UINT, LPWSTR, int, LCID, DWORD_PTR);
    using FindResourceFn = HRSRC(WINAPI*)(HMODULE, LPCWSTR, LPCWSTR, DWORD_PTR);
    using FindResourceExFn = HRSRC(WINAPI*)(HMODULE, LPCWSTR, LPCWSTR, LCID, DWORD_PTR);
    using LoadImageFn = HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT, DWORD_PTR);
    using LoadImageExFn = HANDLE(WINAPI*)(HINSTANCE, LPCWSTR, UINT, int, int, UINT, LCID, DWORD_PTR);
    using LoadBitmapFn = HBITMAP(WINAPI*)(HINSTANCE, LPCWSTR, DWORD_PTR);
    using LoadBitmapExFn = HBITMAP(WINAPI*)(HINSTANCE, LPCWSTR, LCID, DWORD_PTR);
    using LoadIconFn = HICON(WINAPI*)(HINSTANCE, LPCWSTR, DWORD_PTR);
    using LoadIconExFn = HICON(WINAPI*)(HINSTANCE, LPCWSTR, LCID, DWORD_PTR);

    GetMappedLocaleFn m_getMappedLocale = nullptr;
    LoadLibraryFn m_loadLibrary = nullptr;
    LoadLibraryExFn m_loadLibraryEx = nullptr;
    LoadLibraryImplFn m_loadLibraryImpl = nullptr;
    LoadStringFn m_loadString = nullptr;
    LoadStringExFn m_loadStringEx = nullptr;
    FindResourceFn m_findResource = nullptr;
    FindResourceExFn m_findResourceEx = nullptr;
    LoadImageFn m_loadImage = nullptr;
    LoadImageExFn m_loadImageEx = nullptr;
    LoadBitmapFn m_loadBitmap = nullptr;
    LoadBitmapExFn m_loadBitmapEx = nullptr;
    LoadIconFn m_loadIcon = nullptr;
    LoadIconExFn m_loadIconEx = nullptr;
    DWORD m_status = 0;
};

namespace RtMui
{

// Sets the full path the process-wide client loads from; effective only before its first use.
bool SetLibraryPath(const wchar_t* path);
bool IsAvailable();
LCID GetMappedLocale();
HMODULE LoadLibrary(const wchar_t* path);
HMODULE LoadLibraryEx(const wchar_t* path, HANDLE file, DWORD flags);
int LoadString(HINSTANCE module, UINT id, wchar_t* buffer, int bufferLength, LCID language = 0);
HRSRC FindResource(HMODULE module, const wchar_t* name, const wchar_t* type, LCID language = 0);
HANDLE LoadImage(HINSTANCE module, const wchar_t* name, UINT type, int cx, int cy, UINT loadFlags,
                 LCID language = 0);
HBITMAP LoadBitmap(HINSTANCE module, const wchar_t* name, LCID language = 0);
HICON LoadIcon(HINSTANCE module, const wchar_t* name, LCID language = 0);

} // namespace RtMui

// Replaces every occurrence of `token` in `text` by `value`; a value is never searched again. The
// company-name token with a single blank as value is removed. An empty token changes nothing. True.
bool ReplaceToken(std::wstring& text, const std::wstring& token, const std::wstring& value);
