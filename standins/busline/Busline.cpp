// Stand-in of the outside bus library: a module library whose function table (interface 2001000) talks
// over a named pipe to the hub process, which does the routing. Deliveries and replies run on this
// library's own worker threads, never on the caller's.
#include "busline/BusProtocol.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kUnsuccessful = 0x80000002;
constexpr uint32_t kInvalidHandle = 0x80000007;
constexpr uint32_t kInvalidParameter = 0x80000008;
constexpr uint32_t kTimeout = 0x8000000D;
// How long unsubscribe, cancelRequests and close wait for callbacks running on other threads. A callback
// that hangs, or two callbacks that close each other's connections, must not hold the caller for ever:
// what is still running then is reported (kTimeout) and its connection freed once it has returned.
constexpr DWORD kCallbackWaitMs = 5000;

extern "C"
{
    typedef uint32_t (*MessageCallback)(void* context, const void* header, const wchar_t* name,
                                        const wchar_t* alias, const wchar_t* payload);
    typedef uint32_t (*ReplyCallback)(void* context, uint64_t index, const void* header, const wchar_t* name,
                                      const wchar_t* alias, const wchar_t* payload, uint32_t status);
}

// This library runs on its callers' threads and is loaded and unloaded again and again: it locks, waits
// and starts threads with the system's own primitives, which keep nothing per thread. The C++ runtime's
// would leave a record (and two handles) behind for every outside thread that waited once, at every
// unload.
class Mutex
{
public:
    void lock() { ::AcquireSRWLockExclusive(&m_lock); }
    void unlock() { ::ReleaseSRWLockExclusive(&m_lock); }
    PSRWLOCK native() { return &m_lock; }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
};

using Lock = std::unique_lock<Mutex>;

class Condition
{
public:
    void notify_one() { ::WakeConditionVariable(&m_condition); }
    void notify_all() { ::WakeAllConditionVariable(&m_condition); }
    template <typename Ready> void wait(Lock& lock, Ready ready)
    {
        while (!ready())
        {
            ::SleepConditionVariableSRW(&m_condition, lock.mutex()->native(), INFINITE, 0);
        }
    }
    // False when `ready` still fails after `ms` milliseconds.
    template <typename Ready> bool wait_for(Lock& lock, DWORD ms, Ready ready)
    {
        const ULONGLONG until = ::GetTickCount64() + ms;
        while (!ready())
        {
            const ULONGLONG now = ::GetTickCount64();
            if (now >= until)
            {
                return false;
            }
            ::SleepConditionVariableSRW(&m_condition, lock.mutex()->native(), static_cast<DWORD>(until - now),
                                        0);
        }
        return true;
    }

private:
    CONDITION_VARIABLE m_condition = CONDITION_VARIABLE_INIT;
};

// Stacks are reserved, not committed, and sized for what the threads run: the reader parses frames; a
// worker runs the clients' handlers, which may call further into their callers.
constexpr SIZE_T kReaderStack = 128 * 1024;
constexpr SIZE_T kWorkerStack = 512 * 1024;

// Worker threads shared by every connection of this process, so a connection (one per alert shown, say)
// starts none of its own. The pool grows when there are more tasks than idle workers, so a handler that
// blocks (waiting for a reply, say) never holds up the delivery of that reply. A worker that stays idle
// for two seconds ends; until then it keeps this library mapped, and the next connection finds it ready.
class WorkerPool
{
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task` of connection `owner`.
    void post(const void* owner, std::function<void()> task)
    {
        std::lock_guard<Mutex> lock(m_mutex);
        m_tasks.push_back(Task{owner, std::move(task)});
        if (m_tasks.size() > m_idle && m_threads < kMaxThreads)
        {
            // Each worker holds the library itself until its last instruction here. When no thread can be
            // started the task waits for a worker that is busy now.
            HMODULE pin = nullptr;
            if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                     reinterpret_cast<LPCWSTR>(&WorkerPool::Run), &pin))
            {
                HANDLE thread = ::CreateThread(nullptr, kWorkerStack, &WorkerPool::Run, pin,
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
                if (thread != nullptr)
                {
                    ::CloseHandle(thread);
                    ++m_threads;
                    return;
                }
                ::FreeLibrary(pin);
            }
        }
        m_wake.notify_one();
    }

    // Drops the queued tasks of `owner` and waits until none of its tasks runs on another thread, for
    // kCallbackWaitMs at most: after this no task of `owner` starts. False when one still runs.
    bool drop(const void* owner)
    {
        const DWORD self = ::GetCurrentThreadId();
        Lock lock(m_mutex);
        m_tasks.erase(
            std::remove_if(m_tasks.begin(), m_tasks.end(), [&](const Task& t) { return t.owner == owner; }),
            m_tasks.end());
        return m_done.wait_for(lock, kCallbackWaitMs,
                               [&]
                               {
                                   return std::none_of(m_running.begin(), m_running.end(),
                                                       [&](const Running& r)
                                                       { return r.owner == owner && r.thread != self; });
                               });
    }

    // Runs `dispose` once no task of `owner` runs: now, or as soon as the last of them has returned (the
    // caller's own, when a connection is closed from its own callback, or one that outlived the wait).
    void disposeAfter(const void* owner, std::function<void()> dispose)
    {
        {
            std::lock_guard<Mutex> lock(m_mutex);
            if (std::any_of(m_running.begin(), m_running.end(),
                            [&](const Running& r) { return r.owner == owner; }))
            {
                m_disposals.push_back(Disposal{owner, std::move(dispose)});
                return;
            }
        }
        dispose();
    }

private:
    static constexpr size_t kMaxThreads = 256;
    static constexpr DWORD kIdleMs = 2000;

    struct Task
    {
        const void* owner;
        std::function<void()> work;
    };

    struct Running
    {
        const void* owner;
        DWORD thread;
    };

    struct Disposal
    {
        const void* owner;
        std::function<void()> dispose; // what a closed connection left to do after its last task
    };

    static DWORD WINAPI Run(void* pin);

    void run()
    {
        const DWORD self = ::GetCurrentThreadId();
        Lock lock(m_mutex);
        for (;;)
        {
            ++m_idle;
            const bool woken = m_wake.wait_for(lock, kIdleMs, [&] { return !m_tasks.empty(); });
            --m_idle;
            if (!woken)
            {
                // Idle workers do not stay: a client that waits (a shown alert, say) keeps only its
                // reader, and a new worker starts when work comes and none is idle.
                --m_threads;
                return; // the pool is not touched again once the lock is given back
            }
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_running.push_back(Running{task.owner, self});
            lock.unlock();
            task.work();
            task.work = nullptr;
            lock.lock();
            auto it = std::find_if(m_running.begin(), m_running.end(),
                                   [&](const Running& r) { return r.thread == self; });
            const void* owner = it->owner;
            m_running.erase(it);
            std::function<void()> then;
            if (std::none_of(m_running.begin(), m_running.end(),
                             [&](const Running& r) { return r.owner == owner; }))
            {
                auto disposal = std::find_if(m_disposals.begin(), m_disposals.end(),
                                             [&](const Disposal& d) { return d.owner == owner; });
                if (disposal != m_disposals.end())
                {
                    then = std::move(disposal->dispose);
                    m_disposals.erase(disposal);
                }
            }
            if (m_running.empty())
            {
                // Grown by a busy moment, the list gives its block back rather than keeping it for the
                // life of the process above what was freed since.
                m_running.shrink_to_fit();
            }
            // This worker counts as idle again (at the top of the loop) before a closing connection
            // learns that its task is over, so a connection opened next finds it free.
            m_done.notify_all();
            if (then)
            {
                lock.unlock();
                then();
                lock.lock();
            }
        }
    }

    Mutex m_mutex;
    Condition m_wake;
    Condition m_done;
    std::deque<Task> m_tasks;
    std::vector<Running> m_running;
    std::vector<Disposal> m_disposals;
    size_t m_threads = 0;
    size_t m_idle = 0;
};

WorkerPool g_workers;

DWORD WINAPI WorkerPool::Run(void* pin)
{
    g_workers.run();
    ::FreeLibraryAndExitThread(static_cast<HMODULE>(pin), 0);
    return 0;
}

struct Subscription
{
    void* context;
    MessageCallback callback;
    bool removed = false;
    std::vector<DWORD> running; // threads inside the callback
};

struct PendingRequest
{
    uint64_t index;
    void* context;
    ReplyCallback callback;
};

struct RunningReply
{
    DWORD thread;
    ReplyCallback callback;
};

class Connection;
// Hands the reads of `connection` to a reader thread shared with other connections of this process;
// `threadId` receives that thread's id. False when no reader can be had.
bool JoinReaderGroup(Connection* connection, DWORD& threadId);

class Connection
{
public:
    explicit Connection(HANDLE pipe)
        : m_pipe(pipe), m_channel(pipe), m_readerDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }

    ~Connection()
    {
        shutdown();
        if (m_readerDone != nullptr)
        {
            ::CloseHandle(m_readerDone);
        }
    }

    bool start()
    {
        if (m_readerDone == nullptr || !m_channel.ok() || !m_channel.useMessages())
        {
            return false;
        }
        busline::FrameWriter hello(busline::Hello);
        hello.u32(::GetCurrentProcessId());
        if (!send(hello.finish()))
        {
            return false;
        }
        // Connections share reader threads (one for up to 63 of them): a connection that waits, as a shown
        // alert's does, then costs no thread of its own.
        if (!JoinReaderGroup(this, m_readerId))
        {
            return false;
        }
        m_reading = true;
        return true;
    }

    // Ends the connection; false when the reader could not be stopped (a hung hub), in which case the
    // connection must be leaked rather than freed under the reader's feet.
    bool shutdown()
    {
        {
            std::lock_guard<Mutex> lock(m_mutex);
            m_dead = true;
            m_pending.clear();
        }
        m_changed.notify_all();
        m_closing = true;
        bool stopped = true;
        if (m_reading)
        {
            if (m_readerId == ::GetCurrentThreadId())
            {
                // Closing from inside the reader: it still runs on this object, which must then be kept.
                stopped = false;
            }
            else
            {
                // The hub answers Bye by closing its end, which ends the pending read; a cancel alone does
                // not reach a pipe read under every Windows implementation.
                busline::FrameWriter bye(busline::Bye);
                send(bye.finish());
                const ULONGLONG until = ::GetTickCount64() + 5000;
                while (::WaitForSingleObject(m_readerDone, 20) == WAIT_TIMEOUT && ::GetTickCount64() < until)
                {
                    ::CancelIoEx(m_pipe, nullptr);
                }
                // Once done is set the reader touches this object no more.
                stopped = ::WaitForSingleObject(m_readerDone, 0) == WAIT_OBJECT_0;
            }
            m_reading = false;
        }
        if (!stopped)
        {
            return false;
        }
        m_callbacksEnded = g_workers.drop(this);
        if (m_pipe != INVALID_HANDLE_VALUE)
        {
            ::CloseHandle(m_pipe);
            m_pipe = INVALID_HANDLE_VALUE;
        }
        return true;
    }

    uint32_t publish(const void* header, const wchar_t* name, const wchar_t* alias, const wchar_t* payload)
    {
        if (name == nullptr)
        {
            return kInvalidParameter;
        }
        busline::FrameWriter frame(busline::Publish);
        frame.header(header);
        frame.str(name);
        frame.str(alias);
        frame.str(payload);
        return send(frame.finish()) ? kSuccess : kUnsuccessful;
    }

    uint32_t request(uint64_t index, void* context, ReplyCallback callback, const void* header,
                     const wchar_t* name, const wchar_t* alias, const wchar_t* payload, uint64_t timeoutMs)
    {
        if (name == nullptr || callback == nullptr)
        {
            return kInvalidParameter;
        }
        uint64_t id = 0;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            if (m_dead)
            {
                return kUnsuccessful;
            }
            id = ++m_nextRequest;
            m_pending[id] = PendingRequest{index, context, callback};
        }
        busline::FrameWriter frame(busline::Request);
        frame.u64(id);
        frame.u64(timeoutMs);
        frame.header(header);
        frame.str(name);
        frame.str(alias);
        frame.str(payload);
        if (!send(frame.finish()))
        {
            std::lock_guard<Mutex> lock(m_mutex);
            m_pending.erase(id);
            return kUnsuccessful;
        }
        return kSuccess;
    }

    uint32_t subscribe(void* context, MessageCallback callback, const wchar_t* name, uint32_t kind)
    {
        if (name == nullptr || callback == nullptr)
        {
            return 0;
        }
        uint32_t id = 0;
        uint32_t seq = 0;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            if (m_dead)
            {
                return 0;
            }
            id = ++m_nextSubscription;
            seq = ++m_nextSeq;
            m_subscriptions[id] = Subscription{context, callback};
        }
        busline::FrameWriter frame(busline::Subscribe);
        frame.u32(seq);
        frame.u32(id);
        frame.u32(kind);
        frame.str(name);
        // The hub acknowledges once the subscription routes: a message published after we return reaches it.
        if (!send(frame.finish()) || waitAck(seq) != kSuccess)
        {
            std::lock_guard<Mutex> lock(m_mutex);
            m_subscriptions.erase(id);
            return 0;
        }
        return id;
    }

    uint32_t unsubscribe(uint32_t id)
    {
        const DWORD self = ::GetCurrentThreadId();
        uint32_t seq = 0;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            auto it = m_subscriptions.find(id);
            if (it == m_subscriptions.end() || it->second.removed)
            {
                return kInvalidParameter;
            }
            it->second.removed = true;
            seq = ++m_nextSeq;
        }
        busline::FrameWriter frame(busline::Unsubscribe);
        frame.u32(seq);
        frame.u32(id);
        if (send(frame.finish()))
        {
            waitAck(seq);
        }
        // No callback starts after we return; those running on other threads are waited for, within a
        // bound. One that outlives it is reported, and its entry goes when it returns.
        Lock lock(m_mutex);
        const bool ended =
            m_changed.wait_for(lock, kCallbackWaitMs,
                               [&]
                               {
                                   auto it = m_subscriptions.find(id);
                                   return it == m_subscriptions.end() ||
                                          std::all_of(it->second.running.begin(), it->second.running.end(),
                                                      [&](DWORD t) { return t == self; });
                               });
        auto it = m_subscriptions.find(id);
        if (it != m_subscriptions.end() && it->second.running.empty())
        {
            m_subscriptions.erase(it);
        }
        return ended ? kSuccess : kTimeout;
    }

    uint32_t cancelRequests(ReplyCallback callback)
    {
        const DWORD self = ::GetCurrentThreadId();
        Lock lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();)
        {
            it = it->second.callback == callback ? m_pending.erase(it) : std::next(it);
        }
        const bool ended =
            m_changed.wait_for(lock, kCallbackWaitMs,
                               [&]
                               {
                                   return std::none_of(m_runningReplies.begin(), m_runningReplies.end(),
                                                       [&](const RunningReply& r) {
                                                           return r.callback == callback && r.thread != self;
                                                       });
                               });
        return ended ? kSuccess : kTimeout;
    }

private:
    bool send(const std::vector<uint8_t>& frame)
    {
        std::lock_guard<Mutex> lock(m_writeMutex);
        return m_pipe != INVALID_HANDLE_VALUE && m_channel.write(frame.data(), frame.size());
    }

    uint32_t waitAck(uint32_t seq)
    {
        Lock lock(m_mutex);
        // A hub that stops answering must not hang the caller for ever.
        m_changed.wait_for(lock, 10000, [&] { return m_dead || m_acks.count(seq) != 0; });
        auto it = m_acks.find(seq);
        if (it == m_acks.end())
        {
            return kUnsuccessful;
        }
        const uint32_t status = it->second;
        m_acks.erase(it);
        return status;
    }

public:
    // The reader group's side: starts the next read (false when the pipe broke or the connection closes).
    bool beginRead() { return !m_closing && m_channel.beginFrame(); }
    HANDLE readEvent() const { return m_channel.readEvent(); }

    // Takes the frame whose read has come in and handles it; false when nothing more is to be read.
    bool takeFrame()
    {
        uint32_t type = 0;
        std::vector<uint8_t> body;
        if (m_closing || !m_channel.endFrame(type, body))
        {
            return false;
        }
        auto data = std::make_shared<std::vector<uint8_t>>(std::move(body));
        switch (type)
        {
        case busline::Ack:
        {
            busline::FrameReader r(data->data(), data->size());
            const uint32_t seq = r.u32();
            const uint32_t status = r.u32();
            if (r.ok())
            {
                std::lock_guard<Mutex> lock(m_mutex);
                m_acks[seq] = status;
            }
            m_changed.notify_all();
            break;
        }
        case busline::Deliver:
            g_workers.post(this, [this, data] { deliver(*data); });
            break;
        case busline::Reply:
            g_workers.post(this, [this, data] { reply(*data); });
            break;
        default:
            break; // unknown frames are skipped
        }
        return !m_closing;
    }

    // The reads are over (the hub went away, or the connection closes): the last call of the reader here.
    void readsEnded()
    {
        // Nothing more will arrive. Pending requests fail now rather than at their deadline.
        std::vector<uint64_t> orphaned;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            m_dead = true;
            for (const auto& p : m_pending)
            {
                orphaned.push_back(p.first);
            }
        }
        m_changed.notify_all();
        for (const uint64_t id : orphaned)
        {
            g_workers.post(this, [this, id] { failRequest(id); });
        }
        ::SetEvent(m_readerDone);
    }

private:
    void deliver(const std::vector<uint8_t>& data)
    {
        busline::FrameReader r(data.data(), data.size());
        const uint32_t id = r.u32();
        uint8_t header[busline::kHeaderSize];
        r.header(header);
        const std::wstring name = r.str();
        const std::wstring alias = r.str();
        const std::wstring payload = r.str();
        if (!r.ok())
        {
            return;
        }
        const DWORD self = ::GetCurrentThreadId();
        void* context = nullptr;
        MessageCallback callback = nullptr;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            auto it = m_subscriptions.find(id);
            if (it == m_subscriptions.end() || it->second.removed)
            {
                return;
            }
            it->second.running.push_back(self);
            context = it->second.context;
            callback = it->second.callback;
        }
        callback(context, header, name.c_str(), alias.c_str(), payload.c_str());
        {
            std::lock_guard<Mutex> lock(m_mutex);
            auto it = m_subscriptions.find(id);
            if (it != m_subscriptions.end())
            {
                auto& running = it->second.running;
                running.erase(std::find(running.begin(), running.end(), self));
                if (it->second.removed && running.empty())
                {
                    m_subscriptions.erase(it); // its unsubscribe stopped waiting for this callback
                }
            }
        }
        m_changed.notify_all();
    }

    void runReply(const PendingRequest& request, const uint8_t* header, const wchar_t* name,
                  const wchar_t* alias, const wchar_t* payload, uint32_t status)
    {
        const DWORD self = ::GetCurrentThreadId();
        request.callback(request.context, request.index, header, name, alias, payload, status);
        {
            std::lock_guard<Mutex> lock(m_mutex);
            auto it = std::find_if(m_runningReplies.begin(), m_runningReplies.end(),
                                   [&](const RunningReply& r) { return r.thread == self; });
            if (it != m_runningReplies.end())
            {
                m_runningReplies.erase(it);
            }
        }
        m_changed.notify_all();
    }

    // Takes the pending entry out and marks the reply running, under the lock, so cancel can wait for it.
    bool claim(uint64_t id, PendingRequest& request)
    {
        std::lock_guard<Mutex> lock(m_mutex);
        auto it = m_pending.find(id);
        if (it == m_pending.end())
        {
            return false; // cancelled, or answered already
        }
        request = it->second;
        m_pending.erase(it);
        m_runningReplies.push_back(RunningReply{::GetCurrentThreadId(), request.callback});
        return true;
    }

    void reply(const std::vector<uint8_t>& data)
    {
        busline::FrameReader r(data.data(), data.size());
        const uint64_t id = r.u64();
        const uint32_t status = r.u32();
        uint8_t header[busline::kHeaderSize];
        r.header(header);
        const std::wstring name = r.str();
        const std::wstring alias = r.str();
        const std::wstring payload = r.str();
        if (!r.ok())
        {
            return;
        }
        PendingRequest request{};
        if (claim(id, request))
        {
            runReply(request, status == kSuccess ? header : nullptr, name.c_str(), alias.c_str(),
                     payload.c_str(), status);
        }
    }

    void failRequest(uint64_t id)
    {
        PendingRequest request{};
        if (claim(id, request))
        {
            runReply(request, nullptr, nullptr, nullptr, nullptr, kUnsuccessful);
        }
    }

    HANDLE m_pipe;
    busline::FrameChannel m_channel; // writes under m_writeMutex, reads on the reader thread
    HANDLE m_readerDone;
    std::atomic<bool> m_closing{false};
    bool m_reading = false;
    DWORD m_readerId = 0;
    Mutex m_writeMutex;
    Mutex m_mutex;
    Condition m_changed;
    std::map<uint32_t, Subscription> m_subscriptions;
    std::map<uint64_t, PendingRequest> m_pending;
    std::vector<RunningReply> m_runningReplies;
    std::map<uint32_t, uint32_t> m_acks;
    uint32_t m_nextSubscription = 0;
    uint32_t m_nextSeq = 0;
    uint64_t m_nextRequest = 0;
    bool m_dead = false;
    // False when the last shutdown left a callback of this connection running on another thread.
    bool m_callbacksEnded = true;

public:
    bool callbacksEnded() const { return m_callbacksEnded; }
};

// The reader threads: each waits for the frames of up to 63 connections (one wait slot is its wake-up).
// A group's thread keeps this library mapped while it runs. When its last connection has gone it stays
// two seconds for the next one to join (a connection per alert comes and goes), then ends.
struct ReaderGroup
{
    ReaderGroup() = default;
    ReaderGroup(const ReaderGroup&) = delete;
    ReaderGroup& operator=(const ReaderGroup&) = delete;
    ~ReaderGroup()
    {
        if (wake != nullptr)
        {
            ::CloseHandle(wake);
        }
    }

    HANDLE wake = nullptr; // set when connections join; owned
    HMODULE pin = nullptr; // this library, held by the group's thread
    DWORD threadId = 0;
    std::vector<Connection*> joining; // under g_groupsLock
    size_t members = 0;               // joining and reading, under g_groupsLock
};

constexpr size_t kGroupSize = MAXIMUM_WAIT_OBJECTS - 1;
constexpr ULONGLONG kGroupIdleMs = 2000;
SRWLOCK g_groupsLock = SRWLOCK_INIT;
std::vector<ReaderGroup*> g_groups; // empty whenever the library can unload: every group pins it

void LeaveGroup(ReaderGroup* group, Connection* connection)
{
    connection->readsEnded();
    ::AcquireSRWLockExclusive(&g_groupsLock);
    --group->members;
    ::ReleaseSRWLockExclusive(&g_groupsLock);
}

// Serves the group until its last connection has gone; returns the group's pin on this library, once the
// group has left the list and been freed.
HMODULE ServeReaderGroup(ReaderGroup* group)
{
    std::vector<Connection*> reading;
    std::vector<HANDLE> events;
    ULONGLONG idleSince = 0; // when the last connection left; 0 while the group has members
    for (;;)
    {
        std::vector<Connection*> joined;
        ::AcquireSRWLockExclusive(&g_groupsLock);
        joined.swap(group->joining);
        if (joined.empty() && reading.empty() && group->members == 0)
        {
            const ULONGLONG now = ::GetTickCount64();
            idleSince = idleSince == 0 ? now : idleSince;
            if (now - idleSince >= kGroupIdleMs)
            {
                // The group leaves the list under the lock before its thread ends, so no connection
                // joins it any more; one that joined before finds it here and keeps it.
                g_groups.erase(std::find(g_groups.begin(), g_groups.end(), group));
                if (g_groups.empty())
                {
                    // The list grew with the connections of a busy moment: its block goes with the last
                    // group rather than staying for the life of the process, above what was freed since.
                    std::vector<ReaderGroup*>().swap(g_groups);
                }
                ::ReleaseSRWLockExclusive(&g_groupsLock);
                const HMODULE pin = group->pin;
                delete group;
                return pin;
            }
            ::ReleaseSRWLockExclusive(&g_groupsLock);
            // A connection that joins sets the event.
            ::WaitForSingleObject(group->wake, static_cast<DWORD>(kGroupIdleMs - (now - idleSince)));
            continue;
        }
        idleSince = 0;
        ::ReleaseSRWLockExclusive(&g_groupsLock);
        for (Connection* connection : joined)
        {
            if (connection->beginRead())
            {
                reading.push_back(connection);
            }
            else
            {
                LeaveGroup(group, connection);
            }
        }
        events.assign(1, group->wake);
        for (Connection* connection : reading)
        {
            events.push_back(connection->readEvent());
        }
        const DWORD woken =
            ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
        if (woken == WAIT_FAILED)
        {
            ::Sleep(10); // not expected: every event waited for lives until its connection has left
            continue;
        }
        if (woken == WAIT_OBJECT_0 || woken >= WAIT_OBJECT_0 + events.size())
        {
            continue; // connections joined
        }
        Connection* connection = reading[woken - WAIT_OBJECT_0 - 1];
        if (!connection->takeFrame() || !connection->beginRead())
        {
            reading.erase(reading.begin() + (woken - WAIT_OBJECT_0 - 1));
            LeaveGroup(group, connection);
        }
    }
}

DWORD WINAPI ReaderGroupThread(void* parameter)
{
    // The thread ends outside the serving function, so its vectors are freed first: ending the thread
    // from inside it would leave their blocks on the heap at every group's end.
    ::FreeLibraryAndExitThread(ServeReaderGroup(static_cast<ReaderGroup*>(parameter)), 0);
}

bool JoinReaderGroup(Connection* connection, DWORD& threadId)
{
    ::AcquireSRWLockExclusive(&g_groupsLock);
    ReaderGroup* group = nullptr;
    for (ReaderGroup* candidate : g_groups)
    {
        if (candidate->members < kGroupSize)
        {
            group = candidate;
            break;
        }
    }
    if (group == nullptr)
    {
        auto fresh = std::make_unique<ReaderGroup>();
        fresh->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (fresh->wake == nullptr ||
            !::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&ReaderGroupThread), &fresh->pin))
        {
            ::ReleaseSRWLockExclusive(&g_groupsLock);
            return false;
        }
        // The thread waits for the lock before it looks at the group, so it finds the first member.
        HANDLE thread = ::CreateThread(nullptr, kReaderStack, &ReaderGroupThread, fresh.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, &fresh->threadId);
        if (thread == nullptr)
        {
            ::FreeLibrary(fresh->pin);
            ::ReleaseSRWLockExclusive(&g_groupsLock);
            return false;
        }
        ::CloseHandle(thread);
        group = fresh.release();
        g_groups.push_back(group);
    }
    group->joining.push_back(connection);
    ++group->members;
    threadId = group->threadId;
    // Under the lock: the group's thread ends (closing its event) only under it, once it has no member.
    ::SetEvent(group->wake);
    ::ReleaseSRWLockExclusive(&g_groupsLock);
    return true;
}

HANDLE ConnectPipe()
{
    const std::wstring name = busline::PipeName();
    const ULONGLONG until = ::GetTickCount64() + 3000; // a hub that is still starting gets a moment
    for (;;)
    {
        HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
        {
            return pipe;
        }
        const DWORD error = ::GetLastError();
        if (::GetTickCount64() >= until)
        {
            return INVALID_HANDLE_VALUE;
        }
        if (error == ERROR_PIPE_BUSY)
        {
            ::WaitNamedPipeW(name.c_str(), 500);
        }
        else
        {
            ::Sleep(50);
        }
    }
}

Connection* From(void* handle)
{
    return static_cast<Connection*>(handle);
}

extern "C"
{
    uint32_t BusOpen(void** handle)
    {
        if (handle == nullptr)
        {
            return kInvalidParameter;
        }
        *handle = nullptr;
        HANDLE pipe = ConnectPipe();
        if (pipe == INVALID_HANDLE_VALUE)
        {
            return kUnsuccessful;
        }
        auto* connection = new (std::nothrow) Connection(pipe);
        if (connection == nullptr)
        {
            ::CloseHandle(pipe);
            return kUnsuccessful;
        }
        if (!connection->start())
        {
            connection->shutdown();
            delete connection;
            return kUnsuccessful;
        }
        *handle = connection;
        return kSuccess;
    }

    uint32_t BusClose(void* handle)
    {
        if (handle == nullptr)
        {
            return kInvalidHandle;
        }
        Connection* connection = From(handle);
        if (!connection->shutdown())
        {
            return kSuccess; // closed from inside its reader: kept, as the reader still runs on it
        }
        // Closed from one of its own callbacks, or while one ran past the wait on another thread: the
        // connection is freed when the last of them has returned through it.
        const bool ended = connection->callbacksEnded();
        g_workers.disposeAfter(connection, [connection] { delete connection; });
        return ended ? kSuccess : kTimeout;
    }

    uint32_t BusPublish(void* handle, const void* header, const wchar_t* name, const wchar_t* alias,
                        const wchar_t* payload)
    {
        return handle == nullptr ? kInvalidHandle : From(handle)->publish(header, name, alias, payload);
    }

    uint32_t BusRequest(void* handle, uint64_t index, void* context, ReplyCallback callback,
                        const void* header, const wchar_t* name, const wchar_t* alias, const wchar_t* payload,
                        uint64_t timeoutMs)
    {
        return handle == nullptr
                   ? kInvalidHandle
                   : From(handle)->request(index, context, callback, header, name, alias, payload, timeoutMs);
    }

    uint32_t BusSubscribe(void* handle, void* context, MessageCallback callback, const wchar_t* name)
    {
        return handle == nullptr ? 0 : From(handle)->subscribe(context, callback, name, 0);
    }

    uint32_t BusSubscribeFilter(void* handle, void* context, MessageCallback callback, const wchar_t* pattern)
    {
        return handle == nullptr ? 0 : From(handle)->subscribe(context, callback, pattern, 1);
    }

    uint32_t BusUnsubscribe(void* handle, uint32_t id)
    {
        return handle == nullptr ? kInvalidHandle : From(handle)->unsubscribe(id);
    }

    uint32_t BusCancelRequests(void* handle, ReplyCallback callback)
    {
        return handle == nullptr ? kInvalidHandle : From(handle)->cancelRequests(callback);
    }

    struct FunctionTable
    {
        void* entries[10];
    };

    const FunctionTable kTable = {{
        reinterpret_cast<void*>(&BusOpen),
        reinterpret_cast<void*>(&BusClose),
        reinterpret_cast<void*>(&BusPublish),
        reinterpret_cast<void*>(&BusRequest),
        reinterpret_cast<void*>(&BusSubscribe),
        reinterpret_cast<void*>(&BusSubscribeFilter),
        reinterpret_cast<void*>(&BusUnsubscribe),
        reinterpret_cast<void*>(&BusCancelRequests),
        reinterpret_cast<void*>(&BusPublish), // the alternate entries behave as the plain ones here
        reinterpret_cast<void*>(&BusRequest),
    }};
}

} // namespace

extern "C"
{
    __declspec(dllexport) void* CreateObject(uint32_t interfaceVersion)
    {
        return interfaceVersion == 2001000 ? const_cast<FunctionTable*>(&kTable) : nullptr;
    }

    __declspec(dllexport) void ReleaseObject(void*) {}

    __declspec(dllexport) const char* GetVersionStr()
    {
        return "2.1.0";
    }

    __declspec(dllexport) uint32_t GetVersionNum()
    {
        return 2001000;
    }
}
