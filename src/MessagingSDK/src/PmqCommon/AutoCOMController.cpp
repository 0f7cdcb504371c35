// The COM initialisation guard.
#include "PmqCommon/AutoCOMController.h"

#include "Logging/LogFacade.h"

#include <objbase.h>

namespace Messaging
{

AutoCOMController::AutoCOMController()
{
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // This code means the thread already belongs to a single-threaded apartment. Asking for that
    // model then succeeds with S_FALSE, which still counts as an initialisation to be undone.
    if (hr == RPC_E_CHANGED_MODE)
    {
        hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (hr == RPC_E_CHANGED_MODE)
        {
            OV_LOG_FAIL(L"Failed to initialize COM, error: 0x%08X", static_cast<unsigned>(hr));
        }
    }
    m_initialized = SUCCEEDED(hr);
}

AutoCOMController::~AutoCOMController()
{
    // CoUninitialize must match a successful CoInitializeEx on the same thread, so the guard has
    // to be destroyed on the thread that made it.
    if (m_initialized)
    {
        ::CoUninitialize();
    }
}

} // namespace Messaging
