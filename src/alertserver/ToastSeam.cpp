// The toast hand-over until the toast class is wired in: no toast, and the popup shows the alert alone.
#include "alertserver/ToastSeam.h"

namespace Alarmdesk
{

HRESULT DisplayAlertToast(const ToastRequest&)
{
    return E_NOTIMPL;
}

} // namespace Alarmdesk
