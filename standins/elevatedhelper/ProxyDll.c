/* The elevated helper's proxy and stub library: serves IOvAdminPrivilegeOperationHelper's proxies and stubs
   to every process through its registration (DllRegisterServer). */
#define REGISTER_PROXY_DLL
#define USE_STUBLESS_PROXY
#define PROXY_DELEGATION
#include <rpcproxy.h>

/* clang-format off */
EXTERN_PROXY_FILE(OvAdminPrivilegeHelper)

PROXYFILE_LIST_START
    REFERENCE_PROXY_FILE(OvAdminPrivilegeHelper),
PROXYFILE_LIST_END

DLLDATA_ROUTINES(aProxyFileList, GET_DLL_CLSID)
/* clang-format on */
