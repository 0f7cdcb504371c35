// Resource lookups with language fallbacks (exact, every sublanguage, neutral, 1033), strings, icons,
// cursors, bitmaps from packed DIBs, and the localized folder candidates of a resource library path.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace RtMuiResources
{

HRSRC FindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, LANGID language);
// The resource's bytes and size, or null.
const BYTE* LoadResourceEx(HMODULE module, LPCWSTR type, LPCWSTR name, LANGID language, DWORD* size);
int LoadStringEx(HMODULE module, UINT id, LPWSTR buffer, int size, LANGID language);
HICON LoadLocalizedIconOrCursor(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                                LANGID language);
HBITMAP LoadLocalizedBitmap(HMODULE module, LPCWSTR name, int width, int height, LANGID language);
HANDLE LoadImageEx(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                   LANGID language);

// A packed DIB checked to fit the bytes it came in: geometry, the pixel rows and a fresh BITMAPINFO
// (header, bit-field masks when present, colour table).
struct PackedDib
{
    LONG width = 0;
    LONG height = 0;
    WORD planes = 0;
    WORD bitCount = 0;
    DWORD colours = 0;
    const BYTE* bits = nullptr;
    std::vector<BYTE> info;

    const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
};
bool ParsePackedDib(DWORD size, const BYTE* data, PackedDib& dib);
BITMAPINFOHEADER BuildBitmapInfoHeader(LONG width, LONG height, WORD planes, WORD bitCount, DWORD colours);
HBITMAP ScaleBitmap(HBITMAP bitmap, int width, int height);

size_t SplitPath(const std::wstring& path, std::vector<std::wstring>& parts);
// Localized variants of a library path, most specific first; always ends with the unchanged path.
// Variants are made only for absolute paths (drive-rooted or starting with two separators) and keep the root.
std::vector<std::wstring> GetAlternateFileLocations(const wchar_t* path, DWORD mappedLocale);
// Loads the first candidate that exists; the unchanged path when none does.
HMODULE LoadLibraryImpl(const wchar_t* path, HANDLE file, DWORD flags, DWORD mappedLocale);

} // namespace RtMuiResources
