// The process's COM security descriptor and its installation.
#include "uihost/ComSecurity.h"

#include "core/UniqueHandle.h"

#include "Logging/LogFacade.h"

#include <objbase.h>

namespace OvSef
{

namespace
{
// Builds the access list that decides who may call into this process through COM, and installs it
// for the whole process. The constructor collects three SIDs (the process's user, SYSTEM and
// Administrators), grants them the same rights and records the first failure instead of throwing.
// InitializeComSecurity builds the descriptor once, refuses to go on with an invalid one and hands
// it to COM together with the chosen levels. It has to run after COM is initialised and before the
// process first marshals an interface, as COM accepts these settings only once.
bool WellKnown(WELL_KNOWN_SID_TYPE type, std::vector<BYTE>& sid)
{
    DWORD bytes = SECURITY_MAX_SID_SIZE;
    sid.assign(bytes, 0);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &bytes))
    {
        return false;
    }
    // Trimmed to the real length because the ACL size below is computed from these vector sizes.
    sid.resize(bytes);
    return true;
}
} // namespace

// The descriptor is in absolute form: it stores pointers into m_user and m_acl, so those buffers
// must not be resized or moved while it is in use.
ComSecurityDescriptor::ComSecurityDescriptor()
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    {
        m_error = ::GetLastError();
        return;
    }
    Tessel::unique_handle token(raw);
    DWORD bytes = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &bytes);
    std::vector<BYTE> user(bytes);
    if (bytes == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), bytes, &bytes))
    {
        m_error = ::GetLastError();
        return;
    }
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // The SID lies inside the local `user` buffer, so it is copied to a member that outlives the
    // constructor.
    m_user.assign(static_cast<BYTE*>(userSid), static_cast<BYTE*>(userSid) + ::GetLengthSid(userSid));
    if (!WellKnown(WinLocalSystemSid, m_system) || !WellKnown(WinBuiltinAdministratorsSid, m_admins))
    {
        m_error = ::GetLastError();
        return;
    }
    // An ACE ends in a DWORD that is already the start of its SID, so that DWORD is subtracted.
    // With SIDs of 28, 12 and 16 bytes this gives 8 + 3 * 8 + 56 = 88.
    const DWORD aclBytes = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                           static_cast<DWORD>(m_user.size() + m_system.size() + m_admins.size());
    m_acl.assign(aclBytes, 0);
    auto* acl = reinterpret_cast<PACL>(m_acl.data());
    // The chain stops at the first failing call, so the error read below belongs to that call. COM
    // requires an owner and a group as well as the access list.
    if (!::InitializeAcl(acl, aclBytes, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kRights, m_user.data()) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kRights, m_system.data()) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, kRights, m_admins.data()) ||
        !::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&m_descriptor, m_user.data(), FALSE) ||
        !::SetSecurityDescriptorGroup(&m_descriptor, m_user.data(), FALSE) ||
        !::SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE))
    {
        m_error = ::GetLastError();
        return;
    }
    // A failed check here stores no error code, which is why InitializeComSecurity has a fallback
    // code.
    m_valid = ::IsValidSecurityDescriptor(&m_descriptor) != FALSE;
}

ComSecuritySettings ProcessComSecuritySettings()
{
    // Identification is all that the servers this process calls need of it (the elevated helper and the
    // suite's services check who calls, none acts as the caller), and none of the classes it serves calls
    // out on its client's behalf; impersonation would let any server it calls act as this user.
    return ComSecuritySettings{RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IDENTIFY, EOAC_NONE};
}

HRESULT InitializeComSecurity()
{
    static ComSecurityDescriptor descriptor;
    if (!descriptor.Valid())
    {
        OV_LOG_FAIL(L"the COM security descriptor could not be built: %lu", descriptor.Error());
        return HRESULT_FROM_WIN32(descriptor.Error() != 0 ? descriptor.Error()
                                                          : ERROR_INVALID_SECURITY_DESCR);
    }
    const ComSecuritySettings settings = ProcessComSecuritySettings();
    const HRESULT hr =
        ::CoInitializeSecurity(descriptor.Get(), -1, nullptr, nullptr, settings.authenticationLevel,
                               settings.impersonationLevel, nullptr, settings.capabilities, nullptr);
    if (FAILED(hr))
    {
        OV_LOG_FAIL(L"CoInitializeSecurity failed: 0x%08x", static_cast<unsigned>(hr));
    }
    return hr;
}

} // namespace OvSef
