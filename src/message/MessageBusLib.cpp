// Binding of the outside bus library: load it by the module library loader, take its table, open a handle.
#include "message/MessageBusLib.h"
#include "message/MessageBusShimImpl.h"
#include "wrappers/ModuleException.h"

#include "Logging/LogFacade.h"
#include "core/UniqueHandle.h"
#include "dll/PathHelpers.h"
#include "dll/SharedLibrary.h"
#include "performance/PerfTimer.h"
#include "wrappers/RegistryAPI.h"
#include "wrappers/ShlObjAPI.h"

namespace Kestro
{

// Binds the bus library, keeps its function table and one open handle, and forwards client calls
// to a shim that works on both. Construction has a fixed order of library, table, handle and shim,
// because each step needs the one before; the destructor goes backwards. An injected library or
// shim replaces the default one, but the handle is opened and closed either way. The search list
// set here has two entries, so bindLibrary uses it as it is; the registry lookup runs only while
// that list is empty.
LibraryInfo MessageBusLib::s_libraryInfo = {L"Busline.dll", {L"$(App.Folder)", L"$(Plenum.InstallDir)"}};

MessageBusLib::MessageBusLib(std::shared_ptr<SharedLibrary> library, std::shared_ptr<MessageBusShim> shim)
    : m_library(std::move(library)), m_shim(std::move(shim))
{
    internal::PerfTimer timer(L"MessageBusLib::MessageBusLib");
    if (!m_library)
    {
        m_library = bindLibrary();
    }
    // The table is requested for one interface version; a null result means there is nothing to
    // call, so construction stops before a handle exists.
    m_functions =
        static_cast<MessageBusFunctions*>(m_library->functions()->CreateObject(kMessageBusInterfaceVersion));
    if (m_functions == nullptr)
    {
        OV_LOG_FAIL(L"Failed to get message bus functions object. Throwing ModuleException.");
        throw ModuleException("Failed to get message bus functions object");
    }
    const uint32_t status = m_functions->open(&m_handle);
    if (status != MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to get message bus handle. Error code: %ls(%lu). Throwing ModuleException.",
                    getModuleStatusName(status), static_cast<unsigned long>(status));
        throw ModuleException("Failed to get message bus handle");
    }
    if (!m_shim)
    {
        // The destructor does not run for a constructor that throws, so the handle opened above
        // has to be closed here before the exception goes on.
        try
        {
            m_shim = std::make_shared<MessageBusShimImpl>(m_handle, m_functions);
        }
        catch (...)
        {
            m_functions->close(m_handle);
            throw;
        }
    }
}

MessageBusLib::~MessageBusLib()
{
    // The shim goes first because MessageBusShimImpl cancels its requests through the handle when
    // it is destroyed, so the handle must still be open. The reset destroys it only if nobody else
    // shares the pointer.
    m_shim.reset();
    // An exception leaving a destructor would end the process, so a failed close is only logged.
    try
    {
        const uint32_t status = m_functions->close(m_handle);
        if (status != MODULE_STATUS_SUCCESS)
        {
            OV_LOG(OV_LOG_WARNING, L"Failed to release message bus. Error code %ls(%lu).",
                   getModuleStatusName(status), static_cast<unsigned long>(status));
        }
    }
    catch (...)
    {
        OV_LOG_FAIL(L"Closing the message bus raised an exception.");
    }
    // Released last, since the table that close was just called through came from this library.
    m_library.reset();
}

std::shared_ptr<SharedLibrary> MessageBusLib::bindLibrary()
{
    const LibraryInfo info = s_libraryInfo.searchDirectories.empty() ? loadFromRegistry() : s_libraryInfo;
    return std::make_shared<SharedLibrary>(info);
}

LibraryInfo MessageBusLib::loadFromRegistry()
{
    RegistryAPI registry;
    OSInfo os;
    std::wstring folder;
    // A 32-bit process on 64-bit Windows reads a value name of its own. A failed read is only
    // logged; the folder then stays empty, which selects the fallback below.
    if (os.IsWow64())
    {
        if (registry.getString(L"SOFTWARE\\ORVANE\\PLENUM", L"Install Dir32", folder) !=
            MODULE_STATUS_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to retrieve Plenum WoW64 path from registry");
        }
    }
    else if (registry.getString(L"SOFTWARE\\ORVANE\\PLENUM", L"Install Dir", folder) != MODULE_STATUS_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to retrieve Plenum path from registry");
    }
    if (folder.empty())
    {
        ShlObjAPI shell;
        PWSTR path = nullptr;
        const HRESULT hr = shell.getKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &path);
        // Takes over the pointer before the result is checked, so the failure path is covered as
        // well.
        Tessel::unique_cotaskmem holder(path);
        if (SUCCEEDED(hr) && path != nullptr)
        {
            folder = std::wstring(path) + L"\\Orvane\\Plenum";
        }
    }
    OV_LOG(OV_LOG_INFORMATION, L"Loading MesageBusLib by force from path: %s", folder.c_str());
    return LibraryInfo{L"Busline.dll", {folder}};
}

// Null messages are not filtered here; MessageBusShimImpl answers them with
// MODULE_STATUS_INVALID_PARAMETER.
uint32_t MessageBusLib::publish(const std::shared_ptr<Message>& message, bool alternate)
{
    return m_shim->publish(message, alternate);
}

uint32_t MessageBusLib::request(const std::shared_ptr<Message>& message, uint64_t index,
                                ReplyFunction* replyContext, uint64_t timeoutMs, bool alternate)
{
    return m_shim->request(message, index, replyContext, timeoutMs, alternate);
}

uint32_t MessageBusLib::cancelRequests()
{
    return m_shim->cancelRequests();
}

uint32_t MessageBusLib::subscribe(const std::wstring& name, MessageHandler* handlerContext)
{
    return m_shim->subscribe(name, handlerContext);
}

uint32_t MessageBusLib::subscribeFilter(const std::wstring& pattern, MessageHandler* handlerContext)
{
    return m_shim->subscribeFilter(pattern, handlerContext);
}

uint32_t MessageBusLib::unsubscribe(uint32_t busId)
{
    return m_shim->unsubscribe(busId);
}

} // namespace Kestro
