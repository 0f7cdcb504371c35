// Resource lookups with language fallbacks and the loaders built on them. Resources are data that other
// products ship: every size read from them is checked against the bytes that are really there.
#include "localization/RtMuiResources.h"

#include "Logging/LogFacade.h"
#include "core/FormatString.h"

#include <shlwapi.h>

#include <cstdint>
#include <cwctype>
#include <limits>

namespace RtMuiResources
{
namespace
{
// Finds resources by language with fallbacks and turns the raw bytes into strings, icons, cursors
// and bitmaps. FindResourceEx settles the language and LoadResourceEx returns a pointer into the
// module, so that data is valid while the module stays loaded. The loaders check the layout
// against the reported size before using it. Separately, GetAlternateFileLocations builds variants
// of a path by changing its language folder, and LoadLibraryImpl loads the first variant that
// exists.
constexpr LANGID kFallbackLanguage = 1033;
constexpr DWORD kMaxColourEntries = 256;

// Owns a screen device context and deletes it on scope exit. Creation can fail, so users test
// get() first; copying is disabled because two owners would delete it twice.
class DisplayDC
{
public:
    DisplayDC() : m_dc(::CreateDCW(L"DISPLAY", nullptr, nullptr, nullptr)) {}
    ~DisplayDC()
    {
        if (m_dc)
        {
            ::DeleteDC(m_dc);
        }
    }
    DisplayDC(const DisplayDC&) = delete;
    DisplayDC& operator=(const DisplayDC&) = delete;
    HDC get() const { return m_dc; }

private:
    HDC m_dc;
};

// Owns a memory device context. A bitmap selected into it must be swapped out before this object
// goes, as ScaleBitmap does.
class MemoryDC
{
public:
    explicit MemoryDC(HDC compatible) : m_dc(::CreateCompatibleDC(compatible)) {}
    ~MemoryDC()
    {
        if (m_dc)
        {
            ::DeleteDC(m_dc);
        }
    }
    MemoryDC(const MemoryDC&) = delete;
    MemoryDC& operator=(const MemoryDC&) = delete;
    HDC get() const { return m_dc; }

private:
    HDC m_dc;
};

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// The decimal number at the start of a part (0 without digits or when it does not fit 32 bits).
DWORD LeadingNumber(const std::wstring& part)
{
    uint64_t value = 0;
    for (wchar_t c : part)
    {
        // Stops at the first character that is not a digit: "1033-x" gives 1033 and "en" gives 0.
        if (c < L'0' || c > L'9')
        {
            break;
        }
        value = value * 10 + static_cast<uint64_t>(c - L'0');
        // Tested after each digit, so the 64-bit value stays far from wrapping however long the
        // digit run is.
        if (value > 0xFFFFFFFFull)
        {
            return 0;
        }
    }
    return static_cast<DWORD>(value);
}

bool IsDrivePart(const std::wstring& part)
{
    return part.size() == 2 && std::iswalpha(part[0]) && part[1] == L':';
}

// Gives the next standard colour depth: 2 becomes 4, 15 becomes 16, and values above 32 are held
// at 32.
WORD DepthRoundedUp(uint32_t depth)
{
    for (WORD step : {1, 4, 8, 16, 24, 32})
    {
        if (depth <= step)
        {
            return step;
        }
    }
    return 32;
}
} // namespace

// Tries the exact language, then the same primary language with sublanguages 0 to 31 in ascending
// order, then neutral, then 1033. For 0x0C07 with 0x0407 and 0x0409 present, the primary is 0x07,
// sublanguage 0 gives 0x0007, which is absent, and sublanguage 1 gives 0x0407, which is returned.
HRSRC FindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, LANGID language)
{
    // FindResourceExW is not exact everywhere (a primary language with the neutral sublanguage can come back
    // as some other entry), so the order is decided on the languages the resource really has.
    std::vector<LANGID> present;
    // Captures nothing, so it converts to a plain callback pointer; the vector travels through the
    // context argument instead.
    const auto collect = [](HMODULE, LPCWSTR, LPCWSTR, WORD found, LONG_PTR context) -> BOOL
    {
        reinterpret_cast<std::vector<LANGID>*>(context)->push_back(found);
        return TRUE;
    };
    if (!::EnumResourceLanguagesW(module, type, name, collect, reinterpret_cast<LONG_PTR>(&present)) ||
        present.empty())
    {
        return nullptr;
    }
    const auto has = [&present](LANGID wanted)
    {
        for (LANGID candidate : present)
        {
            if (candidate == wanted)
            {
                return true;
            }
        }
        return false;
    };
    // Windows is asked just for languages known to be present, so its own fallback cannot pick a
    // different entry.
    const auto find = [&](LANGID wanted) -> HRSRC
    { return has(wanted) ? ::FindResourceExW(module, type, name, wanted) : nullptr; };

    if (HRSRC found = find(language))
    {
        return found;
    }
    const WORD primary = language & 0x3FF;
    for (WORD sub = 0; sub < 32; ++sub)
    {
        if (HRSRC found = find(static_cast<LANGID>((sub << 10) | primary)))
        {
            return found;
        }
    }
    if (HRSRC found = find(0))
    {
        return found;
    }
    return find(kFallbackLanguage);
}

// Takes type before name, whereas FindResourceEx here takes name before type. The result points
// into the module and is not freed. When the resource is found, size receives its length, or 0 if
// its data cannot be reached.
const BYTE* LoadResourceEx(HMODULE module, LPCWSTR type, LPCWSTR name, LANGID language, DWORD* size)
{
    HRSRC resource = RtMuiResources::FindResourceEx(module, name, type, language);
    if (!resource)
    {
        return nullptr;
    }
    const DWORD bytes = ::SizeofResource(module, resource);
    HGLOBAL loaded = ::LoadResource(module, resource);
    const BYTE* data = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
    if (size)
    {
        *size = data ? bytes : 0;
    }
    return data;
}

// Strings are stored in blocks of 16, numbered from 1. Id 1000 lies in block (1000 >> 4) + 1 = 63
// at index 1000 & 15 = 8, so eight strings are skipped. When the block is missing or cut short the
// result is 0 and the buffer is left untouched.
int LoadStringEx(HMODULE module, UINT id, LPWSTR buffer, int size, LANGID language)
{
    if (!buffer || size < 0)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD blockSize = 0;
    const auto* block = LoadResourceEx(module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>((id >> 4) + 1)),
                                       language, &blockSize);
    if (!block)
    {
        return 0;
    }
    // A block is 16 counted strings; walk it without reading past its end.
    const auto* cursor = reinterpret_cast<const wchar_t*>(block);
    const auto* end = cursor + blockSize / sizeof(wchar_t);
    for (UINT skip = id & 15; skip > 0; --skip)
    {
        if (cursor >= end)
        {
            return 0;
        }
        // Steps over the length word and its characters; an empty string takes up just the word.
        // The cursor may land past the end, which is why it is tested before each read.
        cursor += 1 + static_cast<WORD>(*cursor);
    }
    if (cursor >= end)
    {
        return 0;
    }
    const int length = static_cast<WORD>(*cursor);
    const wchar_t* text = cursor + 1;
    // A string whose stated length runs past the block is refused, not shortened.
    if (text + length > end)
    {
        return 0;
    }
    // As with LoadStringW, size 0 stores a pointer to the text in the buffer instead of copying.
    // That text is not null-terminated, so the returned length is needed to read it.
    if (size == 0)
    {
        *reinterpret_cast<const wchar_t**>(buffer) = text;
        return length;
    }
    // Leaves room for the terminator: a length of 10 with size 8 copies 7 characters and returns
    // 7. Size 1 yields an empty string.
    const int copied = length < size - 1 ? length : size - 1;
    for (int i = 0; i < copied; ++i)
    {
        buffer[i] = text[i];
    }
    buffer[copied] = L'\0';
    return copied;
}

// Works in two lookups: the group directory names the best image for the wanted size, then that
// image is loaded by its number.
HICON LoadLocalizedIconOrCursor(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                                LANGID language)
{
    const bool isIcon = type == IMAGE_ICON;
    DWORD groupSize = 0;
    const BYTE* group =
        LoadResourceEx(module, isIcon ? RT_GROUP_ICON : RT_GROUP_CURSOR, name, language, &groupSize);
    // A group directory is a 6-byte header followed by 14-byte entries.
    if (!group || groupSize < 6)
    {
        return nullptr;
    }
    // The entry count is the third word of the header. Three entries need 6 + 14 * 3 = 48 bytes,
    // checked before Windows walks the directory, because LookupIconIdFromDirectoryEx is given no
    // size.
    const WORD count = *reinterpret_cast<const WORD*>(group + 4);
    if (groupSize < 6u + 14u * count)
    {
        return nullptr;
    }
    const int id = ::LookupIconIdFromDirectoryEx(const_cast<BYTE*>(group), isIcon, width, height, flags);
    if (id == 0)
    {
        return nullptr;
    }
    DWORD imageSize = 0;
    const BYTE* image =
        LoadResourceEx(module, isIcon ? RT_ICON : RT_CURSOR, MAKEINTRESOURCEW(id), language, &imageSize);
    if (!image)
    {
        return nullptr;
    }
    return ::CreateIconFromResourceEx(const_cast<BYTE*>(image), imageSize, isIcon, 0x00030000, width, height,
                                      flags);
}

// Rows are padded to 4 bytes: width 10 at 24 bits is 240 bits, and (240 + 31) / 32 * 4 gives 32
// bytes. A height of -5 counts as 5 rows, making 160 bytes.
BITMAPINFOHEADER BuildBitmapInfoHeader(LONG width, LONG height, WORD planes, WORD bitCount, DWORD colours)
{
    BITMAPINFOHEADER header{};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = planes;
    header.biBitCount = bitCount;
    header.biCompression = BI_RGB;
    const uint64_t depth = DepthRoundedUp(static_cast<uint32_t>(planes) * bitCount);
    // Widened to 64 bits before negating, because the smallest LONG has no positive counterpart in
    // 32 bits.
    const uint64_t stride =
        ((depth * static_cast<uint64_t>(width < 0 ? -static_cast<int64_t>(width) : width)) + 31) / 32 * 4;
    const uint64_t rows =
        height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
    const uint64_t image = stride * rows;
    // A size that does not fit 32 bits is stored as 0, which the format permits for BI_RGB.
    header.biSizeImage = image > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(image);
    header.biClrUsed = colours;
    return header;
}

// Accepts just the plain 40-byte header with one plane, uncompressed or with bit fields. The
// output is written after the last check, so a false result leaves dib as it was.
bool ParsePackedDib(DWORD size, const BYTE* data, PackedDib& dib)
{
    if (!data || size < sizeof(BITMAPINFOHEADER))
    {
        return false;
    }
    BITMAPINFOHEADER header;
    // Copied out because the bytes come through a plain byte pointer with no promise of alignment.
    memcpy(&header, data, sizeof(header));
    // A negative height is valid and means top-down rows. The smallest LONG is refused because
    // LoadLocalizedBitmap later negates the height as a 32-bit value.
    if (header.biSize != sizeof(BITMAPINFOHEADER) || header.biWidth <= 0 || header.biHeight == 0 ||
        header.biHeight == std::numeric_limits<LONG>::min() || header.biPlanes != 1)
    {
        return false;
    }
    const WORD bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
    {
        return false;
    }
    DWORD maskBytes = 0;
    if (header.biCompression == BI_BITFIELDS)
    {
        // Bit fields describe 16- and 32-bit pixels only; their three masks sit before any colour table.
        if (bits != 16 && bits != 32)
        {
            return false;
        }
        maskBytes = 3 * sizeof(DWORD);
    }
    else if (header.biCompression != BI_RGB)
    {
        return false;
    }

    DWORD colours = 0;
    if (bits <= 8)
    {
        // A 4-bit image has at most 16 colours and an 8-bit one 256. A stored count of 0 means the
        // full table.
        const DWORD full = 1u << bits;
        if (header.biClrUsed > full)
        {
            return false;
        }
        colours = header.biClrUsed ? header.biClrUsed : full;
    }
    else
    {
        // Above 8 bits the table is optional, but it still takes up space before the pixels, so it
        // is counted and capped.
        if (header.biClrUsed > kMaxColourEntries)
        {
            return false;
        }
        colours = header.biClrUsed;
    }

    // Pixels start after the header, masks and colour table: a 4-bit image with a full table gives
    // 40 + 0 + 64 = 104.
    const uint64_t offset = sizeof(BITMAPINFOHEADER) + uint64_t{maskBytes} + uint64_t{4} * colours;
    const uint64_t stride = (uint64_t{bits} * static_cast<uint64_t>(header.biWidth) + 31) / 32 * 4;
    const uint64_t rows =
        header.biHeight < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(header.biHeight)) : header.biHeight;
    // Has to come before the subtraction below, which is unsigned and would wrap if the offset
    // exceeded the size.
    if (offset > size || stride == 0)
    {
        return false;
    }
    // Divide instead of multiplying, so no product can wrap.
    if (rows > (size - offset) / stride)
    {
        return false;
    }

    dib.width = header.biWidth;
    dib.height = header.biHeight;
    dib.planes = header.biPlanes;
    dib.bitCount = bits;
    dib.colours = colours;
    // Points into the caller's data, not a copy, so that data must outlive any use of dib.bits.
    // The header and tables are copied into dib.info.
    dib.bits = data + offset;

    BITMAPINFOHEADER built =
        BuildBitmapInfoHeader(header.biWidth, header.biHeight, header.biPlanes, bits, colours);
    // The builder writes BI_RGB, so the real compression is restored; otherwise the masks that
    // follow would be taken for colours.
    built.biCompression = header.biCompression;
    const size_t tableBytes = static_cast<size_t>(maskBytes) + size_t{4} * colours;
    dib.info.assign(sizeof(BITMAPINFOHEADER) + tableBytes, 0);
    memcpy(dib.info.data(), &built, sizeof(built));
    // These bytes end at the pixel offset, already shown to lie within the resource.
    memcpy(dib.info.data() + sizeof(built), data + sizeof(BITMAPINFOHEADER), tableBytes);
    return true;
}

// Returns a new bitmap that the caller must delete, and leaves the source with its owner.
HBITMAP ScaleBitmap(HBITMAP bitmap, int width, int height)
{
    BITMAP source{};
    if (!bitmap || !::GetObjectW(bitmap, sizeof(source), &source))
    {
        return nullptr;
    }
    DisplayDC display;
    if (!display.get())
    {
        return nullptr;
    }
    MemoryDC from(display.get());
    MemoryDC to(display.get());
    if (!from.get() || !to.get())
    {
        return nullptr;
    }
    // Made from the screen context on purpose: a new memory context holds a monochrome bitmap, and
    // one compatible with it would lose its colours.
    HBITMAP scaled = ::CreateCompatibleBitmap(display.get(), width, height);
    if (!scaled)
    {
        return nullptr;
    }
    HGDIOBJ oldFrom = ::SelectObject(from.get(), bitmap);
    HGDIOBJ oldTo = ::SelectObject(to.get(), scaled);
    bool ok = oldFrom && oldTo;
    if (ok)
    {
        ::SetStretchBltMode(to.get(), HALFTONE);
        ok = ::StretchBlt(to.get(), 0, 0, width, height, from.get(), 0, 0, source.bmWidth, source.bmHeight,
                          SRCCOPY) != FALSE;
    }
    // The original objects go back before anything is deleted, because a bitmap still selected
    // into a context cannot be deleted.
    if (oldFrom)
    {
        ::SelectObject(from.get(), oldFrom);
    }
    if (oldTo)
    {
        ::SelectObject(to.get(), oldTo);
    }
    if (!ok)
    {
        ::DeleteObject(scaled);
        return nullptr;
    }
    return scaled;
}

HBITMAP LoadLocalizedBitmap(HMODULE module, LPCWSTR name, int width, int height, LANGID language)
{
    DWORD size = 0;
    const BYTE* data = LoadResourceEx(module, RT_BITMAP, name, language, &size);
    PackedDib dib;
    if (!data || !ParsePackedDib(size, data, dib))
    {
        return nullptr;
    }
    DisplayDC display;
    if (!display.get())
    {
        return nullptr;
    }
    // CBM_INIT copies the pixels into the new bitmap, so it no longer depends on the module's
    // data.
    HBITMAP bitmap = ::CreateDIBitmap(display.get(), &dib.Info()->bmiHeader, CBM_INIT, dib.bits, dib.Info(),
                                      DIB_RGB_COLORS);
    if (!bitmap)
    {
        return nullptr;
    }
    int finalWidth = dib.width;
    // Top-down images carry a negative height, while callers and the size stored below need the
    // positive one.
    int finalHeight = dib.height < 0 ? -dib.height : dib.height;
    if (width != 0 && width != finalWidth && height != 0 && height != finalHeight)
    {
        // The unscaled bitmap is deleted whether or not scaling worked, so there is one handle
        // left to return or none.
        HBITMAP scaled = ScaleBitmap(bitmap, width, height);
        ::DeleteObject(bitmap);
        if (!scaled)
        {
            return nullptr;
        }
        bitmap = scaled;
        finalWidth = width;
        finalHeight = height;
    }
    ::SetBitmapDimensionEx(bitmap, finalWidth, finalHeight, nullptr);
    return bitmap;
}

HANDLE LoadImageEx(HMODULE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                   LANGID language)
{
    if (!module || (flags & LR_LOADFROMFILE))
    {
        return ::LoadImageW(module, name, type, width, height, flags);
    }
    switch (type)
    {
    case IMAGE_BITMAP:
        return LoadLocalizedBitmap(module, name, width, height, language);
    case IMAGE_ICON:
    case IMAGE_CURSOR:
        return LoadLocalizedIconOrCursor(module, name, type, width, height, flags, language);
    default:
        return nullptr;
    }
}

// Empty parts are dropped, so doubled and trailing separators disappear: "C:\a\\b\" gives "C:",
// "a" and "b". The leading "\\" of a network path is lost as well, which is why
// GetAlternateFileLocations keeps the root separately.
size_t SplitPath(const std::wstring& path, std::vector<std::wstring>& parts)
{
    parts.clear();
    std::wstring current;
    for (wchar_t c : path)
    {
        if (IsSeparator(c))
        {
            if (!current.empty())
            {
                parts.push_back(current);
                current.clear();
            }
        }
        else
        {
            current += c;
        }
    }
    if (!current.empty())
    {
        parts.push_back(current);
    }
    return parts.size();
}

std::vector<std::wstring> GetAlternateFileLocations(const wchar_t* path, DWORD mappedLocale)
{
    std::vector<std::wstring> candidates;
    if (!path)
    {
        return candidates;
    }
    const std::wstring original(path);
    candidates.push_back(original);

    std::vector<std::wstring> parts;
    if (SplitPath(original, parts) < 2)
    {
        OV_LOG(OV_LOG_WARNING, L"Invalid argument: expected a full path, got: %s ", path);
        return candidates;
    }
    // Variants keep the path's root, and only absolute paths get any: a relative candidate would be
    // resolved against whatever the current folder happens to be.
    std::wstring root;
    size_t firstScanned = 0;
    if (original.size() > 2 && IsSeparator(original[0]) && IsSeparator(original[1]))
    {
        root = L"\\\\";
        firstScanned = 2; // server and share (or the device prefix and its drive) are never a language
    }
    else if (IsDrivePart(parts[0]) && original.size() > 2 && IsSeparator(original[2]))
    {
        firstScanned = 1;
    }
    else
    {
        return candidates;
    }

    // The part count serves as "none found", since no index can reach it.
    size_t language = parts.size();
    // Scans from the end, so the language part nearest the file wins. The decrement sits in the
    // condition, which lets an unsigned index stop cleanly at firstScanned.
    for (size_t i = parts.size(); i-- > firstScanned;)
    {
        const DWORD number = LeadingNumber(parts[i]);
        // A number by itself is not enough: it must be a locale Windows supports, so an ordinary
        // numbered folder is normally passed over.
        if (number != 0 && ::IsValidLocale(number, LCID_SUPPORTED))
        {
            language = i;
            break;
        }
    }
    if (language == parts.size())
    {
        return candidates;
    }

    // Rebuilds the path with the language part replaced, or left out when the replacement is null.
    // Leaving it out skips its separator too, so none is doubled.
    auto join = [&](const wchar_t* replacement)
    {
        std::wstring joined = root;
        bool first = true;
        for (size_t i = 0; i < parts.size(); ++i)
        {
            const std::wstring* part = &parts[i];
            std::wstring substitute;
            if (i == language)
            {
                if (!replacement)
                {
                    continue;
                }
                substitute = replacement;
                part = &substitute;
            }
            if (!first)
            {
                joined += L'\\';
            }
            joined += *part;
            first = false;
        }
        return joined;
    };

    std::vector<std::wstring> front;
    front.push_back(join(nullptr));
    // A mapped locale of 1033 would repeat the entry added just below.
    if (mappedLocale != 1033)
    {
        front.push_back(join(Tessel::FormatWide(L"%u", mappedLocale).c_str()));
    }
    front.push_back(join(L"1033"));
    // Goes in front of the original because LoadLibraryImpl takes the first file that exists,
    // which makes the path as given the last choice.
    candidates.insert(candidates.begin(), front.begin(), front.end());
    return candidates;
}

HMODULE LoadLibraryImpl(const wchar_t* path, HANDLE file, DWORD flags, DWORD mappedLocale)
{
    if (!path)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (const std::wstring& candidate : GetAlternateFileLocations(path, mappedLocale))
    {
        if (::PathFileExistsW(candidate.c_str()))
        {
            // The first existing file decides the result: if it fails to load, later candidates
            // are not tried and the caller sees that error.
            return ::LoadLibraryExW(candidate.c_str(), file, flags);
        }
    }
    // Reached when no candidate exists on disk. Windows then applies its own search to the path
    // and sets the last error if that fails.
    return ::LoadLibraryExW(path, file, flags);
}

} // namespace RtMuiResources
