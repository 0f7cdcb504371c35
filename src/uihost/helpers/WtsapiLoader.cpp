// Binding of the terminal-services functions by name.
#include "uihost/helpers/WtsapiLoader.h"

#include "core/SecureLoading.h"

namespace
{

// Pointer is deduced from the member passed in, so the cast always matches that member's type. A
// name the module lacks stores null, which Load tests at its end.
template <typename Pointer> void Bind(HMODULE module, const char* name, Pointer& pointer)
{
    pointer = reinterpret_cast<Pointer>(::GetProcAddress(module, name));
}

} // namespace

// The lock lets one thread load and bind while others wait. A failed load leaves m_module empty,
// so the next call tries again; once the library is loaded, binding is not repeated, and a missing
// function makes later calls return false too.
bool CWtsapiLoader::Load()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_module)
        {
            m_module.reset(Tessel::LoadSystemLibrary(L"wtsapi32.dll"));
            if (!m_module)
            {
                return false;
            }
            Bind(m_module.get(), "WTSEnumerateSessionsW", pWTSEnumerateSessionsW);
            Bind(m_module.get(), "WTSFreeMemory", pWTSFreeMemory);
            Bind(m_module.get(), "WTSQuerySessionInformationW", pWTSQuerySessionInformationW);
            Bind(m_module.get(), "WTSRegisterSessionNotification", pWTSRegisterSessionNotification);
            Bind(m_module.get(), "WTSUnRegisterSessionNotification", pWTSUnRegisterSessionNotification);
            Bind(m_module.get(), "WTSQueryUserToken", pWTSQueryUserToken);
            // kernel32 is in every process: no reference of our own is needed.
            Bind(::GetModuleHandleW(L"KERNEL32.DLL"), "WTSGetActiveConsoleSessionId",
                 pWTSGetActiveConsoleSessionId);
        }
    }
    // Tested on every call, not just the binding one. After false, some pointers may still be set.
    return pWTSEnumerateSessionsW != nullptr && pWTSFreeMemory != nullptr &&
           pWTSQuerySessionInformationW != nullptr && pWTSRegisterSessionNotification != nullptr &&
           pWTSUnRegisterSessionNotification != nullptr && pWTSQueryUserToken != nullptr &&
           pWTSGetActiveConsoleSessionId != nullptr;
}
