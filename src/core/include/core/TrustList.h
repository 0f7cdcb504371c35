// The signed trust list trusted.js: a versioned signer policy (names, root thumbprints, refused serials)
// that replaces the built-in one in the field, its loading, replacement and extraction from a cabinet.
#pragma once

#include "core/TrustedModule.h"

#include <windows.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

// Section name to its values in file order.
using TrustListSections = std::map<std::string, std::vector<std::string>>;

// Applies the line rules of the list file to `text`; false when the file is invalid (an empty section name).
bool ParseTrustListText(const std::string& text, TrustListSections& sections);

// Checks the signature block ("// SIG //" lines) at the end of `bytes`: a PKCS #7 signed-data message with
// exactly one signer, whose certificate has the pinned thumbprint, over exactly the bytes before the block.
bool VerifyTrustListSignature(const std::string& bytes, const BYTE* pinnedSha1, DWORD pinnedSize);

class CTrustList
{
public:
    // Null: the default path under the Windows drive's Common Files.
    explicit CTrustList(const wchar_t* path = nullptr);
    CTrustList(const CTrustList&) = delete;
    CTrustList& operator=(const CTrustList&) = delete;
    ~CTrustList();

    // The list of this module image for the default path.
    static CTrustList& Default();
    static std::wstring DefaultPath();

    bool IsLoaded();
    bool Load();
    bool Reload();
    void Reset();
    DWORD Version();
    const std::wstring& Path() const { return m_path; }

    // Replaces this list's file with the candidate when the candidate is validly signed and newer than both
    // this list and the built-in policy; the bytes read and checked once are the bytes installed.
    bool UpdateFromFile(const wchar_t* candidate);
    // Installs the file at `source` (checked first, the same bytes written) and reloads.
    bool ReplaceWith(const wchar_t* source);

    // Runs `check` with the list's policy under the shared lock; false when not loaded or when the list
    // accepts nothing.
    template <typename F> bool WithPolicy(F&& check)
    {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        if (!m_loaded || m_trustsNothing)
        {
            return false;
        }
        return check(m_version, m_names.empty() ? nullptr : m_names.data(),
                     m_thumbprints.empty() ? nullptr : m_thumbprints.data(),
                     static_cast<DWORD>(m_thumbprints.size()),
                     m_serials.empty() ? nullptr : m_serials.data());
    }

private:
    bool LoadLocked();
    bool LoadFromBytesLocked(const std::string& bytes);
    void ResetLocked();
    bool ReplaceWithBytes(const std::string& bytes);

    DWORD m_version = 0;
    std::vector<const wchar_t*> m_names; // null-terminated when not empty
    std::vector<TrustThumbprint> m_thumbprints;
    std::vector<const wchar_t*> m_serials; // null-terminated when not empty
    std::shared_mutex m_lock;
    TrustListSections m_sections;
    std::vector<std::wstring> m_wideValues;           // the names and serials the arrays point into
    std::vector<std::vector<BYTE>> m_thumbprintBytes; // the thumbprints the array points into
    bool m_loaded = false;
    bool m_trustsNothing = false; // an ORG or SHA section present but empty
    std::wstring m_path;
};

// Applies the trusted.js carried inside a cabinet to `list` (the default list when null).
bool ExtractTrustList(const wchar_t* cabinet, CTrustList* list = nullptr);
