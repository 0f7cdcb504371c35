// The trusted verdicts of one validator: a file that passed is not checked again while it is the same file
// under the same policy, and it is held against writes, deletion and renaming while its verdict is kept.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstddef>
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

    // A file open for the check: `hold` denies writes and deletion (empty when someone else writes to the
    // file, which is then checked without keeping its verdict).
    struct Candidate
    {
        Tessel::unique_hfile hold;
        Identity identity;
    };

    // Verdicts kept at once; past that the oldest goes, letting go of its file.
    static constexpr size_t kCapacity = 256;

    // True when `path` names the file that passed under `generation` of the policy. A verdict of another
    // generation clears every verdict first. `opened`, when given, is the file the caller has just opened
    // by `path`: it is compared instead of opening the path once more.
    bool IsTrusted(const wchar_t* path, DWORD generation, HANDLE opened = nullptr);
    // Opens `path` for a check: read access, read sharing only.
    static Candidate Open(const wchar_t* path);
    // Keeps the pass of the candidate's file under `generation`; a candidate without a hold is not kept.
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
        ULONGLONG order = 0;
    };

    static std::wstring Key(const wchar_t* path);
    void ClearLocked(DWORD generation);

    mutable std::mutex m_lock;
    std::unordered_map<std::wstring, Entry> m_entries;
    DWORD m_generation = 0;
    ULONGLONG m_order = 0;
};
