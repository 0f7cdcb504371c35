// The export of Skycall.dll: one cloud call, its result text handed over in memory the caller frees with
// LocalFree. Nothing thrown crosses it.
#include "cloudsoap/Skycall.h"

#include "SkycallLog.h"

#include <openssl/crypto.h>

#include <cstring>

// Exported as "Skycall" (Skycall.def): the name of the library's namespace cannot also name a function.
extern "C" BOOLEAN WINAPI SkycallExport(const wchar_t* appKey, const wchar_t* credential, const wchar_t* url,
                                        const wchar_t* operation, int port, const wchar_t* body,
                                        wchar_t** result)
{
    if (result == nullptr)
    {
        return 0;
    }
    *result = nullptr;
    std::wstring text;
    bool succeeded = false;
    try
    {
        if (appKey != nullptr && credential != nullptr && url != nullptr && operation != nullptr &&
            body != nullptr)
        {
            succeeded =
                Skycall::Call(Skycall::Environment{}, appKey, credential, url, operation, port, body, text);
        }
        else
        {
            Skycall::InitLoggingOnce();
            SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"A required argument is null; nothing is sent");
        }
    }
    catch (const std::exception& error)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"The call failed: %hs", error.what());
        text.clear();
        succeeded = false;
    }
    catch (...)
    {
        SKYCALL_LOG(OV_LOG_ERROR, "Skycall", L"The call failed with an unknown exception");
        text.clear();
        succeeded = false;
    }
    HLOCAL memory = ::LocalAlloc(LMEM_ZEROINIT, (text.size() + 1) * sizeof(wchar_t));
    if (memory == nullptr)
    {
        return 0;
    }
    std::memcpy(memory, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    *result = static_cast<wchar_t*>(memory);
    return succeeded ? 1 : 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void* reserved)
{
    // Unloaded by FreeLibrary (not at process end): libcrypto's memory and thread-local slots go with us.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
    {
        OPENSSL_cleanup();
    }
    return TRUE;
}
