// Dumps of request envelopes and result texts for diagnosis, off unless "emitsoapdata" is 1. The folder
// is shared with other programs: the file is opened without following links, with an explicit DACL, and
// the secrets of the header are left out.
#include "cloudsoap/SoapDump.h"

#include "SkycallLog.h"
#include "core/NoFollowFile.h"
#include "core/ProtectedReg.h"
#include "uihost/helpers/OvUtil.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cwchar>
#include <cwctype>
#include <vector>

namespace Skycall
{

bool canILog(OptionReader& reader)
{
    DWORD type = 0;
    DWORD value = 0;
    DWORD length = sizeof(value);
    if (reader.ReadValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\Platform", L"emitsoapdata", &type, &value,
                         &length, 0) != ERROR_SUCCESS)
    {
        return false;
    }
    SKYCALL_LOG(OV_LOG_NORMAL, "canILog", L"Skycall.canILog(): %s registry present. Value: %d",
                L"emitsoapdata", static_cast<int>(value));
    return value == 1;
}

bool IsValidDumpName(const std::wstring& name)
{
    if (name.empty() || name.size() > 200 || name[0] == L'.' || name.back() == L'.')
    {
        return false;
    }
    for (wchar_t c : name)
    {
        const bool plain = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                           c == L'_' || c == L'-' || c == L'.';
        if (!plain)
        {
            return false;
        }
    }
    return name.find(L"..") == std::wstring::npos;
}

namespace
{
void BlankElement(std::wstring& text, const wchar_t* name)
{
    const std::wstring open = std::wstring(L"<") + name + L">";
    const std::wstring close = std::wstring(L"</") + name + L">";
    for (size_t at = text.find(open); at != std::wstring::npos; at = text.find(open, at + 1))
    {
        const size_t start = at + open.size();
        const size_t end = text.find(close, start);
        if (end == std::wstring::npos)
        {
            break;
        }
        text.erase(start, end - start);
    }
}

bool StartsWithNoCase(const std::wstring& text, size_t at, const wchar_t* prefix)
{
    for (size_t i = 0; prefix[i] != L'\0'; ++i)
    {
        if (at + i >= text.size() || std::towlower(text[at + i]) != std::towlower(prefix[i]))
        {
            return false;
        }
    }
    return true;
}
} // namespace

std::wstring RedactDump(const std::wstring& text)
{
    std::wstring out = text;
    BlankElement(out, L"AppKey");
    BlankElement(out, L"VerificationToken");
    // Header lines that carry credentials of their own.
    std::wstring kept;
    size_t at = 0;
    while (at < out.size())
    {
        size_t end = out.find(L'\n', at);
        end = end == std::wstring::npos ? out.size() : end + 1;
        if (!StartsWithNoCase(out, at, L"Set-Cookie:") && !StartsWithNoCase(out, at, L"Authorization:"))
        {
            kept.append(out, at, end - at);
        }
        at = end;
    }
    return kept;
}

void LogSyncRequest(OptionReader& reader, const std::wstring& name, const std::wstring& text)
{
    if (!canILog(reader))
    {
        return;
    }
    COvUtil util;
    if (util.Initialize() != ERROR_SUCCESS)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "LogSyncRequest", L"LogSyncRequest COvUtil::Initialize() failed");
        return;
    }
    wchar_t folder[MAX_PATH] = {};
    if (util.OvGetApplicationDataDirectory == nullptr ||
        util.OvGetApplicationDataDirectory(L"TLX", folder) != 0)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "LogSyncRequest",
                    L"LogSyncRequest COvUtil::OvGetApplicationDataDirectory() failed");
        return;
    }
    folder[MAX_PATH - 1] = L'\0';
    if (!IsValidDumpName(name))
    {
        SKYCALL_LOG(OV_LOG_ERROR, "LogSyncRequest", L"Refusing to dump under the name %s", name.c_str());
        return;
    }
    const std::wstring fileName = L"soap_" + name;
    const std::wstring path = std::wstring(folder) + L"\\" + fileName;
    DWORD error = ERROR_SUCCESS;
    // The folder is checked and held open, and the file looked up inside that very folder: a folder
    // swapped for a link after the check is never written through. It stays held until the dump is
    // written, so the folder cannot be moved away while its file is still open.
    Tessel::unique_hfile held;
    Tessel::unique_hfile file;
    wchar_t common[MAX_PATH] = {};
    const size_t commonLength =
        SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common))
            ? std::wcslen(common)
            : 0;
    const std::wstring dumpFolder(folder);
    if (commonLength == 0 || dumpFolder.size() <= commonLength ||
        ::CompareStringOrdinal(dumpFolder.c_str(), static_cast<int>(commonLength), common,
                               static_cast<int>(commonLength), TRUE) != CSTR_EQUAL ||
        dumpFolder[commonLength] != L'\\')
    {
        error = Tessel::kRefusedLinkError;
    }
    else
    {
        held = Tessel::OpenFolderBelow(common, dumpFolder, error);
        if (held)
        {
            // Opened, not created over: a planted link is refused before anything is truncated or written.
            file = Tessel::OpenFileNoFollowIn(held.get(), fileName.c_str(),
                                              GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, OPEN_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, error);
        }
    }
    bool written = false;
    if (file)
    {
        // Only the system, administrators and the file's owner: the dump shows what the caller sent.
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        BOOL present = FALSE;
        BOOL defaulted = FALSE;
        PACL dacl = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr))
        {
            error = ::GetLastError();
        }
        Tessel::unique_hlocal descriptorHolder(descriptor);
        if (descriptor != nullptr && ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted))
        {
            error = ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, dacl, nullptr);
        }
        const std::wstring content = RedactDump(text);
        DWORD done = 0;
        const DWORD bytes = static_cast<DWORD>(content.size() * sizeof(wchar_t));
        if (error == ERROR_SUCCESS)
        {
            if (::SetFilePointer(file.get(), 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
                ::SetEndOfFile(file.get()) &&
                (bytes == 0 || ::WriteFile(file.get(), content.data(), bytes, &done, nullptr)) &&
                done == bytes)
            {
                written = true;
            }
            else
            {
                error = ::GetLastError();
            }
        }
    }
    if (!written)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "LogSyncRequest",
                    L"There was an error either creating file %s, or writing to it. LastError=%d",
                    path.c_str(), static_cast<int>(error));
    }
}

} // namespace Skycall
