// Small file-system functions (existence tests, module paths, creating and removing folder trees) and
// the readers of version resources. Failures are reported by results, never thrown.
#pragma once

#include <windows.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

namespace Tessel
{

// The path is not empty and names an existing file (not a directory).
bool FileExists(const wchar_t* path);
// The path is not empty and names an existing directory.
bool DirectoryExists(const wchar_t* path);
// _wstat finds a regular file at the path.
bool IsRegularFile(const wchar_t* path);

// Full path of a loaded module (null: the process program); empty when it cannot be had.
// (Under UNICODE the Windows headers turn these two names into their ...W forms; callers see the same.)
std::wstring GetModuleFileName(HMODULE module);
// The process's current directory; empty when it cannot be had.
std::wstring GetCurrentDirectory();

// Splits the module's path at its last "\" into the folder (without it) and the file name.
// False, outputs unchanged, when the path is empty or holds no "\".
bool SplitModulePath(HMODULE module, std::wstring& folder, std::wstring& fileName);

// Deletes the files matched by `pattern` ("folder\*.*" and the like; the pattern must hold a "\" and not
// end with one). With `recursive`, matched sub-directories are removed as trees; a directory link
// (junction or symbolic link) is removed itself and never entered. Deletes all it can; true when all went.
bool DeleteFiles(const wchar_t* pattern, bool recursive);

// Removes an existing folder with everything below it. A folder that is itself a link is removed as a
// link, never entered. False, the folder kept, when anything could not be deleted.
bool RemoveDirectoryTree(const wchar_t* folder);

// Creates the folder and every missing level above it. A relative path is taken from the current
// directory. `error` (optional) gets 0 when created, 183 when it already existed, 87 for an empty path,
// or the Windows error of the level that failed.
bool CreateDirectoryTree(const wchar_t* path, DWORD* error = nullptr);

// Shell folders behind a replaceable object, so that callers and tests can supply their own.
class ShlObjAPI
{
public:
    virtual ~ShlObjAPI() = default;
    // SHGetKnownFolderPath; the caller frees `path` with CoTaskMemFree.
    virtual HRESULT GetKnownFolderPath(REFKNOWNFOLDERID folderId, DWORD flags, HANDLE token, PWSTR* path);
};

// The version resource of one file, loaded once and asked for string fields by name.
class FileVersionInfo
{
public:
    FileVersionInfo() = default;
    virtual ~FileVersionInfo() = default;

    // Reads the file's whole version resource. False when there is none, or when one is already loaded
    // (the first file's data is kept).
    virtual bool Load(const wchar_t* path);
    // A string field ("FileVersion", "ProductVersion", ...) in the first language of the translation
    // table that has it; empty when not loaded or not found.
    virtual std::wstring QueryValue(const wchar_t* fieldName);

protected:
    std::vector<BYTE> m_versionData;
    bool m_loaded = false;
};

// The version resource of a file in the System folder.
class SystemFileVersionInfo : public FileVersionInfo
{
public:
    // Without a shell-folder object a default one calling Windows is made.
    explicit SystemFileVersionInfo(std::shared_ptr<ShlObjAPI> shellFolders = nullptr);

    // Loads System folder + `fileName`. False when the System folder cannot be found: the file is then
    // not looked for anywhere else.
    bool Load(const wchar_t* fileName) override;

    // The System folder with a trailing "\", cached once known; empty when it cannot be found.
    std::wstring GetSystemFolder();

private:
    std::shared_ptr<ShlObjAPI> m_shlObjAPI;
    std::wstring m_systemFolder;
};

} // namespace Tessel
