// The administrator check over the token's group list.
#include "uihost/helpers/AdminCheck.h"

#include "core/UniqueHandle.h"

#include <vector>

// Looks for the built-in Administrators group in a token and returns true only if the group is
// enabled there. A group that is present but not enabled, as in the filtered token of an
// unelevated administrator, gives false and sets *notEnabled to 1. Failed system calls also give
// false, with *notEnabled left at 0, and the process variant merely supplies its own token.
bool IsTokenInAdministratorsGroup(HANDLE token, int* notEnabled)
{
    if (notEnabled != nullptr)
    {
        *notEnabled = 0;
    }
    DWORD size = 0;
    if (!::GetTokenInformation(token, TokenGroups, nullptr, 0, &size) &&
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    {
        return false;
    }
    // Too small for even one group entry, so reading the header below would pass the end of the
    // buffer.
    if (size < sizeof(TOKEN_GROUPS))
    {
        return false;
    }
    // Pointer-aligned storage: the group list holds SID pointers.
    std::vector<ULONG_PTR> buffer((size + sizeof(ULONG_PTR) - 1) / sizeof(ULONG_PTR));
    if (!::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size))
    {
        return false;
    }
    BYTE admins[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof(admins);
    if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sidSize))
    {
        return false;
    }
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i)
    {
        if (::EqualSid(groups->Groups[i].Sid, admins))
        {
            if ((groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0)
            {
                return true;
            }
            if (notEnabled != nullptr)
            {
                *notEnabled = 1;
            }
            return false;
        }
    }
    return false;
}

bool IsProcessInAdministratorsGroup(int* notEnabled)
{
    if (notEnabled != nullptr)
    {
        *notEnabled = 0;
    }
    Tessel::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()))
    {
        return false;
    }
    return IsTokenInAdministratorsGroup(token.get(), notEnabled);
}
