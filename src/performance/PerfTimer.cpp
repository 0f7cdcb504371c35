// The performance timer of the SDK.
#include "performance/PerfTimer.h"

#include "Logging/LogFacade.h"

#include <windows.h>

namespace Kestro
{
namespace internal
{

// Times a named span: construction stores the start, and stop, called directly or by the
// destructor, logs start, end and difference once.
int64_t UnbiasedMilliseconds()
{
    ULONGLONG time = 0;
    ::QueryUnbiasedInterruptTime(&time);
    // The clock counts units of 100 ns, so 25000 of them give 2 ms, the remainder dropped.
    return static_cast<int64_t>(time / 10000);
}

PerfTimer::PerfTimer(const std::wstring& name) : m_name(name), m_start(UnbiasedMilliseconds()) {}

PerfTimer::~PerfTimer()
{
    stop();
}

void PerfTimer::stop()
{
    if (m_stopped)
    {
        return;
    }
    const int64_t end = UnbiasedMilliseconds();
    OV_LOG(OV_LOG_NORMAL, L"R4QPerfTimer|%ls|%lld|%lld|%lld", m_name.c_str(), static_cast<long long>(m_start),
           static_cast<long long>(end), static_cast<long long>(end - m_start));
    m_stopped = true;
}

} // namespace internal
} // namespace Kestro
