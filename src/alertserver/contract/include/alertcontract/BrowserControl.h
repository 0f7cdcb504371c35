// The outside browser-control library as the display server calls it: its four exports, the notification
// handler it is initialised with, and the control object's operation table. Shared with the stand-in
// library, so both sides agree on every slot.
#pragma once

#include <windows.h>
#include <exdisp.h>
#include <oaidl.h>

// The control object's table. No virtual destructor and nothing but pure slots: the slot numbers are the
// contract (a GCC virtual destructor would take two). The display server uses 2 to 5, 7 to 10, 14 and 25;
// the others belong to the library.
struct OvBrwObject
{
    virtual HRESULT STDMETHODCALLTYPE Reserved0() = 0;                                         // 0
    virtual HRESULT STDMETHODCALLTYPE Reserved1() = 0;                                         // 1
    virtual HRESULT STDMETHODCALLTYPE Init() = 0;                                              // 2
    virtual void STDMETHODCALLTYPE Destroy() = 0;                                              // 3 release
    virtual HRESULT STDMETHODCALLTYPE CreateInWindow(HWND parent) = 0;                         // 4
    virtual HRESULT STDMETHODCALLTYPE GetContentWindow(HWND* window) = 0;                      // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;                                         // 6
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                             // 7
    virtual HRESULT STDMETHODCALLTYPE Navigate(BSTR address) = 0;                              // 8
    virtual HRESULT STDMETHODCALLTYPE TranslateAccel(MSG* message, int flags, int* taken) = 0; // 9
    virtual HRESULT STDMETHODCALLTYPE SetNamedValue(BSTR name, VARIANT value) = 0;             // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;                                        // 11
    virtual HRESULT STDMETHODCALLTYPE Reserved12() = 0;                                        // 12
    virtual HRESULT STDMETHODCALLTYPE Reserved13() = 0;                                        // 13
    virtual HRESULT STDMETHODCALLTYPE Relayout() = 0;                                          // 14
    virtual HRESULT STDMETHODCALLTYPE Reserved15() = 0;                                        // 15
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                                        // 16
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;                                        // 17
    virtual HRESULT STDMETHODCALLTYPE Reserved18() = 0;                                        // 18
    virtual HRESULT STDMETHODCALLTYPE Reserved19() = 0;                                        // 19
    virtual HRESULT STDMETHODCALLTYPE Reserved20() = 0;                                        // 20
    virtual HRESULT STDMETHODCALLTYPE Reserved21() = 0;                                        // 21
    virtual HRESULT STDMETHODCALLTYPE Reserved22() = 0;                                        // 22
    virtual HRESULT STDMETHODCALLTYPE Reserved23() = 0;                                        // 23
    virtual HRESULT STDMETHODCALLTYPE Reserved24() = 0;                                        // 24
    virtual HRESULT STDMETHODCALLTYPE GetWebBrowser(IWebBrowser2** browser) = 0;               // 25
};

// Notification handler: code 1 asks to translate the zero-terminated address in `buffer` (room for
// kBrwAddressChars characters) in place; 0 or a Windows error number.
using PFN_OvBrwNotify = int(WINAPI*)(int code, wchar_t* buffer);
constexpr DWORD kBrwAddressChars = 2084;

using PFN_OvGetBrwObject2 = BOOL(WINAPI*)(OvBrwObject** object);
using PFN_OvGetBrwObject2Ex = BOOL(WINAPI*)(OvBrwObject** object, DWORD flags);
using PFN_OvBrwInit = DWORD(WINAPI*)(DWORD flags, PFN_OvBrwNotify handler, void* context);
using PFN_OvBrwDeInit = void(WINAPI*)();
