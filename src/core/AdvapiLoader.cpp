// Security function table bound from the System folder's advapi32.dll.
#include "core/AdvapiLoader.h"
#include "core/SecureLoading.h"
#include "core/WinOSVersion.h"

namespace Tessel
{

namespace
{

// Looks up a set of advapi32.dll security functions at run time and stores their addresses in the
// loader's slots. By default this is enabled on NT platforms alone. Load makes its one attempt
// under a lock, and later calls return the remembered outcome. The destructor releases the
// library, so the slots must not be called once the loader is gone.
bool IsNTPlatform()
{
    return internal::OSInfoProxy<WinOSVersionAPI>().IsNTPlatform();
}

// Fn is deduced from the slot, which gives the cast its type; nothing checks that type against the
// export. A missing export leaves the slot null.
template <typename Fn> bool Bind(HMODULE module, const char* name, Fn& slot)
{
    slot = reinterpret_cast<Fn>(::GetProcAddress(module, name));
    return slot != nullptr;
}

} // namespace

AdvapiLoader::AdvapiLoader() : AdvapiLoader(IsNTPlatform()) {}

// The lock is created even when loading is disabled, because Load enters it and the destructor
// deletes it regardless.
AdvapiLoader::AdvapiLoader(bool enabled) : m_enabled(enabled)
{
    ::InitializeCriticalSectionAndSpinCount(&m_lock, 4000);
}

AdvapiLoader::~AdvapiLoader()
{
    if (m_module != nullptr)
    {
        ::FreeLibrary(m_module);
    }
    ::DeleteCriticalSection(&m_lock);
}

bool AdvapiLoader::Load()
{
    ::EnterCriticalSection(&m_lock);
    if (!m_attempted && m_enabled)
    {
        // Set before the load, so a failure is remembered too and never retried.
        m_attempted = true;
        m_module = LoadSystemLibrary(L"advapi32.dll");
        if (m_module != nullptr)
        {
            HMODULE m = m_module;
            // &= does not short-circuit: if the first name is missing, the result stays false but
            // the remaining slots are still bound.
            bool all = true;
            all &= Bind(m, "SetEntriesInAclW", pSetEntriesInAclW);
            all &= Bind(m, "GetFileSecurityW", pGetFileSecurityW);
            all &= Bind(m, "SetFileSecurityW", pSetFileSecurityW);
            all &= Bind(m, "LookupAccountSidW", pLookupAccountSidW);
            all &= Bind(m, "GetExplicitEntriesFromAclW", pGetExplicitEntriesFromAclW);
            all &= Bind(m, "RegGetKeySecurity", pRegGetKeySecurity);
            all &= Bind(m, "RegSetKeySecurity", pRegSetKeySecurity);
            all &= Bind(m, "InitializeSecurityDescriptor", pInitializeSecurityDescriptor);
            all &= Bind(m, "SetSecurityDescriptorDacl", pSetSecurityDescriptorDacl);
            all &= Bind(m, "GetSecurityDescriptorDacl", pGetSecurityDescriptorDacl);
            all &= Bind(m, "AllocateAndInitializeSid", pAllocateAndInitializeSid);
            all &= Bind(m, "FreeSid", pFreeSid);
            all &= Bind(m, "OpenThreadToken", pOpenThreadToken);
            all &= Bind(m, "GetTokenInformation", pGetTokenInformation);
            all &= Bind(m, "InitializeAcl", pInitializeAcl);
            all &= Bind(m, "InitializeSid", pInitializeSid);
            all &= Bind(m, "GetSidSubAuthority", pGetSidSubAuthority);
            all &= Bind(m, "AddAccessAllowedAce", pAddAccessAllowedAce);
            all &= Bind(m, "GetSecurityInfo", pGetSecurityInfo);
            all &= Bind(m, "SetSecurityInfo", pSetSecurityInfo);
            all &= Bind(m, "QueryServiceStatusEx", pQueryServiceStatusEx);
            all &= Bind(m, "GetAce", pGetAce);
            all &= Bind(m, "DeleteAce", pDeleteAce);
            all &= Bind(m, "EqualSid", pEqualSid);
            all &= Bind(m, "GetAclInformation", pGetAclInformation);
            all &= Bind(m, "SetSecurityDescriptorControl", pSetSecurityDescriptorControl);
            // One missing export makes this false, yet the module stays loaded and the slots that
            // were found keep their addresses.
            m_loaded = all;
        }
    }
    // Copied while the lock is held, so the returned value cannot race with another thread's first
    // load.
    const bool loaded = m_loaded;
    ::LeaveCriticalSection(&m_lock);
    return loaded;
}

} // namespace Tessel
