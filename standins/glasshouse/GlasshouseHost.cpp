// Stand-in of the web-UI container program: records its command line, then waits for a test's exit event
// or for the bus message that destroys its window.
#include "message/JSONFormatter.h"
#include "message/Message.h"
#include "message/MessageBusClient.h"
#include "message/MessageBusShimImpl.h"
#include "core/UniqueHandle.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>

namespace
{

constexpr size_t kMaxCommandLine = 32767;
// Upper limit on the wait in wWinMain, ten minutes: with neither event set by then, the process
// still ends by itself and returns 0.
constexpr DWORD kLifetimeMs = 600000;

// A non-empty LogFile value wins; otherwise the log goes to the temp directory. An empty result
// means there is nowhere to log, and AppendLine then does nothing.
std::wstring LogPath()
{
    wchar_t path[MAX_PATH] = {};
    // The size is in bytes and leaves one character free: 260 characters give 520 - 2 = 518. A
    // longer value makes the call fail, so the temp path is used.
    DWORD size = sizeof(path) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Orvane\\Standins\\Glasshouse", L"LogFile",
                       RRF_RT_REG_SZ, nullptr, path, &size) == ERROR_SUCCESS &&
        path[0] != L'\0')
    {
        return path;
    }
    wchar_t temp[MAX_PATH] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, temp);
    // When the buffer is too small, GetTempPathW returns the size it needs, so n >= MAX_PATH means
    // temp holds no usable path.
    return (n > 0 && n < MAX_PATH) ? std::wstring(temp) + L"Glasshouse.log" : std::wstring();
}

// Best effort: a failure at any step drops the line silently. The file is opened and closed on
// each call, so nothing holds it between lines.
void AppendLine(const std::wstring& text)
{
    const std::wstring path = LogPath();
    if (path.empty())
    {
        return;
    }
    const std::wstring line = text + L"\r\n";
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written to the file.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr,
                                            0, nullptr, nullptr);
    if (bytes <= 0)
    {
        return;
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), &utf8[0], bytes, nullptr,
                          nullptr);
    // With append access alone, each write lands at the end of the file, keeping earlier lines.
    Tessel::unique_hfile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file)
    {
        return;
    }
    DWORD written = 0;
    ::WriteFile(file.get(), utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

// The text of "/uniqueId=" up to the next blank.
std::wstring UniqueId(const std::wstring& line)
{
    const size_t at = line.find(L"/uniqueId=");
    if (at == std::wstring::npos)
    {
        return std::wstring();
    }
    // Skips the 10 characters of the switch: for "/uniqueId=ab12 /x", begin is 10, end is 14 and
    // the result is "ab12".
    const size_t begin = at + 10;
    const size_t end = line.find(L' ', begin);
    return line.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
}

std::wstring BuslinePath()
{
    wchar_t self[MAX_PATH] = {};
    const DWORD chars = ::GetModuleFileNameW(nullptr, self, ARRAYSIZE(self));
    if (chars == 0 || chars >= ARRAYSIZE(self))
    {
        return std::wstring();
    }
    const std::wstring path = self;
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"Busline.dll";
}

// Opens the event but never creates it, so without a test holding it this does nothing.
void SetIfThere(const wchar_t* name)
{
    Tessel::unique_handle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    if (event)
    {
        ::SetEvent(event.get());
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    const wchar_t* raw = ::GetCommandLineW();
    const std::wstring line(raw, wcsnlen(raw, kMaxCommandLine));
    const std::wstring id = UniqueId(line);
    Tessel::unique_handle destroyed(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Opens the event if a test has already made it. It is manual-reset, so one set before the
    // wait begins still ends it.
    Tessel::unique_handle exitEvent(::CreateEventW(nullptr, TRUE, FALSE, L"OvStandinGlasshouseExit"));
    if (!destroyed || !exitEvent)
    {
        return 1;
    }

    std::shared_ptr<Kestro::MessageBusClient> bus;
    // Kept for the life of the process: the bus library's own threads may still run in it at the end.
    HMODULE busline = ::LoadLibraryExW(BuslinePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // If the library, its export, the table or the open fails, bus stays null and the program
    // still logs and waits for the exit event or the timeout.
    auto create = busline != nullptr ? reinterpret_cast<void* (*)(uint32_t)>(
                                           reinterpret_cast<void*>(::GetProcAddress(busline, "CreateObject")))
                                     : nullptr;
    auto* table = create != nullptr ? static_cast<Kestro::MessageBusFunctions*>(create(2001000)) : nullptr;
    void* handle = nullptr;
    if (table != nullptr && table->open(&handle) == 0)
    {
        bus = std::make_shared<Kestro::MessageBusClient>(
            std::make_shared<Kestro::MessageBusShimImpl>(handle, table), nullptr);
        // The handler captures id and destroyed by reference, so it must be gone before they are.
        // An empty id never matches, so without the switch no message ends the wait.
        bus->subscribe(L"UI_CONTAINER.DESTROY_WINDOW", L"glasshouse",
                       [&](std::shared_ptr<Kestro::Message> message)
                       {
                           Kestro::JSONFormatter payload;
                           std::wstring window;
                           if (payload.parse(message->getPayload()) &&
                               payload.getString(L"windowID", window) && !id.empty() && window == id)
                           {
                               ::SetEvent(destroyed.get());
                           }
                           return 0u;
                       });
    }
    // Logged once listening, so a test that saw the line may publish at once.
    AppendLine(line);
    SetIfThere(L"OvStandinGlasshouseLogged");

    const HANDLE handles[2] = {exitEvent.get(), destroyed.get()};
    // If both events are set, the lower index is reported: the exit event wins and "destroyed" is
    // not logged.
    const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, kLifetimeMs);
    if (woke == WAIT_OBJECT_0 + 1)
    {
        AppendLine(L"destroyed");
    }
    if (bus)
    {
        // Unsubscribes while the events and id used by the handler are still alive.
        bus->unsubscribe(L"glasshouse");
        bus.reset();
    }
    return 0;
}
