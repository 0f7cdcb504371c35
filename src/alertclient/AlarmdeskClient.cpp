// Requests to the alert service and the telling apart of its answers.
#include "alertclient/AlarmdeskClient.h"

#include "Logging/LogFacade.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusLib.h"

#include <cwctype>
#include <mutex>

namespace Beaconry
{

namespace
{

// The bus library, bound once and then kept while this library is loaded: each show still opens a bus
// connection of its own, but loads, searches and verifies the library only the first time. A binding that
// fails is not kept, so the next show tries again.
std::shared_ptr<Kestro::SharedLibrary> KeptBusLibrary()
{
    // Concurrent callers wait here, so a single binding runs at a time and later callers find its
    // result.
    static std::mutex lock;
    static std::shared_ptr<Kestro::SharedLibrary> library;
    std::lock_guard<std::mutex> guard(lock);
    if (!library)
    {
        library = Kestro::MessageBusLib::bindLibrary();
    }
    // The returned copy is made before the guard unlocks, so no other thread can change the
    // pointer while it is read.
    return library;
}

} // namespace

std::shared_ptr<Kestro::MessageBus> MakeMessageBusClient()
{
    return std::make_shared<Kestro::MessageBusClient>(
        std::make_shared<Kestro::MessageBusLib>(KeptBusLibrary()), nullptr);
}

// Skips leading white space, reads decimal digits and stops at the first other character, so L" 42
// x" gives 42. On failure `id` keeps its old value.
bool ParseInstanceId(const std::wstring& text, uint32_t& id)
{
    size_t i = 0;
    while (i < text.size() && std::iswspace(text[i]))
    {
        ++i;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i, ++digits)
    {
        value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
        // Testing after each digit keeps the 64-bit sum from wrapping: 4294967295 passes, while
        // 4294967296 is refused before a further digit is multiplied in.
        if (value > 0xFFFFFFFFull)
        {
            return false;
        }
    }
    // Text without a leading digit ends here, such as an empty payload or L"-5"; L"0" has one
    // digit and is accepted as id 0.
    if (digits == 0)
    {
        return false;
    }
    id = static_cast<uint32_t>(value);
    return true;
}

AlarmdeskClient::AlarmdeskClient(std::shared_ptr<Kestro::MessageBus> bus, uint32_t requestTimeoutMs)
    : m_bus(bus ? std::move(bus) : MakeMessageBusClient()), m_requestTimeoutMs(requestTimeoutMs)
{
}

// Blocks until the reply wait ends. `instanceId` is written only on success, and it then goes into
// the message name that requestAlert sends.
bool AlarmdeskClient::requestInstance(uint32_t& instanceId)
{
    std::shared_ptr<Kestro::Reply> reply;
    auto message = Kestro::Message::create(AlertBusNames::GetId(), L"", L"");
    if (!message || m_bus->request(message, reply, m_requestTimeoutMs) != Kestro::MODULE_STATUS_SUCCESS ||
        !reply)
    {
        OV_LOG_FAIL(L"Failed to request an instance id for the alert.");
        return false;
    }
    if (reply->wait() != Kestro::ReplyStatus::Received || !reply->getMessage())
    {
        OV_LOG_FAIL(L"Failed to get response to get instance id request.");
        return false;
    }
    uint32_t id = 0;
    if (!ParseInstanceId(reply->getMessage()->getPayload(), id))
    {
        OV_LOG_FAIL(L"Failed to parse instance id from response.");
        return false;
    }
    instanceId = id;
    return true;
}

// The answer is told from the name of the reply message; its payload is not read.
HRESULT AlarmdeskClient::requestAlert(uint32_t instanceId, const ZRN::AlertInfo& info)
{
    const std::wstring envelope = ZRN::AlertInfo::ToJson(info);
    std::shared_ptr<Kestro::Reply> reply;
    auto message = Kestro::Message::create(AlertBusNames::Show(info.id, instanceId), L"OvAlert", envelope);
    if (!message || m_bus->request(message, reply, m_requestTimeoutMs) != Kestro::MODULE_STATUS_SUCCESS ||
        !reply)
    {
        OV_LOG_FAIL(L"Failed to publish the request for showAlertMessage");
        return E_FAIL;
    }
    OV_LOG_TRACE(L"showAlertMessage requested with status: %s", L"Success");
    if (reply->wait() != Kestro::ReplyStatus::Received || !reply->getMessage())
    {
        OV_LOG_FAIL(L"Failed to retrieve a reply from showAlertStatus.");
        return E_FAIL;
    }
    const std::wstring& name = reply->getMessage()->getName();
    const std::wstring queued = AlertBusNames::Queued(info.id);
    const std::wstring suppressed = AlertBusNames::Suppressed(info.id);
    // Only the start of the name is compared, so a reply may carry more after the expected text; a
    // name shorter than it never matches.
    if (name.compare(0, queued.size(), queued) == 0)
    {
        return S_OK;
    }
    if (name.compare(0, suppressed.size(), suppressed) == 0)
    {
        // A result of its own lets the caller tell a suppressed alert from a request that failed.
        return OVERROR_ALERT_DISABLED;
    }
    OV_LOG_FAIL(L"Invalid message name recieved.");
    return E_FAIL;
}

} // namespace Beaconry
