// Bus messages, their header and the status names.
#include "message/Message.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Kestro;

// Builds messages and bare headers in memory and checks what the library derives from them: the
// byte size, the defaulted alias, the upgrade to version 2, the session extension and the flag
// bits. A message gets its size from its three texts, while the header methods work on the raw
// structure alone, so no bus has to run. The last test probes the status names at and just beyond
// the known codes.
TEST(Message, NewMessageHasTemplateHeaderAndSize)
{
    auto empty = Message::create(L"", L"x", L"");
    ASSERT_TRUE(empty);
    // 108 + 2 * (0+1 + 1+1 + 0+1)
    EXPECT_EQ(empty->getHeader()->size, 108u + 2u * 4u);
    // The constructor keeps an empty alias, whereas create would put the module file name there
    // and enlarge the message. Three lone terminators give 108 + 2 * 3 = 114.
    Message plain(L"", L"", L"");
    EXPECT_EQ(plain.getHeader()->size, 114u);
    EXPECT_EQ(plain.getHeader()->constant, 1u);
    EXPECT_EQ(plain.getHeader()->version, 2u);
    EXPECT_EQ(plain.getHeader()->flags, 0u);
    EXPECT_EQ(plain.getHeader()->session.tag, 11u);
    EXPECT_EQ(plain.getHeader()->session.length, 8u);
    EXPECT_EQ(plain.getHeader()->session.sessionId, 0u);

    Message named(L"Alarmdesk.Alert.GetId", L"OvAlert", L"{}");
    EXPECT_EQ(named.getHeader()->size, 108u + 2u * (21 + 1 + 7 + 1 + 2 + 1));
}

TEST(Message, EmptyAliasBecomesTheModuleFileName)
{
    auto defaulted = Message::create(L"a", L"", L"");
    ASSERT_TRUE(defaulted);
    EXPECT_EQ(defaulted->getAlias(), L"bus_tests.exe");
    auto given = Message::create(L"a", L"OvAlert", L"p");
    EXPECT_EQ(given->getAlias(), L"OvAlert");
    EXPECT_EQ(given->getPayload(), L"p");
}

TEST(MessageHeader, AssignUpgradesVersionOneAndCopiesVersionTwo)
{
    MessageHeader source;
    // A filler that is neither zero nor a template value shows which fields were copied and which
    // were set anew.
    std::memset(&source, 0xAB, sizeof(source));
    source.version = 1;
    source.size = 200;
    MessageHeader out;
    MessageHeader::assign(&out, &source);
    EXPECT_EQ(out.constant, source.constant);
    EXPECT_EQ(out.flags, source.flags);
    // The upgrade adds the 8 bytes of the session extension to the stated size: 200 + 8 = 208.
    EXPECT_EQ(out.size, 208u);
    EXPECT_EQ(out.version, 2u);
    // These 88 bytes stop short of the session part, which assign fills itself instead of copying
    // the filler.
    EXPECT_EQ(0, std::memcmp(out.sourceRoute, source.sourceRoute, 100 - 12));
    EXPECT_EQ(out.session.tag, 11u);
    EXPECT_EQ(out.session.length, 8u);
    EXPECT_EQ(out.session.sessionId, 0u);

    source.version = 2;
    // A version 2 source is taken byte for byte, so its size stays 200 and the filler in its
    // session part survives.
    MessageHeader::assign(&out, &source);
    EXPECT_EQ(0, std::memcmp(&out, &source, sizeof(source)));

    MessageHeader::assign(&out, nullptr);
    EXPECT_EQ(0, std::memcmp(&out, &kNewMessageHeader, sizeof(out)));
    EXPECT_EQ(out.size, 0u);
}

TEST(MessageHeader, ExtensionOnlyForSessionTypeOnVersionTwo)
{
    Message m(L"n", L"a", L"p");
    MessageHeader* h = m.getHeader();
    ASSERT_NE(h->getExtension(2), nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->getExtension(2)) - reinterpret_cast<uint8_t*>(h), 100);
    EXPECT_EQ(h->getExtension(1), nullptr);
    // 11 is the tag stored inside the extension, not the type by which it is asked for.
    EXPECT_EQ(h->getExtension(11), nullptr);
    h->version = 1;
    EXPECT_EQ(h->getExtension(2), nullptr);
}

TEST(MessageHeader, FlagsAndReplyToken)
{
    Message m(L"n", L"a", L"p");
    MessageHeader* h = m.getHeader();
    h->setFlag(0);
    h->setFlag(4);
    h->setFlag(31);
    // The arguments are bit positions: 1 + 0x10 + 0x80000000 gives 0x80000011.
    EXPECT_EQ(h->flags, 0x80000011u);
    EXPECT_TRUE(h->testFlag(4));
    h->clearFlag(0);
    EXPECT_FALSE(h->testFlag(0));
    EXPECT_EQ(h->flags, 0x80000010u);
    h->replyToken = 77;
    h->clearReplyToken();
    EXPECT_EQ(h->replyToken, 0u);
}

TEST(ModuleStatus, Names)
{
    // The unknown codes sit beside known ones: 0x80000016 follows SESSION_INVALID, 0x80000100
    // follows INVALID_STATE, and 1 lacks the high bit.
    const struct
    {
        uint32_t status;
        const wchar_t* name;
    } cases[] = {
        {0, L"MODULE_STATUS_SUCCESS"},
        {0x80000001, L"MODULE_STATUS_NOT_SUPPORTED"},
        {0x80000002, L"MODULE_STATUS_UNSUCCESSFUL"},
        {0x8000000D, L"MODULE_STATUS_TIMEOUT"},
        {0x8000000F, L"MODULE_STATUS_UNKNOWN_EXCEPTION"},
        {0x80000015, L"MODULE_STATUS_SESSION_INVALID"},
        {0x800000FF, L"MODULE_STATUS_INVALID_STATE"},
        {1, L"MODULE_STATUS_UNKNOWN"},
        {0x80000000, L"MODULE_STATUS_UNKNOWN"},
        {0x80000016, L"MODULE_STATUS_UNKNOWN"},
        {0x80000100, L"MODULE_STATUS_UNKNOWN"},
    };
    for (const auto& c : cases)
    {
        EXPECT_STREQ(getModuleStatusName(c.status), c.name) << std::hex << c.status;
    }
}
