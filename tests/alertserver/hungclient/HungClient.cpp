// A client of the display server that hangs, for the tests: it shows one alert whose callback object never
// returns from the texts the server reads beside it, so the client's apartment stops answering anything
// (reference counting included) until the process is ended. Arguments: the name of an event it sets when
// the server has asked for the first text, and the alert's title.
#include "AlarmdeskRoadTest.h"

#include "core/ComObject.h"
#include "core/TrustedModule.h"

#include <windows.h>
#include <wrl/client.h>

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
    auto callback = Tessel::MakeComObject<HangingTexts>();
    alarmdesktest::Alert alert(argv[2]);
    DWORD id = 0;
    desk->ShowAlert(&alert.info, callback.Get(), 60000, &id);
    ::Sleep(INFINITE);
    return 0;
}
