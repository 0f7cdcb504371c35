// The module base: base initialisation, direct messages and the bus slots forwarded to the module's bus.
#include "viewer/BaseModule.h"

#include "message/MessageBusClient.h"

#include "Logging/LogFacade.h"

namespace Tessel
{
// baseInitialize registers the bus in the container under this name, so code that looks the bus up
// by name has to use the same text.
const wchar_t* const kUnnamedRegistration = L"Unnamed registration";
}

namespace Kestro
{

// The second argument is ignored and the callback gets 0 in its place. With no callback stored the
// call is answered with MODULE_STATUS_INVALID_PARAMETER instead of being passed on.
uint32_t internal::ModuleManagerShim::forward(uint32_t code, uintptr_t, void* data)
{
    return m_callback != nullptr ? m_callback(m_context, code, 0, data) : MODULE_STATUS_INVALID_PARAMETER;
}

// A null container is replaced by a new one, so m_container is set from construction on;
// baseInitialize dereferences it without a test.
BaseModule::BaseModule(std::shared_ptr<Tessel::IOCContainer> container)
    : m_container(container ? std::move(container) : std::make_shared<Tessel::IOCContainer>())
{
}

BaseModule::~BaseModule() = default;

// Stores the names and properties first, then the manager, then the bus, and stops at the first
// missing object. What was stored before the stop stays: with a valid manager and a null bus the
// call returns MODULE_STATUS_INVALID_PARAMETER, but the names, properties and manager are already
// the new ones and m_bus is still what it was.
ModuleStatus BaseModule::baseInitialize(const std::wstring& name, const std::wstring& secondName,
                                        const ModuleProperties& properties,
                                        std::shared_ptr<internal::ModuleManagerShim> manager,
                                        std::shared_ptr<MessageBus> bus)
{
    // Comparing addresses skips the copy when a caller passes the module's own field back in by
    // reference; the next two tests do the same for their fields.
    if (&name != &m_name)
    {
        m_name = name;
    }
    if (&secondName != &m_secondName)
    {
        m_secondName = secondName;
    }
    if (&properties != &m_properties)
    {
        m_properties = properties;
    }
    if (!manager)
    {
        OV_LOG_FAIL(L"Invalid module manager object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_manager = std::move(manager);
    if (!bus)
    {
        OV_LOG_FAIL(L"Invalid message bus object passed to base initialize.");
        return MODULE_STATUS_INVALID_PARAMETER;
    }
    m_bus = std::move(bus);
    // By now the parameter has been moved from, so the member is what must be registered. The
    // container and the bus slots below then work with the same bus object.
    m_container->registerInstance<MessageBus>(Tessel::kUnnamedRegistration, m_bus);
    return MODULE_STATUS_SUCCESS;
}

// Delivers a message straight to this module's bus client instead of publishing it. The bus must
// be a MessageBusClient, because dispatch is called on that type and not through the MessageBus
// interface.
ModuleStatus BaseModule::directMessage(const std::shared_ptr<Message>& message)
{
    // dynamic_cast of a null pointer gives null, so the one test below covers both a module
    // without a bus and a bus of another type.
    auto* client = dynamic_cast<MessageBusClient*>(m_bus.get());
    if (client == nullptr)
    {
        OV_LOG_FAIL(L"Failed to process direct message. Invalid message bus client.");
        return MODULE_STATUS_INVALID_STATE;
    }
    // A null message is logged with an empty name and still handed to dispatch. Success here means
    // only that dispatch returned, not that a handler accepted the message.
    OV_LOG_TRACE(L"Direct message %s for module %s.", message ? message->getName().c_str() : L"",
                 m_name.c_str());
    client->dispatch(message);
    return MODULE_STATUS_SUCCESS;
}

// Each bus slot forwards to the same slot of the stored bus; before baseInitialize there is none.
#define OV_FORWARD(call)                                                                                     \
    do                                                                                                       \
    {                                                                                                        \
        if (!m_bus)                                                                                          \
        {                                                                                                    \
            OV_LOG_FAIL(L"The module has no message bus.");                                                  \
            return MODULE_STATUS_INVALID_STATE;                                                              \
        }                                                                                                    \
        return m_bus->call;                                                                                  \
    } while (false)

// The macro returns from the method it stands in, so it is the whole body of this slot and of
// those below. The argument is moved only after the bus test has passed, and the bus's own status
// goes back to the caller unchanged.
uint32_t BaseModule::publish(std::shared_ptr<Message> message)
{
    OV_FORWARD(publish(std::move(message)));
}
uint32_t BaseModule::publishEx(std::shared_ptr<Message> message)
{
    OV_FORWARD(publishEx(std::move(message)));
}
uint32_t BaseModule::requestWithCallback(std::shared_ptr<Message> message, ReplyCallback callback,
                                         uint64_t timeoutMs)
{
    OV_FORWARD(requestWithCallback(std::move(message), std::move(callback), timeoutMs));
}
// The reply is passed by reference, so the bus works directly on the caller's pointer. If there is
// no bus, the method returns before that and the caller's pointer keeps its old value.
uint32_t BaseModule::request(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                             uint64_t timeoutMs)
{
    OV_FORWARD(request(std::move(message), reply, timeoutMs));
}
uint32_t BaseModule::requestWithCallbackEx(std::shared_ptr<Message> message, ReplyCallback callback,
                                           uint64_t timeoutMs)
{
    OV_FORWARD(requestWithCallbackEx(std::move(message), std::move(callback), timeoutMs));
}
uint32_t BaseModule::requestEx(std::shared_ptr<Message> message, std::shared_ptr<Reply>& reply,
                               uint64_t timeoutMs)
{
    OV_FORWARD(requestEx(std::move(message), reply, timeoutMs));
}
uint32_t BaseModule::subscribe(const std::wstring& name, const std::wstring& alias, MessageHandler handler)
{
    OV_FORWARD(subscribe(name, alias, std::move(handler)));
}
// This overload passes no alias on, so the bus's own overload without an alias decides how the
// subscription is named.
uint32_t BaseModule::subscribe(const std::wstring& name, MessageHandler handler)
{
    OV_FORWARD(subscribe(name, std::move(handler)));
}
uint32_t BaseModule::subscribeSession(const std::wstring& name, const std::wstring& alias,
                                      MessageHandler handler)
{
    OV_FORWARD(subscribeSession(name, alias, std::move(handler)));
}
uint32_t BaseModule::subscribeSession(const std::wstring& name, MessageHandler handler)
{
    OV_FORWARD(subscribeSession(name, std::move(handler)));
}
// The pattern is handed over as it is; nothing here checks or interprets it, so an invalid one
// shows up only in the status the bus returns.
uint32_t BaseModule::subscribeFilter(const std::wstring& pattern, const std::wstring& alias,
                                     MessageHandler handler)
{
    OV_FORWARD(subscribeFilter(pattern, alias, std::move(handler)));
}
uint32_t BaseModule::subscribeFilter(const std::wstring& pattern, MessageHandler handler)
{
    OV_FORWARD(subscribeFilter(pattern, std::move(handler)));
}
uint32_t BaseModule::subscribeFilterSession(const std::wstring& pattern, const std::wstring& alias,
                                            MessageHandler handler)
{
    OV_FORWARD(subscribeFilterSession(pattern, alias, std::move(handler)));
}
uint32_t BaseModule::subscribeFilterSession(const std::wstring& pattern, MessageHandler handler)
{
    OV_FORWARD(subscribeFilterSession(pattern, std::move(handler)));
}
// Takes the alias and not the message name, so a caller that wants to unsubscribe later needs to
// know the alias of its subscription.
uint32_t BaseModule::unsubscribe(const std::wstring& alias)
{
    OV_FORWARD(unsubscribe(alias));
}

#undef OV_FORWARD

} // namespace Kestro
