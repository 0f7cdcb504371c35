// The platform's language tags by language id. Several tags are the platform's legacy codes ("in", "ji",
// "sb", "sx", "ro-mo") and are used exactly as they stand.
#include "uihost/helpers/PlatformLocale.h"

#include "Logging/LogFacade.h"
#include "core/RtMui.h"

#include <algorithm>
#include <cwchar>
#include <iterator>

namespace
{

// Maps Windows language ids to the platform's tags through a sorted table. LangIdToLocaleName does
// the exact lookup and copies the tag; LocaleTagForLcid wraps it and falls back to "en-us", and
// getLocaleforPlatform feeds it the locale that RtMui reports. There is no step from a sublanguage
// to its main language: 0x180c has no row and gives "en-us", not "fr".
struct LocaleRow
{
    LANGID id;
    const wchar_t* tag; // at most 7 characters
};

// Sorted by id: searched by halves.
constexpr LocaleRow kLocales[] = {
    {0x0401, L"ar-sa"}, {0x0402, L"bg"},    {0x0403, L"ca"},    {0x0404, L"zh-tw"}, {0x0405, L"cs"},
    {0x0406, L"da"},    {0x0407, L"de"},    {0x0408, L"el"},    {0x0409, L"en-us"}, {0x040a, L"es"},
    {0x040b, L"fi"},    {0x040c, L"fr"},    {0x040d, L"he"},    {0x040e, L"hu"},    {0x040f, L"is"},
    {0x0410, L"it"},    {0x0411, L"ja"},    {0x0412, L"ko"},    {0x0413, L"nl"},    {0x0414, L"no"},
    {0x0415, L"pl"},    {0x0416, L"pt-br"}, {0x0417, L"rm"},    {0x0418, L"ro"},    {0x0419, L"ru"},
    {0x041a, L"hr"},    {0x041b, L"sk"},    {0x041c, L"sq"},    {0x041d, L"sv"},    {0x041e, L"th"},
    {0x041f, L"tr"},    {0x0420, L"ur"},    {0x0421, L"in"},    {0x0422, L"uk"},    {0x0423, L"be"},
    {0x0424, L"sl"},    {0x0425, L"et"},    {0x0426, L"lv"},    {0x0427, L"lt"},    {0x0429, L"fa"},
    {0x042a, L"vi"},    {0x042d, L"eu"},    {0x042e, L"sb"},    {0x042f, L"mk"},    {0x0430, L"sx"},
    {0x0431, L"ts"},    {0x0432, L"tn"},    {0x0434, L"xh"},    {0x0435, L"zu"},    {0x0436, L"af"},
    {0x0438, L"fo"},    {0x0439, L"hi"},    {0x043a, L"mt"},    {0x043c, L"gd"},    {0x043d, L"ji"},
    {0x043e, L"ms"},    {0x0801, L"ar-iq"}, {0x0804, L"zh-cn"}, {0x0807, L"de-ch"}, {0x0809, L"en-gb"},
    {0x080a, L"es-mx"}, {0x080c, L"fr-be"}, {0x0810, L"it-ch"}, {0x0813, L"nl-be"}, {0x0816, L"pt"},
    {0x0818, L"ro-mo"}, {0x0819, L"ru-mo"}, {0x081a, L"sr-sp"}, {0x081d, L"sv-fi"}, {0x0c01, L"ar-eg"},
    {0x0c04, L"zh-hk"}, {0x0c07, L"de-at"}, {0x0c09, L"en-au"}, {0x0c0a, L"es-es"}, {0x0c0c, L"fr-ca"},
    {0x0c1a, L"sr-sp"}, {0x1001, L"ar-ly"}, {0x1004, L"zh-sg"}, {0x1007, L"de-lu"}, {0x1009, L"en-ca"},
    {0x100a, L"es-gt"}, {0x100c, L"fr-ch"}, {0x1401, L"ar-dz"}, {0x1407, L"de-li"}, {0x1409, L"en-nz"},
    {0x140a, L"es-cr"}, {0x140c, L"fr-lu"}, {0x1801, L"ar-ma"}, {0x1809, L"en-ie"}, {0x180a, L"es-pa"},
    {0x1c01, L"ar-tn"}, {0x1c09, L"en-za"}, {0x1c0a, L"es-do"}, {0x2001, L"ar-om"}, {0x2009, L"en-jm"},
    {0x200a, L"es-ve"}, {0x2401, L"ar-ye"}, {0x240a, L"es-co"}, {0x2801, L"ar-sy"}, {0x2809, L"en-bz"},
    {0x280a, L"es-pe"}, {0x2c01, L"ar-jo"}, {0x2c09, L"en-tt"}, {0x2c0a, L"es-ar"}, {0x3001, L"ar-lb"},
    {0x300a, L"es-ec"}, {0x3401, L"ar-kw"}, {0x340a, L"es-cl"}, {0x3801, L"ar-ae"}, {0x380a, L"es-uy"},
    {0x3c01, L"ar-bh"}, {0x3c0a, L"es-py"}, {0x4001, L"ar-qa"}, {0x400a, L"es-bo"}, {0x440a, L"es-sv"},
    {0x480a, L"es-hn"}, {0x4c0a, L"es-ni"}, {0x500a, L"es-pr"},
};
// Catches a row lost or added by accident, but neither a wrong order nor a duplicate id. A new row
// must go in at its sorted place and this number must be raised, or the binary search may miss
// entries.
static_assert(std::size(kLocales) == 118, "one row per language id");

// Far more than the longest tag needs, so in LocaleTagForLcid only an unknown id can cause the
// fallback.
constexpr size_t kTagBufferChars = 260;

} // namespace

// Returns 1 with the terminated tag in the buffer, or 0 with the buffer untouched. The size is
// given in bytes, not characters.
int LangIdToLocaleName(LANGID id, wchar_t* buffer, size_t bytes)
{
    if (id == 0 || buffer == nullptr || bytes < 8)
    {
        return 0;
    }
    const auto row = std::lower_bound(std::begin(kLocales), std::end(kLocales), id,
                                      [](const LocaleRow& r, LANGID value) { return r.id < value; });
    // The search yields the first row whose id is not smaller, which need not be a match: 0x0428
    // has no row and lands on 0x0429, so the id is compared again.
    if (row == std::end(kLocales) || row->id != id)
    {
        return 0;
    }
    // A cut tag ("zh-") names no language: a tag that does not fit with its terminator is a failure.
    const size_t length = std::wcslen(row->tag);
    // With 8 bytes there is room for 4 characters: "bg" fits with its terminator, while "en-us"
    // needs 6 characters, or 12 bytes, and fails.
    if (length + 1 > bytes / sizeof(wchar_t))
    {
        return 0;
    }
    std::wmemcpy(buffer, row->tag, length + 1);
    return 1;
}

std::wstring LocaleTagForLcid(LCID lcid)
{
    // Keeps the low 16 bits and so drops the sort order: 0x00010407 becomes 0x0407 and gives "de".
    const LANGID id = LANGIDFROMLCID(lcid);
    wchar_t tag[kTagBufferChars] = {};
    if (LangIdToLocaleName(id, tag, sizeof(tag)) == 1)
    {
        return tag;
    }
    OV_LOG_FAIL(L"Error on geting LandId for %d, using default value : en-us", static_cast<int>(id));
    return L"en-us";
}

std::wstring getLocaleforPlatform()
{
    return LocaleTagForLcid(RtMui::GetMappedLocale());
}
