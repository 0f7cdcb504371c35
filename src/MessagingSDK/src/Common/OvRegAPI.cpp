// Registry access of the messaging client over the core library's plain and protected key classes.
#include "Common/OvRegAPI.h"

#include "Logging/LogFacade.h"
#include "core/ObfuscatedRegKey.h"
#include "core/RegKey.h"

namespace Kestro
{

namespace
{
// Reads and writes single registry values, opening the key anew for each call. The kProtected bit
// in the flags decides between the plain and the protected key class; Choose returns a reference
// to one of the caller's two local objects, so both must live as long as that reference is used.
Tessel::CRegKey& Choose(uint32_t flags, Tessel::CRegKey& plain, Tessel::CObfuscatedRegKey& secured)
{
    return (flags & OvRegAPI::kProtected) != 0 ? static_cast<Tessel::CRegKey&>(secured) : plain;
}
} // namespace

// An open error is returned unchanged and leaves type, data and size untouched. The result of the
// query itself is returned without a log line.
LONG OvRegAPI::RegReadValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD* type, void* data,
                            DWORD* size, uint32_t flags)
{
    Tessel::CRegKey plain;
    Tessel::CObfuscatedRegKey secured;
    Tessel::CRegKey& key = Choose(flags, plain, secured);
    const LONG opened = key.Open(root, subKey, KEY_READ);
    if (opened != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to open %s reg key, error %ld", subKey, opened);
        return opened;
    }
    return key.QueryValue(name, type, data, size);
}

LONG OvRegAPI::RegWriteValue(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type,
                             const void* data, DWORD size, uint32_t flags)
{
    Tessel::CRegKey plain;
    Tessel::CObfuscatedRegKey secured;
    Tessel::CRegKey& key = Choose(flags, plain, secured);
    const LONG opened = key.Open(root, subKey, KEY_WRITE);
    if (opened != ERROR_SUCCESS)
    {
        OV_LOG_FAIL(L"Failed to open %s reg key, error %ld", subKey, opened);
        // Only a missing key leads on to creation; another error, such as access denied, goes
        // straight back to the caller.
        if (opened != ERROR_FILE_NOT_FOUND)
        {
            return opened;
        }
        OV_LOG_TRACE(L"%s reg does not exist, we will try to create it", subKey);
        const LONG created = key.Create(root, subKey, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                        nullptr, nullptr);
        if (created != ERROR_SUCCESS)
        {
            OV_LOG_FAIL(L"Failed to create %s reg key, error %ld", subKey, created);
            return created;
        }
    }
    // Reached with the same key object whether it was opened or has just been created.
    return key.SetValue(name, type, data, size);
}

} // namespace Kestro
