// The turn that processes logging into one folder take for a whole open, roll and append: a word in a small
// named shared section, taken with one atomic exchange instead of a kernel mutex (which costs two server
// round trips per line under Wine). The word names the holding thread (process and thread id), so a
// holder that died without passing the turn on is seen as gone and the turn is taken over; so, when the
// caller asks for it, is one that keeps the turn longer than the caller waits (hung, or hostile). Beside
// the word, a generation counts every taking: a holder that was passed over while it stalled learns from
// it (with the word) that what it read under its turn may be stale by now.
#pragma once

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace ETWLogging
{

class CFolderTurn
{
public:
    enum class Taken
    {
        Free,       // the turn was free
        TakenOver,  // its holder's thread or process had ended
        PassedOver, // taken from a live holder that kept it past the wait
        Already,    // the calling thread holds it already (and gives it back at its outer turn)
        Not         // still held by a live holder when the wait ran out
    };

    CFolderTurn() = default;
    CFolderTurn(const CFolderTurn&) = delete;
    CFolderTurn& operator=(const CFolderTurn&) = delete;

    // Maps the section named after `key` (one per log folder, whatever the spelling of its path); false
    // when no section can be had, and then there is no turn to take.
    bool Open(const std::wstring& key);
    bool IsOpen() const { return static_cast<bool>(m_view); }

    // Takes the turn for the calling thread, waiting up to `timeoutMs` while a live holder has it; with
    // `passOver`, a holder still there then is passed over and the turn taken from it. `generation`, when
    // given, receives the generation of the turn held (Free, TakenOver, PassedOver, Already).
    Taken Take(DWORD timeoutMs, bool passOver = false, uint64_t* generation = nullptr);
    // The calling thread holds the turn it took as `generation`: nobody has taken it since.
    bool Holds(uint64_t generation) const;
    // The current generation.
    uint64_t Generation() const;
    // Passes the turn on when the calling thread holds it.
    void Give();

    // The value naming the calling thread in the word.
    static uint64_t Self();
    // True when `holder` (a value of the word) names a thread that no longer runs.
    static bool HolderIsGone(uint64_t holder);
    // The shared word itself, for tests that plant a holder.
    volatile LONG64* Word() const { return static_cast<volatile LONG64*>(m_view.get()); }

private:
    // The two words of the section: the holder, then the generation.
    struct Shared
    {
        LONG64 holder;
        LONG64 generation;
    };
    volatile LONG64* GenerationWord() const { return m_view ? Word() + 1 : nullptr; }
    Tessel::unique_handle m_section;
    Tessel::unique_mapped_view m_view;
};

} // namespace ETWLogging
