// The administrator check and the terminal-services loader.
#include "uihost/helpers/AdminCheck.h"
#include "uihost/helpers/WtsapiLoader.h"

#include "core/UniqueHandle.h"

#include "TestSupport.h"

namespace
{

// Compares the program's administrator check with the answer Windows gives for the same token,
// then tries it on a token whose group is only for denying and on a null token, and checks that
// the terminal-services loader binds. This helper is the independent reference:
// CheckTokenMembership counts a group that is both present and enabled. It takes an impersonation
// token, so the process's primary token is duplicated first.
bool AdministratorsEnabledBySystem(HANDLE token)
{
    BYTE admins[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof(admins);
    BOOL member = FALSE;
    EXPECT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    Tessel::unique_handle impersonation;
    EXPECT_TRUE(::DuplicateToken(token, SecurityIdentification, impersonation.put()));
    EXPECT_TRUE(::CheckTokenMembership(impersonation.get(), admins, &member));
    return member != FALSE;
}

} // namespace

TEST(AdminCheckTest, ProcessAnswerAgreesWithTheSystemsMembershipCheck)
{
    Tessel::unique_handle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put()));
    // 7 is an answer the check does not give, so for an administrator the later comparison with 0
    // proves that the value was written.
    int notEnabled = 7;
    const bool admin = IsProcessInAdministratorsGroup(&notEnabled);
    EXPECT_EQ(AdministratorsEnabledBySystem(token.get()), admin);
    EXPECT_EQ(admin ? 0 : notEnabled, notEnabled);
    EXPECT_EQ(admin, IsProcessInAdministratorsGroup());
}

// An administrator's token without elevation: the membership is there but only for denying.
TEST(AdminCheckTest, MembershipThatIsNotEnabledAnswersFalseAndSaysSo)
{
    Tessel::unique_handle token;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(),
                                   TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, token.put()));
    if (!IsTokenInAdministratorsGroup(token.get()))
    {
        GTEST_SKIP() << "the process is not an administrator here";
    }
    BYTE admins[SECURITY_MAX_SID_SIZE] = {};
    DWORD size = sizeof(admins);
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size));
    // A SID in the disable list stays in the new token but is marked deny-only, which is the state
    // under test.
    SID_AND_ATTRIBUTES disable{admins, 0};
    Tessel::unique_handle restricted;
    ASSERT_TRUE(
        ::CreateRestrictedToken(token.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, restricted.put()));
    int notEnabled = 0;
    EXPECT_FALSE(IsTokenInAdministratorsGroup(restricted.get(), &notEnabled));
    EXPECT_EQ(1, notEnabled);
    // notEnabled still holds 1 from the call before, so the 0 expected next shows that a null
    // token resets it.
    EXPECT_FALSE(IsTokenInAdministratorsGroup(nullptr, &notEnabled));
    EXPECT_EQ(0, notEnabled);
}

TEST(AdminCheckTest, TerminalServicesFunctionsAreAllBound)
{
    CWtsapiLoader loader;
    ASSERT_TRUE(loader.Load());
    EXPECT_TRUE(loader.Load()); // a second call only re-checks
    // Windows answers 0xFFFFFFFF when no session is attached to the console.
    EXPECT_NE(0xFFFFFFFFu, loader.pWTSGetActiveConsoleSessionId());
}
