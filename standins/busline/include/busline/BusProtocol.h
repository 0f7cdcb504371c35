// The pipe protocol between Busline.dll and the hub: length-prefixed frames of little-endian fields.
// Frame: u32 total length (header included), u32 type, then the body. Strings: u32 UTF-16 count, units.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace busline
{

constexpr uint32_t kMaxFrame = 8u << 20; // refused beyond this: the peer is broken or hostile
constexpr size_t kHeaderSize = 108;
constexpr wchar_t kDefaultPipe[] = L"\\\\.\\pipe\\Orvane.Busline";
constexpr wchar_t kPipeVariable[] = L"BUSLINE_PIPE";

enum FrameType : uint32_t
{
    // client to hub
    Hello = 1,       // u32 process id
    Subscribe = 2,   // u32 seq, u32 sub id, u32 kind (0 exact, 1 pattern), str name
    Unsubscribe = 3, // u32 seq, u32 sub id
    Publish = 4,     // header, str name, str alias, str payload
    Request = 5,     // u64 request id, u64 timeout ms, header, str name, str alias, str payload
    Echo = 6,        // u32 seq, bytes
    Bye = 7,         // no body: the hub closes the connection, which ends the client's pending read
                     // hub to client
    Ack = 101,       // u32 seq, u32 status
    Deliver = 102,   // u32 sub id, header, str name, str alias, str payload
    Reply = 103,     // u64 request id, u32 status, header, str name, str alias, str payload
    EchoReply = 104, // u32 seq, bytes
};

class FrameWriter
{
public:
    explicit FrameWriter(uint32_t type)
    {
        u32(0);
        u32(type);
    }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void raw(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    void str(const wchar_t* text)
    {
        const size_t n = text == nullptr ? 0 : wcslen(text);
        u32(static_cast<uint32_t>(n));
        raw(text, n * sizeof(wchar_t));
    }
    void str(const std::wstring& text)
    {
        u32(static_cast<uint32_t>(text.size()));
        raw(text.data(), text.size() * sizeof(wchar_t));
    }
    void header(const void* header)
    {
        if (header == nullptr)
        {
            uint8_t zero[kHeaderSize] = {};
            raw(zero, kHeaderSize);
        }
        else
        {
            raw(header, kHeaderSize);
        }
    }
    std::vector<uint8_t>& finish()
    {
        const uint32_t size = static_cast<uint32_t>(m_bytes.size());
        std::memcpy(m_bytes.data(), &size, 4);
        return m_bytes;
    }

private:
    std::vector<uint8_t> m_bytes;
};

// Bounds-checked reading of one frame's body; any overrun marks the reader failed.
class FrameReader
{
public:
    FrameReader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    uint32_t u32()
    {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        take(&v, 8);
        return v;
    }
    void header(uint8_t* out) { take(out, kHeaderSize); }
    std::wstring str()
    {
        const uint32_t n = u32();
        if (!m_ok || static_cast<uint64_t>(n) * 2 > m_size - m_pos)
        {
            m_ok = false;
            return {};
        }
        std::wstring text(n, L'\0');
        take(&text[0], n * sizeof(wchar_t));
        return text;
    }
    std::vector<uint8_t> rest()
    {
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_size);
        m_pos = m_size;
        return out;
    }

private:
    void take(void* out, size_t n)
    {
        if (!m_ok || n > m_size - m_pos)
        {
            m_ok = false;
            std::memset(out, 0, n);
            return;
        }
        std::memcpy(out, m_data + m_pos, n);
        m_pos += n;
    }
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// The pipe is message-typed and read in message mode: one frame is one message, written by one WriteFile
// and read whole by one ReadFile in the common case.
constexpr DWORD kPipeType = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;

// A manual-reset event owned by one side of a channel (its reader or its writer), made once and reused for
// every overlapped call of that side.
class IoEvent
{
public:
    IoEvent() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~IoEvent()
    {
        if (m_event != nullptr)
        {
            ::CloseHandle(m_event);
        }
    }
    IoEvent(const IoEvent&) = delete;
    IoEvent& operator=(const IoEvent&) = delete;
    HANDLE get() const { return m_event; }

private:
    HANDLE m_event;
};

// Whole pages of their own, given back to the system when freed. For the read buffers of connections: a
// process with many of them (a thousand shown alerts) has a page each, and on the heap those pages would
// stay committed after the connections have gone, under whatever was allocated after them.
template <typename T> struct PageAllocator
{
    using value_type = T;

    PageAllocator() = default;
    template <typename U> PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(size_t count)
    {
        void* pages = ::VirtualAlloc(nullptr, count * sizeof(T), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (pages == nullptr)
        {
            throw std::bad_alloc();
        }
        return static_cast<T*>(pages);
    }

    void deallocate(T* pages, size_t) noexcept { ::VirtualFree(pages, 0, MEM_RELEASE); }

    template <typename U> bool operator==(const PageAllocator<U>&) const noexcept { return true; }
    template <typename U> bool operator!=(const PageAllocator<U>&) const noexcept { return false; }
};

// Frames over one overlapped pipe handle (not owned), so a read and a write of different threads never
// serialise. One thread reads at a time and one writes at a time; each side keeps its own event, and the
// reader keeps its buffer, so a frame costs no allocation once the buffer has grown to it.
class FrameChannel
{
public:
    explicit FrameChannel(HANDLE pipe) : m_pipe(pipe) {}
    FrameChannel(const FrameChannel&) = delete;
    FrameChannel& operator=(const FrameChannel&) = delete;

    bool ok() const { return m_readEvent.get() != nullptr && m_writeEvent.get() != nullptr; }

    // The client's end starts in byte read mode: switch it to messages.
    bool useMessages()
    {
        DWORD mode = PIPE_READMODE_MESSAGE;
        return ::SetNamedPipeHandleState(m_pipe, &mode, nullptr, nullptr) != FALSE;
    }

    bool write(const void* data, size_t size)
    {
        if (m_writeEvent.get() == nullptr || size == 0 || size > kMaxFrame)
        {
            return false;
        }
        OVERLAPPED ov = {};
        ov.hEvent = m_writeEvent.get();
        DWORD done = 0;
        if (!::WriteFile(m_pipe, data, static_cast<DWORD>(size), &done, &ov) &&
            (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(m_pipe, &ov, &done, TRUE)))
        {
            return false;
        }
        return done == size; // a message is written whole or not at all
    }

    // One whole frame: its type, and its body in `body` (valid until the next read), or false when the pipe
    // broke or the frame is refused (bad length, or more bytes in the message than the frame says).
    bool readFrame(uint32_t& type, const uint8_t*& body, size_t& bodySize)
    {
        return beginFrame() && endFrame(type, body, bodySize);
    }

    // The same in two halves, so one thread can wait for the frames of many channels: beginFrame starts the
    // read (false when the pipe broke), readEvent() is set once its first part is in, and endFrame takes the
    // frame (waiting when it is not in yet).
    bool beginFrame()
    {
        if (m_readEvent.get() == nullptr)
        {
            return false;
        }
        if (m_buffer.size() < kFirstRead)
        {
            m_buffer.resize(kFirstRead);
        }
        m_readOv = OVERLAPPED{};
        m_readOv.hEvent = m_readEvent.get();
        DWORD done = 0;
        // Done at once, pending, or a message longer than the buffer: endFrame takes the result.
        return ::ReadFile(m_pipe, m_buffer.data(), static_cast<DWORD>(m_buffer.size()), &done, &m_readOv) ||
               ::GetLastError() == ERROR_IO_PENDING || ::GetLastError() == ERROR_MORE_DATA;
    }

    HANDLE readEvent() const { return m_readEvent.get(); }

    bool endFrame(uint32_t& type, const uint8_t*& body, size_t& bodySize)
    {
        size_t have = 0;
        bool more = false;
        if (!finishRead(m_readOv, have, more) || have < 8)
        {
            // A header split over messages is not something our writers do.
            return false;
        }
        uint32_t head[2];
        std::memcpy(head, m_buffer.data(), sizeof(head));
        if (head[0] < 8 || head[0] > kMaxFrame || have > head[0])
        {
            return false;
        }
        if (m_buffer.size() < head[0])
        {
            m_buffer.resize(head[0]);
        }
        while (have < head[0])
        {
            // One frame is one message: a message that ended short of its frame is refused rather than
            // completed from the next one, which may never come while the peer holds its end.
            size_t got = 0;
            if (!more || !readSome(m_buffer.data() + have, head[0] - have, got, more) || got == 0)
            {
                return false;
            }
            have += got;
        }
        if (more)
        {
            return false; // the message goes on past the frame
        }
        type = head[1];
        body = m_buffer.data() + 8;
        bodySize = head[0] - 8;
        return true;
    }

    bool endFrame(uint32_t& type, std::vector<uint8_t>& body)
    {
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (!endFrame(type, data, size))
        {
            return false;
        }
        body.assign(data, data + size);
        return true;
    }

private:
    static constexpr size_t kFirstRead = 4096;
    static constexpr DWORD kRestOfMessageMs = 5000;

    // One read: `more` tells that the message did not fit and the rest waits in the pipe.
    bool readSome(uint8_t* data, size_t size, size_t& got, bool& more)
    {
        OVERLAPPED ov = {};
        ov.hEvent = m_readEvent.get();
        DWORD done = 0;
        if (!::ReadFile(m_pipe, data, static_cast<DWORD>(size), &done, &ov) &&
            ::GetLastError() != ERROR_IO_PENDING && ::GetLastError() != ERROR_MORE_DATA)
        {
            return false;
        }
        // The rest of a message that is under way: a writer that stops in the middle of one (a write
        // cancelled half-way) holds this reader no longer than the bound.
        if (!HasOverlappedIoCompleted(&ov) && ::WaitForSingleObject(ov.hEvent, kRestOfMessageMs) != WAIT_OBJECT_0)
        {
            ::CancelIoEx(m_pipe, &ov);
            ::GetOverlappedResult(m_pipe, &ov, &done, TRUE);
            return false;
        }
        return finishRead(ov, got, more);
    }

    // The result of a read started with `ov`, waiting for it when it is still pending.
    bool finishRead(OVERLAPPED& ov, size_t& got, bool& more)
    {
        DWORD done = 0;
        more = false;
        if (!::GetOverlappedResult(m_pipe, &ov, &done, TRUE))
        {
            if (::GetLastError() != ERROR_MORE_DATA)
            {
                return false;
            }
            more = true;
            if (done == 0)
            {
                ::GetOverlappedResult(m_pipe, &ov, &done, FALSE);
            }
        }
        got = done;
        return true;
    }

    HANDLE m_pipe;
    IoEvent m_readEvent;
    IoEvent m_writeEvent;
    std::vector<uint8_t, PageAllocator<uint8_t>> m_buffer;
    OVERLAPPED m_readOv = {};
};

// The pipe name: the BUSLINE_PIPE environment variable when set (tests run a hub of their own), else the
// default.
inline std::wstring PipeName()
{
    wchar_t buffer[256] = {};
    const DWORD n = ::GetEnvironmentVariableW(kPipeVariable, buffer, 256);
    if (n > 0 && n < 256)
    {
        return std::wstring(buffer, n);
    }
    return kDefaultPipe;
}

} // namespace busline
