// Stand-in bus hub: the process that Busline.dll connections meet in. Routes published messages by exact name
// and by pattern (whole-name ECMAScript match) to every subscriber of every connected process, matches
// replies to requests by message id, answers requests whose time-out passed, fills message and session ids,
// drops dead connections, and plays the alert service of the suite. Connections share a few threads that wait
// for their reads and writes, so a connection that only waits costs no thread.
#include "TopicPattern.h"
#include "alertcontract/AlertTopics.h"
#include "busline/BusProtocol.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidParameter = 0x80000008;
constexpr uint32_t kTimeout = 0x8000000D;
constexpr uint32_t kNoSubscribers = 0x8000000E;

// Header fields the hub writes (offsets of the 108-byte version-2 header).
constexpr size_t kFlags = 6, kVersion = 10, kSize = 2, kRouteSource = 12, kRouteDestination = 36,
                 kSource = 60, kDestination = 72, kMessageId = 84, kReplyToken = 92, kExtension = 100,
                 kSession = 104;
constexpr uint32_t kFlagReply = 1u << 0, kFlagRequest = 1u << 1;

// Patterns are matched in time linear in the topic (TopicPattern), and topics past a length are matched by
// exact name only. A connection holds a bounded number of subscriptions, and of patterns fewer still: every
// topic of every client is matched against every pattern. The patterns of all the connections of one process
// share one budget of pattern characters (the size of their automata, which is what matching costs), so a
// process cannot multiply its share by opening more connections.
constexpr size_t kMaxPatternMatchedName = 512;
constexpr size_t kMaxPatternsPerConnection = 64;
constexpr size_t kMaxPatternCharactersPerProcess = kMaxPatternsPerConnection * bushub::kMaxPatternLength;
constexpr size_t kMaxSubscriptionsPerConnection = 4096;
constexpr uint32_t kNoMemory = 0x80000009;
// What may wait to be written to one client: one that does not read its pipe is dropped past it, so it can
// neither swell the hub nor keep what it made the hub hold.
constexpr size_t kMaxQueuedBytesPerConnection = 2 * size_t{busline::kMaxFrame};

struct Header
{
    uint8_t bytes[busline::kHeaderSize];

    template <typename T> T get(size_t offset) const
    {
        T v;
        memcpy(&v, bytes + offset, sizeof(T));
        return v;
    }
    template <typename T> void set(size_t offset, T v) { memcpy(bytes + offset, &v, sizeof(T)); }

    static Header Fresh()
    {
        Header h = {};
        h.set<uint16_t>(0, 1);
        h.set<uint16_t>(kVersion, 2);
        h.set<uint16_t>(kExtension, 11);
        h.set<uint16_t>(kExtension + 2, 8);
        return h;
    }
    // Older headers are upgraded the way the SDK does it: first 100 bytes kept, session extension added.
    void normalise()
    {
        if (get<uint16_t>(kVersion) != 2)
        {
            Header fresh = Fresh();
            memcpy(fresh.bytes, bytes, 100);
            fresh.set<uint32_t>(kSize, get<uint32_t>(kSize) + 8);
            fresh.set<uint16_t>(kVersion, 2);
            *this = fresh;
        }
    }
};

struct Connection
{
    explicit Connection(HANDLE p) : pipe(p), channel(p) {}

    uint32_t id = 0;
    HANDLE pipe;
    busline::FrameChannel channel; // its reads; writes go through `writing` below
    DWORD processId = 0;
    DWORD session = 0;
    // Under the hub's lock.
    size_t patterns = 0;
    size_t subscriptions = 0;

    bool ok() const { return channel.ok() && writeEvent.get() != nullptr; }
    HANDLE writeDoneEvent() const { return writeEvent.get(); }

    // Never blocks: the frame is written now when nothing is on its way, else queued behind what is; a slow
    // or hung client only grows its own queue.
    void post(std::vector<uint8_t> frame)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
        {
            return;
        }
        if (queuedBytes + frame.size() > kMaxQueuedBytesPerConnection)
        {
            fwprintf(stdout, L"bushub: connection %u (process %lu) dropped: %zu bytes wait to be read by it\n",
                     id, processId, queuedBytes + frame.size());
            fflush(stdout);
            failLocked();
            return;
        }
        queuedBytes += frame.size();
        queue.push_back(std::move(frame));
        pumpLocked();
    }

    // True once the client cannot be written to (or has been closed): its group drops it.
    bool failed()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    // The connection's group thread, once the write event is set: the write on its way is done.
    void writeDone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (inFlight)
        {
            DWORD done = 0;
            if (!::GetOverlappedResult(pipe, &writeOv, &done, FALSE))
            {
                if (::GetLastError() == ERROR_IO_INCOMPLETE)
                {
                    return;
                }
                inFlight = false;
                failLocked();
                return;
            }
            inFlight = false;
            if (done != writing.size())
            {
                failLocked();
                return;
            }
        }
        pumpLocked();
    }

    // Once the connection has left the hub: no more writes, and the one on its way has ended, so its buffer
    // and the pipe can go.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        dropQueueLocked();
        if (inFlight)
        {
            ::CancelIoEx(pipe, &writeOv);
            DWORD done = 0;
            ::GetOverlappedResult(pipe, &writeOv, &done, TRUE);
            inFlight = false;
        }
        std::vector<uint8_t>().swap(writing);
    }

private:
    // Under mutex: starts writes until one is left pending or nothing is queued.
    void pumpLocked()
    {
        while (!closed && !inFlight && !queue.empty())
        {
            writing = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= writing.size();
            writeOv = OVERLAPPED{};
            writeOv.hEvent = writeEvent.get();
            DWORD done = 0;
            if (::WriteFile(pipe, writing.data(), static_cast<DWORD>(writing.size()), &done, &writeOv))
            {
                if (done != writing.size())
                {
                    failLocked();
                }
                continue;
            }
            if (::GetLastError() != ERROR_IO_PENDING)
            {
                failLocked();
                break;
            }
            inFlight = true;
        }
        if (!inFlight)
        {
            // A write done at once set the event too: the group thread is not to be woken for it.
            ::ResetEvent(writeEvent.get());
        }
    }

    // Under mutex: the client cannot be written to. Its read is cancelled, so its group thread drops it.
    void failLocked()
    {
        if (!closed)
        {
            closed = true;
            dropQueueLocked();
            ::CancelIoEx(pipe, nullptr);
        }
    }

    // Under mutex: the frames nobody will read, memory and all (a cleared deque keeps its blocks).
    void dropQueueLocked()
    {
        std::deque<std::vector<uint8_t>>().swap(queue);
        queuedBytes = 0;
    }

    std::mutex mutex;
    std::deque<std::vector<uint8_t>> queue;
    size_t queuedBytes = 0; // in `queue`, not counting the write on its way
    std::vector<uint8_t> writing; // the frame of the write on its way
    OVERLAPPED writeOv = {};
    busline::IoEvent writeEvent;
    bool inFlight = false;
    bool closed = false;
};

// The threads that serve the connections: each waits for the reads and the writes of up to 31 of them (one
// wait slot is its wake-up). A group whose last connection has gone waits two seconds for the next one, then
// ends.
class ConnectionGroups
{
public:
    // Called on a group's thread with a connection whose frame has come in; false drops the connection.
    using FrameHandler = std::function<bool(const std::shared_ptr<Connection>&)>;
    // Called on a group's thread once a connection's reads are over.
    using DropHandler = std::function<void(const std::shared_ptr<Connection>&)>;

    ConnectionGroups(FrameHandler onFrame, DropHandler onDrop)
        : m_onFrame(std::move(onFrame)), m_onDrop(std::move(onDrop))
    {
    }

    bool join(const std::shared_ptr<Connection>& connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Group* group = nullptr;
        for (Group* candidate : m_groups)
        {
            if (candidate->members < kGroupSize)
            {
                group = candidate;
                break;
            }
        }
        if (group == nullptr)
        {
            auto fresh = std::make_unique<Group>();
            fresh->owner = this;
            fresh->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (fresh->wake == nullptr)
            {
                return false;
            }
            // A small stack: the thread only waits and hands frames on.
            HANDLE thread = ::CreateThread(nullptr, 256 * 1024, &Group::Thread, fresh.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
            if (thread == nullptr)
            {
                ::CloseHandle(fresh->wake);
                return false;
            }
            ::CloseHandle(thread);
            group = fresh.release();
            m_groups.push_back(group);
        }
        group->joining.push_back(connection);
        ++group->members;
        ::SetEvent(group->wake);
        return true;
    }

private:
    static constexpr size_t kGroupSize = (MAXIMUM_WAIT_OBJECTS - 1) / 2;
    static constexpr ULONGLONG kIdleMs = 2000;

    struct Group
    {
        ConnectionGroups* owner = nullptr;
        HANDLE wake = nullptr;
        std::vector<std::shared_ptr<Connection>> joining; // under the owner's mutex
        size_t members = 0;                               // joining and served, under the owner's mutex

        static DWORD WINAPI Thread(void* parameter)
        {
            auto* group = static_cast<Group*>(parameter);
            group->owner->serve(group);
            return 0;
        }
    };

    void leave(Group* group, const std::shared_ptr<Connection>& connection)
    {
        m_onDrop(connection);
        std::lock_guard<std::mutex> lock(m_mutex);
        --group->members;
    }

    void serve(Group* group)
    {
        std::vector<std::shared_ptr<Connection>> served;
        std::vector<HANDLE> events;
        ULONGLONG idleSince = 0;
        for (;;)
        {
            std::vector<std::shared_ptr<Connection>> joined;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                joined.swap(group->joining);
                if (joined.empty() && served.empty() && group->members == 0)
                {
                    const ULONGLONG now = ::GetTickCount64();
                    idleSince = idleSince == 0 ? now : idleSince;
                    if (now - idleSince >= kIdleMs)
                    {
                        m_groups.erase(std::find(m_groups.begin(), m_groups.end(), group));
                        lock.unlock();
                        ::CloseHandle(group->wake);
                        delete group;
                        return;
                    }
                    lock.unlock();
                    ::WaitForSingleObject(group->wake, static_cast<DWORD>(kIdleMs - (now - idleSince)));
                    continue;
                }
                idleSince = 0;
            }
            for (const auto& connection : joined)
            {
                if (connection->channel.beginFrame())
                {
                    served.push_back(connection);
                }
                else
                {
                    leave(group, connection);
                }
            }
            events.assign(1, group->wake);
            for (const auto& connection : served)
            {
                events.push_back(connection->channel.readEvent());
                events.push_back(connection->writeDoneEvent());
            }
            const DWORD woken =
                ::WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
            if (woken == WAIT_FAILED)
            {
                ::Sleep(10); // not expected: every event waited for lives while its
                             // connection is served
                continue;
            }
            if (woken == WAIT_OBJECT_0 || woken >= WAIT_OBJECT_0 + events.size())
            {
                continue; // connections joined
            }
            const size_t slot = woken - WAIT_OBJECT_0 - 1;
            const size_t index = slot / 2;
            const std::shared_ptr<Connection> connection = served[index];
            if (slot % 2 == 1)
            {
                connection->writeDone();
                continue;
            }
            if (!m_onFrame(connection) || !connection->channel.beginFrame())
            {
                served.erase(served.begin() + static_cast<std::ptrdiff_t>(index));
                leave(group, connection);
            }
        }
    }

    FrameHandler m_onFrame;
    DropHandler m_onDrop;
    std::mutex m_mutex;
    std::vector<Group*> m_groups;
};

struct Subscription
{
    uint32_t connection;
    uint32_t id;
    bool pattern;
    std::wstring text;
    std::shared_ptr<const bushub::TopicPattern> matcher; // patterns only
    DWORD process = 0;                                   // patterns only: whose budget it takes
};

struct Pending
{
    uint32_t connection; // 0: a request the hub itself sent (its forwards to the
                         // viewer)
    uint64_t requestId;
    ULONGLONG deadline;
    Header header; // the request's header, for routing the hub's own replies
    // The hub's forward of a show to the viewers: the alert's type and instance.
    std::wstring showType;
    std::wstring showInstance;
};

// An alert the service forwarded to its viewers and that has not ended yet.
struct ShownAlert
{
    std::wstring typeId;
    uint32_t session = 0;
    uint32_t viewer = 0; // the connection that answered the show with ".Shown."
    // Replies of forwarded deletes still to come: they carry the same names as the alert's own end.
    uint32_t deleteReplies = 0;
};

enum class ShowReply
{
    Queued,
    Suppressed,
    None,
};

class Hub
{
public:
    explicit Hub(std::wstring pipeName)
        : m_pipeName(std::move(pipeName)),
          m_groups([this](const std::shared_ptr<Connection>& c) { return takeFrame(c); },
                   [this](const std::shared_ptr<Connection>& c) { drop(c); })
    {
    }

    int run()
    {
        m_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread timer([this] { timerLoop(); });
        timer.detach();
        bool first = true;
        for (;;)
        {
            HANDLE pipe = ::CreateNamedPipeW(m_pipeName.c_str(),
                                             PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                                 (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                             busline::kPipeType | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                             PIPE_UNLIMITED_INSTANCES, 1 << 16, 1 << 16, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE)
            {
                fwprintf(stderr, L"bushub: cannot create pipe %ls (error %lu)\n", m_pipeName.c_str(),
                         ::GetLastError());
                return first ? 2 : 3;
            }
            if (first)
            {
                fwprintf(stdout, L"bushub: listening on %ls\n", m_pipeName.c_str());
                fflush(stdout);
                first = false;
            }
            OVERLAPPED ov = {};
            ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            bool connected = ::ConnectNamedPipe(pipe, &ov) != FALSE;
            if (!connected)
            {
                const DWORD error = ::GetLastError();
                if (error == ERROR_PIPE_CONNECTED)
                {
                    connected = true;
                }
                else if (error == ERROR_IO_PENDING)
                {
                    HANDLE waits[2] = {ov.hEvent, m_stop};
                    const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
                    DWORD ignored = 0;
                    if (which == WAIT_OBJECT_0)
                    {
                        connected = ::GetOverlappedResult(pipe, &ov, &ignored, FALSE) != FALSE;
                    }
                    else
                    {
                        ::CancelIoEx(pipe, &ov);
                        ::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
                    }
                }
            }
            ::CloseHandle(ov.hEvent);
            if (::WaitForSingleObject(m_stop, 0) == WAIT_OBJECT_0)
            {
                ::CloseHandle(pipe);
                return 0;
            }
            if (!connected)
            {
                ::CloseHandle(pipe);
                continue;
            }
            accept(pipe);
        }
    }

private:
    void accept(HANDLE pipe)
    {
        std::shared_ptr<Connection> connection;
        try
        {
            connection = std::make_shared<Connection>(pipe);
        }
        catch (const std::bad_alloc&)
        {
        }
        if (!connection || !connection->ok())
        {
            ::DisconnectNamedPipe(pipe);
            ::CloseHandle(pipe);
            return;
        }
        ULONG processId = 0;
        if (::GetNamedPipeClientProcessId(pipe, &processId))
        {
            connection->processId = processId;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            connection->id = ++m_nextConnection;
            m_connections[connection->id] = connection;
        }
        if (!m_groups.join(connection))
        {
            drop(connection);
        }
    }

    // A group's thread: the connection's frame has come in.
    bool takeFrame(const std::shared_ptr<Connection>& connection)
    {
        uint32_t type = 0;
        const uint8_t* body = nullptr;
        size_t size = 0;
        if (!connection->channel.endFrame(type, body, size))
        {
            return false;
        }
        busline::FrameReader r(body, size);
        // False for a malformed frame, and for a client that can no longer be written to (one dropped while
        // this frame was handled): the peer is dropped.
        return handle(connection, type, r) && !connection->failed();
    }

    bool handle(const std::shared_ptr<Connection>& c, uint32_t type, busline::FrameReader& r)
    {
        switch (type)
        {
        case busline::Hello:
        {
            const DWORD pid = r.u32();
            if (!r.ok())
            {
                return false;
            }
            if (c->processId == 0)
            {
                c->processId = pid;
            }
            DWORD session = 0;
            if (::ProcessIdToSessionId(c->processId, &session))
            {
                c->session = session;
            }
            return true;
        }
        case busline::Subscribe:
        {
            const uint32_t seq = r.u32();
            const uint32_t id = r.u32();
            const uint32_t kind = r.u32();
            const std::wstring text = r.str();
            if (!r.ok())
            {
                return false;
            }
            uint32_t status = kSuccess;
            Subscription s{c->id, id, kind == 1, text, nullptr, c->processId};
            if (s.pattern)
            {
                s.matcher = bushub::TopicPattern::Compile(text);
                if (!s.matcher)
                {
                    status = kInvalidParameter; // outside the shapes the hub matches
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (status == kSuccess &&
                    (c->subscriptions >= kMaxSubscriptionsPerConnection ||
                     (s.pattern && (c->patterns >= kMaxPatternsPerConnection ||
                                    patternCharactersLocked(s.process) + s.text.size() >
                                        kMaxPatternCharactersPerProcess))))
                {
                    status = kNoMemory; // one client's share of the routing is used up
                }
                if (status == kSuccess)
                {
                    addLocked(*c, std::move(s));
                }
            }
            ack(c, seq, status);
            return true;
        }
        case busline::Unsubscribe:
        {
            const uint32_t seq = r.u32();
            const uint32_t id = r.u32();
            if (!r.ok())
            {
                return false;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();)
                {
                    it = it->connection == c->id && it->id == id ? removeLocked(*c, it) : std::next(it);
                }
            }
            ack(c, seq, kSuccess);
            return true;
        }
        case busline::Publish:
        {
            Header h;
            r.header(h.bytes);
            const std::wstring name = r.str(), alias = r.str(), payload = r.str();
            if (!r.ok())
            {
                return false;
            }
            publish(c.get(), h, name, alias, payload);
            return true;
        }
        case busline::Request:
        {
            const uint64_t requestId = r.u64();
            const uint64_t timeout = r.u64();
            Header h;
            r.header(h.bytes);
            const std::wstring name = r.str(), alias = r.str(), payload = r.str();
            if (!r.ok())
            {
                return false;
            }
            request(c.get(), requestId, timeout, h, name, alias, payload);
            return true;
        }
        case busline::Echo:
        {
            busline::FrameWriter w(busline::EchoReply);
            auto rest = r.rest();
            w.raw(rest.data(), rest.size());
            c->post(std::move(w.finish()));
            return true;
        }
        case busline::Bye:
        default:
            return false;
        }
    }

    void ack(const std::shared_ptr<Connection>& c, uint32_t seq, uint32_t status)
    {
        busline::FrameWriter w(busline::Ack);
        w.u32(seq);
        w.u32(status);
        c->post(std::move(w.finish()));
    }

    size_t patternCharactersLocked(DWORD process) const
    {
        const auto share = m_patternCharacters.find(process);
        return share == m_patternCharacters.end() ? 0 : share->second;
    }

    // Under m_mutex: a subscription and what it takes of its connection's and its process's shares.
    void addLocked(Connection& c, Subscription s)
    {
        ++c.subscriptions;
        if (s.pattern)
        {
            ++c.patterns;
            m_patternCharacters[s.process] += s.text.size();
        }
        m_subscriptions.push_back(std::move(s));
    }

    std::vector<Subscription>::iterator removeLocked(Connection& c, std::vector<Subscription>::iterator it)
    {
        --c.subscriptions;
        if (it->pattern)
        {
            --c.patterns;
            auto share = m_patternCharacters.find(it->process);
            if (share != m_patternCharacters.end() && (share->second -= it->text.size()) == 0)
            {
                m_patternCharacters.erase(share);
            }
        }
        return m_subscriptions.erase(it);
    }

    // Stamps a header for the bus: a fresh message id, the sender's session and its connection as source.
    void stamp(Header& h, const Connection* sender)
    {
        h.normalise();
        h.set<uint64_t>(kMessageId, ++m_nextMessage);
        h.set<uint32_t>(kSession, sender != nullptr ? sender->session : 0);
        h.set<uint32_t>(kSource, sender != nullptr ? sender->id : 0);
        h.set<uint32_t>(kSource + 4, sender != nullptr ? sender->processId : ::GetCurrentProcessId());
    }

    // Under m_mutex: every subscription whose name equals (or pattern fully matches) the topic.
    size_t routeLocked(const Header& h, const std::wstring& name, const std::wstring& alias,
                       const std::wstring& payload, std::vector<uint32_t>* receivers = nullptr)
    {
        size_t count = 0;
        for (const auto& s : m_subscriptions)
        {
            const bool match = s.pattern ? name.size() <= kMaxPatternMatchedName && s.matcher->matches(name)
                                         : s.text == name;
            if (!match)
            {
                continue;
            }
            auto it = m_connections.find(s.connection);
            if (it == m_connections.end())
            {
                continue;
            }
            busline::FrameWriter w(busline::Deliver);
            w.u32(s.id);
            w.header(h.bytes);
            w.str(name);
            w.str(alias);
            w.str(payload);
            it->second->post(std::move(w.finish()));
            if (receivers != nullptr)
            {
                receivers->push_back(s.connection);
            }
            ++count;
        }
        return count;
    }

    void publish(const Connection* sender, Header h, const std::wstring& name, const std::wstring& alias,
                 const std::wstring& payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stamp(h, sender);
        if (h.get<uint32_t>(kFlags) & kFlagReply)
        {
            showAnsweredLocked(sender, h.get<uint64_t>(kReplyToken), name);
            // A reply goes to its requester only; the plain copy the responder publishes reaches subscribers.
            resolveLocked(h.get<uint64_t>(kReplyToken), kSuccess, &h, name, alias, payload);
            return;
        }
        alertEndedLocked(name);
        routeLocked(h, name, alias, payload);
    }

    void request(const Connection* sender, uint64_t requestId, uint64_t timeoutMs, Header h,
                 const std::wstring& name, const std::wstring& alias, const std::wstring& payload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stamp(h, sender);
        h.set<uint32_t>(kFlags, h.get<uint32_t>(kFlags) | kFlagRequest);
        const uint64_t messageId = h.get<uint64_t>(kMessageId);
        const ULONGLONG timeout = timeoutMs > 0x7fffffffull ? 0x7fffffffull : timeoutMs;
        m_pending[messageId] = Pending{sender->id, requestId, ::GetTickCount64() + timeout, h};
        const bool served = serviceLocked(h, name, payload);
        const size_t routed = routeLocked(h, name, alias, payload);
        if (!served && routed == 0)
        {
            resolveLocked(messageId, kNoSubscribers, nullptr, L"", L"", L"");
        }
    }

    // Answers a pending request once: to its requester's connection, or dropped for the hub's own requests.
    void resolveLocked(uint64_t messageId, uint32_t status, const Header* h, const std::wstring& name,
                       const std::wstring& alias, const std::wstring& payload)
    {
        auto it = m_pending.find(messageId);
        if (it == m_pending.end())
        {
            return; // late, duplicate or unknown: nobody waits for it
        }
        const Pending pending = it->second;
        m_pending.erase(it);
        if (pending.connection == 0)
        {
            return;
        }
        auto c = m_connections.find(pending.connection);
        if (c == m_connections.end())
        {
            return;
        }
        busline::FrameWriter w(busline::Reply);
        w.u64(pending.requestId);
        w.u32(status);
        if (h != nullptr)
        {
            w.header(h->bytes);
        }
        else
        {
            Header fresh = Header::Fresh();
            w.header(fresh.bytes);
        }
        w.str(name);
        w.str(alias);
        w.str(payload);
        c->second->post(std::move(w.finish()));
    }

    // The hub's own reply to a request it serves, then the plain copy to subscribers of that name.
    void serviceReplyLocked(const Header& requestHeader, const std::wstring& name,
                            const std::wstring& payload)
    {
        Header h = Header::Fresh();
        stamp(h, nullptr);
        h.set<uint32_t>(kSession, requestHeader.get<uint32_t>(kSession));
        memcpy(h.bytes + kRouteDestination, requestHeader.bytes + kRouteSource, 24);
        memcpy(h.bytes + kDestination, requestHeader.bytes + kSource, 12);
        h.set<uint64_t>(kReplyToken, requestHeader.get<uint64_t>(kMessageId));
        h.set<uint32_t>(kFlags, kFlagReply | (1u << 4));
        resolveLocked(requestHeader.get<uint64_t>(kMessageId), kSuccess, &h, name, L"AlertService", payload);
        h.set<uint32_t>(kFlags, 1u << 4);
        h.set<uint64_t>(kReplyToken, 0);
        routeLocked(h, name, L"AlertService", payload);
    }

    // A request from the hub itself (its forwards to the viewer), in the session of the original sender. The
    // forward's message id while it waits for an answer, else 0.
    uint64_t hubRequestLocked(const Header& origin, const std::wstring& name, const std::wstring& payload,
                              std::vector<uint32_t>* receivers = nullptr)
    {
        Header h = Header::Fresh();
        stamp(h, nullptr);
        h.set<uint32_t>(kSession, origin.get<uint32_t>(kSession));
        h.set<uint32_t>(kFlags, kFlagRequest);
        const uint64_t messageId = h.get<uint64_t>(kMessageId);
        m_pending[messageId] = Pending{0, 0, ::GetTickCount64() + 30000, h};
        if (routeLocked(h, name, L"AlertService", payload, receivers) == 0)
        {
            m_pending.erase(messageId);
            return 0;
        }
        return messageId;
    }

    // The viewer that answered a show forward with ".Shown." holds the alert: its outcome will come from
    // there, so when that viewer leaves the bus without ending the alert, the service ends it as failed
    // rather than leave its caller waiting for an outcome that nobody will send.
    void showAnsweredLocked(const Connection* sender, uint64_t token, const std::wstring& name)
    {
        auto pending = m_pending.find(token);
        if (sender == nullptr || pending == m_pending.end() || pending->second.connection != 0 ||
            pending->second.showInstance.empty() || name.find(L".Shown.") == std::wstring::npos)
        {
            return;
        }
        ShownAlert& alert = m_shownAlerts[pending->second.showInstance];
        alert.typeId = pending->second.showType;
        alert.session = pending->second.header.get<uint32_t>(kSession);
        alert.viewer = sender->id;
    }

    // Publishes "Alarmdesk.Alert.<type>.Failed.<instance>" in the alert's session, where its caller waits.
    void failAlertLocked(const std::wstring& typeId, const std::wstring& instance, uint32_t session,
                         const wchar_t* why)
    {
        Header h = Header::Fresh();
        stamp(h, nullptr);
        h.set<uint32_t>(kSession, session);
        const std::wstring name = ZRN::AlertTopics::Failed(typeId, instance);
        fwprintf(stdout, L"bushub: alert %ls %ls: %ls\n", instance.c_str(), why, name.c_str());
        fflush(stdout);
        routeLocked(h, name, L"AlertService", L"");
    }

    // A viewer's "Alarmdesk.Alert.<id>.Dismissed.<instance>" or ".Failed.<instance>": the alert has ended.
    void alertEndedLocked(const std::wstring& name)
    {
        static const std::wstring kAlert = ZRN::AlertTopics::kAlertPrefix;
        if (m_shownAlerts.empty() || name.compare(0, kAlert.size(), kAlert) != 0)
        {
            return;
        }
        const size_t dot = name.rfind(L'.');
        if (dot == std::wstring::npos || dot < kAlert.size())
        {
            return;
        }
        const size_t previous = name.rfind(L'.', dot - 1);
        const std::wstring outcome =
            previous == std::wstring::npos ? L"" : name.substr(previous, dot - previous);
        if (outcome != L".Dismissed" && outcome != L".Failed")
        {
            return;
        }
        auto alert = m_shownAlerts.find(name.substr(dot + 1));
        if (alert == m_shownAlerts.end())
        {
            return;
        }
        if (alert->second.deleteReplies > 0)
        {
            --alert->second.deleteReplies;
            return;
        }
        m_shownAlerts.erase(alert);
    }

    // Under m_mutex, once the connection has gone: the alerts it held end as failed.
    void viewerGoneLocked(uint32_t connection)
    {
        for (auto it = m_shownAlerts.begin(); it != m_shownAlerts.end();)
        {
            if (it->second.viewer != connection)
            {
                ++it;
                continue;
            }
            failAlertLocked(it->second.typeId, it->first, it->second.session, L"lost its viewer");
            it = m_shownAlerts.erase(it);
        }
    }

    // The alert service and the hub's control topics. True when the hub answered or will answer itself.
    bool serviceLocked(const Header& h, const std::wstring& name, const std::wstring& payload)
    {
        static const std::wstring kShow = ZRN::AlertTopics::kShowPrefix;
        static const std::wstring kDelete = ZRN::AlertTopics::kDeletePrefix;
        static const std::wstring kControl = L"Busline.Hub.Control.";
        if (name == ZRN::AlertTopics::kGetId)
        {
            serviceReplyLocked(h, ZRN::AlertTopics::kIdReply, std::to_wstring(++m_nextInstance));
            return true;
        }
        if (name.compare(0, kShow.size(), kShow) == 0)
        {
            const std::wstring rest = name.substr(kShow.size());
            const size_t dot = rest.rfind(L'.');
            const std::wstring typeId = dot == std::wstring::npos ? rest : rest.substr(0, dot);
            const std::wstring instance = dot == std::wstring::npos ? std::wstring() : rest.substr(dot + 1);
            m_typeOfInstance[instance] = typeId;
            switch (m_showReply)
            {
            case ShowReply::Queued:
            {
                serviceReplyLocked(h, ZRN::AlertTopics::Queued(typeId) + instance, L"");
                const uint64_t forward =
                    hubRequestLocked(h, ZRN::AlertTopics::kViewerShowPrefix + instance, payload);
                if (forward != 0)
                {
                    m_pending[forward].showType = typeId;
                    m_pending[forward].showInstance = instance;
                }
                break;
            }
            case ShowReply::Suppressed:
                serviceReplyLocked(h, ZRN::AlertTopics::Suppressed(typeId) + instance, L"");
                break;
            case ShowReply::None:
                break; // scripted silence: the requester meets its time-out
            }
            return true;
        }
        if (name.compare(0, kDelete.size(), kDelete) == 0)
        {
            const std::wstring instance = name.substr(kDelete.size());
            // Scripted: name the reply with the alert's type id between the dots, as a faulty service might.
            const auto type = m_typeOfInstance.find(instance);
            const std::wstring typeId =
                m_typedDeleteReply && type != m_typeOfInstance.end() ? type->second : std::wstring();
            serviceReplyLocked(
                h, ZRN::AlertTopics::kAlertPrefix + typeId + ZRN::AlertTopics::kDeletedInfix + instance, L"");
            std::vector<uint32_t> viewers;
            hubRequestLocked(h, ZRN::AlertTopics::kViewerDeletePrefix + instance, payload, &viewers);
            auto shown = m_shownAlerts.find(instance);
            if (shown != m_shownAlerts.end() &&
                std::find(viewers.begin(), viewers.end(), shown->second.viewer) != viewers.end())
            {
                ++shown->second.deleteReplies;
            }
            return true;
        }
        if (name.compare(0, kControl.size(), kControl) == 0)
        {
            const std::wstring command = name.substr(kControl.size());
            if (command == L"ShowReply.Queued")
            {
                m_showReply = ShowReply::Queued;
            }
            else if (command == L"ShowReply.Suppressed")
            {
                m_showReply = ShowReply::Suppressed;
            }
            else if (command == L"ShowReply.None")
            {
                m_showReply = ShowReply::None;
            }
            else if (command == L"DeleteReply.Typed" || command == L"DeleteReply.Plain")
            {
                m_typedDeleteReply = command == L"DeleteReply.Typed";
            }
            else if (command == L"Stop")
            {
                ::SetEvent(m_stop);
                // wake the accept loop's pending connect
                HANDLE poke = ::CreateFileW(m_pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
                if (poke != INVALID_HANDLE_VALUE)
                {
                    ::CloseHandle(poke);
                }
            }
            else
            {
                serviceReplyLocked(h, L"Busline.Hub.Control.Unknown", command);
                return true;
            }
            serviceReplyLocked(h, L"Busline.Hub.Control.Done", command);
            return true;
        }
        return false;
    }

    void timerLoop()
    {
        for (;;)
        {
            if (::WaitForSingleObject(m_stop, 10) == WAIT_OBJECT_0)
            {
                return;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            const ULONGLONG now = ::GetTickCount64();
            std::vector<uint64_t> expired;
            for (const auto& p : m_pending)
            {
                if (p.second.deadline <= now)
                {
                    expired.push_back(p.first);
                }
            }
            for (const uint64_t id : expired)
            {
                // A show that no viewer answered in time will never be shown: the caller hears so.
                const Pending& pending = m_pending[id];
                if (pending.connection == 0 && !pending.showInstance.empty())
                {
                    failAlertLocked(pending.showType, pending.showInstance,
                                    pending.header.get<uint32_t>(kSession), L"was not answered by a viewer");
                }
                resolveLocked(id, kTimeout, nullptr, L"", L"", L"");
            }
        }
    }

    void drop(const std::shared_ptr<Connection>& c)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.erase(c->id);
            for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();)
            {
                it = it->connection == c->id ? removeLocked(*c, it) : std::next(it);
            }
            // Its own requests have nobody to answer to; requests it was to answer meet their time-out.
            for (auto it = m_pending.begin(); it != m_pending.end();)
            {
                it = it->second.connection == c->id ? m_pending.erase(it) : std::next(it);
            }
            viewerGoneLocked(c->id);
        }
        c->close();
        ::DisconnectNamedPipe(c->pipe);
        ::CloseHandle(c->pipe);
    }

    std::wstring m_pipeName;
    HANDLE m_stop = nullptr;
    std::mutex m_mutex; // routing: connections, subscriptions, pending requests,
                        // the alert service
    std::map<uint32_t, std::shared_ptr<Connection>> m_connections;
    std::vector<Subscription> m_subscriptions;
    std::map<DWORD, size_t> m_patternCharacters; // of the live pattern subscriptions, by process
    std::map<uint64_t, Pending> m_pending;
    uint32_t m_nextConnection = 0;
    uint64_t m_nextMessage = 0;
    uint32_t m_nextInstance = 0;
    ShowReply m_showReply = ShowReply::Queued;
    bool m_typedDeleteReply = false;
    std::map<std::wstring, std::wstring> m_typeOfInstance;
    std::map<std::wstring, ShownAlert> m_shownAlerts; // by instance
    ConnectionGroups m_groups;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    std::wstring pipe = busline::PipeName();
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::wstring(argv[i]) == L"--pipe")
        {
            pipe = argv[i + 1];
        }
    }
    Hub hub(pipe);
    const int code = hub.run();
    fflush(stdout);
    ::ExitProcess(static_cast<UINT>(code)); // connection threads end with the process
}
