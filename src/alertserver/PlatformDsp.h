// The alert page's platform object ("PlatformDspObj"): one automation method, GetProperty, that creates the
// suite's platform helper objects on first use and hands their IDispatch to the page.
#pragma once

#include <windows.h>
#include <oaidl.h>

// A new platform object for one page. `trustedPage`: the page the popup shows is one it trusts; only such
// a page may reach the helpers inside the elevated surrogate (for any other page that path creates
// nothing, not even the surrogate). S_OK with a reference in `result`, else E_POINTER or E_OUTOFMEMORY.
HRESULT CreatePlatformDispatch(bool trustedPage, IDispatch** result);
