// A process-wide wide output stream whose text, when flushed, becomes one line of the logging facade.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>

namespace Alarmdesk
{

class logstream;

class logstreambuf final : public std::wstringbuf
{
public:
    explicit logstreambuf(logstream& owner);
    // Whether a logger could be had when the buffer was made.
    bool HasLogger() const { return m_hasLogger; }

protected:
    int sync() override;

private:
    logstream& m_owner;
    bool m_hasLogger = false;
};

class logstream final : public std::wostream
{
public:
    logstream();

    // The process's stream, made on first use (concurrent first callers get the same one); null only
    // when it could not be made.
    static logstream* Get();

    // Composes one line: the stream is held from setting the attributes until the line is flushed.
    template <typename... Parts>
    void WriteLine(uint32_t level, const wchar_t* file, const wchar_t* function, int line,
                   const Parts&... parts)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_level = level;
        m_line = line;
        m_function = function;
        m_file = file;
        (void)std::initializer_list<int>{((*this << parts), 0)...};
        flush();
    }

    uint32_t Level() const { return m_level; }
    int Line() const { return m_line; }
    const wchar_t* Function() const { return m_function; }
    const wchar_t* File() const { return m_file; }
    // Lines handed to a logger and lines dropped for want of one, since the stream was made.
    uint64_t Written() const { return m_written; }
    uint64_t Dropped() const { return m_dropped; }

private:
    friend class logstreambuf;

    logstreambuf m_buffer;
    std::mutex m_lock;
    uint32_t m_level = 1;
    int m_line = 0;
    const wchar_t* m_function = nullptr;
    const wchar_t* m_file = nullptr;
    uint64_t m_written = 0;
    uint64_t m_dropped = 0;
};

} // namespace Alarmdesk
