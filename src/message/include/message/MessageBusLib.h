// The shim that finds, verifies and loads the bus library, opens a bus handle and forwards to an inner shim.
#pragma once

#include "message/MessageBusShim.h"
#include "dll/LibraryInfo.h"

#include <memory>

namespace Kestro
{

class SharedLibrary;

class MessageBusLib : public MessageBusShim
{
public:
    // Either may be empty: no library means load the bus library from s_libraryInfo; no shim means a
    // MessageBusShimImpl over the opened handle. Throws ModuleException when no working binding results.
    MessageBusLib(std::shared_ptr<SharedLibrary> library = {}, std::shared_ptr<MessageBusShim> shim = {});
    ~MessageBusLib() override;

    uint32_t publish(const std::shared_ptr<Message>& message, bool alternate) override;
    uint32_t request(const std::shared_ptr<Message>& message, uint64_t index, ReplyFunction* replyContext,
                     uint64_t timeoutMs, bool alternate) override;
    uint32_t cancelRequests() override;
    uint32_t subscribe(const std::wstring& name, MessageHandler* handlerContext) override;
    uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler* handlerContext) override;
    uint32_t unsubscribe(uint32_t busId) override;

    // Where the bus library is looked for: "Busline.dll" in "$(App.Folder)", then "$(Plenum.InstallDir)".
    static LibraryInfo s_libraryInfo;
    // The location when the static search list is empty: the registry's install folder, else Common Files.
    static LibraryInfo loadFromRegistry();
    // The bus library found, verified and loaded as a binding without a library given does it; throws
    // ModuleException when it cannot be bound.
    static std::shared_ptr<SharedLibrary> bindLibrary();

private:
    std::shared_ptr<SharedLibrary> m_library;
    std::shared_ptr<MessageBusShim> m_shim;
    void* m_handle = nullptr;
    MessageBusFunctions* m_functions = nullptr;
};

} // namespace Kestro
