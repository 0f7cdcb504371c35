// Trusted-module validation: the signer check on files signed in every way that matters, the guarded load,
// validation by address, and the trust list (parsing, signature, replacement, cabinets, a second process).
#include "TestSupport.h"

#include "core/TrustList.h"
#include "core/TrustPolicyConfig.h"
#include "core/TrustedModule.h"
#include "core/UniqueHandle.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::wstring Samples()
{
    return ovtest::BuildDir() + L"\\tests\\trust\\samples\\";
}

std::string ReadBytes(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Copy(const std::wstring& from, const std::wstring& to)
{
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

// The temporary copies an installation leaves in a folder ("trusted.<unique>.tmp").
size_t TemporaryCopies(const std::wstring& folder)
{
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW((folder + L"\\trusted.*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
    {
        return 0;
    }
    size_t count = 0;
    do
    {
        ++count;
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return count;
}

bool WriteAll(const std::wstring& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The system-core component's key must be absent for these tests: no outside trust library answers.
class TrustTest : public ovtest::ScratchTest
{
protected:
    void SetUp() override
    {
        HKEY key = nullptr;
        ASSERT_NE(ERROR_SUCCESS,
                  ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, OV_KERNWOOD_KEY, 0, KEY_READ | KEY_WOW64_32KEY, &key))
            << "the trust library's key is present";
    }
    std::wstring ListPath() { return TempDir() + L"\\Core\\trusted.js"; }
};

} // namespace

TEST_F(TrustTest, OnlyTheMakersUntamperedSignatureIsTrusted)
{
    struct Case
    {
        const wchar_t* file;
        DWORD expected;
    };
    const Case cases[] = {
        {L"signed.dll", ERROR_SUCCESS},
        {L"unsigned.dll", ERROR_ACCESS_DENIED},
        {L"tampered.dll", ERROR_ACCESS_DENIED},
        {L"other.dll", ERROR_ACCESS_DENIED},     // same name, unrelated (but trusted) root
        {L"blocked.dll", ERROR_ACCESS_DENIED},   // blocked serial
        {L"wrongname.dll", ERROR_ACCESS_DENIED}, // right root, foreign name
    };
    CTrustList list(ListPath().c_str()); // no list file: the built-in policy decides
    CTrustValidator validator(list);
    EXPECT_FALSE(validator.HasKtvInterface());
    for (const Case& c : cases)
    {
        const std::wstring path = Samples() + c.file;
        EXPECT_EQ(c.expected, validator.ValidateFile(path.c_str())) << ovtest::Narrow(c.file);
    }
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), validator.ValidateFile(L""));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ValidateTrustedFile(nullptr));
    // Every binary of the build is signed: this test program too.
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ValidateTrustedFile(self));
}

TEST_F(TrustTest, SignerChecksFollowThePolicyGiven)
{
    const std::wstring other = Samples() + L"other.dll";
    const std::wstring wrong = Samples() + L"wrongname.dll";
    const std::wstring blocked = Samples() + L"blocked.dll";
    const wchar_t* const mixedCase[] = {L"someone ELSE test", nullptr};
    const wchar_t* const blockNone[] = {nullptr};
    // No thumbprints accept any root; names compare without case.
    EXPECT_TRUE(CTrustValidator::CheckSignature(other.c_str(), nullptr, nullptr, 0, nullptr));
    EXPECT_TRUE(CTrustValidator::CheckSignature(wrong.c_str(), mixedCase, nullptr, 0, blockNone));
    EXPECT_TRUE(CTrustValidator::CheckSignature(blocked.c_str(), nullptr, nullptr, 0, nullptr));
    const wchar_t* const blockIt[] = {L"0BADC0DE0BAD", nullptr};
    EXPECT_FALSE(CTrustValidator::CheckSignature(blocked.c_str(), nullptr, nullptr, 0, blockIt));
}

TEST_F(TrustTest, TrustedLoadLibraryExLoadsOnlyWhatPasses)
{
    const std::wstring signedPath = Samples() + L"signed.dll";
    Tessel::unique_hmodule module(TrustedLoadLibraryEx(signedPath.c_str(), 0));
    ASSERT_TRUE(module);
    auto answer = reinterpret_cast<int(WINAPI*)()>(::GetProcAddress(module.get(), "TrustSampleAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());

    struct Case
    {
        std::wstring path;
        DWORD error;
    };
    const Case refused[] = {
        {Samples() + L"unsigned.dll", ERROR_ACCESS_DENIED},
        {Samples() + L"tampered.dll", ERROR_ACCESS_DENIED},
        {L"", ERROR_INVALID_PARAMETER},
        {L"signed.dll", ERROR_INVALID_PARAMETER}, // never through the search order
        {L"..\\samples\\signed.dll", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : refused)
    {
        ::SetLastError(0);
        EXPECT_EQ(nullptr, TrustedLoadLibraryEx(c.path.c_str(), 0)) << ovtest::Narrow(c.path);
        EXPECT_EQ(c.error, ::GetLastError()) << ovtest::Narrow(c.path);
        if (c.error == ERROR_ACCESS_DENIED)
        {
            EXPECT_EQ(nullptr, ::GetModuleHandleW(c.path.c_str())) << "loaded: " << ovtest::Narrow(c.path);
        }
    }
}

TEST_F(TrustTest, ValidatesTheModuleHoldingAnAddress)
{
    Tessel::unique_hmodule trusted(TrustedLoadLibraryEx((Samples() + L"signed.dll").c_str(), 0));
    ASSERT_TRUE(trusted);
    // Loaded here without a check, only to have an untrusted module in the process.
    const std::wstring untrustedPath = TempDir() + L"\\untrusted.dll";
    ASSERT_TRUE(Copy(Samples() + L"unsigned.dll", untrustedPath));
    Tessel::unique_hmodule untrusted(::LoadLibraryExW(untrustedPath.c_str(), nullptr, 0));
    ASSERT_TRUE(untrusted);

    const auto inTrusted = reinterpret_cast<ULONG_PTR>(::GetProcAddress(trusted.get(), "TrustSampleAnswer"));
    const auto inUntrusted =
        reinterpret_cast<ULONG_PTR>(::GetProcAddress(untrusted.get(), "TrustSampleAnswer"));
    ASSERT_NE(0u, inTrusted);
    ASSERT_NE(0u, inUntrusted);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OvValidateAddress(inTrusted));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OvValidateAddress(inUntrusted));
    std::unique_ptr<int> heap(new int(1));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              OvValidateAddress(reinterpret_cast<ULONG_PTR>(heap.get())));

    wchar_t path[MAX_PATH] = {};
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), GetModulePathFromAddress(inUntrusted, path));
    EXPECT_EQ(0, _wcsicmp(untrustedPath.c_str(), path));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetModulePathFromAddress(0, path));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              GetModulePathFromAddress(reinterpret_cast<ULONG_PTR>(heap.get()), path));
}

// ---- The trust list ----

TEST(TrustListText, LineRules)
{
    struct Case
    {
        const char* text;
        bool valid;
        const char* section; // a section expected, with its values joined by '|'
        const char* values;
    };
    const Case cases[] = {
        {"/*\r\n[VER]\r\n9\r\n*/\r\n// SIG // Begin signature block\r\n", true, "VER", "9"},
        {"[ VER\t]\n 12 \n", true, "VER", "12"},
        {"[]\n1\n", false, nullptr, nullptr},
        {"[  ]\n1\n", false, nullptr, nullptr},
        {"ignored\n[ORG]\nA\n[SER]\nff\n[ORG]\nB\n", true, "ORG", "A|B"},
        {"[ver]\n9\n", true, "ver", "9"},
        {"[X]\n\n  \n/* c\n// d\n*/\nvalue\n", true, "X", "value"},
    };
    for (const Case& c : cases)
    {
        TrustListSections sections;
        EXPECT_EQ(c.valid, ParseTrustListText(c.text, sections)) << c.text;
        if (c.section != nullptr)
        {
            std::string joined;
            for (const auto& v : sections[c.section])
            {
                joined += (joined.empty() ? "" : "|") + v;
            }
            EXPECT_EQ(c.values, joined) << c.text;
        }
    }
}

TEST_F(TrustTest, ListLoadsOnlyWithThePinnedSignerAndValidEntries)
{
    struct Case
    {
        const wchar_t* file;
        bool loads;
        DWORD version;
    };
    const Case cases[] = {
        {L"v9.js", true, 9},           {L"v7.js", true, 7},
        {L"v9-foreign.js", false, 0},                         // signed, but not by the list signer
        {L"v8-tampered.js", false, 0}, {L"v9.txt", false, 0}, // no signature at all
        {L"missing.js", false, 0},
    };
    for (const Case& c : cases)
    {
        CTrustList list((Samples() + c.file).c_str());
        EXPECT_EQ(c.loads, list.Load()) << ovtest::Narrow(c.file);
        EXPECT_EQ(c.loads, list.IsLoaded());
        EXPECT_EQ(c.version, list.Version());
    }
    // The signature covers every byte before its block, and only the pinned certificate may sign.
    const BYTE pinned[] = OV_TRUST_LIST_SIGNER_THUMBPRINT;
    std::string bytes = ReadBytes(Samples() + L"v9.js");
    EXPECT_TRUE(VerifyTrustListSignature(bytes, pinned, sizeof(pinned)));
    BYTE other[sizeof(pinned)];
    std::memcpy(other, pinned, sizeof(pinned));
    other[0] ^= 1;
    EXPECT_FALSE(VerifyTrustListSignature(bytes, other, sizeof(other)));
    bytes[bytes.find("[VER]") + 1] = 'W';
    EXPECT_FALSE(VerifyTrustListSignature(bytes, pinned, sizeof(pinned)));
}

// The signature covers the bytes before its block: a genuine list with an attacker's root and name
// appended after the block must not load, as file or as candidate; trailing blank lines are harmless.
TEST_F(TrustTest, LinesAfterTheSignatureBlockAreRefused)
{
    const BYTE pinned[] = OV_TRUST_LIST_SIGNER_THUMBPRINT;
    const std::string genuine = ReadBytes(Samples() + L"v9.js");
    const std::string appended =
        genuine + "[SHA]\r\n" + std::string(40, 'A') + "\r\n[ORG]\r\nAttacker Ltd\r\n[VER]\r\n99\r\n";
    EXPECT_FALSE(VerifyTrustListSignature(appended, pinned, sizeof(pinned)));
    EXPECT_TRUE(VerifyTrustListSignature(genuine + "\r\n  \r\n", pinned, sizeof(pinned)));

    const std::wstring candidate = TempDir() + L"\\appended.js";
    ASSERT_TRUE(WriteAll(candidate, appended));
    CTrustList appendedList(candidate.c_str());
    EXPECT_FALSE(appendedList.Load());
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    CTrustList list(ListPath().c_str());
    EXPECT_FALSE(list.UpdateFromFile(candidate.c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(ListPath().c_str()));
}

// A list whose root or name section is there but empty names nothing to accept: nothing is trusted,
// not even the maker's own signature.
TEST_F(TrustTest, ListWithAnEmptyRootOrNameSectionTrustsNothing)
{
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    for (const wchar_t* file : {L"v10-emptysha.js", L"v10-emptyorg.js"})
    {
        ASSERT_TRUE(Copy(Samples() + file, ListPath()));
        CTrustList list(ListPath().c_str());
        CTrustValidator validator(list);
        ASSERT_TRUE(list.Load()) << ovtest::Narrow(file);
        ASSERT_EQ(10u, list.Version());
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
                  validator.ValidateFile((Samples() + L"signed.dll").c_str()))
            << ovtest::Narrow(file);
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
                  validator.ValidateFile((Samples() + L"wrongname.dll").c_str()))
            << ovtest::Narrow(file);
    }
}

// Whatever sits in the Core folder under the old fixed temporary name (here a hard link to another
// file) is never opened: the installation writes a new file of its own.
TEST_F(TrustTest, InstallationNeverWritesThroughAPlantedLink)
{
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    ASSERT_TRUE(Copy(Samples() + L"v8.js", ListPath()));
    const std::wstring victim = TempDir() + L"\\victim.txt";
    ASSERT_TRUE(WriteAll(victim, "precious"));
    const std::wstring planted = TempDir() + L"\\Core\\trusted.tmp";
    ASSERT_TRUE(::CreateHardLinkW(planted.c_str(), victim.c_str(), nullptr));
    CTrustList list(ListPath().c_str());
    ASSERT_TRUE(list.Load());
    EXPECT_TRUE(list.UpdateFromFile((Samples() + L"v9.js").c_str()));
    EXPECT_EQ(9u, list.Version());
    EXPECT_EQ("precious", ReadBytes(victim));
    EXPECT_EQ("precious", ReadBytes(planted));
    EXPECT_EQ(ReadBytes(Samples() + L"v9.js"), ReadBytes(ListPath()));
    EXPECT_EQ(0u, TemporaryCopies(TempDir() + L"\\Core"));
}

TEST_F(TrustTest, NewerListReplacesOlderAndAnnouncesIt)
{
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    ASSERT_TRUE(Copy(Samples() + L"v8.js", ListPath()));
    CTrustList list(ListPath().c_str());
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(8u, list.Version());

    EXPECT_FALSE(list.UpdateFromFile((Samples() + L"v8.js").c_str())); // not newer
    EXPECT_FALSE(list.UpdateFromFile((Samples() + L"v9-foreign.js").c_str()));
    EXPECT_EQ(8u, list.Version());
    EXPECT_TRUE(list.UpdateFromFile((Samples() + L"v9.js").c_str()));
    EXPECT_EQ(9u, list.Version());
    EXPECT_EQ(ReadBytes(Samples() + L"v9.js"), ReadBytes(ListPath()));
    EXPECT_NE(0, ::GlobalFindAtomW(OV_TRUST_LIST_RELOAD_ATOM));
    EXPECT_EQ(0u, TemporaryCopies(TempDir() + L"\\Core"));

    // A list no newer than the built-in policy never replaces anything, even when none is loaded.
    const std::wstring freshPath = TempDir() + L"\\Fresh\\trusted.js";
    CTrustList fresh(freshPath.c_str());
    EXPECT_FALSE(fresh.UpdateFromFile((Samples() + L"v7.js").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(freshPath.c_str()));
    EXPECT_TRUE(fresh.UpdateFromFile((Samples() + L"v9.js").c_str())); // folder made on the way
    EXPECT_EQ(9u, fresh.Version());
}

TEST_F(TrustTest, OldListNeverStandsInForTheBuiltInPolicy)
{
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    ASSERT_TRUE(Copy(Samples() + L"v7.js", ListPath()));
    CTrustList list(ListPath().c_str());
    CTrustValidator validator(list);
    for (int round = 0; round < 2; ++round)
    {
        // v7 names the foreign signer, but it is no newer than the built-in policy.
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
                  validator.ValidateFile((Samples() + L"wrongname.dll").c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  validator.ValidateFile((Samples() + L"signed.dll").c_str()));
    }
    EXPECT_TRUE(list.IsLoaded());
}

TEST_F(TrustTest, CabinetCarriesANewListThatThenTrustsIt)
{
    CTrustList list(ListPath().c_str());
    CTrustValidator validator(list);
    // No list, or a list signed by someone else: nothing changes and the cabinet stays untrusted.
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              validator.ValidateFile((Samples() + L"nolist.cab").c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED),
              validator.ValidateFile((Samples() + L"foreignlist.cab").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(ListPath().c_str()));

    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), validator.ValidateFile((Samples() + L"list9.cab").c_str()));
    EXPECT_EQ(9u, list.Version());
    EXPECT_EQ(ReadBytes(Samples() + L"v9.js"), ReadBytes(ListPath()));
    // From now on the list decides: the foreign signer it names is trusted.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              validator.ValidateFile((Samples() + L"wrongname.dll").c_str()));
}

// A pass is kept while the path leads to the same unchanged file under the same policy, with the file held
// against change; each way the file or the policy can change makes the next call check again, and refuse
// what no longer passes.
TEST_F(TrustTest, KeptPassesAreCheckedAgainWhenTheFileOrThePolicyChanges)
{
    struct Scene
    {
        std::wstring folder;
        std::wstring file;
        CTrustList& list;
    };
    struct Case
    {
        const char* change;
        std::function<void(Scene&)> make;
        DWORD expected;
    };
    const Case cases[] = {
        {"replaced under the same name",
         [](Scene& scene)
         {
             // The held file cannot be renamed or deleted, but a folder on its way can be moved aside.
             ASSERT_FALSE(::DeleteFileW(scene.file.c_str()));
             ASSERT_TRUE(::MoveFileExW(scene.folder.c_str(), (scene.folder + L".old").c_str(), 0));
             ASSERT_TRUE(::CreateDirectoryW(scene.folder.c_str(), nullptr));
             ASSERT_TRUE(Copy(Samples() + L"tampered.dll", scene.file));
         },
         ERROR_ACCESS_DENIED},
        {"changed in place",
         [](Scene& scene)
         {
             // Its bytes cannot be written while the pass is kept; its write time can.
             Tessel::unique_hfile writer(::CreateFileW(scene.file.c_str(), GENERIC_WRITE,
                                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                       nullptr, OPEN_EXISTING, 0, nullptr));
             ASSERT_FALSE(writer);
             ASSERT_EQ(static_cast<DWORD>(ERROR_SHARING_VIOLATION), ::GetLastError());
             Tessel::unique_hfile stamp(::CreateFileW(scene.file.c_str(), FILE_WRITE_ATTRIBUTES,
                                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                      nullptr, OPEN_EXISTING, 0, nullptr));
             ASSERT_TRUE(stamp);
             FILETIME written{};
             ASSERT_TRUE(::GetFileTime(stamp.get(), nullptr, nullptr, &written));
             written.dwLowDateTime += 10000000;
             ASSERT_TRUE(::SetFileTime(stamp.get(), nullptr, nullptr, &written));
         },
         ERROR_SUCCESS}, // the same bytes pass again
        {"trust-list change",
         [](Scene& scene)
         {
             // The newer list no longer names the signer.
             ASSERT_TRUE(scene.list.UpdateFromFile((Samples() + L"v10.js").c_str()));
         },
         ERROR_ACCESS_DENIED},
    };
    int index = 0;
    // Asked by path alone, and as the trusted loader asks: with the file it has just opened by the path.
    for (const bool openedByCaller : {false, true})
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.change);
            SCOPED_TRACE(openedByCaller ? "with the caller's open file" : "by path");
            const std::wstring root = TempDir() + L"\\Kept" + std::to_wstring(index++);
            ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
            ASSERT_TRUE(::CreateDirectoryW((root + L"\\Core").c_str(), nullptr));
            ASSERT_TRUE(Copy(Samples() + L"v9.js", root + L"\\Core\\trusted.js"));
            CTrustList list((root + L"\\Core\\trusted.js").c_str());
            ASSERT_TRUE(list.Load());
            Scene scene{root + L"\\Modules", root + L"\\Modules\\module.dll", list};
            ASSERT_TRUE(::CreateDirectoryW(scene.folder.c_str(), nullptr));
            ASSERT_TRUE(Copy(Samples() + L"signed.dll", scene.file));
            {
                CTrustValidator validator(list);
                const auto ask = [&](const std::wstring& path)
                {
                    if (!openedByCaller)
                    {
                        return validator.ValidateFile(path.c_str());
                    }
                    Tessel::unique_hfile opened(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                              nullptr, OPEN_EXISTING, 0, nullptr));
                    EXPECT_TRUE(opened);
                    return validator.ValidateFile(path.c_str(), opened.get());
                };
                ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ask(scene.file));
                const ULONGLONG checks = validator.FullChecks();
                // Unchanged: not checked again, also under another spelling of the same path.
                std::wstring upper = scene.file;
                ::CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ask(scene.file));
                EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ask(upper));
                EXPECT_EQ(checks, validator.FullChecks());
                EXPECT_EQ(1u, validator.KeptVerdicts());

                c.make(scene);
                if (::testing::Test::HasFatalFailure())
                {
                    return;
                }
                EXPECT_EQ(c.expected, ask(scene.file));
                EXPECT_EQ(checks + 1, validator.FullChecks()) << "not checked again";
                EXPECT_EQ(c.expected == ERROR_SUCCESS ? 1u : 0u, validator.KeptVerdicts());
            }
            // The validator gone, nothing holds the file any more.
            Tessel::unique_hfile writer(
                ::CreateFileW(scene.file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            EXPECT_TRUE(writer);
        }
}

// A refused file is never kept: it is checked on every call and not held.
TEST_F(TrustTest, RefusedFilesAreCheckedEveryTime)
{
    CTrustList list(ListPath().c_str());
    CTrustValidator validator(list);
    const std::wstring tampered = Samples() + L"tampered.dll";
    for (int round = 1; round <= 2; ++round)
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), validator.ValidateFile(tampered.c_str()));
        EXPECT_EQ(static_cast<ULONGLONG>(round), validator.FullChecks());
    }
    EXPECT_EQ(0u, validator.KeptVerdicts());
}

// A second process holds the old list; after the replacement here, its next failing check finds the atom,
// reloads and trusts what the new list trusts.
TEST_F(TrustTest, SecondProcessReloadsOnTheAtom)
{
    ::CreateDirectoryW((TempDir() + L"\\Core").c_str(), nullptr);
    ASSERT_TRUE(Copy(Samples() + L"v8.js", ListPath()));
    Tessel::unique_handle readyEvent(::CreateEventW(nullptr, TRUE, FALSE, L"OvTrustChildReady"));
    Tessel::unique_handle goEvent(::CreateEventW(nullptr, TRUE, FALSE, L"OvTrustChildGo"));
    ASSERT_TRUE(readyEvent && goEvent);

    Tessel::unique_handle child =
        ovtest::StartThisProgram(L"TrustChild.*", L"OV_TRUST_CHILD_LIST", ListPath().c_str());
    ASSERT_TRUE(child);

    HANDLE waits[] = {readyEvent.get(), child.get()};
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, waits, FALSE, 60000)) << "child did not get ready";
    CTrustList list(ListPath().c_str());
    ASSERT_TRUE(list.Load());
    ASSERT_TRUE(list.UpdateFromFile((Samples() + L"v9.js").c_str()));
    ::SetEvent(goEvent.get());
    EXPECT_EQ(0u, ovtest::ExitCodeOf(child.get(), 60000))
        << "the second process did not trust the new list's signer";
}

TEST(TrustChild, ValidatesAcrossAReplacement)
{
    wchar_t listPath[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"OV_TRUST_CHILD_LIST", listPath, MAX_PATH) == 0)
    {
        GTEST_SKIP() << "run by SecondProcessReloadsOnTheAtom";
    }
    const std::wstring file = Samples() + L"wrongname.dll";
    CTrustList list(listPath);
    CTrustValidator validator(list);
    ASSERT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), validator.ValidateFile(file.c_str()));
    ASSERT_EQ(8u, list.Version());
    Tessel::unique_handle readyEvent(::OpenEventW(EVENT_MODIFY_STATE, FALSE, L"OvTrustChildReady"));
    Tessel::unique_handle goEvent(::OpenEventW(SYNCHRONIZE, FALSE, L"OvTrustChildGo"));
    ASSERT_TRUE(readyEvent && goEvent);
    ::SetEvent(readyEvent.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(goEvent.get(), 60000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), validator.ValidateFile(file.c_str()));
    EXPECT_EQ(9u, list.Version());
}

// Another thread loading and unloading libraries meanwhile must not make a lookup miss a module that
// stays loaded the whole time.
TEST_F(TrustTest, FindsTheModuleWhileOtherLibrariesComeAndGo)
{
    Tessel::unique_hmodule trusted(TrustedLoadLibraryEx((Samples() + L"signed.dll").c_str(), 0));
    ASSERT_TRUE(trusted);
    const auto inTrusted = reinterpret_cast<ULONG_PTR>(::GetProcAddress(trusted.get(), "TrustSampleAnswer"));
    const std::wstring churnPath = TempDir() + L"\\churn.dll";
    ASSERT_TRUE(Copy(Samples() + L"unsigned.dll", churnPath));
    std::atomic<bool> stop{false};
    std::thread churn(
        [&]
        {
            while (!stop)
            {
                HMODULE module = ::LoadLibraryExW(churnPath.c_str(), nullptr, 0);
                if (module != nullptr)
                {
                    ::FreeLibrary(module);
                }
            }
        });
    int misses = 0;
    for (int i = 0; i < 300; ++i)
    {
        wchar_t path[MAX_PATH] = {};
        misses += GetModulePathFromAddress(inTrusted, path) == ERROR_SUCCESS ? 0 : 1;
    }
    stop = true;
    churn.join();
    EXPECT_EQ(0, misses);
}

// ---- The file checked is the file kept and the file loaded ----

namespace
{

// Two folders trade places under one name again and again: the path "<root>\cur\module.dll" leads to the
// signed file one moment and to the tampered one the next. Each trade is whole (three renames through a
// spare name); a rename refused because someone holds the folder is simply tried again later.
class FolderSwapper
{
public:
    explicit FolderSwapper(const std::wstring& root) : m_root(root) {}
    ~FolderSwapper() { Stop(); }

    std::wstring Path() const { return m_root + L"\\cur\\module.dll"; }

    void Start()
    {
        m_stop = false;
        m_thread = std::thread(
            [this]
            {
                while (!m_stop)
                {
                    Trade();
                }
            });
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
        {
            m_thread.join();
        }
    }
    // With the swapper stopped: makes the path lead to the tampered file.
    bool LeadToTampered()
    {
        if (ReadBytes(m_root + L"\\cur\\which.txt") == "tampered")
        {
            return true;
        }
        return Trade();
    }

private:
    bool Trade()
    {
        const std::wstring cur = m_root + L"\\cur", alt = m_root + L"\\alt", spare = m_root + L"\\spare";
        if (!::MoveFileExW(cur.c_str(), spare.c_str(), 0))
        {
            return false;
        }
        while (!::MoveFileExW(alt.c_str(), cur.c_str(), 0))
        {
            ::Sleep(0);
        }
        while (!::MoveFileExW(spare.c_str(), alt.c_str(), 0))
        {
            ::Sleep(0);
        }
        return true;
    }

    std::wstring m_root;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The byte at `offset` of the file, as the module loaded at `module` holds it.
int LoadedByteAtFileOffset(HMODULE module, DWORD offset)
{
    const auto base = reinterpret_cast<const BYTE*>(module);
    const auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (offset < nt->OptionalHeader.SizeOfHeaders)
    {
        return base[offset]; // the headers are mapped as they lie in the file
    }
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section)
    {
        if (offset >= section->PointerToRawData &&
            offset < section->PointerToRawData + section->SizeOfRawData)
        {
            return base[section->VirtualAddress + (offset - section->PointerToRawData)];
        }
    }
    return -1;
}

} // namespace

// A folder on the path is swapped back and forth while the file is checked and loaded: whatever the
// timing, the tampered file's identity is never kept as passed and its code is never what gets loaded.
TEST_F(TrustTest, SwappedFolderNeverGetsTheTamperedFileTrustedOrLoaded)
{
    const std::wstring root = TempDir() + L"\\Swap";
    ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
    struct Side
    {
        const wchar_t* folder;
        const wchar_t* sample;
        const char* which;
    };
    for (const Side& side :
         {Side{L"\\cur", L"signed.dll", "signed"}, Side{L"\\alt", L"tampered.dll", "tampered"}})
    {
        const std::wstring folder = root + side.folder;
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
        ASSERT_TRUE(Copy(Samples() + side.sample, folder + L"\\module.dll"));
        ASSERT_TRUE(WriteAll(folder + L"\\which.txt", side.which));
    }
    const DWORD tamperedAt = 1100; // the byte the tampered sample changed
    const std::string signedBytes = ReadBytes(Samples() + L"signed.dll");
    ASSERT_NE(signedBytes[tamperedAt], ReadBytes(Samples() + L"tampered.dll")[tamperedAt]);

    FolderSwapper swapper(root);
    CTrustList list(ListPath().c_str());
    int passes = 0, loads = 0, tamperedKept = 0, tamperedLoaded = 0;
    const DWORD deadline = ::GetTickCount() + 45000;
    for (int attempt = 0; attempt < 1500 && ::GetTickCount() < deadline; ++attempt)
    {
        CTrustValidator validator(list);
        swapper.Start();
        const DWORD verdict = validator.ValidateFile(swapper.Path().c_str());
        HMODULE module = TrustedLoadLibraryEx(swapper.Path().c_str(), 0);
        swapper.Stop();
        if (module != nullptr)
        {
            ++loads;
            const int loadedByte = LoadedByteAtFileOffset(module, tamperedAt);
            tamperedLoaded += loadedByte == static_cast<BYTE>(signedBytes[tamperedAt]) ? 0 : 1;
            ::FreeLibrary(module);
        }
        if (verdict == ERROR_SUCCESS)
        {
            ++passes;
            // Whatever was kept must be the signed file: with the tampered file at the path, no pass.
            ASSERT_TRUE(swapper.LeadToTampered());
            tamperedKept += validator.ValidateFile(swapper.Path().c_str()) == ERROR_SUCCESS ? 1 : 0;
        }
    }
    EXPECT_EQ(0, tamperedKept) << "the tampered file was kept as passed";
    EXPECT_EQ(0, tamperedLoaded) << "the tampered file was loaded";
    EXPECT_GT(passes, 0);
    EXPECT_GT(loads, 0);
    std::printf("[          ] %d passes and %d loads while the folders traded places\n", passes, loads);
}

// The caller check is about the code that runs: an unsigned library stays refused after its file is
// renamed aside and a signed file takes its name, and nothing of that is kept.
TEST_F(TrustTest, CallerCheckValidatesTheRunningImageNotTheFileNowAtItsPath)
{
    const std::wstring path = TempDir() + L"\\caller.dll";
    ASSERT_TRUE(Copy(Samples() + L"unsigned.dll", path));
    Tessel::unique_hmodule caller(::LoadLibraryExW(path.c_str(), nullptr, 0));
    ASSERT_TRUE(caller);
    const auto code = reinterpret_cast<ULONG_PTR>(::GetProcAddress(caller.get(), "TrustSampleAnswer"));
    ASSERT_NE(0u, code);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OvValidateAddress(code));

    ASSERT_TRUE(::MoveFileExW(path.c_str(), (path + L".aside").c_str(), 0)); // allowed for a loaded library
    ASSERT_TRUE(Copy(Samples() + L"signed.dll", path));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OvValidateAddress(code));
    // The signed file at the path passes on its own, and its pass is kept; the running image still is not
    // that file.
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ValidateTrustedFile(path.c_str()));
    for (int round = 0; round < 2; ++round)
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), OvValidateAddress(code)) << "round " << round;
    }
    // The library loaded from the signed file itself is trusted.
    Tessel::unique_hmodule genuine(TrustedLoadLibraryEx((Samples() + L"signed.dll").c_str(), 0));
    ASSERT_TRUE(genuine);
    EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OvValidateAddress(reinterpret_cast<ULONG_PTR>(
                                                     ::GetProcAddress(genuine.get(), "TrustSampleAnswer"))));
}

// An unsigned library loaded under one spelling of a name, then renamed aside while a signed file takes
// another spelling that the loader takes for the same name (its case rules cover every script, not ASCII
// alone): the trusted load of the signed file is never answered with the unsigned module. Once the
// unsigned module is gone, the same call loads the signed file itself.
TEST_F(TrustTest, AModuleLoadedUnderAnotherSpellingIsNeverHandedOutForTheFileChecked)
{
    struct Case
    {
        const char* what;
        const wchar_t* loaded;
        const wchar_t* requested;
    };
    const Case cases[] = {
        {"Latin-1 accent, upper case", L"m\u00e9.dll", L"M\u00c9.DLL"},
        {"Latin-1 accents, mixed case", L"\u00e0\u00e7\u00f1o.dll", L"\u00c0\u00c7\u00d1o.dll"},
        {"Cyrillic, upper case", L"\u043c\u043e\u0434\u0443\u043b\u044c.dll",
         L"\u041c\u041e\u0414\u0423\u041b\u042c.DLL"},
        {"Cyrillic and Latin, mixed case", L"\u0444\u0430\u0439\u043bAb.dll",
         L"\u0424\u0430\u0419\u041baB.Dll"},
        {"ASCII, upper case", L"plain.dll", L"PLAIN.DLL"},
        {"the same spelling", L"s\u00e4me.dll", L"s\u00e4me.dll"},
    };
    int round = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::wstring folder = TempDir() + L"\\spelling" + std::to_wstring(round++);
        ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
        const std::wstring loadedPath = folder + L"\\" + c.loaded;
        const std::wstring requestedPath = folder + L"\\" + c.requested;
        ASSERT_TRUE(Copy(Samples() + L"unsigned.dll", loadedPath));
        // Loaded here without a check, as anything in the process may have loaded it.
        HMODULE unsignedModule = ::LoadLibraryExW(loadedPath.c_str(), nullptr, 0);
        ASSERT_NE(nullptr, unsignedModule);
        ASSERT_TRUE(::MoveFileExW(loadedPath.c_str(), (folder + L"\\aside.dll").c_str(), 0));
        ASSERT_TRUE(Copy(Samples() + L"signed.dll", requestedPath));
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ValidateTrustedFile(requestedPath.c_str()));

        ::SetLastError(0);
        HMODULE module = TrustedLoadLibraryEx(requestedPath.c_str(), 0);
        const DWORD error = ::GetLastError();
        EXPECT_EQ(nullptr, module) << (module == unsignedModule ? "the unsigned module was handed out"
                                                                : "a module was handed out");
        EXPECT_EQ(kErrorNotTheImageChecked, error);
        if (module != nullptr)
        {
            ::FreeLibrary(module);
        }
        // The refused load left the unsigned module's count as it was: one free unloads it.
        ::FreeLibrary(unsignedModule);
        EXPECT_EQ(nullptr, ::GetModuleHandleW(loadedPath.c_str())) << "the refused load kept a reference";

        Tessel::unique_hmodule genuine(TrustedLoadLibraryEx(requestedPath.c_str(), 0));
        ASSERT_TRUE(genuine) << ::GetLastError();
        const auto code = reinterpret_cast<ULONG_PTR>(::GetProcAddress(genuine.get(), "TrustSampleAnswer"));
        ASSERT_NE(0u, code);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OvValidateAddress(code));
    }
}

// A kept pass proves the running image against the held file itself: the caller's path is not opened
// again, so the check stands even when the path no longer leads anywhere.
TEST_F(TrustTest, KeptPassProvesTheRunningImageWithoutOpeningItsPath)
{
    const std::wstring folder = TempDir() + L"\\Callers";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring path = folder + L"\\kept.dll";
    ASSERT_TRUE(Copy(Samples() + L"signed.dll", path));
    Tessel::unique_hmodule caller(TrustedLoadLibraryEx(path.c_str(), 0));
    ASSERT_TRUE(caller);
    const auto code = reinterpret_cast<ULONG_PTR>(::GetProcAddress(caller.get(), "TrustSampleAnswer"));
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OvValidateAddress(code));
    const ULONGLONG checks = CTrustValidator::Instance().FullChecks();

    // The held file's folder moved away: the recorded path now leads nowhere.
    ASSERT_TRUE(::MoveFileExW(folder.c_str(), (folder + L".moved").c_str(), 0));
    ASSERT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OvValidateAddress(code)) << "round " << round;
    }
    EXPECT_EQ(checks, CTrustValidator::Instance().FullChecks()) << "checked again";
}

// The verdicts kept are bounded; past the bound the least recently used goes, so a file asked about all
// the time stays kept while many others come and go.
TEST_F(TrustTest, VerdictCacheLetsGoOfTheLeastRecentlyUsed)
{
    const size_t files = CTrustVerdictCache::kCapacity + 40;
    std::vector<std::wstring> paths;
    for (size_t i = 0; i < files; ++i)
    {
        paths.push_back(TempDir() + L"\\kept" + std::to_wstring(i) + L".bin");
        ASSERT_TRUE(WriteAll(paths.back(), "file " + std::to_string(i)));
    }
    CTrustVerdictCache cache;
    const DWORD generation = 0;
    cache.Keep(paths[0].c_str(), CTrustVerdictCache::Open(paths[0].c_str()), generation);
    for (size_t i = 1; i < files; ++i)
    {
        cache.Keep(paths[i].c_str(), CTrustVerdictCache::Open(paths[i].c_str()), generation);
        ASSERT_TRUE(cache.IsTrusted(paths[0].c_str(), generation)) << "the file in use was let go at " << i;
    }
    EXPECT_EQ(CTrustVerdictCache::kCapacity, cache.Size());
    // The first ones kept after it, never used since, went first; the latest are still there.
    EXPECT_FALSE(cache.IsTrusted(paths[1].c_str(), generation));
    EXPECT_TRUE(cache.IsTrusted(paths[files - 1].c_str(), generation));
}
