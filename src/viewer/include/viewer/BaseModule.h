// The base of the module host's modules: the life-cycle slots the host drives, the bus operations
// forwarded to the bus given at initialisation, the host's module manager and a service container.
#pragma once

#include "message/MessageBus.h"
#include "wrappers/ModuleStatus.h"
#include "viewer/IOCContainer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace Kestro
{

using ModuleProperties = std::unordered_map<std::wstring, std::wstring>;

namespace internal
{

// The host's manager callback: its context first, then three values of the module's.
using ModuleManagerCallback = uint32_t (*)(void* context, uint32_t code, uintptr_t reserved, void* data);

// Keeps the host's manager context and callback; nothing in the viewer calls it.
class ModuleManagerShim
{
public:
    ModuleManagerShim(void* context, ModuleManagerCallback callback)
        : m_context(context), m_callback(callback)
    {
    }
    virtual ~ModuleManagerShim() = default;
    // Calls the host with (context, code, 0, data); 0x80000008 when the host gave no callback.
    virtual uint32_t forward(uint32_t code, uintptr_t unused, void* data);

    void* context() const { return m_context; }

private:
    void* m_context;
    ModuleManagerCallback m_callback;
};

} // namespace internal

// The life-cycle slots, in the order the host's table functions call them.
class Module
{
public:
    virtual ~Module() = default;
    virtual ModuleStatus initialize() = 0;
    virtual ModuleStatus start() = 0;
    virtual ModuleStatus stop() = 0;
    virtual ModuleStatus uninitialize() = 0;
    virtual ModuleStatus baseInitialize(const std::wstring& name, const std::wstring& secondName,
                                        const ModuleProperties& properties,
                                        std::shared_ptr<internal::ModuleManagerShim> manager,
                                        std::shared_ptr<MessageBus> bus) = 0;
};

class BaseModule : public Module, public MessageBus
{
public:
    // An empty container is replaced by one of the module's own.
    explicit BaseModule(std::shared_ptr<Tessel::IOCContainer> container);
    ~BaseModule() override;
    BaseModule(const BaseModule&) = delete;
    BaseModule& operator=(const BaseModule&) = delete;

    ModuleStatus initialize() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus start() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus stop() override { return MODULE_STATUS_SUCCESS; }
    ModuleStatus uninitialize() override { return MODULE_STATUS_SUCCESS; }
    // Keeps the names, properties and manager; registers the bus in the container. 0x80000008 for an
    // empty manager or bus (what was stored before the failing step stays).
    ModuleStatus baseInitialize(const std::wstring& name, const std::wstring& secondName,
                                const ModuleProperties& properties,
                                std::shared_ptr<internal::ModuleManagerShim> manager,
                                std::shared_ptr<MessageBus> bus) override;

    // Delivers a message from the host to this module's own subscriptions, as the bus would.
    ModuleStatus directMessage(const std::shared_ptr<Message>& message);

    // The bus slots: forwarded to the bus given to baseInitialize; MODULE_STATUS_INVALID_STATE before it.
    uint32_t publish(std::shared_ptr<Message> message) override;
    uint32_t publishEx(std::shared_ptr<Message> message) override;
    uint32_t requestWithCallback(std::shared_ptr<Message> message, ReplyCallback callback,
                                 uint64_t timeoutMs) override;
    uint32_t request(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                     uint64_t timeoutMs) override;
    uint32_t requestWithCallbackEx(std::shared_ptr<Message> message, ReplyCallback callback,
                                   uint64_t timeoutMs) override;
    uint32_t requestEx(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                       uint64_t timeoutMs) override;
    uint32_t subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler) override;
    uint32_t subscribe(const std::wstring& name, MessageHandler handler) override;
    uint32_t subscribeSession(const std::wstring& name, const std::wstring& alias,
                              MessageHandler handler) override;
    uint32_t subscribeSession(const std::wstring& name, MessageHandler handler) override;
    uint32_t subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                             MessageHandler handler) override;
    uint32_t subscribeFilter(const std::wstring& pattern, MessageHandler handler) override;
    uint32_t subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                    MessageHandler handler) override;
    uint32_t subscribeFilterSession(const std::wstring& pattern, MessageHandler handler) override;
    uint32_t unsubscribe(const std::wstring& alias) override;

    const std::wstring& name() const { return m_name; }
    const std::wstring& secondName() const { return m_secondName; }
    const ModuleProperties& properties() const { return m_properties; }
    const std::shared_ptr<internal::ModuleManagerShim>& manager() const { return m_manager; }
    const std::shared_ptr<Tessel::IOCContainer>& container() const { return m_container; }

private:
    std::wstring m_name;
    std::wstring m_secondName;
    ModuleProperties m_properties;
    std::shared_ptr<internal::ModuleManagerShim> m_manager;
    std::shared_ptr<MessageBus> m_bus;
    std::shared_ptr<Tessel::IOCContainer> m_container;
};

} // namespace Kestro
