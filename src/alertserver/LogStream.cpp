// The diagnostic log stream: one wide stream per process, each flush one line of the logging facade.
#include "alertserver/LogStream.h"

#include "Logging/LogFacade.h"

#include <atomic>
#include <new>
#include <string>

namespace Alarmdesk
{

namespace
{

std::atomic<long> g_state{0}; // 0 none, 1 being made, 2 ready
logstream* g_stream = nullptr;

} // namespace

logstreambuf::logstreambuf(logstream& owner) : m_owner(owner)
{
    ETWLogging::CLogFacade* facade = ETWLogging::CLogFacade::Instance();
    m_hasLogger = facade != nullptr && facade->Logger() != nullptr;
}

int logstreambuf::sync()
{
    std::wstring text = str();
    ETWLogging::CLogFacade* facade = ETWLogging::CLogFacade::Instance();
    if (facade != nullptr && facade->Logger() != nullptr)
    {
        facade->Log(m_owner.m_level, m_owner.m_file, m_owner.m_function, m_owner.m_line, L"%s", text.c_str());
        ++m_owner.m_written;
    }
    else
    {
        ++m_owner.m_dropped;
    }
    str(std::wstring()); // rewound for the next line
    return 0;
}

logstream::logstream() : std::wostream(nullptr), m_buffer(*this)
{
    rdbuf(&m_buffer);
}

logstream* logstream::Get()
{
    for (;;)
    {
        long expected = 0;
        if (g_state.compare_exchange_strong(expected, 1))
        {
            g_stream = new (std::nothrow) logstream();
            g_state = g_stream != nullptr ? 2 : 0;
            return g_stream;
        }
        if (expected == 2)
        {
            return g_stream;
        }
        ::Sleep(0); // another thread is making it
    }
}

} // namespace Alarmdesk
