// Link-safe file opening for shared folders (log folders, their settings files).
#include "core/NoFollowFile.h"

namespace Tessel
{

namespace
{
// Refuses an opened file that is a reparse point, not a plain disk file or has more than one link.
unique_hfile CheckPlainFile(unique_hfile file, DWORD& error, uint64_t* size)
{
    // The two small queries rather than GetFileInformationByHandle, which also asks for the volume and is
    // far slower; this runs for every log line.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag)) ||
        !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)))
    {
        error = GetLastError();
        file.reset();
        return file;
    }
    if ((tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        standard.Directory || standard.NumberOfLinks > 1 || GetFileType(file.get()) != FILE_TYPE_DISK)
    {
        error = kRefusedLinkError;
        file.reset();
        return file;
    }
    if (size != nullptr)
    {
        *size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    }
    return file;
}

// The native calls that look a name up inside a folder handle (no Win32 form takes one).
struct NativeUnicode
{
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
struct NativeAttributes
{
    ULONG Length;
    HANDLE RootDirectory;
    NativeUnicode* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
struct NativeIoStatus
{
    union
    {
        LONG Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using NtCreateFileFn = LONG(WINAPI*)(PHANDLE, ACCESS_MASK, NativeAttributes*, NativeIoStatus*, PLARGE_INTEGER,
                                     ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(WINAPI*)(LONG);

struct Native
{
    NtCreateFileFn createFile = nullptr;
    RtlNtStatusToDosErrorFn toError = nullptr;
};

template <typename Fn> Fn Export(HMODULE module, const char* name)
{
    return module != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                             : nullptr;
}

const Native& NativeCalls()
{
    static const Native native = []
    {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        Native n;
        n.createFile = Export<NtCreateFileFn>(ntdll, "NtCreateFile");
        n.toError = Export<RtlNtStatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError");
        return n;
    }();
    return native;
}

constexpr ULONG kCaseInsensitive = 0x40;      // OBJ_CASE_INSENSITIVE
constexpr ULONG kOpen = 1;                    // FILE_OPEN
constexpr ULONG kCreate = 2;                  // FILE_CREATE
constexpr ULONG kOpenIf = 3;                  // FILE_OPEN_IF
constexpr ULONG kSynchronousIo = 0x20;        // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kNonDirectory = 0x40;         // FILE_NON_DIRECTORY_FILE
constexpr ULONG kOpenReparsePoint = 0x200000; // FILE_OPEN_REPARSE_POINT

// A name that stays inside the folder: no separators, no stream or device syntax, no dots-only name.
bool IsPlainName(const wchar_t* name, NativeUnicode& unicode)
{
    const size_t length = name != nullptr ? wcslen(name) : 0;
    if (length == 0 || length > 255 || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0 ||
        wcspbrk(name, L"\\/:") != nullptr)
    {
        return false;
    }
    unicode.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    unicode.MaximumLength = unicode.Length;
    unicode.Buffer = const_cast<PWSTR>(name);
    return true;
}

// The final path of an opened file or folder without the "\\?\" prefix; empty when not known.
std::wstring FinalPath(HANDLE handle)
{
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
    if (length >= path.size())
    {
        path.resize(length + 1);
        length = GetFinalPathNameByHandleW(handle, &path[0], static_cast<DWORD>(path.size()), 0);
    }
    if (length == 0 || length >= path.size())
    {
        return std::wstring();
    }
    path.resize(length);
    if (path.compare(0, 4, L"\\\\?\\") == 0)
    {
        path.erase(0, 4);
    }
    while (!path.empty() && path.back() == L'\\')
    {
        path.pop_back();
    }
    return path;
}
} // namespace

unique_hfile OpenFileNoFollow(const wchar_t* path, DWORD access, DWORD share, DWORD disposition,
                              DWORD attributes, DWORD& error, uint64_t* size)
{
    error = ERROR_SUCCESS;
    if (path == nullptr || *path == L'\0')
    {
        error = ERROR_INVALID_PARAMETER;
        return unique_hfile();
    }
    unique_hfile file(CreateFileW(path, access, share, nullptr, disposition,
                                  attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file)
    {
        error = GetLastError();
        return file;
    }
    return CheckPlainFile(std::move(file), error, size);
}

unique_hfile OpenFileNoFollowIn(HANDLE folder, const wchar_t* name, DWORD access, DWORD share,
                                DWORD disposition, DWORD attributes, DWORD& error, uint64_t* size)
{
    error = ERROR_SUCCESS;
    const Native& native = NativeCalls();
    NativeUnicode unicode{};
    const ULONG ntDisposition = disposition == OPEN_EXISTING ? kOpen
                                : disposition == OPEN_ALWAYS ? kOpenIf
                                : disposition == CREATE_NEW  ? kCreate
                                                             : 0;
    if (folder == nullptr || folder == INVALID_HANDLE_VALUE || !IsPlainName(name, unicode) ||
        ntDisposition == 0)
    {
        error = ERROR_INVALID_PARAMETER;
        return unique_hfile();
    }
    if (native.createFile == nullptr || native.toError == nullptr)
    {
        error = ERROR_NOT_SUPPORTED;
        return unique_hfile();
    }
    NativeAttributes object{sizeof(NativeAttributes), folder, &unicode, kCaseInsensitive, nullptr, nullptr};
    NativeIoStatus io{};
    HANDLE opened = nullptr;
    const LONG status =
        native.createFile(&opened, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share,
                          ntDisposition, kSynchronousIo | kNonDirectory | kOpenReparsePoint, nullptr, 0);
    if (status < 0)
    {
        error = native.toError(status);
        return unique_hfile();
    }
    return CheckPlainFile(unique_hfile(opened), error, size);
}

namespace
{
// Walks the folders of `path` below `root`; `create` makes the missing ones.
bool WalkFoldersBelow(const std::wstring& root, const std::wstring& path, bool create)
{
    if (path.size() < root.size() || _wcsnicmp(path.c_str(), root.c_str(), root.size()) != 0)
    {
        return false;
    }
    size_t at = root.size();
    while (at < path.size())
    {
        while (at < path.size() && path[at] == L'\\')
        {
            ++at;
        }
        if (at >= path.size())
        {
            break;
        }
        size_t next = path.find(L'\\', at);
        if (next == std::wstring::npos)
        {
            next = path.size();
        }
        const std::wstring folder = path.substr(0, next);
        DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES && create)
        {
            // A create that fails because another process made the folder in between has lost a race,
            // not failed: the folder is looked at again and taken under the same checks as one found.
            const bool made = CreateDirectoryW(folder.c_str(), nullptr) != FALSE;
            const DWORD error = made ? ERROR_SUCCESS : GetLastError();
            if (made || error == ERROR_ALREADY_EXISTS)
            {
                attributes = GetFileAttributesW(folder.c_str());
            }
            else
            {
                SetLastError(error);
            }
        }
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        {
            return false;
        }
        at = next;
    }
    return true;
}
} // namespace

bool IsPlainFolderBelow(const std::wstring& root, const std::wstring& path)
{
    return WalkFoldersBelow(root, path, false);
}

bool CreateFolderTreeBelow(const std::wstring& root, const std::wstring& path)
{
    return WalkFoldersBelow(root, path, true);
}

unique_hfile OpenFolderBelow(const std::wstring& root, const std::wstring& path, DWORD& error)
{
    error = ERROR_SUCCESS;
    if (!IsPlainFolderBelow(root, path))
    {
        error = kRefusedLinkError;
        return unique_hfile();
    }
    // Without delete sharing: the folder (and every folder above it) keeps its place while it is held.
    unique_hfile folder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder)
    {
        error = GetLastError();
        return folder;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof(tag)))
    {
        error = GetLastError();
        folder.reset();
        return folder;
    }
    bool plain = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                 (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    // A folder on the way swapped for a link between the walk and the open shows in the opened folder's
    // own path, taken against the root's (whatever spelling the root was given in).
    unique_hfile rootFolder(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::wstring rootPath = rootFolder ? FinalPath(rootFolder.get()) : std::wstring();
    const std::wstring folderPath = FinalPath(folder.get());
    std::wstring below = path.substr(root.size());
    while (!below.empty() && below.back() == L'\\')
    {
        below.pop_back();
    }
    if (!below.empty() && below.front() != L'\\')
    {
        below.insert(below.begin(), L'\\');
    }
    if (rootPath.empty() || folderPath.empty())
    {
        // No final path to compare with here: the walk is done again on the folders as they are now.
        plain = plain && IsPlainFolderBelow(root, path);
    }
    else
    {
        plain = plain && _wcsicmp((rootPath + below).c_str(), folderPath.c_str()) == 0;
    }
    if (!plain)
    {
        error = kRefusedLinkError;
        folder.reset();
    }
    return folder;
}

bool IsAbsentOrPlainFile(const wchar_t* path)
{
    DWORD error = ERROR_SUCCESS;
    unique_hfile file =
        OpenFileNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, 0, error);
    return file || error == ERROR_FILE_NOT_FOUND;
}

} // namespace Tessel
