// The trusted verdicts of one validator: a file that passed is not checked again while it is the same file
// under the same policy, and it is held against writes, deletion and renaming while its verdict is kept.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class CTrustVerdictCache
{
public:
    // What makes a file the same file: where it lives and what it looks like.
    struct Identity
    {
        DWORD volumeSerial = 0;
        ULONGLONG fileIndex = 0;
        ULONGLONG size = 0;
        ULONGLONG lastWrite = 0;
        bool operator==(const Identity& other) const;
    };

    // A file open for the check. Every byte the check looks at is read through `file`. When `held`, the
    // handle denies writes, deletion and renaming and the pass may be kept; otherwise someone else writes
    // to the file, which is then checked without keeping its verdict. `view` is a small view of the file,
    // made when a loaded image must be proven to come from it.
    struct Candidate
    {
        Tessel::unique_hfile file;
        bool held = false;
        Identity identity;
        Tessel::unique_mapped_view view;
    };

    // Verdicts kept at once; past that the least recently used goes, letting go of its file.
    static constexpr size_t kCapacity = 256;

    // True when `path` names the file that passed under `generation` of the policy. A verdict of another
    // generation clears every verdict first. `opened`, when given, is the file the caller has just opened
    // by `path`: it is compared instead of opening the path once more.
    bool IsTrusted(const wchar_t* path, DWORD generation, HANDLE opened = nullptr);
    // True when the image mapped at `module` was mapped from the file that passed for `path` under
    // `generation`: proven against the kept file itself, without opening the path again.
    bool ProvesImage(const wchar_t* path, DWORD generation, HMODULE module);
    // Opens `path` for a check: read access, read sharing only (a file someone writes to: every sharing,
    // not held).
    static Candidate Open(const wchar_t* path);
    // The same for a file the caller has open already: a handle of its own on that very file, so that the
    // caller's handle (and its file position) is left alone where the platform allows.
    static Candidate OpenFrom(HANDLE opened);
    // True when the image mapped at `module` was mapped from the candidate's file (its view made on the way).
    static bool IsImageOf(HMODULE module, Candidate& candidate);
    // True when `path` opens, right now, the file of `identity`.
    static bool PathLeadsTo(const wchar_t* path, const Identity& identity);
    // Keeps the pass of the candidate's file under `generation`; a candidate that is not held is not kept.
    void Keep(const wchar_t* path, Candidate candidate, DWORD generation);
    // Drops the verdict of `path`, letting go of its file.
    void Forget(const wchar_t* path);
    // Drops every verdict.
    void Clear();
    size_t Size() const;

private:
    struct Entry
    {
        Tessel::unique_hfile hold;
        Identity identity;
        Tessel::unique_mapped_view view;
        std::list<std::wstring>::iterator recency;
    };

    static std::wstring Key(const wchar_t* path);
    void ClearLocked(DWORD generation);
    // The entry kept for `key` in this generation; a new generation clears the cache first. Null when none.
    Entry* FindLocked(const std::wstring& key, DWORD generation);
    void TouchLocked(Entry& entry);

    mutable std::mutex m_lock;
    std::unordered_map<std::wstring, Entry> m_entries;
    // Keys from the most recently used to the least.
    std::list<std::wstring> m_recency;
    DWORD m_generation = 0;
};
