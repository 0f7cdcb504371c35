// Windows version identification: the kernel's product version mapped to the system's OS ids.
#include "core/WinOSVersion.h"

#include <cwctype>

namespace Tessel
{

// Derives an OS id, platform and service pack from two sources: the product version text of
// kernel32.dll and yes/no comparisons made by VerifyVersionInfoW. ParseKernelVersion turns such
// text into numbers, and ComputeOSFacts first asks which platform family is running, then picks
// the id from minor-version probes (9x) or from the kernel numbers (NT). The probes reach the
// system through a WinOSVersionAPI reference; the wrapper here needs its leading :: because
// without it the method would call itself.
BOOL WinOSVersionAPI::VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask,
                                         DWORDLONG conditionMask)
{
    return ::VerifyVersionInfoW(versionInfo, typeMask, conditionMask);
}

KernelVersionSource::KernelVersionSource(std::shared_ptr<ShlObjAPI> shellFolders)
    : m_shlObjAPI(std::move(shellFolders))
{
}

std::wstring KernelVersionSource::ReadProductVersion()
{
    SystemFileVersionInfo versionInfo(m_shlObjAPI);
    if (!versionInfo.Load(L"kernel32.dll"))
    {
        // An empty text stands for "not readable"; ParseKernelVersion rejects it at its first
        // part.
        return std::wstring();
    }
    return versionInfo.QueryValue(L"ProductVersion");
}

// Accepts one to four decimal numbers separated by dots. Absent parts stay 0, so "10.0" gives 10,
// 0, 0, 0, and text after a fourth dot is not looked at. `version` is written only on success.
bool ParseKernelVersion(const std::wstring& text, KernelVersion& version)
{
    uint32_t parts[4] = {};
    size_t start = 0;
    for (size_t index = 0; index < 4; ++index)
    {
        const size_t dot = text.find(L'.', start);
        const std::wstring part =
            text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        // Covers empty text, a doubled dot and a trailing dot: for "10." the next start is the
        // text's end, where substr yields an empty part.
        if (part.empty())
        {
            return false;
        }
        uint64_t value = 0;
        for (wchar_t c : part)
        {
            if (c < L'0' || c > L'9')
            {
                return false;
            }
            // The sum fits 64 bits because value is at most UINT32_MAX before each step. Checking
            // after each digit rejects 4294967296, which the later cast would turn into 0.
            value = value * 10 + static_cast<uint64_t>(c - L'0');
            if (value > UINT32_MAX)
            {
                return false;
            }
        }
        parts[index] = static_cast<uint32_t>(value);
        if (dot == std::wstring::npos)
        {
            break;
        }
        start = dot + 1;
    }
    version = KernelVersion{parts[0], parts[1], parts[2], parts[3]};
    return true;
}

namespace internal
{

namespace
{
// Tests a single field under a single condition. `values` is a copy, so setting the size here
// leaves the caller's structure untouched.
bool Verify(WinOSVersionAPI& api, DWORD type, BYTE condition, OSVERSIONINFOEXW values)
{
    values.dwOSVersionInfoSize = sizeof(values);
    return api.VerifyVersionInfoW(&values, type, ::VerSetConditionMask(0, type, condition)) != FALSE;
}

// The 9x family's minor version, found by comparisons; false for 100 and above.
bool FindMinorVersion(WinOSVersionAPI& api, uint32_t& minor)
{
    for (DWORD candidate = 0; candidate < 100; ++candidate)
    {
        OSVERSIONINFOEXW values = {};
        // VER_LESS asks whether the system's value is below the given one, so the first hit is at
        // candidate = minor. For minor 10, candidates 0 to 9 fail and candidate 10 passes with 10
        // < 11; the equality test then confirms it.
        values.dwMinorVersion = candidate + 1;
        if (Verify(api, VER_MINORVERSION, VER_LESS, values))
        {
            values.dwMinorVersion = candidate;
            if (!Verify(api, VER_MINORVERSION, VER_EQUAL, values))
            {
                return false;
            }
            minor = candidate;
            return true;
        }
    }
    return false;
}

// Tries exact matches from `highest` down to 1. With 0 the loop is skipped, and a service pack
// above `highest` also gives 0.
uint16_t ProbeServicePack(WinOSVersionAPI& api, uint16_t highest)
{
    for (uint16_t servicePack = highest; servicePack >= 1; --servicePack)
    {
        OSVERSIONINFOEXW values = {};
        values.wServicePackMajor = servicePack;
        if (Verify(api, VER_SERVICEPACKMAJOR, VER_EQUAL, values))
        {
            return servicePack;
        }
    }
    return 0;
}

uint32_t NTOSId(const KernelVersion& kernel)
{
    if (kernel.major <= 4)
    {
        return OSId_WinNT4;
    }
    if (kernel.major == 5)
    {
        // 5.2 kernels share the XP id with 5.1.
        return kernel.minor == 0 ? OSId_Win2000 : OSId_WinXP;
    }
    if (kernel.major == 6)
    {
        switch (kernel.minor)
        {
        case 0:
            return OSId_Vista;
        case 1:
            return OSId_Win7;
        case 2:
            return OSId_Win8;
        default:
            return OSId_Win81;
        }
    }
    // The build number plays no part, so Windows 11, whose kernel also reports 10.0, gets
    // OSId_Win10.
    return kernel.major == 10 ? OSId_Win10 : OSId_Unrecognised;
}

// Upper bound for ProbeServicePack; 0 means that no probe is made for that system.
uint16_t HighestServicePack(uint32_t osId)
{
    switch (osId)
    {
    case OSId_Win2000:
        return 4;
    case OSId_WinXP:
        return 3;
    case OSId_Vista:
        return 2;
    case OSId_Win7:
        return 1;
    default:
        return 0;
    }
}
} // namespace

bool VerifyPlatformId(WinOSVersionAPI& api, DWORD platformId)
{
    OSVERSIONINFOEXW values = {};
    values.dwPlatformId = platformId;
    return Verify(api, VER_PLATFORMID, VER_EQUAL, values);
}

// `facts` is assigned only once everything is known, so a false return leaves the caller's value
// as it was.
bool ComputeOSFacts(WinOSVersionAPI& api, const KernelVersion& kernel, OSFacts& facts)
{
    OSFacts result;
    result.kernel = kernel;
    if (VerifyPlatformId(api, VER_PLATFORM_WIN32_WINDOWS))
    {
        if (!FindMinorVersion(api, result.osMinor))
        {
            return false;
        }
        result.osMajor = 4;
        // Minor 0 gives Win95, 10 gives Win98 and 90 gives WinMe.
        result.osId = result.osMinor == 0 ? OSId_Win95 : result.osMinor < 90 ? OSId_Win98 : OSId_WinMe;
    }
    else if (VerifyPlatformId(api, VER_PLATFORM_WIN32_NT))
    {
        result.osMajor = kernel.major;
        result.osMinor = kernel.minor;
        result.osId = NTOSId(kernel);
        result.servicePackMajor = ProbeServicePack(api, HighestServicePack(result.osId));
    }
    else
    {
        return false;
    }
    // A 64-bit build: everything from XP up runs the x64 platform folders.
    result.platform = result.osId >= OSId_WinXP ? OSPlatform_X64 : OSPlatform_Win32;
    result.computed = 1;
    facts = result;
    return true;
}

bool ProcessIsWow64()
{
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32");
    if (kernel32 == nullptr)
    {
        return false;
    }
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    // Looked up by name, so the module does not depend on the export being there; a system without
    // it counts as not WOW64.
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(::GetProcAddress(kernel32, "IsWow64Process"));
    if (isWow64Process == nullptr)
    {
        return false;
    }
    BOOL wow64 = FALSE;
    return isWow64Process(::GetCurrentProcess(), &wow64) && wow64 == TRUE;
}

} // namespace internal

bool GetOSIdAndPlatformOnce(uint32_t& id, uint32_t& platform)
{
    internal::OSInfoProxy<WinOSVersionAPI> proxy;
    return internal::OSIdAndPlatformOf(proxy, id, platform);
}

uint32_t GetOSId()
{
    // The lookup's result is not checked, so this initial value is the answer when the lookup
    // leaves `id` alone.
    uint32_t id = OSId_Unknown;
    uint32_t platform = OSPlatform_Unknown;
    GetOSIdAndPlatformOnce(id, platform);
    return id;
}

} // namespace Tessel
