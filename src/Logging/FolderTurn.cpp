// The log folder's turn between processes: see FolderTurn.h.
#include "Logging/FolderTurn.h"

#include "core/FormatString.h"

#include <cwctype>

namespace ETWLogging
{
namespace
{
// How often a waiter looks again whether the holder still runs.
constexpr ULONGLONG kHolderCheckMs = 50;
// Turns are short (one open, append and close): a waiter yields this many times before it sleeps.
constexpr int kYields = 200;
} // namespace

bool CFolderTurn::Open(const std::wstring& key)
{
    m_view.reset();
    m_section.reset();
    uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : key)
    {
        hash = (hash ^ static_cast<uint64_t>(towupper(c))) * 1099511628211ull;
    }
    const std::wstring suffix =
        Tessel::FormatWide(L"OvTextLogTurn.%08lx%08lx", static_cast<unsigned long>(hash >> 32),
                           static_cast<unsigned long>(hash & 0xFFFFFFFFu));
    // The global name is shared with services; a process that may not make a global section and finds
    // none uses its session's.
    for (const wchar_t* scope : {L"Global\\", L"Local\\"})
    {
        const std::wstring name = scope + suffix;
        // A new section is zero-filled: the turn starts free.
        m_section.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared),
                                           name.c_str()));
        if (!m_section)
        {
            m_section.reset(OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str()));
        }
        if (m_section)
        {
            break;
        }
    }
    if (!m_section)
    {
        return false;
    }
    m_view.reset(MapViewOfFile(m_section.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(Shared)));
    if (!m_view)
    {
        m_section.reset();
        return false;
    }
    return true;
}

uint64_t CFolderTurn::Self()
{
    return (static_cast<uint64_t>(GetCurrentProcessId()) << 32) | GetCurrentThreadId();
}

bool CFolderTurn::HolderIsGone(uint64_t holder)
{
    const DWORD process = static_cast<DWORD>(holder >> 32);
    const DWORD thread = static_cast<DWORD>(holder & 0xFFFFFFFFu);
    Tessel::unique_handle handle(OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread));
    if (!handle)
    {
        // No such thread; a thread that exists but may not be looked at is taken to be alive.
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    if (WaitForSingleObject(handle.get(), 0) == WAIT_OBJECT_0)
    {
        return true;
    }
    // The thread id was given again to a thread of another process.
    const DWORD owner = GetProcessIdOfThread(handle.get());
    return owner != 0 && owner != process;
}

CFolderTurn::Taken CFolderTurn::Take(DWORD timeoutMs, bool passOver, uint64_t* generation)
{
    volatile LONG64* word = Word();
    if (word == nullptr)
    {
        return Taken::Not;
    }
    // Every taking counts a new generation; taking it again on the same thread keeps the one held.
    const auto taken = [&](Taken how)
    {
        const LONG64 now =
            how == Taken::Already ? *GenerationWord() : InterlockedIncrement64(GenerationWord());
        if (generation != nullptr)
        {
            *generation = static_cast<uint64_t>(now);
        }
        return how;
    };
    const LONG64 self = static_cast<LONG64>(Self());
    ULONGLONG start = GetTickCount64();
    int passes = 0;
    LONG64 watched = 0;
    ULONGLONG watchedAt = 0;
    for (int round = 0;; ++round)
    {
        const LONG64 holder = InterlockedCompareExchange64(word, self, 0);
        if (holder == 0)
        {
            return taken(Taken::Free);
        }
        if (holder == self)
        {
            return taken(Taken::Already);
        }
        const ULONGLONG now = GetTickCount64();
        if ((holder != watched || now - watchedAt >= kHolderCheckMs))
        {
            watched = holder;
            watchedAt = now;
            if (HolderIsGone(static_cast<uint64_t>(holder)) &&
                InterlockedCompareExchange64(word, self, holder) == holder)
            {
                return taken(Taken::TakenOver);
            }
        }
        if (timeoutMs != INFINITE && now - start >= timeoutMs)
        {
            // A turn lasts one open, append and close: a holder that keeps it this long does not give it
            // back in time, and waiting on would let it stall every other writer. (Should it come back,
            // its own give finds the word no longer naming it and changes nothing.)
            if (passOver && InterlockedCompareExchange64(word, self, holder) == holder)
            {
                return taken(Taken::PassedOver);
            }
            // The word changed under the exchange: given back, or taken by another writer, which gets a
            // short wait of its own (twice at most).
            if (passOver && ++passes < 3)
            {
                start = now;
                continue;
            }
            return Taken::Not;
        }
        if (round < kYields)
        {
            SwitchToThread();
        }
        else
        {
            Sleep(1);
        }
    }
}

bool CFolderTurn::Holds(uint64_t generation) const
{
    volatile LONG64* word = Word();
    // The generation is read last: a writer passing this one over changes the word before it counts.
    return word != nullptr && static_cast<uint64_t>(*word) == Self() &&
           static_cast<uint64_t>(InterlockedCompareExchange64(GenerationWord(), 0, 0)) == generation;
}

uint64_t CFolderTurn::Generation() const
{
    volatile LONG64* word = GenerationWord();
    return word != nullptr ? static_cast<uint64_t>(InterlockedCompareExchange64(word, 0, 0)) : 0;
}

void CFolderTurn::Give()
{
    if (volatile LONG64* word = Word())
    {
        InterlockedCompareExchange64(word, 0, static_cast<LONG64>(Self()));
    }
}

} // namespace ETWLogging
