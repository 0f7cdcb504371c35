// The Windows id table driven by an injected kernel version and version test, and the real answer under Wine.
#include "core/WinOSVersion.h"

#include "CoreTestSupport.h"

#include <knownfolders.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{

// Answers VerifyVersionInfoW like Windows would for the described system, decoding the condition mask.
class FakeVersionAPI : public Tessel::WinOSVersionAPI
{
public:
    // Each field named in the type mask is tested as actual against asked, and the first one that
    // fails ends the call with FALSE and ERROR_OLD_WIN_VERSION, the error Windows uses for "does
    // not match".
    BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask, DWORDLONG conditionMask) override
    {
        ++calls;
        // A record with a wrong size is reported as a test failure, because a bare FALSE would
        // look to the code under test like an ordinary mismatch.
        if (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))
        {
            ADD_FAILURE() << "version record without its size";
            return FALSE;
        }
        struct Field
        {
            DWORD type;
            int bit;
            DWORD actual;
            DWORD asked;
        };
        // The second member is the position of the flag's single bit: VER_MINORVERSION is 0x1,
        // VER_PLATFORMID 0x8 and VER_SERVICEPACKMAJOR 0x20, hence 0, 3 and 5. It locates the
        // field's condition below.
        const Field fields[] = {{VER_MINORVERSION, 0, minor, info->dwMinorVersion},
                                {VER_PLATFORMID, 3, platformId, info->dwPlatformId},
                                {VER_SERVICEPACKMAJOR, 5, servicePack, info->wServicePackMajor}};
        DWORD handled = 0;
        for (const Field& field : fields)
        {
            if ((typeMask & field.type) == 0)
            {
                continue;
            }
            handled |= field.type;
            // The mask holds three bits for each field, at three times the flag's bit position.
            // The platform condition is thus in bits 9 to 11, so VER_EQUAL (1) for the platform
            // arrives as 0x200.
            const auto condition = static_cast<BYTE>((conditionMask >> (3 * field.bit)) & 7);
            bool holds = false;
            switch (condition)
            {
            case VER_EQUAL:
                holds = field.actual == field.asked;
                break;
            case VER_GREATER:
                holds = field.actual > field.asked;
                break;
            case VER_GREATER_EQUAL:
                holds = field.actual >= field.asked;
                break;
            case VER_LESS:
                holds = field.actual < field.asked;
                break;
            case VER_LESS_EQUAL:
                holds = field.actual <= field.asked;
                break;
            // A field that is asked for without a condition reads as 0 here. The test fails, and
            // the call also returns FALSE because `holds` was not set.
            default:
                ADD_FAILURE() << "no condition for type " << field.type;
            }
            if (!holds)
            {
                ::SetLastError(ERROR_OLD_WIN_VERSION);
                return FALSE;
            }
        }
        // Reached only when all known fields hold. A flag outside the table stays missing from
        // `handled`: the platform together with VER_BUILDNUMBER would be 0xC asked against 0x8
        // handled.
        EXPECT_EQ(typeMask, handled) << "a version field the system never asks about";
        return TRUE;
    }

    // These describe the pretended system. They are read afresh on each call, so a test can change
    // them between two queries of the same proxy.
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    DWORD minor = 0; // only asked of the 9x family
    DWORD servicePack = 0;
    std::atomic<int> calls{0};
};

// Hands out a fixed text as the kernel's product version and counts the reads, which is how the
// tests tell a kept answer from a new computation. The text may be replaced between queries.
class FakeKernelVersion : public Tessel::KernelVersionSource
{
public:
    explicit FakeKernelVersion(std::wstring productVersion) : text(std::move(productVersion)) {}
    std::wstring ReadProductVersion() override
    {
        ++reads;
        if (delay.count() > 0)
        {
            std::this_thread::sleep_for(delay);
        }
        return text;
    }

    std::wstring text;
    // Atomic because the sharing test queries from several threads at once.
    std::atomic<int> reads{0};
    std::chrono::milliseconds delay{0};
};

using Proxy = Tessel::internal::OSInfoProxy<Tessel::WinOSVersionAPI>;

// The first four members are what the fakes report; the rest is what the proxy must make of them.
// `servicePack` and `servicePackFound` differ where the proxy does not find the installed service
// pack.
struct OSCase
{
    const wchar_t* productVersion;
    DWORD platformId;
    DWORD minor;
    DWORD servicePack;
    uint32_t id;
    uint32_t platform;
    uint32_t osMajor;
    uint32_t osMinor;
    uint16_t servicePackFound;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OSCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const OSCase& c, std::ostream* os)
{
    *os << ovtest::Narrow(c.productVersion) << " family " << c.platformId << " minor " << c.minor << " sp "
        << c.servicePack;
}

class OSIdTable : public ::testing::TestWithParam<OSCase>
{
};

} // namespace

// One proxy answers through the single getters and through the combined one, and both ways must
// agree for each row.
TEST_P(OSIdTable, MapsTheKernelVersion)
{
    const OSCase& c = GetParam();
    auto api = std::make_shared<FakeVersionAPI>();
    api->platformId = c.platformId;
    api->minor = c.minor;
    api->servicePack = c.servicePack;
    Proxy proxy(api, std::make_shared<FakeKernelVersion>(c.productVersion));

    EXPECT_EQ(c.id, proxy.GetOSId());
    EXPECT_EQ(c.platform, proxy.GetPlatform());
    // No row expects 99, so an output that was not written shows up as a mismatch.
    uint32_t id = 99;
    uint32_t platform = 99;
    EXPECT_TRUE(proxy.GetOSIdAndPlatform(id, platform));
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.platform, platform);

    Tessel::OSVersion version = {7, 7, 7};
    // For this id the combined getter above still had to succeed, yet the version getter must
    // fail. It also has to clear the major and minor numbers rather than leave the sevens.
    if (c.id == Tessel::OSId_Unrecognised)
    {
        EXPECT_FALSE(proxy.GetOSVersion(version));
        EXPECT_EQ(0u, version.major);
        EXPECT_EQ(0u, version.minor);
    }
    else
    {
        ASSERT_TRUE(proxy.GetOSVersion(version));
        EXPECT_EQ(c.osMajor, version.major);
        EXPECT_EQ(c.osMinor, version.minor);
        EXPECT_EQ(c.servicePackFound, version.servicePackMajor);
    }
}

constexpr DWORD NT = VER_PLATFORM_WIN32_NT;
constexpr DWORD W9X = VER_PLATFORM_WIN32_WINDOWS;

// On NT the minor number comes from the text, on 9x from the version test: "4.10.2222" with minor
// 89 gives 4.89 and id 2, while minor 90 gives id 5. A service pack beyond the expected range is
// reported as 0: "6.0.6002" finds pack 2 but not pack 3, and "5.1.2600" does find pack 3.
INSTANTIATE_TEST_SUITE_P(
    Versions, OSIdTable,
    ::testing::Values(
        // product version, family, 9x minor, actual service pack -> id, platform, OS major.minor, service
        // pack
        OSCase{L"10.0.22000.1", NT, 0, 0, 11, 1, 10, 0, 0}, OSCase{L"10.0.19045", NT, 0, 0, 11, 1, 10, 0, 0},
        OSCase{L"10.5", NT, 0, 0, 11, 1, 10, 5, 0}, OSCase{L"6.3.9600.16384", NT, 0, 0, 10, 1, 6, 3, 0},
        OSCase{L"6.4", NT, 0, 0, 10, 1, 6, 4, 0},
        OSCase{L"6.2.9200", NT, 0, 1, 9, 1, 6, 2, 0}, // no service pack probe for Windows 8
        OSCase{L"6.1.7601.17514", NT, 0, 1, 8, 1, 6, 1, 1}, OSCase{L"6.1.7600", NT, 0, 2, 8, 1, 6, 1, 0},
        OSCase{L"6.0.6002", NT, 0, 2, 7, 1, 6, 0, 2}, OSCase{L"6.0.6002", NT, 0, 3, 7, 1, 6, 0, 0},
        OSCase{L"5.2.3790", NT, 0, 2, 6, 1, 5, 2, 2}, OSCase{L"5.1.2600", NT, 0, 3, 6, 1, 5, 1, 3},
        OSCase{L"5.0.2195", NT, 0, 4, 4, 0, 5, 0, 4}, OSCase{L"4.0.1381", NT, 0, 6, 3, 0, 4, 0, 0},
        OSCase{L"3.51", NT, 0, 0, 3, 0, 3, 51, 0}, OSCase{L"7.0", NT, 0, 0, 12, 1, 7, 0, 0},
        OSCase{L"9.9", NT, 0, 0, 12, 1, 9, 9, 0}, OSCase{L"11.0.1", NT, 0, 0, 12, 1, 11, 0, 0},
        OSCase{L"4.0.950", W9X, 0, 1, 1, 0, 4, 0, 0}, OSCase{L"4.10.1998", W9X, 10, 0, 2, 0, 4, 10, 0},
        OSCase{L"4.10.2222", W9X, 89, 0, 2, 0, 4, 89, 0}, OSCase{L"4.90.3000", W9X, 90, 0, 5, 0, 4, 90, 0},
        OSCase{L"4.90.3000", W9X, 99, 0, 5, 0, 4, 99, 0}));

// Four parts are kept and a fifth, here 77, is ignored without making the text invalid.
TEST(OSInfoProxy, KernelVersionPartsAreKept)
{
    auto api = std::make_shared<FakeVersionAPI>();
    Proxy proxy(api, std::make_shared<FakeKernelVersion>(L"10.0.22000.2538.77"));
    Tessel::KernelVersion kernel = {};
    ASSERT_TRUE(proxy.GetKernelVersion(kernel));
    EXPECT_EQ(10u, kernel.major);
    EXPECT_EQ(0u, kernel.minor);
    EXPECT_EQ(22000u, kernel.build);
    EXPECT_EQ(2538u, kernel.revision);

    Proxy shortVersion(api, std::make_shared<FakeKernelVersion>(L"6.3"));
    // Starting from ones proves that parts missing from "6.3" are written as zero and not just
    // left alone.
    kernel = {1, 1, 1, 1};
    ASSERT_TRUE(shortVersion.GetKernelVersion(kernel));
    EXPECT_EQ(6u, kernel.major);
    EXPECT_EQ(3u, kernel.minor);
    EXPECT_EQ(0u, kernel.build);
    EXPECT_EQ(0u, kernel.revision);
}

class UnreadableKernelVersion : public ::testing::TestWithParam<const wchar_t*>
{
};

// A failed read must not be remembered: each getter returns failure or its default, clears its
// outputs and leaves the next query to read the text again.
TEST_P(UnreadableKernelVersion, LeavesEveryGetterAtItsDefaultAndIsReadAgain)
{
    auto api = std::make_shared<FakeVersionAPI>();
    auto source = std::make_shared<FakeKernelVersion>(GetParam());
    Proxy proxy(api, source);

    EXPECT_EQ(0u, proxy.GetOSId());
    // The default platform is 2 because 0 is a real answer, as the rows for 5.0 and older show.
    EXPECT_EQ(2u, proxy.GetPlatform());
    uint32_t id = 99;
    uint32_t platform = 99;
    EXPECT_FALSE(proxy.GetOSIdAndPlatform(id, platform));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(2u, platform);
    Tessel::OSVersion version = {7, 7, 7};
    EXPECT_FALSE(proxy.GetOSVersion(version));
    EXPECT_EQ(0u, version.major);
    EXPECT_EQ(0u, version.servicePackMajor);
    Tessel::KernelVersion kernel = {7, 7, 7, 7};
    EXPECT_FALSE(proxy.GetKernelVersion(kernel));
    EXPECT_EQ(0u, kernel.major);
    EXPECT_EQ(0u, kernel.revision);
    EXPECT_EQ(5, source->reads.load()); // every query tried again

    // The same proxy recovers as soon as the text is readable. GetOSId makes the sixth read, and
    // GetPlatform is answered from that result.
    source->text = L"6.1.7601";
    EXPECT_EQ(8u, proxy.GetOSId());
    EXPECT_EQ(1u, proxy.GetPlatform());
    EXPECT_EQ(6, source->reads.load()); // computed once, then kept
}

// One bad part rejects the whole text, even a trailing space after four good parts. 4294967296 is
// 2 to the power of 32, one more than a 32-bit part can hold.
INSTANTIATE_TEST_SUITE_P(Texts, UnreadableKernelVersion,
                         ::testing::Values(L"", L"abc", L"10..0", L".10.0", L"10.0.x", L"-1.0",
                                           L"10.0 (build)", L"10.0.19041.1 ", L"4294967296.0"));

// A readable kernel version is not enough: the family, and on 9x the minor number as well, must
// also be confirmed by the version test.
TEST(OSInfoProxy, UnknownFamilyOr9xMinorOutOfRangeIsNotDetermined)
{
    auto unknownFamily = std::make_shared<FakeVersionAPI>();
    unknownFamily->platformId = VER_PLATFORM_WIN32s;
    Proxy proxy(unknownFamily, std::make_shared<FakeKernelVersion>(L"10.0.19045"));
    EXPECT_EQ(0u, proxy.GetOSId());
    EXPECT_EQ(2u, proxy.GetPlatform());
    EXPECT_FALSE(proxy.IsNTPlatform());

    auto farMinor = std::make_shared<FakeVersionAPI>();
    farMinor->platformId = VER_PLATFORM_WIN32_WINDOWS;
    // The table above still finds minor 99, but 100 is out of reach. The "4.100" in the text does
    // not help, since the 9x minor is not taken from there.
    farMinor->minor = 100;
    Proxy ninetyX(farMinor, std::make_shared<FakeKernelVersion>(L"4.100"));
    EXPECT_EQ(0u, ninetyX.GetOSId());
    EXPECT_EQ(2u, ninetyX.GetPlatform());
}

TEST(OSInfoProxy, CopiesShareOneComputation)
{
    auto api = std::make_shared<FakeVersionAPI>();
    auto source = std::make_shared<FakeKernelVersion>(L"6.2.9200");
    // The slow read keeps the first computation open for 30 ms, so that the threads below are
    // likely to arrive while it is still running.
    source->delay = std::chrono::milliseconds(30);
    Proxy proxy(api, source);
    // Copied before anything is computed, so the single read counted below proves that the copies
    // share their state, not merely a finished value.
    Proxy copy = proxy;
    EXPECT_EQ(9u, copy.GetOSId());
    EXPECT_EQ(9u, proxy.GetOSId());
    EXPECT_EQ(1, source->reads.load());

    // Many threads asking at once still compute once, and all see the result.
    Proxy fresh(api, source);
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back(
            [&fresh, &right]
            {
                // Each thread works on its own copy. Capturing `fresh` by reference is sound
                // because the threads are joined before it goes out of scope.
                Proxy mine = fresh;
                if (mine.GetOSId() == 9u && mine.GetPlatform() == 1u)
                {
                    ++right;
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(8, right.load());
    // One read for the first proxy and its copy, and one for `fresh`: a proxy built separately
    // over the same source computes for itself.
    EXPECT_EQ(2, source->reads.load());
}

// The family question goes to the version API each time and needs no kernel version, so it works
// with an unreadable text, and a changed family shows at once.
TEST(OSInfoProxy, PlatformFamilyAskedWithoutTheFacts)
{
    auto api = std::make_shared<FakeVersionAPI>();
    auto source = std::make_shared<FakeKernelVersion>(L"");
    Proxy nt(api, source);
    EXPECT_TRUE(nt.IsNTPlatform());
    api->platformId = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_FALSE(nt.IsNTPlatform());
    EXPECT_EQ(0, source->reads.load());
}

TEST(KernelVersionSource, ReadsKernel32OfTheSystemFolder)
{
    // Wine answers for its built-in kernel32.dll by name, so only the real System folder is used here.
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetSystemDirectoryW(system, MAX_PATH));
    auto folders = std::make_shared<ovtest::FakeShellFolders>();
    folders->folder = system;
    auto api = std::make_shared<FakeVersionAPI>();
    api->servicePack = 1;
    Proxy proxy(api, std::make_shared<Tessel::KernelVersionSource>(folders));
    Tessel::KernelVersion kernel = {};
    ASSERT_TRUE(proxy.GetKernelVersion(kernel));
    EXPECT_EQ(10u, kernel.major);
    EXPECT_EQ(11u, proxy.GetOSId());
    // One folder lookup serves both queries above, because the first successful read is kept.
    EXPECT_EQ(1, folders->calls);
    EXPECT_TRUE(IsEqualGUID(FOLDERID_System, folders->lastFolderId));

    // No System folder: unknown, rather than a kernel32.dll found anywhere else.
    auto noFolder = std::make_shared<ovtest::FakeShellFolders>();
    noFolder->result = E_FAIL;
    Proxy unknown(api, std::make_shared<Tessel::KernelVersionSource>(noFolder));
    EXPECT_EQ(0u, unknown.GetOSId());
    EXPECT_EQ(2u, unknown.GetPlatform());
    EXPECT_EQ(2, noFolder->calls); // asked again on the second query
}

// False has two meanings here. For an unrecognised version the outputs are still written, as id 0
// with the real platform; for an unreadable one they are not touched. A caller cannot tell from
// the result alone whether the outputs changed.
TEST(OSInfoProxy, OnceAnswerHidesAnUnrecognisedWindows)
{
    struct Case
    {
        const wchar_t* productVersion;
        bool result;
        uint32_t id;
        uint32_t platform;
    };
    // Outputs start at 55/66: a result that is not computed leaves them so.
    for (const Case& c : {Case{L"6.1.7601", true, 8, 1}, Case{L"7.0", false, 0, 1},
                          Case{L"12.0", false, 0, 1}, Case{L"5.0", true, 4, 0}, Case{L"x", false, 55, 66}})
    {
        Proxy proxy(std::make_shared<FakeVersionAPI>(),
                    std::make_shared<FakeKernelVersion>(c.productVersion));
        uint32_t id = 55;
        uint32_t platform = 66;
        EXPECT_EQ(c.result, Tessel::internal::OSIdAndPlatformOf(proxy, id, platform))
            << ovtest::Narrow(c.productVersion);
        EXPECT_EQ(c.id, id) << ovtest::Narrow(c.productVersion);
        EXPECT_EQ(c.platform, platform) << ovtest::Narrow(c.productVersion);
    }
}

TEST(WinOSVersion, ThisWindows)
{
    // The test prefix runs as Windows 10, whose kernel32.dll carries a 10.x product version.
    uint32_t id = 0;
    uint32_t platform = 0;
    ASSERT_TRUE(Tessel::GetOSIdAndPlatformOnce(id, platform));
    EXPECT_EQ(static_cast<uint32_t>(Tessel::OSId_Win10), id);
    EXPECT_EQ(static_cast<uint32_t>(Tessel::OSPlatform_X64), platform);
    EXPECT_EQ(static_cast<uint32_t>(Tessel::OSId_Win10), Tessel::GetOSId());

    // Built without arguments, so no fakes are involved and the answers come from the running
    // system.
    Proxy proxy;
    EXPECT_TRUE(proxy.IsNTPlatform());
    EXPECT_FALSE(proxy.IsWow64()); // a 64-bit process
    Tessel::KernelVersion kernel = {};
    ASSERT_TRUE(proxy.GetKernelVersion(kernel));
    EXPECT_EQ(10u, kernel.major);
}
