// The exports of Locres.dll: the Windows resource calls with an added language, answered through the
// process-wide RtMUIHelper. Nothing throws out of an export: a failure is a null or 0 result.
#include "localization/RtMuiHelper.h"

#include "Logging/LogFacade.h"

#include <windows.h>

namespace
{
// Exposes a flat C interface over one shared helper object. Exports that need the helper go
// through Guarded, which fetches it and turns an exception into the export's failure value plus a
// last error. The shorter forms call their Ex forms with language 0, which the helper replaces
// with the mapped locale, and the bitmap and icon forms all end in RtMUILoadImageEx. The helper is
// built on the first guarded call, not when the DLL loads, and that construction also tries to
// start session monitoring.
volatile LONG g_addRefCount = 0;
constexpr DWORD kUnhandledException = 574; // ERROR_UNHANDLED_EXCEPTION

// The caller names Result, since the failure value alone could deduce the wrong type, as nullptr
// would for a handle.
template <typename Result, typename Work> Result Guarded(Result failure, Work work)
{
    try
    {
        // GetInstance sits inside the try because building the helper on first use can throw too.
        return work(RtMUIHelper::GetInstance());
    }
    catch (...)
    {
        // Logged before the last error is set, so nothing the logging does can overwrite the code
        // the caller sees.
        OV_LOG_FAIL(L"Localized resource call failed with an exception.");
        ::SetLastError(kUnhandledException);
        return failure;
    }
}
} // namespace

extern "C"
{

    // An exception gives 1033 here, not 0, so the caller still receives a usable language.
    DWORD WINAPI RtMUIGetMappedLocale()
    {
        return Guarded<DWORD>(1033, [](RtMUIHelper& helper) { return helper.GetMappedLocale(); });
    }

    // Both library exports end here. The lambda may capture by reference because Guarded runs it
    // before returning.
    HMODULE WINAPI RtMUILoadLibraryImpl(LPCWSTR path, HANDLE file, DWORD flags)
    {
        return Guarded<HMODULE>(nullptr, [&](RtMUIHelper& helper)
                                { return helper.LoadLibraryImpl(path, file, flags); });
    }

    HMODULE WINAPI RtMUILoadLibrary(LPCWSTR path, DWORD_PTR /*reserved*/)
    {
        return RtMUILoadLibraryImpl(path, nullptr, 0);
    }

    HMODULE WINAPI RtMUILoadLibraryEx(LPCWSTR path, HANDLE file, DWORD flags, DWORD_PTR /*reserved*/)
    {
        return RtMUILoadLibraryImpl(path, file, flags);
    }

    int WINAPI RtMUILoadStringEx(HINSTANCE module, UINT id, LPWSTR buffer, int size, DWORD language,
                                 DWORD_PTR /*reserved*/)
    {
        // Checked before Guarded, so a bad call does not cause the helper to be created. A size of
        // 0 still needs a buffer, because it then receives a pointer to the text.
        if (!buffer)
        {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        return Guarded<int>(0, [&](RtMUIHelper& helper)
                            { return helper.LoadStringEx(module, id, buffer, size, language); });
    }

    int WINAPI RtMUILoadString(HINSTANCE module, UINT id, LPWSTR buffer, int size, DWORD_PTR reserved)
    {
        return RtMUILoadStringEx(module, id, buffer, size, 0, reserved);
    }

    // Name comes before type, the reverse of the Windows FindResourceEx. Both are LPCWSTR, so
    // swapped arguments compile without a warning.
    HRSRC WINAPI RtMUIFindResourceEx(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD language,
                                     DWORD_PTR /*reserved*/)
    {
        return Guarded<HRSRC>(nullptr, [&](RtMUIHelper& helper)
                              { return helper.FindResourceEx(module, name, type, language); });
    }

    HRSRC WINAPI RtMUIFindResource(HMODULE module, LPCWSTR name, LPCWSTR type, DWORD_PTR reserved)
    {
        return RtMUIFindResourceEx(module, name, type, 0, reserved);
    }

    HANDLE WINAPI RtMUILoadImageEx(HINSTANCE module, LPCWSTR name, UINT type, int width, int height,
                                   UINT flags, DWORD language, DWORD_PTR /*reserved*/)
    {
        return Guarded<HANDLE>(
            nullptr, [&](RtMUIHelper& helper)
            { return helper.LoadImageEx(module, name, type, width, height, flags, language); });
    }

    HANDLE WINAPI RtMUILoadImage(HINSTANCE module, LPCWSTR name, UINT type, int width, int height, UINT flags,
                                 DWORD_PTR reserved)
    {
        return RtMUILoadImageEx(module, name, type, width, height, flags, 0, reserved);
    }

    // Width and height 0 keep the bitmap at its stored size. The cast is sound because
    // IMAGE_BITMAP makes the shared loader return a bitmap handle or null.
    HBITMAP WINAPI RtMUILoadBitmapEx(HINSTANCE module, LPCWSTR name, DWORD language, DWORD_PTR reserved)
    {
        return static_cast<HBITMAP>(
            RtMUILoadImageEx(module, name, IMAGE_BITMAP, 0, 0, 0, language, reserved));
    }

    HBITMAP WINAPI RtMUILoadBitmap(HINSTANCE module, LPCWSTR name, DWORD_PTR reserved)
    {
        return RtMUILoadBitmapEx(module, name, 0, reserved);
    }

    HICON WINAPI RtMUILoadIconEx(HINSTANCE module, LPCWSTR name, DWORD language, DWORD_PTR reserved)
    {
        return static_cast<HICON>(RtMUILoadImageEx(module, name, IMAGE_ICON, 0, 0, 0, language, reserved));
    }

    HICON WINAPI RtMUILoadIcon(HINSTANCE module, LPCWSTR name, DWORD_PTR reserved)
    {
        return RtMUILoadIconEx(module, name, 0, reserved);
    }

    void WINAPI DllAddRef()
    {
        // The interlocked count lets just the caller that moves it from 0 to 1 through, even when
        // several threads arrive together.
        if (::InterlockedIncrement(&g_addRefCount) == 1)
        {
            // If this call also creates the helper, its constructor has already tried to start the
            // monitor. StartNotification returns early when a monitor exists, so the second
            // request does no harm.
            Guarded<int>(0,
                         [](RtMUIHelper& helper)
                         {
                             helper.StartNotification();
                             return 0;
                         });
        }
    }

    void WINAPI DllRelease() {}

    // Does no work because it runs under the loader lock, where loading libraries or waiting for
    // threads can deadlock.
    BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
    {
        return TRUE;
    }

} // extern "C"
