// Retroview.dll's exports: the module function table the module host drives, the version and the
// handle behind which each module lives. No exception leaves a table function.
#include "message/ModuleFunctions.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusShimImpl.h"
#include "viewer/Retroview.h"

#include "Logging/LogFacade.h"

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

using namespace Kestro;

namespace
{

// The handle the host holds is the address of such a record. NewModule creates it and
// DestroyModule frees it together with the module.
struct ModuleHandle
{
    std::function<void(Module*)> deleter;
    Module* module = nullptr;
};

// A plain cast without any test, so the handle must be known to be live before the result is read.
ModuleHandle* HandleOf(ModuleHandleT handle)
{
    return static_cast<ModuleHandle*>(handle);
}

// The handles NewModule gave out and DestroyModule has not taken back: a handle the host passes again
// after destroying it (or never had) is refused rather than read.
std::mutex g_liveLock;
// Holds addresses only and owns nothing; g_liveLock must be held for any access.
std::unordered_set<ModuleHandleT> g_live;

// Compares the handle's value and never reads through it, so a stale pointer can be asked about.
// The lock covers only the lookup, so the host must not destroy a handle while another call is
// using it.
bool IsLive(ModuleHandleT handle)
{
    std::lock_guard<std::mutex> lock(g_liveLock);
    return g_live.count(handle) != 0;
}

// The host's strings are outside input: a null one is refused, never read.
bool ValidStrings(uint32_t count, const wchar_t* const* keys, const wchar_t* const* values)
{
    // With a count of 0 the arrays are not looked at, so a host without properties may pass null
    // for both.
    if (count == 0)
    {
        return true;
    }
    if (keys == nullptr || values == nullptr)
    {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i)
    {
        if (keys[i] == nullptr || values[i] == nullptr)
        {
            return false;
        }
    }
    return true;
}

// Runs the body of a table function and turns an exception into MODULE_STATUS_UNKNOWN_EXCEPTION,
// since the host calls through plain function pointers and cannot be expected to handle C++
// exceptions. A status returned by the body passes through unchanged.
template <typename Body> uint32_t Guarded(Body&& body)
{
    try
    {
        return body();
    }
    catch (const std::exception& e)
    {
        OV_LOG_FAIL(L"Module function failed: %hs", e.what());
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
    catch (...)
    {
        return MODULE_STATUS_UNKNOWN_EXCEPTION;
    }
}

bool CheckHandle(ModuleHandleT handle)
{
    // The order matters: the record is read only after the handle has been found in the live set.
    if (handle == nullptr || !IsLive(handle) || HandleOf(handle)->module == nullptr)
    {
        OV_LOG_FAIL(L"Invalid handle.");
        return false;
    }
    return true;
}

// Shared by both initialise functions, which differ only in the bus that makeBus creates. The
// handle, the strings and the module's state are checked first, so a refused call creates no bus
// and leaves the module as it was.
uint32_t Initialize(ModuleHandleT handle, const wchar_t* name, const wchar_t* secondName, uint32_t count,
                    const wchar_t* const* keys, const wchar_t* const* values, void* managerContext,
                    ModuleManagerCallbackFunction managerCallback,
                    const std::function<std::shared_ptr<MessageBus>()>& makeBus)
{
    if (!CheckHandle(handle))
    {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (name == nullptr || secondName == nullptr || !ValidStrings(count, keys, values))
    {
        OV_LOG_FAIL(L"Invalid module name or properties.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // Base initialisation would replace the bus client that holds the running module's subscriptions:
    // a second initialise is refused before anything is touched.
    const auto* viewer = dynamic_cast<const Platform::Retroview*>(HandleOf(handle)->module);
    if (viewer != nullptr && viewer->initialized())
    {
        OV_LOG_FAIL(L"The viewer module is already initialized.");
        return MODULE_STATUS_INVALID_STATE;
    }
    return Guarded(
        [&]() -> uint32_t
        {
            Module* module = HandleOf(handle)->module;
            // Only a BaseModule takes the name, properties, manager and bus; another kind of
            // module goes straight to its own initialize.
            if (auto* base = dynamic_cast<BaseModule*>(module))
            {
                ModuleProperties properties;
                for (uint32_t i = 0; i < count; ++i)
                {
                    properties.emplace(keys[i], values[i]); // a repeated key keeps its first value
                }
                auto manager = std::make_shared<internal::ModuleManagerShim>(managerContext, managerCallback);
                std::shared_ptr<MessageBus> bus = makeBus();
                // This has to come before initialize, because the module's bus slots refuse calls
                // until a bus is stored. If it fails, initialize is not called.
                const uint32_t status = base->baseInitialize(std::wstring(name), std::wstring(secondName),
                                                             properties, manager, bus);
                if (status != MODULE_STATUS_SUCCESS)
                {
                    OV_LOG_FAIL(L"Failed to initialize base module. Error code %lu.",
                                static_cast<unsigned long>(status));
                    return status;
                }
            }
            return module->initialize();
        });
}

// Creates the viewer module and its record, enters the record in the live set and hands its
// address out as the handle. On failure the host's variable is not written.
uint32_t NewModule(ModuleHandleT* handle, const wchar_t* logName)
{
    if (handle == nullptr)
    {
        OV_LOG_FAIL(L"Invalid handle address.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    // A null or empty log name skips the logging setup. It comes before the module is created, so
    // messages logged during creation already go to the named log.
    if (logName != nullptr && *logName != L'\0')
    {
        ETWLogging::InitLogging(nullptr, logName, nullptr, nullptr, 0);
    }
    return Guarded(
        [&]() -> uint32_t
        {
            std::unique_ptr<Module> module;
            const uint32_t status = Platform::Retroview::create(module);
            if (status != MODULE_STATUS_SUCCESS)
            {
                return status;
            }
            auto record = std::make_unique<ModuleHandle>();
            record->deleter = [](Module* m) { delete m; };
            {
                std::lock_guard<std::mutex> lock(g_liveLock);
                // Inserting can throw, so it is done while module and record are still owned by
                // their unique_ptrs and would be freed. The releases that follow cannot throw, so
                // neither object is lost on the way to the host.
                g_live.insert(record.get());
            }
            record->module = module.release();
            *handle = record.release();
            return MODULE_STATUS_SUCCESS;
        });
}

// Takes the handle out of the live set first and frees the module and the record after that, so
// later calls with this handle are refused without reading freed memory.
uint32_t DestroyModule(ModuleHandleT handle)
{
    bool live = false;
    if (handle != nullptr)
    {
        std::lock_guard<std::mutex> lock(g_liveLock);
        // Testing and removing are one step under the lock: if two threads destroy the same
        // handle, erase returns 1 for one of them and 0 for the other, which gets
        // MODULE_STATUS_INVALID_PARAMETER. The lock is released before the module's destructor
        // runs.
        live = g_live.erase(handle) != 0;
    }
    if (!live)
    {
        OV_LOG_FAIL(L"Invalid handle.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    std::unique_ptr<ModuleHandle> record(HandleOf(handle));
    if (record->module != nullptr)
    {
        record->deleter(record->module);
        record->module = nullptr;
    }
    return MODULE_STATUS_SUCCESS;
}

// For a host that passes no bus of its own: the module gets a newly created default
// MessageBusClient.
uint32_t InitializeModule(ModuleHandleT handle, const wchar_t* name, const wchar_t* secondName,
                          uint32_t count, const wchar_t* const* keys, const wchar_t* const* values,
                          void* managerContext, ModuleManagerCallbackFunction managerCallback)
{
    return Initialize(handle, name, secondName, count, keys, values, managerContext, managerCallback,
                      [] { return std::make_shared<MessageBusClient>(); });
}

uint32_t InitializeModuleV2(ModuleHandleT handle, const wchar_t* name, const wchar_t* secondName,
                            uint32_t count, const wchar_t* const* keys, const wchar_t* const* values,
                            void* managerContext, ModuleManagerCallbackFunction managerCallback,
                            void* busHandle, MessageBusFunctions* busFunctions)
{
    return Initialize(handle, name, secondName, count, keys, values, managerContext, managerCallback,
                      [&]
                      {
                          // Here the bus client works through the host's bus, reached by the
                          // handle and the function table given to the shim. Capturing by
                          // reference is enough, because Initialize calls this before it returns.
                          return std::make_shared<MessageBusClient>(
                              std::make_shared<MessageBusShimImpl>(busHandle, busFunctions), nullptr);
                      });
}

// Like StopModule and UninitializeModule, checks the handle and returns the module's own status;
// whether the call fits the module's present state is left to the module.
uint32_t StartModule(ModuleHandleT handle)
{
    return CheckHandle(handle) ? Guarded([&] { return HandleOf(handle)->module->start(); })
                               : MODULE_STATUS_INVALID_PARAMETER;
}

uint32_t StopModule(ModuleHandleT handle)
{
    return CheckHandle(handle) ? Guarded([&] { return HandleOf(handle)->module->stop(); })
                               : MODULE_STATUS_INVALID_PARAMETER;
}

uint32_t UninitializeModule(ModuleHandleT handle)
{
    return CheckHandle(handle) ? Guarded([&] { return HandleOf(handle)->module->uninitialize(); })
                               : MODULE_STATUS_INVALID_PARAMETER;
}

// Builds a message from the host's strings and header and gives it to the module's bus client
// through directMessage. Before a successful initialise there is no client, and the host gets
// MODULE_STATUS_INVALID_STATE.
uint32_t DirectMessage(ModuleHandleT handle, const MessageHeader* header, const wchar_t* name,
                       const wchar_t* alias, const wchar_t* payload)
{
    if (!CheckHandle(handle))
    {
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    if (name == nullptr || alias == nullptr || payload == nullptr)
    {
        OV_LOG_FAIL(L"Invalid direct message.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    return Guarded(
        [&]() -> uint32_t
        {
            auto message = std::make_shared<Message>(name, alias, payload);
            MessageHeader::assign(message->getHeader(), header);
            auto* base = dynamic_cast<BaseModule*>(HandleOf(handle)->module);
            // A module that is not a BaseModule has no way to take direct messages; the message is
            // dropped and success is reported.
            return base != nullptr ? base->directMessage(message) : MODULE_STATUS_SUCCESS;
        });
}

// The entries are matched to the table's fields by position, not by name, so their order must
// follow the declaration of ModuleFunctionTable. InitializeModuleV2 stands last, not next to
// InitializeModule.
const ModuleFunctionTable kTable = {NewModule,  DestroyModule,      InitializeModule, StartModule,
                                    StopModule, UninitializeModule, DirectMessage,    InitializeModuleV2};

} // namespace

extern "C"
{
    // The table is a constant of the library, so callers get the same address each time, and it is
    // valid only while the library stays loaded.
    const ModuleFunctionTable* CreateObject()
    {
        return &kTable;
    }

    // Neither this number nor the text in GetVersionStr is derived from the other, so a version
    // change has to touch both.
    uint32_t GetVersionNum()
    {
        return 2001000;
    }

    const char* GetVersionStr()
    {
        return "2.1.0";
    }

    // CreateObject allocates nothing, so there is nothing to free here. Modules are given back
    // through DestroyModule.
    void ReleaseObject() {}
}
