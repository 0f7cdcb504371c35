// Alert records: the layouts the type library promises, the type library itself, and the deep copy and
// release (allocations counted through COM's malloc spy).
#include "TestSupport.h"

#include "alertcontract/AlertRecords.h"
#include "alertcontract/OvAlertLib.h"
#include "alertserver/PluginHelpers.h"

#include <oleauto.h>

#include <atomic>
#include <string>
#include <vector>

// These sizes hold with 8-byte pointers and natural alignment. An action is a 4-byte id, 4 bytes
// of padding and a pointer, 16 in all; an option adds a flag that is padded out to 8, giving 24. A
// field added, widened or moved across a padding gap stops the build here, before any test runs.
static_assert(sizeof(tagOVVIREL_ALERT_INFO) == 136, "alert info layout");
static_assert(sizeof(tagOVVIREL_ALERT_ACTION) == 16, "action layout");
static_assert(sizeof(tagOVVIREL_ALERT_OPTION) == 24, "option layout");
static_assert(sizeof(tagOVVIREL_CALLBACK) == 16, "callback layout");
static_assert(sizeof(tagOVVIREL_CALLBACK_INFO) == 8, "callback info layout");
static_assert(sizeof(tagOVVIREL_ALERT_RESULT) == 24, "result layout");
static_assert(sizeof(tagVISTULE_NOTIFICATION_INFO) == 32, "notification layout");

namespace
{

// Counts live task-memory blocks; can make the Nth allocation fail.
class CountingSpy : public IMallocSpy
{
public:
    // Blocks handed to callers and not yet freed. A test expects 0 once its copy is released.
    std::atomic<long> live{0};
    // Counts allocations made since the last reset, freed or not, so that failAt can pick one by
    // its position.
    std::atomic<long> allocations{0};
    long failAt = 0; // 1-based allocation number to fail; 0: none

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override
    {
        if (iid == IID_IUnknown || iid == IID_IMallocSpy)
        {
            *out = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the spy is a member of the fixture and lives as long as the
    // test; no Release may destroy it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T request) override { return request; }
    void* STDMETHODCALLTYPE PostAlloc(void* actual) override
    {
        // The real allocator failed by itself, so neither counter moves and the numbering used by
        // failAt stays true.
        if (actual == nullptr)
        {
            return nullptr;
        }
        // The increment comes before the comparison, which makes failAt 1-based: with failAt 1 the
        // first block is withheld. At 0 the comparison never matches, since the count is already
        // at least 1.
        if (++allocations == failAt)
        {
            // The real allocation did succeed, so the block has to be remembered or it would leak.
            // It is left out of live, because the caller sees null and can't free it.
            m_withheld.push_back(actual); // given back after the spy is revoked
            return nullptr;
        }
        ++live;
        return actual;
    }
    void* STDMETHODCALLTYPE PreFree(void* request, BOOL) override
    {
        // Freeing null is legal and has no matching allocation, so counting it would push live
        // below zero.
        if (request != nullptr)
        {
            --live;
        }
        return request;
    }
    void STDMETHODCALLTYPE PostFree(BOOL) override {}
    // A resized block is still one block, so reallocation passes straight through and changes
    // neither counter.
    SIZE_T STDMETHODCALLTYPE PreRealloc(void* request, SIZE_T size, void** newRequest, BOOL) override
    {
        *newRequest = request;
        return size;
    }
    void* STDMETHODCALLTYPE PostRealloc(void* actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreGetSize(void* request, BOOL) override { return request; }
    SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T actual, BOOL) override { return actual; }
    void* STDMETHODCALLTYPE PreDidAlloc(void* request, BOOL) override { return request; }
    int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
    void STDMETHODCALLTYPE PreHeapMinimize() override {}
    void STDMETHODCALLTYPE PostHeapMinimize() override {}

    std::vector<void*> m_withheld;
};

// Answers with a fixed pair. As the cases below show, option 0 is dropped only for result 0 with
// answer 0; a nonzero result means the question could not be settled, and the option stays.
class FixedAdminTest : public Alarmdesk::AdminTest
{
public:
    FixedAdminTest(unsigned long result, int answer) : m_result(result), m_answer(answer) {}
    unsigned long Query(int& isAdmin) override
    {
        isAdmin = m_answer;
        return m_result;
    }

private:
    unsigned long m_result;
    int m_answer;
};

// The record fields are non-const pointers while the sample text is literals. Nothing may write
// through or free these pointers, so a SampleAlert must never be passed to freeAlertInfo.
wchar_t* W(const wchar_t* text)
{
    return const_cast<wchar_t*>(text);
}

// An alert with actions and options, ids 2, 0 and 5.
struct SampleAlert
{
    tagOVVIREL_ALERT_ACTION actions[2] = {{10, W(L"Fix")}, {11, nullptr}};
    tagOVVIREL_ALERT_OPTION options[3] = {{2, W(L"Two"), 1}, {0, W(L"Zero"), 0}, {5, W(L"Five"), 1}};
    // The constructor points this record at the two arrays above. Copying a SampleAlert would
    // leave the new record pointing into the old object, so tests build one in place and change it
    // there.
    tagOVVIREL_ALERT_INFO info{};
    SampleAlert()
    {
        info.pwszTypeID = W(L"type.1");
        info.pwszTypeDescription = W(L"description");
        info.pwszLangID = W(L"en-us");
        info.dwPriority = 2;
        info.dwStatus = 7;
        info.wWidth = 420;
        // The one null string among the ten, so the copy has both kinds to handle.
        info.pwszTitle = nullptr;
        info.pwszAppID = W(L"app");
        info.pwszDetailsContent = W(L"details");
        info.pwszDefaultContent = W(L"default");
        info.pwszRecommendedText = W(L"recommended");
        info.dwActionCount = 2;
        info.dwDefaultActionID = 11;
        info.pActions = actions;
        info.dwOptionCount = 3;
        info.pOptions = options;
        info.pwszDetailLinkText = W(L"more");
        info.dwDetailLinkType = 3;
        info.pwszDetailLinkContext = W(L"ctx");
    }
};

class AlertRecordsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // Registered after COM has started, so blocks taken during start-up stay out of the
        // counts. COM accepts one spy at a time, which is why TearDown has to revoke it before the
        // next test.
        ASSERT_EQ(S_OK, ::CoRegisterMallocSpy(&m_spy));
    }
    void TearDown() override
    {
        ::CoRevokeMallocSpy();
        for (void* block : m_spy.m_withheld)
        {
            ::CoTaskMemFree(block);
        }
        ::CoUninitialize();
    }
    CountingSpy m_spy;
};

} // namespace

TEST_F(AlertRecordsTest, DeepCopyOwnsEveryStringAndArrayAndFreesThemAll)
{
    SampleAlert alert;
    // Without an administrator test no option is filtered, so all three arrive, id 0 included.
    tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(&alert.info, nullptr);
    ASSERT_NE(nullptr, copy);
    // record + 9 strings + action array + 1 action text + option array + 3 option texts
    EXPECT_EQ(16, m_spy.live.load());

    // Different addresses with equal text show that the string was duplicated, not shared with the
    // source.
    EXPECT_NE(alert.info.pwszTypeID, copy->pwszTypeID);
    EXPECT_STREQ(L"type.1", copy->pwszTypeID);
    EXPECT_STREQ(L"details", copy->pwszDetailsContent);
    EXPECT_STREQ(L"ctx", copy->pwszDetailLinkContext);
    EXPECT_EQ(nullptr, copy->pwszTitle); // a null string stays null, not empty
    EXPECT_EQ(2u, copy->dwPriority);
    EXPECT_EQ(7u, copy->dwStatus);
    EXPECT_EQ(420, copy->wWidth);
    EXPECT_EQ(11u, copy->dwDefaultActionID);
    EXPECT_EQ(3u, copy->dwDetailLinkType);
    ASSERT_EQ(2u, copy->dwActionCount);
    EXPECT_NE(alert.actions, copy->pActions);
    EXPECT_EQ(10u, copy->pActions[0].dwID);
    EXPECT_STREQ(L"Fix", copy->pActions[0].pwszDisplay);
    EXPECT_EQ(nullptr, copy->pActions[1].pwszDisplay);
    ASSERT_EQ(3u, copy->dwOptionCount);
    EXPECT_STREQ(L"Zero", copy->pOptions[1].pwszDisplay);

    Alarmdesk::freeAlertInfo(copy);
    EXPECT_EQ(0, m_spy.live.load());
    // Null is accepted on both sides: releasing it does nothing, and copying it gives null.
    Alarmdesk::freeAlertInfo(nullptr);
    EXPECT_EQ(nullptr, Alarmdesk::copyAlertInfo(nullptr, nullptr));
}

TEST_F(AlertRecordsTest, OptionZeroIsLeftOutOnlyForANonAdministrator)
{
    struct Case
    {
        unsigned long result;
        int answer;
        std::vector<DWORD> ids;
    };
    const Case cases[] = {
        {0, 0, {2, 5}},      // test succeeded, not an administrator
        {0, 1, {2, 0, 5}},   // administrator
        {120, 0, {2, 0, 5}}, // utility library without the function
        {1, 0, {2, 0, 5}},   // utility library missing
    };
    SampleAlert alert;
    for (const Case& c : cases)
    {
        FixedAdminTest test(c.result, c.answer);
        tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(&alert.info, &test);
        ASSERT_NE(nullptr, copy);
        // Asserted before the loop, because a shorter option array would be read past its end.
        ASSERT_EQ(c.ids.size(), copy->dwOptionCount) << c.result << "/" << c.answer;
        for (size_t i = 0; i < c.ids.size(); ++i)
        {
            EXPECT_EQ(c.ids[i], copy->pOptions[i].dwID);
        }
        // Id 2 comes first in every case, so this also shows that the flag travels with its option
        // when id 0 is dropped from the middle.
        EXPECT_EQ(1, copy->pOptions[0].bSelected);
        Alarmdesk::freeAlertInfo(copy);
        EXPECT_EQ(0, m_spy.live.load());
    }
}

// The utility library's administrator check as it answers: its result is the answer (nonzero for an
// administrator), and it leaves the same in the int it is given.
BOOL WINAPI NotAnAdministrator(int* isAdmin)
{
    *isAdmin = 0;
    return FALSE;
}
BOOL WINAPI AnAdministrator(int* isAdmin)
{
    *isAdmin = 1;
    return TRUE;
}

// The server's administrator test over a given check, as it asks the utility library's.
class CheckAdminTest : public Alarmdesk::AdminTest
{
public:
    explicit CheckAdminTest(BOOL(WINAPI* check)(int*)) : m_check(check) {}
    // Goes through the server's own AskIsNTAdmin, so the translation from the library's BOOL to
    // the result and answer pair is under test too, which FixedAdminTest bypasses.
    unsigned long Query(int& isAdmin) override { return Alarmdesk::AskIsNTAdmin(m_check, isAdmin); }

private:
    BOOL(WINAPI* m_check)(int*);
};

TEST_F(AlertRecordsTest, OptionZeroFollowsTheUtilityLibrarysOwnAnswer)
{
    struct Case
    {
        const char* what;
        BOOL(WINAPI* check)(int*);
        std::vector<DWORD> ids;
    };
    const Case cases[] = {
        {"no administrator", NotAnAdministrator, {2, 5}},
        {"administrator", AnAdministrator, {2, 0, 5}},
        {"library without the check", nullptr, {2, 0, 5}},
    };
    SampleAlert alert;
    for (const Case& c : cases)
    {
        CheckAdminTest test(c.check);
        tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(&alert.info, &test);
        ASSERT_NE(nullptr, copy) << c.what;
        std::vector<DWORD> ids;
        for (DWORD i = 0; i < copy->dwOptionCount; ++i)
        {
            ids.push_back(copy->pOptions[i].dwID);
        }
        // Comparing whole lists checks the number of options and their order at once.
        EXPECT_EQ(c.ids, ids) << c.what;
        Alarmdesk::freeAlertInfo(copy);
        EXPECT_EQ(0, m_spy.live.load());
    }
}

TEST_F(AlertRecordsTest, CountWithoutArrayCopiesAsEmpty)
{
    SampleAlert alert;
    // The source now claims two actions without an array. The copy must lower the count to 0, or a
    // reader trusting it would follow a null pointer.
    alert.info.pActions = nullptr; // count 2, no array
    alert.options[0].dwID = 0;
    // With ids 0, 0 and 0 the filter removes everything, and the copy must then hold a null
    // pointer with count 0, not an empty array.
    alert.options[2].dwID = 0; // every option hidden from a non-administrator
    FixedAdminTest notAdmin(0, 0);
    tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(&alert.info, &notAdmin);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0u, copy->dwActionCount);
    EXPECT_EQ(nullptr, copy->pActions);
    EXPECT_EQ(0u, copy->dwOptionCount);
    EXPECT_EQ(nullptr, copy->pOptions);
    Alarmdesk::freeAlertInfo(copy);
    EXPECT_EQ(0, m_spy.live.load());
}

TEST_F(AlertRecordsTest, EveryFailedAllocationLeavesNothingBehind)
{
    SampleAlert alert;
    // A full copy takes 16 allocations: the record is 1, the strings 2 to 10, the action array 11,
    // its text 12, the option array 13 and its texts 14 to 16. Round 17 is never reached by the
    // counter, so it checks that an undisturbed copy still succeeds. Adding a string to the sample
    // shifts these numbers.
    for (long n = 1; n <= 17; ++n)
    {
        // Restarts the numbering, so that n counts from the first allocation of this round's copy.
        m_spy.allocations = 0;
        m_spy.failAt = n;
        tagOVVIREL_ALERT_INFO* copy = Alarmdesk::copyAlertInfo(&alert.info, nullptr);
        // The record (1st), the action array (11th) and the option array (13th) failing give null;
        // a failed string leaves that string null.
        const bool structural = n == 1 || n == 11 || n == 13;
        EXPECT_EQ(structural, copy == nullptr) << "allocation " << n;
        // Gets null in the structural rounds and a copy with one missing string in the others;
        // both must bring live back to 0.
        Alarmdesk::freeAlertInfo(copy);
        EXPECT_EQ(0, m_spy.live.load()) << "allocation " << n;
    }
    // The last round ends with 16 allocations counted and failAt at 17, so the next task
    // allocation would fail if this were not cleared.
    m_spy.failAt = 0;
}

TEST(AlertTypeLibrary, DescribesTheContract)
{
    const std::wstring path =
        ovtest::BuildDir() + L"\\src\\alertserver\\contract\\generated\\alertcontract\\OvAlertLib.tlb";
    ITypeLib* lib = nullptr;
    // REGKIND_NONE loads the library without registering it, so the test leaves the registry
    // alone.
    ASSERT_EQ(S_OK, ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib));
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(S_OK, lib->GetLibAttr(&attr));
    const GUID libid = {0x51D548DC, 0x523C, 0x415A, {0x90, 0x58, 0x95, 0xF2, 0x27, 0xC8, 0xDC, 0xB7}};
    EXPECT_TRUE(IsEqualGUID(libid, attr->guid));
    EXPECT_EQ(1, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    EXPECT_EQ(SYS_WIN64, attr->syskind);
    // The attributes belong to the library and have to go back through it before lib is released;
    // the same holds for each TYPEATTR and its type info below.
    lib->ReleaseTLibAttr(attr);

    ITypeInfo* info = nullptr;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(CLSID_CoOvAlarmdesk, &info));
    TYPEATTR* type = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&type));
    EXPECT_EQ(TKIND_COCLASS, type->typekind);
    // For a coclass this counts the interfaces it lists.
    EXPECT_EQ(3, type->cImplTypes);
    info->ReleaseTypeAttr(type);
    info->Release();

    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(IID_IOvAlarmdesk2, &info));
    ASSERT_EQ(S_OK, info->GetTypeAttr(&type));
    EXPECT_EQ(TKIND_INTERFACE, type->typekind);
    // Counts only the functions the interface declares itself, so a method added to a base
    // interface would not show here.
    EXPECT_EQ(1, type->cFuncs); // ShowAlert2 after the inherited methods
    info->ReleaseTypeAttr(type);
    info->Release();
    lib->Release();
}
