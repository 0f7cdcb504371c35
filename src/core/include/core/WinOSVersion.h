// Which Windows the process runs on, as one small ordinal: taken from the product version of the System
// folder's kernel32.dll, with VerifyVersionInfoW deciding the platform family and the service pack.
#pragma once

#include "core/FileUtils.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Tessel
{

// Compared numerically by callers ("above 7", "at least 11").
enum OSId : uint32_t
{
    OSId_Unknown = 0, // not determined
    OSId_Win95 = 1,
    OSId_Win98 = 2,
    OSId_WinNT4 = 3, // NT 4.0 or older
    OSId_Win2000 = 4,
    OSId_WinMe = 5,
    OSId_WinXP = 6,  // and Server 2003
    OSId_Vista = 7,  // and Server 2008
    OSId_Win7 = 8,   // and Server 2008 R2
    OSId_Win8 = 9,   // and Server 2012
    OSId_Win81 = 10, // and Server 2012 R2
    OSId_Win10 = 11, // and every later release with kernel major 10
    OSId_Unrecognised = 12,
};

enum OSPlatform : uint32_t
{
    OSPlatform_Win32 = 0,
    OSPlatform_X64 = 1,
    OSPlatform_Unknown = 2,
};

struct OSVersion
{
    uint32_t major;
    uint32_t minor;
    uint16_t servicePackMajor;
};

struct KernelVersion
{
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t revision;
};

// The version test of Windows, behind a replaceable object.
class WinOSVersionAPI
{
public:
    virtual ~WinOSVersionAPI() = default;
    virtual BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* versionInfo, DWORD typeMask, DWORDLONG conditionMask);
};

// Where the kernel's "ProductVersion" text comes from: by default kernel32.dll in the System folder.
class KernelVersionSource
{
public:
    explicit KernelVersionSource(std::shared_ptr<ShlObjAPI> shellFolders = nullptr);
    virtual ~KernelVersionSource() = default;
    // Empty when the file, its version resource or the field cannot be read.
    virtual std::wstring ReadProductVersion();

private:
    std::shared_ptr<ShlObjAPI> m_shlObjAPI;
};

// Parses "major.minor[.build[.revision]]" (further parts ignored) of unsigned decimal numbers; missing
// parts stay 0. False for an empty text or a part that is not a number.
bool ParseKernelVersion(const std::wstring& text, KernelVersion& version);

namespace internal
{

// Computes the OS facts once with `api` and `source`; the parts that do not depend on the API type.
struct OSFacts
{
    uint32_t computed = 0;
    uint32_t osMajor = 0;
    uint32_t osMinor = 0;
    uint16_t servicePackMajor = 0;
    KernelVersion kernel = {};
    uint32_t osId = OSId_Unknown;
    uint32_t platform = OSPlatform_Unknown;
};
bool ComputeOSFacts(WinOSVersionAPI& api, const KernelVersion& kernel, OSFacts& facts);
bool VerifyPlatformId(WinOSVersionAPI& api, DWORD platformId);
bool ProcessIsWow64();

template <typename API> class OSInfoProxy
{
public:
    // The facts of one Windows, shared by copies of the proxy; computed on first use.
    class _Impl
    {
    public:
        _Impl(std::shared_ptr<API> api, std::shared_ptr<KernelVersionSource> source)
            : m_versionAPI(std::move(api)), m_source(std::move(source))
        {
        }
        virtual ~_Impl() = default;

        virtual bool ReadKernelVersion(KernelVersion& version)
        {
            return ParseKernelVersion(m_source->ReadProductVersion(), version);
        }

        // Runs the computation unless done; a failed one is tried again on the next query. Null when the
        // facts cannot be computed.
        const OSFacts* Query()
        {
            for (;;)
            {
                uint32_t state = 0;
                if (m_onceState.compare_exchange_strong(state, 1))
                {
                    const bool done = Compute();
                    m_onceState.exchange(done ? 2 : 0);
                    return done ? &m_facts : nullptr;
                }
                if (state == 2)
                {
                    return &m_facts;
                }
                if (state == 1)
                {
                    YieldProcessor(); // another thread is computing
                }
                // state 0: the other thread's computation failed just now; try ourselves.
            }
        }

        API& VersionAPI() { return *m_versionAPI; }

    private:
        bool Compute()
        {
            KernelVersion kernel = {};
            if (!ReadKernelVersion(kernel))
            {
                return false;
            }
            OSFacts facts;
            if (!ComputeOSFacts(*m_versionAPI, kernel, facts))
            {
                return false;
            }
            m_facts = facts;
            return true;
        }

        std::atomic<uint32_t> m_onceState{0};
        OSFacts m_facts;
        // Held here too, so that the facts never outlive the API object they were built with.
        std::shared_ptr<API> m_versionAPI;
        std::shared_ptr<KernelVersionSource> m_source;
    };

    OSInfoProxy() : OSInfoProxy(nullptr, nullptr) {}
    // Either argument may be empty: a default one calling Windows is made.
    OSInfoProxy(std::shared_ptr<API> api, std::shared_ptr<KernelVersionSource> source)
        : m_api(api ? std::move(api) : std::make_shared<API>()),
          m_impl(std::make_shared<_Impl>(m_api, source ? std::move(source)
                                                       : std::make_shared<KernelVersionSource>()))
    {
    }
    virtual ~OSInfoProxy() = default;

    virtual uint32_t GetOSId()
    {
        const OSFacts* facts = m_impl->Query();
        return facts ? facts->osId : static_cast<uint32_t>(OSId_Unknown);
    }

    virtual uint32_t GetPlatform()
    {
        const OSFacts* facts = m_impl->Query();
        return facts ? facts->platform : static_cast<uint32_t>(OSPlatform_Unknown);
    }

    // False when not computed or when the Windows is not recognised.
    virtual bool GetOSVersion(OSVersion& version)
    {
        version = OSVersion{};
        const OSFacts* facts = m_impl->Query();
        if (!facts || facts->osId == OSId_Unrecognised)
        {
            return false;
        }
        version.major = facts->osMajor;
        version.minor = facts->osMinor;
        version.servicePackMajor = facts->servicePackMajor;
        return true;
    }

    virtual bool GetOSIdAndPlatform(uint32_t& id, uint32_t& platform)
    {
        id = OSId_Unknown;
        platform = OSPlatform_Unknown;
        const OSFacts* facts = m_impl->Query();
        if (!facts)
        {
            return false;
        }
        id = facts->osId;
        platform = facts->platform;
        return true;
    }

    virtual bool IsWow64() { return ProcessIsWow64(); }

    virtual bool IsNTPlatform() { return VerifyPlatformId(m_impl->VersionAPI(), VER_PLATFORM_WIN32_NT); }

    virtual bool GetKernelVersion(KernelVersion& version)
    {
        version = KernelVersion{};
        const OSFacts* facts = m_impl->Query();
        if (!facts)
        {
            return false;
        }
        version = facts->kernel;
        return true;
    }

private:
    std::shared_ptr<API> m_api;
    std::shared_ptr<_Impl> m_impl;
};

// The answer that GetOSIdAndPlatformOnce gives from a proxy: an unrecognised Windows gives id 0 and false;
// facts not computed give false with the outputs untouched.
template <typename API> bool OSIdAndPlatformOf(OSInfoProxy<API>& proxy, uint32_t& id, uint32_t& platform)
{
    uint32_t foundId = OSId_Unknown;
    uint32_t foundPlatform = OSPlatform_Unknown;
    if (!proxy.GetOSIdAndPlatform(foundId, foundPlatform))
    {
        return false;
    }
    platform = foundPlatform;
    if (foundId == OSId_Unrecognised)
    {
        id = OSId_Unknown;
        return false;
    }
    id = foundId;
    return true;
}

} // namespace internal

// Asks a fresh proxy. True with the id and platform when determined; an unrecognised Windows gives id 0
// and false; not determined: false, outputs untouched.
bool GetOSIdAndPlatformOnce(uint32_t& id, uint32_t& platform);

// The id of this Windows; 0 when not determined or not recognised. Recomputed on every call.
uint32_t GetOSId();

} // namespace Tessel
