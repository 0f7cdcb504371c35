// Stand-in bus hub: the process that Busline.dll connections meet in. Routes published messages by exact
// name and by pattern (whole-name ECMAScript match) to every subscriber of every connected process,
// matches replies to requests by message id, answers requests whose time-out passed, fills message and
// session ids, drops dead connections, and plays the alert service of the suite.
#include "alertcontract/AlertTopics.h"
#include "busline/BusProtocol.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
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

// Pattern matching backtracks: one subscriber's pattern runs against every topic of every client under
// the routing lock. Patterns are held to a size and a shape whose matching stays cheap, and topics past
// a length are matched by exact name only.
constexpr size_t kMaxPatternLength = 256;
constexpr int kMaxPatternRepeats = 2;
constexpr size_t kMaxPatternMatchedName = 512;

// Refuses what can make matching blow up: repetition of a group (nested repetition), counted
// repetition, back-references, and more than a few repeats in all.
bool PatternIsBounded(const std::wstring& pattern)
{
    if (pattern.empty() || pattern.size() > kMaxPatternLength)
    {
        return false;
    }
    int repeats = 0;
    bool inClass = false;
    wchar_t previous = 0;
    for (size_t i = 0; i < pattern.size(); ++i)
    {
        const wchar_t c = pattern[i];
        if (c == L'\\')
        {
            if (i + 1 < pattern.size() && pattern[i + 1] >= L'0' && pattern[i + 1] <= L'9' && !inClass)
            {
                return false; // back-reference
            }
            previous = L'a'; // an escaped character is one atom
            ++i;
            continue;
        }
        if (inClass)
        {
            inClass = c != L']';
            previous = L']';
            continue;
        }
        switch (c)
        {
        case L'[':
            inClass = true;
            break;
        case L'{':
            return false;
        case L'*':
        case L'+':
        case L'?':
            if (previous == L'(' || previous == L'|' || previous == 0)
            {
                return false; // nothing to repeat
            }
            if (previous == L')')
            {
                return false;
            }
            if ((previous == L'*' || previous == L'+' || previous == L'?') && c != L'?')
            {
                return false;
            }
            if (c != L'?' || (previous != L'*' && previous != L'+' && previous != L'?'))
            {
                ++repeats;
            }
            break;
        default:
            break;
        }
        previous = c;
    }
    return !inClass && repeats <= kMaxPatternRepeats;
}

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
    busline::FrameChannel channel;
    DWORD processId = 0;
    DWORD session = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::vector<uint8_t>> queue;
    bool writing = false; // a thread is inside channel.write: the one writer at a time
    bool closed = false;
    bool writerRunning = false; // writeLoop has been handed to a thread and has not returned

    // Never blocks: a slow or hung client only grows its own queue.
    void post(std::vector<uint8_t> frame)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed)
        {
            queue.push_back(std::move(frame));
            wake.notify_one();
        }
    }

    // An answer of this connection's own reader thread (echo, acknowledgement): written at once when nothing
    // is queued before it, which saves the switch to the writer thread. Blocking here holds up only the
    // client that does not read its own answers.
    void answer(std::vector<uint8_t> frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closed)
        {
            return;
        }
        if (writing || !queue.empty())
        {
            queue.push_back(std::move(frame));
            wake.notify_one();
            return;
        }
        writing = true;
        lock.unlock();
        const bool ok = channel.write(frame.data(), frame.size());
        lock.lock();
        finishWrite(ok);
    }

    void writeLoop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;)
        {
            wake.wait(lock, [&] { return closed || (!writing && !queue.empty()); });
            if (closed)
            {
                writerRunning = false;
                wake.notify_all();
                return;
            }
            auto frame = std::move(queue.front());
            queue.pop_front();
            writing = true;
            lock.unlock();
            const bool ok = channel.write(frame.data(), frame.size());
            lock.lock();
            finishWrite(ok);
        }
    }

private:
    // Under mutex.
    void finishWrite(bool ok)
    {
        writing = false;
        if (!ok && !closed)
        {
            closed = true;
            ::CancelIoEx(pipe, nullptr); // wakes the reader, which drops the connection
        }
        wake.notify_all();
    }
};

// Threads for the connections: a few are started ahead, while no client is waiting, so a client that
// connects is read at once instead of after two thread starts. A thread whose connection has ended waits
// for the next one, up to a few idle; the others end as before.
class ConnectionThreads
{
public:
    // Runs `job` on a ready thread, starting one only when none is ready; false when none can be had.
    bool run(std::function<void()> job)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_ready > 0)
        {
            --m_ready;
            m_wake.notify_one();
            return true;
        }
        if (start())
        {
            return true;
        }
        m_jobs.pop_back();
        return false;
    }

    // Tops the ready threads up to their target.
    void fill()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (m_ready < kReadyAhead && start())
        {
            ++m_ready;
        }
    }

private:
    static constexpr size_t kReadyAhead = 4; // two connections' reader and writer
    static constexpr size_t kKeptReady = 8;

    // Under m_mutex.
    bool start()
    {
        try
        {
            std::thread([this] { loop(); }).detach();
            return true;
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }

    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_wake.wait(lock, [&] { return !m_jobs.empty(); });
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (m_ready >= kKeptReady)
            {
                return;
            }
            ++m_ready;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    size_t m_ready = 0; // started threads not given a job
};

struct Subscription
{
    uint32_t connection;
    uint32_t id;
    bool pattern;
    std::wstring text;
    std::wregex regex;
};

struct Pending
{
    uint32_t connection; // 0: a request the hub itself sent (its forwards to the viewer)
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
    explicit Hub(std::wstring pipeName) : m_pipeName(std::move(pipeName)) {}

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
                    m_threads.fill(); // nobody waits for the hub meanwhile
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
        auto connection = std::make_shared<Connection>(pipe);
        if (!connection->channel.ok())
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
        connection->writerRunning = true;
        if (!m_threads.run([connection] { connection->writeLoop(); }))
        {
            connection->writerRunning = false;
            drop(connection);
            return;
        }
        if (!m_threads.run([this, connection] { readLoop(connection); }))
        {
            drop(connection);
        }
    }

    void readLoop(const std::shared_ptr<Connection>& connection)
    {
        uint32_t type = 0;
        const uint8_t* body = nullptr;
        size_t size = 0;
        while (connection->channel.readFrame(type, body, size))
        {
            busline::FrameReader r(body, size);
            if (!handle(connection, type, r))
            {
                break; // a malformed frame: the peer is dropped
            }
        }
        drop(connection);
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
            Subscription s{c->id, id, kind == 1, text, std::wregex()};
            if (s.pattern && !PatternIsBounded(text))
            {
                status = kInvalidParameter; // routing would stall every client on this one pattern
            }
            else if (s.pattern)
            {
                try
                {
                    s.regex.assign(text, std::regex_constants::ECMAScript | std::regex_constants::nosubs |
                                             std::regex_constants::optimize);
                }
                catch (const std::regex_error&)
                {
                    status = kInvalidParameter;
                }
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (status == kSuccess)
                {
                    m_subscriptions.push_back(std::move(s));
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
                    it =
                        (it->connection == c->id && it->id == id) ? m_subscriptions.erase(it) : std::next(it);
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
            c->answer(std::move(w.finish()));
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
        c->answer(std::move(w.finish()));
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
            const bool match = s.pattern
                                   ? name.size() <= kMaxPatternMatchedName && std::regex_match(name, s.regex)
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

    // A request from the hub itself (its forwards to the viewer), in the session of the original sender.
    // The forward's message id while it waits for an answer, else 0.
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
                it = it->connection == c->id ? m_subscriptions.erase(it) : std::next(it);
            }
            // Its own requests have nobody to answer to; requests it was to answer meet their time-out.
            for (auto it = m_pending.begin(); it != m_pending.end();)
            {
                it = it->second.connection == c->id ? m_pending.erase(it) : std::next(it);
            }
            viewerGoneLocked(c->id);
        }
        {
            std::unique_lock<std::mutex> lock(c->mutex);
            c->closed = true;
            c->wake.notify_all();
            // The writer's thread may go on to another connection, but never touches this one again.
            c->wake.wait(lock, [&] { return !c->writerRunning; });
        }
        ::DisconnectNamedPipe(c->pipe);
        ::CloseHandle(c->pipe);
    }

    std::wstring m_pipeName;
    HANDLE m_stop = nullptr;
    ConnectionThreads m_threads;
    std::mutex m_mutex;
    std::map<uint32_t, std::shared_ptr<Connection>> m_connections;
    std::vector<Subscription> m_subscriptions;
    std::map<uint64_t, Pending> m_pending;
    uint32_t m_nextConnection = 0;
    uint64_t m_nextMessage = 0;
    uint32_t m_nextInstance = 0;
    ShowReply m_showReply = ShowReply::Queued;
    bool m_typedDeleteReply = false;
    std::map<std::wstring, std::wstring> m_typeOfInstance;
    std::map<std::wstring, ShownAlert> m_shownAlerts; // by instance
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
