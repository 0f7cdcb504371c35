// The common service's two COM interfaces as the messaging client calls them: only the positions of the
// methods it uses are fixed; the other slots are placeholders that keep those positions.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

#include <cstdint>

// {861CEB0E-B6F3-4DA8-A7E7-DBC43D335628}
struct IXJPClient : public IUnknown
{
    // IUnknown's QueryInterface, AddRef and Release take slots 0 to 2, so the first method
    // declared here is slot 3. A call uses only the slot number, so adding, removing or moving a
    // declaration shifts the ones after it and sends their calls to other server methods, with no
    // compile error.
    virtual HRESULT STDMETHODCALLTYPE GetAppInfo(BSTR request, BSTR* answer) = 0;      // 3
    virtual HRESULT STDMETHODCALLTYPE ReportEvent(BSTR event) = 0;                     // 4
    // Placeholders have no parameters because only their place in the table counts. They are not
    // callable as declared: the server's method in that slot may expect arguments.
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;                                 // 5
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;                                 // 6
    virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;                                 // 7
    virtual HRESULT STDMETHODCALLTYPE Reserved8() = 0;                                 // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;                                 // 9
    // On success the caller owns the array, by COM's rule for out parameters, and has to destroy
    // it.
    virtual HRESULT STDMETHODCALLTYPE GetTokens(BSTR request, SAFEARRAY** tokens) = 0; // 10
    virtual HRESULT STDMETHODCALLTYPE Reserved11() = 0;                                // 11
    // Slot 12 by count, directly after Reserved11; the number in the name has to stay equal to the
    // position.
    virtual HRESULT STDMETHODCALLTYPE Method12(void* a, void* b, void* c, uint16_t d) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPolicy(BSTR appId, BSTR* policy) = 0; // 13
    virtual HRESULT STDMETHODCALLTYPE Method14(void* a, void* b, void* c) = 0;
    virtual HRESULT STDMETHODCALLTYPE Method15(void* a, void* b) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved16() = 0;                                      // 16
    virtual HRESULT STDMETHODCALLTYPE Reserved17() = 0;                                      // 17
    virtual HRESULT STDMETHODCALLTYPE GetPolicyItem(BSTR appId, BSTR path, BSTR* value) = 0; // 18
    virtual HRESULT STDMETHODCALLTYPE GetAppContext(BSTR appId, BSTR* context) = 0;          // 19
};
// Ties the interface id to the type so that __uuidof works on it. The bytes must equal the id
// above the struct, and the macro has to stay at global scope.
__CRT_UUID_DECL(IXJPClient, 0x861CEB0E, 0xB6F3, 0x4DA8, 0xA7, 0xE7, 0xDB, 0xC4, 0x3D, 0x33, 0x56, 0x28)

// {C0825349-6960-4BC5-BA93-616DF26B6751}
struct IXJPGenericCacheObject : public IUnknown
{
    // Counting starts at 3 again after IUnknown: these four placeholders cover slots 3 to 6, which
    // puts Method7 at 7 and Method10 at 10.
    virtual HRESULT STDMETHODCALLTYPE Reserved3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Method7(void* a, void* b, void* c) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetData(BSTR appId, BSTR cacheName, BSTR* data) = 0; // 8
    virtual HRESULT STDMETHODCALLTYPE Reserved9() = 0;
    virtual HRESULT STDMETHODCALLTYPE Method10(void* a, void* b, void* c) = 0;
};
__CRT_UUID_DECL(IXJPGenericCacheObject, 0xC0825349, 0x6960, 0x4BC5, 0xBA, 0x93, 0x61, 0x6D, 0xF2, 0x6B, 0x67,
                0x51)

namespace Kestro
{
// {B62A9F7D-4F97-4740-9EEE-3554F2AD2E4B}
constexpr CLSID CLSID_XJPClient = {
    0xB62A9F7D, 0x4F97, 0x4740, {0x9E, 0xEE, 0x35, 0x54, 0xF2, 0xAD, 0x2E, 0x4B}};
// {58BF5FF7-38FF-46DB-B7F3-DDDEE3F087CC}
constexpr CLSID CLSID_XJPGenericCacheObject = {
    0x58BF5FF7, 0x38FF, 0x46DB, {0xB7, 0xF3, 0xDD, 0xDE, 0xE3, 0xF0, 0x87, 0xCC}};
} // namespace Kestro
