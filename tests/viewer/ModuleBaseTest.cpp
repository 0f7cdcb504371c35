// The module base: base initialisation, the service container, direct messages and replies.
#include "viewer/BaseModule.h"

#include "FakeShim.h"
#include "message/MessageBusClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace
{

using namespace Kestro;

// The manager is built on two null arguments. That is enough here, since these tests need a
// manager that is not null and do not call through it.
std::shared_ptr<internal::ModuleManagerShim> Manager()
{
    return std::make_shared<internal::ModuleManagerShim>(nullptr, nullptr);
}

TEST(ModuleBase, BaseInitializeKeepsWhatItGotAndRegistersTheBus)
{
    BaseModule module(nullptr);
    ASSERT_NE(nullptr, module.container());
    auto bus = std::make_shared<MessageBusClient>(std::make_shared<bustest::FakeShim>(), nullptr);
    ModuleProperties properties{{L"k", L"v"}};
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module.baseInitialize(L"Viewer", L"Second", properties, Manager(), bus));
    EXPECT_EQ(L"Viewer", module.name());
    EXPECT_EQ(L"Second", module.secondName());
    EXPECT_EQ(L"v", module.properties().at(L"k"));
    // The bus can be found in the container under its base type and the unnamed registration, and
    // it is the very same object, not a second client.
    EXPECT_EQ(bus, module.container()->resolve<MessageBus>(Tessel::kUnnamedRegistration));
}

TEST(ModuleBase, BaseInitializeRefusesAMissingManagerOrBus)
{
    BaseModule module(nullptr);
    auto bus = std::make_shared<MessageBusClient>(std::make_shared<bustest::FakeShim>(), nullptr);
    // A missing manager is refused, but the name was stored before that check. The next call has a
    // manager and no bus, and the manager stays stored too, so a refused call can leave parts of
    // its input in the module.
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, module.baseInitialize(L"A", L"", {}, nullptr, bus));
    EXPECT_EQ(L"A", module.name()); // the names stay
    EXPECT_EQ(MODULE_STATUS_INVALID_PARAMETER, module.baseInitialize(L"B", L"", {}, Manager(), nullptr));
    EXPECT_NE(nullptr, module.manager());
    EXPECT_FALSE(module.container()->isRegistered<MessageBus>(Tessel::kUnnamedRegistration));
    // Without a bus every bus slot refuses instead of reaching an empty pointer.
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.publish(Message::create(L"a", L"", L"")));
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.unsubscribe(L"a"));
}

TEST(ServiceContainer, ReplacesFindsAndUnregisters)
{
    Tessel::IOCContainer container;
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    container.registerInstance<int>(L"n", first);
    // A second registration under the same type and name takes the place of the first; it is
    // neither refused nor added beside it.
    container.registerInstance<int>(L"n", second);
    EXPECT_EQ(2, *container.resolve<int>(L"n"));
    EXPECT_EQ(1, first.use_count()); // the replaced factory let its instance go
    EXPECT_EQ(nullptr, container.findFactory<int>(L"other"));
    // The type is part of the key, so an int registered as "n" is not found when a long is asked
    // for under that name.
    EXPECT_FALSE(container.isRegistered<long>(L"n"));
    container.unregister<int>(L"n");
    EXPECT_FALSE(container.isRegistered<int>(L"n"));
}

// Three messages are sent. "Topic.One" matches both subscriptions, "Topic.Two" only the pattern,
// and "Other" none, which makes 1 exact and 2 pattern calls. A message without a match still
// returns success, so the status does not tell whether a handler ran.
TEST(ModuleBase, DirectMessagesReachMatchingSubscriptionsOutsideTheClientLock)
{
    BaseModule module(nullptr);
    auto client = std::make_shared<MessageBusClient>(std::make_shared<bustest::FakeShim>(), nullptr);
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module.baseInitialize(L"M", L"", {}, Manager(), client));
    std::atomic<int> exact{0};
    std::atomic<int> pattern{0};
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module.subscribe(L"Topic.One",
                                                      [&](std::shared_ptr<Message>)
                                                      {
                                                          ++exact;
                                                          return 0u;
                                                      }));
    // A handler that subscribes on the same client would deadlock if it ran under the client's lock.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module.subscribeFilter(L"Topic[.].+", L"pattern",
                                                            [&](std::shared_ptr<Message>)
                                                            {
                                                                ++pattern;
                                                                // The pattern handler runs twice, so "Late" is
                                                                // subscribed a second time on the second message.
                                                                // The status is not looked at; what matters is that
                                                                // the call returns.
                                                                module.subscribe(L"Late",
                                                                                 [](std::shared_ptr<Message>)
                                                                                 { return 0u; });
                                                                return 0u;
                                                            }));
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module.directMessage(std::make_shared<Message>(L"Topic.One", L"a", L"")));
    EXPECT_EQ(MODULE_STATUS_SUCCESS,
              module.directMessage(std::make_shared<Message>(L"Topic.Two", L"a", L"")));
    EXPECT_EQ(MODULE_STATUS_SUCCESS, module.directMessage(std::make_shared<Message>(L"Other", L"a", L"")));
    EXPECT_EQ(1, exact.load());
    EXPECT_EQ(2, pattern.load());
    // After unsubscribe the handler is not reached.
    ASSERT_EQ(MODULE_STATUS_SUCCESS, module.unsubscribe(L"pattern"));
    module.directMessage(std::make_shared<Message>(L"Topic.Two", L"a", L""));
    EXPECT_EQ(2, pattern.load());
}

// The module has not been initialised and so has no bus client. The message is refused as a wrong
// state, unlike the unmatched topic above, which succeeds.
TEST(ModuleBase, DirectMessageNeedsABusClient)
{
    BaseModule module(nullptr);
    EXPECT_EQ(MODULE_STATUS_INVALID_STATE, module.directMessage(std::make_shared<Message>(L"a", L"", L"")));
}

TEST(MessageReply, RoutesBackOnlyWhenARepliesIsWanted)
{
    auto request = Message::create(L"Request", L"r", L"");
    MessageHeader* in = request->getHeader();
    // The route and the source get different bytes that are not zero. A reply that left a field
    // empty or swapped the two would then fail the comparisons below.
    std::memset(in->sourceRoute, 0x5A, sizeof(in->sourceRoute));
    std::memset(in->source, 0x3C, sizeof(in->source));
    in->messageId = 0x1122334455667788ull;

    // The request flag is not set yet, so the result is an ordinary message: no reply flag and
    // token 0, even though the request has a route and an id.
    auto plain = Message::makeReply(request, L"Reply", L"", L"p");
    ASSERT_NE(nullptr, plain);
    EXPECT_FALSE(plain->getHeader()->testFlag(MessageHeader::FlagReply));
    EXPECT_EQ(0u, plain->getHeader()->replyToken);
    EXPECT_EQ(L"p", plain->getPayload());

    // The flag is set in the header of the same request, so the only change between the two calls
    // is that a reply is now wanted.
    in->setFlag(MessageHeader::FlagRequest);
    auto reply = Message::makeReply(request, L"Reply", L"", L"");
    ASSERT_NE(nullptr, reply);
    const MessageHeader* out = reply->getHeader();
    EXPECT_TRUE(out->testFlag(MessageHeader::FlagReply));
    EXPECT_EQ(0, std::memcmp(out->destinationRoute, in->sourceRoute, sizeof(out->destinationRoute)));
    EXPECT_EQ(0, std::memcmp(out->destination, in->source, sizeof(out->destination)));
    // The request's message id moves into the reply token, which ties the reply to its request.
    // The reply's own message id stays 0 and is not copied from the request.
    EXPECT_EQ(in->messageId, out->replyToken);
    EXPECT_EQ(0u, out->messageId);
}

} // namespace
