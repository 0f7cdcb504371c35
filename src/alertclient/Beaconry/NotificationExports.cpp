// The exports of Beaconry.dll that carry requests: alerts (to the show pipeline and the bus), information
// notifications (to the display server's COM object) and toasts (to the toast builder).
// The suite's log readers know these lines by the source name they have always had.
#define OV_LOG_SOURCE_FILE "AlertWindow.cpp"

#include "alertclient/ExportGuard.h"

#include "alertcontract/OvAlertLib.h"

#include "alertclient/AlertInfoCopies.h"
#include "Platform/DisplayModes.h"
#include "alertclient/MetroToastImp.h"
#include "alertclient/OvAlert.h"
#include "WardhallCommon/OvDetectRetailMode.h"

#include "core/ComScope.h"
#include "core/TrustedModule.h"

#include <wrl/client.h>

using Microsoft::WRL::ComPtr;

namespace
{

// Carries notification and toast requests from outside callers to the components that display
// them. Each export takes its return address, enters the guard and checks the caller first. The
// two notification exports then start COM for the call, create the display server's manager and
// make one call on it, turning a failure of any of these steps into ERROR_OUTOFMEMORY after
// logging the HRESULT. The toast export uses neither helper and hands its arguments to a toast
// object kept between calls.
constexpr const char* kSource = "AlertWindow";

// COM for the calling thread for the length of one export call, with its failure logged for the export.
class ComForCall
{
public:
    // m_scope is a member, so COM has already been tried when this body runs and only the logging
    // is left. A failure does not throw, so each user has to test Usable before creating an
    // object.
    explicit ComForCall(const char* exportName)
    {
        if (!m_scope.usable())
        {
            OV_EXPORT_LOG(OV_LOG_ERROR, kSource, exportName, L"..Faile to initialize COM library. hr = %x",
                          m_scope.result());
        }
    }
    bool Usable() const { return m_scope.usable(); }

private:
    Tessel::ComCallScope m_scope;
};

// The display server's notification interface through the verified creation.
HRESULT CreateNotificationManager(const char* exportName, ComPtr<IOvNotificationMgr>& manager)
{
    const HRESULT hr =
        TrustedCoCreateInstance(CLSID_CoOvAlarmdesk, nullptr, CLSCTX_LOCAL_SERVER, IID_IOvNotificationMgr,
                                reinterpret_cast<void**>(manager.ReleaseAndGetAddressOf()), 1);
    if (FAILED(hr))
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, kSource, exportName, L"..Faile to create IOvAlarmdesk interface. hr = %x",
                      hr);
    }
    return hr;
}

} // namespace

extern "C" DWORD WINAPI OvShowVistuleNotification(const VISTULE_NOTIFICATION_INFO* info,
                                                  const WCHAR* verifyDll, DWORD* notificationId)
{
    void* const returnAddress = __builtin_return_address(0);
    constexpr const char* kName = "OvShowVistuleNotification";
    return Beaconry::Guarded(
        kName,
        [&]() -> DWORD
        {
            // Runs before any argument is looked at, so a refused caller gets this error even when
            // info is null.
            const DWORD admitted = Beaconry::CheckCallerAndVelocity(kName, returnAddress);
            if (admitted != ERROR_SUCCESS)
            {
                return admitted;
            }
            if (info == nullptr)
            {
                OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"..pNtfInfo is NULL");
                return ERROR_INVALID_PARAMETER;
            }
            if (!Beaconry::ValidateNtfInfo(info))
            {
                OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"..Failed to validate pNtfInfo structure");
                return ERROR_INVALID_PARAMETER;
            }
            // The id is cleared only once the input has passed. A later failure therefore leaves 0
            // in it, while the earlier returns leave the caller's variable as it was.
            if (notificationId != nullptr)
            {
                *notificationId = 0;
            }
            // Holds the converted actions while request only borrows the pointer to them, so it
            // has to stay in scope until the manager's call returns.
            Beaconry::VirelActions actions;
            const DWORD converted = Beaconry::ConvertZevaActionsToVirel(info->dwActionCount, info->pActions,
                                                                        &actions.count, &actions.items);
            if (converted != ERROR_SUCCESS)
            {
                OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName,
                              L"..ConvertZevaActionsToVirel() failed. Error: %d",
                              static_cast<int>(converted));
                return converted;
            }
            // Starting from zero leaves any field not assigned below at zero or null.
            tagVISTULE_NOTIFICATION_INFO request = {};
            request.pwszTypeID = info->pwszTypeID;
            request.pwszNotificationNotes = info->pwszNotificationNotes;
            request.dwDefaultActionID = info->dwDefaultActionID;
            request.dwActionCount = actions.count;
            request.pActions = actions.items;

            // Must be declared before manager: locals are destroyed in reverse order, so the
            // interface is released while COM is still usable on this thread.
            ComForCall com(kName);
            if (!com.Usable())
            {
                return ERROR_OUTOFMEMORY;
            }
            ComPtr<IOvNotificationMgr> manager;
            if (FAILED(CreateNotificationManager(kName, manager)))
            {
                return ERROR_OUTOFMEMORY;
            }
            DWORD id = 0;
            // The interface takes a non-const string, hence the cast. The id goes to a local
            // first, because the caller's pointer may be null.
            const HRESULT hr = manager->ShowVistuleNotification(&request, const_cast<WCHAR*>(verifyDll), &id);
            if (FAILED(hr))
            {
                OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"..ShowVistuleNotification() failed. hr = %x",
                              hr);
                return ERROR_OUTOFMEMORY;
            }
            if (notificationId != nullptr)
            {
                *notificationId = id;
            }
            return ERROR_SUCCESS;
        });
}

extern "C" DWORD WINAPI OvCloseVistuleNotification(DWORD notificationId)
{
    void* const returnAddress = __builtin_return_address(0);
    constexpr const char* kName = "OvCloseVistuleNotification";
    return Beaconry::Guarded(
        kName,
        [&]() -> DWORD
        {
            const DWORD admitted = Beaconry::CheckCallerAndVelocity(kName, returnAddress);
            if (admitted != ERROR_SUCCESS)
            {
                return admitted;
            }
            // The same order as in the show export applies: COM first and the manager after it, so
            // that the manager is released first.
            ComForCall com(kName);
            if (!com.Usable())
            {
                return ERROR_OUTOFMEMORY;
            }
            ComPtr<IOvNotificationMgr> manager;
            if (FAILED(CreateNotificationManager(kName, manager)))
            {
                return ERROR_OUTOFMEMORY;
            }
            const HRESULT hr = manager->CloseVistuleNotification(notificationId);
            if (FAILED(hr))
            {
                OV_EXPORT_LOG(OV_LOG_ERROR, kSource, kName, L"..CloseAlert() failed. hr = %x", hr);
                return ERROR_OUTOFMEMORY;
            }
            return ERROR_SUCCESS;
        });
}

extern "C" DWORD WINAPI OvShowMetroToast(const WCHAR* appUserModelId, const WCHAR* text1, const WCHAR* text2,
                                         PFN_TOAST_CALLBACK callback, const WCHAR* imagePath,
                                         INT templateType)
{
    void* const returnAddress = __builtin_return_address(0);
    constexpr const char* kName = "OvShowMetroToast";
    return Beaconry::Guarded(
        kName,
        [&]() -> DWORD
        {
            // Only the caller is checked here, without the velocity check that the notification
            // exports make.
            const DWORD caller = Beaconry::CheckCaller(kName, returnAddress);
            if (caller != ERROR_SUCCESS)
            {
                return caller;
            }
            // With no app visible no toast is attempted. The call still returns success, and the
            // callback, if there is one, is how the caller learns that nothing was shown.
            if (Beaconry::getCurrentDisplayMode() == OV_DISPLAY_MODE_NO_APP_VISIBLE)
            {
                if (callback != nullptr)
                {
                    callback(OV_TOAST_NO_APP_VISIBLE);
                }
                return ERROR_SUCCESS;
            }
            // Built on the first call that gets this far and shared by all later ones; C++ makes
            // this initialization thread-safe. Calls that end earlier do not create it. The lambda
            // passes the retail demo check as a function, so the toast object can run it itself.
            static Beaconry::MetroToastImp toasts(nullptr,
                                                  [] { return WardhallCommon::checkForRetailDemoMode(); });
            // DisplayToast's result becomes the export's return value directly, without the
            // mapping to ERROR_OUTOFMEMORY used above.
            return static_cast<DWORD>(toasts.DisplayToast(appUserModelId, text1, text2, callback, imagePath,
                                                          static_cast<int32_t>(templateType)));
        });
}
