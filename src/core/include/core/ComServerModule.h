// The server side of out-of-process COM: the class objects a server registers and revokes, the lock count
// that its objects, outside connections and LockServer hold, and the action run when the last lock goes.
// Serves a local server program and a library whose host's module thread registers the class objects.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace Tessel
{

class ComServerModule
{
public:
    struct ClassEntry
    {
        CLSID clsid;
        IUnknown* classObject; // COM takes its own reference while registered
    };

    // `onLastLock` runs each time the count falls to zero, exactly once per fall, on the thread whose
    // Unlock took it there (for a server: end it, e.g. QuitThread of the registering thread). It may run
    // inside a Release, so it must not throw.
    explicit ComServerModule(std::function<void()> onLastLock = {});
    // Revokes what is still registered: destroy the module on the thread that registered.
    ~ComServerModule();
    ComServerModule(const ComServerModule&) = delete;
    ComServerModule& operator=(const ComServerModule&) = delete;

    // Registers every class object for local-server activation, many clients to one object. With
    // `suspended` no activation reaches them until ResumeClassObjects (register a set, then open it at
    // once). All or nothing: on a failure the ones already registered are revoked again. Call from the
    // thread (apartment) that will also revoke.
    HRESULT RegisterClassObjects(const ClassEntry* entries, size_t count, bool suspended = false);
    template <size_t N> HRESULT RegisterClassObjects(const ClassEntry (&entries)[N], bool suspended = false)
    {
        return RegisterClassObjects(entries, N, suspended);
    }
    HRESULT ResumeClassObjects();
    // Revokes everything this module registered; the first failure is returned, the rest still revoked.
    HRESULT RevokeClassObjects();
    size_t RegisteredCount() const { return m_cookies.size(); }

    // Every served object holds a lock (see ComServerLock), as does each strong outside connection of a
    // class object and each LockServer(TRUE). Both return the new count; an Unlock without a Lock is
    // refused (count unchanged, -1 returned) instead of running the action early.
    LONG Lock();
    LONG Unlock();
    LONG LockCount() const { return m_locks; }
    // IClassFactory::LockServer of the module's class objects.
    HRESULT LockServer(BOOL lock);

    // The usual last-lock action: posts WM_QUIT to the thread that registered and pumps messages.
    static std::function<void()> QuitThread(DWORD threadId);

private:
    std::function<void()> m_onLastLock;
    volatile LONG m_locks = 0;
    std::vector<DWORD> m_cookies;
};

// One lock on a module for as long as it lives: a member of every object the server hands out.
class ComServerLock
{
public:
    explicit ComServerLock(ComServerModule& module) : m_module(module) { m_module.Lock(); }
    ~ComServerLock() { m_module.Unlock(); }
    ComServerLock(const ComServerLock&) = delete;
    ComServerLock& operator=(const ComServerLock&) = delete;

private:
    ComServerModule& m_module;
};

} // namespace Tessel
