// The alert category map read from AltCategoryMap.xml, and the messaging questions asked by category.
#include "alertclient/AlertPMQHandler.h"

#include "TestSupport.h"
#include "core/UniqueHandle.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Beaconry;

namespace
{

class CategoryMap : public ovtest::ScratchTest
{
protected:
    std::wstring Write(const std::string& xml, const wchar_t* name = L"AltCategoryMap.xml")
    {
        const std::wstring path = TempDir() + L"\\" + name;
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out << xml;
        return path;
    }
};

const char kMap[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Root>
  <AlertSettings>
    <Alert id="XYZ_1" CategoryID="cat-xyz1" MarketDesc="market-xyz1"/>
    <Alert id="XYZ" CategoryID="cat-xyz" MarketDesc="market-xyz"/>
    <Alert id="NOCAT" MarketDesc="m"/>
    <Alert id="NODESC" CategoryID="cat-nodesc"/>
    <Group><Deeper><Alert id="DEEP" CategoryID="cat-deep" MarketDesc="market-deep">text</Alert></Deeper></Group>
    <Alert id="BOTH" CategoryID="cat-alert" MarketDesc="market-alert"/>
    <Alert id="" CategoryID="cat-empty"/>
    <Alert id="UNI" CategoryID="kat&#xE9;gorie" MarketDesc="&#x65E5;&#x672C;"/>
  </AlertSettings>
  <Alert id="OUTSIDE" CategoryID="cat-outside"/>
  <MessageSettings>
    <Message id="BOTH" CategoryID="cat-message" MarketDesc="market-message"/>
    <Message id="MSG" CategoryID="cat-msg"/>
  </MessageSettings>
</Root>
)";

struct LookupCase
{
    const wchar_t* typeId;
    bool found;
    const wchar_t* category;
    const wchar_t* market;
};

class CategoryLookup : public CategoryMap, public ::testing::WithParamInterface<LookupCase>
{
};

TEST_P(CategoryLookup, GivesCategoryAndMarketDescription)
{
    const LookupCase& c = GetParam();
    CAlertPMQHandler<MockPmqHelper> handler(Write(kMap));
    std::wstring category = L"unchanged";
    std::wstring market = L"unchanged";
    EXPECT_EQ(c.found, handler.GetCategory(c.typeId, category));
    EXPECT_EQ(c.found, handler.GetMarketDescription(c.typeId, market));
    EXPECT_EQ(c.found ? c.category : L"unchanged", category);
    EXPECT_EQ(c.found ? c.market : L"unchanged", market);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CategoryLookup,
    ::testing::Values(LookupCase{L"XYZ_1", true, L"cat-xyz1", L"market-xyz1"},
                      LookupCase{L"XYZ_2", true, L"cat-xyz", L"market-xyz"},
                      LookupCase{L"XYZ_1_A", true, L"cat-xyz", L"market-xyz"}, // only the first underscore
                      LookupCase{L"XYZ", true, L"cat-xyz", L"market-xyz"},
                      LookupCase{L"_XYZ", false, nullptr, nullptr},
                      LookupCase{L"xyz_1", false, nullptr, nullptr}, // case-sensitive
                      LookupCase{L"NOCAT", false, nullptr, nullptr},
                      LookupCase{L"NODESC", true, L"cat-nodesc", L""},
                      LookupCase{L"DEEP_7", true, L"cat-deep", L"market-deep"},
                      LookupCase{L"OUTSIDE", false, nullptr, nullptr},
                      LookupCase{L"BOTH", true, L"cat-alert", L"market-alert"}, // Alert wins over Message
                      LookupCase{L"MSG", true, L"cat-msg", L""}, LookupCase{L"", true, L"cat-empty", L""},
                      LookupCase{L"UNI", true, L"kat\u00E9gorie", L"\u65E5\u672C"},
                      LookupCase{L"UNKNOWN_TYPE", false, nullptr, nullptr}));

TEST_F(CategoryMap, FileWithoutEntriesIsReadAgainUntilItHasOne)
{
    const std::wstring path = Write("<Root><AlertSettings/></Root>");
    CAlertPMQHandler<MockPmqHelper> handler(path);
    std::wstring category;
    EXPECT_FALSE(handler.GetCategory(L"A_1", category));
    EXPECT_FALSE(handler.EnsureCategoryMap());
    Write(R"(<Root><AlertSettings><Alert id="A" CategoryID="late"/></AlertSettings></Root>)");
    EXPECT_TRUE(handler.GetCategory(L"A_1", category));
    EXPECT_EQ(L"late", category);
}

TEST_F(CategoryMap, UnreadableFilesGiveNoMap)
{
    AlertCategoryMap map;
    CAlertsCategory reader;
    EXPECT_FALSE(reader.LoadCategory(TempDir() + L"\\missing.xml", map));
    EXPECT_FALSE(reader.LoadCategory(Write("<Root><AlertSettings><Alert id=\"A\"", L"broken.xml"), map));
    EXPECT_TRUE(map.empty());
}

TEST_F(CategoryMap, ReadSharingLetsOtherReadersInButNotAnExclusiveLock)
{
    const std::wstring path = Write(kMap);
    AlertCategoryMap map;
    {
        Tessel::unique_hfile reader(
            ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(reader);
        EXPECT_TRUE(CAlertsCategory().LoadCategory(path, map));
    }
    map.clear();
    Tessel::unique_hfile locked(
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(locked);
    EXPECT_FALSE(CAlertsCategory().LoadCategory(path, map));
    EXPECT_TRUE(map.empty());
}

std::string Utf16Le(const std::string& ascii)
{
    std::string out("\xFF\xFE", 2);
    for (char c : ascii)
    {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_F(CategoryMap, DocumentTypeDeclarationsAndEntitiesAreRefused)
{
    const std::wstring secret = Write("secret-category", L"secret.txt");
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE Root [<!ENTITY x SYSTEM \"file:///" + ovtest::Narrow(secret) +
        "\">]><Root><AlertSettings><Alert id=\"A\" CategoryID=\"c\" MarketDesc=\"&x;\"/>"
        "</AlertSettings></Root>";
    const std::string internal =
        "<?xml version=\"1.0\"?><!DOCTYPE Root [<!ENTITY a \"aaaaaaaa\">]>"
        "<Root><AlertSettings><Alert id=\"A\" CategoryID=\"&a;\"/></AlertSettings></Root>";
    const std::string plain =
        "<Root><AlertSettings><Alert id=\"A\" CategoryID=\"c\"/></AlertSettings></Root>";
    for (const std::string& text : {external, internal, Utf16Le(internal)})
    {
        AlertCategoryMap map;
        EXPECT_FALSE(CAlertsCategory().LoadCategory(Write(text, L"dtd.xml"), map)) << text;
        EXPECT_TRUE(map.empty());
    }
    // The same document without the declaration is read, also in UTF-16.
    for (const std::string& text : {plain, Utf16Le(plain)})
    {
        AlertCategoryMap map;
        EXPECT_TRUE(CAlertsCategory().LoadCategory(Write(text, L"plain.xml"), map));
        EXPECT_EQ(L"c", map[L"A"].first);
    }
}

TEST_F(CategoryMap, InstalledFileIsInThePlatformCommonFilesFolder)
{
    // HKLM\SOFTWARE\Orvane\TLX "CommonFiles Dir" (64-bit view) names the folder; a backslash is added.
    Tessel::unique_hkey tlx;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, tlx.put(), nullptr));
    const std::wstring folder = TempDir();
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(tlx.get(), L"CommonFiles Dir", 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(folder.c_str()),
                                              static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))));
    Write(R"(<Root><AlertSettings><Alert id="INST" CategoryID="installed"/></AlertSettings></Root>)");
    CAlertPMQHandler<MockPmqHelper> handler;
    std::wstring path;
    EXPECT_TRUE(handler.GetCategoryMappingFile(path));
    std::wstring category;
    EXPECT_TRUE(handler.GetCategory(L"INST_9", category));
    ::RegDeleteValueW(tlx.get(), L"CommonFiles Dir");
    EXPECT_EQ(folder + L"\\AltCategoryMap.xml", path);
    EXPECT_EQ(L"installed", category);
}

// One show asks for the category and the market description: the installed file's place is looked up once
// for both (a missing map sent each lookup to the registry again), while the file itself is tried again.
TEST_F(CategoryMap, InstalledFilePlaceIsLookedUpOncePerHandler)
{
    Tessel::unique_hkey tlx;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Orvane\\TLX", 0, nullptr, 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, tlx.put(), nullptr));
    const auto setFolder = [&](const std::wstring& folder)
    {
        return ::RegSetValueExW(tlx.get(), L"CommonFiles Dir", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(folder.c_str()),
                                static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    };
    struct DropSetting
    {
        HKEY key;
        ~DropSetting() { ::RegDeleteValueW(key, L"CommonFiles Dir"); }
    } drop{tlx.get()};
    const std::wstring first = TempDir() + L"\\first";
    const std::wstring second = TempDir() + L"\\second";
    ASSERT_TRUE(::CreateDirectoryW(first.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(second.c_str(), nullptr));
    const std::string map =
        R"(<Root><AlertSettings><Alert id="ONCE" CategoryID="c" MarketDesc="m"/></AlertSettings></Root>)";
    Write(map, L"second\\AltCategoryMap.xml");
    ASSERT_EQ(ERROR_SUCCESS, setFolder(first)); // no map there

    CAlertPMQHandler<MockPmqHelper> handler;
    std::wstring category, market;
    EXPECT_FALSE(handler.GetCategory(L"ONCE", category));
    // The folder setting changes within the same show: the place found first stays.
    ASSERT_EQ(ERROR_SUCCESS, setFolder(second));
    EXPECT_FALSE(handler.GetMarketDescription(L"ONCE", market));
    std::wstring path;
    EXPECT_TRUE(handler.GetCategoryMappingFile(path));
    EXPECT_EQ(first + L"\\AltCategoryMap.xml", path);
    // The file that appears there is read at the next lookup.
    Write(map, L"first\\AltCategoryMap.xml");
    EXPECT_TRUE(handler.GetMarketDescription(L"ONCE", market));
    EXPECT_EQ(L"m", market);
    // A new handler (the next show) looks the place up again.
    CAlertPMQHandler<MockPmqHelper> next;
    EXPECT_TRUE(next.GetCategoryMappingFile(path));
    EXPECT_EQ(second + L"\\AltCategoryMap.xml", path);
}

// Messaging questions by category, answered by a scripted facilitator: the four the alert client asks
// are scripted, the others are never called here.
class ScriptedFacilitator : public Messaging::Facilitator
{
public:
    bool enabled = true;
    std::wstring enabledCategory;
    int32_t retrieveCode = Messaging::PMQ_STATUS_SUCCESS;
    int32_t threshold = 45;
    std::wstring asked;
    bool IsPMQEnabled() override { return enabled; }
    bool IsCategoryEnabled(const std::wstring& category) override { return category == enabledCategory; }
    int32_t RetrieveMessage(const std::wstring& eventName, const std::wstring& category,
                            std::wstring& message) override
    {
        asked = eventName + L"|" + category;
        if (retrieveCode == Messaging::PMQ_STATUS_SUCCESS)
        {
            message = L"message for " + eventName;
        }
        return retrieveCode;
    }
    int32_t GetTimeoutThreshold(std::wstring category) override
    {
        return category == L"cat-xyz" ? threshold : 0;
    }

    bool IsServerFallbackEnabled(const std::wstring&) override { return Unexpected(false); }
    bool IsControlledByPmq(const std::wstring&) override { return Unexpected(false); }
    int32_t RetrieveMessageWithContext(const std::wstring&, const std::wstring&, Messaging::TextMap,
                                       std::wstring&) override
    {
        return Unexpected(0);
    }
    bool FetchFromEventWithContext(const std::wstring&, Messaging::TextMap, std::wstring&,
                                   Messaging::TextMap&) override
    {
        return Unexpected(false);
    }
    bool FetchFromEvent(const std::wstring&, std::wstring&, Messaging::TextMap&) override
    {
        return Unexpected(false);
    }
    bool FetchFromEventsWithContext(const Messaging::TextSet&, Messaging::TextMap, std::wstring&,
                                    Messaging::TextMap&) override
    {
        return Unexpected(false);
    }
    bool FetchFromEvents(const Messaging::TextSet&, std::wstring&, Messaging::TextMap&) override
    {
        return Unexpected(false);
    }
    bool FetchFromCurrentContext(const Messaging::TextMap&, std::wstring&, Messaging::TextMap&) override
    {
        return Unexpected(false);
    }
    bool GetPmqInstallDir(std::wstring&) override { return Unexpected(false); }
    bool GetPagerunPath(std::wstring&) override { return Unexpected(false); }
    int32_t GetCohortId(int32_t*) override { return Unexpected(-1); }
    int32_t GetLastCadenceCallStatus(std::wstring, bool*) override { return Unexpected(0); }

private:
    template <typename T> static T Unexpected(T answer)
    {
        ADD_FAILURE() << "the alert client asked the facilitator something it never asks";
        return answer;
    }
};

struct MessagingCase
{
    bool facilitator;
    bool enabled;
    const wchar_t* enabledCategory;
    int32_t retrieveCode;
    const wchar_t* typeId;
    bool suppressed;
    bool retrieved;
};

class MessagingByCategory : public CategoryMap, public ::testing::WithParamInterface<MessagingCase>
{
};

TEST_P(MessagingByCategory, AsksTheFacilitatorForTheMappedCategory)
{
    const MessagingCase& c = GetParam();
    auto facilitator = std::make_shared<ScriptedFacilitator>();
    facilitator->enabled = c.enabled;
    facilitator->enabledCategory = c.enabledCategory;
    facilitator->retrieveCode = c.retrieveCode;
    CAlertPMQHandler<CPmqHelper> handler(Write(kMap), CPmqHelper(c.facilitator ? facilitator : nullptr));
    EXPECT_EQ(c.suppressed, handler.IsAlertSuppressedByPMQ(c.typeId));
    std::wstring message;
    EXPECT_EQ(c.retrieved, handler.RetrievePMQMessage(c.typeId, message));
    EXPECT_EQ(c.retrieved ? L"message for " + std::wstring(c.typeId) : L"", message);
    if (c.retrieved)
    {
        EXPECT_EQ(std::wstring(c.typeId) + L"|cat-xyz", facilitator->asked);
    }
    EXPECT_EQ(c.facilitator ? 45u : 0u, handler.GetTimeoutThreshold(L"cat-xyz"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessagingByCategory,
    ::testing::Values(MessagingCase{true, true, L"cat-xyz", 2001, L"XYZ_5", true, true},
                      MessagingCase{true, true, L"cat-xyz", 2051, L"XYZ_5", true, false},
                      MessagingCase{true, true, L"other", 2001, L"XYZ_5", false, false},
                      MessagingCase{true, false, L"cat-xyz", 2001, L"XYZ_5", false, false},
                      MessagingCase{true, true, L"cat-xyz", 2001, L"NOT_MAPPED", false, false},
                      MessagingCase{false, true, L"cat-xyz", 2001, L"XYZ_5", false, false}));

TEST_F(CategoryMap, NullAlertTypeIsRefusedWithoutReadingTheMap)
{
    CAlertPMQHandler<MockPmqHelper> handler(TempDir() + L"\\never-written.xml");
    EXPECT_FALSE(handler.IsAlertSuppressedByPMQ(nullptr));
    EXPECT_FALSE(handler.IsAlertSuppressedByPMQ(L""));
    // The mock's fixed answers: everything enabled, so a mapped alert counts as taken by messaging.
    Write(kMap, L"never-written.xml");
    EXPECT_TRUE(handler.IsAlertSuppressedByPMQ(L"XYZ_1"));
}

// A negative policy threshold means none: it never reaches the pipeline as a huge unsigned time-out.
TEST(PmqHelper, ANegativeThresholdIsZero)
{
    auto facilitator = std::make_shared<ScriptedFacilitator>();
    for (int32_t threshold : {-1, -30, 0})
    {
        facilitator->threshold = threshold;
        EXPECT_EQ(0u, CPmqHelper(facilitator).GetTimeoutThreshold(L"cat-xyz")) << threshold;
    }
    facilitator->threshold = 30;
    EXPECT_EQ(30u, CPmqHelper(facilitator).GetTimeoutThreshold(L"cat-xyz"));
}

// The real factory refuses an empty id; without a facilitator the wrapper answers no to everything.
TEST(PmqHelper, WithoutAFacilitatorEveryAnswerIsNo)
{
    EXPECT_EQ(nullptr, Messaging::MakeFacilitator(L""));
    CPmqHelper helper{std::shared_ptr<Messaging::Facilitator>()};
    EXPECT_FALSE(helper.IsPMQEnabled());
    EXPECT_FALSE(helper.IsCategoryEnabled(L"c"));
    std::wstring message = L"kept";
    EXPECT_FALSE(helper.GetEventMessage(L"e", L"c", message));
    EXPECT_EQ(L"kept", message);
    EXPECT_EQ(0u, helper.GetTimeoutThreshold(L"c"));
}

} // namespace
