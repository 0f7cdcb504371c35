// Whether a module comes from the maker: by file, by an address inside a loaded module, and together with
// the load or COM creation it guards. Results: 0 trusted, 5 not trusted, 87 no path / no module.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "core/TrustVerdictCache.h"

#include <atomic>
#include <mutex>

class CTrustList;

// One accepted root: the SHA-1 (or other) hash of the root certificate.
struct TrustThumbprint
{
    const BYTE* data;
    DWORD size;
};

// Result record of the outside validation library's check (the caller zeroes it).
struct KtvValidationResult
{
    DWORD status;  // bit 0x2: the check ran
    DWORD verdict; // bit 0x1 (requests with flags 4) or 0x8 (flags 0x200): trusted
};

// The validation interface of the outside trust library as this system uses it: the sixth entry of its
// function table takes the path, the request flags and the result record. No virtual destructor: the
// slot numbers are the contract.
struct KtvValidationControl
{
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE ValidateFile(const wchar_t* path, DWORD flags,
                                                   KtvValidationResult* result) = 0;
};

// The export of the outside trust library: interface name in, interface out; 0 or an error.
using PFN_NOTCOM_DLL_GET_INTERFACE = DWORD(WINAPI*)(const char* interfaceName, void** out);

// Registry key of the system-core component that carries the trust library (HKLM, 32-bit view).
constexpr const wchar_t* OV_KERNWOOD_KEY = L"Software\\Orvane\\Kernwood";
// Global atom added after every replacement of the trust list.
constexpr const wchar_t* OV_TRUST_LIST_RELOAD_ATOM = L"71462078-7A3C-0EB3-431A-1C164F059367";
// The built-in policy's version: a trust list must be newer to be used or installed.
constexpr DWORD OV_BUILTIN_POLICY_VERSION = 7;

// ERROR_INVALID_IMAGE_HASH, which MinGW's headers lack: the image loaded is not the file that passed.
constexpr DWORD kErrorNotTheImageChecked = 577;

DWORD ValidateTrustedFile(const wchar_t* path);
DWORD OvValidateAddress(ULONG_PTR address);
// 0 found; 5 not found or name unreadable; 87 null argument; 8 out of memory; else the process query's error.
DWORD GetModulePathFromAddress(ULONG_PTR address, wchar_t (&path)[MAX_PATH]);
// Validates and loads a library by its full path; null with the last error set to the validation code
// (87 as well for a path that is not a full local path). The file is held against replacement from before
// the check until after the load, and the loaded image must have been mapped from that held file: a
// module the loader answers with that was mapped from any other file (one it had already under a name
// it takes for the same, whatever the spelling) is let go again, with kErrorNotTheImageChecked.
HMODULE TrustedLoadLibraryEx(const wchar_t* path, DWORD flags);
// With validate 0 plain CoCreateInstance; else the class object through IOvClassFactory (or the older
// interface), E_ACCESSDENIED when the module behind it is not trusted, CLASS_E_NOAGGREGATION with an outer
// object.
HRESULT TrustedCoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out,
                                DWORD validate);
// Finds the outside library in the folder its registry value names (relative names) or at the full path
// given, checks its signature against the built-in policy, loads it and asks it for an interface.
// `module` is accepted for the callers' sake; the library is never looked for beside a module.
DWORD NotComDllGetInterface(const wchar_t* library, const char* interfaceName, void** out, HMODULE module);

class CTrustValidator
{
public:
    // The module's validator over the default trust list (made on the first call).
    static CTrustValidator& Instance();

    // A validator over `list`, reading the trust library's registry values now.
    explicit CTrustValidator(CTrustList& list);
    CTrustValidator(const CTrustValidator&) = delete;
    CTrustValidator& operator=(const CTrustValidator&) = delete;

    // 0 trusted, 5 not, 87 no path. Every byte checked is read through one handle on the file, and a pass
    // is kept for that file alone: it is not checked again while the path leads to the same unchanged
    // file and the list's policy stays, and it is held against change meanwhile. `opened`, when given, is
    // the file the caller has just opened by `path` and goes on to use: that very file is checked.
    DWORD ValidateFile(const wchar_t* path, HANDLE opened = nullptr);
    // The check of a running image: 0 only when the image mapped at `module` was mapped from the file at
    // `path` (its recorded path) and that file passes. An image whose file is no longer the one at its
    // path is refused (5) without keeping anything. A kept pass proves the image against the held file
    // itself, without opening the path again.
    DWORD ValidateImage(const wchar_t* path, HMODULE module);
    DWORD KtvVersion() const { return m_ktvVersion; }
    // Full checks run so far, and files whose pass is kept (each held open).
    ULONGLONG FullChecks() const { return m_fullChecks.load(); }
    size_t KeptVerdicts() const { return m_verdicts.Size(); }
    bool HasKtvInterface() const { return m_ktv != nullptr; }

    // True when one signer of the file's embedded signature passes the policy. Null names accept any
    // name; no thumbprints accept any root; null serials block none.
    static bool CheckSignature(const wchar_t* path, const wchar_t* const* names,
                               const TrustThumbprint* thumbprints, DWORD thumbprintCount,
                               const wchar_t* const* blockedSerials);
    // The same for the file open as `file` (`name` only tells the kind of file where its bytes do not):
    // the signature and the integrity verdict are both read through that handle.
    static bool CheckSignatureOf(HANDLE file, const wchar_t* name, const wchar_t* const* names,
                                 const TrustThumbprint* thumbprints, DWORD thumbprintCount,
                                 const wchar_t* const* blockedSerials);
    // The same against the built-in policy of the build.
    static bool CheckBuiltInSignature(const wchar_t* path);
    static bool CheckBuiltInSignatureOf(HANDLE file, const wchar_t* name);

private:
    DWORD Decide(const wchar_t* path, CTrustVerdictCache::Candidate candidate, DWORD generation);
    DWORD CheckFile(const wchar_t* path, const CTrustVerdictCache::Candidate& candidate);
    DWORD KtvCheck(const wchar_t* path) const;
    bool PolicyCheck(const wchar_t* path, HANDLE file);
    bool CheckWithList(const wchar_t* path, HANDLE file);

    DWORD m_ktvVersion = 0;
    KtvValidationControl* m_ktv = nullptr; // never released: the library stays loaded
    CTrustList& m_list;
    CTrustVerdictCache m_verdicts;
    std::atomic<ULONGLONG> m_fullChecks{0};
};
