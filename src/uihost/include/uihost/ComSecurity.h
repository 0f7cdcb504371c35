// The access the process's COM objects grant: the session's user, SYSTEM and the administrators, nobody
// else (a process-wide CoInitializeSecurity without a descriptor would let any local process call in).
#pragma once

#include <windows.h>
#include <objbase.h>

#include <vector>

namespace OvSef
{

class ComSecurityDescriptor
{
public:
    // Builds the descriptor for the user of the process token; Valid() tells whether that worked.
    ComSecurityDescriptor();
    ComSecurityDescriptor(const ComSecurityDescriptor&) = delete;
    ComSecurityDescriptor& operator=(const ComSecurityDescriptor&) = delete;

    bool Valid() const { return m_valid; }
    DWORD Error() const { return m_error; }
    // Absolute form, with owner, group and DACL, as CoInitializeSecurity takes it.
    PSECURITY_DESCRIPTOR Get() { return &m_descriptor; }

    static constexpr DWORD kRights =
        COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL | COM_RIGHTS_ACTIVATE_LOCAL;

private:
    bool m_valid = false;
    DWORD m_error = 0;
    SECURITY_DESCRIPTOR m_descriptor = {};
    std::vector<BYTE> m_user;
    std::vector<BYTE> m_system;
    std::vector<BYTE> m_admins;
    std::vector<BYTE> m_acl;
};

// The process-wide levels CoInitializeSecurity is given with that descriptor.
struct ComSecuritySettings
{
    DWORD authenticationLevel;
    // What the servers this process calls may do with its identity.
    DWORD impersonationLevel;
    DWORD capabilities;
};
ComSecuritySettings ProcessComSecuritySettings();

// CoInitializeSecurity with that descriptor and those settings; its result (the caller may go on without it).
HRESULT InitializeComSecurity();

} // namespace OvSef
