// The reply object of a request.
#include "message/Reply.h"

#include "Logging/LogFacade.h"
#include "performance/PerfTimer.h"

#include <chrono>
#include <system_error>

namespace Kestro
{

// Lets a caller wait for the message of one request, keeping the outcome of a shared future in
// m_status and m_message. wait blocks up to the deadline fixed at construction and then repeats
// its stored answer; waitFor blocks for the caller's own span and leaves the status alone if
// nothing arrives. Both fetch the result through getReplyMessage.
ReplyImpl::ReplyImpl(std::future<std::shared_ptr<Message>> future, uint64_t timeoutMs)
    : ReplyImpl(future.share(), timeoutMs)
{
}

// The deadline lies 1000 ms past the request's timeout: built at 20000 with a timeout of 5000, it
// is 26000.
ReplyImpl::ReplyImpl(std::shared_future<std::shared_ptr<Message>> future, uint64_t timeoutMs)
    : m_future(std::move(future)),
      m_deadline(static_cast<uint64_t>(internal::UnbiasedMilliseconds()) + timeoutMs + 1000)
{
}

ReplyStatus ReplyImpl::getStatus()
{
    return m_status;
}

std::shared_ptr<Message> ReplyImpl::getMessage()
{
    return m_status == ReplyStatus::Received ? m_message : std::shared_ptr<Message>();
}

ReplyStatus ReplyImpl::wait()
{
    if (m_status == ReplyStatus::Pending)
    {
        m_status = getReplyMessage();
    }
    return m_status;
}

ReplyStatus ReplyImpl::waitFor(int64_t milliseconds)
{
    if (!m_future.valid())
    {
        OV_LOG_FAIL(L"Reply future is in an invalid state. Returning.");
        m_status = ReplyStatus::Failed;
        return m_status;
    }
    // Zero or a negative span makes this a plain poll. Once the future is ready, getReplyMessage
    // skips its own waiting loop.
    if (m_future.wait_for(std::chrono::milliseconds(milliseconds > 0 ? milliseconds : 0)) !=
        std::future_status::ready)
    {
        OV_LOG(OV_LOG_WARNING, L"Reply waitFor timed out. Returning.");
        return m_status;
    }
    m_status = getReplyMessage();
    return m_status;
}

ReplyStatus ReplyImpl::getReplyMessage()
{
    if (!m_future.valid())
    {
        OV_LOG_FAIL(L"Reply future is in an invalid state. Returning.");
        return ReplyStatus::Failed;
    }
    while (m_future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    {
        const int64_t remaining = static_cast<int64_t>(m_deadline) - internal::UnbiasedMilliseconds();
        if (remaining < 0)
        {
            OV_LOG_FAIL(L"Reply future did not get fulfilled on time. Returning.");
            return ReplyStatus::TimedOut;
        }
        // With the deadline at 26000 and the clock at 25400, this waits 601 ms; the extra
        // millisecond carries the clock past the deadline, so the next round sees a negative
        // remainder.
        m_future.wait_for(std::chrono::milliseconds(remaining + 1));
    }
    try
    {
        std::shared_ptr<Message> message = m_future.get();
        if (!message)
        {
            return ReplyStatus::Failed;
        }
        m_message = std::move(message);
        return ReplyStatus::Received;
    }
    catch (const std::system_error& error)
    {
        // A producer that stores operation_canceled is reported as a timeout; other errors count
        // as failure.
        return error.code() == std::make_error_code(std::errc::operation_canceled) ? ReplyStatus::TimedOut
                                                                                   : ReplyStatus::Failed;
    }
    catch (...)
    {
        return ReplyStatus::Failed;
    }
}

} // namespace Kestro
