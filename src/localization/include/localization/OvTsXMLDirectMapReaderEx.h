// Reader of the language map langmap.dat: the map from Windows LCIDs to product LCIDs, the default list and
// the two selector flags, in either XML layout (1.0 or 2.0).
#pragma once

#include "localization/OvXMLBase.h"

#include <windows.h>

#include <deque>
#include <map>
#include <vector>

using LcidMap = std::map<DWORD, std::vector<DWORD>>;

class OvTsXMLDirectMapReaderEx
{
public:
    OvTsXMLDirectMapReaderEx();
    ~OvTsXMLDirectMapReaderEx();
    // Copies share the loaded document (one more reference).
    OvTsXMLDirectMapReaderEx(const OvTsXMLDirectMapReaderEx& other);
    OvTsXMLDirectMapReaderEx& operator=(const OvTsXMLDirectMapReaderEx& other);

    // Loads `fileName` (default "langmap.dat") from `folder` (empty: the folder of this library's module).
    // A failed load leaves the reader empty and not loaded.
    LONG _Init(const wchar_t* folder, const wchar_t* fileName);
    void Reset();
    LONG GetLangListXMLFilePath(wchar_t* path);

    LONG GetMappedOrvaneLCID(DWORD lcid, std::vector<DWORD>& mapped) const;
    LONG GetDefaultLCIDs(std::deque<DWORD>& defaults) const;
    // The lookup of the operating system's language: the user's locale when it names the same primary
    // language (on 8 bits) as the UI language, else the UI language.
    LONG GetOSSupportedLCID(std::vector<DWORD>& mapped) const;
    LONG GetOSSupportedLCID(LANGID uiLanguage, const wchar_t* localeName, std::vector<DWORD>& mapped) const;

    bool IsLoaded() const { return m_loaded; }
    bool ShowOptionPage() const { return m_showOptionPage; }
    bool WaitForInstaller() const { return m_waitForInstaller; }

    static bool IsVersion2(COvXMLBase* document);
    static bool ReadSelectorFlag(COvXMLBase* document, const wchar_t* xpath, const wchar_t* attribute,
                                 bool defaultValue);

private:
    LONG _InitDirectMapReader(COvXMLBase* document);
    LONG _InitDirectMapReader2(COvXMLBase* document);
    LONG ReadEntries(COvXMLBase* document, bool version2);
    bool RetrieveOrvaneMappedLCIDs(COvXMLBase* entry, std::vector<DWORD>& lcids);
    bool RetrieveOrvaneMappedLCIDs2(COvXMLBase* entry, std::vector<DWORD>& lcids);
    LONG RetrieveOrvaneMappedDefaultLCIDs(COvXMLBase* document, const wchar_t* xpath);
    LONG RetrieveOrvaneMappedDefaultLCIDs2(COvXMLBase* document, const wchar_t* xpath);
    LONG RetrieveDefaults(COvXMLBase* document, const wchar_t* xpath, bool version2);

    bool m_loaded = false;
    COvXMLBase* m_document = nullptr;
    LcidMap m_map;
    std::deque<DWORD> m_defaults;
    bool m_showOptionPage = true;
    bool m_waitForInstaller = true;
    wchar_t m_folder[MAX_PATH] = {};
    wchar_t m_fileName[MAX_PATH] = {};
};
