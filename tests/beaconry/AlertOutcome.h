// What a caller's alert callback received, recorded by the callback the tests hand to the exports.
#pragma once

#include "alertclient/OvAlert.h"

#include "core/UniqueHandle.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace beaconrytest
{

// Collects what an alert callback delivers: a test passes an Outcome as the user pointer, and
// Record fills it under the lock and signals the event last, so a waiter finds the fields written.
struct Outcome
{
    std::mutex lock;
    int calls = 0;
    DWORD instance = 0;
    // 99 marks a value that no callback has reported yet.
    DWORD type = 99;
    DWORD reason = 99;
    DWORD action = 99;
    std::vector<std::pair<DWORD, LONG>> options;
    DWORD thread = 0;
    bool exportHadReturned = false;
    std::atomic<bool> returned{false};
    // Manual reset, so a wait that starts after the callback still succeeds.
    Tessel::unique_handle arrived{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

inline void CALLBACK Record(DWORD instance, DWORD type, ULONG_PTR info, void* user)
{
    auto* o = static_cast<Outcome*>(user);
    std::lock_guard<std::mutex> lock(o->lock);
    ++o->calls;
    o->instance = instance;
    o->type = type;
    o->thread = ::GetCurrentThreadId();
    o->exportHadReturned = o->returned.load();
    if (type == VIREL_ALERT_CLOSED)
    {
        // For other types the info value is not read as a result.
        const auto* result = reinterpret_cast<const OVVIREL_ALERT_RESULT*>(info);
        o->reason = result->dwReason;
        o->action = result->dwSelectedActionID;
        for (DWORD i = 0; i < result->dwOptionCount; ++i)
        {
            o->options.emplace_back(result->pOptions[i].dwID, result->pOptions[i].bSelected);
        }
    }
    ::SetEvent(o->arrived.get());
}

} // namespace beaconrytest
