// Timing and summary helpers shared by the benchmark programs (they print figures; nothing is asserted).
// Every figure line starts with "[ BENCH    ] ": scripts/test.sh gathers those lines into its summary.
#pragma once

#include <windows.h>

#include <algorithm>
#include <vector>

namespace ovbench
{

// Microseconds on the performance counter.
inline double Ticks()
{
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

struct Figures
{
    double median;
    double p90;
};

// Median and 90th percentile of a non-empty sample set.
inline Figures Summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

} // namespace ovbench
