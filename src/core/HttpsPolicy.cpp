// The deadline arithmetic of the HTTPS request policy.
#include "core/HttpsPolicy.h"

namespace Tessel
{

HttpsRequestPolicy::HttpsRequestPolicy(DWORD deadlineMs, size_t maxBodyBytes)
    : m_deadlineMs(deadlineMs == 0 ? 1 : deadlineMs), m_end(::GetTickCount64() + m_deadlineMs),
      m_maxBody(maxBodyBytes)
{
}

DWORD HttpsRequestPolicy::RemainingMs() const
{
    const ULONGLONG now = ::GetTickCount64();
    return now >= m_end ? 0 : static_cast<DWORD>(m_end - now);
}

} // namespace Tessel
