// The trace-event logger through the trace double: event bytes, message cuts, level rules, the control
// callback and registry overrides.
#include "Logging/ETWLogging.h"
#include "Logging/LogFacade.h"
#include "TestSupport.h"
#include "TraceDouble.h"
#include "core/ObfuscatedRegKey.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace
{
using ETWLogging::CETWLogging;
using ovtest::ParseRecord;
using ovtest::TraceDouble;

// Copies the bytes out instead of casting the pointer, because a header offset need not satisfy
// the alignment of T. The caller must keep offset + sizeof(T) inside the header; nothing is
// checked here.
template <typename T> T At(const unsigned char* bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// With no backslash in the path, find_last_of gives npos, and npos + 1 wraps to 0, so the whole
// string comes back. For example, C:\bin\t.exe gives t.exe and t.exe stays t.exe.
std::wstring FileNameOf(const std::wstring& path)
{
    return path.substr(path.find_last_of(L'\\') + 1);
}

// The buffer starts zeroed, so a failed call yields an empty string. A path that does not fit in
// MAX_PATH characters would come back cut.
std::wstring ExePath()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// Joins a logger to a trace double, so each test can read the events the logger sent and can play
// the part of a controlling session through trace.Enable and trace.Disable. A test calls
// StartLogger itself, which leaves it room to set registry values or a failing registration first.
class ETWLoggingTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        logger = std::make_unique<CETWLogging>(&trace);
        // The process id keeps the component name, and the registry keys built from it, apart from
        // those of another test process running at the same time.
        component = L"EtwTest" + std::to_wstring(GetCurrentProcessId());
    }

    // Initialises and then starts, in that order, because InitializeEx is refused once Start has
    // been called. The optional sub name must be null or non-empty.
    void StartLogger(const wchar_t* sub = nullptr)
    {
        ASSERT_EQ(0u, logger->InitializeEx(nullptr, component.c_str(), nullptr, sub, nullptr));
        ASSERT_EQ(0u, logger->Start());
    }

    void Send(uint32_t level, const wchar_t* message)
    {
        // The text travels as an argument of %s, so a percent sign in it is not read as a format.
        // File, function and line are fixed, and tests compare the parsed record with them.
        logger->Log_ex(level, L"src\\EtwFile.cpp", L"Ns::Class::Method", 77, L"%s", message);
    }

    // Declared before the logger, so it is destroyed after it; the logger holds a pointer to this
    // object for its whole life.
    TraceDouble trace;
    std::unique_ptr<CETWLogging> logger;
    std::wstring component;
};

TEST_F(ETWLoggingTest, DefaultProviderSendsTheDocumentedHeaderAndRecord)
{
    StartLogger();
    EXPECT_TRUE(IsEqualGUID(trace.controlGuid, ETWLogging::kDefaultProviderGuid));
    EXPECT_TRUE(IsEqualGUID(trace.classGuid, ETWLogging::kEventClassGuid));
    EXPECT_EQ(1u, trace.guidCount);
    // Enabling comes before the log call, since the event must carry this session's handle,
    // 0x5150, and level 4 must pass the threshold the session sets.
    ASSERT_EQ(0, trace.Enable(0x5150, 4));

    logger->Log_ex(4, L"C:\\src\\EtwFile.cpp", L"Ns::Class::Method", 77, L"disk %ls at %lu%%", L"full", 93u);
    const auto events = trace.Events();
    ASSERT_EQ(1u, events.size());
    const auto& event = events[0];
    const unsigned char* h = event.header;
    EXPECT_EQ(0x5150u, event.session);
    // The size covers a 48-byte trace header and two 16-byte data descriptors: 48 + 2 * 16 = 80.
    // The descriptors begin at offsets 48 and 64, which puts their lengths at 56 and 72.
    EXPECT_EQ(80, At<uint16_t>(h, 0));
    EXPECT_EQ(0, At<uint16_t>(h, 2));
    EXPECT_EQ(1, h[4]);
    EXPECT_EQ(4, h[5]);
    EXPECT_EQ(2, At<uint16_t>(h, 6));
    // Thread id, process id and time stay zero in the header. The ids that identify the caller are
    // checked further down, in the record.
    EXPECT_EQ(0u, At<uint32_t>(h, 8));
    EXPECT_EQ(0u, At<uint32_t>(h, 12));
    EXPECT_EQ(0u, At<uint64_t>(h, 16));
    // These are the bytes as they lie in memory. The first three fields of a GUID are stored
    // little-endian, so the order differs from the GUID's printed form.
    const unsigned char classGuid[16] = {0xD0, 0xAA, 0x1D, 0xCD, 0xCC, 0x54, 0xE0, 0x11,
                                         0xB8, 0xAF, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
    EXPECT_EQ(0, std::memcmp(h + 24, classGuid, 16));
    EXPECT_EQ(0u, At<uint32_t>(h, 40));
    EXPECT_EQ(0x00120000u, At<uint32_t>(h, 44));
    // The first descriptor measures the binary record and the second the message text, so the two
    // parts travel as separate buffers in one event.
    EXPECT_EQ(event.record.size(), At<uint32_t>(h, 56));
    EXPECT_EQ(0u, At<uint32_t>(h, 60));
    EXPECT_EQ(event.message.size(), At<uint32_t>(h, 72));
    EXPECT_EQ(0u, At<uint32_t>(h, 76));

    const std::string expectedText = "disk full at 93%";
    EXPECT_EQ(expectedText, std::string(event.message.begin(), event.message.end()));

    const auto record = ParseRecord(event.record);
    ASSERT_TRUE(record.complete);
    // Parsing must use up the record exactly; a field added at the end without a matching change
    // in the parser would show here.
    EXPECT_EQ(event.record.size(), record.consumed);
    EXPECT_EQ(GetCurrentProcessId(), record.processId);
    EXPECT_EQ(GetCurrentThreadId(), record.threadId);
    EXPECT_EQ(FileNameOf(ExePath()), record.programFile);
    EXPECT_EQ(L"C:\\src\\EtwFile.cpp", record.sourceFile);
    EXPECT_EQ(L"Ns::Class::Method", record.function);
    EXPECT_EQ(77u, record.line);
    const std::wstring exe = ExePath();
    // The + 1 keeps the trailing backslash, which the folder field of the record includes.
    EXPECT_EQ(exe.substr(0, exe.find_last_of(L'\\') + 1), record.moduleFolder);
    EXPECT_EQ(component, record.component);
    // The record stores the length of the message in bytes. It equals the character count here
    // only because the text is plain ASCII.
    EXPECT_EQ(expectedText.size(), record.messageLength);
}

// One message made of a repeated character. expectedBytes counts UTF-8 bytes and includes the
// terminator when endsWithZero is set, so the cut case expects 2079 + 1 = 2080.
struct MessageCase
{
    const char* name;
    size_t characters;
    wchar_t fill;
    size_t expectedBytes;
    bool endsWithZero;
};

class ETWMessageTest : public ETWLoggingTest, public ::testing::WithParamInterface<MessageCase>
{
};

// Sends without enabling a session, which works because a started logger is enabled by default and
// level 4 passes the default threshold of 3. The size is asserted before the bytes are walked, so
// a wrong length stops the test early.
TEST_P(ETWMessageTest, MessageIsCutAndConvertedToUtf8)
{
    const MessageCase& c = GetParam();
    StartLogger();
    const std::wstring message(c.characters, c.fill);
    Send(4, message.c_str());
    const auto events = trace.Events();
    ASSERT_EQ(1u, events.size());
    const auto& bytes = events[0].message;
    ASSERT_EQ(c.expectedBytes, bytes.size());
    EXPECT_EQ(c.expectedBytes, ParseRecord(events[0].record).messageLength);
    if (c.endsWithZero)
    {
        EXPECT_EQ(0, bytes.back());
    }
    // Every byte before a terminator is the fill character's UTF-8 form, in one piece.
    const size_t body = c.endsWithZero ? bytes.size() - 1 : bytes.size();
    // The first call only measures and the second fills the string. The input length is given as
    // 1, so no terminator is counted, and the fill must be a character that needs a single UTF-16
    // unit.
    int utf8Length = WideCharToMultiByte(CP_UTF8, 0, &c.fill, 1, nullptr, 0, nullptr, nullptr);
    std::string unit(static_cast<size_t>(utf8Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, &c.fill, 1, &unit[0], utf8Length, nullptr, nullptr);
    // A remainder would mean that a multi-byte character had been split. For the euro sign case,
    // 6000 bytes divide evenly into units of 3.
    ASSERT_EQ(0u, body % unit.size());
    for (size_t at = 0; at < body; at += unit.size())
    {
        ASSERT_EQ(0, std::memcmp(bytes.data() + at, unit.data(), unit.size())) << "at byte " << at;
    }
}

// The limit counts characters before conversion: 2000 characters of three bytes give 6000 bytes
// uncut, while 3000 one-byte characters are cut to 2079. Only the cut message carries a
// terminator; one of exactly 2079 characters does not. In the empty case the body is 0 bytes and
// the comparison loop does not run.
INSTANTIATE_TEST_SUITE_P(Cases, ETWMessageTest,
                         ::testing::Values(MessageCase{"small", 5, L'a', 5, false},
                                           MessageCase{"exactly2079", 2079, L'b', 2079, false},
                                           MessageCase{"cutAt2079", 3000, L'c', 2080, true},
                                           MessageCase{"threeByteUtf8OnTheHeap", 2000, 0x20AC, 6000, false},
                                           MessageCase{"twoByteUtf8InTheTail", 1000, 0x00E9, 2000, false},
                                           MessageCase{"empty", 0, L'x', 0, false}),
                         [](const ::testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST_F(ETWLoggingTest, LongComponentGrowsTheRecordAndKeepsTheFieldsInOrder)
{
    // 300 characters exceed the buffer's first 256 bytes in any encoding, so the record has to
    // grow while it is being written. The size assertion below proves that growth took place
    // before the fields are compared.
    component = std::wstring(300, L'k');
    StartLogger();
    Send(4, L"grown");
    const auto events = trace.Events();
    ASSERT_EQ(1u, events.size());
    ASSERT_GT(events[0].record.size(), 256u);
    const auto record = ParseRecord(events[0].record);
    ASSERT_TRUE(record.complete);
    EXPECT_EQ(events[0].record.size(), record.consumed);
    EXPECT_EQ(component, record.component);
    EXPECT_EQ(L"Ns::Class::Method", record.function);
    EXPECT_EQ(5u, record.messageLength);
}

TEST(CEventBuffer, GrowsByHalfItsCapacityAndKeepsItsContents)
{
    ETWLogging::CEventBuffer buffer;
    std::vector<unsigned char> expected;
    for (uint32_t i = 0; i < 65; ++i)
    {
        // Multiplying by 0x01010101 repeats the value in all four bytes, so the expected contents
        // do not depend on byte order. The 65 appends make 260 bytes, 4 more than the first
        // capacity of 256, which forces exactly one growth.
        ASSERT_TRUE(buffer.AppendU32(i * 0x01010101u));
        for (int b = 0; b < 4; ++b)
        {
            expected.push_back(static_cast<unsigned char>(i));
        }
    }
    EXPECT_EQ(384u, buffer.Capacity()); // 260 bytes needed: 1.5 x 256 wins
    ASSERT_EQ(expected.size(), buffer.Length());
    EXPECT_EQ(0, std::memcmp(expected.data(), buffer.Data(), expected.size()));
    // The buffer needs 260 + 1000 = 1260 bytes, and half as much again as 384 is only 576, so the
    // growth step alone would not do.
    std::vector<unsigned char> big(1000, 0xAB);
    ASSERT_TRUE(buffer.Append(big.data(), big.size()));
    EXPECT_EQ(1260u, buffer.Capacity()); // the needed length wins over 576
}

// A threshold, a level, and whether the event goes out. headerLevel is compared only for events
// that are sent; the refused cases hold 0 as a filler.
struct LevelCase
{
    uint32_t threshold;
    uint32_t level;
    bool sent;
    uint8_t headerLevel;
};

class ETWLevelTest : public ETWLoggingTest, public ::testing::WithParamInterface<LevelCase>
{
};

TEST_P(ETWLevelTest, LevelRules)
{
    const LevelCase& c = GetParam();
    StartLogger();
    // Set after the start, because starting can itself set the threshold, as the registry override
    // test shows.
    logger->SetSeverity(c.threshold);
    EXPECT_EQ(c.sent, logger->IsLevelEnabled(c.level));
    Send(c.level, L"level");
    const auto events = trace.Events();
    // The count is asserted, not just expected, because the next step indexes the first event.
    ASSERT_EQ(c.sent ? 1u : 0u, events.size());
    if (c.sent)
    {
        EXPECT_EQ(c.headerLevel, events[0].header[5]);
    }
}

// A level passes when it reaches the threshold, and level 3 passes even at threshold 5. Levels 6
// and 9 go out marked as 3. The threshold is clamped first: 9 acts as 6, so level 5 is refused and
// level 6 sent, and 0 acts as 1, so level 2 is sent.
INSTANTIATE_TEST_SUITE_P(Cases, ETWLevelTest,
                         ::testing::Values(LevelCase{5, 3, true, 3}, LevelCase{5, 4, false, 0},
                                           LevelCase{5, 5, true, 5}, LevelCase{3, 6, true, 3},
                                           LevelCase{3, 9, true, 3}, LevelCase{1, 0, false, 0},
                                           LevelCase{1, 1, true, 1}, LevelCase{0, 2, true, 2},
                                           LevelCase{9, 5, false, 0}, LevelCase{9, 6, true, 3}));

// Needs no started logger: the clamp happens when the threshold is stored, so GetSeverity already
// returns the limited value.
TEST_F(ETWLoggingTest, SeverityIsClampedToOneToSix)
{
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 1}, {1, 1}, {6, 6}, {7, 6}, {100, 6}};
    for (const auto& c : cases)
    {
        logger->SetSeverity(c.first);
        EXPECT_EQ(c.second, logger->GetSeverity()) << c.first;
    }
}

TEST_F(ETWLoggingTest, SessionControlsLevelAndASecondSessionIsIgnored)
{
    StartLogger();
    EXPECT_EQ(3u, logger->GetSeverity());
    ASSERT_EQ(0u, trace.Enable(0xA1, 5));
    EXPECT_EQ(5u, logger->GetSeverity());
    EXPECT_EQ(0xA1u, logger->SessionHandle());

    // The second session gets the success code 0 although its request changes nothing, so the
    // return value does not tell whether a session was accepted.
    ASSERT_EQ(0u, trace.Enable(0xB2, 1));
    EXPECT_EQ(5u, logger->GetSeverity());
    EXPECT_EQ(0xA1u, logger->SessionHandle());

    Send(5, L"to session A");
    // The listening session disables: the flag drops, the threshold stays, the session is forgotten.
    ASSERT_EQ(0u, trace.Disable(0xA1));
    EXPECT_EQ(5u, logger->GetSeverity());
    EXPECT_EQ(0u, logger->IsEnabled());
    EXPECT_EQ(0u, logger->SessionHandle());
    // Level 5 still meets the threshold of 5, so only the dropped enable flag can hold this event
    // back. The count of one event below depends on that.
    Send(5, L"nobody listens");

    const auto events = trace.Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(0xA1u, events[0].session);

    // The next session's enable is taken.
    ASSERT_EQ(0u, trace.Enable(0xB2, 2));
    EXPECT_EQ(2u, logger->GetSeverity());
    EXPECT_EQ(1u, logger->IsEnabled());
}

// Calls the callback directly, with the logger as its context argument. The first call has a valid
// context and an unsupported request, the second a supported request and no context; both must
// give 87, the invalid parameter code.
TEST_F(ETWLoggingTest, ControlRequestsOutsideEnableAndDisableAreRefused)
{
    StartLogger();
    WNODE_HEADER node{};
    EXPECT_EQ(87u, CETWLogging::StaticControlCallback(WMI_GET_ALL_DATA, logger.get(), nullptr, &node));
    EXPECT_EQ(87u, CETWLogging::StaticControlCallback(WMI_ENABLE_EVENTS, nullptr, nullptr, &node));
}

TEST_F(ETWLoggingTest, RegistrationFailureIsReportedOnceAndInitializeAfterStartIsRefused)
{
    // Has to be set before Start, which is where the registration takes place.
    trace.registerResult = ERROR_ACCESS_DENIED;
    ASSERT_EQ(0u, logger->InitializeEx(nullptr, component.c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(static_cast<uint32_t>(ERROR_ACCESS_DENIED), logger->Start());
    // The failed first attempt still leaves the logger started: the second call returns 0 without
    // registering again, and InitializeEx answers 20001 from then on.
    EXPECT_EQ(0u, logger->Start());
    EXPECT_EQ(1, trace.registerCalls);
    EXPECT_EQ(20001u, logger->InitializeEx(nullptr, component.c_str(), nullptr, nullptr, nullptr));
    // Events still go out; no session receives them.
    Send(4, L"lost");
    EXPECT_EQ(1u, trace.Events().size());
}

TEST_F(ETWLoggingTest, EmptyNamesAndUnknownApplicationsAreRefused)
{
    // An empty name is refused while a null sub name is accepted, as in StartLogger, so null and
    // empty must not be swapped for each other.
    EXPECT_EQ(87u, logger->InitializeEx(nullptr, L"", nullptr, nullptr, nullptr));
    EXPECT_EQ(87u, logger->InitializeEx(nullptr, component.c_str(), nullptr, L"", nullptr));
    CETWLogging other(&trace);
    // The process id makes it unlikely that an application key of this name exists in the
    // registry.
    const std::wstring product = L"NoSuchApp" + std::to_wstring(GetCurrentProcessId());
    EXPECT_EQ(87u, other.InitializeEx(product.c_str(), component.c_str(), nullptr, nullptr, nullptr));
}

TEST_F(ETWLoggingTest, StopUnregistersAndDisables)
{
    StartLogger();
    EXPECT_EQ(0u, logger->Close());
    EXPECT_EQ(1, trace.unregisterCalls);
    EXPECT_FALSE(logger->IsStarted());
    EXPECT_EQ(0u, logger->IsEnabled());
    // Level 4 would pass the default threshold of 3, so an empty event list shows that closing is
    // what stopped it.
    Send(4, L"after close");
    EXPECT_TRUE(trace.Events().empty());
}

// Overrides under the provider key: the more specific key (component, then log name) wins.
TEST_F(ETWLoggingTest, RegistryOverridesApplyFromGeneralToSpecific)
{
    const std::wstring provider = L"SOFTWARE\\Orvane\\Logging\\Provider";
    const std::wstring componentKey = provider + L"\\" + component;
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring base = FileNameOf(exe);
    // Drops the extension, because the log name ends in the bare program name. The file name must
    // contain a dot.
    base.resize(base.find_last_of(L'.'));
    const std::wstring logNameKey = componentKey + L"\\" + base;
    // RegCreateKeyExW also creates missing parent keys, so the deepest path can be passed
    // directly. The lambda returns void, which ASSERT_EQ requires.
    auto setDword = [](const std::wstring& path, const wchar_t* name, DWORD value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                                 KEY_SET_VALUE, nullptr, &key, nullptr));
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
        RegCloseKey(key);
    };
    // Written before the start, when overrides are read. The log name key has only Severity, so
    // its 4 replaces the component's 1, while Enable falls back to the component's 0. The logger
    // therefore starts with severity 4 but disabled.
    setDword(componentKey, L"Severity", 1);
    setDword(componentKey, L"Enable", 0);
    setDword(logNameKey, L"Severity", 4);
    StartLogger();
    std::wstring logName;
    EXPECT_EQ(component + L"\\" + base, logger->GetLogName(logName));
    EXPECT_EQ(4u, logger->GetSeverity());
    EXPECT_EQ(0u, logger->IsEnabled());

    // A session's enable is overridden the same way.
    setDword(logNameKey, L"Enable", 1);
    // The session asks for level 2, yet severity stays 4 and Enable is now 1, the value written a
    // moment ago. The overrides are thus read again on each enable request and not kept from the
    // start.
    ASSERT_EQ(0u, trace.Enable(0x77, 2));
    EXPECT_EQ(4u, logger->GetSeverity());
    EXPECT_EQ(1u, logger->IsEnabled());
    // The log name key lies below the component key, so deleting this one tree removes both.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, componentKey.c_str());
}

} // namespace

namespace
{
// An application key of its own under SOFTWARE\Orvane.logging, with protected values.
class ETWApplicationKeyTest : public ETWLoggingTest
{
protected:
    // The base set-up runs first because it creates the logger. The process id gives each test
    // process an application key of its own.
    void SetUp() override
    {
        ETWLoggingTest::SetUp();
        product = L"LogTestApp" + std::to_wstring(GetCurrentProcessId());
        appKey = L"SOFTWARE\\Orvane.logging\\" + product;
    }
    void TearDown() override
    {
        // Removes the application key with the Controller, Session and Provider keys below it, so
        // the next test starts without them.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, appKey.c_str());
        ETWLoggingTest::TearDown();
    }
    // Builds the key tree that InitializeEx reads for a named product. With false it leaves out
    // the session name and nothing else, so a refusal can be put down to that one value.
    void WriteApplicationKey(bool withSessionName)
    {
        // Opens the application key itself when name is null, otherwise the key of that name below
        // it, and hands it to the callable. The auto parameter lets each call pass its own lambda.
        auto sub = [&](const wchar_t* name, auto write)
        {
            Tessel::CObfuscatedRegKey key;
            const std::wstring path = name ? appKey + L"\\" + name : appKey;
            ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, path.c_str()));
            write(key);
        };
        sub(nullptr, [](Tessel::CObfuscatedRegKey& k) { k.SetStringValue(L"Log Path", L"\\Custom\\Logs"); });
        sub(L"Controller",
            [](Tessel::CObfuscatedRegKey& k)
            {
                k.SetStringValue(L"Controller Path", L"C:\\ctl.exe");
                k.SetStringValue(L"Owner Mutex Name", L"Global\\TestOwner");
            });
        sub(L"Session",
            [&](Tessel::CObfuscatedRegKey& k)
            {
                k.SetGUIDValue(L"Session ID Guid", kSession);
                if (withSessionName)
                {
                    k.SetStringValue(L"Session Name", L"TestSession");
                }
            });
        sub(L"Provider", [&](Tessel::CObfuscatedRegKey& k) { k.SetGUIDValue(L"Provider Guid", kProvider); });
    }

    // The session and provider GUIDs differ, so a logger that used one in place of the other would
    // fail the comparisons.
    const GUID kSession = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    const GUID kProvider = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
    std::wstring product;
    std::wstring appKey;
};

TEST_F(ETWApplicationKeyTest, ConfiguredApplicationKeySuppliesTheProvider)
{
    WriteApplicationKey(true);
    ASSERT_EQ(0u, logger->InitializeEx(product.c_str(), component.c_str(), nullptr, nullptr, nullptr));
    const auto& properties = logger->Properties();
    EXPECT_EQ(L"TestSession", properties.sessionName);
    EXPECT_EQ(L"Global\\TestOwner", properties.ownerMutexName);
    EXPECT_TRUE(IsEqualGUID(kSession, properties.sessionGuid));
    EXPECT_EQ(appKey + L"\\Provider", properties.providerKeyPath);
    // Compares only the end of the folder, since the configured path is appended to a base folder.
    // The 12 is the length of \Custom\Logs.
    EXPECT_EQ(L"\\Custom\\Logs", properties.logFolder.substr(properties.logFolder.size() - 12));
    ASSERT_EQ(0u, logger->Start());
    EXPECT_TRUE(IsEqualGUID(kProvider, trace.controlGuid));
}

TEST_F(ETWApplicationKeyTest, ApplicationKeyWithoutSessionNameGivesNoLogger)
{
    WriteApplicationKey(false);
    EXPECT_EQ(87u, logger->InitializeEx(product.c_str(), component.c_str(), nullptr, nullptr, nullptr));
    ETWLogging::CLoggingIf* created = nullptr;
    // The factory reports the same refusal as false and must hand out no logger, so the caller has
    // nothing to release.
    EXPECT_FALSE(ETWLogging::CreateETWLogger(product.c_str(), component.c_str(), nullptr, nullptr, &created));
    EXPECT_EQ(nullptr, created);
}
} // namespace

namespace
{
// The facade over a trace-event logger: the logger formats (and cuts) the message itself.
class TraceBuilder : public ETWLogging::CDefaultLogBuilder
{
public:
    explicit TraceBuilder(ovtest::TraceDouble& trace) : m_trace(trace) {}
    // Initialises the logger before handing it out. On failure it deletes the object itself and
    // leaves both *logger and made untouched, as nobody else has seen the pointer yet.
    bool BuildEx(const wchar_t* product, const wchar_t* component, HMODULE module, const wchar_t* sub,
                 uint32_t, ETWLogging::CLoggingIf** logger, Tessel::CRegKey*) override
    {
        auto* created = new CETWLogging(&m_trace);
        if (created->InitializeEx(product, component, module, sub, nullptr) != 0)
        {
            delete created;
            return false;
        }
        *logger = created;
        // A second pointer to the same logger, kept so that the test can delete it once the facade
        // is gone.
        made = created;
        return true;
    }
    CETWLogging* made = nullptr;

private:
    ovtest::TraceDouble& m_trace;
};

TEST(ETWFacade, FacadeSendsEventsThroughTheExtendedLogger)
{
    // Must outlive the builder, which holds a reference to it, and the logger, which holds a
    // pointer.
    TraceDouble trace;
    TraceBuilder builder(trace);
    {
        ETWLogging::CLogFacade facade;
        // The facade logs through the builder's logger, so this scope must end before the logger
        // is deleted below.
        facade.CreateLoggerFromBuilder(nullptr, L"FacadeEtw", nullptr, nullptr, 0, &builder, false);
        ASSERT_NE(nullptr, builder.made);
        EXPECT_TRUE(facade.IsLevelEnabled(4));
        EXPECT_FALSE(facade.IsLevelEnabled(1));
        EXPECT_EQ(0u, facade.Log(4, L"f.cpp", L"Ns::F", 9, L"%s %d", L"x", 5));
        // Still 1 here: the logger registers with the trace system once, by the time the first
        // message has been logged.
        EXPECT_EQ(1, trace.registerCalls);
        // A message below the threshold is no error: the call returns 0 and sends nothing, which
        // is why four log calls leave only three events.
        EXPECT_EQ(0u, facade.Log(1, L"f.cpp", L"Ns::F", 9, L"below the threshold"));
        EXPECT_EQ(0u, facade.WriteMessage(L"f.cpp", L"Ns::F", 10, 5, L"done"));
        const std::wstring longText(3000, L'z');
        EXPECT_EQ(0u, facade.Log(4, L"f.cpp", L"Ns::F", 11, L"%s", longText.c_str()));

        const auto events = trace.Events();
        ASSERT_EQ(3u, events.size());
        EXPECT_EQ("x 5", std::string(events[0].message.begin(), events[0].message.end()));
        EXPECT_EQ("done", std::string(events[1].message.begin(), events[1].message.end()));
        EXPECT_EQ(5, events[1].header[5]);
        // The 3000 characters arrive as 2079 plus a terminator, the logger's own cut, and not the
        // longer limit that plain loggers get from the facade.
        EXPECT_EQ(2080u, events[2].message.size());
    }
    delete builder.made; // the trace logger counts no references; the facade never frees it
}
} // namespace
