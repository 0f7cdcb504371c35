// Paths of the localization fixtures and deliverables in the build folder, and small resource readers.
#pragma once

#include "TestSupport.h"

#include <windows.h>

#include <string>

namespace loctest
{

inline std::wstring FixtureDir()
{
    return ovtest::BuildDir() + L"\\tests\\localization\\fixtures";
}
inline std::wstring FixtureLibrary()
{
    return FixtureDir() + L"\\LocresFixture.dll";
}
inline std::wstring LocalizationDir()
{
    return ovtest::BuildDir() + L"\\src\\localization";
}

// Width and height of a bitmap; {0, 0} for none.
inline SIZE BitmapSize(HBITMAP bitmap)
{
    BITMAP info{};
    if (!bitmap || !::GetObjectW(bitmap, sizeof(info), &info))
    {
        return SIZE{0, 0};
    }
    return SIZE{info.bmWidth, info.bmHeight};
}

// Colour of the bottom-left pixel as 0x00RRGGBB.
inline DWORD BottomLeftPixel(HBITMAP bitmap)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    const SIZE size = BitmapSize(bitmap);
    info.bmiHeader.biWidth = size.cx;
    info.bmiHeader.biHeight = size.cy;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::basic_string<DWORD> pixels(static_cast<size_t>(size.cx * size.cy), 0);
    HDC dc = ::GetDC(nullptr);
    const int rows =
        ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(size.cy), &pixels[0], &info, DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, dc);
    return rows > 0 ? (pixels[0] & 0x00FFFFFF) : 0xFFFFFFFF;
}

// Edge length of an icon's colour bitmap; 0 for none.
inline int IconSize(HICON icon)
{
    ICONINFO info{};
    if (!icon || !::GetIconInfo(icon, &info))
    {
        return 0;
    }
    const SIZE size = BitmapSize(info.hbmColor ? info.hbmColor : info.hbmMask);
    if (info.hbmColor)
    {
        ::DeleteObject(info.hbmColor);
    }
    if (info.hbmMask)
    {
        ::DeleteObject(info.hbmMask);
    }
    return size.cx;
}

} // namespace loctest

namespace loctest
{

// Sets a machine-wide text value for one test and deletes it again (the "lcid" settings are decimal text).
class ScopedMachineValue
{
public:
    ScopedMachineValue(const wchar_t* keyPath, const wchar_t* name, DWORD value)
        : m_keyPath(keyPath), m_name(name)
    {
        Set(REG_DWORD, &value, sizeof(value));
    }
    ScopedMachineValue(const wchar_t* keyPath, const wchar_t* name, const std::wstring& text)
        : m_keyPath(keyPath), m_name(name)
    {
        Set(REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    ~ScopedMachineValue() { ::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), m_name.c_str()); }
    ScopedMachineValue(const ScopedMachineValue&) = delete;
    ScopedMachineValue& operator=(const ScopedMachineValue&) = delete;

private:
    void Set(DWORD type, const void* data, DWORD bytes)
    {
        HKEY key = nullptr;
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr);
        ::RegSetValueExW(key, m_name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
        ::RegCloseKey(key);
    }

    std::wstring m_keyPath;
    std::wstring m_name;
};

// The LCID this process last published for other components, or 0.
inline DWORD PublishedLcid()
{
    DWORD value = 0;
    DWORD bytes = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvane\\RuntimeMUI", L"LCID", RRF_RT_REG_DWORD, nullptr,
                       &value, &bytes) != ERROR_SUCCESS)
    {
        return 0;
    }
    return value;
}

} // namespace loctest
