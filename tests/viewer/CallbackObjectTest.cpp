// The viewer's callback object: its interfaces, texts and what it passes on for each outcome.
#include "viewer/CoOvAlertCallback.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <vector>

namespace
{

using Microsoft::WRL::ComPtr;

// Type and reason start at 99 because 0 is a real value for a reason, so a field nobody wrote can
// be told from one that was passed on. `displaysNull` starts true and can only turn false; it says
// something only when options were seen.
struct Seen
{
    int calls = 0;
    uint32_t alertId = 0;
    uint32_t type = 99;
    uintptr_t link = 0;
    uint32_t reason = 99;
    uint32_t action = 0;
    std::vector<std::pair<DWORD, LONG>> options;
    bool displaysNull = true;
};

// What `info` is depends on `type`, so the type has to be checked before anything is read. Values
// are copied into Seen, which keeps no pointer into the result.
void Record(uint32_t alertId, uint32_t type, const void* info, void* user)
{
    auto* seen = static_cast<Seen*>(user);
    ++seen->calls;
    seen->alertId = alertId;
    seen->type = type;
    if (type == VIREL_LINK_CLICKED)
    {
        // For a link the pointer itself carries the number of the link, 3 in the test below. It
        // points to nothing, so reading through it would crash.
        seen->link = reinterpret_cast<uintptr_t>(info);
        return;
    }
    const auto* result = static_cast<const tagOVVIREL_ALERT_RESULT*>(info);
    seen->reason = result->dwReason;
    seen->action = result->dwSelectedActionID;
    for (DWORD i = 0; i < result->dwOptionCount; ++i)
    {
        seen->options.emplace_back(result->pOptions[i].dwID, result->pOptions[i].bSelected);
        seen->displaysNull = seen->displaysNull && result->pOptions[i].pwszDisplay == nullptr;
    }
}

// A null `seen` gives an object with no outcome function. Otherwise `seen` is passed as the user
// pointer and has to outlive the calls to the object.
ComPtr<Platform::CoOvAlertCallback> Make(Seen* seen)
{
    ComPtr<Platform::CoOvAlertCallback> object = Tessel::MakeComObject<Platform::CoOvAlertCallback>();
    if (seen != nullptr)
    {
        object->setOutcome(Record, seen);
    }
    return object;
}

TEST(AlertCallbackObject, AnswersItsInterfacesOnly)
{
    auto object = Make(nullptr);
    ComPtr<IOvAlertCallback> first;
    ComPtr<IOvAlertCallback2> second;
    ComPtr<IUnknown> unknown;
    EXPECT_EQ(S_OK, object.As(&first));
    EXPECT_EQ(S_OK, object.As(&second));
    EXPECT_EQ(S_OK, object.As(&unknown));
    // The pointer starts with a value that is not null, so the check below proves that the failed
    // query cleared it, as COM requires.
    IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
    EXPECT_EQ(nullptr, dispatch);
    EXPECT_EQ(E_POINTER, object->QueryInterface(IID_IUnknown, nullptr));
}

TEST(AlertCallbackObject, KeepsCopiesOfItsTexts)
{
    auto object = Make(nullptr);
    BSTR value = nullptr;
    ASSERT_EQ(S_OK, object->get_Category(&value));
    ASSERT_NE(nullptr, value) << "an unset text is an empty string, not null";
    EXPECT_EQ(0u, ::SysStringLen(value));
    ::SysFreeString(value);

    BSTR given = ::SysAllocString(L"Firewall");
    ASSERT_EQ(S_OK, object->put_Category(given));
    ::SysFreeString(given); // the object kept its own copy
    ASSERT_EQ(S_OK, object->get_Category(&value));
    EXPECT_STREQ(L"Firewall", value);
    ::SysFreeString(value);

    // Null that was put in comes back as null. This differs from a text never set, which comes
    // back as an empty string, so a caller has to cope with both.
    ASSERT_EQ(S_OK, object->put_Telemetry(nullptr));
    ASSERT_EQ(S_OK, object->get_Telemetry(&value));
    EXPECT_EQ(nullptr, value);
}

TEST(AlertCallbackObject, PassesClosedResultsAndLinks)
{
    Seen seen;
    auto object = Make(&seen);
    // The first option has a display text and the second has none. The check on `displaysNull`
    // expects null for both: ids and states are passed on, the text is not.
    tagOVVIREL_ALERT_OPTION options[2] = {{5, const_cast<wchar_t*>(L"Five"), 1}, {6, nullptr, 0}};
    tagOVVIREL_ALERT_RESULT result{0, 12, 2, options};
    tagOVVIREL_CALLBACK record{};
    record.eCallbackType = VIREL_ALERT_CLOSED;
    record.Info.pAlertResult = &result;
    EXPECT_EQ(S_OK, object->Callback(7, &record));
    EXPECT_EQ(7u, seen.alertId);
    EXPECT_EQ(12u, seen.action);
    EXPECT_EQ((std::vector<std::pair<DWORD, LONG>>{{5, 1}, {6, 0}}), seen.options);
    EXPECT_TRUE(seen.displaysNull);

    // Three options announced with no array: none passed on.
    Seen noOptions;
    auto second = Make(&noOptions);
    tagOVVIREL_ALERT_RESULT bare{2, 0, 3, nullptr};
    record.Info.pAlertResult = &bare;
    EXPECT_EQ(S_OK, second->Callback(8, &record));
    EXPECT_EQ(2u, noOptions.reason);
    EXPECT_TRUE(noOptions.options.empty());

    record.eCallbackType = VIREL_LINK_CLICKED;
    record.Info.dwLinkID = 3;
    // The first object is used again, so its Seen goes from the closed result to the link; the
    // link number has to arrive as 3 and the type has to change.
    EXPECT_EQ(S_OK, object->Callback(7, &record));
    EXPECT_EQ(static_cast<uint32_t>(VIREL_LINK_CLICKED), seen.type);
    EXPECT_EQ(3u, seen.link);
}

TEST(AlertCallbackObject, RefusesBadRecords)
{
    Seen seen;
    auto object = Make(&seen);
    EXPECT_EQ(E_INVALIDARG, object->Callback(1, nullptr));
    tagOVVIREL_CALLBACK record{};
    record.eCallbackType = VIREL_ALERT_CLOSED;
    record.Info.pAlertResult = nullptr;
    EXPECT_EQ(E_INVALIDARG, object->Callback(1, &record));
    // The enumeration value is forced by a cast to cover a callback type the object does not
    // handle.
    record.eCallbackType = static_cast<tagOVVIREL_CALLBACK_TYPE>(5);
    EXPECT_EQ(E_INVALIDARG, object->Callback(1, &record));
    // Bad records have to be refused before the outcome function is reached, so the count is still
    // 0 after three refusals.
    EXPECT_EQ(0, seen.calls);
    // With no outcome function set, a valid record is accepted and goes nowhere.
    auto silent = Make(nullptr);
    tagOVVIREL_ALERT_RESULT result{1, 0, 0, nullptr};
    record.eCallbackType = VIREL_ALERT_CLOSED;
    record.Info.pAlertResult = &result;
    EXPECT_EQ(S_OK, silent->Callback(1, &record));
}

} // namespace
