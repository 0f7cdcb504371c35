// bus_peer.exe: the other process of the two-process bus tests. Usage: bus_peer <mode> <ready event>
// <Busline.dll>. Mode "responder" answers requests, echoes pings, plays the viewer's show topic and streams
// messages on demand.
#include "ReplyHelper.h"

#include "message/MessageBusClient.h"
#include "message/MessageBusShimImpl.h"

#include <windows.h>

#include <atomic>
#include <thread>

using Kestro::Message;

// Loads the bus library named by the third argument, opens one connection and registers handlers
// that answer by publishing on that same connection. The main thread then only sleeps, so the
// handlers run on other threads. The ready event is set after every subscription has succeeded, so
// a test that waits for it can publish at once. Exit codes 2 to 6 tell which start-up step failed.
int wmain(int argc, wchar_t** argv)
{
    if (argc < 4)
    {
        return 2;
    }
    const std::wstring mode = argv[1];
    HMODULE busline = ::LoadLibraryW(argv[3]);
    if (busline == nullptr)
    {
        return 3;
    }
    auto create = reinterpret_cast<void* (*)(uint32_t)>(::GetProcAddress(busline, "CreateObject"));
    auto* table = create != nullptr ? static_cast<Kestro::MessageBusFunctions*>(create(2001000)) : nullptr;
    void* handle = nullptr;
    if (table == nullptr || table->open(&handle) != 0)
    {
        return 4;
    }
    auto client = std::make_shared<Kestro::MessageBusClient>(
        std::make_shared<Kestro::MessageBusShimImpl>(handle, table), nullptr);
    // The handlers capture this plain pointer, not the shared one: a client that stores handlers
    // owning it would keep itself alive.
    Kestro::MessageBus* bus = client.get();

    std::atomic<bool> flowing{false};
    std::thread flow;

    // The results are OR-ed together, so zero means that every subscription returned zero; a
    // nonzero value need not be any single call's code.
    uint32_t status = 0;
    status |= bus->subscribe(
        L"Test.Request", [bus](std::shared_ptr<Message> m)
        { return bus->publish(bustest::MakeReply(m, L"Test.Response", L"pong:" + m->getPayload())); });
    status |=
        bus->subscribe(L"Test.Ping", [bus](std::shared_ptr<Message> m)
                       { return bus->publish(Message::create(L"Test.Pong", L"Peer", m->getPayload())); });
    // Reports success but publishes nothing, which leaves a requester waiting until its time-out.
    status |= bus->subscribe(L"Test.Silent", [](std::shared_ptr<Message>) { return 0u; });
    status |= bus->subscribe(L"Test.EmitPattern",
                             [bus](std::shared_ptr<Message>)
                             {
                                 for (const wchar_t* name : {L"Test.Pattern.A", L"Test.PatternX",
                                                             L"Test.Pattern.B.C", L"XTest.Pattern.D"})
                                 {
                                     bus->publish(Message::create(name, L"Peer", L""));
                                 }
                                 // Sent after the four names, so its arrival tells the test that
                                 // the whole batch was published.
                                 bus->publish(Message::create(L"Test.PatternDone", L"Peer", L""));
                                 return 0u;
                             });
    status |= bus->subscribeFilterSession(
        L"Alarmdesk[.]Viewer[.]Legacy[.]Show[.].+",
        [bus](std::shared_ptr<Message> m)
        {
            const std::wstring& name = m->getName();
            // The key is what follows the last dot: "Alarmdesk.Viewer.Legacy.Show.7" gives "7" and
            // is answered as "Alarmdesk.Alert.T.Shown.7".
            const std::wstring key = name.substr(name.rfind(L'.') + 1);
            bus->publish(Message::create(L"Test.ViewerSaw", L"Peer", name + L"|" + m->getPayload()));
            return bus->publish(bustest::MakeReply(m, L"Alarmdesk.Alert.T.Shown." + key, L""));
        });
    status |= bus->subscribe(
        L"Test.StartFlow",
        [&](std::shared_ptr<Message> m)
        {
            // exchange returns the previous value, so a start request during a running flow is
            // answered without a second thread.
            if (!flowing.exchange(true))
            {
                flow = std::thread(
                    [&]
                    {
                        for (unsigned i = 0; flowing; ++i)
                        {
                            bus->publish(Message::create(L"Test.Flow", L"Peer", std::to_wstring(i)));
                            ::Sleep(1);
                        }
                    });
            }
            return bus->publish(bustest::MakeReply(m, L"Test.FlowStarted", L""));
        });
    status |= bus->subscribe(L"Test.StopFlow",
                             [&](std::shared_ptr<Message> m)
                             {
                                 // Only clears the flag and does not wait: a message whose loop
                                 // check has already passed can still follow the answer.
                                 flowing = false;
                                 return bus->publish(bustest::MakeReply(m, L"Test.FlowStopped", L""));
                             });
    if (status != 0 || mode != L"responder")
    {
        return 5;
    }
    // Opens an existing event and creates none, so the starting process must make it first.
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (ready == nullptr)
    {
        return 6;
    }
    ::SetEvent(ready);
    ::CloseHandle(ready);
    ::Sleep(INFINITE); // ended by the test
    return 0;
}
