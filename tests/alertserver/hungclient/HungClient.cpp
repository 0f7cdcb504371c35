// A client of the display server that hangs, for the tests: it shows one alert whose callback object never
// returns from the texts the server reads beside it, so the client's apartment stops answering anything
// (reference counting included) until the process is ended. Arguments: the name of an event it sets when
// the server has asked for the first text, and the alert's title. With a third argument "blocked", the
// callback object lives in an apartment of its own that stops answering before the alert is shown from
// another thread; the event is set just before ShowAlert.
#include "AlarmdeskRoadTest.h"

#include "core/ComObject.h"
#include "core/TrustedModule.h"

#include <windows.h>
#include <wrl/client.h>

#include <string>
#include <utility>

namespace
{

HANDLE g_entered = nullptr;

class HangingTexts final : public Tessel::ComObject<Tessel::Chain<IOvAlertCallback2, IOvAlertCallback>>
{
public:
    HRESULT STDMETHODCALLTYPE Callback(DWORD, tagOVVIREL_CALLBACK*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_Category(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_Telemetry(BSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE get_Category(BSTR*) override { return Hang(); }
    HRESULT STDMETHODCALLTYPE get_Description(BSTR*) override { return Hang(); }
    HRESULT STDMETHODCALLTYPE get_Telemetry(BSTR*) override { return Hang(); }

private:
    static HRESULT Hang()
    {
        ::SetEvent(g_entered);
        ::Sleep(INFINITE); // without pumping: the apartment answers nothing any more
        return E_FAIL;
    }
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
    {
        return 2;
    }
    g_entered = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (g_entered == nullptr || FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    {
        return 3;
    }
    Microsoft::WRL::ComPtr<IOvAlarmdesk2> desk;
    if (FAILED(TrustedCoCreateInstance(alarmdesktest::kCoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER,
                                       IID_IOvAlarmdesk2, reinterpret_cast<void**>(desk.GetAddressOf()), 1)))
    {
        return 4;
    }
    Microsoft::WRL::ComPtr<IOvAlertCallback> callback;
    if (argc > 3 && std::wstring(argv[3]) == L"blocked")
    {
        // The object's apartment: it hands the object over, then answers nothing.
        IStream* handed = nullptr;
        HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::CreateThread(
            nullptr, 0,
            [](void* parameter) -> DWORD
            {
                auto* start = static_cast<std::pair<IStream**, HANDLE>*>(parameter);
                ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                auto object = Tessel::MakeComObject<HangingTexts>();
                ::CoMarshalInterThreadInterfaceInStream(IID_IOvAlertCallback, object.Get(), start->first);
                ::SetEvent(start->second);
                ::Sleep(INFINITE);
                return 0;
            },
            new std::pair<IStream**, HANDLE>(&handed, ready), 0, nullptr);
        ::WaitForSingleObject(ready, INFINITE);
        if (handed == nullptr || FAILED(::CoGetInterfaceAndReleaseStream(
                                     handed, IID_IOvAlertCallback, reinterpret_cast<void**>(callback.GetAddressOf()))))
        {
            return 5;
        }
        ::SetEvent(g_entered);
    }
    else
    {
        callback = Tessel::MakeComObject<HangingTexts>();
    }
    alarmdesktest::Alert alert(argv[2]);
    DWORD id = 0;
    desk->ShowAlert(&alert.info, callback.Get(), 60000, &id);
    ::Sleep(INFINITE);
    return 0;
}
