// Retroview.dll in the stand-in module host: its life cycle over the host's bus handle, an alert shown
// and answered through it, and nothing left behind (threads, subscriptions) once the host stops it.
#include "ViewerTestSupport.h"

#include "TestSupport.h"
#include "core/UniqueHandle.h"
#include "message/ModuleFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace
{

// Each entry includes the status, so a step that ran and failed does not match. The entries are
// searched one by one from the start of the log, so their presence is checked but not their order.
const char* const kSteps[] = {"load bus library -> 0x00000000",    "open bus -> 0x00000000",
                              "load module library -> 0x00000000", "NewModule -> 0x00000000",
                              "InitializeModuleV2 -> 0x00000000",  "StartModule -> 0x00000000",
                              "StopModule -> 0x00000000",          "UninitializeModule -> 0x00000000",
                              "DestroyModule -> 0x00000000",       "close bus -> 0x00000000"};

// Starts the host on the viewer, runs `whileRunning`, stops the host through its event and checks that
// every step succeeded; the host's log through `log`.
void RunHost(const std::wstring& tag, const std::function<void()>& whileRunning, std::string& log)
{
    // A failed assert leaves only this function, not the test that called it, and `log` then stays
    // as the caller passed it. The callers meet this by checking the log's content or by further
    // expectations of their own.
    viewertest::HostProcess host;
    ASSERT_TRUE(host.start(tag)) << "cannot start modulehost.exe";
    ASSERT_TRUE(host.waitReady()) << "the host did not start the module:\n" << host.log();
    whileRunning();
    DWORD exitCode = 99;
    ASSERT_TRUE(host.stop(exitCode)) << host.log();
    // The log is taken after the stop, because the steps from StopModule to "close bus" are
    // written only then.
    log = host.log();
    EXPECT_EQ(0u, exitCode) << log;
    for (const char* step : kSteps)
    {
        EXPECT_NE(std::string::npos, log.find(step)) << step << " missing in:\n" << log;
    }
}

// Nobody subscribes the viewer's topics: the hub answers at once that nobody can.
void ExpectNoViewer(bustest::BusHost& bus)
{
    std::shared_ptr<Kestro::Reply> reply;
    auto client = bus.makeClient();
    // Sending has to succeed for the check to mean anything; only then does the failed reply show
    // that no subscriber was found. The topic is one the running module listens to, so a
    // subscription left behind would change the answer.
    ASSERT_EQ(0u, client->request(Kestro::Message::create(L"Alarmdesk.Viewer.Legacy.Show.1", L"t", L"{}"),
                                  reply, 10000));
    EXPECT_EQ(Kestro::ReplyStatus::Failed, reply->wait()) << "a show topic still has a subscriber";
}

// The members are destroyed from the last to the first: the observer's bus goes before the hub it
// talks to, and the display registration goes last.
class ModuleHostRun : public ::testing::Test
{
protected:
    viewertest::DisplayServerRegistration m_registration;
    bustest::HubProcess m_hub;
    bustest::BusHost m_observerBus;
};

TEST_F(ModuleHostRun, TheModulesLifeCycleLeavesNoThreadOrSubscription)
{
    std::string log;
    RunHost(
        L"cycle", [] {}, log);
    unsigned long before = 0;
    unsigned long after = 0;
    const size_t at = log.find("threads before ");
    ASSERT_NE(std::string::npos, at) << log;
    // The host writes its thread count from before the module and from after it. Both numbers have
    // to be read, or the comparison of two zeros would pass without having tested anything.
    ASSERT_EQ(2, std::sscanf(log.c_str() + at, "threads before %lu, after %lu", &before, &after)) << log;
    EXPECT_EQ(before, after) << "a thread of the module outlived it:\n" << log;
    ExpectNoViewer(m_observerBus);
}

TEST_F(ModuleHostRun, AnAlertTravelsThroughTheModuleInTheHost)
{
    ASSERT_TRUE(m_registration.ok());
    ASSERT_TRUE(m_observerBus.ok());
    std::string log;
    RunHost(
        L"alert",
        [&]
        {
            viewertest::Observer observer(m_observerBus);
            // The process id in the key keeps runs side by side from hearing each other's topics.
            // The key consists of digits only, as the instance id of a request has to be a decimal
            // number.
            const std::wstring key = L"77" + std::to_wstring(::GetCurrentProcessId());
            // The reply to the show request is the "Shown" topic with the same key. The outcome is
            // a separate message: the title scripts action 12, so the payload "action12" has to
            // arrive later on the result topic of this key.
            EXPECT_EQ(L"Alarmdesk.Alert.Test.Alert.Shown." + key,
                      observer.request(L"Alarmdesk.Viewer.Legacy.Show." + key,
                                       viewertest::AlertRequest(key, L"after action 12 5=1")));
            std::wstring payload;
            EXPECT_TRUE(observer.waitFor(L"LegacyViewer.Result." + key, 15000, &payload));
            EXPECT_EQ(L"action12", payload);
        },
        log);
    ExpectNoViewer(m_observerBus);
}

TEST(ModuleHost, TheExportsRefuseNullStringsAndTheModuleInitialisesAgain)
{
    HMODULE library = ::LoadLibraryW(viewertest::RetroviewPath().c_str());
    ASSERT_NE(nullptr, library);
    auto create =
        reinterpret_cast<const Kestro::ModuleFunctionTable* (*)()>(::GetProcAddress(library, "CreateObject"));
    ASSERT_NE(nullptr, create);
    const Kestro::ModuleFunctionTable* table = create();
    EXPECT_EQ(table, create()) << "the table is static";
    // These exports are looked up by ordinal, 2 to 4, and ordinal 1 has to be the same function as
    // "CreateObject". Reordering the exports would break callers that use the numbers.
    auto versionNum = reinterpret_cast<uint32_t (*)()>(::GetProcAddress(library, MAKEINTRESOURCEA(2)));
    auto versionStr = reinterpret_cast<const char* (*)()>(::GetProcAddress(library, MAKEINTRESOURCEA(3)));
    auto release = reinterpret_cast<void (*)()>(::GetProcAddress(library, MAKEINTRESOURCEA(4)));
    ASSERT_TRUE(versionNum && versionStr && release);
    EXPECT_EQ(reinterpret_cast<void*>(create),
              reinterpret_cast<void*>(::GetProcAddress(library, MAKEINTRESOURCEA(1))));
    // The number and the text describe one version: 2.1.0 is 2 times 1000000 plus 1 times 1000
    // plus 0. Both have to change together.
    EXPECT_EQ(2001000u, versionNum());
    EXPECT_STREQ("2.1.0", versionStr());
    // Releasing twice is allowed and does not end the table's use, since all calls below still go
    // through it.
    release();
    release();

    constexpr uint32_t kInvalid = Kestro::MODULE_STATUS_INVALID_PARAMETER;
    EXPECT_EQ(kInvalid, table->NewModule(nullptr, L"x"));
    EXPECT_EQ(kInvalid, table->StartModule(nullptr));
    EXPECT_EQ(kInvalid, table->DestroyModule(nullptr));
    Kestro::ModuleHandleT handle = nullptr;
    ASSERT_EQ(0u, table->NewModule(&handle, nullptr));
    ASSERT_NE(nullptr, handle);
    bustest::HubProcess hub;
    bustest::BusHost bus;
    ASSERT_TRUE(bus.ok());
    // The second key is null. With a count of 2 the call reaches it and is refused, even though
    // the first pair is complete.
    const wchar_t* keys[] = {L"a", nullptr};
    const wchar_t* values[] = {L"1", L"2"};
    EXPECT_EQ(kInvalid, table->InitializeModuleV2(handle, nullptr, L"", 0, nullptr, nullptr, nullptr, nullptr,
                                                  bus.handle(), bus.table()));
    EXPECT_EQ(kInvalid, table->InitializeModuleV2(handle, L"R", L"", 2, keys, values, nullptr, nullptr,
                                                  bus.handle(), bus.table()));
    // Here the whole key array is null while the count is 1. With a count of 0, null arrays are
    // accepted, as the later calls show.
    EXPECT_EQ(kInvalid, table->InitializeModuleV2(handle, L"R", L"", 1, nullptr, values, nullptr, nullptr,
                                                  bus.handle(), bus.table()));
    // A null bus handle or table ends in the caught exception's status, and nothing is initialised.
    EXPECT_EQ(Kestro::MODULE_STATUS_UNKNOWN_EXCEPTION,
              table->InitializeModuleV2(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        bus.table()));
    EXPECT_EQ(Kestro::MODULE_STATUS_UNKNOWN_EXCEPTION,
              table->InitializeModuleV2(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                        bus.handle(), nullptr));
    EXPECT_EQ(Kestro::MODULE_STATUS_INVALID_STATE, table->DirectMessage(handle, nullptr, L"a", L"b", L"c"))
        << "no bus client yet";
    // The null topic is reported as a bad parameter although there is still no bus client, so the
    // parameters are checked before the state.
    EXPECT_EQ(kInvalid, table->DirectMessage(handle, nullptr, nullptr, L"b", L"c"));

    // Initialised, uninitialised and initialised again: both topics are back, and a direct message from
    // the host reaches them as a bus message would (a delete for a key it never showed).
    const wchar_t* goodKeys[] = {L"a", L"a"};
    const wchar_t* goodValues[] = {L"1", L"2"};
    ASSERT_EQ(0u, table->InitializeModuleV2(handle, L"R", L"", 2, goodKeys, goodValues, nullptr, nullptr,
                                            bus.handle(), bus.table()));
    EXPECT_EQ(Kestro::MODULE_STATUS_INVALID_STATE,
              table->InitializeModuleV2(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                        bus.handle(), bus.table()))
        << "a second initialise must not start a second worker";
    EXPECT_EQ(0u, table->UninitializeModule(handle));
    ASSERT_EQ(0u, table->InitializeModuleV2(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                            bus.handle(), bus.table()));
    bustest::BusHost observerBus;
    // The observer is in place before the message is sent, so the answer cannot pass before
    // anybody listens.
    viewertest::Observer observer(observerBus);
    // No alert was ever shown for key 55, so its type id is unknown and "<no_guid>" takes that
    // place in the failure topic. The key at the end still tells the sender which delete was
    // meant.
    EXPECT_EQ(0u, table->DirectMessage(handle, nullptr, L"Alarmdesk.Viewer.Legacy.Delete.55", L"host", L""));
    EXPECT_TRUE(observer.waitFor(L"Alarmdesk.Alert.<no_guid>.Failed.55"));
    // The module is shut down and destroyed before the library is freed. Freeing it earlier would
    // unload code that a running thread or the table still needs.
    EXPECT_EQ(0u, table->UninitializeModule(handle));
    EXPECT_EQ(0u, table->DestroyModule(handle));
    ::FreeLibrary(library);
}

// The table from the viewer library loaded in this process; freed with the object.
class ViewerTable
{
public:
    // Each step depends on the one before: without the library or its export the table stays null.
    // A test has to assert ok() before it uses the arrow operator, which does not check.
    ViewerTable() : m_library(::LoadLibraryW(viewertest::RetroviewPath().c_str()))
    {
        auto create = m_library != nullptr ? reinterpret_cast<const Kestro::ModuleFunctionTable* (*)()>(
                                                 ::GetProcAddress(m_library, "CreateObject"))
                                           : nullptr;
        m_table = create != nullptr ? create() : nullptr;
    }
    // The table lies in the library, so neither it nor a module handle may be used after this
    // point. Tests destroy their modules before the object goes out of scope.
    ~ViewerTable()
    {
        if (m_library != nullptr)
        {
            ::FreeLibrary(m_library);
        }
    }
    const Kestro::ModuleFunctionTable* operator->() const { return m_table; }
    bool ok() const { return m_table != nullptr; }

private:
    HMODULE m_library;
    const Kestro::ModuleFunctionTable* m_table = nullptr;
};

TEST(ModuleHost, ASecondInitialiseIsRefusedBeforeItTouchesTheModule)
{
    // Declared first and so destroyed last: the buses and the hub below are gone before the
    // library is unloaded.
    ViewerTable table;
    ASSERT_TRUE(table.ok());
    bustest::HubProcess hub;
    bustest::BusHost bus;
    bustest::BusHost otherBus;
    bustest::BusHost observerBus;
    ASSERT_TRUE(bus.ok() && otherBus.ok() && observerBus.ok());
    Kestro::ModuleHandleT handle = nullptr;
    ASSERT_EQ(0u, table->NewModule(&handle, nullptr));
    ASSERT_EQ(0u, table->InitializeModuleV2(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                            bus.handle(), bus.table()));
    // The refusal has to come both for the bus already in use and for a different one. The other
    // name, "R2", would show in neither case if the state were checked first, as it has to be.
    for (bustest::BusHost* again : {&bus, &otherBus})
    {
        EXPECT_EQ(Kestro::MODULE_STATUS_INVALID_STATE,
                  table->InitializeModuleV2(handle, L"R2", L"", 0, nullptr, nullptr, nullptr, nullptr,
                                            again->handle(), again->table()));
    }
    // The refused calls left the module as it was: its topics still have their subscriber on the first bus,
    // and it answers there.
    viewertest::Observer observer(observerBus);
    // Key 56 was never shown, so the module answers the delete with its failure topic. The answer
    // proves more than a status would: the subscription and the handling behind it both still
    // work.
    EXPECT_EQ(L"Alarmdesk.Alert.<no_guid>.Failed.56",
              observer.request(L"Alarmdesk.Viewer.Legacy.Delete.56", L""))
        << "the module stopped answering after a refused initialise";
    EXPECT_EQ(0u, table->UninitializeModule(handle));
    EXPECT_EQ(0u, table->DestroyModule(handle));
}

TEST(ModuleHost, AHandleDestroyedOnceIsRefusedAfterwards)
{
    ViewerTable table;
    ASSERT_TRUE(table.ok());
    Kestro::ModuleHandleT handle = nullptr;
    ASSERT_EQ(0u, table->NewModule(&handle, nullptr));
    // The second module is there to show that destroying the first handle, and the refused calls
    // after it, concern that handle alone.
    Kestro::ModuleHandleT other = nullptr;
    ASSERT_EQ(0u, table->NewModule(&other, nullptr));
    EXPECT_EQ(0u, table->DestroyModule(handle));
    constexpr uint32_t kInvalid = Kestro::MODULE_STATUS_INVALID_PARAMETER;
    EXPECT_EQ(kInvalid, table->DestroyModule(handle)) << "the second destroy of the same handle";
    EXPECT_EQ(kInvalid, table->StartModule(handle));
    EXPECT_EQ(kInvalid, table->InitializeModule(handle, L"R", L"", 0, nullptr, nullptr, nullptr, nullptr));
    // A handle the library never gave out is refused the same way; the other module is untouched.
    int notAHandle = 0;
    // The address of a local variable is not null, so a null check alone would let it through; the
    // handle has to be compared with those given out.
    EXPECT_EQ(kInvalid, table->DestroyModule(&notAHandle));
    // This module was never initialised, and starting it still returns 0. The call shows that the
    // handle is accepted, not that a viewer is running.
    EXPECT_EQ(0u, table->StartModule(other));
    EXPECT_EQ(0u, table->DestroyModule(other));
}

} // namespace
