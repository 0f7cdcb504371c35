// The logger choice: start-up mode against the protected "Logging Mechanism" value, read through the key
// object handed to the builder.
#include "Logging/ETWLogging.h"
#include "Logging/LoggingIf.h"
#include "Logging/TextLogging.h"
#include "TestSupport.h"
#include "core/ObfuscatedRegKey.h"

#include <gtest/gtest.h>

namespace
{
using namespace ETWLogging;

// How the mechanism value gets into the scratch key before the build: not at all, through the
// protected key object, or through an ordinary one.
enum class Stored
{
    Absent,
    Protected,
    Plain
};

// One row of the table: the inputs and whether a text logger must come out. With Absent the
// mechanism is never written, so its number has no effect on the choice.
struct ChoiceCase
{
    uint32_t mode;
    Stored stored;
    DWORD mechanism;
    bool textLogger;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ChoiceCase. A row of mode 0 with a protected 1 is shown as "mode 0, mechanism protected 1".
void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << "mode " << c.mode << ", mechanism "
        << (c.stored == Stored::Absent  ? "absent"
            : c.stored == Stored::Plain ? "plain "
                                        : "protected ")
        << c.mechanism;
}

class LoggerChoiceTest : public ovtest::ScratchTest, public ::testing::WithParamInterface<ChoiceCase>
{
};

TEST_P(LoggerChoiceTest, ModeAgainstLoggingMechanism)
{
    const ChoiceCase& c = GetParam();
    ScratchKey(HKEY_CURRENT_USER);
    Tessel::CObfuscatedRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Open(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), KEY_ALL_ACCESS));
    if (c.stored == Stored::Protected)
    {
        ASSERT_EQ(ERROR_SUCCESS, key.SetDWORDValue(L"Logging Mechanism", c.mechanism));
    }
    else if (c.stored == Stored::Plain)
    {
        // Written through a second key object on the same path, while the builder still reads
        // through the protected one. The table expects such a value to count for nothing: mode 0
        // with a plain 1 gives the trace logger, just as with no value.
        Tessel::CRegKey plain;
        ASSERT_EQ(ERROR_SUCCESS, plain.Open(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), KEY_ALL_ACCESS));
        ASSERT_EQ(ERROR_SUCCESS, plain.SetDWORDValue(L"Logging Mechanism", c.mechanism));
    }

    CDefaultLogBuilder builder;
    // Must start null: the factories tested below refuse a pointer that is already set.
    CLoggingIf* logger = nullptr;
    ASSERT_TRUE(builder.BuildEx(nullptr, L"ChoiceTest", nullptr, nullptr, c.mode, &logger, &key));
    ASSERT_NE(nullptr, logger);
    // Both casts are checked, so a logger of some third type fails the test instead of passing as
    // "not text".
    EXPECT_EQ(c.textLogger, dynamic_cast<CLogging*>(logger) != nullptr);
    EXPECT_EQ(!c.textLogger, dynamic_cast<CETWLogging*>(logger) != nullptr);
    if (auto* text = dynamic_cast<CLogging*>(logger))
    {
        EXPECT_EQ(0, text->Release()); // the factory's reference was the only one
    }
    else
    {
        delete logger; // the trace logger does not count references
    }
}

// The rows follow one rule: a text logger comes out when the mode is 1 or the protected value is
// 1, otherwise a trace logger. The value can therefore switch text logging on (mode 0 or 2 with 1)
// but a stored 0 does not switch it off (mode 1 with 0).
INSTANTIATE_TEST_SUITE_P(
    Table, LoggerChoiceTest,
    ::testing::Values(ChoiceCase{0, Stored::Absent, 0, false}, ChoiceCase{1, Stored::Absent, 0, true},
                      ChoiceCase{0, Stored::Protected, 1, true}, ChoiceCase{1, Stored::Protected, 1, true},
                      ChoiceCase{0, Stored::Protected, 0, false}, ChoiceCase{1, Stored::Protected, 0, true},
                      ChoiceCase{0, Stored::Protected, 2, false}, ChoiceCase{2, Stored::Protected, 2, false},
                      ChoiceCase{2, Stored::Protected, 1, true}, ChoiceCase{0, Stored::Plain, 1, false}));

TEST(LoggerFactories, RefuseAnOccupiedOutPointerAndEmptyNames)
{
    // Lives on the stack and only serves to make the out pointer non-null, so it is never released
    // through that pointer.
    CLogging existing;
    CLoggingIf* occupied = &existing;
    EXPECT_FALSE(CreateFileLogger(nullptr, L"C", nullptr, nullptr, &occupied));
    EXPECT_FALSE(CreateETWLogger(nullptr, L"C", nullptr, nullptr, &occupied));
    CLoggingIf* logger = nullptr;
    EXPECT_FALSE(CreateFileLogger(nullptr, L"", nullptr, nullptr, &logger));
    EXPECT_FALSE(CreateETWLogger(nullptr, L"C", nullptr, L"", &logger));
    // Both refusals must leave the pointer null, which also lets the accepted call below reuse it.
    EXPECT_EQ(nullptr, logger);
    // Null names are accepted.
    ASSERT_TRUE(CreateFileLogger(nullptr, nullptr, nullptr, nullptr, &logger));
    // The result 0 shows that the caller held the only reference.
    EXPECT_EQ(0, logger->Release());
}

} // namespace
