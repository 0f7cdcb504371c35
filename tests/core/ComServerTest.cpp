// The COM object template (interface lists with base chains, MakeComObject) and the out-of-process server
// module: registration and revocation, the lock count and its last-lock action, and a client in another
// process holding the server's object.
#include "core/ComObject.h"
#include "core/ComServerModule.h"
#include "core/UniqueHandle.h"

#include "TestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Exercises the COM object template and the module that registers class objects, using small
// interfaces whose methods return fixed numbers. Sample covers interface lookup and lifetime;
// Factory and Served are what the module hands to COM, and a living Served holds one lock, so the
// module's count follows the objects. Tests that register classes run inside InMta. The last two
// tests form a pair across processes: the first registers kServedA and starts this program again
// with an environment variable set, and the child holds the object between two named events.
struct ITestBase : public IUnknown
{
    virtual int STDMETHODCALLTYPE Base() = 0;
};
// Extends the vtable of ITestBase, so one pointer can serve as ITestDerived, ITestBase and
// IUnknown.
struct ITestDerived : public ITestBase
{
    virtual int STDMETHODCALLTYPE Derived() = 0;
};
// Branches off IUnknown directly, so an object that also has ITestDerived carries a second vtable
// pointer for it.
struct ITestOther : public IUnknown
{
    virtual int STDMETHODCALLTYPE Other() = 0;
};
// These give __uuidof its answer for the three types. They stand at global scope, outside the
// unnamed namespace, and the identifiers differ in the last byte alone.
__CRT_UUID_DECL(ITestBase, 0x5d0c2a31, 0x7e51, 0x4a4c, 0x9f, 0x3b, 0x11, 0x6a, 0x52, 0x0e, 0x8d, 0x01)
__CRT_UUID_DECL(ITestDerived, 0x5d0c2a31, 0x7e51, 0x4a4c, 0x9f, 0x3b, 0x11, 0x6a, 0x52, 0x0e, 0x8d, 0x02)
__CRT_UUID_DECL(ITestOther, 0x5d0c2a31, 0x7e51, 0x4a4c, 0x9f, 0x3b, 0x11, 0x6a, 0x52, 0x0e, 0x8d, 0x03)

namespace
{

using Microsoft::WRL::ComPtr;

// Classes served by the module tests; nothing in the registry names them.
const CLSID kServedA = {0x5d0c2a31, 0x7e51, 0x4a4c, {0x9f, 0x3b, 0x11, 0x6a, 0x52, 0x0e, 0x8d, 0x10}};
const CLSID kServedB = {0x5d0c2a31, 0x7e51, 0x4a4c, {0x9f, 0x3b, 0x11, 0x6a, 0x52, 0x0e, 0x8d, 0x11}};
// The child looks at whether this variable is present, not at its value.
const wchar_t kChildVariable[] = L"OV_COMSERVER_CHILD";
// Both processes open the events by these names; the Local prefix keeps them within one logon
// session.
const wchar_t kHoldingEvent[] = L"Local\\OvComServerTest.Holding";
const wchar_t kReleaseEvent[] = L"Local\\OvComServerTest.Release";

// The chain lists the derived interface before its base so that a query for either is answered
// from one pointer.
class Sample final : public Tessel::ComObject<Tessel::Chain<ITestDerived, ITestBase>, ITestOther>
{
public:
    explicit Sample(bool& destroyed) : m_destroyed(destroyed) {}
    int STDMETHODCALLTYPE Base() override { return 1; }
    int STDMETHODCALLTYPE Derived() override { return 2; }
    int STDMETHODCALLTYPE Other() override { return 3; }

private:
    // Private, so test code can neither delete a Sample nor put one on the stack; it has to end
    // through its reference count. The flag it sets belongs to the test and must outlive the
    // object.
    ~Sample() override { m_destroyed = true; }
    bool& m_destroyed;
};

TEST(ComObject, ChainAnswersTheInterfaceAndItsBasesWithOnePointer)
{
    bool destroyed = false;
    ComPtr<Sample> sample = Tessel::MakeComObject<Sample>(destroyed);
    ASSERT_TRUE(sample);
    ComPtr<ITestDerived> derived;
    ComPtr<ITestBase> base;
    ComPtr<ITestOther> other;
    ComPtr<IUnknown> unknown;
    // As calls QueryInterface, so a successful line adds one reference to the object.
    ASSERT_EQ(S_OK, sample.As(&derived));
    ASSERT_EQ(S_OK, sample.As(&base));
    ASSERT_EQ(S_OK, sample.As(&other));
    ASSERT_EQ(S_OK, sample.As(&unknown));
    EXPECT_EQ(static_cast<void*>(derived.Get()), static_cast<void*>(base.Get()));
    // COM identifies an object by its IUnknown pointer; here that is the pointer of the first
    // chain.
    EXPECT_EQ(static_cast<void*>(derived.Get()), static_cast<void*>(unknown.Get()));
    EXPECT_EQ(1, base->Base());
    EXPECT_EQ(2, derived->Derived());
    EXPECT_EQ(3, other->Other());
    ComPtr<IClassFactory> refused;
    EXPECT_EQ(E_NOINTERFACE, sample.As(&refused));
    EXPECT_EQ(E_POINTER, sample->QueryInterface(__uuidof(ITestBase), nullptr));
    // Five references exist here. Dropping these four must leave the object alive, and dropping
    // the one from MakeComObject must end it, which shows that creation neither leaked a reference
    // nor came up one short.
    derived.Reset();
    base.Reset();
    other.Reset();
    unknown.Reset();
    EXPECT_FALSE(destroyed);
    sample.Reset();
    EXPECT_TRUE(destroyed) << "MakeComObject did not hand over exactly one reference";
}

TEST(ComObject, MakeForAnUnansweredInterfaceLeavesNothingBehind)
{
    bool destroyed = false;
    // Starts as a non-null value so that the check for null below proves the call cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, Tessel::MakeComObjectFor<Sample>(__uuidof(IClassFactory), &out, destroyed));
    EXPECT_EQ(nullptr, out);
    // The object was built before the interface was refused, so it must already be gone again.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(E_POINTER, Tessel::MakeComObjectFor<Sample>(__uuidof(ITestBase), nullptr, destroyed));
}

// ---- The server module ----

// The object a served class makes: it holds the module while it lives.
class Served final : public Tessel::ComObject<ITestOther>
{
public:
    explicit Served(Tessel::ComServerModule& module) : m_lock(module) {}
    int STDMETHODCALLTYPE Other() override { return 42; }

private:
    // Taken on construction and given back on destruction, so the module has to outlive the
    // object.
    Tessel::ComServerLock m_lock;
};

class Factory final : public Tessel::ComObject<IClassFactory>
{
public:
    explicit Factory(Tessel::ComServerModule& module) : m_module(module) {}
    // Aggregation is refused with the code COM reserves for it. Otherwise the result of the query
    // for iid is passed on, including a refusal.
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override
    {
        return outer != nullptr ? CLASS_E_NOAGGREGATION
                                : Tessel::MakeComObjectFor<Served>(iid, out, m_module);
    }
    // A client's LockServer call moves the same count as a living Served object does.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override { return m_module.LockServer(lock); }

private:
    // A plain reference: the tests declare the module before their factories, so that it is
    // destroyed after them.
    Tessel::ComServerModule& m_module;
};

// Runs `body` on a thread of the process's multithreaded apartment (the test thread's own apartment is
// whatever earlier tests left).
template <typename Body> void InMta(Body body)
{
    // Joined before InMta returns, which keeps the captured reference to body valid.
    std::thread(
        [&body]
        {
            ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
            // A failed ASSERT inside body returns from body alone, so CoUninitialize still runs,
            // and the COM pointers local to body are released before it.
            body();
            ::CoUninitialize();
        })
        .join();
}

TEST(ComServerModule, LastLockRunsTheActionOncePerFallToZero)
{
    std::atomic<int> actions{0};
    Tessel::ComServerModule module([&actions] { ++actions; });
    EXPECT_EQ(-1, module.Unlock()) << "an unlock without a lock must not reach the action";
    EXPECT_EQ(0, actions.load());

    // This lock stays held while the threads run, so the count moves between 1 and 9 and must not
    // touch zero during their 16000 lock and unlock pairs.
    ASSERT_EQ(1, module.Lock());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&module]
            {
                for (int i = 0; i < 2000; ++i)
                {
                    module.Lock();
                    module.Unlock();
                }
            });
    }
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(0, actions.load()) << "the count fell to zero while a lock was held";
    EXPECT_EQ(1, module.LockCount());
    // Gives back the lock held since before the threads started: the count goes from 1 to 0 and
    // the action runs for the first time.
    EXPECT_EQ(0, module.Unlock());
    EXPECT_EQ(1, actions.load());

    // A second rise and fall runs the action again: it belongs to each fall to zero, not to the
    // module's lifetime.
    EXPECT_EQ(S_OK, module.LockServer(TRUE));
    EXPECT_EQ(1, module.LockCount());
    EXPECT_EQ(S_OK, module.LockServer(FALSE));
    EXPECT_EQ(2, actions.load());
    // One unlock too many is reported to a COM caller as an error, and the action count stays at
    // 2.
    EXPECT_EQ(E_UNEXPECTED, module.LockServer(FALSE));
    EXPECT_EQ(2, actions.load());
}

TEST(ComServerModule, QuitThreadEndsTheRegisteringThreadsLoop)
{
    std::atomic<DWORD> threadId{0};
    std::atomic<bool> ended{false};
    std::thread loop(
        [&]
        {
            MSG message;
            ::PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's queue exists from here
            // Published after the queue exists, because a message posted to a thread without a
            // queue is lost.
            threadId = ::GetCurrentThreadId();
            // GetMessageW returns 0 for WM_QUIT, which ends the loop.
            while (::GetMessageW(&message, nullptr, 0, 0) > 0)
            {
            }
            ended = true;
        });
    // Windows gives no thread the id 0, so 0 can mean not ready yet.
    while (threadId == 0)
    {
        std::this_thread::yield();
    }
    {
        Tessel::ComServerModule module(Tessel::ComServerModule::QuitThread(threadId));
        // Destroyed before the module, as the later local. The count then falls from 1 to 0 and
        // the action ends the loop; without that the join below would hang.
        Tessel::ComServerLock lock(module);
    }
    loop.join();
    EXPECT_TRUE(ended);
}

TEST(ComServerModule, RegistersAndRevokesItsClassObjects)
{
    InMta(
        []
        {
            Tessel::ComServerModule module;
            const ComPtr<Factory> a = Tessel::MakeComObject<Factory>(module);
            const ComPtr<Factory> b = Tessel::MakeComObject<Factory>(module);
            // The entries hold raw pointers; a and b keep the factories alive.
            const Tessel::ComServerModule::ClassEntry classes[] = {{kServedA, a.Get()}, {kServedB, b.Get()}};
            // The true argument goes with the ResumeClassObjects call that follows; the test with
            // an outside client registers without it and needs no resume.
            ASSERT_EQ(S_OK, module.RegisterClassObjects(classes, true));
            ASSERT_EQ(S_OK, module.ResumeClassObjects());
            EXPECT_EQ(2u, module.RegisteredCount());
            for (const CLSID* clsid : {&kServedA, &kServedB})
            {
                // Declared inside the loop so that the object is released after each class; the
                // lock count is therefore 1 in both rounds, not 2 in the second.
                ComPtr<ITestOther> object;
                ASSERT_EQ(S_OK, ::CoCreateInstance(
                                    *clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                    __uuidof(ITestOther), reinterpret_cast<void**>(object.GetAddressOf())));
                EXPECT_EQ(42, object->Other());
                EXPECT_EQ(1, module.LockCount());
            }
            EXPECT_EQ(0, module.LockCount());

            EXPECT_EQ(S_OK, module.RevokeClassObjects());
            EXPECT_EQ(0u, module.RegisteredCount());
            ComPtr<IClassFactory> gone;
            // The registry does not name this class, so after the revocation COM has nowhere else
            // to find it.
            EXPECT_TRUE(FAILED(::CoGetClassObject(kServedA, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                                  reinterpret_cast<void**>(gone.GetAddressOf()))));
        });
}

TEST(ComServerModule, RegistrationIsAllOrNothing)
{
    InMta(
        []
        {
            Tessel::ComServerModule module;
            const ComPtr<Factory> a = Tessel::MakeComObject<Factory>(module);
            // The null second entry makes the call fail at a point where the first entry is valid,
            // so a registration already made has to be taken back.
            const Tessel::ComServerModule::ClassEntry classes[] = {{kServedA, a.Get()}, {kServedB, nullptr}};
            EXPECT_EQ(E_POINTER, module.RegisterClassObjects(classes));
            EXPECT_EQ(0u, module.RegisteredCount());
            ComPtr<IClassFactory> gone;
            EXPECT_TRUE(FAILED(::CoGetClassObject(kServedA, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                                  reinterpret_cast<void**>(gone.GetAddressOf()))))
                << "the first class stayed registered after the second failed";
        });
}

// The server is this process; the client is a second run of this program holding the served object until
// told to let go. The module must count the outside reference and run its action only after the release.
TEST(ComServerModule, AnOutsideClientKeepsTheServerWhileItHoldsAnObject)
{
    InMta(
        []
        {
            Tessel::unique_handle lastLock(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
            // Both named events exist before the child starts, since the child opens them and does
            // not create them.
            Tessel::unique_handle holding(::CreateEventW(nullptr, TRUE, FALSE, kHoldingEvent));
            Tessel::unique_handle release(::CreateEventW(nullptr, TRUE, FALSE, kReleaseEvent));
            ASSERT_TRUE(lastLock && holding && release);
            std::atomic<int> actions{0};
            // The action runs when the last lock goes, so what it uses, this event and the
            // counter, is declared ahead of the module and outlives it.
            HANDLE lastLockEvent = lastLock.get();
            Tessel::ComServerModule module(
                [&actions, lastLockEvent]
                {
                    ++actions;
                    ::SetEvent(lastLockEvent);
                });
            const ComPtr<Factory> factory = Tessel::MakeComObject<Factory>(module);
            const Tessel::ComServerModule::ClassEntry classes[] = {{kServedA, factory.Get()}};
            ASSERT_EQ(S_OK, module.RegisterClassObjects(classes));

            wchar_t self[MAX_PATH] = {};
            ::GetModuleFileNameW(nullptr, self, MAX_PATH);
            std::wstring command =
                L"\"" + std::wstring(self) + L"\" --gtest_filter=ComServerChild.* --gtest_color=no";
            ::SetEnvironmentVariableW(kChildVariable, L"1");
            STARTUPINFOW startup = {sizeof(startup)};
            PROCESS_INFORMATION info = {};
            const BOOL started = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                                                  nullptr, &startup, &info);
            ::SetEnvironmentVariableW(kChildVariable, nullptr);
            ASSERT_TRUE(started) << ::GetLastError();
            Tessel::unique_handle child(info.hProcess);
            Tessel::unique_handle childThread(info.hThread);

            // The child's handle is waited on too, so a child that dies early gives WAIT_OBJECT_0
            // + 1 and fails the test at once instead of after 60 seconds.
            const HANDLE firstOf[] = {holding.get(), child.get()};
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, firstOf, FALSE, 60000))
                << "the client did not get the object";
            EXPECT_EQ(1, module.LockCount());
            // Stays unsignalled for 200 milliseconds while the client holds its object.
            EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(lastLock.get(), 200));
            EXPECT_EQ(0, actions.load()) << "the server was let go while a client held its object";

            ::SetEvent(release.get());
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(child.get(), 60000));
            DWORD exitCode = 1;
            ::GetExitCodeProcess(child.get(), &exitCode);
            // GoogleTest exits with 0 when its tests passed, so a failed check in the child shows
            // up here.
            EXPECT_EQ(0u, exitCode);
            // The client's release is handled on a COM thread of this process, so the test waits
            // for the event before it reads the counts.
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(lastLock.get(), 30000));
            EXPECT_EQ(1, actions.load());
            EXPECT_EQ(0, module.LockCount());
            EXPECT_EQ(S_OK, module.RevokeClassObjects());
        });
}

TEST(ComServerChild, HoldsTheServedObjectUntilReleased)
{
    // With no buffer the call returns the size needed, or 0 when the variable is not set; an
    // ordinary run of the whole program therefore skips this test.
    if (::GetEnvironmentVariableW(kChildVariable, nullptr, 0) == 0)
    {
        GTEST_SKIP() << "run by AnOutsideClientKeepsTheServerWhileItHoldsAnObject";
    }
    ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
        // The block releases the object and closes the events before CoUninitialize. Each event is
        // opened with just the right it needs: one to be set, one to be waited on.
        Tessel::unique_handle holding(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kHoldingEvent));
        Tessel::unique_handle release(::OpenEventW(SYNCHRONIZE, FALSE, kReleaseEvent));
        ASSERT_TRUE(holding && release);
        ComPtr<IUnknown> object;
        // Asking for a local server alone makes COM go to the other process.
        ASSERT_EQ(S_OK, ::CoCreateInstance(kServedA, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                           reinterpret_cast<void**>(object.GetAddressOf())));
        ::SetEvent(holding.get());
        // The limit keeps the child from staying forever if the parent never signals; running into
        // it fails the child's test and so its exit code.
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(release.get(), 60000));
    }
    ::CoUninitialize();
}

} // namespace
