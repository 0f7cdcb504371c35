// The display server's parts in this process: same-content test and priority queue, the close record,
// the pumping wait, the plug-in helpers against the stand-in plug-in, and the log stream.
#include "AlarmdeskRoadTest.h"
#include "TestSupport.h"

#include "Platform/COvAltPlugin_Helper.h"
#include "alertserver/AlarmdeskModule.h"
#include "alertcontract/AlertRecords.h"
#include "alertserver/LogStream.h"
#include "alertserver/PluginHelpers.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Alarmdesk;

namespace
{

struct Texts
{
    const wchar_t* title;
    const wchar_t* content;
    const wchar_t* details;
    std::vector<const wchar_t*> actions;
    DWORD priority = 5;
};

// Fills a record on the stack with borrowed pointers and gives the item what copyAlertInfo makes
// of it. The item must not keep pointers to info or actions, since both end with this function.
AlertItemPtr Item(const Texts& t, DWORD id = 0)
{
    tagOVVIREL_ALERT_INFO info = {};
    std::vector<tagOVVIREL_ALERT_ACTION> actions;
    for (size_t i = 0; i < t.actions.size(); ++i)
    {
        // Action ids count from 1, so {L"a", L"b"} gets the ids 1 and 2.
        actions.push_back({static_cast<DWORD>(i + 1), const_cast<WCHAR*>(t.actions[i])});
    }
    info.pwszTitle = const_cast<WCHAR*>(t.title);
    info.pwszDefaultContent = const_cast<WCHAR*>(t.content);
    info.pwszDetailsContent = const_cast<WCHAR*>(t.details);
    info.dwActionCount = static_cast<DWORD>(actions.size());
    // An alert without actions passes a null array with its count of 0, not whatever data()
    // returns for an empty vector.
    info.pActions = actions.empty() ? nullptr : actions.data();
    info.dwPriority = t.priority;
    auto item = std::make_shared<ALERT_MGR_ITEM>();
    item->pAlertInfo = copyAlertInfo(&info, nullptr);
    item->dwAlertID = id;
    return item;
}

struct SameCase
{
    const char* what;
    Texts left;
    Texts right;
    bool same;
};

TEST(AlertItem, SameContentComparesTheVisibleTextsOnly)
{
    // The first pair differs in priority, 5 by default against 9, and still counts as the same
    // alert. A null title differs from an empty one although neither shows text, while two nulls
    // match. Five actions make the answer false even when both sides are equal.
    const std::vector<SameCase> cases = {
        {"equal texts and actions",
         {L"T", L"C", L"D", {L"a", L"b"}},
         {L"T", L"C", L"D", {L"a", L"b"}, 9},
         true},
        {"a null and an empty title", {nullptr, L"C", L"D", {}}, {L"", L"C", L"D", {}}, false},
        {"two null titles", {nullptr, L"C", L"D", {}}, {nullptr, L"C", L"D", {}}, true},
        {"case differs", {L"T", L"C", L"D", {}}, {L"t", L"C", L"D", {}}, false},
        {"action text differs", {L"T", L"C", L"D", {L"a"}}, {L"T", L"C", L"D", {L"b"}}, false},
        {"action count differs", {L"T", L"C", L"D", {L"a"}}, {L"T", L"C", L"D", {L"a", L"b"}}, false},
        {"five actions never",
         {L"T", L"C", L"D", {L"1", L"2", L"3", L"4", L"5"}},
         {L"T", L"C", L"D", {L"1", L"2", L"3", L"4", L"5"}},
         false},
    };
    for (const SameCase& c : cases)
    {
        // The right-hand item is a temporary; it lives to the end of this expression, long enough
        // for the reference passed to HasSameContent.
        EXPECT_EQ(c.same, Item(c.left)->HasSameContent(*Item(c.right))) << c.what;
    }
}

TEST(AlertQueue, OrdersByPriorityKeepsArrivalOrderAndRefusesDuplicates)
{
    ALERT_QUEUE_CLASS queue;
    EXPECT_FALSE(queue.Insert(nullptr));
    EXPECT_TRUE(queue.Insert(Item({L"p3", L"", L"", {}, 3}, 1)));
    EXPECT_TRUE(queue.Insert(Item({L"p2a", L"", L"", {}, 2}, 2)));
    EXPECT_TRUE(queue.Insert(Item({L"p2b", L"", L"", {}, 2}, 3)));
    EXPECT_TRUE(queue.Insert(Item({L"last", L"", L"", {}, 0xFFFFFFFF}, 4)));
    EXPECT_TRUE(queue.Insert(Item({L"first", L"", L"", {}, 0}, 5)));
    // Same texts, other priority: a duplicate.
    EXPECT_FALSE(queue.Insert(Item({L"p3", L"", L"", {}, 1}, 6)));
    // The smaller number goes first: priority 0 (id 5), the two of priority 2 in arrival order
    // (ids 2 and 3), priority 3 (id 1), then 0xFFFFFFFF (id 4). That last one shows that
    // priorities compare as unsigned values; as a signed number it would be -1 and lead the queue.
    // The refused id 6 left no trace.
    EXPECT_EQ((std::vector<DWORD>{5, 2, 3, 1, 4}), queue.Ids());
    ASSERT_TRUE(queue.Remove(3));
    EXPECT_FALSE(queue.Remove(3));
    EXPECT_EQ(5u, queue.PopFront()->dwAlertID);
    // Of the five items, Remove took id 3 and PopFront id 5, so 2, 1 and 4 remain. Clear hands
    // those back, and popping the empty queue gives a null item.
    EXPECT_EQ(3u, queue.Count());
    EXPECT_EQ(3u, queue.Clear().size());
    EXPECT_FALSE(queue.PopFront());
}

TEST(AlertQueue, AQueuedItemRevokesItsCallbackWhenFreed)
{
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    {
        // The inner scope releases the interface pointers before CoUninitialize closes the
        // apartment they belong to.
        Microsoft::WRL::ComPtr<IGlobalInterfaceTable> git;
        ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL,
                                           IID_IGlobalInterfaceTable,
                                           reinterpret_cast<void**>(git.GetAddressOf())));
        Microsoft::WRL::ComPtr<IStream> object;
        // A memory stream serves as a COM object that needs no registration of its own; TRUE frees
        // its memory with it.
        ASSERT_EQ(S_OK, ::CreateStreamOnHGlobal(nullptr, TRUE, object.GetAddressOf()));
        DWORD cookie = 0;
        ASSERT_EQ(S_OK, git->RegisterInterfaceInGlobal(object.Get(), IID_IUnknown, &cookie));
        {
            // The item holds the registration's cookie and a reference to the table. This is its
            // only owner, so the end of the scope destroys it, and its destructor has to do the
            // revoking.
            AlertItemPtr item = Item({L"T", L"", L"", {}});
            item->dwCookie = cookie;
            item->git = git;
        }
        Microsoft::WRL::ComPtr<IUnknown> back;
        // The table keeps its own reference to a registered object, so the lookup would still
        // succeed here if the cookie had not been revoked.
        EXPECT_TRUE(FAILED(git->GetInterfaceFromGlobal(cookie, IID_IUnknown,
                                                       reinterpret_cast<void**>(back.GetAddressOf()))));
    }
    ::CoUninitialize();
}

TEST(AlarmdeskModule, TheCloseRecordCarriesReasonActionAndTheOptionStates)
{
    tagOVVIREL_ALERT_OPTION options[2] = {{7, const_cast<WCHAR*>(L"a"), 1}, {9, nullptr, 0}};
    tagOVVIREL_ALERT_INFO info = {};
    info.dwOptionCount = 2;
    info.pOptions = options;
    ALERT_MGR_ITEM item;
    item.pAlertInfo = copyAlertInfo(&info, nullptr);
    tagOVVIREL_CALLBACK* record = nullptr;
    // Without an item there are no options to report, so the answer is 87
    // (ERROR_INVALID_PARAMETER).
    EXPECT_EQ(87u, CAlarmdeskModule::FillCallbackInfo(nullptr, VIREL_ALERT_CLOSED, 1, 2, &record));
    ASSERT_EQ(0u, CAlarmdeskModule::FillCallbackInfo(&item, VIREL_ALERT_CLOSED, 1, 4, &record));
    ASSERT_NE(nullptr, record);
    ASSERT_NE(nullptr, record->Info.pAlertResult);
    EXPECT_EQ(1u, record->Info.pAlertResult->dwReason);
    EXPECT_EQ(4u, record->Info.pAlertResult->dwSelectedActionID);
    ASSERT_EQ(2u, record->Info.pAlertResult->dwOptionCount);
    EXPECT_EQ(7u, record->Info.pAlertResult->pOptions[0].dwID);
    EXPECT_EQ(1, record->Info.pAlertResult->pOptions[0].bSelected);
    // Only ids and states travel back to the client: option 7 had the text "a", and its display
    // pointer is null in the record.
    EXPECT_EQ(nullptr, record->Info.pAlertResult->pOptions[0].pwszDisplay);
    EXPECT_EQ(0, record->Info.pAlertResult->pOptions[1].bSelected);
    CAlarmdeskModule::FreeCallbackInfo(record);
}

TEST(AlarmdeskModule, ThePumpingWaitRefusesBadCountsAndDropsAQuit)
{
    // Manual reset, so once set the event stays signalled, however many waits see it.
    Tessel::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE handles[64] = {};
    for (HANDLE& h : handles)
    {
        h = event.get();
    }
    // A wait that also watches the message queue can take at most 63 handles, because the queue
    // uses one of the 64 places. The refusal is 0xFFFFFFFF, the value of WAIT_FAILED.
    EXPECT_EQ(0xFFFFFFFFu, CAlarmdeskModule::Wait(handles, 64, 0));
    EXPECT_EQ(0xFFFFFFFFu, CAlarmdeskModule::Wait(nullptr, 1, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), CAlarmdeskModule::Wait(handles, 1, 10));
    // A quit (which any program can post to the thread) neither ends the wait nor stays queued.
    ::PostQuitMessage(3);
    ::PostThreadMessageW(::GetCurrentThreadId(), WM_QUIT, 4, 0);
    // The two calls above leave a quit in different ways: one marks the thread as quitting, the
    // other queues a real message. The wait has to consume both and still run its 300 ms.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), CAlarmdeskModule::Wait(handles, 1, 300));
    MSG message;
    EXPECT_FALSE(::PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was kept";
    ::SetEvent(event.get());
    EXPECT_EQ(WAIT_OBJECT_0, CAlarmdeskModule::Wait(handles, 1, 5000));
}

// Shares one plug-in id and one script key between the tests. TearDown deletes both keys even
// after a failed assertion, so no scripted value reaches the next test.
class PluginHelpers : public ::testing::Test
{
protected:
    // The same key as alarmdesktest::kPluginScriptKey.
    static constexpr const wchar_t* kScript = L"Software\\Orvane\\Standins\\AlertPlugin";
    static constexpr const wchar_t* kId = L"AlarmdeskUnitPlugin";

    void TearDown() override
    {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kScript);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(OV_PLATFORM_ALERTS_KEY) + L"\\" + kId).c_str());
    }
    void Use(const wchar_t* variant) { alarmdesktest::RegisterPlugin(kId, variant); }
    void Script(const wchar_t* name, DWORD value)
    {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, kScript, name, REG_DWORD, &value, sizeof(value));
    }
};

TEST_F(PluginHelpers, SuppressionFollowsTheViewerAndTheInformationalOption)
{
    // The two arrays differ only in the second id, 0 against 5, so a different answer can only
    // come from the presence of option 0.
    tagOVVIREL_ALERT_OPTION informational[2] = {{3, nullptr, 0}, {0, nullptr, 0}};
    tagOVVIREL_ALERT_OPTION plain[2] = {{3, nullptr, 0}, {5, nullptr, 0}};
    tagOVVIREL_ALERT_INFO info = {};
    info.pwszTypeID = const_cast<WCHAR*>(L"Unit.Type");
    info.dwOptionCount = 2;

    Use(L"signed");
    Script(L"Visible", 0);
    info.pOptions = informational;
    EXPECT_TRUE(_IsAlertSuppressed(kId, &info)) << "option 0 and an invisible type";
    info.pOptions = plain;
    EXPECT_FALSE(_IsAlertSuppressed(kId, &info)) << "no option 0";
    Script(L"ShownInViewer", 1);
    // The plain options are still in place, so the viewer's flag hides the alert without any
    // option 0.
    EXPECT_TRUE(_IsAlertSuppressed(kId, &info)) << "the viewer's alert";
    EXPECT_FALSE(_IsAlertSuppressed(kId, nullptr));
    EXPECT_FALSE(_IsAlertSuppressed(L"", &info));

    Use(L"noexports");
    info.pOptions = informational;
    // The script still says invisible and shown in the viewer, but this variant offers no function
    // to ask, so the alert is shown.
    EXPECT_FALSE(_IsAlertSuppressed(kId, &info)) << "without IsAlertVisible";
    EXPECT_FALSE(_IsAlertSuppressed(L"NotRegisteredPlugin", &info))
        << "an unbound plug-in never hides an alert";
}

TEST_F(PluginHelpers, SavingOptionsPassesIdsAndStatesAndRefusesMissingTexts)
{
    tagOVVIREL_ALERT_OPTION options[2] = {{11, nullptr, 0}, {12, nullptr, 1}};
    Use(L"signed");
    // A count of 0 succeeds at once even though an array is passed.
    EXPECT_EQ(0u, SaveAlertOptions(kId, L"Unit.Save", L"Saving", L"App", 0, options)) << "nothing to save";
    EXPECT_EQ(87u, SaveAlertOptions(kId, L"Unit.Save", L"", L"App", 2, options));
    EXPECT_EQ(87u, SaveAlertOptions(L"", L"Unit.Save", L"Saving", L"App", 2, options));
    ASSERT_EQ(0u, SaveAlertOptions(kId, L"Unit.Save", L"Saving", L"App", 2, options));
    const auto saved = alarmdesktest::SavedOptions(L"Unit.Save");
    EXPECT_EQ((std::vector<DWORD>{11, 12}), saved.first);
    EXPECT_EQ((std::vector<DWORD>{0, 1}), saved.second) << "the second option was selected";

    Use(L"noexports");
    // 120 is ERROR_CALL_NOT_IMPLEMENTED: the library is registered but has no function to save
    // with.
    EXPECT_EQ(120u, SaveAlertOptions(kId, L"Unit.Save", L"Saving", L"App", 2, options));
}

TEST(LogStream, ConcurrentFirstUsersShareOneStreamAndEachFlushIsOneLine)
{
    logstream* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen)
    {
        // Each thread writes to its own array element, and the array outlives the threads because
        // they are joined below.
        threads.emplace_back([&slot] { slot = logstream::Get(); });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    ASSERT_NE(nullptr, seen[0]);
    for (logstream* s : seen)
    {
        EXPECT_EQ(seen[0], s);
    }
    logstream& stream = *seen[0];
    // A line may be written or dropped, so the test counts the sum; one WriteLine must raise it by
    // exactly one.
    const uint64_t before = stream.Written() + stream.Dropped();
    stream.WriteLine(4, L"file.cpp", L"Fn", 12, L"value ", 42, L" done");
    EXPECT_EQ(before + 1, stream.Written() + stream.Dropped());
    EXPECT_EQ(4u, stream.Level());
    EXPECT_EQ(12, stream.Line());
    // The buffer was rewound: the next line does not carry the last one's text.
    EXPECT_TRUE(static_cast<std::wstringbuf*>(stream.rdbuf())->str().empty());
}

} // namespace
