// The answer of one request: waits until the reply arrives or the deadline (time-out + 1000 ms) passes.
#pragma once

#include "message/Message.h"

#include <cstdint>
#include <future>
#include <memory>

namespace Kestro
{

enum class ReplyStatus : uint32_t
{
    Received = 0,
    Pending = 1,
    TimedOut = 2,
    Failed = 3,
};

class Reply
{
public:
    virtual ~Reply() = default;
    virtual ReplyStatus getStatus() = 0;
    virtual std::shared_ptr<Message> getMessage() = 0;
    virtual ReplyStatus wait() = 0;
    virtual ReplyStatus waitFor(int64_t milliseconds) = 0;
};

class ReplyImpl : public Reply
{
public:
    // Deadline = now + timeout + 1000 ms on the unbiased interrupt clock.
    ReplyImpl(std::future<std::shared_ptr<Message>> future, uint64_t timeoutMs);
    ReplyImpl(std::shared_future<std::shared_ptr<Message>> future, uint64_t timeoutMs);

    ReplyStatus getStatus() override;
    std::shared_ptr<Message> getMessage() override;
    ReplyStatus wait() override;
    ReplyStatus waitFor(int64_t milliseconds) override;

    uint64_t deadline() const { return m_deadline; }

private:
    ReplyStatus getReplyMessage();

    ReplyStatus m_status = ReplyStatus::Pending;
    std::shared_ptr<Message> m_message;
    std::shared_future<std::shared_ptr<Message>> m_future;
    uint64_t m_deadline;
};

} // namespace Kestro
