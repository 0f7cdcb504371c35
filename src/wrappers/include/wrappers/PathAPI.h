// The SDK's wrapper of file and path functions; each operation forwards to the Windows function it names.
#pragma once

#include <windows.h>

#include <string>

namespace Kestro
{

// Puts file, directory and wait functions of Windows behind virtual methods, so a derived class
// can replace them one by one. The class holds no data: handles and error codes pass straight to
// the caller, who closes what createFile and findFirstFile return. The methods taking std::wstring
// reduce their outcome to one bool, and the directory tree methods call back into virtual methods,
// so an override reaches them too.
class PathAPI
{
public:
    virtual ~PathAPI() = default;
    virtual bool fileExists(const std::wstring& path);      // exists and is not a directory
    virtual bool directoryExists(const std::wstring& path); // is a directory
    virtual bool regularFileExists(const std::wstring& path);
    virtual bool deleteFiles(const std::wstring& folder, const std::wstring& pattern);
    virtual bool createDirectoryTree(const std::wstring& path);
    virtual bool removeDirectoryTree(const std::wstring& path);
    virtual HANDLE createFile(const wchar_t* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile);
    virtual BOOL moveFile(const wchar_t* from, const wchar_t* to);
    virtual BOOL deleteFile(const wchar_t* path);
    virtual BOOL readDirectoryChanges(HANDLE directory, void* buffer, DWORD length, BOOL subtree,
                                      DWORD filter, DWORD* returned, OVERLAPPED* overlapped,
                                      LPOVERLAPPED_COMPLETION_ROUTINE routine);
    virtual const wchar_t* findFileName(const wchar_t* path);
    virtual DWORD getLongPathName(const wchar_t* shortPath, wchar_t* longPath, DWORD length);
    virtual DWORD sleepEx(DWORD milliseconds, BOOL alertable);
    virtual BOOL cancelIoEx(HANDLE file, OVERLAPPED* overlapped);
    virtual BOOL closeHandle(HANDLE handle);
    virtual HANDLE findFirstFile(const wchar_t* pattern, WIN32_FIND_DATAW* data);
    virtual BOOL findNextFile(HANDLE find, WIN32_FIND_DATAW* data);
    virtual BOOL findClose(HANDLE find);
    virtual DWORD getLastError();
    // Replaces text on success, even with an empty one; false, with text unchanged, when the file
    // cannot be opened.
    virtual bool readFile(const std::wstring& path, std::wstring& text);
    virtual bool writeFile(const std::wstring& path, const std::wstring& text);
};

} // namespace Kestro
