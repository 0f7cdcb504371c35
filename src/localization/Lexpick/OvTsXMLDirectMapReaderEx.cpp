// Loading the language map into memory (both XML layouts) and the lookups on it. A load either succeeds
// whole or leaves the reader empty; damaged entries are skipped wherever they stand.
#include "localization/OvTsXMLDirectMapReaderEx.h"

#include "Logging/LogFacade.h"
#include "localization/Lexpick.h"

#include <cwchar>
#include <cwctype>

namespace
{
// Used by Reset and by _Init when the caller passes a null or empty file name.
constexpr wchar_t kDefaultFileName[] = L"langmap.dat";
// Every value is read into 260 bytes, so values of up to 129 characters are read whole.
constexpr DWORD kValueBytes = 260;

// Decimal only. Leading blanks are skipped and reading stops at the first other character, so
// "1033" gives 1033, "0x409" gives 0, and text without digits also gives 0 rather than an error.
DWORD ToNumber(const wchar_t* text)
{
    return static_cast<DWORD>(std::wcstol(text, nullptr, 10));
}

const wchar_t* OnOff(bool flag)
{
    return flag ? L"On" : L"Off";
}

// The XPath queries for one form of the map. ReadEntries picks one of the two instances and runs
// the same steps on either, so a new element location belongs here and not in the reading code.
struct Layout
{
    const wchar_t* optionPage;
    const wchar_t* installer;
    const wchar_t* entries;
    const wchar_t* defaults;
};
const Layout kLayout1 = {L"//resourceselector/optionpage", L"//resourceselector/installer",
                         L"//resourceselector/lcidmap/langmap", L"//resourceselector/lcidmap/defaults/*"};
const Layout kLayout2 = {L"//packageinfo/resourceselector/optionpage",
                         L"//packageinfo/resourceselector/installer",
                         L"//packageinfo/packagedetails/languagemapping/langmap",
                         L"//packageinfo/packagedetails/languagemapping/defaults/*"};
} // namespace

OvTsXMLDirectMapReaderEx::OvTsXMLDirectMapReaderEx()
{
    Reset();
}

OvTsXMLDirectMapReaderEx::~OvTsXMLDirectMapReaderEx()
{
    Reset();
}

// The copy shares the document instead of cloning it, so it takes its own reference, which its
// Reset later gives back. The map and the default list are copied by value.
OvTsXMLDirectMapReaderEx::OvTsXMLDirectMapReaderEx(const OvTsXMLDirectMapReaderEx& other)
    : m_loaded(other.m_loaded), m_document(other.m_document), m_map(other.m_map),
      m_defaults(other.m_defaults), m_showOptionPage(other.m_showOptionPage),
      m_waitForInstaller(other.m_waitForInstaller)
{
    if (m_document)
    {
        m_document->AddRef();
    }
    wcsncpy(m_folder, other.m_folder, MAX_PATH);
    wcsncpy(m_fileName, other.m_fileName, MAX_PATH);
}

OvTsXMLDirectMapReaderEx& OvTsXMLDirectMapReaderEx::operator=(const OvTsXMLDirectMapReaderEx& other)
{
    if (this != &other)
    {
        // The new reference is taken before the old one is dropped. Two readers may share one
        // document, and releasing first could destroy it while it is still about to be assigned.
        if (other.m_document)
        {
            other.m_document->AddRef();
        }
        if (m_document)
        {
            m_document->Release();
        }
        m_document = other.m_document;
        m_loaded = other.m_loaded;
        m_map = other.m_map;
        m_defaults = other.m_defaults;
        m_showOptionPage = other.m_showOptionPage;
        m_waitForInstaller = other.m_waitForInstaller;
        wcsncpy(m_folder, other.m_folder, MAX_PATH);
        wcsncpy(m_fileName, other.m_fileName, MAX_PATH);
    }
    return *this;
}

// Returns the reader to its unloaded state: no document, no entries, both flags on, the default
// file name. The constructor, the destructor, the start of _Init and its failure paths all come
// through here, so a new member needs its starting value set here too.
void OvTsXMLDirectMapReaderEx::Reset()
{
    if (m_document)
    {
        m_document->Release();
        m_document = nullptr;
    }
    m_map.clear();
    m_defaults.clear();
    m_showOptionPage = true;
    m_waitForInstaller = true;
    m_folder[0] = L'\0';
    wcsncpy(m_fileName, kDefaultFileName, MAX_PATH);
    m_loaded = false;
}

// Runs a load from start to end: settle folder and file name, build the path, open the document,
// detect its version and read the entries. It returns 0 or the code of the step that failed, and
// earlier contents are dropped even when the new load fails.
LONG OvTsXMLDirectMapReaderEx::_Init(const wchar_t* folder, const wchar_t* fileName)
{
    Reset();
    // wcsncpy adds no terminator when the source fills the count, hence the explicit one on the
    // next line. A longer name is cut to MAX_PATH - 1 characters.
    wcsncpy(m_fileName, fileName && *fileName ? fileName : kDefaultFileName, MAX_PATH - 1);
    m_fileName[MAX_PATH - 1] = L'\0';
    if (folder && *folder)
    {
        wcsncpy(m_folder, folder, MAX_PATH - 1);
        m_folder[MAX_PATH - 1] = L'\0';
    }
    else
    {
        wchar_t module[MAX_PATH] = {};
        const DWORD length = ::GetModuleFileNameW(LexpickModule(), module, MAX_PATH);
        // GetModuleFileNameW returns 0 on failure and the full buffer size when the path was cut,
        // so only a length strictly between the two gives a usable path. Cutting at the last
        // backslash turns C:\App\Lexpick.dll into C:\App.
        wchar_t* slash = length > 0 && length < MAX_PATH ? wcsrchr(module, L'\\') : nullptr;
        if (slash)
        {
            *slash = L'\0';
            wcsncpy(m_folder, module, MAX_PATH);
        }
    }

    wchar_t path[MAX_PATH] = {};
    LONG result = GetLangListXMLFilePath(path);
    if (result != 0)
    {
        Reset();
        return result;
    }
    OV_LOG_TRACE(L"Load XML file %s", path);
    COvXMLBase* document = nullptr;
    result = CreateXMLDocumentFromFile(path, &document);
    if (result != 0)
    {
        OV_LOG_FAIL(L"XML file failed to load,  error code %u", result);
        Reset();
        return result;
    }
    // The reader takes over the reference handed out by CreateXMLDocumentFromFile. From here Reset
    // is what releases it, including when reading the entries fails below.
    m_document = document;
    m_loaded = true;
    result = IsVersion2(document) ? _InitDirectMapReader2(document) : _InitDirectMapReader(document);
    if (result != 0)
    {
        // Never leave a half-read map behind as if it were loaded.
        Reset();
    }
    return result;
}

LONG OvTsXMLDirectMapReaderEx::GetLangListXMLFilePath(wchar_t* path)
{
    if (!path)
    {
        OV_LOG_FAIL(L"invalid parameters");
        return ERROR_INVALID_PARAMETER;
    }
    std::wstring full = m_folder;
    if (!full.empty() && full.back() != L'\\')
    {
        full += L'\\';
    }
    full += m_fileName;
    // The terminator counts towards the limit: with MAX_PATH at 260, a path of 259 characters
    // passes and one of 260 is refused.
    if (full.size() + 1 > MAX_PATH)
    {
        OV_LOG_FAIL(L"buffer overflow");
        return ERROR_CANNOT_COPY; // 266, the code callers of the map reader test for
    }
    wcsncpy(path, full.c_str(), MAX_PATH);
    return 0;
}

// The version is an attribute of the root element, which is the node a freshly loaded document
// stands on. The match is exact, so a missing attribute, "2" or "2.1" all select the first layout.
bool OvTsXMLDirectMapReaderEx::IsVersion2(COvXMLBase* document)
{
    wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
    DWORD size = kValueBytes;
    return document && document->GetAttribute(L"version", value, &size) == 0 && wcscmp(value, L"2.0") == 0;
}

// The default applies only when the element or the attribute cannot be read. Once a value is
// there, "yes" in either case means true and anything else, an empty string included, means false.
// Only the first matching element counts.
bool OvTsXMLDirectMapReaderEx::ReadSelectorFlag(COvXMLBase* document, const wchar_t* xpath,
                                                const wchar_t* attribute, bool defaultValue)
{
    XmlNodeList nodes;
    if (nodes.Open(document, xpath) != 0)
    {
        return defaultValue;
    }
    wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
    DWORD size = kValueBytes;
    // Index 0 is valid here because a successful Open yields at least one node.
    if (nodes[0]->GetAttribute(attribute, value, &size) != 0)
    {
        return defaultValue;
    }
    return _wcsicmp(value, L"yes") == 0;
}

LONG OvTsXMLDirectMapReaderEx::_InitDirectMapReader(COvXMLBase* document)
{
    return ReadEntries(document, false);
}

LONG OvTsXMLDirectMapReaderEx::_InitDirectMapReader2(COvXMLBase* document)
{
    return ReadEntries(document, true);
}

// Common body of both layouts. The flags and the language entries are optional, and trouble with
// them is logged and passed over; the return value comes from the default list alone.
LONG OvTsXMLDirectMapReaderEx::ReadEntries(COvXMLBase* document, bool version2)
{
    const Layout& layout = version2 ? kLayout2 : kLayout1;
    m_showOptionPage = ReadSelectorFlag(document, layout.optionPage, L"display", true);
    m_waitForInstaller = ReadSelectorFlag(document, layout.installer, L"wait", true);
    OV_LOG_TRACE(L"ShowOptionPage Flag %s", OnOff(m_showOptionPage));
    OV_LOG_TRACE(L"WaitForInstaller Flag %s", OnOff(m_waitForInstaller));

    XmlNodeList entries;
    const LONG opened = entries.Open(document, layout.entries);
    if (opened != 0)
    {
        OV_LOG_TRACE(L"OvXMLOpenXPath(, %s, ...) failed, lRetVal = %u", layout.entries, opened);
    }
    // A failed query does not end the load: the loop is skipped and the defaults are still read,
    // so a map with defaults but no language entries loads successfully.
    for (DWORD i = 0; opened == 0 && i < entries.Count(); ++i)
    {
        COvXMLBase* entry = entries[i];
        wchar_t name[kXmlNodeNameChars] = {};
        if (entry->GetNodeName(name) != 0 || wcscmp(name, L"langmap") != 0)
        {
            if (version2)
            {
                OV_LOG_FAIL(L"Wrong xml element, expecting <Orvane>");
            }
            continue;
        }
        wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
        // Set afresh for each entry, because the size is passed by pointer and a failed read may
        // overwrite it with the size it would have needed.
        DWORD size = kValueBytes;
        const LONG read = entry->GetAttribute(L"lcid", value, &size);
        if (read != 0)
        {
            OV_LOG_FAIL(L"LCID attribute cannot be read, error code %u", read);
            continue;
        }
        if (!value[0])
        {
            OV_LOG_TRACE(L"LCID attribute is empty");
            continue;
        }
        const DWORD lcid = ToNumber(value);
        std::vector<DWORD> products;
        const bool found = version2 ? RetrieveOrvaneMappedLCIDs2(entry, products)
                                    : RetrieveOrvaneMappedLCIDs(entry, products);
        // An entry whose product languages were all unreadable maps nothing: the default list answers.
        if (!found || products.empty())
        {
            continue;
        }
        // emplace leaves an existing key alone, so of two entries with the same LCID the first in
        // document order wins and the later one is only logged.
        if (!m_map.emplace(lcid, std::move(products)).second)
        {
            OV_LOG_FAIL(L"dupiclicate LCID=%u found, failed to insert into map list", lcid);
        }
    }
    return version2 ? RetrieveOrvaneMappedDefaultLCIDs2(document, layout.defaults)
                    : RetrieveOrvaneMappedDefaultLCIDs(document, layout.defaults);
}

// First layout: the product language is the text of each child. The query is relative, so only
// direct children of the entry are seen. False means there were no children to read; true can
// still come with an empty list when every child was skipped. Values are appended in document
// order.
bool OvTsXMLDirectMapReaderEx::RetrieveOrvaneMappedLCIDs(COvXMLBase* entry, std::vector<DWORD>& lcids)
{
    XmlNodeList children;
    if (children.Open(entry, L"orvane") != 0)
    {
        OV_LOG_FAIL(L"orvane node list is empty, verify XML file");
        return false;
    }
    for (DWORD i = 0; i < children.Count(); ++i)
    {
        wchar_t name[kXmlNodeNameChars] = {};
        if (children[i]->GetNodeName(name) != 0 || wcscmp(name, L"orvane") != 0)
        {
            OV_LOG_FAIL(L"unknown XML node %s, skipping node", name);
            continue;
        }
        wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
        DWORD size = kValueBytes;
        if (children[i]->GetNodeText(value, &size) != 0 || !value[0])
        {
            OV_LOG_FAIL(L"node(%d) has no text value, skipping node", i);
            continue;
        }
        lcids.push_back(ToNumber(value));
    }
    return true;
}

// Second layout: the same walk and the same return rules, but the number comes from the lcid
// attribute of each child instead of its text.
bool OvTsXMLDirectMapReaderEx::RetrieveOrvaneMappedLCIDs2(COvXMLBase* entry, std::vector<DWORD>& lcids)
{
    XmlNodeList children;
    if (children.Open(entry, L"orvane") != 0)
    {
        OV_LOG_FAIL(L"orvane node list is empty, verify XML file");
        return false;
    }
    for (DWORD i = 0; i < children.Count(); ++i)
    {
        wchar_t name[kXmlNodeNameChars] = {};
        if (children[i]->GetNodeName(name) != 0 || wcscmp(name, L"orvane") != 0)
        {
            OV_LOG_FAIL(L"unknown XML node %s, skipping node", name);
            continue;
        }
        wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
        DWORD size = kValueBytes;
        if (children[i]->GetAttribute(L"lcid", value, &size) != 0 || !value[0])
        {
            OV_LOG_FAIL(L"node(%d) has no lcid attribute, or attribute is empty, skipping node", i);
            continue;
        }
        lcids.push_back(ToNumber(value));
    }
    return true;
}

LONG OvTsXMLDirectMapReaderEx::RetrieveOrvaneMappedDefaultLCIDs(COvXMLBase* document, const wchar_t* xpath)
{
    return RetrieveDefaults(document, xpath, false);
}

LONG OvTsXMLDirectMapReaderEx::RetrieveOrvaneMappedDefaultLCIDs2(COvXMLBase* document, const wchar_t* xpath)
{
    return RetrieveDefaults(document, xpath, true);
}

// Builds the default list for both layouts, taking the number from the lcid attribute or from the
// text. Here a query without matches is an error, which makes _Init discard the whole map.
LONG OvTsXMLDirectMapReaderEx::RetrieveDefaults(COvXMLBase* document, const wchar_t* xpath, bool version2)
{
    XmlNodeList nodes;
    const LONG opened = nodes.Open(document, xpath);
    if (opened != 0)
    {
        return opened;
    }
    for (DWORD i = 0; i < nodes.Count(); ++i)
    {
        wchar_t name[kXmlNodeNameChars] = {};
        if (nodes[i]->GetNodeName(name) != 0 || wcscmp(name, L"orvane") != 0)
        {
            OV_LOG_FAIL(L"unknown XML node %s found, skipping node", name);
            continue;
        }
        wchar_t value[kValueBytes / sizeof(wchar_t)] = {};
        DWORD size = kValueBytes;
        const LONG read =
            version2 ? nodes[i]->GetAttribute(L"lcid", value, &size) : nodes[i]->GetNodeText(value, &size);
        if (read != 0 || !value[0])
        {
            if (version2)
            {
                OV_LOG_FAIL(L"XML node has no lcid attribute, or attribute is empty");
            }
            else
            {
                OV_LOG_FAIL(L"XML node has no text value");
            }
            continue;
        }
        const DWORD lcid = ToNumber(value);
        wchar_t flag[kValueBytes / sizeof(wchar_t)] = {};
        size = kValueBytes;
        // A missing attribute is reported with a positive code, which passes the >= 0 test; the
        // compare then fails because flag was zeroed beforehand. Only the exact value "1" marks a
        // preferred default.
        if (nodes[i]->GetAttribute(L"default", flag, &size) >= 0 && wcscmp(flag, L"1") == 0)
        {
            // Preferred entries go to the front: 1033, 1031 marked, 1036 is stored as 1031, 1033,
            // 1036. With several marked entries the last one read ends up first.
            m_defaults.push_front(lcid);
        }
        else
        {
            m_defaults.push_back(lcid);
        }
    }
    // Bad entries are skipped wherever they stand; the map fails only when no default is left.
    return m_defaults.empty() ? ERROR_NO_MATCH : 0;
}

// Exact lookup with no fallback to a related language. An unloaded reader leaves the output
// untouched, while an unknown LCID empties it and returns ERROR_NOT_SUPPORTED. The caller receives
// a copy of the list.
LONG OvTsXMLDirectMapReaderEx::GetMappedOrvaneLCID(DWORD lcid, std::vector<DWORD>& mapped) const
{
    if (!m_loaded)
    {
        return ERROR_NOT_READY;
    }
    mapped.clear();
    const auto entry = m_map.find(lcid);
    if (entry == m_map.end())
    {
        return ERROR_NOT_SUPPORTED;
    }
    mapped = entry->second;
    return 0;
}

// Succeeds even when nothing is loaded; the list is then empty, so callers must check for that
// rather than rely on the return value.
LONG OvTsXMLDirectMapReaderEx::GetDefaultLCIDs(std::deque<DWORD>& defaults) const
{
    defaults = m_defaults;
    return 0;
}

// Gathers the user's settings and leaves the decision to the other overload. A null name tells it
// that the locale name could not be read.
LONG OvTsXMLDirectMapReaderEx::GetOSSupportedLCID(std::vector<DWORD>& mapped) const
{
    wchar_t name[85] = {};
    const LANGID ui = ::GetUserDefaultUILanguage();
    const bool named = ::GetUserDefaultLocaleName(name, 85) >= 1;
    return GetOSSupportedLCID(ui, named ? name : nullptr, mapped);
}

// Prefers the user's locale over the UI language, but only when both belong to the same language.
// The chosen LCID must then be in the map exactly, otherwise the result is ERROR_NOT_SUPPORTED.
LONG OvTsXMLDirectMapReaderEx::GetOSSupportedLCID(LANGID uiLanguage, const wchar_t* localeName,
                                                  std::vector<DWORD>& mapped) const
{
    if (!m_loaded)
    {
        OV_LOG_TRACE(L"error: Not Initalized");
        return ERROR_NOT_READY;
    }
    const DWORD ui = uiLanguage;
    DWORD candidate = ui;
    if (!localeName)
    {
        OV_LOG(OV_LOG_INFORMATION, L"failed to GetUserDefaultLocaleName using GetUserDefaultUILanguage %d",
               ui);
    }
    else
    {
        candidate = ::LocaleNameToLCID(localeName, 0);
        OV_LOG(OV_LOG_INFORMATION,
               L"GetUserDefaultLocaleName = %s (%d) (GetUserDefaultUILanguage=%d GetSystemDefaultLCID=%d)",
               localeName, candidate, ui, ::GetSystemDefaultLCID());
        // The low bytes are compared, so regional variants agree. Locale 0x0C07 with UI 0x0407
        // keeps 0x0C07, whereas locale 0x040C with UI 0x0409 falls back to 0x0409. A name that
        // cannot be converted gives 0, whose low byte differs from that of such UI languages, so
        // it falls back as well.
        if ((candidate & 0xFF) != (ui & 0xFF))
        {
            OV_LOG(OV_LOG_INFORMATION, L"fall back to UI lang %d != %d", candidate & 0xFF, ui & 0xFF);
            candidate = ui;
        }
    }
    const LONG result = GetMappedOrvaneLCID(candidate, mapped);
    OV_LOG_TRACE(L"GetMappedOrvaneLCID return value (lRet) is : %d", result);
    return result;
}
