// Stand-in of the alert viewer module on the bus, as its own process. Usage:
//   legacyviewer.exe <Busline.dll> <ready event> <mode> [delay ms]
// It answers each show with ".Shown." and, after the delay, publishes ".Dismissed." and the outcome
// message that the alert content names: mode "action:<id>" (that action's message), "timeout" (the first
// time-out message) or "dismiss" (the first dismissal message). Mode "fail" answers ".Failed." instead.
#include "message/JSONFormatter.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusShimImpl.h"

#include <windows.h>

#include <cstring>
#include <thread>
#include <vector>

using Kestro::JSONFormatter;
using Kestro::Message;

namespace
{

std::shared_ptr<Message> MakeReply(const std::shared_ptr<Message>& request, const std::wstring& name)
{
    auto reply = Message::create(name, L"Retroview", L"");
    const Kestro::MessageHeader* in = request->getHeader();
    Kestro::MessageHeader* out = reply->getHeader();
    if (in->testFlag(Kestro::MessageHeader::FlagRequest))
    {
        out->setFlag(Kestro::MessageHeader::FlagReply);
        std::memcpy(out->destinationRoute, in->sourceRoute, sizeof(out->destinationRoute));
        std::memcpy(out->destination, in->source, sizeof(out->destination));
        out->replyToken = in->messageId;
    }
    return reply;
}

bool FirstMessage(const JSONFormatter& content, const wchar_t* list, JSONFormatter& message)
{
    std::vector<JSONFormatter> entries;
    if (!content.getObjectArray(list, entries) || entries.empty())
    {
        return false;
    }
    message = entries.front();
    return true;
}

bool ActionMessage(const JSONFormatter& content, const std::wstring& actionId, JSONFormatter& message)
{
    std::vector<JSONFormatter> actions;
    content.getObjectArray(L"actions", actions);
    for (const JSONFormatter& action : actions)
    {
        std::wstring id;
        if (action.getString(L"id", id) && id == actionId)
        {
            return action.getObject(L"defaultmessage", message);
        }
    }
    return false;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
    {
        return 2;
    }
    const std::wstring mode = argv[3];
    const DWORD delay = argc > 4 ? static_cast<DWORD>(_wtoi(argv[4])) : 0;
    HMODULE busline = ::LoadLibraryW(argv[1]);
    auto create =
        busline ? reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(busline, "CreateObject")) : nullptr;
    auto* table = create ? static_cast<Kestro::MessageBusFunctions*>(create(2001000)) : nullptr;
    void* handle = nullptr;
    if (!table || table->open(&handle) != 0)
    {
        return 4;
    }
    auto bus = std::make_shared<Kestro::MessageBusClient>(
        std::make_shared<Kestro::MessageBusShimImpl>(handle, table), nullptr);
    const std::wstring showPrefix = L"Alarmdesk.Viewer.Legacy.Show.";
    std::vector<std::thread> outcomes;
    const uint32_t status = bus->subscribeFilter(
        L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+",
        [&](std::shared_ptr<Message> request)
        {
            JSONFormatter envelope;
            std::wstring alertId;
            std::wstring instanceId;
            JSONFormatter content;
            if (!envelope.parse(request->getPayload()) || !envelope.getString(L"id", alertId) ||
                !envelope.getString(L"instanceId", instanceId) || !envelope.getObject(L"context", content))
            {
                return 0x80000008u;
            }
            const std::wstring key = request->getName().substr(showPrefix.size());
            if (mode == L"fail")
            {
                const std::wstring failed = L"Alarmdesk.Alert." + alertId + L".Failed." + instanceId;
                bus->publish(MakeReply(request, failed));
                bus->publish(Message::create(failed, L"Retroview", L""));
                return 0u;
            }
            bus->publish(MakeReply(request, L"Alarmdesk.Alert." + alertId + L".Shown." + instanceId));
            JSONFormatter message;
            const bool found = mode.compare(0, 7, L"action:") == 0
                                   ? ActionMessage(content, mode.substr(7), message)
                               : mode == L"timeout" ? FirstMessage(content, L"timeoutactions", message)
                                                    : FirstMessage(content, L"dismissalactions", message);
            outcomes.emplace_back(
                [bus, alertId, key, found, message, delay]
                {
                    ::Sleep(delay);
                    bus->publish(Message::create(L"Alarmdesk.Alert." + alertId + L".Dismissed." + key,
                                                 L"Retroview", L""));
                    std::wstring name;
                    std::wstring payload;
                    if (found && message.getString(L"messagename", name) &&
                        message.getString(L"payload", payload))
                    {
                        bus->publish(Message::create(name, L"Retroview", payload));
                    }
                });
            return 0u;
        });
    if (status != 0)
    {
        return 5;
    }
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (ready)
    {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }
    // Runs until the test ends it.
    for (;;)
    {
        ::Sleep(1000);
    }
}
