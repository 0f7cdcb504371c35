// The facade over loggers of the test's choice, the core-library dispatcher and the call-site helpers.
#include "LogRecorder.h"
#include "Logging/LogFacade.h"
#include "Logging/Logger.h"
#include "Logging/LoggingIf.h"
#include "core/FormatString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using namespace ETWLogging;

// A plain logger that records what reaches Write.
class RecordingLogger : public ovtest::QuietLogger
{
public:
    // Holds copies of the strings, because the pointers passed to Write need not stay valid after
    // the call. Write fills it by position, so the member order matters.
    struct Line
    {
        std::wstring file, function, message;
        int line;
        uint32_t level;
    };
    // Counts the call even when the test has set a failing result.
    uint32_t Start() override
    {
        ++starts;
        return startResult;
    }
    // Records the line first and then returns the chosen result, so a failing write still shows up
    // in lines. Null strings become empty ones, since a wstring cannot be built from null.
    uint32_t Write(const wchar_t* file, const wchar_t* function, int line, uint32_t level,
                   const wchar_t* message) override
    {
        lines.push_back({file ? file : L"", function ? function : L"", message ? message : L"", line, level});
        return writeResult;
    }
    bool IsLevelEnabled(uint32_t level) override { return level >= 2; }
    uint32_t GetSeverity() override { return 2; }
    // The count is only recorded and reaching 0 frees nothing, because the logger is a member of
    // the builder. A balanced user leaves it at 0.
    long AddRef() override { return ++refs; }
    long Release() override { return --refs; }

    std::vector<Line> lines;
    uint32_t startResult = 0;
    uint32_t writeResult = 0;
    int starts = 0;
    long refs = 0;
};

// Hands out the recording logger, or refuses, and counts the calls.
class TestBuilder : public CDefaultLogBuilder
{
public:
    // On success it adds a reference on behalf of the caller, who must release it. On refusal it
    // leaves *logger alone; the call is counted in either case.
    bool Build(const wchar_t* component, HMODULE, const wchar_t*, uint32_t, CLoggingIf** logger,
               Tessel::CRegKey*) override
    {
        buildComponent = component ? component : L"(null)";
        ++builds;
        if (!buildSucceeds)
        {
            return false;
        }
        *logger = &recording;
        recording.AddRef();
        return true;
    }
    // Refuses in every case, which pushes the facade on to Build. It notes the product name, with
    // a marker text that tells null from empty.
    bool BuildEx(const wchar_t* product, const wchar_t*, HMODULE, const wchar_t*, uint32_t, CLoggingIf**,
                 Tessel::CRegKey*) override
    {
        buildExProduct = product ? product : L"(null)";
        ++buildExes;
        return false;
    }
    // Lives inside the builder, so the builder has to outlive any facade that still holds this
    // logger.
    RecordingLogger recording;
    bool buildSucceeds = true;
    int builds = 0, buildExes = 0;
    std::wstring buildComponent, buildExProduct;
};

TEST(LogFacade, BuildIsTriedWhenBuildExFailsAndTheLoggerGetsTheLines)
{
    // Declared outside the inner scope, so that the reference count can still be read after the
    // facade has been destroyed.
    TestBuilder builder;
    {
        CLogFacade facade;
        facade.CreateLoggerFromBuilder(L"Prod", L"Comp", nullptr, nullptr, 0, &builder, false);
        EXPECT_EQ(1, builder.buildExes);
        EXPECT_EQ(1, builder.builds);
        EXPECT_EQ(L"Prod", builder.buildExProduct);
        EXPECT_EQ(L"Comp", builder.buildComponent);
        EXPECT_TRUE(facade.IsLevelEnabled(2));
        EXPECT_FALSE(facade.IsLevelEnabled(1));

        EXPECT_EQ(0u, facade.Log(4, L"a\\b.cpp", L"Ns::F", 12, L"%s=%lu %hs", L"wide", 42ul, "narrow"));
        ASSERT_EQ(1u, builder.recording.lines.size());
        const auto& line = builder.recording.lines[0];
        EXPECT_EQ(L"wide=42 narrow", line.message);
        EXPECT_EQ(4u, line.level);
        EXPECT_EQ(12, line.line);
        EXPECT_EQ(L"Ns::F", line.function);
        EXPECT_EQ(L"a\\b.cpp", line.file);

        // A failing write must reach the caller unchanged, and the line is still recorded, as the
        // second one.
        builder.recording.writeResult = 1234;
        EXPECT_EQ(1234u, facade.WriteMessage(L"f", L"g", 1, 5, L"done"));
        // The facade starts the logger before each message and returns its error in place of
        // writing. The count of lines therefore stays at 2.
        builder.recording.startResult = 31;
        EXPECT_EQ(31u, facade.Log(4, L"f", L"g", 1, L"skipped"));
        EXPECT_EQ(2u, builder.recording.lines.size());
    }
    // The facade held one reference and gave it back.
    EXPECT_EQ(0, builder.recording.refs);
}

// Both builder calls refuse, so the facade has no logger. Level tests then say no even for level
// 5, which lets call sites skip their work, and direct log calls return 1627 and do not fail in
// any other way.
TEST(LogFacade, WithoutALoggerLevelTestsAreFalseAndLogCallsReturn1627)
{
    TestBuilder builder;
    builder.buildSucceeds = false;
    CLogFacade facade;
    facade.CreateLoggerFromBuilder(nullptr, L"Comp", nullptr, nullptr, 0, &builder, false);
    EXPECT_EQ(nullptr, facade.Logger());
    EXPECT_FALSE(facade.IsLevelEnabled(5));
    EXPECT_EQ(1627u, facade.Log(5, L"f", L"g", 1, L"x"));
    EXPECT_EQ(1627u, facade.WriteMessage(L"f", L"g", 1, 5, L"x"));
}

// Names given but empty are refused by both factories, whatever the logger choice.
TEST(LogFacade, EmptyComponentOrSubComponentGivesNoLogger)
{
    const struct
    {
        const wchar_t* component;
        const wchar_t* subComponent;
        uint32_t mode;
    } cases[] = {{L"", nullptr, 0}, {L"", nullptr, 1}, {L"Comp", L"", 0}, {L"Comp", L"", 1}};
    for (const auto& c : cases)
    {
        CLogFacade facade;
        // With no builder passed, the facade uses its own way of creating loggers, so the refusals
        // come from the real factories.
        facade.CreateLoggerFromBuilder(nullptr, c.component, nullptr, c.subComponent, c.mode, nullptr, false);
        EXPECT_EQ(nullptr, facade.Logger()) << c.mode;
        EXPECT_FALSE(facade.IsLevelEnabled(4));
        EXPECT_EQ(1627u, facade.Log(4, L"f", L"g", 1, L"x"));
    }
}

TEST(LogFacade, LongMessagesAreCutForPlainLoggersOnlyAbove4160Characters)
{
    TestBuilder builder;
    CLogFacade facade;
    facade.CreateLoggerFromBuilder(nullptr, L"Comp", nullptr, nullptr, 0, &builder, false);
    // The limit that triggers a cut and the length after it are different numbers. 2081 and 4160
    // characters pass whole, while 4161, one over the limit, comes out as 2080.
    for (const auto& c : std::vector<std::pair<size_t, size_t>>{{2081, 2081}, {4160, 4160}, {4161, 2080}})
    {
        const std::wstring text(c.first, L'm');
        facade.Log(4, L"f", L"g", 1, L"%s", text.c_str());
        // Guards the call to back(), which needs at least one recorded line.
        ASSERT_FALSE(builder.recording.lines.empty());
        EXPECT_EQ(c.second, builder.recording.lines.back().message.size()) << c.first;
    }
}

// Calls the logger directly, with no facade between. The inherited operations format the text, cut
// it and pass it to Write with their own level, 5 for critical and 3 for information. This cut
// leaves 4159 characters, a different figure from the facade's.
TEST(LogFacade, FixedLevelOperationsCutAt4159Characters)
{
    RecordingLogger logger;
    const std::wstring text(5000, L'q');
    logger.LogCritical(L"f", L"g", 3, L"%s", text.c_str());
    logger.LogInformation(L"f", L"g", 3, L"%d", 7);
    ASSERT_EQ(2u, logger.lines.size());
    EXPECT_EQ(4159u, logger.lines[0].message.size());
    EXPECT_EQ(5u, logger.lines[0].level);
    EXPECT_EQ(L"7", logger.lines[1].message);
    EXPECT_EQ(3u, logger.lines[1].level);
}

TEST(LogFacade, QualifiedFunctionNamesAreTrimmedFromTheCompilersSpelling)
{
    // The return type, parameters and trailing qualifiers must go, while the namespaces stay. The
    // harder cases are parentheses inside a template argument of the return type, the brackets in
    // operator() and operator<, which belong to the name, a template list in square brackets at
    // the end, and a lambda, which takes the name of its enclosing method.
    const std::pair<const char*, const wchar_t*> cases[] = {
        {"uint32_t Tessel::CLogger::RegisterHandler(Tessel::ILoggingHandler*)",
         L"Tessel::CLogger::RegisterHandler"},
        {"int main(int, char**)", L"main"},
        {"virtual void A::B::Run() const", L"A::B::Run"},
        {"static std::wstring* Ns::C::Make(const wchar_t*)", L"Ns::C::Make"},
        {"std::map<int, std::function<void(int)> > Ns::Table()", L"Ns::Table"},
        {"void Ns::T<Q>::Go(int) [with Q = int]", L"Ns::T<Q>::Go"},
        {"bool Ns::X::operator()(int)", L"Ns::X::operator()"},
        {"bool Ns::X::operator<(const Ns::X&) const", L"Ns::X::operator<"},
        {"Ns::C::Method()::<lambda()>", L"Ns::C::Method"},
        {"plainName", L"plainName"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.second, internal::QualifiedFunctionName(c.first)) << c.first;
    }
    // A null name gives an empty string, and widening a source path also turns forward slashes
    // into backslashes.
    EXPECT_EQ(L"", internal::QualifiedFunctionName(nullptr));
    EXPECT_EQ(L"C:\\src\\x.cpp", internal::WidenSourceText("C:/src/x.cpp"));
}

// ---- Tessel::CLogger ----

class RecordingHandler : public Tessel::ILoggingHandler
{
public:
    // Copies the strings for later comparison. Handle fills it by position, with line last.
    struct Report
    {
        uint32_t type;
        std::wstring file, function, message;
        int line;
    };
    void Handle(uint32_t type, const wchar_t* file, const wchar_t* function, int line,
                const wchar_t* message) override
    {
        reports.push_back(
            {type, file ? file : L"", function ? function : L"", message ? message : L"", line});
    }
    std::vector<Report> reports;
};

// Takes whatever handler the process registered away for the test and puts it back afterwards.
class CLoggerTest : public ::testing::Test
{
protected:
    // Each test needs to begin with no handler registered. Unregistering works only with the
    // handler that is currently registered, so it is looked up first.
    void SetUp() override
    {
        saved = Tessel::CLogger::RegisteredHandler();
        if (saved != nullptr)
        {
            Tessel::CLogger::UnregisterHandler(saved);
        }
    }
    // Clears what the test left registered before restoring the saved handler, because registering
    // over another handler is refused with 5023. With nothing saved, none stays registered.
    void TearDown() override
    {
        Tessel::ILoggingHandler* now = Tessel::CLogger::RegisteredHandler();
        if (now != nullptr)
        {
            Tessel::CLogger::UnregisterHandler(now);
        }
        if (saved != nullptr)
        {
            Tessel::CLogger::RegisterHandler(saved);
        }
    }
    Tessel::ILoggingHandler* saved = nullptr;
};

TEST_F(CLoggerTest, RegistrationRules)
{
    RecordingHandler first, second;
    ASSERT_EQ(0u, Tessel::CLogger::RegisterHandler(Tessel::CLogger::DefaultHandler()));
    EXPECT_EQ(0u, Tessel::CLogger::RegisterHandler(&first)); // replaces the default handler
    EXPECT_EQ(0u, Tessel::CLogger::RegisterHandler(&first)); // the same again
    // Only the default handler gives way to another one. The refused attempt is reported to the
    // handler already in place, as an error of type 2, and that handler stays registered.
    EXPECT_EQ(5023u, Tessel::CLogger::RegisterHandler(&second));
    EXPECT_EQ(&first, Tessel::CLogger::RegisteredHandler());
    ASSERT_EQ(1u, first.reports.size());
    const auto& report = first.reports[0];
    EXPECT_EQ(2u, report.type);
    EXPECT_EQ(72, report.line);
    EXPECT_EQ(L"Logging\\internal_logging", report.file);
    EXPECT_EQ(L"Tessel::CLogger::RegisterHandler", report.function);
    // The message shows each handler's address as eight hex digits. The casts keep the low 32
    // bits, so on a 64-bit build the expected text is built from the same shortened values.
    const std::wstring tail =
        Tessel::FormatWide(L": Registered Logging Handler 0x%08X cannot be replaced with 0x%08X",
                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&first)),
                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(&second)));
    // The system's text for error 5023 comes first and depends on the machine's language, so it is
    // fetched through the same function and not spelled out.
    EXPECT_EQ(Tessel::CLogger::FormatSystemMessage(5023) + tail, report.message);

    // A null handler is refused with 87, and the refusal is reported to the registered handler,
    // which keeps its place.
    EXPECT_EQ(87u, Tessel::CLogger::RegisterHandler(nullptr));
    EXPECT_EQ(62, first.reports.back().line);
    EXPECT_EQ(&first, Tessel::CLogger::RegisteredHandler());
}

TEST_F(CLoggerTest, UnregistrationRules)
{
    RecordingHandler first, second;
    // None registered: the requester hears about it, then none is registered again.
    EXPECT_EQ(5023u, Tessel::CLogger::UnregisterHandler(&second));
    ASSERT_EQ(1u, second.reports.size());
    EXPECT_EQ(107, second.reports[0].line);
    EXPECT_EQ(nullptr, Tessel::CLogger::RegisteredHandler());

    ASSERT_EQ(0u, Tessel::CLogger::RegisterHandler(&first));
    // Another handler registered: both hear about it and the registration stays.
    EXPECT_EQ(5023u, Tessel::CLogger::UnregisterHandler(&second));
    ASSERT_EQ(1u, first.reports.size());
    EXPECT_EQ(115, first.reports[0].line);
    ASSERT_EQ(2u, second.reports.size());
    EXPECT_EQ(120, second.reports[1].line);
    // Both parties get the same text; only the reported line differs, 115 for the registered
    // handler and 120 for the one that asked.
    EXPECT_EQ(first.reports[0].message, second.reports[1].message);
    EXPECT_EQ(&first, Tessel::CLogger::RegisteredHandler());

    EXPECT_EQ(0u, Tessel::CLogger::UnregisterHandler(&first));
    EXPECT_EQ(nullptr, Tessel::CLogger::RegisteredHandler());
    // Null is refused with 87 here too, even though no handler is registered at this point.
    EXPECT_EQ(87u, Tessel::CLogger::UnregisterHandler(nullptr));
}

TEST_F(CLoggerTest, LogFormatsForTheRegisteredHandler)
{
    RecordingHandler handler;
    ASSERT_EQ(0u, Tessel::CLogger::RegisterHandler(&handler));
    // The dispatcher does the formatting, so a handler receives finished text, here x-5, together
    // with the type exactly as the caller gave it.
    EXPECT_EQ(0u, Tessel::CLogger::Log(1, L"file.cpp", L"F", 9, L"%s-%d", L"x", 5));
    ASSERT_EQ(1u, handler.reports.size());
    EXPECT_EQ(L"x-5", handler.reports[0].message);
    EXPECT_EQ(1u, handler.reports[0].type);
}

TEST(CTesselLogHandler, TypesMapToFacadeLevels)
{
    // The types are not ordered by severity the way the levels are: type 2 maps to the highest
    // level in this table, 4, while 3 and 7 both map to 2. Passing a type straight on as a level
    // would therefore misplace messages.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {2, 4}, {3, 2}, {7, 2}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.second, CTesselLogHandler::MapType(c.first)) << c.first;
    }
}

} // namespace
