// Table of security functions bound by name from the System folder's advapi32.dll, made per use.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <winsvc.h>

namespace Tessel
{

// Holds pointers to advapi32 security functions that are found at run time instead of being
// imported. A caller creates a table, calls Load, and uses the pointers only if it returned true.
// The table must outlive the last call made through it, since the pointers are good only while the
// library stays loaded.
class AdvapiLoader
{
public:
    // Enabled only on the NT platform; a disabled table never loads.
    AdvapiLoader();
    // Lets the caller decide instead of the platform check; explicit, so a bool does not turn into
    // a table by accident.
    explicit AdvapiLoader(bool enabled);
    // Not copyable: a CRITICAL_SECTION must not be copied or moved, and two tables would share one
    // module handle.
    AdvapiLoader(const AdvapiLoader&) = delete;
    AdvapiLoader& operator=(const AdvapiLoader&) = delete;
    ~AdvapiLoader();

    bool IsEnabled() const noexcept { return m_enabled; }
    // Loads the library and binds every function, once; true only when all are bound.
    bool Load();

    // Null until bound. decltype takes the exact signature and calling convention from the SDK
    // header without evaluating the operand, so it adds no import of the function.
    decltype(&::SetEntriesInAclW) pSetEntriesInAclW = nullptr;
    decltype(&::GetFileSecurityW) pGetFileSecurityW = nullptr;
    decltype(&::SetFileSecurityW) pSetFileSecurityW = nullptr;
    decltype(&::LookupAccountSidW) pLookupAccountSidW = nullptr;
    decltype(&::GetExplicitEntriesFromAclW) pGetExplicitEntriesFromAclW = nullptr;
    decltype(&::RegGetKeySecurity) pRegGetKeySecurity = nullptr;
    decltype(&::RegSetKeySecurity) pRegSetKeySecurity = nullptr;
    decltype(&::InitializeSecurityDescriptor) pInitializeSecurityDescriptor = nullptr;
    decltype(&::SetSecurityDescriptorDacl) pSetSecurityDescriptorDacl = nullptr;
    decltype(&::GetSecurityDescriptorDacl) pGetSecurityDescriptorDacl = nullptr;
    decltype(&::AllocateAndInitializeSid) pAllocateAndInitializeSid = nullptr;
    decltype(&::FreeSid) pFreeSid = nullptr;
    decltype(&::OpenThreadToken) pOpenThreadToken = nullptr;
    decltype(&::GetTokenInformation) pGetTokenInformation = nullptr;
    decltype(&::InitializeAcl) pInitializeAcl = nullptr;
    decltype(&::InitializeSid) pInitializeSid = nullptr;
    decltype(&::GetSidSubAuthority) pGetSidSubAuthority = nullptr;
    decltype(&::AddAccessAllowedAce) pAddAccessAllowedAce = nullptr;
    decltype(&::GetSecurityInfo) pGetSecurityInfo = nullptr;
    decltype(&::SetSecurityInfo) pSetSecurityInfo = nullptr;
    decltype(&::QueryServiceStatusEx) pQueryServiceStatusEx = nullptr;
    decltype(&::GetAce) pGetAce = nullptr;
    decltype(&::DeleteAce) pDeleteAce = nullptr;
    decltype(&::EqualSid) pEqualSid = nullptr;
    decltype(&::GetAclInformation) pGetAclInformation = nullptr;
    decltype(&::SetSecurityDescriptorControl) pSetSecurityDescriptorControl = nullptr;

private:
    CRITICAL_SECTION m_lock;
    bool m_enabled;
    // Separate from m_loaded, so that a failed attempt can be told from none at all.
    bool m_attempted = false;
    bool m_loaded = false;
    HMODULE m_module = nullptr;
};

} // namespace Tessel
