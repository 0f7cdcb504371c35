// A named timer that logs its start, end and duration (milliseconds of the unbiased interrupt time) once.
#pragma once

#include <cstdint>
#include <string>

namespace Kestro
{
namespace internal
{

// Milliseconds of QueryUnbiasedInterruptTime: does not advance while the computer sleeps.
int64_t UnbiasedMilliseconds();

class PerfTimer
{
public:
    explicit PerfTimer(const std::wstring& name);
    virtual ~PerfTimer();
    PerfTimer(const PerfTimer&) = delete;
    PerfTimer& operator=(const PerfTimer&) = delete;

    // Logs "R4QPerfTimer|name|start|end|difference" at level 1 the first time; later calls do nothing.
    void stop();

private:
    std::wstring m_name;
    int64_t m_start;
    bool m_stopped = false;
};

} // namespace internal
} // namespace Kestro
