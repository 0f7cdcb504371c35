// Interfaces kept registered: the object made for them is marshaled once per interface in the
// multithreaded apartment and never let go; a failure on the way is returned.
#include "core/ComObject.h"
#include "core/InterfaceKeeper.h"

#include <gtest/gtest.h>

#include <atomic>

namespace
{

// Goes up in the constructor of Kept and down in its destructor, so a test can see whether an
// object outlived a call. It is atomic because a marshaled object may be released on another
// thread.
std::atomic<int> g_live{0};

class Kept final : public Tessel::ComObject<IClassFactory>
{
public:
    Kept() { ++g_live; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID, void** out) override
    {
        if (out != nullptr)
        {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    // Private, so the object can end only through its reference count.
    ~Kept() override { --g_live; }
};

} // namespace

TEST(InterfaceKeeper, TheObjectIsMarshaledForEveryInterfaceAndNeverLetGo)
{
    // The count is compared with a starting value, not with zero, because the object kept by this
    // test stays alive for the rest of the process.
    const int before = g_live.load();
    static const IID kInterfaces[] = {IID_IUnknown, IID_IClassFactory};
    EXPECT_EQ(S_OK, Tessel::KeepInterfacesRegistered<Kept>(kInterfaces));
    EXPECT_EQ(before + 1, g_live.load()) << "the kept object was let go";
}

TEST(InterfaceKeeper, AFailureOnTheWayIsReturnedAndAnObjectKeptForNothingIsLetGo)
{
    const IID some[] = {IID_IUnknown};
    const IID unanswered[] = {IID_IDispatch};
    // Detach passes the reference to the caller, so the keeper has to release it when it fails.
    auto makeKept = [](IUnknown** out)
    {
        *out = Tessel::MakeComObject<Kept>().Detach();
        return S_OK;
    };
    // An S_OK from the maker is not enough: with no object behind it, the result is E_POINTER.
    struct Case
    {
        const char* what;
        std::function<HRESULT(IUnknown**)> make;
        const IID* iids;
        size_t count;
        HRESULT expected;
    } cases[] = {
        {"no maker", nullptr, some, 1, E_INVALIDARG},
        {"no interfaces to a count", makeKept, nullptr, 1, E_INVALIDARG},
        {"the maker fails", [](IUnknown**) { return E_ACCESSDENIED; }, some, 1, E_ACCESSDENIED},
        {"the maker makes nothing", [](IUnknown**) { return S_OK; }, some, 1, E_POINTER},
        {"an interface the object does not answer", makeKept, unanswered, 1, E_NOINTERFACE},
    };
    for (const Case& c : cases)
    {
        const int before = g_live.load();
        EXPECT_EQ(c.expected, Tessel::KeepInterfacesRegistered(c.make, c.iids, c.count)) << c.what;
        // In the last case an object is made before the failure, so its count must fall back.
        EXPECT_EQ(before, g_live.load()) << c.what << ": an object kept for no interface stays";
    }
}
