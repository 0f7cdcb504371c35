// The common service's wrappers over the stand-in server: life cycle, forwarding by position, the error
// capture and the cadence flag read from the cache.
#include "Common/XJPClientAPI.h"
#include "MessagingTestSupport.h"
#include "PmqCommon/Utilities.h"
#include "core/ComHolders.h"

#include <gtest/gtest.h>

using Kestro::XJPClientAPI;
using Kestro::XJPGenericCacheObjectAPI;
using Tessel::unique_bstr;

namespace
{
// These tests drive the wrappers XJPClientAPI and XJPGenericCacheObjectAPI, and the
// Messaging::Utilities helpers that read the cache, against a server whose answers are set through
// the fixture. SetText, SetResult, SetDword and SetTokens prepare what the server returns, the
// wrapper is called, and CallsOf then shows which server methods were reached and with what
// arguments. The prepared answers live under a scratch registry key and stay in force until they
// are replaced or deleted, so the order of steps inside a test matters.
class XjpClient : public ovtest::XjpTest
{
};
} // namespace

// E_POINTER has to come from the wrapper itself: no object is held yet, and the empty call list at
// the end proves that nothing was created on demand.
TEST_F(XjpClient, UninitialisedWrappersAnswerEPointerWithoutCallingTheServer)
{
    XJPClientAPI client;
    unique_bstr in(L"x"), out;
    Tessel::unique_safearray tokens;
    EXPECT_FALSE(client.IsInitialized());
    EXPECT_EQ(client.GetAppInfo(in.get(), out.put()), E_POINTER);
    EXPECT_EQ(client.ReportEvent(in.get()), E_POINTER);
    EXPECT_EQ(client.GetTokens(in.get(), tokens.put()), E_POINTER);
    EXPECT_EQ(client.GetPolicy(in.get(), out.put()), E_POINTER);
    EXPECT_EQ(client.GetPolicyItem(in.get(), in.get(), out.put()), E_POINTER);
    EXPECT_EQ(client.GetAppContext(in.get(), out.put()), E_POINTER);
    EXPECT_EQ(client.Forward12(nullptr, nullptr, nullptr, 0), E_POINTER);
    EXPECT_EQ(client.Forward14(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(client.Forward15(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(client.GetLastErrorDescription(), L"");
    XJPGenericCacheObjectAPI cache;
    EXPECT_EQ(cache.GetData(in.get(), in.get(), out.put()), E_POINTER);
    EXPECT_EQ(cache.Forward7(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_TRUE(Calls().empty());
}

TEST_F(XjpClient, InitialiseTwiceKeepsTheFirstObjectAndReMakesAfterUninitialise)
{
    XJPClientAPI client;
    ASSERT_EQ(client.Initialize(), S_OK);
    EXPECT_TRUE(client.IsInitialized());
    // The refused second call must not create a spare object either, so the CreateInstance count
    // stays at 1 until Uninitialize has let the first one go.
    EXPECT_EQ(client.Initialize(), E_UNEXPECTED);
    EXPECT_EQ(CallsOf(L"CreateInstance").size(), 1u);
    client.Uninitialize();
    EXPECT_FALSE(client.IsInitialized());
    client.Uninitialize(); // nothing held: nothing happens
    ASSERT_EQ(client.Initialize(), S_OK);
    EXPECT_EQ(CallsOf(L"CreateInstance").size(), 2u);

    XJPGenericCacheObjectAPI cache;
    ASSERT_EQ(cache.InitObject(), S_OK);
    EXPECT_EQ(cache.InitObject(), E_UNEXPECTED);
    cache.Uninitialize();
    EXPECT_EQ(cache.InitObject(), S_OK);

    // The server refusing creation: its result, and the wrapper stays empty.
    SetResult(L"Create", E_ACCESSDENIED);
    XJPClientAPI refused;
    EXPECT_EQ(refused.Initialize(), E_ACCESSDENIED);
    EXPECT_FALSE(refused.IsInitialized());
    // With the registration gone COM cannot find the class at all, so the code differs from the
    // E_ACCESSDENIED that a registered server answered above.
    Unregister();
    EXPECT_EQ(refused.Initialize(), REGDB_E_CLASSNOTREG);
}

TEST_F(XjpClient, CallsReachTheirMethodsWithTheirArguments)
{
    SetText(L"Policy", L"{\"p\":1}");
    SetText(L"a.b", L"42", L"PolicyItems");
    SetText(L"AppContext", L"{\"c\":2}");
    // Six texts make three name and value pairs, which is why the upper bounds checked below are 2
    // and 1.
    SetTokens({L"X-Token-A", L"va", L"X-Token-B", L"vb", L"X-Token-C", L"vc"});
    XJPClientAPI client;
    ASSERT_EQ(client.Initialize(), S_OK);
    unique_bstr app(L"app"), path(L"a.b"), missing(L"a.c"), out;
    EXPECT_EQ(client.GetPolicy(app.get(), out.put()), S_OK);
    EXPECT_EQ(out.str(), L"{\"p\":1}");
    EXPECT_EQ(client.GetPolicyItem(app.get(), path.get(), out.put()), S_OK);
    EXPECT_EQ(out.str(), L"42");
    EXPECT_EQ(client.GetPolicyItem(app.get(), missing.get(), out.put()), S_OK);
    EXPECT_EQ(out.get(), nullptr); // a missing item: no text
    EXPECT_EQ(client.GetAppContext(app.get(), out.put()), S_OK);
    EXPECT_EQ(out.str(), L"{\"c\":2}");
    EXPECT_EQ(client.GetAppInfo(app.get(), out.put()), S_OK);
    EXPECT_NE(out.str().find(L"primary_url"), std::wstring::npos);
    Tessel::unique_safearray tokens;
    ASSERT_EQ(client.GetTokens(app.get(), tokens.put()), S_OK);
    // One row a token: the first dimension runs over the tokens, the second from 0 (name) to 1 (value).
    LONG rows = -1, columns = -1;
    // SafeArrayGetUBound gives the highest index and not a count: rows 0 to 2 are three tokens,
    // columns 0 to 1 are name and value.
    ASSERT_EQ(::SafeArrayGetUBound(tokens.get(), 1, &rows), S_OK);
    ASSERT_EQ(::SafeArrayGetUBound(tokens.get(), 2, &columns), S_OK);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(columns, 1);
    for (LONG column = 0; column < 2; ++column)
    {
        LONG index[2] = {2, column}; // the third token
        // SafeArrayGetElement hands out a copy of the string that the caller must free, so the raw
        // pointer goes into a holder before anything is checked.
        BSTR cell = nullptr;
        ASSERT_EQ(::SafeArrayGetElement(tokens.get(), index, &cell), S_OK);
        unique_bstr held(cell);
        EXPECT_EQ(held.str(), column == 0 ? L"X-Token-C" : L"vc");
    }
    // The same call gave E_POINTER on an empty wrapper. E_NOTIMPL shows that an initialised one
    // passes it on.
    EXPECT_EQ(client.Forward14(nullptr, nullptr, nullptr), E_NOTIMPL);

    auto items = CallsOf(L"GetPolicyItem");
    // The lookup of the missing item is recorded as well, so two calls are expected although only
    // one returned text.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(ovtest::GetArgs(items[0]), (std::vector<std::wstring>{L"app", L"a.b"}));
}

TEST_F(XjpClient, ErrorCaptureKeepsTheTextOfTheLastFailure)
{
    XJPClientAPI client;
    ASSERT_EQ(client.Initialize(), S_OK);
    unique_bstr app(L"app"), out;
    struct Step
    {
        HRESULT result;
        const wchar_t* description; // null: none given
        DWORD supportErrorInfo;
        const wchar_t* expected;
    };
    // The rows run in order on one client and build on each other: row two expects the text that
    // row one left behind. The last row leaves a text that is not empty, so the check after
    // Uninitialize can tell a kept text from a cleared one.
    const Step steps[] = {
        {E_FAIL, L"policy store offline", 1, L"policy store offline"},
        {S_OK, nullptr, 1, L"policy store offline"},               // a success keeps the text
        {E_ACCESSDENIED, L"second failure", 1, L"second failure"}, // a newer text replaces it
        {E_FAIL, nullptr, 1, L""},                                 // a failure without a text clears it
        {E_FAIL, L"given", 0, L""},                                // no ISupportErrorInfo: no text
        {E_FAIL, L"third", 1, L"third"},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(ovtest::Narrow(step.expected));
        SetResult(L"GetPolicy", step.result);
        // A row without a description must delete the stored value, or the server would still
        // offer the text of the row before.
        if (step.description)
        {
            SetText(L"GetPolicyDescription", step.description);
        }
        else
        {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, ScratchKeyPath().c_str(), L"GetPolicyDescription");
        }
        SetDword(L"SupportErrorInfo", step.supportErrorInfo);
        EXPECT_EQ(client.GetPolicy(app.get(), out.put()), step.result);
        EXPECT_EQ(client.GetLastErrorDescription(), step.expected);
    }
    client.Uninitialize();
    EXPECT_EQ(client.GetLastErrorDescription(), L"third"); // survives Uninitialize
}

TEST_F(XjpClient, CacheBlocksAndTheCadenceFlag)
{
    struct Case
    {
        const wchar_t* block; // null: no block (GetData answers no text)
        HRESULT getData;
        uint32_t code;
        bool flag;
    };
    // Only a JSON boolean counts: the string "true" and the number 1 both give 30, like an absent
    // or unparsable block. A top-level array gives 13. In the last row the block is stored, but
    // the failing GetData decides the result.
    const Case cases[] = {
        {L"{\"last_cadencecall_status\":true}", S_OK, 0, true},
        {L"{\"last_cadencecall_status\":false,\"x\":1}", S_OK, 0, false},
        {L"{\"last_cadencecall_status\":\"true\"}", S_OK, 30, false},
        {L"{\"last_cadencecall_status\":1}", S_OK, 30, false},
        {L"", S_OK, 30, false},
        {nullptr, S_OK, 30, false},
        {L"not json", S_OK, 30, false},
        {L"[true]", S_OK, 13, false},
        {L"{}", E_FAIL, 1359, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.block ? ovtest::Narrow(c.block) : "<none>");
        if (c.block)
        {
            SetText(L"local.pagerun", c.block, L"Cache");
        }
        else
        {
            ::RegDeleteKeyValueW(HKEY_CURRENT_USER, (ScratchKeyPath() + L"\\Cache").c_str(),
                                 L"local.pagerun");
        }
        SetResult(L"GetData", c.getData);
        // The flag starts as the opposite of the row's value. A success must therefore change it,
        // and a failure must leave it as it was, which makes both outcomes visible.
        bool flag = !c.flag;
        EXPECT_EQ(Messaging::Utilities::GetLastCadenceCallStatus(L"app-7", &flag), c.code);
        if (c.code == 0)
        {
            EXPECT_EQ(flag, c.flag);
        }
        else
        {
            EXPECT_EQ(flag, !c.flag); // untouched
        }
    }
    bool flag = false;
    // An empty application id has a code of its own, distinct from the codes in the table.
    EXPECT_EQ(Messaging::Utilities::GetLastCadenceCallStatus(L"", &flag), 87u);
    auto reads = CallsOf(L"GetData");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(ovtest::GetArgs(reads[0]), (std::vector<std::wstring>{L"app-7", L"local.pagerun"}));

    std::wstring data = L"kept";
    SetResult(L"GetData", E_FAIL);
    EXPECT_EQ(Messaging::Utilities::GetXJPLocalCacheData(L"app", L"XJP_Cohort_V1", data), 1359u);
    EXPECT_EQ(data, L"kept");
    // A server that cannot be created gives 12, while one that exists but fails to read gives
    // 1359. The caller's text survives both.
    Unregister();
    EXPECT_EQ(Messaging::Utilities::GetXJPLocalCacheData(L"app", L"XJP_Cohort_V1", data), 12u);
    EXPECT_EQ(data, L"kept");
}
