/* The elevated helper's proxy and stub library: serves the proxies and stubs of
   IOvAdminPrivilegeOperationHelper, the surrogate's interfaces and the platform helpers' interfaces to every
   process through its registration (DllRegisterServer). */
#define REGISTER_PROXY_DLL
#define USE_STUBLESS_PROXY
#define PROXY_DELEGATION
#include <rpcproxy.h>

/* clang-format off */
EXTERN_PROXY_FILE(OvAdminPrivilegeHelper)
EXTERN_PROXY_FILE(OvPlatformHelpers)

PROXYFILE_LIST_START
    REFERENCE_PROXY_FILE(OvAdminPrivilegeHelper),
    REFERENCE_PROXY_FILE(OvPlatformHelpers),
PROXYFILE_LIST_END

DLLDATA_ROUTINES(aProxyFileList, GET_DLL_CLSID)
/* clang-format on */
