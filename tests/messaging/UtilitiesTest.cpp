// Messaging utilities: strict UTF-8 both ways, joining body pieces, status texts and the COM guard.
#include "MessagingTestSupport.h"
#include "PmqCommon/AutoCOMController.h"
#include "PmqCommon/Utilities.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Messaging::Utilities;

namespace
{
// U+1F600 (grinning face): one surrogate pair in UTF-16, one four-byte sequence in UTF-8.
const std::wstring kEmojiWide = L"a\xD83D\xDE00z";
const std::string kEmojiUtf8 = "a\xF0\x9F\x98\x80z";

class Conversions : public ovtest::XjpTest
{
};
} // namespace

TEST_F(Conversions, EmojiConvertsBothWaysAsOneCharacter)
{
    EXPECT_EQ(convertFromWide(kEmojiWide), kEmojiUtf8);
    EXPECT_EQ(convertToWide(kEmojiUtf8), kEmojiWide);
    EXPECT_EQ(convertToWide(convertFromWide(L"\u00e9\u20ac")), L"\u00e9\u20ac");
    EXPECT_EQ(convertFromWide(L""), "");
    EXPECT_TRUE(CallsOf(L"ReportEvent").empty()); // no failure, no report
}

TEST_F(Conversions, InvalidInputGivesEmptyTextAndOneReportEach)
{
    struct Case
    {
        std::string utf8;
    };
    const std::string bad[] = {
        std::string("\x80"
                    "abc"),          // a stray continuation byte first
        std::string("ab\xC3"),       // cut inside a character
        std::string("\xED\xA0\x80"), // an encoded surrogate
        std::string("\xC0\xAF"),     // an overlong form
    };
    for (const auto& text : bad)
    {
        EXPECT_EQ(convertToWide(text), L"") << text.size();
    }
    EXPECT_EQ(convertFromWide(std::wstring(L"x\xD800y")), ""); // an unpaired surrogate
    auto reports = CallsOf(L"ReportEvent");
    ASSERT_EQ(reports.size(), 5u);
    Kestro::JSONFormatter envelope;
    ASSERT_TRUE(envelope.parse(ovtest::GetArgs(reports[0]).at(0)));
    Kestro::JSONFormatter event, data;
    ASSERT_TRUE(envelope.getObject(L"event", event));
    ASSERT_TRUE(event.getObject(L"event_data", data));
    EXPECT_EQ(ovtest::GetString(data, L"MethodName"), L"Messaging::Utilities::convertToWide");
    EXPECT_EQ(ovtest::GetString(data, L"Component"), L"Utilities");
    EXPECT_EQ(ovtest::GetString(data, L"ErrorId"), L"12000008");
    EXPECT_EQ(
        ovtest::GetString(data, L"AdditionalInfo").rfind(L"Failed to convert received message. Error ", 0),
        0u);
}

TEST_F(Conversions, JoinToWideJoinsBytesSoACharacterMaySpanPieces)
{
    std::wstring out = L"old";
    EXPECT_EQ(JoinToWide(out, {}), 2001);
    EXPECT_EQ(out, L"");
    out = L">";
    EXPECT_EQ(JoinToWide(out, {"ab", "c"}), 2001);
    EXPECT_EQ(out, L">abc");
    // The emoji cut between its second and third byte, as a 1024-byte read may cut it.
    out.clear();
    EXPECT_EQ(JoinToWide(out, {kEmojiUtf8.substr(0, 3), kEmojiUtf8.substr(3)}), 2001);
    EXPECT_EQ(out, kEmojiWide);
    // A piece that is not UTF-8 fails the whole join and leaves the output.
    out = L"kept";
    EXPECT_EQ(JoinToWide(out, {"ok", "\x80"}), 3201);
    EXPECT_EQ(out, L"kept");
    EXPECT_EQ(CallsOf(L"ReportEvent").size(), 1u);
}

TEST(Utilities, JoinToWideBoundsThePieceCount)
{
    std::vector<std::string> pieces(kMaxJoinPieces, "x");
    std::wstring out;
    EXPECT_EQ(JoinToWide(out, pieces), 2001);
    EXPECT_EQ(out.size(), kMaxJoinPieces);
    pieces.push_back("y");
    out = L"kept";
    EXPECT_EQ(JoinToWide(out, pieces), 3201);
    EXPECT_EQ(out, L"kept");
}

TEST(Utilities, StatusTextsAndHResultText)
{
    EXPECT_EQ(GetPolicyStatusText(2201), L"GetPolicySettings() has invalid input");
    EXPECT_EQ(GetPolicyStatusText(2202), L"XJP GetPolicyItem has empty result");
    EXPECT_EQ(GetPolicyStatusText(2203), L"XJP GetPolicyItem Failed");
    EXPECT_EQ(GetPolicyStatusText(2001), L"Unknown failure");
    EXPECT_EQ(HResultToString(0x80004005u), L"80004005");
    EXPECT_EQ(HResultToString(0xAu), L"a");
    EXPECT_EQ(HResultToString(0), L"0");
}

TEST_F(Conversions, MapConversionKeepsTheFirstOfKeysThatCollide)
{
    EXPECT_TRUE(convertMapFromWide({}).empty());
    Messaging::TextMap map{{L"k\u00e9", L"v\u00e9"}, {L"plain", L""}};
    auto utf8 = convertMapFromWide(map);
    ASSERT_EQ(utf8.size(), 2u);
    EXPECT_EQ(utf8.at("k\xC3\xA9"), "v\xC3\xA9");
    EXPECT_EQ(utf8.at("plain"), "");
    // Two keys that both fail convert to the same empty text: one entry stays.
    Messaging::TextMap colliding{{std::wstring(L"\xD800"), L"1"}, {std::wstring(L"\xDC00"), L"2"}};
    EXPECT_EQ(convertMapFromWide(colliding).size(), 1u);
}

TEST(AutoCOMController, PairsItsOwnInitialisationInEitherApartment)
{
    std::thread(
        []
        {
            {
                Messaging::AutoCOMController guard;
                EXPECT_TRUE(guard.Initialized());
                // Inside the guard the thread is in the multi-threaded apartment.
                EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
            }
            // Released: the thread can now choose another apartment.
            EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            {
                Messaging::AutoCOMController guard; // joins the thread's single-threaded apartment (S_FALSE)
                EXPECT_TRUE(guard.Initialized());
            }
            // One uninitialisation was the guard's; the thread's own STA is still there.
            EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
            ::CoUninitialize();
        })
        .join();
}
