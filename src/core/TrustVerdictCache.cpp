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
    m_generation = generation;
}

bool CTrustVerdictCache::IsTrusted(const wchar_t* path, DWORD generation, HANDLE opened)
{
    const std::wstring key = Key(path);
    Identity kept;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (generation != m_generation)
        {
            ClearLocked(generation);
            return false;
        }
        const auto found = m_entries.find(key);
        if (found == m_entries.end())
        {
            return false;
        }
        kept = found->second.identity;
    }
    // The held file cannot change, but the path may lead elsewhere now (a folder on the way renamed and
    // another put in its place): the file the path opens today must be the one that passed. Opened for its
    // attributes only, with every sharing allowed, so that it never collides with the hold; a file the
    // caller has just opened by the path answers the same question without a second open.
    Tessel::unique_hfile probe;
    if (opened == nullptr || opened == INVALID_HANDLE_VALUE)
    {
        probe.reset(::CreateFileW(path, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        opened = probe.get();
    }
    Identity now;
    if (opened != nullptr && opened != INVALID_HANDLE_VALUE && IdentityOf(opened, now) && now == kept)
    {
        return true;
    }
    Forget(path);
    return false;
}

CTrustVerdictCache::Candidate CTrustVerdictCache::Open(const wchar_t* path)
{
    Candidate candidate;
    candidate.hold.reset(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (candidate.hold && !IdentityOf(candidate.hold.get(), candidate.identity))
    {
        candidate.hold.reset();
    }
    return candidate;
}

void CTrustVerdictCache::Keep(const wchar_t* path, Candidate candidate, DWORD generation)
{
    if (!candidate.hold)
    {
        return;
    }
    std::wstring key = Key(path);
    Tessel::unique_hfile dropped; // closed after the lock is given back
    std::lock_guard<std::mutex> lock(m_lock);
    if (generation != m_generation)
    {
        return; // the policy changed during the check: the verdict may be stale already
    }
    if (m_entries.size() >= kCapacity && m_entries.find(key) == m_entries.end())
    {
        auto oldest = m_entries.begin();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        {
            if (it->second.order < oldest->second.order)
            {
                oldest = it;
            }
        }
        dropped = std::move(oldest->second.hold);
        m_entries.erase(oldest);
    }
    Entry& entry = m_entries[std::move(key)];
    if (entry.hold)
    {
        dropped = std::move(entry.hold);
    }
    entry.hold = std::move(candidate.hold);
    entry.identity = candidate.identity;
    entry.order = ++m_order;
}

void CTrustVerdictCache::Forget(const wchar_t* path)
{
    const std::wstring key = Key(path);
    Tessel::unique_hfile dropped;
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_entries.find(key);
    if (found != m_entries.end())
    {
        dropped = std::move(found->second.hold);
        m_entries.erase(found);
    }
}

void CTrustVerdictCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

size_t CTrustVerdictCache::Size() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}
