// Stand-in of the suite's service-stop server: a COM local server whose one class answers only
// IOvClassFactory and makes an IOvServiceStop object. StopServices appends "StopServices <flags>" to
// "stopservices.log" beside the program; the first slot answers E_NOTIMPL. Ends after 2 s without objects
// or calls.
#include "alertcontract/OvClassFactory.h"
#include "core/ComObject.h"
#include "core/ComServerModule.h"
#include "core/UniqueHandle.h"
#include "ovclassserver/ServeUntilIdle.h"
#include "platcmd/ServiceStop.h"
#include "platcmd/ServiceStopProxy.h"

#include <windows.h>

#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>

namespace
{

// Tick count in milliseconds of the latest use, handed to ServeUntilIdle together with the 2000 ms
// limit. Atomic, so one thread can stamp it while another reads it.
std::atomic<ULONGLONG> g_lastUse{0};

void Touch()
{
    g_lastUse = ::GetTickCount64();
}

Tessel::ComServerModule g_module(Touch);

std::wstring MarkerPath()
{
    wchar_t self[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t* const slash = std::wcsrchr(self, L'\\');
    // GetModuleFileNameW returns the buffer size when it cuts a path, so a length of MAX_PATH
    // counts as failure. The empty result makes CreateFileW fail in StopServices, which passes
    // that error on.
    if (length == 0 || length >= MAX_PATH || slash == nullptr)
    {
        return std::wstring();
    }
    *slash = L'\0';
    return std::wstring(self) + L"\\stopservices.log";
}

class ServiceStopper final : public Tessel::ComObject<IOvServiceStop>
{
public:
    HRESULT STDMETHODCALLTYPE Reserved1() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StopServices(DWORD flags, DWORD* state) override
    {
        // Stamped before the argument check, so even a rejected call counts as use.
        Touch();
        if (state == nullptr)
        {
            return E_POINTER;
        }
        *state = 0;
        const std::wstring path = MarkerPath();
        // Append access alone puts each write at the end of the file, and OPEN_ALWAYS creates it
        // on the first call. Only readers may share it: a second writer gets a sharing violation,
        // returned as the HRESULT.
        const Tessel::unique_hfile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file)
        {
            return HRESULT_FROM_WIN32(::GetLastError());
        }
        char line[48];
        // The longest line has 13 characters of text, 10 digits and a newline, 24 in all, so it
        // fits in 48 bytes and the length can go straight to WriteFile.
        const int length =
            std::snprintf(line, sizeof(line), "StopServices %lu\n", static_cast<unsigned long>(flags));
        DWORD written = 0;
        return ::WriteFile(file.get(), line, static_cast<DWORD>(length), &written, nullptr)
                   ? S_OK
                   : HRESULT_FROM_WIN32(::GetLastError());
    }
};

HRESULT CreateStopper(IUnknown* outer, REFIID iid, void** out)
{
    Touch();
    return outer != nullptr ? CLASS_E_NOAGGREGATION : Tessel::MakeComObjectFor<ServiceStopper>(iid, out);
}

LONG LockModule()
{
    return g_module.Lock();
}

LONG UnlockModule()
{
    return g_module.Unlock();
}

} // namespace

int main()
{
    // The stamp starts at 0, which stands for system start; without this call the idle time would
    // look long past 2 s before any client could connect.
    Touch();
    DWORD proxyCookie = 0;
    const int result = ClassServer::ServeUntilIdle(
        g_module, g_lastUse, 2000,
        [&proxyCookie](std::vector<ClassServer::ServedClass>& classes)
        {
            // The interface's stubs come from this program, as the command program serves its proxies.
            HRESULT hr = ServiceStopProxyRegisterInProcess(&proxyCookie);
            Microsoft::WRL::ComPtr<IUnknown> factory;
            // Each step runs only if the one before it succeeded, so on failure the class list
            // stays as it was and the error goes back to ServeUntilIdle.
            if (SUCCEEDED(hr))
            {
                hr = Alarmdesk::COvClassFactory::Create(CreateStopper, LockModule, UnlockModule, IID_IUnknown,
                                                        reinterpret_cast<void**>(factory.GetAddressOf()));
            }
            if (SUCCEEDED(hr))
            {
                classes = {{CLSID_OvServiceStop, factory}};
            }
            return hr;
        });
    return result;
}
