// Stand-in of the alert viewer module on the bus, as its own process. Usage:
//   legacyviewer.exe <Busline.dll> <ready event> <mode> [delay ms]
// It answers each show with ".Shown." and, after the delay, publishes ".Dismissed." and the outcome
// message that the alert content names: mode "action:<id>" (that action's message), "timeout" (the first
// time-out message) or "dismiss" (the first dismissal message). Mode "fail" answers ".Failed." instead.
// Mode "hold" shows the alert until it is deleted. A deleted alert that is still shown is closed as
// aborted: ".Dismissed." and its first dismissal message.
#include "alertcontract/AlertTopics.h"
#include "message/JSONFormatter.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusShimImpl.h"

#include "core/UniqueHandle.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using Kestro::JSONFormatter;
using Kestro::Message;

namespace
{

// Builds an empty-bodied message called name. Only when the request's header carries FlagRequest
// is it addressed back to the requester; otherwise it stays a plain message without a reply token.
std::shared_ptr<Message> MakeReply(const std::shared_ptr<Message>& request, const std::wstring& name)
{
    auto reply = Message::create(name, L"Retroview", L"");
    const Kestro::MessageHeader* in = request->getHeader();
    Kestro::MessageHeader* out = reply->getHeader();
    if (in->testFlag(Kestro::MessageHeader::FlagRequest))
    {
        out->setFlag(Kestro::MessageHeader::FlagReply);
        // The request's source becomes the reply's destination. The sizes are taken from the
        // destination fields, so the source fields must be at least as large.
        std::memcpy(out->destinationRoute, in->sourceRoute, sizeof(out->destinationRoute));
        std::memcpy(out->destination, in->source, sizeof(out->destination));
        // The requester's own message id goes back as the token, which ties this reply to its
        // request.
        out->replyToken = in->messageId;
    }
    return reply;
}

// Copies the first entry of the named list into message. A missing or an empty list gives false
// and leaves message as it was.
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

// Looks for an exact, case-sensitive id. The first entry that matches decides the result, so if it
// has no "defaultmessage" the answer is false and later entries are not tried.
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

// Alerts on screen, by instance key: the alert id and the message that closes it as aborted.
struct Shown
{
    // Kept because the dismissed topic is built from the alert id as well as from the instance
    // key.
    std::wstring alertId;
    bool hasDismissal = false;
    JSONFormatter dismissal;
};

// Guards g_shown, which the show handler, the delete handler and the detached delay threads all
// use.
std::mutex g_shownLock;
std::map<std::wstring, Shown> g_shown;

// Closes a shown alert once: the first of its outcome and its deletion wins.
void Close(const std::shared_ptr<Kestro::MessageBusClient>& bus, const std::wstring& key, bool found,
           const JSONFormatter& message)
{
    // Copied out under the lock, because the map entry is gone by the time the topic is built.
    std::wstring alertId;
    {
        std::lock_guard<std::mutex> lock(g_shownLock);
        auto it = g_shown.find(key);
        if (it == g_shown.end())
        {
            return;
        }
        alertId = it->second.alertId;
        // Find and erase happen under one lock, so when a delayed outcome and a deletion meet, the
        // second finds no entry and publishes nothing.
        g_shown.erase(it);
    }
    // Published after the lock is released, so a handler that needs g_shownLock is not held up by
    // this call. The dismissal goes out before the outcome.
    bus->publish(Message::create(ZRN::AlertTopics::Dismissed(alertId, key), L"Retroview", L""));
    std::wstring name;
    std::wstring payload;
    // An outcome needs a message that was found and has both strings; without them the alert still
    // closes, with the dismissal alone.
    if (found && message.getString(L"messagename", name) && message.getString(L"payload", payload))
    {
        bus->publish(Message::create(name, L"Retroview", payload));
        std::wprintf(L"legacyviewer: alert %ls closed, outcome published on %ls\n", key.c_str(),
                     name.c_str());
        std::fflush(stdout);
    }
}

} // namespace

// Exit codes: 2 for too few arguments, 4 when the bus cannot be loaded or opened, 5 when a
// subscription is refused. After a good start it does not return.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
    {
        return 2;
    }
    const std::wstring mode = argv[3];
    const DWORD delay = argc > 4 ? static_cast<DWORD>(_wtoi(argv[4])) : 0;
    HMODULE busline = ::LoadLibraryW(argv[1]);
    // A failed load or lookup passes on as null, so the single check below covers each step of
    // getting the function table.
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
    const std::wstring showPrefix = ZRN::AlertTopics::kViewerShowPrefix;
    const std::wstring deletePrefix = ZRN::AlertTopics::kViewerDeletePrefix;
    // The handler captures locals of wmain by reference, so wmain must stay in its final loop
    // while messages can arrive.
    const uint32_t status = bus->subscribeFilter(
        ZRN::AlertTopics::kViewerShowPattern,
        [&](std::shared_ptr<Message> request)
        {
            JSONFormatter envelope;
            std::wstring alertId;
            std::wstring instanceId;
            JSONFormatter content;
            if (!envelope.parse(request->getPayload()) || !envelope.getString(L"id", alertId) ||
                !envelope.getString(L"instanceId", instanceId) || !envelope.getObject(L"context", content))
            {
                // Nothing has been published or recorded yet when a malformed request is refused.
                // The u suffix matters: the lambda declares no return type, so its returns must
                // agree.
                return 0x80000008u;
            }
            // The instance key is what follows the prefix in the topic name. The delete handler
            // cuts its key the same way, and the two must match.
            const std::wstring key = request->getName().substr(showPrefix.size());
            if (mode == L"fail")
            {
                const std::wstring failed = ZRN::AlertTopics::Failed(alertId, instanceId);
                // The failure goes out twice under one name, as the addressed reply and as a plain
                // message. No entry is made, so a later delete finds nothing to close.
                bus->publish(MakeReply(request, failed));
                bus->publish(Message::create(failed, L"Retroview", L""));
                return 0u;
            }
            bus->publish(MakeReply(request, ZRN::AlertTopics::Shown(alertId, instanceId)));
            {
                Shown shown;
                shown.alertId = alertId;
                // Stored now because the delete handler takes nothing but the key from its request
                // and could not find the closing message later.
                shown.hasDismissal = FirstMessage(content, L"dismissalactions", shown.dismissal);
                std::lock_guard<std::mutex> lock(g_shownLock);
                g_shown[key] = shown;
            }
            std::wprintf(L"legacyviewer: showing alert %ls (%ls)\n", key.c_str(), alertId.c_str());
            std::fflush(stdout);
            // No closing thread is started in this mode, which leaves the deletion as the one way
            // to close the alert.
            if (mode == L"hold")
            {
                return 0u;
            }
            JSONFormatter message;
            // "action:" is 7 characters long, so "action:snooze" looks for the id "snooze". A mode
            // that is neither this nor "timeout" uses the first dismissal message.
            const bool found = mode.compare(0, 7, L"action:") == 0
                                   ? ActionMessage(content, mode.substr(7), message)
                               : mode == L"timeout" ? FirstMessage(content, L"timeoutactions", message)
                                                    : FirstMessage(content, L"dismissalactions", message);
            // Detached so the handler returns without waiting for the delay. The captures are
            // copies, as the handler's locals are gone when the thread wakes. With a delay of 5000
            // and a deletion after 1000, Close finds no entry and does nothing.
            std::thread(
                [bus, key, found, message, delay]
                {
                    ::Sleep(delay);
                    Close(bus, key, found, message);
                })
                .detach();
            return 0u;
        });
    if (status != 0)
    {
        return 5;
    }
    const uint32_t deleteStatus =
        bus->subscribeFilter(ZRN::AlertTopics::kViewerDeletePattern,
                             [&](std::shared_ptr<Message> request)
                             {
                                 const std::wstring key = request->getName().substr(deletePrefix.size());
                                 Shown shown;
                                 {
                                     std::lock_guard<std::mutex> lock(g_shownLock);
                                     auto it = g_shown.find(key);
                                     if (it == g_shown.end())
                                     {
                                         // An alert that is unknown or already closed is not an
                                         // error.
                                         return 0u;
                                     }
                                     // Copied so the lock can be let go before Close, which takes
                                     // the same non-recursive mutex and would otherwise deadlock.
                                     shown = it->second;
                                 }
                                 Close(bus, key, shown.hasDismissal, shown.dismissal);
                                 return 0u;
                             });
    if (deleteStatus != 0)
    {
        return 5;
    }
    // Signalled only after both subscriptions are in place, so whoever waits for it can send shows
    // and deletes at once. A missing event is ignored.
    const Tessel::unique_handle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (ready)
    {
        ::SetEvent(ready.get());
    }
    // Runs until the test ends it.
    for (;;)
    {
        ::Sleep(1000);
    }
}
