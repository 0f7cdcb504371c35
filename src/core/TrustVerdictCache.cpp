// The trusted verdicts of one validator, each with its file held open against change.
#include "core/TrustVerdictCache.h"

#include <utility>

namespace
{

ULONGLONG Join(DWORD high, DWORD low)
{
    return (static_cast<ULONGLONG>(high) << 32) | low;
}

bool IdentityOf(HANDLE file, CTrustVerdictCache::Identity& identity)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        return false;
    }
    identity.volumeSerial = info.dwVolumeSerialNumber;
    identity.fileIndex = Join(info.nFileIndexHigh, info.nFileIndexLow);
    identity.size = Join(info.nFileSizeHigh, info.nFileSizeLow);
    identity.lastWrite = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    return true;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

CTrustVerdictCache::Candidate Finish(Tessel::unique_hfile file, bool held)
{
    CTrustVerdictCache::Candidate candidate;
    if (file && IdentityOf(file.get(), candidate.identity))
    {
        candidate.file = std::move(file);
        candidate.held = held;
    }
    return candidate;
}

// A view of the first bytes of `file`: enough for the memory manager to tell which file a view maps.
Tessel::unique_mapped_view ViewOf(HANDLE file)
{
    Tessel::unique_handle mapping(::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
    {
        return Tessel::unique_mapped_view();
    }
    return Tessel::unique_mapped_view(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 1));
}

// Whether the image mapped at `module` and the data view `view` map the same file. The memory manager
// answers from the mappings themselves, so no name (which may lead elsewhere by now) takes part.
bool SameMappedFile(HMODULE module, const void* view)
{
    using SameFilesFn = LONG(WINAPI*)(PVOID, PVOID);
    static const SameFilesFn same = reinterpret_cast<SameFilesFn>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtAreMappedFilesTheSame"));
    const auto base = reinterpret_cast<ULONG_PTR>(module);
    // A library loaded as plain data (low bit set) is no image: nothing here loads one.
    if (same == nullptr || view == nullptr || module == nullptr || (base & 1) != 0)
    {
        return false;
    }
    return same(reinterpret_cast<PVOID>(base & ~static_cast<ULONG_PTR>(3)), const_cast<void*>(view)) == 0;
}

} // namespace

bool CTrustVerdictCache::Identity::operator==(const Identity& other) const
{
    return volumeSerial == other.volumeSerial && fileIndex == other.fileIndex && size == other.size &&
           lastWrite == other.lastWrite;
}

std::wstring CTrustVerdictCache::Key(const wchar_t* path)
{
    std::wstring key(path);
    if (!key.empty())
    {
        ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    }
    return key;
}

void CTrustVerdictCache::ClearLocked(DWORD generation)
{
    m_entries.clear();
    m_recency.clear();
    m_generation = generation;
}

void CTrustVerdictCache::TouchLocked(Entry& entry)
{
    m_recency.splice(m_recency.begin(), m_recency, entry.recency);
}

CTrustVerdictCache::Entry* CTrustVerdictCache::FindLocked(const std::wstring& key, DWORD generation)
{
    if (generation != m_generation)
    {
        ClearLocked(generation);
        return nullptr;
    }
    const auto found = m_entries.find(key);
    return found == m_entries.end() ? nullptr : &found->second;
}

bool CTrustVerdictCache::IsTrusted(const wchar_t* path, DWORD generation, HANDLE opened)
{
    const std::wstring key = Key(path);
    Identity kept;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Entry* entry = FindLocked(key, generation);
        if (entry == nullptr)
        {
            return false;
        }
        kept = entry->identity;
    }
    // The held file cannot change, but the path may lead elsewhere now (a folder on the way renamed and
    // another put in its place): the file the path opens today must be the one that passed. Opened for its
    // attributes only, with every sharing allowed, so that it never collides with the hold; a file the
    // caller has just opened by the path answers the same question without a second open.
    Tessel::unique_hfile probe;
    if (opened == nullptr || opened == INVALID_HANDLE_VALUE)
    {
        probe.reset(::CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        opened = probe.get();
    }
    Identity now;
    if (opened != nullptr && opened != INVALID_HANDLE_VALUE && IdentityOf(opened, now) && now == kept)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_entries.find(key);
        if (found != m_entries.end() && found->second.identity == now)
        {
            TouchLocked(found->second);
            return true;
        }
        return false;
    }
    Forget(path);
    return false;
}

bool CTrustVerdictCache::ProvesImage(const wchar_t* path, DWORD generation, HMODULE module)
{
    const std::wstring key = Key(path);
    std::lock_guard<std::mutex> lock(m_lock);
    Entry* found = FindLocked(key, generation);
    if (found == nullptr)
    {
        return false;
    }
    Entry& entry = *found;
    if (!entry.view)
    {
        entry.view = ViewOf(entry.hold.get());
    }
    if (!SameMappedFile(module, entry.view.get()))
    {
        // The pass stays with its file; this image simply is not that file.
        return false;
    }
    TouchLocked(entry);
    return true;
}

CTrustVerdictCache::Candidate CTrustVerdictCache::Open(const wchar_t* path)
{
    Tessel::unique_hfile file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file)
    {
        return Finish(std::move(file), true);
    }
    if (::GetLastError() != ERROR_SHARING_VIOLATION)
    {
        return Candidate();
    }
    return Finish(Tessel::unique_hfile(::CreateFileW(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr)),
                  false);
}

CTrustVerdictCache::Candidate CTrustVerdictCache::OpenFrom(HANDLE opened)
{
    Identity original;
    if (!IdentityOf(opened, original))
    {
        return Candidate();
    }
    Tessel::unique_hfile file(::ReOpenFile(opened, GENERIC_READ, FILE_SHARE_READ, 0));
    bool held = true;
    if (!file && ::GetLastError() == ERROR_SHARING_VIOLATION)
    {
        file.reset(::ReOpenFile(opened, GENERIC_READ, kShareAll, 0));
        held = false;
    }
    Candidate candidate = Finish(std::move(file), held);
    if (candidate.file && candidate.identity == original)
    {
        return candidate;
    }
    // Some platforms reopen by the name the file was opened with, which may lead to another file by now:
    // then the caller's own file is read, and its pass is not kept.
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), opened, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
    {
        return Candidate();
    }
    return Finish(Tessel::unique_hfile(duplicate), false);
}

bool CTrustVerdictCache::PathLeadsTo(const wchar_t* path, const Identity& identity)
{
    Tessel::unique_hfile probe(::CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    Identity now;
    return probe && IdentityOf(probe.get(), now) && now == identity;
}

bool CTrustVerdictCache::IsImageOf(HMODULE module, Candidate& candidate)
{
    if (!candidate.file)
    {
        return false;
    }
    if (!candidate.view)
    {
        candidate.view = ViewOf(candidate.file.get());
    }
    return SameMappedFile(module, candidate.view.get());
}

void CTrustVerdictCache::Keep(const wchar_t* path, Candidate candidate, DWORD generation)
{
    if (!candidate.file || !candidate.held)
    {
        return;
    }
    std::wstring key = Key(path);
    Entry dropped; // its file and view are let go after the lock is given back
    Entry replaced;
    std::lock_guard<std::mutex> lock(m_lock);
    if (generation != m_generation)
    {
        return; // the policy changed during the check: the verdict may be stale already
    }
    auto found = m_entries.find(key);
    if (found == m_entries.end() && m_entries.size() >= kCapacity && !m_recency.empty())
    {
        const auto least = m_entries.find(m_recency.back());
        if (least != m_entries.end())
        {
            dropped.hold = std::move(least->second.hold);
            dropped.view = std::move(least->second.view);
            m_entries.erase(least);
        }
        m_recency.pop_back();
    }
    if (found == m_entries.end())
    {
        m_recency.push_front(key);
        found = m_entries.emplace(std::move(key), Entry()).first;
        found->second.recency = m_recency.begin();
    }
    Entry& entry = found->second;
    replaced.hold = std::move(entry.hold);
    replaced.view = std::move(entry.view);
    entry.hold = std::move(candidate.file);
    entry.view = std::move(candidate.view);
    entry.identity = candidate.identity;
    TouchLocked(entry);
}

void CTrustVerdictCache::Forget(const wchar_t* path)
{
    const std::wstring key = Key(path);
    Entry dropped;
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_entries.find(key);
    if (found != m_entries.end())
    {
        dropped.hold = std::move(found->second.hold);
        dropped.view = std::move(found->second.view);
        m_recency.erase(found->second.recency);
        m_entries.erase(found);
    }
}

void CTrustVerdictCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    m_recency.clear();
}

size_t CTrustVerdictCache::Size() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}
