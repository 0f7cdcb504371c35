// The pipe protocol between Busline.dll and the hub: length-prefixed frames of little-endian fields.
// Frame: u32 total length (header included), u32 type, then the body. Strings: u32 UTF-16 count, units.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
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

// The event of one overlapped call. Not kept per thread: a thread the bus library did not start (a
// caller's own thread that ends while the library is being unloaded) would never give it back.
struct IoEvent
{
    HANDLE h = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    IoEvent() = default;
    IoEvent(const IoEvent&) = delete;
    IoEvent& operator=(const IoEvent&) = delete;
    ~IoEvent()
    {
        if (h != nullptr)
        {
            ::CloseHandle(h);
        }
    }
};

// Blocking I/O on an overlapped pipe handle, so reads and writes of different threads never serialise.
inline bool PipeWriteAll(HANDLE pipe, const void* data, size_t size)
{
    IoEvent event;
    OVERLAPPED ov = {};
    ov.hEvent = event.h;
    if (ov.hEvent == nullptr)
    {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    bool ok = true;
    while (size > 0 && ok)
    {
        DWORD done = 0;
        ::ResetEvent(ov.hEvent);
        if (!::WriteFile(pipe, p, static_cast<DWORD>(size), &done, &ov))
        {
            ok = ::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(pipe, &ov, &done, TRUE);
        }
        if (ok && done == 0)
        {
            ok = false;
        }
        p += done;
        size -= done;
    }
    return ok;
}

inline bool PipeReadAll(HANDLE pipe, void* data, size_t size)
{
    IoEvent event;
    OVERLAPPED ov = {};
    ov.hEvent = event.h;
    if (ov.hEvent == nullptr)
    {
        return false;
    }
    auto* p = static_cast<uint8_t*>(data);
    bool ok = true;
    while (size > 0 && ok)
    {
        DWORD done = 0;
        ::ResetEvent(ov.hEvent);
        if (!::ReadFile(pipe, p, static_cast<DWORD>(size), &done, &ov))
        {
            ok = ::GetLastError() == ERROR_IO_PENDING && ::GetOverlappedResult(pipe, &ov, &done, TRUE);
        }
        if (ok && done == 0)
        {
            ok = false;
        }
        p += done;
        size -= done;
    }
    return ok;
}

// One whole frame: returns the type and the body, or false when the pipe broke or the frame is refused.
inline bool PipeReadFrame(HANDLE pipe, uint32_t& type, std::vector<uint8_t>& body)
{
    uint32_t head[2] = {};
    if (!PipeReadAll(pipe, head, sizeof(head)) || head[0] < 8 || head[0] > kMaxFrame)
    {
        return false;
    }
    type = head[1];
    body.resize(head[0] - 8);
    return body.empty() || PipeReadAll(pipe, body.data(), body.size());
}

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
