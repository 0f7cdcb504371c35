// Toasts through the platform double: template choice, texts and image in the XML, the three kinds of
// outcome, failures at every step, the lock around the newest handler, and the real runtime's absence.
#include "alertclient/MetroToastImp.h"
#include "ToastDouble.h"

#include <gtest/gtest.h>

#include <strsafe.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using Microsoft::WRL::ComPtr;
using namespace OvWinRT;
using namespace Beaconry;

namespace
{

// One call of a toast callback: the code it got, the thread it ran on, and which Listener
// instantiation was called.
struct Heard
{
    DWORD code;
    DWORD thread;
    int callback;
};

// Callbacks may run on event threads while the test thread reads the list, so each access to it
// takes this lock.
std::mutex g_heardLock;
std::vector<Heard> g_heard;

// The callback is a plain function pointer without a context argument. The template number
// therefore tells two callbacks apart, and what they hear has to go into globals.
template <int N> void CALLBACK Listener(DWORD code)
{
    std::lock_guard<std::mutex> lock(g_heardLock);
    g_heard.push_back({code, ::GetCurrentThreadId(), N});
}

class ToastTest : public ::testing::Test
{
protected:
    // The list is global and outlives a single test, so calls left by an earlier test must be
    // dropped first.
    void SetUp() override
    {
        std::lock_guard<std::mutex> lock(g_heardLock);
        g_heard.clear();
    }

    // Returns a copy made under the lock, so a test can walk through it without holding the lock.
    std::vector<Heard> HeardSoFar()
    {
        std::lock_guard<std::mutex> lock(g_heardLock);
        return g_heard;
    }

    HRESULT Show(const wchar_t* text1, const wchar_t* text2, const wchar_t* image, int32_t type,
                 PFN_TOAST_CALLBACK callback = &Listener<1>)
    {
        return toasts.DisplayToast(L"Orvane.Suite.Toasts", text1, text2, callback, image, type);
    }

    // Members are initialised in the order of declaration, so the runtime must stand before the
    // toasts object that receives it. The test keeps its own reference to inspect what was
    // recorded. The lambda reads demoMode at the time of the call, so a test can switch it on
    // after construction.
    std::shared_ptr<toastdouble::FakeToastRuntime> runtime =
        std::make_shared<toastdouble::FakeToastRuntime>();
    bool demoMode = false;
    MetroToastImp toasts{runtime, [this] { return demoMode; }};
};

struct TemplateCase
{
    int32_t number;
    const wchar_t* name;
};

class ToastTemplate : public ToastTest, public ::testing::WithParamInterface<TemplateCase>
{
};

TEST_P(ToastTemplate, NumbersOutsideTheTemplatesTakeImageAndText02)
{
    ASSERT_EQ(S_OK, Show(L"Title", nullptr, nullptr, GetParam().number));
    ASSERT_EQ(1u, runtime->record->shown.size());
    EXPECT_EQ(GetParam().name, runtime->record->shown[0].templateName);
    EXPECT_EQ(L"Title", runtime->record->shown[0].texts.at(0));
}

// Numbers 0 to 7 name the platform's eight templates. Values on either side, such as 8, -1 and
// INT32_MIN, fall back to the template of number 1 instead of failing.
INSTANTIATE_TEST_SUITE_P(Table, ToastTemplate,
                         ::testing::Values(TemplateCase{0, L"ToastImageAndText01"},
                                           TemplateCase{1, L"ToastImageAndText02"},
                                           TemplateCase{4, L"ToastText01"}, TemplateCase{7, L"ToastText04"},
                                           TemplateCase{8, L"ToastImageAndText02"},
                                           TemplateCase{9, L"ToastImageAndText02"},
                                           TemplateCase{-1, L"ToastImageAndText02"},
                                           TemplateCase{INT32_MIN, L"ToastImageAndText02"}));

TEST_F(ToastTest, XmlCarriesTheTextsInOrderAndTheImageAsAFileUrl)
{
    ASSERT_EQ(S_OK, Show(L"Threat <removed>", L"Details", L"C:\\Images\\shield.png", 1));
    ASSERT_EQ(1u, runtime->record->shown.size());
    const auto& shown = runtime->record->shown[0];
    EXPECT_EQ(L"Orvane.Suite.Toasts", shown.appId);
    EXPECT_EQ(L"file:///C:\\Images\\shield.png", shown.imageSrc);
    EXPECT_EQ((std::vector<std::wstring>{L"Threat <removed>", L"Details"}), shown.texts);
    EXPECT_EQ(L"<toast><visual><binding template=\"ToastImageAndText02\"><image id=\"1\" "
              L"src=\"file:///C:\\Images\\shield.png\"/><text id=\"1\">Threat &lt;removed&gt;</text><text "
              L"id=\"2\">Details</text></binding></visual></toast>",
              shown.xml);
}

// Template 5 has two text elements and no image. The empty first text is skipped rather than
// written, so "B" moves up into element 1 and element 2 stays empty.
TEST_F(ToastTest, AnEmptyFirstTextLetsTheSecondTakeTheFirstElement)
{
    ASSERT_EQ(S_OK, Show(L"", L"B", nullptr, 5));
    ASSERT_EQ(1u, runtime->record->shown.size());
    EXPECT_EQ((std::vector<std::wstring>{L"B", L""}), runtime->record->shown[0].texts);
    EXPECT_TRUE(runtime->record->shown[0].imageSrc.empty());
}

struct RefusedCase
{
    const wchar_t* text1;
    const wchar_t* text2;
    const wchar_t* image;
    int32_t type;
    HRESULT expected;
};

class ToastRefused : public ToastTest, public ::testing::WithParamInterface<RefusedCase>
{
};

const std::wstring kPath251 = L"C:\\" + std::wstring(248, L'a');
const std::wstring kPath252 = L"C:\\" + std::wstring(249, L'a');

// A refusal is reported by the return value alone: the callback stays silent, so a caller must not
// wait for an outcome after a failed call.
TEST_P(ToastRefused, NothingIsShownAndNoCallbackComes)
{
    const RefusedCase& c = GetParam();
    EXPECT_EQ(c.expected, Show(c.text1, c.text2, c.image, c.type));
    EXPECT_TRUE(runtime->record->shown.empty());
    EXPECT_TRUE(HeardSoFar().empty());
}

// The last row asks for an image in template 5, which has no image element; that is reported as
// ERROR_NOT_FOUND and the image is not silently dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, ToastRefused,
    ::testing::Values(RefusedCase{nullptr, L"", nullptr, 1, E_INVALIDARG}, // no text at all
                      RefusedCase{L"A", L"B", nullptr, 4, E_INVALIDARG},   // two texts, one element
                      RefusedCase{L"A", nullptr, kPath252.c_str(), 1, STRSAFE_E_INSUFFICIENT_BUFFER},
                      RefusedCase{L"A", nullptr, L"C:\\x.png", 5, HRESULT_FROM_WIN32(ERROR_NOT_FOUND)}));

TEST_F(ToastTest, APathOf251CharactersStillFits)
{
    ASSERT_EQ(S_OK, Show(L"A", nullptr, kPath251.c_str(), 0));
    ASSERT_EQ(1u, runtime->record->shown.size());
    EXPECT_EQ(L"file:///" + kPath251, runtime->record->shown[0].imageSrc);
}

TEST_F(ToastTest, RetailDemoModeShowsNothingAndSaysOk)
{
    // The empty list of activated classes shows that demo mode is looked at before the platform is
    // touched at all. The caller gets S_OK, yet no callback will follow.
    demoMode = true;
    EXPECT_EQ(S_OK, Show(L"A", nullptr, nullptr, 1));
    EXPECT_TRUE(runtime->activatedClasses.empty());
    EXPECT_TRUE(runtime->record->shown.empty());
    EXPECT_TRUE(HeardSoFar().empty());
}

// How the toast ended, fired on a thread of its own as the platform does.
struct OutcomeCase
{
    enum Event
    {
        Activated,
        Dismissed,
        Failed
    } event;
    // The reason and the result of reading it are used by the Dismissed event only; the other rows
    // fill them with placeholders.
    ToastDismissalReason reason;
    HRESULT readResult;
    DWORD expectedCode;
    HRESULT expectedInvoke;
};

class ToastOutcome : public ToastTest, public ::testing::WithParamInterface<OutcomeCase>
{
};

TEST_P(ToastOutcome, ReachesTheCallbackOnTheEventsThread)
{
    const OutcomeCase& c = GetParam();
    ASSERT_EQ(S_OK, Show(L"A", L"B", nullptr, 1));
    ASSERT_EQ(1u, runtime->record->shown.size());
    const auto& shown = runtime->record->shown[0];
    // Starts as a failure that no row expects, so an event that never ran cannot pass as a
    // success.
    HRESULT invoked = E_UNEXPECTED;
    DWORD eventThread = 0;
    std::thread events(
        [&]
        {
            eventThread = ::GetCurrentThreadId();
            switch (c.event)
            {
            case OutcomeCase::Activated:
                invoked = shown.Activate();
                break;
            case OutcomeCase::Dismissed:
                invoked = shown.Dismiss(c.reason, c.readResult);
                break;
            case OutcomeCase::Failed:
                invoked = shown.Fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
                break;
            }
        });
    // The join comes before the checks because the event thread writes both local variables
    // without a lock.
    events.join();
    EXPECT_EQ(c.expectedInvoke, invoked);
    const auto heard = HeardSoFar();
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(c.expectedCode, heard[0].code);
    // The callback must run directly on the thread that raised the event, not be handed over to
    // the thread that showed the toast.
    EXPECT_EQ(eventThread, heard[0].thread);
}

// The codes are 0 for a click, 2 when the user closed the toast, 1 for the other dismissals
// including an unknown reason such as 7, and 4 for a failed toast.
INSTANTIATE_TEST_SUITE_P(
    Table, ToastOutcome,
    ::testing::Values(
        OutcomeCase{OutcomeCase::Activated, ToastDismissalReason_UserCanceled, S_OK, 0, S_OK},
        OutcomeCase{OutcomeCase::Dismissed, ToastDismissalReason_UserCanceled, S_OK, 2, S_OK},
        OutcomeCase{OutcomeCase::Dismissed, ToastDismissalReason_ApplicationHidden, S_OK, 1, S_OK},
        OutcomeCase{OutcomeCase::Dismissed, ToastDismissalReason_TimedOut, S_OK, 1, S_OK},
        OutcomeCase{OutcomeCase::Dismissed, static_cast<ToastDismissalReason>(7), S_OK, 1, S_OK},
        // An unreadable reason counts as a plain dismissal, and the read's failure is returned.
        OutcomeCase{OutcomeCase::Dismissed, ToastDismissalReason_UserCanceled, E_ACCESSDENIED, 1,
                    E_ACCESSDENIED},
        OutcomeCase{OutcomeCase::Failed, ToastDismissalReason_UserCanceled, S_OK, 4, S_OK}));

// A null callback is allowed: the handler still takes all three events and answers S_OK to the
// platform.
TEST_F(ToastTest, WithoutACallbackTheEventsOnlyLog)
{
    ASSERT_EQ(S_OK, Show(L"A", nullptr, nullptr, 1, nullptr));
    const auto& shown = runtime->record->shown.at(0);
    EXPECT_EQ(S_OK, shown.Activate());
    EXPECT_EQ(S_OK, shown.Dismiss(ToastDismissalReason_TimedOut));
    EXPECT_EQ(S_OK, shown.Fail(E_FAIL));
    EXPECT_TRUE(HeardSoFar().empty());
}

// The first toast is dismissed only after the second was shown. If a new toast replaced the
// callback of the older one, the first event would reach Listener<2>.
TEST_F(ToastTest, AnEarlierToastStillReachesItsOwnCallback)
{
    ASSERT_EQ(S_OK, Show(L"first", nullptr, nullptr, 1, &Listener<1>));
    ASSERT_EQ(S_OK, Show(L"second", nullptr, nullptr, 1, &Listener<2>));
    ASSERT_EQ(2u, runtime->record->shown.size());
    EXPECT_EQ(S_OK, runtime->record->shown[0].Dismiss(ToastDismissalReason_UserCanceled));
    EXPECT_EQ(S_OK, runtime->record->shown[1].Activate());
    const auto heard = HeardSoFar();
    ASSERT_EQ(2u, heard.size());
    EXPECT_EQ(1, heard[0].callback);
    EXPECT_EQ(2u, heard[0].code);
    EXPECT_EQ(2, heard[1].callback);
    EXPECT_EQ(0u, heard[1].code);
}

// Every failing step of the platform is returned unchanged, and no toast shows.
struct StepFailure
{
    const char* step;
    // A pointer to a member lets one test body set whichever failure the row names.
    HRESULT toastdouble::Failures::*field;
};

class ToastStepFails : public ToastTest, public ::testing::WithParamInterface<StepFailure>
{
};

// The chosen error is expected nowhere else in these tests, so finding it again proves that the
// step's own result was passed through. Two texts, an image and template 1 make the call use the
// text and image paths as well.
TEST_P(ToastStepFails, ItsHresultIsTheResult)
{
    const HRESULT failure = HRESULT_FROM_WIN32(ERROR_ACCESS_DISABLED_BY_POLICY);
    runtime->record->failures.*(GetParam().field) = failure;
    EXPECT_EQ(failure, Show(L"A", L"B", L"C:\\a.png", 1)) << GetParam().step;
    EXPECT_TRUE(runtime->record->shown.empty());
    EXPECT_TRUE(HeardSoFar().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToastStepFails,
    ::testing::Values(StepFailure{"manager factory", &toastdouble::Failures::managerFactory},
                      StepFailure{"template", &toastdouble::Failures::templateContent},
                      StepFailure{"notifier", &toastdouble::Failures::notifierWithId},
                      StepFailure{"notification factory", &toastdouble::Failures::notificationFactory},
                      StepFailure{"notification", &toastdouble::Failures::createNotification},
                      StepFailure{"activated", &toastdouble::Failures::addActivated},
                      StepFailure{"dismissed", &toastdouble::Failures::addDismissed},
                      StepFailure{"failed", &toastdouble::Failures::addFailed},
                      StepFailure{"show", &toastdouble::Failures::show}));

// Text nodes are created for the image source first (when there is one), then per text.
struct TextFailureCase
{
    // One result for each text node, in the order in which the nodes are created.
    std::vector<HRESULT> results;
    HRESULT expected;
};

class ToastTextFails : public ToastTest, public ::testing::WithParamInterface<TextFailureCase>
{
};

// No image is given, so the two nodes counted below belong to the two texts. The count must be 2
// even when the first creation fails: the second text is still tried before the error is returned.
TEST_P(ToastTextFails, TheFirstFailureIsReportedAfterEveryTextWasTried)
{
    runtime->record->failures.createTextNode = GetParam().results;
    EXPECT_EQ(GetParam().expected, Show(L"A", L"B", nullptr, 1));
    EXPECT_EQ(2u, runtime->record->textNodesCreated);
    EXPECT_TRUE(runtime->record->shown.empty());
}

// When both creations fail, the earlier error wins: E_ACCESSDENIED followed by E_OUTOFMEMORY gives
// E_ACCESSDENIED.
INSTANTIATE_TEST_SUITE_P(Table, ToastTextFails,
                         ::testing::Values(TextFailureCase{{E_ACCESSDENIED, S_OK}, E_ACCESSDENIED},
                                           TextFailureCase{{S_OK, E_OUTOFMEMORY}, E_OUTOFMEMORY},
                                           TextFailureCase{{E_ACCESSDENIED, E_OUTOFMEMORY}, E_ACCESSDENIED}));

// Four threads show 25 toasts each through one shared object, 100 in all. The events are raised
// only after the threads have ended, when many later toasts have been shown, so a handler that was
// lost or released too early would show up here.
TEST_F(ToastTest, ConcurrentToastsEachKeepTheirHandler)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // The worker threads only count their failures; the check is made once on the test thread
    // after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kEach; ++i)
                {
                    if (Show(L"A", nullptr, nullptr, 4) != S_OK)
                    {
                        ++failures;
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
    ASSERT_EQ(static_cast<size_t>(kThreads * kEach), runtime->record->shown.size());
    for (const auto& shown : runtime->record->shown)
    {
        EXPECT_EQ(S_OK, shown.Activate());
    }
    // One call for each toast: a lower number would mean a lost handler.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), HeardSoFar().size());
}

// Checks the COM rules for QueryInterface on the handler: a known interface gives S_OK and a
// pointer, an unknown one gives E_NOINTERFACE and sets the output to null.
TEST(ToastEventHandler, AnswersForItsThreeInterfacesAndIUnknownOnly)
{
    ComPtr<MetroToastEventHandler> handler(new MetroToastEventHandler(nullptr));
    for (const IID& iid : {__uuidof(IUnknown), __uuidof(IToastActivatedHandler),
                           __uuidof(IToastDismissedHandler), __uuidof(IToastFailedHandler)})
    {
        ComPtr<IUnknown> answer;
        EXPECT_EQ(S_OK, handler->QueryInterface(iid, reinterpret_cast<void**>(answer.GetAddressOf())));
        EXPECT_NE(nullptr, answer.Get());
    }
    ComPtr<IUnknown> activated;
    ComPtr<IUnknown> unknown;
    handler->QueryInterface(__uuidof(IToastActivatedHandler),
                            reinterpret_cast<void**>(activated.GetAddressOf()));
    handler->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(unknown.GetAddressOf()));
    // The activated interface and IUnknown share one pointer. COM clients compare IUnknown
    // pointers to tell whether two interfaces belong to the same object, so that answer must stay
    // the same.
    EXPECT_EQ(activated.Get(), unknown.Get());
    for (const IID& iid : {__uuidof(IInspectable), __uuidof(IToastNotification), __uuidof(IMarshal)})
    {
        // Starts as a value that is not null, so the check below proves that the handler cleared
        // it.
        void* answer = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, handler->QueryInterface(iid, &answer));
        EXPECT_EQ(nullptr, answer);
    }
}

// Wine has no toast platform: the real runtime must fail cleanly, with no callback.
TEST_F(ToastTest, TheRealRuntimeFailsCleanlyWhereTheClassIsMissing)
{
    // With a null runtime the object uses the real platform instead of the double. The exact error
    // is left open, because only a failure is promised.
    MetroToastImp real(nullptr, [] { return false; });
    const HRESULT hr = real.DisplayToast(L"Orvane.Suite.Toasts", L"A", L"B", &Listener<1>, nullptr, 1);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_TRUE(HeardSoFar().empty());
}

} // namespace
