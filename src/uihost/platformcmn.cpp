// The first-run and start-up helpers the platform's components share: the product's and Windows' first-run
// state, the EULA, a pending restart and the suite's folders.
// Their lines carry the platform's source name, not the one the framework's build gives its own files, so
// the suite's log readers tell the shared helpers apart.
#undef OV_LOG_SOURCE_FILE
#define OV_LOG_SOURCE_FILE "platformcmn"

#include "uihost/Framework.h"
#include "uihost/SessionSeams.h"
#include "uihost/SessionServices.h"

#include "Logging/LogFacade.h"
#include "core/ProtectedReg.h"
#include "core/UniqueHandle.h"

#include <shlobj.h>

#include <cwchar>
#include <string>

namespace OvSef
{

namespace
{

// The ImageState value under this key is text, and IsOOBECompleteBeforeWin10Platform compares it
// with IMAGE_STATE_COMPLETE.
constexpr const wchar_t* kImageStateKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";
constexpr const wchar_t* kEulaKey = L"software\\orvane\\tlx\\appinfo\\substitute\\queryparams";
constexpr const wchar_t* kRestartKey = L"SOFTWARE\\Orvane\\Volatile\\TLX";
// IsRestartPending reads this key only when the read from kRestartKey fails, and it passes
// kProtected for this read alone.
constexpr const wchar_t* kOldRestartKey = L"SOFTWARE\\Orvane\\TLX\\Update";

// The answer is true only for a successful read of a REG_DWORD of exactly four bytes. Callers test
// the result before they look at *value, so a missing value and one of another type are treated
// alike.
bool ReadDword(const wchar_t* key, const wchar_t* name, DWORD* value)
{
    DWORD type = 0;
    DWORD bytes = sizeof(*value);
    return ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, key, name, &type, value, &bytes, 0) == ERROR_SUCCESS &&
           type == REG_DWORD && bytes == sizeof(*value);
}

// A REG_SZ of at most 260 characters; false when it cannot be read.
bool ReadText(const wchar_t* key, const wchar_t* name, std::wstring& text, LONG* error = nullptr)
{
    // RegGetValueW is offered 260 wchar_t and ends the text with a null inside them, so the array
    // is one element longer than the call can fill. Longer data makes the call fail instead of
    // being cut.
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD bytes = MAX_PATH * sizeof(wchar_t);
    const LONG result = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &bytes);
    if (error != nullptr)
    {
        *error = result;
    }
    // `text` is assigned only after this check, so a failed read leaves the caller's string as it
    // was. The error code has already been handed out by then, for callers that log it.
    if (result != ERROR_SUCCESS)
    {
        return false;
    }
    text = buffer;
    return true;
}

// Reads a folder from HKLM into the caller's buffer and makes its end uniform: with `addBackslash`
// the text ends in a backslash, without it one trailing backslash is removed. `chars` counts the
// terminator. The answer is 0 or ERROR_NOT_FOUND, whatever the cause, and after a failure the
// buffer's content must not be used. A REG_EXPAND_SZ comes back with its %variables% unexpanded.
DWORD ReadFolder(const wchar_t* key, const wchar_t* name, wchar_t* buffer, DWORD chars, bool addBackslash)
{
    if (buffer == nullptr || chars < 2)
    {
        return ERROR_NOT_FOUND;
    }
    Tessel::unique_hkey opened;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, opened.put()) != ERROR_SUCCESS)
    {
        return ERROR_NOT_FOUND;
    }
    DWORD type = 0;
    // One character is held back here, because RegQueryValueExW does not promise a terminated
    // string. With chars = 260 at most 259 characters arrive, so the terminator written below
    // lands at index 259 at the latest.
    DWORD bytes = (chars - 1) * sizeof(wchar_t);
    if (::RegQueryValueExW(opened.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
    {
        return ERROR_NOT_FOUND;
    }
    buffer[bytes / sizeof(wchar_t)] = L'\0';
    size_t length = wcslen(buffer);
    // The length test comes first because an empty text has no last character to look at.
    if (addBackslash && (length == 0 || buffer[length - 1] != L'\\'))
    {
        // The backslash and the terminator need two places after the text. With chars = 260, a
        // length of 258 just fits, while 259 is refused.
        if (length + 2 > chars)
        {
            return ERROR_NOT_FOUND;
        }
        buffer[length] = L'\\';
        buffer[length + 1] = L'\0';
    }
    else if (!addBackslash && length > 0 && buffer[length - 1] == L'\\')
    {
        buffer[length - 1] = L'\0';
    }
    return 0;
}

} // namespace

// Answers 1 unless the machine is in factory mode: only facMode = 1 without OOBEDone = 1 gives 0.
// With neither value present the first run counts as done, and OOBEDone = 1 wins even when facMode
// is 1.
int isOOBEDone()
{
    OV_LOG_TRACE(L"Read the registry value at: HKLM/ %ls : %ls", kOemKey, L"OOBEDone");
    DWORD done = 0;
    if (ReadDword(kOemKey, L"OOBEDone", &done) && done == 1)
    {
        OV_LOG_TRACE(L"Read the registry value at: HKLM/%ls : %ls = %lu", kOemKey, L"OOBEDone", done);
        return 1;
    }
    DWORD factory = 0;
    if (ReadDword(kOemKey, L"facMode", &factory) && factory == 1)
    {
        OV_LOG_TRACE(L"IS OOBE Done return False");
        return 0;
    }
    OV_LOG_TRACE(L"IS OOBE Done return True");
    return 1;
}

int IsOOBECompleteBeforeWin10Platform()
{
    std::wstring state;
    LONG error = 0;
    // A value that cannot be read counts as a first run that is not complete, the opposite of
    // isOOBEDone's answer when its values are missing.
    if (!ReadText(kImageStateKey, L"ImageState", state, &error))
    {
        OV_LOG_TRACE(L"Read registry - %s %s, Error: %d", kImageStateKey, L"ImageState",
                     static_cast<int>(error));
        OV_LOG_TRACE(L"OOBE done: %s", L"FALSE");
        return 0;
    }
    const int done = _wcsicmp(state.c_str(), L"IMAGE_STATE_COMPLETE") == 0 ? 1 : 0;
    OV_LOG_TRACE(L"OOBE done: %s", done ? L"TRUE" : L"FALSE");
    return done;
}

int IsOOBECompleteWin10Platform()
{
    BOOL complete = FALSE;
    // A missing function and a failed call are logged differently but both answer 0, so the caller
    // cannot tell them from a first run that is still open.
    switch (CurrentSeams().oobeComplete->Query(&complete))
    {
    case OobeCompleteApi::Answer::Missing:
        OV_LOG_FAIL(L"OOBEComplete function not found in kernel32.dll. error %d",
                    static_cast<int>(ERROR_PROC_NOT_FOUND));
        return 0;
    case OobeCompleteApi::Answer::Failed:
        OV_LOG_FAIL(L"OOBEComplete failed. error %d", static_cast<int>(::GetLastError()));
        return 0;
    case OobeCompleteApi::Answer::Answered:
        break;
    }
    OV_LOG(OV_LOG_INFORMATION, L"OOBE %s complete", complete ? L"is" : L"is not");
    return complete ? 1 : 0;
}

int IsEulaAccepted()
{
    std::wstring state;
    // The value must be the text "1": a REG_DWORD of 1 fails in ReadText, and "01" does not match.
    return ReadText(kEulaKey, L"EulaState", state) && _wcsicmp(state.c_str(), L"1") == 0 ? 1 : 0;
}

bool IsRestartPending()
{
    OV_LOG_TRACE(L"Checking if restart is pending...");
    DWORD value = 0;
    DWORD type = 0;
    DWORD bytes = sizeof(value);
    // This warning text follows the key being read, so the shared type check further down reports
    // the right position.
    const wchar_t* typeLine = L"Invalid value type";
    LONG error = ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, kRestartKey, L"IsRestartPending", &type, &value,
                                         &bytes, 0);
    if (error != ERROR_SUCCESS)
    {
        OV_LOG(OV_LOG_WARNING, L"Failed to read IsRestartPending value from registry - error %d",
               static_cast<int>(error));
        typeLine = L"Invalid old value type";
        // `bytes` is both input and output, so the first read may have changed it. It must hold
        // the buffer size again before the second read.
        bytes = sizeof(value);
        error = ProtectedReg::ReadValue(HKEY_LOCAL_MACHINE, kOldRestartKey, L"IsRestartPending", &type,
                                        &value, &bytes, ProtectedReg::kProtected);
        if (error != ERROR_SUCCESS)
        {
            OV_LOG(OV_LOG_WARNING,
                   L"Failed to read IsRestartPending value from old registry position - error %d",
                   static_cast<int>(error));
            OV_LOG_TRACE(L"No restart is pending");
            return false;
        }
    }
    // This check serves both positions. A value that was read from the first key but has the wrong
    // type ends the search with false; the old key is not tried then.
    if (type != REG_DWORD || bytes != sizeof(value))
    {
        OV_LOG(OV_LOG_WARNING, typeLine);
        return false;
    }
    // Only 1 means pending; 0 and any other number answer false.
    if (value == 1)
    {
        OV_LOG_TRACE(L"Restart is pending");
        return true;
    }
    OV_LOG_TRACE(L"No restart is pending");
    return false;
}

DWORD ReadGlasshouseInstallDir(wchar_t* buffer, DWORD chars, bool addBackslash)
{
    return ReadFolder(L"SOFTWARE\\Orvane\\Glasshouse", L"Install Dir", buffer, chars, addBackslash);
}

DWORD ReadPlatformCommonFilesDir(wchar_t* buffer, DWORD chars, bool addBackslash)
{
    return ReadFolder(L"SOFTWARE\\Orvane\\Platform", L"CommonFiles Dir", buffer, chars, addBackslash);
}

HRESULT OvGetCommonFilesPath(std::wstring& folder)
{
    wchar_t common[MAX_PATH] = {};
    // SHGetFolderPathW takes no buffer size and expects room for MAX_PATH characters. `folder` is
    // written only after success, so it keeps its content when the call fails.
    const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, common);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"SHGetFolderPath returned error %x", static_cast<unsigned>(hr));
        return hr;
    }
    folder = common;
    // empty() has to be asked first, since back() on an empty string is undefined.
    if (folder.empty() || folder.back() != L'\\')
    {
        folder += L'\\';
    }
    return S_OK;
}

} // namespace OvSef
