// Module records, the run list and queries, and the process's module object.
#include "uihost/Framework.h"
#include "uihost/ModuleRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Drives the module registry with scripted modules whose callbacks append "name event" to a vector
// owned by the test, so that comparing one vector checks both which modules were called and in
// what order. A registry test registers its modules, builds the list and then runs, broadcasts or
// queries. The registry is handed plain pointers to modules that are locals of the test. The last
// test leaves the registry aside and works on the process-wide module object, whose lock count and
// quit message outlive a single call and so have to be brought back to a known state.
class ListedModule final : public OVSEFModuleDefaults
{
public:
    // The log is held by reference, so it must be declared before the modules that write to it.
    // The defaults describe a module that agrees to load and answers a query with S_OK and no
    // object.
    ListedModule(std::vector<std::string>& log, std::string name, DWORD load = 1, HRESULT query = S_OK,
                 void* object = nullptr)
        : m_log(log), m_name(std::move(name)), m_load(load), m_query(query), m_object(object)
    {
    }
    HRESULT STDMETHODCALLTYPE moduleInitialize(HINSTANCE, OVSEFApi*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleRun(HINSTANCE, OVSEFApi*) override
    {
        m_log.push_back(m_name + " run");
        // The name alone selects the failure: a module called "fails" logs its run and then
        // reports E_FAIL.
        return m_name == "fails" ? E_FAIL : S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleStop(HINSTANCE) override
    {
        m_log.push_back(m_name + " stop");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleBroadcastClear() override
    {
        m_log.push_back(m_name + " clear");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleBroadcastSet() override
    {
        m_log.push_back(m_name + " set");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE moduleQueryObject(void** out) override
    {
        *out = m_object;
        // Result and object are scripted independently, so a module can report success while
        // handing out null.
        return m_query;
    }
    HRESULT STDMETHODCALLTYPE moduleSecondInstance(HINSTANCE, OVSEFApi*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE moduleHandleEvent(HANDLE, void*, DWORD) override { return S_OK; }
    DWORD STDMETHODCALLTYPE moduleShouldLoad() override
    {
        m_log.push_back(m_name + " shouldLoad");
        // Zero refuses to load. The question is logged before the answer, which lets a test count
        // how often a module was asked.
        return m_load;
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
    DWORD m_load;
    HRESULT m_query;
    void* m_object;
};

std::vector<std::string> Names(OvSef::ModuleRegistry& registry)
{
    std::vector<std::string> names;
    for (const OvSef::ModuleRecord& record : registry.RunList())
    {
        // Narrows each wide character by itself, which is enough for the ASCII names registered
        // here.
        names.push_back(std::string(record.name, record.name + wcslen(record.name)));
    }
    return names;
}

TEST(ModuleRegistry, OrdersAreUnsignedDuplicatesAreLeftOutAndRefusersAreAskedAgain)
{
    std::vector<std::string> log;
    ListedModule fifty(log, "fifty"), ten(log, "ten"), last(log, "last"), twin(log, "twin"),
        refuser(log, "later", 0);
    OvSef::ModuleRegistry registry;
    ASSERT_EQ(S_OK, registry.Register(L"fifty", 50, &fifty));
    // Taken as unsigned, -1 is the largest order there is, so this module sorts behind 10 and 50
    // instead of in front of them.
    ASSERT_EQ(S_OK, registry.Register(L"last", -1, &last));
    ASSERT_EQ(S_OK, registry.Register(L"ten", 10, &ten));
    // Registering a name twice succeeds; the duplicate is dropped when the list is built. Order 5
    // would put the twin first, yet "fifty" keeps its place at 50 and the twin is not even asked
    // whether to load.
    ASSERT_EQ(S_OK, registry.Register(L"fifty", 5, &twin));
    ASSERT_EQ(S_OK, registry.Register(L"later", 1, &refuser));
    EXPECT_EQ(E_INVALIDARG, registry.Register(nullptr, 1, &ten));
    EXPECT_EQ(S_OK, registry.BuildModuleList());
    EXPECT_EQ((std::vector<std::string>{"ten", "fifty", "last"}), Names(registry));
    // The modules are asked in the order of registration, not in the sorted order of the list.
    EXPECT_EQ((std::vector<std::string>{"fifty shouldLoad", "last shouldLoad", "ten shouldLoad",
                                        "later shouldLoad"}),
              log);
    log.clear();
    // A second build asks only the module that refused before; those already listed are kept
    // without a question.
    EXPECT_EQ(S_OK, registry.BuildModuleList());
    EXPECT_EQ((std::vector<std::string>{"later shouldLoad"}), log);
    EXPECT_EQ(&ten, registry.FindListed(L"ten"));
    EXPECT_EQ(nullptr, registry.FindListed(L"later"));
    // Names are matched by case.
    EXPECT_EQ(nullptr, registry.FindListed(L"TEN"));
}

TEST(ModuleRegistry, TheHundredthRegistrationFails)
{
    std::vector<std::string> log;
    ListedModule module(log, "m");
    OvSef::ModuleRegistry registry;
    for (int i = 0; i < 99; ++i)
    {
        // One repeated name is enough, since duplicates count as records until a list is built.
        ASSERT_EQ(S_OK, registry.Register(L"m", i, &module));
    }
    EXPECT_EQ(E_FAIL, registry.Register(L"m", 100, &module));
    EXPECT_EQ(99u, registry.RecordCount());
}

TEST(ModuleRegistry, AFailedRunStopsEveryListedModuleLastToFirst)
{
    std::vector<std::string> log;
    ListedModule a(log, "a"), fails(log, "fails"), c(log, "c");
    OvSef::ModuleRegistry registry;
    registry.Register(L"a", 1, &a);
    registry.Register(L"fails", 2, &fails);
    registry.Register(L"c", 3, &c);
    registry.BuildModuleList();
    log.clear();
    // The run ends at the failure, so "c" never runs, yet it is stopped first. A module's stop
    // must therefore cope with a run that never happened.
    EXPECT_EQ(E_FAIL, registry.CallRun(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a run", "fails run", "c stop", "fails stop", "a stop"}), log);
    log.clear();
    // A nonzero value broadcasts "set" and zero "clear", both from first to last. The modules are
    // still listed after the failed run.
    registry.Broadcast(7);
    registry.Broadcast(0);
    EXPECT_EQ((std::vector<std::string>{"a set", "fails set", "c set", "a clear", "fails clear", "c clear"}),
              log);
}

TEST(ModuleRegistry, QueriesAnswerWithTheObjectOrTheModuleItself)
{
    std::vector<std::string> log;
    int object = 0;
    ListedModule plain(log, "plain"), withObject(log, "object", 1, S_OK, &object),
        failing(log, "failing", 1, E_NOTIMPL), agentNamed(log, "agent"),
        main(log, "main", 1, S_FALSE, &object);
    OvSef::ModuleRegistry registry;
    registry.Register(L"plain", 1, &plain);
    registry.Register(L"object", 2, &withObject);
    registry.Register(L"failing", 3, &failing);
    registry.BuildModuleList();
    void* out = &log;
    EXPECT_EQ(E_INVALIDARG, registry.QueryModule(L"plain", nullptr));
    EXPECT_EQ(S_OK, registry.QueryModule(L"plain", &out));
    // The module gave no object, so its own interface pointer is the answer; the cast makes the
    // comparison use that interface's address.
    EXPECT_EQ(static_cast<OVSEFModuleEntryPoints*>(&plain), out);
    EXPECT_EQ(S_OK, registry.QueryModule(L"object", &out));
    EXPECT_EQ(&object, out);
    // The module's E_NOTIMPL reaches the caller as E_FAIL, and the pointer left from the query
    // before is cleared.
    EXPECT_EQ(E_FAIL, registry.QueryModule(L"failing", &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_FAIL, registry.QueryModule(L"unknown", &out));
    // Without a main module the agent name is looked up like any other.
    EXPECT_EQ(E_FAIL, registry.QueryModule(OVSEF_AGENT_MODULE_NAME, &out));
    registry.SetMainModule(&main);
    // Passing null does not remove the main module: the query below still reaches it, and its
    // S_FALSE comes back unchanged.
    registry.SetMainModule(nullptr);
    EXPECT_EQ(S_FALSE, registry.QueryModule(OVSEF_AGENT_MODULE_NAME, &out));
    EXPECT_EQ(&object, out);
}

TEST(ModuleObject, TheLastUnlockQuitsTheMainThreadAndTheTableIsMadeOnce)
{
    OvSef::OvSefModule& module = OvSef::Module();
    // PeekMessageW sees only the calling thread's queue, so the quit message can be checked only
    // from the main thread.
    ASSERT_EQ(::GetCurrentThreadId(), module.MainThreadId());
    MSG msg;
    // Drops quit messages left in the queue, which would otherwise fail the first check that none
    // is there.
    while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
    {
    }
    EXPECT_EQ(1, module.Lock());
    EXPECT_EQ(2, module.Lock());
    EXPECT_EQ(1, module.Unlock());
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(0, module.Unlock());
    EXPECT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(0, module.GetLockCount());
    // An unlock without a lock neither goes below zero nor quits the loop again.
    EXPECT_EQ(-1, module.Unlock());
    EXPECT_EQ(0, module.GetLockCount());
    EXPECT_FALSE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));

    EXPECT_EQ(E_POINTER, module.GetGITPtr(nullptr));
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IGlobalInterfaceTable* first = nullptr;
    IGlobalInterfaceTable* second = nullptr;
    ASSERT_EQ(S_OK, module.GetGITPtr(&first));
    ASSERT_EQ(S_OK, module.GetGITPtr(&second));
    EXPECT_EQ(first, second);
    first->Release();
    second->Release();
    // Interface pointers have to be let go while COM is still initialised on this thread, hence
    // before CoUninitialize.
    module.Release();
    ::CoUninitialize();
}

} // namespace
