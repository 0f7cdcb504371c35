// The caller check and exception logging shared by the exports of Beaconry.dll.
#include "alertclient/ExportGuard.h"

#include "Platform/DisplayModes.h"
#include "alertclient/OvAlert.h"

#include "core/TrustedModule.h"

namespace Beaconry
{

// Returns the validation code unchanged, so an export can pass it straight to its caller;
// ERROR_SUCCESS means the export may go on.
DWORD CheckCaller(const char* exportName, void* returnAddress)
{
    const DWORD code = OvValidateAddress(reinterpret_cast<ULONG_PTR>(returnAddress));
    if (code != ERROR_SUCCESS)
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, "AlertWindow", exportName, L"OvValidateAddress() failed. ReturnCode: %d",
                      static_cast<int>(code));
    }
    return code;
}

// The caller is checked first, so a rejected caller gets the validation code and learns nothing of
// the velocity mode.
DWORD CheckCallerAndVelocity(const char* exportName, void* returnAddress)
{
    const DWORD caller = CheckCaller(exportName, returnAddress);
    if (caller != ERROR_SUCCESS)
    {
        return caller;
    }
    if (GetVelocityMode() == 1)
    {
        OV_EXPORT_LOG(OV_LOG_WARNING, "AlertWindow", exportName, L"OvAgent is in velocity mode.");
        return OVERROR_ALERT_VELOCITY_MODE;
    }
    return ERROR_SUCCESS;
}

// A null exception stands for something thrown that has no std::exception to describe it. The
// moduleException flag changes the wording of the log line and nothing else.
void LogException(const char* exportName, const std::exception* exception, bool moduleException)
{
    if (exception == nullptr)
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, "AlertWindow", exportName, L"Unknown exception thrown.");
        return;
    }
    const char* text = exception->what();
    // The text goes to a %hs format, so a null or empty what() is replaced before logging.
    if (text == nullptr || text[0] == '\0')
    {
        text = "Unknown exception";
    }
    if (moduleException)
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, "AlertWindow", exportName, L"Module exception thrown: %hs", text);
    }
    else
    {
        OV_EXPORT_LOG(OV_LOG_ERROR, "AlertWindow", exportName, L"Exception thrown: %hs", text);
    }
}

} // namespace Beaconry
