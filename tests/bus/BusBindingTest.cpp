// The binding to the bus library's function table: what each entry receives, and how the two callbacks
// turn the library's deliveries into messages, handler calls and reply-function calls.
#include "message/MessageBusShimImpl.h"
#include "wrappers/ModuleException.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kestro;

namespace
{
// The fakes share this record. `entries` keeps the order of the calls, each noted by its position
// in the function table counted from 0, while the other fields hold only the latest values. A test
// that checks `entries` must reset the record first.
struct Calls
{
    std::vector<int> entries;
    // Kept as a bare pointer, so a test can check that the message's own header was passed and not
    // a copy. It is good only while that message lives.
    const MessageHeader* header = nullptr;
    std::wstring name, alias, payload;
    uint64_t index = 0, timeout = 0;
    void* context = nullptr;
    BusReplyCallback replyCallback = nullptr;
    BusMessageCallback messageCallback = nullptr;
} g_calls;

// Just a recognisable non-null value. The fakes compare it or ignore it and never dereference it.
void* const kHandle = reinterpret_cast<void*>(0x1234);

extern "C" uint32_t FakeOpen(void** h)
{
    *h = kHandle;
    // Not recorded in `entries`: the shim is given a handle that is already open.
    return 0;
}
extern "C" uint32_t FakeClose(void*)
{
    // A 1 in `entries` would reveal that the shim had closed a handle it does not own.
    g_calls.entries.push_back(1);
    return 0;
}
// Shared by both publish entries and, through `Request`, by both request entries; the number tells
// them apart afterwards.
uint32_t Publish(int entry, void* h, MessageHeader* header, const wchar_t* n, const wchar_t* a,
                 const wchar_t* p)
{
    EXPECT_EQ(h, kHandle);
    g_calls.entries.push_back(entry);
    g_calls.header = header;
    g_calls.name = n;
    g_calls.alias = a;
    g_calls.payload = p;
    // A distinctive failure code, so a test can tell that the shim hands it on instead of turning
    // it into a status of its own.
    return 0x80000006;
}
extern "C" uint32_t FakePublish(void* h, MessageHeader* header, const wchar_t* n, const wchar_t* a,
                                const wchar_t* p)
{
    return Publish(2, h, header, n, a, p);
}
extern "C" uint32_t FakePublishAlt(void* h, MessageHeader* header, const wchar_t* n, const wchar_t* a,
                                   const wchar_t* p)
{
    return Publish(8, h, header, n, a, p);
}
uint32_t Request(int entry, void* h, uint64_t index, void* context, BusReplyCallback cb,
                 MessageHeader* header, const wchar_t* n, const wchar_t* a, const wchar_t* p,
                 uint64_t timeout)
{
    // Records the entry, header and strings. Its failure code is dropped, as a request reports 0
    // here.
    Publish(entry, h, header, n, a, p);
    g_calls.index = index;
    g_calls.context = context;
    g_calls.replyCallback = cb;
    g_calls.timeout = timeout;
    return 0;
}
extern "C" uint32_t FakeRequest(void* h, uint64_t index, void* context, BusReplyCallback cb,
                                MessageHeader* header, const wchar_t* n, const wchar_t* a, const wchar_t* p,
                                uint64_t timeout)
{
    return Request(3, h, index, context, cb, header, n, a, p, timeout);
}
extern "C" uint32_t FakeRequestAlt(void* h, uint64_t index, void* context, BusReplyCallback cb,
                                   MessageHeader* header, const wchar_t* n, const wchar_t* a,
                                   const wchar_t* p, uint64_t timeout)
{
    return Request(9, h, index, context, cb, header, n, a, p, timeout);
}
extern "C" uint32_t FakeSubscribe(void*, void* context, BusMessageCallback cb, const wchar_t* name)
{
    g_calls.entries.push_back(4);
    g_calls.context = context;
    g_calls.messageCallback = cb;
    g_calls.name = name;
    // Differs from the 8 of the filter entry, so an id traced back to the wrong entry would show.
    return 7;
}
extern "C" uint32_t FakeSubscribeFilter(void*, void* context, BusMessageCallback cb, const wchar_t* pattern)
{
    g_calls.entries.push_back(5);
    g_calls.context = context;
    g_calls.messageCallback = cb;
    g_calls.name = pattern;
    return 8;
}
extern "C" uint32_t FakeUnsubscribe(void*, uint32_t id)
{
    g_calls.entries.push_back(6);
    // The subscription id shares the field that requests use for their index, so it overwrites the
    // index of an earlier request.
    g_calls.index = id;
    return 0;
}
extern "C" uint32_t FakeCancel(void*, BusReplyCallback cb)
{
    g_calls.entries.push_back(7);
    g_calls.replyCallback = cb;
    return 0;
}

// Filled by position, so the order must follow the struct's members and the numbers the fakes
// record: `FakePublish` is 2, `FakePublishAlt` 8, `FakeRequestAlt` 9.
MessageBusFunctions g_table = {&FakeOpen,       &FakeClose,           &FakePublish,     &FakeRequest,
                               &FakeSubscribe,  &FakeSubscribeFilter, &FakeUnsubscribe, &FakeCancel,
                               &FakePublishAlt, &FakeRequestAlt};
} // namespace

TEST(MessageBusShimImpl, RefusesNullHandleOrTable)
{
    EXPECT_THROW(MessageBusShimImpl(nullptr, &g_table), ModuleException);
    EXPECT_THROW(MessageBusShimImpl(kHandle, nullptr), ModuleException);
    try
    {
        MessageBusShimImpl shim(nullptr, nullptr); // the handle is tested first
    }
    catch (const ModuleException& e)
    {
        EXPECT_STREQ(e.what(), "Invalid message bus handle");
    }
}

TEST(MessageBusShimImpl, EachOperationReachesItsEntry)
{
    // The record is global, so entries left by another test would break the exact sequence
    // compared at the end.
    g_calls = Calls();
    {
        MessageBusShimImpl shim(kHandle, &g_table);
        auto m = Message::create(L"Name", L"Alias", L"{}");
        EXPECT_EQ(shim.publish(nullptr, false), MODULE_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(shim.request(nullptr, 0, nullptr, 0, false), MODULE_STATUS_INVALID_PARAMETER);
        // Null messages are refused before the table is touched, so the status came from the shim
        // itself.
        EXPECT_TRUE(g_calls.entries.empty());

        EXPECT_EQ(shim.publish(m, false), 0x80000006u); // the library's code, unchanged
        EXPECT_EQ(g_calls.header, m->getHeader());
        EXPECT_EQ(g_calls.name, L"Name");
        EXPECT_EQ(g_calls.alias, L"Alias");
        EXPECT_EQ(g_calls.payload, L"{}");
        // The flag selects the alternative entry: true records 8 where the call above recorded 2.
        // The request with true below likewise records 9 instead of 3.
        shim.publish(m, true);
        ReplyFunction reply;
        EXPECT_EQ(shim.request(m, 9, &reply, 30000, false), 0u);
        EXPECT_EQ(g_calls.index, 9u);
        // The library gets the address of the caller's reply function as its context, and
        // `onReply` later calls through it. The function object must therefore stay alive and in
        // place until the reply arrives or is cancelled. Handlers passed to subscribe follow the
        // same pattern.
        EXPECT_EQ(g_calls.context, &reply);
        EXPECT_EQ(g_calls.timeout, 30000u);
        EXPECT_EQ(g_calls.replyCallback, &MessageBusShimImpl::onReply);
        shim.request(m, 10, &reply, 1, true);
        MessageHandler handler;
        EXPECT_EQ(shim.subscribe(L"Topic", &handler), 7u);
        EXPECT_EQ(g_calls.context, &handler);
        EXPECT_EQ(g_calls.messageCallback, &MessageBusShimImpl::onMessage);
        EXPECT_EQ(shim.subscribeFilter(L"T.*", &handler), 8u);
        EXPECT_EQ(g_calls.name, L"T.*");
        shim.unsubscribe(8);
        shim.cancelRequests();
    }
    // Destruction cancels the handle's requests and closes nothing.
    EXPECT_EQ(g_calls.entries, (std::vector<int>{2, 8, 3, 9, 4, 5, 6, 7, 7}));
}

TEST(MessageBusShimImpl, MessageCallbackBuildsTheMessageAndGuardsTheHandler)
{
    std::shared_ptr<Message> got;
    MessageHandler handler = [&](std::shared_ptr<Message> m)
    {
        got = m;
        return 17u;
    };
    MessageHeader v1;
    // Cleared first, so the session id set below is the only session data that could leak into the
    // built message.
    std::memset(&v1, 0, sizeof(v1));
    v1.constant = 1;
    v1.version = 1;
    // The message built from this header reports version 2 and size 158, that is 150 + 8. The id
    // 99 is carried over, but copying by the size of the newer struct would also have brought in
    // 1234.
    v1.size = 150;
    v1.messageId = 99;
    v1.session.sessionId = 1234; // beyond a version-1 header: not copied
    EXPECT_EQ(MessageBusShimImpl::onMessage(&handler, &v1, L"N", L"", L"P"), 17u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getName(), L"N");
    EXPECT_EQ(got->getAlias(), L"bus_tests.exe"); // an empty alias becomes the receiver's default alias
    EXPECT_EQ(got->getHeader()->version, 2u);
    EXPECT_EQ(got->getHeader()->size, 158u);
    EXPECT_EQ(got->getHeader()->messageId, 99u);
    EXPECT_EQ(got->getHeader()->session.sessionId, 0u);

    EXPECT_EQ(MessageBusShimImpl::onMessage(&handler, nullptr, L"N", L"A", L"P"), 17u);
    EXPECT_EQ(got->getHeader()->size, 0u); // no header: the template

    // Throws an int, which a handler for `std::exception` would miss. The callback must still turn
    // it into a status, since its caller is the library.
    MessageHandler throwing = [](std::shared_ptr<Message>) -> uint32_t { throw 5; };
    EXPECT_EQ(MessageBusShimImpl::onMessage(&throwing, nullptr, L"N", L"A", L"P"),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
    // A handler with no target ends in the same status as one that throws.
    MessageHandler empty;
    EXPECT_EQ(MessageBusShimImpl::onMessage(&empty, nullptr, L"N", L"A", L"P"),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
}

TEST(MessageBusShimImpl, ReplyCallbackPassesStatusAndMessage)
{
    uint64_t index = 0;
    std::shared_ptr<Message> got;
    uint32_t status = 0;
    ReplyFunction reply = [&](uint64_t i, const std::shared_ptr<Message>& m, uint32_t s)
    {
        index = i;
        got = m;
        status = s;
        // An arbitrary value, used to show that the reply function's own return value reaches the
        // library.
        return 3u;
    };
    EXPECT_EQ(MessageBusShimImpl::onReply(&reply, 5, nullptr, L"R", L"A", L"P", 0), 3u);
    EXPECT_EQ(index, 5u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->getPayload(), L"P");
    // A failure status: no message, and the strings are not read (they may be garbage).
    EXPECT_EQ(MessageBusShimImpl::onReply(&reply, 6, nullptr, reinterpret_cast<const wchar_t*>(1), nullptr,
                                          nullptr, MODULE_STATUS_TIMEOUT),
              3u);
    // The previous reply left a message here, so a null now proves that the function was called
    // again and given none.
    EXPECT_FALSE(got);
    EXPECT_EQ(status, MODULE_STATUS_TIMEOUT);
    // Without a reply function there is nothing to call, so the callback answers with a status
    // even though the reply itself succeeded.
    EXPECT_EQ(MessageBusShimImpl::onReply(nullptr, 6, nullptr, L"R", L"A", L"P", 0),
              MODULE_STATUS_INVALID_PARAMETER);
    // This time the exception derives from `std::exception`, and its text is lost: the status is
    // the same as for the int thrown by the message handler above.
    ReplyFunction throwing = [](uint64_t, const std::shared_ptr<Message>&, uint32_t) -> uint32_t
    { throw std::runtime_error("x"); };
    EXPECT_EQ(MessageBusShimImpl::onReply(&throwing, 6, nullptr, L"R", L"A", L"P", 0),
              MODULE_STATUS_UNKNOWN_EXCEPTION);
}
